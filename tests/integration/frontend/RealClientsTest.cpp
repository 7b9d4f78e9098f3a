/*
 * Runs real PostgreSQL clients against the proxy: psql, libpq through the PGConnection wrapper,
 * psycopg through a Python script, and hand-built wire messages. Every test uses a ServerHarness
 * whose InProcessSQLiteBackend starts with a small items table. The clients check result text, SQL
 * NULL, error messages, parameter binding with both the simple and extended protocols, and cancel
 * keys. One test also sends malformed input and checks that only the client sending it is ended
 * while other sessions and new connections go on working.
 */
#include "ServerHarness.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

using namespace quillhaven;
using testsupport::InProcessSQLiteBackend;
using testsupport::ServerHarness;
using Status = ProxyServerStatus;
using namespace std::string_literals;

namespace {

// A server with a small table, shared by the real clients of one test.
class RealClients : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each test starts with exactly (1, 'apple') and
    // (2, NULL).
    RealClients() {
        backend->execute("CREATE TABLE items(id INTEGER, name TEXT);"
                         "INSERT INTO items VALUES (1, 'apple'), (2, NULL)");
    }

    // connect_timeout keeps a server that never answers from hanging the test.
    std::string conninfo() const {
        return "host=127.0.0.1 port=" + std::to_string(server.port) +
               " user=tester dbname=main connect_timeout=5";
    }

    // -X skips any psqlrc, -q silences notices, and -A with -t prints only rows with fields joined
    // by '|', one per line and NULL as empty; timeout 20 bounds the whole command.
    testsupport::CommandResult psql(const std::string& arguments) const {
        return testsupport::run("timeout 20 env PGCONNECT_TIMEOUT=5 psql -X -q -A -t -h 127.0.0.1 "
                                "-p " +
                                std::to_string(server.port) + " -U tester -d main " + arguments);
    }

    // backend is declared before server, so it is built first and server{backend} receives a live
    // pointer; reordering these members would pass an empty one.
    std::shared_ptr<InProcessSQLiteBackend> backend = std::make_shared<InProcessSQLiteBackend>();
    ServerHarness server{backend};
};

struct PGConnection {
    // PQconnectdb returns a connection object even when connecting fails, so ok() checks its
    // status and the destructor still calls PQfinish.
    explicit PGConnection(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {}
    ~PGConnection() { PQfinish(conn); }
    bool ok() const { return PQstatus(conn) == CONNECTION_OK; }

    // First column of every row, "NULL" for SQL NULL; or "error: ..." for a failure.
    std::vector<std::string> column(PGresult* result) const {
        std::vector<std::string> values;
        auto status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK) {
            for (int r = 0; r < PQntuples(result); ++r)
                values.push_back(PQgetisnull(result, r, 0) ? "NULL" : PQgetvalue(result, r, 0));
        } else if (status == PGRES_COMMAND_OK) {
            // A bare prepare carries an empty command tag and comes out as "command: ".
            values.push_back(std::string("command: ") + PQcmdStatus(result));
        } else {
            values.push_back(std::string("error: ") + PQresultErrorMessage(result));
        }
        // The result is cleared here, so each caller passes a fresh result and must not touch it
        // afterwards.
        PQclear(result);
        return values;
    }

    std::vector<std::string> exec(const std::string& sql) const {
        return column(PQexec(conn, sql.c_str()));
    }
    std::vector<std::string> execParams(const std::string& sql,
                                        const std::vector<const char*>& params) const {
        // Null types let the server infer them, null lengths and formats send every parameter as
        // text, and the final 0 asks for text results; a nullptr in params goes out as SQL NULL.
        return column(PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                   params.data(), nullptr, nullptr, 0));
    }

    PGconn* conn;
};

using Values = std::vector<std::string>;

} // namespace

