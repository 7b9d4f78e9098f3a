// Sessions as the drivers see them through `quillhaven-cli serve`: settings given at startup
// and by SET, settings that take effect, one backend per client, LISTEN/NOTIFY (psycopg, in
// tests/clients/sessions_client.py), and the protocol's edge answers (libpq).

#include "SSHServer.h"
#include "ServeProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

using namespace testsupport;

namespace {

// Folder of the Python clients, fixed at build time.
const std::string clientsDir = QUILLHAVEN_CLIENTS_DIR;

// Creates sessions.db in dir with an empty items table and returns a serve process for it; the
// caller waits for its "Connect with:" line. EXPECT is used since Google Test's ASSERT works only
// in functions returning void.
std::unique_ptr<ServeProcess> serveFile(TempDir& dir, unsigned short port) {
    std::string path = dir / "sessions.db";
    auto r = run("sqlite3 '" + path + "' 'CREATE TABLE items(id INTEGER, name TEXT)'");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return std::make_unique<ServeProcess>(
        std::vector<std::string>{"serve", "--port", std::to_string(port), path});
}

std::unique_ptr<ServeProcess> serveOverSSH(unsigned short port) {
    auto& server = sshtest::SSHEnvironment::server();
    std::string db =
        server.makeDatabase("sessions.db", "CREATE TABLE items(id INTEGER, name TEXT);");
    return std::make_unique<ServeProcess>(std::vector<std::string>{
        "serve", "--port", std::to_string(port), "--identity", server.keyFile("k_ed25519"),
        "ssh://" + std::string(sshtest::user) + "@127.0.0.1:" + std::to_string(server.port()) +
            db});
}

// The calling tests pass only when the client's whole output is the line "sessions passed".
std::string psycopgSessions(unsigned short port) {
    return run("timeout 120 /usr/bin/python3 " + clientsDir + "/sessions_client.py " +
               std::to_string(port))
        .output;
}

// Closes the connection on destruction; its status must be checked before use, since PQconnectdb
// returns an object even when connecting fails.
struct Connection {
    explicit Connection(unsigned short port)
        : conn(PQconnectdb(("host=127.0.0.1 port=" + std::to_string(port) +
                            " user=tester dbname=main connect_timeout=5")
                               .c_str())) {}
    ~Connection() { PQfinish(conn); }
    PGconn* conn;
};

// A result's status, SQLSTATE and message, as one line.
std::string outcome(PGresult* r) {
    // Takes ownership of r and clears it. Absent fields add nothing, so a success is just its
    // status name and a failure reads e.g. "PGRES_FATAL_ERROR 42601 syntax error at end of input
    // at 14".
    std::string out = PQresStatus(PQresultStatus(r));
    if (const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE))
        out += std::string(" ") + state;
    if (const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY))
        out += std::string(" ") + text;
    if (const char* position = PQresultErrorField(r, PG_DIAG_STATEMENT_POSITION))
        out += std::string(" at ") + position;
    PQclear(r);
    return out;
}

} // namespace

TEST(Sessions, PsycopgSeesSettingsBackendsAndNotificationsOfALocalFile) {
    TempDir dir;
    unsigned short port = freePort();
    auto serve = serveFile(dir, port);
    ASSERT_TRUE(serve->waitForOutput("Connect with:")) << serve->output();
    EXPECT_EQ(psycopgSessions(port), "sessions passed\n") << serve->output();
}

TEST(Sessions, PsycopgSeesSettingsBackendsAndNotificationsOverSSH) {
    REQUIRE_SSH_SERVER();
    unsigned short port = freePort();
    auto serve = serveOverSSH(port);
    ASSERT_TRUE(serve->waitForOutput("Connect with:")) << serve->output();
    EXPECT_EQ(psycopgSessions(port), "sessions passed\n") << serve->output();
}

