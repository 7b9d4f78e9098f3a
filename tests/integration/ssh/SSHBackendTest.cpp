/*
 * Integration tests of SSHBackend against the shared SSH test server that the SSHEnvironment
 * registered below starts. Each test makes a database on the server, connects as the test user and
 * checks rows, whole error messages, liveness and log lines. Helpers build backends with a
 * password or with given credentials, turn a thrown exception into its message (or "(no
 * failure)"), and count the log records of the SSHBackend category. The cases cover every
 * supported key type, refused or unreadable secrets, path quoting, a silent server, a missing
 * file, results and SQL errors, a statement timeout, a server restart, read-only mode and
 * statements too big for one exec request.
 */
#include "backends/SSHBackend.h"

#include "SSHServer.h"
#include "support/Text.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillhaven;
using sshtest::SSHEnvironment;

// Registering from a static initializer makes gtest set the SSH server up once before any test
// runs; every test then reaches it through server().
static ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SSHEnvironment);

namespace {

sshtest::SSHServer& server() {
    return SSHEnvironment::server();
}

// timeout is in seconds, as the messages show ("timed out after 1s" for 1), and readOnly is passed
// to the backend unchanged.
std::shared_ptr<SSHBackend> backendFor(const std::string& dbPath, SSHCredentials credentials,
                                       double timeout = 10, bool readOnly = false) {
    return std::make_shared<SSHBackend>("127.0.0.1", server().port(), sshtest::user,
                                        std::move(credentials), dbPath, timeout, readOnly);
}

std::shared_ptr<SSHBackend> passwordBackend(const std::string& dbPath, double timeout = 10,
                                            bool readOnly = false) {
    return backendFor(dbPath, SSHCredentials::password(sshtest::password), timeout, readOnly);
}

Cell textCell(const std::string& s) {
    return Cell{s};
}
Cell integer(std::int64_t v) {
    return Cell{v};
}

// Returns the message of the exception so tests can compare whole error texts; an exception not
// derived from std::exception is not caught here and fails the test.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Counts only records of the SSHBackend category whose revealed text equals line exactly, so a
// longer line that merely contains it is not counted.
int count(const testsupport::LogCapture& log, const std::string& line) {
    int n = 0;
    for (const auto& r : log.records())
        if (r.category == "SSHBackend" && r.revealed == line) ++n;
    return n;
}

class SSHBackendTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SSH_SERVER(); }
};

} // namespace

TEST_F(SSHBackendTest, ConnectsWithPasswordAndEveryKeyType) {
    std::string db =
        server().makeDatabase("auth.db", "CREATE TABLE t(a); INSERT INTO t VALUES (7);");
    struct Case {
        const char* name;
        SSHCredentials credentials;
    } cases[] = {
        {"password", SSHCredentials::password(sshtest::password)},
        {"ed25519", SSHCredentials::privateKey(server().key("k_ed25519"))},
        {"rsa (OpenSSH format)", SSHCredentials::privateKey(server().key("k_rsa"))},
        {"rsa (PEM)", SSHCredentials::privateKey(server().key("k_rsa_pem"))},
        {"ecdsa P-256", SSHCredentials::privateKey(server().key("k_ecdsa256"))},
        {"ecdsa P-384", SSHCredentials::privateKey(server().key("k_ecdsa384"))},
        {"ecdsa P-521", SSHCredentials::privateKey(server().key("k_ecdsa521"))},
    };
    // Each case gets its own backend and closes it at the end, so every key type logs in on a
    // fresh connection, and isAlive must be false after close.
    for (auto& c : cases) {
        auto backend = backendFor(db, c.credentials);
        ASSERT_NO_THROW(backend->connect()) << c.name;
        EXPECT_TRUE(backend->isAlive()) << c.name;
        auto result = backend->execute("SELECT a FROM t");
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->rows, std::vector<Row>{{integer(7)}}) << c.name;
        backend->close();
        EXPECT_FALSE(backend->isAlive()) << c.name;
    }
}

TEST_F(SSHBackendTest, RefusedSecretsGiveReadableErrors) {
    std::string db = server().makeDatabase("refused.db", "CREATE TABLE t(a);");
    struct Case {
        const char* name;
        SSHCredentials credentials;
        std::string expected;
    } cases[] = {
        {"wrong password", SSHCredentials::password("not-the-password"),
         "SSH connection failed: The server did not accept the password for user sqtest"},
        {"unknown key", SSHCredentials::privateKey(server().key("k_stranger")),
         "SSH connection failed: The server did not accept the private key for user sqtest"},
        {"encrypted key", SSHCredentials::privateKey(server().key("k_encrypted")),
         "The private key could not be read: it is encrypted with a passphrase or not in a "
         "supported format"},
        {"not a key", SSHCredentials::privateKey("hello"),
         "The private key could not be read: it is encrypted with a passphrase or not in a "
         "supported format"},
        {"key not UTF-8", SSHCredentials::privateKey("\xff\xfe key"),
         "SSH authentication failed: SSH key data is not valid UTF-8"},
        {"no agent", SSHCredentials::agent(),
         "SSH connection failed: The server did not accept any key of the ssh-agent for user "
         "sqtest"},
    };
    for (auto& c : cases) {
        auto backend = backendFor(db, c.credentials);
        // The server's refusals carry the "SSH connection failed" prefix, while keys that cannot
        // be read or are not UTF-8 fail with their own wording; with no agent keys accepted, the
        // agent is refused like any other key.
        EXPECT_EQ(failureOf([&] { backend->connect(); }), c.expected) << c.name;
        // A failed connect must leave the backend not alive.
        EXPECT_FALSE(backend->isAlive()) << c.name;
    }
}