TEST_F(RealClients, PsqlRunsStatementsAndShowsErrors) {
    auto result = psql("-c \"INSERT INTO items VALUES (3, 'pear')\" "
                       "-c \"SELECT id, name FROM items ORDER BY id\"");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Row 2 has a NULL name, which -A prints as nothing between the '|' and the newline.
    EXPECT_EQ(result.output, "1|apple\n2|\n3|pear\n");

    result = psql("-c \"SELECT nope FROM items\"");
    EXPECT_NE(result.exitCode, 0);
    // libpq puts two spaces after the severity, so the server's message must arrive exactly as "no
    // such column: nope".
    EXPECT_NE(result.output.find("ERROR:  no such column: nope"), std::string::npos)
        << result.output;

    // Only a statement, no table: the session still answers.
    result = psql("-c \"SELECT 'a::b' AS x, 2.5 AS y, NULL AS z\"");
    // The '::' sits inside a string literal and must not be read as a cast; the NULL in z prints
    // as nothing.
    EXPECT_EQ(result.output, "a::b|2.5|\n");
}

TEST_F(RealClients, LibpqExtendedProtocol) {
    PGConnection pg(conninfo());
    ASSERT_TRUE(pg.ok()) << PQerrorMessage(pg.conn);

    // "INSERT 0 1" is an oid of 0 and one row, and the apostrophe in "it's" arrives intact as a
    // bound value.
    EXPECT_EQ(pg.execParams("INSERT INTO items VALUES ($1, $2)", {"3", "it's"}),
              Values{"command: INSERT 0 1"});
    EXPECT_EQ(pg.execParams("SELECT name FROM items WHERE id = $1", {"3"}), Values{"it's"});
    EXPECT_EQ(pg.execParams("SELECT name FROM items WHERE id = $1", {"2"}), Values{"NULL"});
    // Only the bare $1 is bound; the quoted '$1' stays literal text, so 'x' gives "$1x".
    EXPECT_EQ(pg.execParams("SELECT '$1' || $1 AS v", {"x"}), Values{"$1x"});
    EXPECT_EQ(pg.execParams("SELECT $1 AS v", {"NULL"}), Values{"NULL"}); // the text NULL
    // The text "NULL" on the line above stays a string, while a null pointer is SQL NULL; the
    // backend answers true as 1.
    EXPECT_EQ(pg.execParams("SELECT $1 IS NULL AS v", {nullptr}), Values{"1"});
    EXPECT_EQ(pg.execParams("SELECT nope FROM items WHERE id = $1", {"1"}),
              Values{"error: ERROR:  no such column: nope\n"});

    PGresult* prepared =
        PQprepare(pg.conn, "by_name", "SELECT id FROM items WHERE name = $1", 1, nullptr);
    // PQprepare succeeds with an empty command tag.
    EXPECT_EQ(pg.column(prepared), Values{"command: "});
    const char* apple[] = {"apple"};
    EXPECT_EQ(pg.column(PQexecPrepared(pg.conn, "by_name", 1, apple, nullptr, nullptr, 0)),
              Values{"1"});

    // The simple protocol on the same connection.
    EXPECT_EQ(pg.exec("SELECT count(*) FROM items"), Values{"3"});
}

