// End to end: psql through `quillhaven-cli serve ssh://...` to the test SSH server.

#include "AbandonedStatement.h"
#include "LargeValues.h"
#include "Outage.h"
#include "SSHServer.h"
#include "ServeProcess.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string target(sshtest::SSHServer& server, const std::string& db) {
    return "ssh://" + std::string(sshtest::user) + "@127.0.0.1:" + std::to_string(server.port()) +
           db;
}

TEST(ServeOverSSH, PsqlReachesTheRemoteDatabase) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    std::string db = server.makeDatabase(
        "served.db", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
                     "INSERT INTO notes VALUES (1, 'over ssh'), (2, 'it''s here');");
    unsigned short port = freePort();
    std::string target =
        "ssh://" + std::string(sshtest::user) + "@127.0.0.1:" + std::to_string(server.port()) + db;
    ServeProcess serve({"serve", "--port", std::to_string(port), "--identity",
                        server.keyFile("k_ed25519"), target});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();

    EXPECT_EQ(psql(port, "SELECT id, body FROM public.notes ORDER BY id").output,
              "1|over ssh\n2|it's here\n");
    EXPECT_EQ(psql(port, "INSERT INTO notes (body) VALUES ('added')", "").output, "INSERT 0 1\n");
    EXPECT_EQ(psql(port, "SELECT count(*) FROM notes").output, "3\n");
}

TEST(ServeOverSSH, PasswordFromTheEnvironmentAndReadOnly) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    std::string db =
        server.makeDatabase("readonly.db", "CREATE TABLE t (a); INSERT INTO t VALUES (1);");
    unsigned short port = freePort();
    std::string target =
        "ssh://" + std::string(sshtest::user) + "@127.0.0.1:" + std::to_string(server.port()) + db;
    ServeProcess serve({"serve", "--read-only", "--port", std::to_string(port), target},
                       {"QUILLHAVEN_SSH_PASSWORD=" + std::string(sshtest::password)});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    auto r = psql(port, "SELECT 1; DELETE FROM t");
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_EQ(psql(port, "SELECT count(*) FROM t").output, "1\n");

    ServeProcess wrong({"serve", "--port", std::to_string(freePort()), target},
                       {"QUILLHAVEN_SSH_PASSWORD=not-the-password"});
    ASSERT_TRUE(wrong.waitForExit(40s)) << wrong.output();
    EXPECT_EQ(wrong.exitCode(), 1) << wrong.output();
}

// Over SSH the pool keeps fewer shells (one channel each) than there are clients: those
// beyond it wait their turn, and a transaction looks its types up on its own shell.
TEST(ServeOverSSH, SixtyFourDriversWithDefaultsAllSucceed) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    std::string db = server.makeDatabase(
        "many.db", "CREATE TABLE events (id INTEGER PRIMARY KEY, client INT, seq INT);");
    unsigned short port = freePort();
    ServeProcess serve({"serve", "--port", std::to_string(port), "--identity",
                        server.keyFile("k_ed25519"), target(server, db)});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    auto r = run("timeout 180 /usr/bin/python3 " QUILLHAVEN_FIXTURES "/clients/many_clients.py " +
                 std::to_string(port) + " '" + db + "' 64 20");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("ops ")) << r.output;
    EXPECT_NE(r.output.find(" errors 0 missing 0\n"), std::string::npos) << r.output;
}

// A remote statement whose client stopped reading (or left) is stopped, and its locks with it.
TEST(ServeOverSSH, AnAbandonedStatementReleasesItsLocks) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    std::string db = server.makeDatabase("big.db", abandonedStatementSchema);
    unsigned short port = freePort();
    ServeProcess serve({"serve", "--read-timeout", "3", "--port", std::to_string(port),
                        "--identity", server.keyFile("k_ed25519"), target(server, db)});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    expectAbandonedStatementsReleaseLocks(port, db);
}

// Values many times larger than one read of the channel come back byte for byte; a row past
// the row limit fails with 54000 and the same session goes on.
TEST(ServeOverSSH, LargeValuesArriveExactlyAndTheRowLimitHolds) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    std::string db = server.makeDatabase("large.db", largeValuesSchema);
    std::string target =
        "ssh://" + std::string(sshtest::user) + "@127.0.0.1:" + std::to_string(server.port()) + db;
    TempDir dir;
    unsigned short port = freePort();
    ServeProcess serve({"serve", "--port", std::to_string(port), "--identity",
                        server.keyFile("k_ed25519"), target});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    EXPECT_EQ(readLargeValues(port, dir / "read.py", db).output, "2 True True\n");

    unsigned short limited = freePort();
    ServeProcess small({"serve", "--port", std::to_string(limited), "--max-row-size", "1",
                        "--identity", server.keyFile("k_ed25519"), target});
    ASSERT_TRUE(small.waitForOutput("Connect with:")) << small.output();
    EXPECT_EQ(readPastALimit(limited, dir / "limit.py").output,
              "54000 result row exceeds max_row_size (1 MB)\n2\n");
}

// The server goes away for a while: serve keeps its listener and its clients, says once that
// the connection is lost and once that it is back, and serves the same client again.
TEST(ServeOverSSH, AnOutageEndsNothingAndTheSameClientIsServedAfter) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    std::string db =
        server.makeDatabase("outage.db", "CREATE TABLE t (a); INSERT INTO t VALUES (7);");
    OutageRelay relay(server.port());
    unsigned short port = freePort();
    ServeProcess serve({"serve", "--port", std::to_string(port), "--identity",
                        server.keyFile("k_ed25519"),
                        "ssh://" + std::string(sshtest::user) +
                            "@127.0.0.1:" + std::to_string(relay.port()) + db});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    expectClientSurvivesOutage(port, relay, "SELECT a FROM t", "D[7]", 5s, [&] {
        // The health check (every 10 s) finds the server gone.
        EXPECT_TRUE(serve.waitForOutput("connection lost", 25s)) << serve.output();
    });
    EXPECT_TRUE(serve.waitForOutput("the server answers again; serving", 40s)) << serve.output();
    EXPECT_FALSE(serve.exited());
    EXPECT_EQ(psql(port, "SELECT a FROM t").output, "7\n");
    auto log = serve.output();
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("connection lost"), 1u) << log;
    EXPECT_EQ(count("the server answers again"), 1u) << log;
}

} // namespace
