/*
 * Tests FlyBackend, which runs SQL against a database file through one long-lived `fly ssh
 * console` child. QUILLHAVEN_FLY_PATH points the binary search at the QUILLHAVEN_FIXTURES folder,
 * and the FLY_STANDIN_* variables steer the fly script found there: logging its arguments, adding
 * chatter, sending CRLF line ends, failing at start, or writing its pid. The tests cover many
 * statements on one session, SQL errors that leave the session running, a missing tool or app, a
 * killed child replaced by the next statement, and a timeout followed by a reconnect. The last
 * test checks ProcessHelper's search folders and the PATH it gives children.
 */
#include "backends/FlyBackend.h"

#include "BackendTestSupport.h"
#include "backends/ProcessHelper.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

using namespace quillhaven;
using namespace backendtest;

namespace {

// Points the fly search at the stand-in script and sets its knobs for one test.
class FlyBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = makeDatabase(dir);
        // Every test starts with the fixture folder as the only place to look for fly; TearDown
        // unsets each knob because the environment is shared by the whole process and would
        // otherwise reach later tests.
        setenv("QUILLHAVEN_FLY_PATH", QUILLHAVEN_FIXTURES, 1);
    }
    void TearDown() override {
        for (const char* knob : {"FLY_STANDIN_LOG", "FLY_STANDIN_CHATTER", "FLY_STANDIN_CRLF",
                                 "FLY_STANDIN_FAIL", "FLY_STANDIN_PIDFILE", "QUILLHAVEN_FLY_PATH"})
            unsetenv(knob);
    }
    testsupport::TempDir dir;
    std::string db;
};

} // namespace

TEST_F(FlyBackendTest, RunsStatementsThroughOneConsoleSession) {
    std::string argLog = dir / "args";
    setenv("FLY_STANDIN_LOG", argLog.c_str(), 1);
    testsupport::LogCapture logs;
    // The last argument is the timeout in seconds, as the 1-second case further down shows in its
    // error text.
    FlyBackend backend("demo-app", db, 10);
    backend.connect();
    EXPECT_TRUE(backend.isAlive());

    // A trailing semicolon and whitespace are accepted.
    auto rows = backend.execute("SELECT id, name FROM users ORDER BY id; \n\t");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows, (std::vector<Row>{{integer(1), txt("ada")}, {integer(2), txt("bob")}}));
    // execute gives an empty result when a statement returns no rows: both the UPDATE and a SELECT
    // that matches nothing test false.
    EXPECT_FALSE(backend.execute("UPDATE users SET name = 'eve' WHERE id = 2"));
    EXPECT_FALSE(backend.execute("SELECT * FROM users WHERE id > 100"));
    EXPECT_EQ(backend.execute("SELECT name FROM users WHERE id = 2")->rows[0][0], txt("eve"));
    backend.close();
    EXPECT_FALSE(backend.isAlive());

    // One child for the whole session, started with the console command line.
    std::ifstream in(argLog);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    // The script logs one argument per line; a single list of arguments shows that one child
    // served all four statements.
    EXPECT_EQ(args, (std::vector<std::string>{"ssh", "console", "-a", "demo-app", "-C",
                                              FlyBackend::remoteCommand(db, false), "--"}));
    EXPECT_TRUE(
        logs.contains("FlyBackend", "Establishing persistent SSH session: app=demo-app db=" + db));
    bool established = false, executed = false;
    // Records are scanned because the timings in the messages vary; the UPDATE line is matched by
    // its start and its end around the ms value.
    for (const auto& r : logs.records()) {
        established |= r.revealed.starts_with("Persistent SSH session established in ");
        executed |= r.revealed.starts_with("Execute: sql=UPDATE users SET name = 'eve' WHERE "
                                           "id = 2 ms=") &&
                    r.revealed.ends_with(" result=empty");
    }
    EXPECT_TRUE(established);
    EXPECT_TRUE(executed);
}