TEST_F(RealClients, Psycopg) {
    // Debian's interpreter, which has psycopg 3; the one first on PATH may not.
    std::string script = "import psycopg\n"
                         "with psycopg.connect(host='127.0.0.1', port=" +
                         std::to_string(server.port) +
                         ", user='tester', dbname='main', connect_timeout=5,"
                         " autocommit=True) as conn:\n"
                         "    cur = conn.cursor()\n"
                         "    cur.execute('INSERT INTO items VALUES (%s, %s)', (4, \"o'range\"))\n"
                         "    cur.execute('SELECT id, name FROM items WHERE name = %s', "
                         "(\"o'range\",))\n"
                         "    print(cur.fetchall())\n"
                         "    cur.execute('SELECT name FROM items ORDER BY id')\n"
                         "    print(cur.fetchall())\n";
    testsupport::TempDir dir;
    {
        std::FILE* f = std::fopen((dir / "client.py").c_str(), "w");
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    auto result = testsupport::run("timeout 20 /usr/bin/python3 " + dir / "client.py");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Integers come back as integers, not as their text.
    EXPECT_EQ(result.output, "[(4, \"o'range\")]\n[('apple',), (None,), (\"o'range\",)]\n");
}

TEST_F(RealClients, BadInputEndsOnlyThatClient) {
    std::string cancel;
    wire::put32(cancel, 16);
    // 80877102 is the protocol's CancelRequest code; with a length of 16, a process id and a
    // secret, this is a complete cancel packet.
    wire::put32(cancel, 80877102);
    wire::put32(cancel, 1234);
    wire::put32(cancel, 5678);
    std::string huge;
    // A length of 0x7FFFFFFF is far larger than any message the server is expected to accept.
    wire::put32(huge, 0x7FFFFFFF);
    struct Case {
        const char* what;
        bool startupFirst;
        std::string sent;
        std::string answer; // bytes expected back before the server closes ("" = none)
        bool closes;
    } cases[] = {
        {"http request", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
        {"huge startup length", false, huge + "xx", "", true},
        {"truncated startup", false, std::string("\0\0\0\x64\0\x03", 6), "", false},
        {"ssl request", false, wire::requestPacket(80877103), "N", false},
        {"cancel request", false, cancel, "", true},
        {"huge message length", true, "Q" + huge,
         wire::frame('E', "SFATAL\0VFATAL\0Minvalid message length\0C54000\0\0"s), true},
        {"truncated message", true, wire::frame('Q', "SELECT 1;").substr(0, 8), "", false},
        {"unknown message", true, std::string("\x01\0\0\0\x04", 5),
         wire::frame('E', "SFATAL\0VFATAL\0Minvalid frontend message type 1\0C08P01\0\0"s), true},
        {"length below 4", true, std::string("\x01\0\0\0\x02", 5), "", true},
    };

    // The bystander connects before any bad input to show that existing sessions survive; the
    // newcomer on each pass shows that the listener still accepts connections.
    PGConnection bystander(conninfo());
    ASSERT_TRUE(bystander.ok()) << PQerrorMessage(bystander.conn);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = server.connect();
        if (c.startupFirst) {
            ASSERT_TRUE(client->startup());
        }
        client->send(c.sent);
        if (!c.answer.empty()) {
            // Reads exactly as many bytes as the expected answer holds, so a longer reply is not
            // consumed here.
            EXPECT_EQ(client->read(c.answer.size()), c.answer);
        }
        if (c.closes) {
            EXPECT_TRUE(client->closedByPeer());
        }
        client->close(); // the incomplete ones end when the client goes

        EXPECT_EQ(bystander.exec("SELECT 'still here'"), Values{"still here"});
        PGConnection newcomer(conninfo());
        EXPECT_TRUE(newcomer.ok()) << PQerrorMessage(newcomer.conn);
    }
    EXPECT_TRUE(server.server->isRunning());
}

TEST_F(RealClients, EverySessionGetsItsOwnCancelKey) {
    // The process id and secret of BackendKeyData, as the client receives them.
    auto keyOf = [&](wire::Client& client) {
        // Reads up to ReadyForQuery ('Z') and keeps the BackendKeyData ('K') payload, which holds
        // a 4-byte process id followed by a 4-byte secret, hence 8 bytes.
        client.send(wire::startupPacket({{"user", "tester"}}));
        std::string key;
        while (auto m = client.readMessage()) {
            if (m->type == 'K') key = m->payload;
            if (m->type == 'Z') break;
        }
        return key;
    };
    auto first = server.connect(), second = server.connect();
    std::string a = keyOf(*first), b = keyOf(*second);
    ASSERT_EQ(a.size(), 8u);
    ASSERT_EQ(b.size(), 8u);
    // Both the process id and the secret must differ between the two sessions.
    EXPECT_NE(wire::get32(a, 0), wire::get32(b, 0));
    EXPECT_NE(wire::get32(a, 4), wire::get32(b, 4));
}