TEST(Sessions, EdgesOfTheProtocolAnswerAsPostgres) {
    TempDir dir;
    unsigned short port = freePort();
    auto serve = serveFile(dir, port);
    ASSERT_TRUE(serve->waitForOutput("Connect with:")) << serve->output();
    Connection c(port);
    ASSERT_EQ(PQstatus(c.conn), CONNECTION_OK) << PQerrorMessage(c.conn);

    // The cases run in order on one connection, and some rely on that: the count after the refused
    // two-statement Parse must succeed, and the count after the loop must still be 0, showing
    // neither INSERT ran.
    struct Case {
        const char* what;
        std::function<PGresult*()> send;
        std::string wanted;
    } cases[] = {
        {"empty simple query", [&] { return PQexec(c.conn, ";"); }, "PGRES_EMPTY_QUERY"},
        {"blank simple query", [&] { return PQexec(c.conn, " -- nothing\n"); },
         "PGRES_EMPTY_QUERY"},
        {"empty extended query",
         [&] { return PQexecParams(c.conn, "", 0, nullptr, nullptr, nullptr, nullptr, 0); },
         "PGRES_EMPTY_QUERY"},
        {"two statements in one Parse",
         [&] {
             // Both INSERTs go in one Parse message, which must be refused with 42601 before
             // anything runs.
             return PQprepare(c.conn, "two",
                              "INSERT INTO items VALUES (1, 'a'); "
                              "INSERT INTO items VALUES (2, 'b')",
                              0, nullptr);
         },
         "PGRES_FATAL_ERROR 42601 cannot insert multiple commands into a prepared statement"},
        {"unknown type at Parse",
         [&] { return PQprepare(c.conn, "unknown", "SELECT $1::nonexistent_type", 0, nullptr); },
         "PGRES_FATAL_ERROR 42704 type \"nonexistent_type\" does not exist"},
        {"nothing of the refused Parse ran",
         [&] { return PQexec(c.conn, "SELECT count(*) FROM items"); }, "PGRES_TUPLES_OK"},
        {"SHOW's tag", [&] { return PQexec(c.conn, "SHOW DateStyle"); }, "PGRES_TUPLES_OK"},
        // Syntax errors with PostgreSQL 15's words and position (in characters, not bytes).
        {"syntax error at end of input", [&] { return PQexec(c.conn, "SELECT 1 FROM"); },
         "PGRES_FATAL_ERROR 42601 syntax error at end of input at 14"},
        {"unterminated string", [&] { return PQexec(c.conn, "SELECT 'abc"); },
         "PGRES_FATAL_ERROR 42601 unterminated quoted string at or near \"'abc\" at 8"},
        {"position after a two-byte character",
         [&] { return PQexec(c.conn, "SELECT '\xC3\xA9', 1 FROM WHERE"); },
         "PGRES_FATAL_ERROR 42601 syntax error at or near \"WHERE\" at 20"},
        {"syntax error with a bound parameter",
         [&] {
             // The bound parameter does not shift the reported position, still character 1.
             const char* values[] = {"1"};
             return PQexecParams(c.conn, "SELEC $1", 1, nullptr, values, nullptr, nullptr, 0);
         },
         "PGRES_FATAL_ERROR 42601 syntax error at or near \"SELEC\" at 1"},
    };
    // Positions are 1-based characters: "SELECT 1 FROM" has 13, so end of input is 14; in "SELECT
    // 'é', 1 FROM WHERE" WHERE starts at character 20, though at byte 21, since é takes two bytes.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(outcome(test.send()), test.wanted);
    }
    PGresult* count = PQexec(c.conn, "SELECT count(*) FROM items");
    EXPECT_STREQ(PQgetvalue(count, 0, 0), "0");
    PQclear(count);
    PGresult* show = PQexec(c.conn, "SHOW DateStyle");
    // The command tag of SHOW must be "SHOW".
    EXPECT_STREQ(PQcmdStatus(show), "SHOW");
    PQclear(show);
}

TEST(Sessions, StartupSettingsAreReportedOrRefused) {
    TempDir dir;
    unsigned short port = freePort();
    auto serve = serveFile(dir, port);
    ASSERT_TRUE(serve->waitForOutput("Connect with:")) << serve->output();
    // base ends with a space so each case's conninfo adds its keywords after it; an empty conninfo
    // checks a value the server reports without being asked.
    std::string base = "host=127.0.0.1 port=" + std::to_string(port) +
                       " user=tester dbname=main connect_timeout=5 ";
    // A case with an empty refusal must connect and report its parameter with the given value,
    // e.g. DateStyle given as "German,DMY" comes back as "German, DMY"; any other case must be
    // refused with a message containing the refusal text.
    struct Case {
        std::string conninfo;
        const char* parameter;
        std::string reported; // "" with refusal: the connection is refused
        std::string refusal;
    } cases[] = {
        {"application_name=reporting", "application_name", "reporting", ""},
        {"options='-c DateStyle=German,DMY'", "DateStyle", "German, DMY", ""},
        {"options='-c TimeZone=Europe/Paris'", "TimeZone", "Europe/Paris", ""},
        {"options='-c default_transaction_read_only=true'", "default_transaction_read_only", "on",
         ""},
        {"client_encoding=UTF8", "client_encoding", "UTF8", ""},
        {"", "IntervalStyle", "postgres", ""},
        {"", "is_superuser", "on", ""},
        {"client_encoding=LATIN1", "", "",
         "client_encoding \"LATIN1\" is not supported: this server speaks UTF8 only"},
        {"options='-c no_such_setting=1'", "", "",
         "unrecognized configuration parameter \"no_such_setting\""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.conninfo);
        PGconn* conn = PQconnectdb((base + test.conninfo).c_str());
        if (test.refusal.empty()) {
            ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
            const char* value = PQparameterStatus(conn, test.parameter);
            // A parameter the server never reported reads "(none)", which no case expects.
            EXPECT_EQ(value ? std::string(value) : "(none)", test.reported);
        } else {
            EXPECT_EQ(PQstatus(conn), CONNECTION_BAD);
            EXPECT_NE(std::string(PQerrorMessage(conn)).find(test.refusal), std::string::npos)
                << PQerrorMessage(conn);
        }
        // Refused connections are closed too, since PQconnectdb returns an object either way.
        PQfinish(conn);
    }
}