TEST_F(FlyBackendTest, SqlErrorsKeepTheSessionAndToolChatterIsIgnored) {
    setenv("FLY_STANDIN_CHATTER", "1", 1);
    setenv("FLY_STANDIN_CRLF", "1", 1);
    FlyBackend backend("demo-app", db, 10);
    backend.connect();
    // errorOf records a failure when nothing is thrown, so the ASSERT only stops the test.
    auto e = errorOf<FlyBackendError>([&] { backend.execute("SELECT * FROM nope"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), FlyBackendError::Kind::sqliteError);
    EXPECT_TRUE(std::string(e->what()).starts_with("SQLite error: Parse error near line "))
        << e->what();
    EXPECT_TRUE(std::string(e->what()).ends_with("no such table: nope")) << e->what();
    // Carriage returns from the relay do not reach the values or hide the sentinel.
    EXPECT_EQ(backend.execute("SELECT name FROM users WHERE id = 1")->rows[0][0], txt("ada"));
    // The SQL error did not end the session.
    EXPECT_TRUE(backend.isAlive());
}

TEST_F(FlyBackendTest, MissingToolOrUnreachableApp) {
    // A folder that does not exist, so no fly binary can be found.
    setenv("QUILLHAVEN_FLY_PATH", (dir / "empty").c_str(), 1);
    FlyBackend backend("demo-app", db, 5);
    auto e = errorOf<FlyBackendError>([&] { backend.connect(); });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(), "Connection failed: 'fly' CLI not found. Install from "
                            "https://fly.io/docs/flyctl/install/");

    setenv("QUILLHAVEN_FLY_PATH", QUILLHAVEN_FIXTURES, 1);
    // With FLY_STANDIN_FAIL set the child ends before its init sentinel, and the message nests
    // each layer: connect, sentinel wait, dead session, EOF.
    setenv("FLY_STANDIN_FAIL", "Error: app not found", 1);
    e = errorOf<FlyBackendError>([&] { backend.connect(); });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(),
                 "Connection failed: Waiting for init sentinel: Session dead: Unexpected EOF on "
                 "stdout");
    EXPECT_FALSE(backend.isAlive());
}

TEST_F(FlyBackendTest, DeadChildIsReplacedByTheNextStatement) {
    std::string pidFile = dir / "pid";
    setenv("FLY_STANDIN_PIDFILE", pidFile.c_str(), 1);
    FlyBackend backend("demo-app", db, 10);
    backend.connect();
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    ::kill(-pid, SIGKILL); // the tool and the shell behind it go away
    // Polls for up to 200 × 10 ms, two seconds, for the backend to see the child end.
    for (int i = 0; i < 200 && backend.isAlive(); ++i) usleep(10'000);
    EXPECT_FALSE(backend.isAlive());

    // The shell ended between statements: the next statement starts a new one and runs.
    EXPECT_EQ(backend.execute("SELECT count(*) AS n FROM users")->rows[0][0], integer(2));
    EXPECT_TRUE(backend.isAlive());
    pid_t replacement = 0;
    std::ifstream(pidFile) >> replacement;
    // The new child writes its own pid to the same file, so a different pid proves a new session.
    EXPECT_NE(replacement, pid);
}

TEST_F(FlyBackendTest, SlowAnswerTimesOutAndTheNextStatementReconnects) {
    // A one-second timeout, far shorter than counting to two billion takes.
    FlyBackend backend("demo-app", db, 1);
    backend.connect();
    auto e = errorOf<FlyBackendError>([&] {
        backend.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                        "WHERE x < 2000000000) SELECT count(*) FROM c");
    });
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->what(), "Session dead: Reading response: Timeout: Timed out waiting for "
                            "sentinel after 1s (session will reconnect)");
    EXPECT_EQ(backend.execute("SELECT 7 AS n")->rows[0][0], integer(7));
}

TEST(ProcessHelper, SearchFoldersAndChildPath) {
    unsetenv("QUILLHAVEN_FLY_PATH");
    // With no override, the fixed system folders come first and the per-user fly folder under HOME
    // last.
    auto folders = ProcessHelper::binaryFolders();
    // The usual Linux folders, then where the fly installer puts it.
    std::vector<std::string> expected = {
        "/usr/local/bin", "/usr/bin", "/bin",
        "/usr/sbin",      "/sbin",    std::string(getenv("HOME")) + "/.fly/bin"};
    EXPECT_EQ(folders, expected);

    // The override is a colon-separated list; the folder that does not exist is passed over.
    setenv("QUILLHAVEN_FLY_PATH", (std::string("/nonexistent:") + QUILLHAVEN_FIXTURES).c_str(), 1);
    EXPECT_EQ(ProcessHelper::findBinary("fly"), std::string(QUILLHAVEN_FIXTURES) + "/fly");
    // "sh" is in /bin, but the override replaces the fixed folders.
    EXPECT_FALSE(ProcessHelper::findBinary("sh"));
    unsetenv("QUILLHAVEN_FLY_PATH");

    std::string inherited = getenv("PATH");
    // Children get exactly one PATH: the fixed system folders put ahead of the inherited one,
    // without the per-user fly folder.
    auto env = ProcessHelper::expandedEnvironment();
    int paths = 0;
    for (const auto& e : env) {
        if (!e.starts_with("PATH=")) continue;
        ++paths;
        EXPECT_EQ(e, "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:" + inherited);
    }
    EXPECT_EQ(paths, 1);
}
