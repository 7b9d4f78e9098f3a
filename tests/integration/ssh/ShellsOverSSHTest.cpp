// The remote shells of an SSH connection: real transactions, cancel, streaming, and shells
// or SSH connections that die under a running server.

#include "SSHServer.h"
#include "ServeProcess.h"
#include "backends/SSHBackend.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace quillhaven;
using namespace testsupport;
using namespace std::chrono_literals;
using sshtest::shellsOn;

namespace {

// Shared test SSH server, used by every test here except the two that start their own server with
// a session limit.
sshtest::SSHServer& server() {
    return sshtest::SSHEnvironment::server();
}

// Runs the sqlite3 command line directly on the database file, bypassing serve and the backend, so
// a test sees what really reached the file. The SQL sits inside double quotes and the path inside
// single quotes of one shell command, so neither may contain its own quote character. Only the
// output is returned; the exit code is dropped.
std::string sqlite(const std::string& db, const std::string& sql) {
    return run("sqlite3 '" + db + "' \"" + sql + "\"").output;
}

// The temporary stream is destroyed, and so flushed and closed, at the end of its statement,
// before the script runs; the 120 s timeout keeps a hung client from hanging the test.
CommandResult python(const std::string& path, const std::string& script) {
    std::ofstream(path) << script;
    return run("timeout 120 /usr/bin/python3 " + path);
}

// Reads the parent pid from /proc/<pid>/stat. The second field is the command name in parentheses
// and may itself hold spaces or ')', so parsing starts after the last ')'; then come the state
// letter and the parent pid. For "1234 (sshd: u@notty) S 1200 ..." the result is 1200; an
// unreadable or malformed file gives -1.
pid_t parentOf(pid_t pid) {
    std::string stat = sshtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    char state;
    int parent = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

// Peak resident memory of a process in kB.
long peakKilobytes(pid_t pid) {
    // The line reads like "VmHWM:   12345 kB": atol skips the spaces after the six-character label
    // and stops at the next space, giving 12345. Without that line, for example once the process
    // is gone, the result is -1.
    std::string status = sshtest::readFile("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Backend straight to the shared server with its ed25519 key, without going through serve; the
// last argument is passed on as the backend's timeout.
std::shared_ptr<SSHBackend> backendOn(const std::string& db, double timeout = 10) {
    return std::make_shared<SSHBackend>("127.0.0.1", server().port(), sshtest::user,
                                        SSHCredentials::privateKey(server().key("k_ed25519")), db,
                                        timeout);
}

// Returns the message of a std::exception thrown by f, or "(no failure)" when f returns;
// exceptions of other types pass through.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// `quillhaven-cli serve` on an ssh:// target, and psycopg clients of it.
class ServedOverSSH : public ::testing::Test {
protected:
    // Each test gets a database named after itself, so tests never share rows. The port was
    // already chosen by the member initializer before SetUp runs. A fatal assertion here keeps the
    // test body from running.
    void SetUp() override {
        REQUIRE_SSH_SERVER();
        db = server().makeDatabase(name() + ".db",
                                   "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES "
                                   "('kept');");
        std::string target =
            "ssh://" + sshtest::user + "@127.0.0.1:" + std::to_string(server().port()) + db;
        serve = std::make_unique<ServeProcess>(
            std::vector<std::string>{"serve", "--port", std::to_string(port), "--identity",
                                     server().keyFile("k_ed25519"), target});
        ASSERT_TRUE(serve->waitForOutput("Connect with:")) << serve->output();
    }

    // Name of the running test, used to name its database file.
    static std::string name() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // Python source text for a psycopg connection to this serve, spliced into the client scripts.
    std::string connect() const { return psycopgConnect(port); }

    // Holds the client scripts. Members are destroyed in reverse order, so the serve process is
    // ended before this directory is removed.
    TempDir dir;
    std::string db;
    unsigned short port = freePort();
    std::unique_ptr<ServeProcess> serve;
};

// Trace of the expected counts: a's first insert is rolled back; the failed transaction block
// undoes 'failed'; 'a private' is left uncommitted, so a sees 2 rows and the autocommit b sees 1.
// Closing a without a commit discards it, b's 'b' commits at once and c commits 'committed', so b
// then sees 3.
TEST_F(ServedOverSSH, RollbackUndoesAndTransactionsStayPrivate) {
    auto r = python(dir / "client.py",
                    "import psycopg\n"
                    "a = " +
                        connect() +
                        "\n"
                        "b = " +
                        connect() +
                        "\n"
                        "b.autocommit = True\n"
                        "a.execute(\"INSERT INTO notes VALUES ('rolled back')\")\n"
                        "a.rollback()\n"
                        "try:\n"
                        "    with a.transaction():\n"
                        "        a.execute(\"INSERT INTO notes VALUES ('failed')\")\n"
                        "        a.execute('SELECT * FROM nosuch')\n"
                        "except psycopg.errors.UndefinedTable:\n"
                        "    print('failed block')\n"
                        "a.execute(\"INSERT INTO notes VALUES ('a private')\")\n"
                        "print(a.execute('SELECT count(*) FROM notes').fetchone()[0],\n"
                        "      b.execute('SELECT count(*) FROM notes').fetchone()[0])\n"
                        "a.close()\n"
                        "b.execute(\"INSERT INTO notes VALUES ('b')\")\n"
                        "c = " +
                        connect() +
                        "\n"
                        "c.execute(\"INSERT INTO notes VALUES ('committed')\")\n"
                        "c.commit()\n"
                        "print(b.execute('SELECT count(*) FROM notes').fetchone()[0])\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "failed block\n2 1\n3\n");
    // The file itself must hold exactly the committed rows, in insertion order.
    EXPECT_EQ(sqlite(db, "SELECT group_concat(body) FROM notes"), "kept,b,committed\n");
}

// The script's second printed line shows the session still answers after the cancel.
TEST_F(ServedOverSSH, CancelStopsTheRunningStatement) {
    auto r = python(dir / "cancel.py", cancelEndlessStatementScript(port));
    EXPECT_EQ(r.output, "57014 canceling statement due to user request\n2\n");
    // The interrupted shell is gone from the remote machine, not left counting.
    std::this_thread::sleep_for(500ms);
    // The wait lets the killed remote shell end; at most the one shell the pool keeps may remain
    // for this database.
    EXPECT_LE(shellsOn(db).size(), 1u);
}

// The rows of a large result reach the client while the remote shell still prints them, and
// the server holds only a window of them.
TEST_F(ServedOverSSH, AMillionRowsStream) {
    // Single-row mode hands each row over as it arrives. The client sleeps 2 s after the first
    // row, and the result counts as early when the first row came before half the remaining time:
    // with a total of 10 s, the first row must come before (10 - 2) / 2 = 4 s.
    auto r = python(
        dir / "stream.py",
        "import psycopg, time\n"
        "c = " +
            connect() +
            "\n"
            "pg = c.pgconn\n"
            "start = time.monotonic()\n"
            "pg.send_query(b\"WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s "
            "WHERE x < 1000000) SELECT x, 'row number ' || x AS label, x * 2 AS twice FROM s\")\n"
            "pg.set_single_row_mode()\n"
            "rows = 0\n"
            "first = None\n"
            "while True:\n"
            "    res = pg.get_result()\n"
            "    if res is None: break\n"
            "    if res.status == psycopg.pq.ExecStatus.SINGLE_TUPLE:\n"
            "        rows += 1\n"
            "        if first is None:\n"
            "            first = time.monotonic() - start\n"
            "            time.sleep(2)\n"
            "    elif res.status != psycopg.pq.ExecStatus.TUPLES_OK:\n"
            "        print('error', res.error_message)\n"
            "total = time.monotonic() - start\n"
            "print(rows, 'early' if first < (total - 2) / 2 else 'late %.2f of %.2f' % (first, "
            "total))\n");
    EXPECT_EQ(r.output, "1000000 early\n");
    // The whole answer is well over 50 MB of JSON; a server that held it would show it.
    long peak = peakKilobytes(serve->pid());
    EXPECT_GT(peak, 0);
    // 160 * 1024 kB is 160 MB, well under a buffered copy of the whole answer.
    EXPECT_LT(peak, 160 * 1024) << peak << " kB";
}

// A client that stops reading its large result holds only its own channel: the other
// clients' statements on the same SSH connection go on.
TEST_F(ServedOverSSH, ASlowReaderDelaysNoOneElse) {
    // The slow client reads one row of 300000 and stops; meanwhile the other client runs five
    // SELECT 1 and each must take under 1.5 s. The slow client then drains the rest, counting its
    // first row as 1 so the total comes to 300000.
    auto r = python(
        dir / "slow.py",
        "import psycopg, threading, time\n"
        "slow = " +
            connect() +
            "\n"
            "other = " +
            connect() +
            "\n"
            "other.autocommit = True\n"
            "pg = slow.pgconn\n"
            "pg.send_query(b\"WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s "
            "WHERE x < 300000) SELECT x, printf('row %08d with some text to make it longer', x) "
            "FROM s\")\n"
            "pg.set_single_row_mode()\n"
            "assert pg.get_result().status == psycopg.pq.ExecStatus.SINGLE_TUPLE\n"
            "time.sleep(1)\n"
            "waits = []\n"
            "for _ in range(5):\n"
            "    start = time.monotonic()\n"
            "    other.execute('SELECT 1').fetchall()\n"
            "    waits.append(time.monotonic() - start)\n"
            "rows = 1\n"
            "while (res := pg.get_result()) is not None:\n"
            "    if res.status == psycopg.pq.ExecStatus.SINGLE_TUPLE: rows += 1\n"
            "print(rows, 'prompt' if max(waits) < 1.5 else waits)\n");
    EXPECT_EQ(r.output, "300000 prompt\n");
}

// Tests here drive SSHBackend directly, with no serve process in between.
class ShellsOverSSH : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SSH_SERVER(); }
};

// A remote sqlite3 that is killed between statements is started again; one killed during a
// statement fails that statement clearly and the next runs.
TEST_F(ShellsOverSSH, ARemoteShellThatDiesIsStartedAgain) {
    std::string db = server().makeDatabase("killed-shell.db", "CREATE TABLE t(a);");
    auto backend = backendOn(db);
    backend->connect();
    // An INSERT returns no row set, so the result is empty.
    EXPECT_FALSE(backend->execute("INSERT INTO t VALUES (1)"));
    // Connecting and one statement leave exactly one remote shell on this database.
    ASSERT_EQ(shellsOn(db).size(), 1u);
    for (pid_t p : shellsOn(db)) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(300ms); // its end reaches this side

    // The next statement must start a fresh shell and still see the row inserted before the kill.
    auto rows = backend->execute("SELECT count(*) AS n FROM t");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows, std::vector<Row>{{Cell{std::int64_t(1)}}});

    // Kills the shell 700 ms into a recursive query with no end, so the statement is cut off while
    // it runs.
    std::thread killer([&] {
        std::this_thread::sleep_for(700ms);
        for (pid_t p : shellsOn(db)) ::kill(p, SIGKILL);
    });
    std::string error = failureOf([&] {
        backend->execute("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
                         "SELECT count(*) FROM r");
    });
    killer.join();
    // The statement under way fails with a message starting "Session dead: ", and the statement
    // after it runs on a new shell.
    EXPECT_TRUE(error.starts_with("Session dead: ")) << error;
    rows = backend->execute("SELECT count(*) AS n FROM t");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows, std::vector<Row>{{Cell{std::int64_t(1)}}});
}

// The SSH connection itself is cut (its server process killed): the health check sees it and
// the next statement opens a new connection.
TEST_F(ShellsOverSSH, ACutSSHConnectionIsOpenedAgain) {
    std::string db = server().makeDatabase("killed-session.db", "CREATE TABLE t(a);");
    auto backend = backendOn(db);
    testsupport::LogCapture log;
    backend->connect();
    EXPECT_TRUE(backend->isAlive());
    auto shells = shellsOn(db);
    ASSERT_EQ(shells.size(), 1u);
    // The parent of the remote sqlite3 is the SSH session process; killing it cuts the whole SSH
    // connection, not only the shell.
    pid_t sessionProcess = parentOf(shells[0]); // "sshd: sqtest@notty"
    // Greater than 1 rules out both the -1 of a failed read and init.
    ASSERT_GT(sessionProcess, 1);
    ::kill(sessionProcess, SIGKILL);

    // Polls for about 2 s at most (100 tries at 20 ms) until the backend reports the connection
    // dead.
    bool alive = true;
    for (int i = 0; i < 100 && alive; ++i) {
        alive = backend->isAlive();
        if (alive) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(alive);
    // The INSERT itself must reopen the connection: exactly one "Reconnecting SSH session" is
    // logged and the row reaches the file.
    EXPECT_FALSE(backend->execute("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(backend->isAlive());
    int reconnects = 0;
    for (const auto& record : log.records())
        if (record.category == "SSHBackend" && record.revealed == "Reconnecting SSH session")
            ++reconnects;
    EXPECT_EQ(reconnects, 1);
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM t"), "1\n");
}

// A server that allows fewer channels per connection than the pool has shells: the
// statements beyond its limit wait for a running shell instead of failing, and the pool
// says once where it stopped.
TEST_F(ShellsOverSSH, APoolLargerThanTheServerAllowsWaitsForItsShells) {
    // This server allows 3 session channels per connection, fewer than the 8 concurrent clients
    // below.
    sshtest::SSHServer limited(3);
    ASSERT_TRUE(limited.available()) << limited.skipReason();
    std::string db = limited.makeDatabase("limited.db", "CREATE TABLE t(a);");
    SSHBackend backend("127.0.0.1", limited.port(), sshtest::user,
                       SSHCredentials::privateKey(limited.key("k_ed25519")), db, 20, false,
                       ShellPoolSettings{8, 5});
    testsupport::LogCapture log;
    backend.connect();
    std::vector<std::string> answers(8);
    std::vector<std::thread> clients;
    // Eight threads run the 200000-row count up to three times each. Each one writes only its own
    // element of answers and stops at its first failure, keeping that message.
    for (auto& answer : answers)
        clients.emplace_back([&] {
            for (int k = 0; k < 3; ++k) {
                answer = failureOf([&] {
                    auto rows = backend.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                                "SELECT x + 1 FROM c WHERE x < 200000) SELECT "
                                                "count(*) AS n FROM c");
                    if (!rows || rows->rows != std::vector<Row>{{Cell{std::int64_t(200000)}}})
                        throw std::runtime_error("wrong answer");
                });
                if (answer != "(no failure)") return;
            }
        });
    for (auto& client : clients) client.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, "(no failure)");
    // The server's limit of 3 holds: no more shells than that exist on the database.
    EXPECT_LE(shellsOn(db).size(), 3u);
    std::vector<std::string> limits;
    for (const auto& record : log.records())
        if (record.category == "SSHBackend" && record.revealed.starts_with("Shell pool limited"))
            limits.push_back(record.revealed);
    // Many threads meet the limit, yet it is logged only once.
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_TRUE(limits[0].starts_with("Shell pool limited to 3 shells: the server refused "
                                      "another (The server refused to open another session "
                                      "channel on this connection"))
        << limits[0];
    EXPECT_TRUE(backend.isAlive());
}

// A server that allows no session channel at all: connecting fails and says why.
TEST_F(ShellsOverSSH, AServerThatAllowsNoShellFailsClearly) {
    // A limit of 0 sessions: not even the first shell can open, so connect itself throws.
    sshtest::SSHServer closed(0);
    ASSERT_TRUE(closed.available()) << closed.skipReason();
    std::string db = closed.makeDatabase("closed.db", "CREATE TABLE t(a);");
    SSHBackend backend("127.0.0.1", closed.port(), sshtest::user,
                       SSHCredentials::privateKey(closed.key("k_ed25519")), db, 10);
    std::string error = failureOf([&] { backend.connect(); });
    EXPECT_TRUE(error.starts_with("SSH connection failed: The server refused to open another "
                                  "session channel on this connection (its limit of sessions "
                                  "per connection, MaxSessions in sshd_config)"))
        << error;
}

} // namespace