TEST_F(SSHBackendTest, PathWithASingleQuote) {
    // The single quote in the file name checks that the remote command quotes the database path.
    std::string db =
        server().makeDatabase("o'brien.db", "CREATE TABLE t(a); INSERT INTO t VALUES ('x');");
    auto backend = passwordBackend(db);
    backend->connect();
    auto result = backend->execute("SELECT a FROM t");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rows, std::vector<Row>{{textCell("x")}});
}

TEST_F(SSHBackendTest, AServerThatNeverAnswersTimesOutWithTheStepNamedOnce) {
    // Accepts (the kernel's backlog does) but never sends a banner.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value-initialised, so sin_port is 0 and bind takes a free port, which getsockname reads back
    // below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length), 0);
    SSHBackend backend("127.0.0.1", ntohs(a.sin_port), sshtest::user,
                       SSHCredentials::password(sshtest::password), "/x.db", 1);
    // With a 1-second timeout the connect must end with one message that names the SSH step.
    EXPECT_EQ(failureOf([&] { backend.connect(); }), "SSH connection failed: timed out after 1s");
    ::close(silent);
}

TEST_F(SSHBackendTest, MissingDatabaseFailsTheConnectAndIsNotCreated) {
    std::string db = server().dbDir() + "/missing.db";
    auto backend = passwordBackend(db);
    std::string error = failureOf([&] { backend->connect(); });
    // SSH worked: the file is what is missing, and the message says so.
    EXPECT_EQ(error, "127.0.0.1:" + db + " does not exist");
    // The file must still be absent after the failed connect, so the connect did not create it.
    EXPECT_FALSE(std::filesystem::exists(db));
    EXPECT_FALSE(backend->isAlive());
}

TEST_F(SSHBackendTest, ResultsEmptyResultsAndErrors) {
    std::string db = server().makeDatabase(
        "results.db", "CREATE TABLE u(a UNIQUE, b); INSERT INTO u VALUES (1, 'one'), (2, NULL);");
    auto backend = passwordBackend(db);
    testsupport::LogCapture log;
    backend->connect();

    // Trailing semicolons and whitespace still give the one result set.
    auto rows = backend->execute("SELECT a, b FROM u ORDER BY a;;  \n");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->columns.size(), 2u);
    EXPECT_EQ(rows->columns[0].name, "a");
    EXPECT_EQ(rows->columns[1].name, "b");
    // The NULL in column b comes back as a default-constructed Cell.
    EXPECT_EQ(rows->rows, (std::vector<Row>{{integer(1), textCell("one")}, {integer(2), Cell{}}}));

    // An UPDATE and a SELECT that matches no rows both give an empty result, so a falsy return
    // covers no rows as well as no result set.
    EXPECT_FALSE(backend->execute("UPDATE u SET b = 'two' WHERE a = 2"));
    EXPECT_FALSE(backend->execute("SELECT a FROM u WHERE a > 100"));
    // A result must still come back when the statement ends in a line comment.
    auto commented = backend->execute("SELECT 3 AS n -- a trailing comment stays a comment");
    ASSERT_TRUE(commented);
    EXPECT_EQ(commented->rows, std::vector<Row>{{integer(3)}});

    // An SQL error keeps the connection: no reconnect before the next statement.
    EXPECT_EQ(failureOf([&] { backend->execute("INSERT INTO u VALUES (1, 'dup')"); }),
              "SQLite error: UNIQUE constraint failed: u.a (19)");
    EXPECT_EQ(failureOf([&] { backend->execute("SELECT * FROM nope"); }),
              "SQLite error: Parse error near line 1: no such table: nope");
    // An error after some rows were printed is still the error, not a parse failure.
    EXPECT_EQ(failureOf([&] { backend->execute("SELECT a FROM u; SELECT * FROM nope"); }),
              "SQLite error: Parse error near line 1: no such table: nope");
    EXPECT_TRUE(backend->isAlive());
    auto after = backend->execute("SELECT b FROM u WHERE a = 2");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->rows, std::vector<Row>{{textCell("two")}});
    // Zero reconnects show the errors did not restart the session; the third failing statement
    // logs under its own SQL, so exactly one stderr line matches this text.
    EXPECT_EQ(count(log, "Reconnecting SSH session"), 0);
    EXPECT_EQ(count(log, "Query stderr: sql=SELECT * FROM nope stderr=Parse error near line 1: no "
                         "such table: nope"),
              1);
}

TEST_F(SSHBackendTest, TimedOutStatementThenReconnects) {
    std::string db = server().makeDatabase("slow.db", "CREATE TABLE t(a);");
    // The timeout is 1.5 seconds, and the expected message below reads "after 1s".
    auto backend = passwordBackend(db, 1.5);
    testsupport::LogCapture log;
    backend->connect();
    auto started = std::chrono::steady_clock::now();
    // Runs for a few seconds on the server, well past the deadline.
    std::string error = failureOf([&] {
        backend->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                         "FROM c WHERE x < 200000000) SELECT count(*) FROM c");
    });
    EXPECT_TRUE(text::startsWith(error, "Session dead: ")) << error;
    EXPECT_NE(error.find("Timed out waiting for sentinel after 1s"), std::string::npos) << error;
    // Under three seconds shows the deadline, not the query's own run time, ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    auto result = backend->execute("SELECT 42 AS answer");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rows, std::vector<Row>{{integer(42)}});
    // A new shell on the same SSH connection; the abandoned one no longer runs remotely.
    EXPECT_EQ(count(log, "Restarting remote sqlite3 shell"), 1);
    EXPECT_EQ(count(log, "Reconnecting SSH session"), 0);
    // The signal that ends it travels on after the new shell is up.
    auto shells = sshtest::shellsOn(db).size();
    // Polls up to 100 times, 20 ms apart (about two seconds), for the abandoned shell to
    // disappear.
    for (int i = 0; i < 100 && shells > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shells = sshtest::shellsOn(db).size();
    }
    EXPECT_EQ(shells, 1u);
}

TEST_F(SSHBackendTest, ServerRestartedUnderALiveBackend) {
    std::string db = server().makeDatabase("restart.db", "CREATE TABLE t(a);");
    auto backend = passwordBackend(db);
    testsupport::LogCapture log;
    backend->connect();
    EXPECT_TRUE(backend->isAlive());

    server().restart();
    // The closed transport shows without any statement being run.
    bool alive = true;
    // Polls up to 100 times, 20 ms apart, since the closed transport may not show at once.
    for (int i = 0; i < 100 && alive; ++i) {
        alive = backend->isAlive();
        if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(alive);

    // The next statement reconnects by itself and succeeds, and the log shows exactly one
    // reconnect.
    auto result = backend->execute("SELECT 1 AS one");
    ASSERT_TRUE(result);
    EXPECT_EQ(count(log, "Reconnecting SSH session"), 1);
    EXPECT_TRUE(backend->isAlive());
}

TEST_F(SSHBackendTest, ReadOnlyConnectionCannotWrite) {
    std::string db = server().makeDatabase("ro.db", "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
    auto backend = passwordBackend(db, 10, true);
    backend->connect();
    // The write after a harmless SELECT in the same batch must still fail, and the count
    // afterwards shows nothing was deleted.
    std::string error = failureOf([&] { backend->execute("SELECT 1; DELETE FROM t"); });
    EXPECT_NE(error.find("attempt to write a readonly database"), std::string::npos) << error;
    auto rows = backend->execute("SELECT count(*) AS n FROM t");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows, std::vector<Row>{{integer(1)}});
}

TEST_F(SSHBackendTest, StatementsLargerThanAnExecRequest) {
    REQUIRE_SSH_SERVER();
    std::string db =
        server().makeDatabase("large.db", "CREATE TABLE blobs (id INTEGER, body TEXT);");
    auto backend = passwordBackend(db);
    backend->connect();
    // 600 KB of text in one INSERT: more than an SSH server takes in one exec request.
    std::string body(600 * 1024, 'x');
    // Puts a single quote at index 1002. substr counts from 1, so substr(body, 1000, 5) reads
    // indices 999 to 1003, which are "xit'x", and this checks the quote came back as one
    // character.
    body.replace(1000, 3, "it'");
    std::string escaped;
    // Doubling each quote is SQL's escape inside a string literal, so SQLite stores the original
    // text.
    for (char c : body) escaped += c == '\'' ? std::string("''") : std::string(1, c);
    EXPECT_FALSE(backend->execute("INSERT INTO blobs VALUES (1, '" + escaped + "')"));
    auto result =
        backend->execute("SELECT length(body) AS n, substr(body, 1000, 5) AS s FROM blobs");
    ASSERT_TRUE(result);
    // The stored length must be 614400 (600 * 1024) characters: the doubled quote counts once
    // after unescaping.
    EXPECT_EQ(result->rows.at(0).at(0), Cell(CellValue{std::int64_t(body.size())}));
    EXPECT_EQ(result->rows.at(0).at(1), Cell(CellValue{std::string("xit'x")}));
    auto small = backend->execute("SELECT 1 AS one"); // the session is still usable
    ASSERT_TRUE(small);
}
