// End to end: real PostgreSQL clients talk to `quillhaven-cli serve` on a real SQLite file.

#include "LargeValues.h"
#include "ServeProcess.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string schema = R"(
CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, data BLOB);
INSERT INTO items VALUES (1, 'pen', 2.5, NULL), (2, 'ink', 10.0, x'00FF41'), (3, 'café', NULL, NULL);
)";

void makeDatabase(const std::string& path, const std::string& sql = schema) {
    auto r = run("sqlite3 '" + path + "' \"" + sql + "\"");
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

class Serve : public ::testing::Test {
protected:
    void SetUp() override { makeDatabase(db); }

    std::unique_ptr<ServeProcess> start(std::vector<std::string> extra = {},
                                        std::vector<std::string> env = {}) {
        std::vector<std::string> args{"serve", "--port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        if (extra.empty() || extra.back().rfind("fly://", 0) != 0) args.push_back(db);
        auto p = std::make_unique<ServeProcess>(args, env);
        EXPECT_TRUE(p->waitForOutput("Connect with: psql -h localhost -p " + std::to_string(port) +
                                     " -U any -d any"))
            << p->output();
        return p;
    }

    TempDir dir;
    std::string db = dir / "shop.db";
    unsigned short port = freePort();
};

TEST_F(Serve, PsqlReadsAndWritesThroughTheSimpleProtocol) {
    auto serve = start();
    auto r = psql(port, "SELECT id, name, price FROM items ORDER BY id");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "1|pen|2.5\n2|ink|10\n3|café|\n");

    r = psql(port, "INSERT INTO items (id, name) VALUES (4, 'nib')", "");
    EXPECT_EQ(r.output, "INSERT 0 1\n");
    r = psql(port, "UPDATE items SET price = 1 WHERE id > 0", "");
    EXPECT_EQ(r.output, "UPDATE 4\n");
    EXPECT_EQ(psql(port, "SELECT count(*) FROM items WHERE price = 1").output, "4\n");

    r = psql(port, "SELECT * FROM missing");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.output.find("no such table: missing"), std::string::npos) << r.output;
}

TEST_F(Serve, BlobsWithInvalidUtf8DoNotLoseTheRow) {
    auto serve = start();
    auto r = psql(port, "SELECT id, length(data) FROM items WHERE data IS NOT NULL");
    EXPECT_EQ(r.output, "2|3\n");
    r = psql(port, "SELECT id, data IS NOT NULL FROM items ORDER BY id");
    EXPECT_EQ(r.output, "1|f\n2|t\n3|f\n"); // a boolean, as PostgreSQL prints it
    r = psql(port, "SELECT id FROM items WHERE id = 2 AND data IS NOT NULL UNION ALL "
                   "SELECT id FROM items WHERE id = 2");
    EXPECT_EQ(r.output, "2\n2\n");
}

// Result columns typed as the schema declares them, blobs as bytea, whichever shell runs
// the statements: each value comes back exactly.
TEST_F(Serve, ColumnsTypedAsDeclaredAndBlobsAsBytea) {
    makeDatabase(db, "CREATE TABLE typed (i INTEGER, b BIGINT, r REAL, f BOOLEAN, d BLOB, "
                     "t TEXT, n NUMERIC, day DATE);"
                     "INSERT INTO typed VALUES (9007199254740993, 9007199254740993, 0.1, 1, "
                     "x'00FF0A27', 'X''00''', 2.5, '2024-03-05'), "
                     "(NULL, -1, NULL, 0, x'', '', NULL, NULL);");
    for (bool viaFly : {false, true}) {
        SCOPED_TRACE(viaFly ? "fly" : "local");
        unsigned short at = freePort();
        ServeProcess serve(
            {"serve", "--port", std::to_string(at), viaFly ? "fly://demo-app" + db : db},
            {"QUILLHAVEN_FLY_PATH=" QUILLHAVEN_FIXTURES});
        ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
        std::string conninfo =
            "host=127.0.0.1 port=" + std::to_string(at) + " user=any dbname=any connect_timeout=10";
        PGconn* conn = PQconnectdb(conninfo.c_str());
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        auto typesOf = [](PGresult* res) {
            std::vector<Oid> out;
            for (int k = 0; k < PQnfields(res); ++k) out.push_back(PQftype(res, k));
            return out;
        };
        auto row = [](PGresult* res, int r) {
            std::vector<std::string> out;
            for (int k = 0; k < PQnfields(res); ++k)
                out.push_back(PQgetisnull(res, r, k) ? "NULL" : PQgetvalue(res, r, k));
            return out;
        };

        // The INTEGER column holds a value past int4, so its values decide there: int8.
        PGresult* res = PQexec(conn, "SELECT * FROM typed ORDER BY b DESC");
        ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
        EXPECT_EQ(typesOf(res), (std::vector<Oid>{20, 20, 701, 16, 17, 25, 1700, 1082}));
        EXPECT_EQ(row(res, 0),
                  (std::vector<std::string>{"9007199254740993", "9007199254740993", "0.1", "t",
                                            "\\x00ff0a27", "X'00'", "2.5", "2024-03-05"}));
        EXPECT_EQ(row(res, 1),
                  (std::vector<std::string>{"NULL", "-1", "NULL", "f", "\\x", "", "NULL", "NULL"}));
        PQclear(res);

        // No rows: the columns still carry the declared types.
        res = PQexec(conn, "SELECT i, f, d, day FROM typed WHERE false");
        ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
        EXPECT_EQ(typesOf(res), (std::vector<Oid>{23, 16, 17, 1082}));
        PQclear(res);

        // A prepared statement is described with them; binary bytea and bool are the bytes.
        PQclear(PQprepare(conn, "blob", "SELECT d, f FROM typed WHERE b = $1", 1, nullptr));
        res = PQdescribePrepared(conn, "blob");
        EXPECT_EQ(typesOf(res), (std::vector<Oid>{17, 16}));
        PQclear(res);
        const char* big[] = {"9007199254740993"};
        res = PQexecPrepared(conn, "blob", 1, big, nullptr, nullptr, 1);
        ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
        ASSERT_EQ(PQntuples(res), 1);
        EXPECT_EQ(std::string(PQgetvalue(res, 0, 0), PQgetlength(res, 0, 0)),
                  std::string("\x00\xff\n'", 4));
        EXPECT_EQ(std::string(PQgetvalue(res, 0, 1), PQgetlength(res, 0, 1)), "\x01");
        PQclear(res);

        // bytea parameters, in text and in binary form, are stored as blobs.
        const char* asText[] = {"\\x41ff"};
        res = PQexecParams(conn, "INSERT INTO typed (b, d) VALUES (7, $1::bytea)", 1, nullptr,
                           asText, nullptr, nullptr, 0);
        EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(conn);
        PQclear(res);
        Oid byteaType[] = {17};
        const char* raw[] = {"\x01\x00\x02"};
        int lengths[] = {3}, formats[] = {1};
        res = PQexecParams(conn, "INSERT INTO typed (b, d) VALUES (8, $1)", 1, byteaType, raw,
                           lengths, formats, 0);
        EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(conn);
        PQclear(res);
        res = PQexec(conn, "SELECT typeof(d) AS kind, d FROM typed WHERE b IN (7, 8) ORDER BY b");
        ASSERT_EQ(PQntuples(res), 2);
        EXPECT_EQ(row(res, 0), (std::vector<std::string>{"blob", "\\x41ff"}));
        EXPECT_EQ(row(res, 1), (std::vector<std::string>{"blob", "\\x010002"}));
        PQclear(res);
        PQclear(PQexec(conn, "DELETE FROM typed WHERE b IN (7, 8)"));
        PQfinish(conn);
    }
}

TEST_F(Serve, LibpqExtendedProtocolWithParameters) {
    auto serve = start();
    std::string conninfo =
        "host=127.0.0.1 port=" + std::to_string(port) + " user=any dbname=any connect_timeout=10";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);

    const char* values[] = {"2", "it's"};
    PGresult* res = PQexecParams(conn, "SELECT name, $2 AS quoted FROM items WHERE id = $1", 2,
                                 nullptr, values, nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    ASSERT_EQ(PQntuples(res), 1);
    EXPECT_STREQ(PQgetvalue(res, 0, 0), "ink");
    EXPECT_STREQ(PQgetvalue(res, 0, 1), "it's");
    PQclear(res);

    res = PQprepare(conn, "byname", "SELECT id FROM items WHERE name = $1", 1, nullptr);
    ASSERT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(conn);
    PQclear(res);
    const char* name[] = {"café"};
    res = PQexecPrepared(conn, "byname", 1, name, nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    EXPECT_STREQ(PQgetvalue(res, 0, 0), "3");
    PQclear(res);
    PQfinish(conn);
}

TEST_F(Serve, Psycopg3DriverWorks) {
    auto serve = start();
    auto r = psycopg(port, dir / "client.py",
                     "    c.autocommit = True\n"
                     "    rows = c.execute('SELECT id, name FROM items WHERE id < %s "
                     "ORDER BY id', (3,)).fetchall()\n"
                     "    print(rows)\n");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[(1, 'pen'), (2, 'ink')]"), std::string::npos) << r.output;
}

TEST_F(Serve, StatementTextCannotRunShellOrDotCommands) {
    auto serve = start();
    std::string marker = dir / "pwned";
    const std::string attacks[] = {
        "SELECT 1;\n.shell touch " + marker, "SELECT 1;\n.system touch " + marker,
        "SELECT 1;\n.output " + marker,
        "SELECT 'x\n.shell touch " + marker, // unterminated string that would swallow the end
    };
    for (const auto& attack : attacks) {
        auto r = psql(port, attack);
        EXPECT_NE(r.exitCode, 0) << attack << "\n" << r.output;
        EXPECT_FALSE(std::filesystem::exists(marker)) << attack;
    }
    // The session and the backend still work afterwards.
    EXPECT_EQ(psql(port, "SELECT count(*) FROM items").output, "3\n");
}

TEST_F(Serve, ShellCommandsBehindCommentLinesNeverRun) {
    std::string trace = dir / "trace";
    // Lines holding only comments end "pending SQL" for the shell: the next line would be
    // read as one of its own commands.
    const std::string attacks[] = {
        "/*\n*/\n.trace " + trace + "\nSELECT 1",
        "SELECT 1;\n/*\n*/\n.trace " + trace + "\nSELECT 2",
        "/*\n*/\n.mode csv\nSELECT 1",
        "--\n.echo on\nSELECT 1",
    };
    for (bool readOnly : {false, true}) {
        auto serve =
            start(readOnly ? std::vector<std::string>{"--read-only"} : std::vector<std::string>{});
        for (const auto& attack : attacks) {
            SCOPED_TRACE(attack);
            auto r = psql(port, attack);
            EXPECT_TRUE(r.output.find("Statement refused: ") != std::string::npos ||
                        r.output.find("Read-only mode is enabled") != std::string::npos)
                << r.output;
            // Every later answer is still plain rows in the usual format.
            EXPECT_EQ(psql(port, "SELECT id, name FROM items WHERE id = 1").output, "1|pen\n");
            EXPECT_FALSE(std::filesystem::exists(trace));
        }
    }
}

TEST_F(Serve, StatementsThatWouldEndTheShellAreRefusedAndServingGoesOn) {
    auto serve = start();
    const std::pair<std::string, std::string> refused[] = {
        {"SELECT readfile('/etc/hostname')", "readfile()"},
        {"SELECT writefile('" + std::string(dir / "x") + "', 'y')", "writefile()"},
        {"SELECT load_extension('x')", "load_extension()"},
        {"ATTACH '" + std::string(dir / "other.db") + "' AS o", "ATTACH"},
        {"VACUUM INTO '" + std::string(dir / "copy.db") + "'", "VACUUM INTO"},
    };
    for (const auto& [sql, what] : refused) {
        auto r = psql(port, sql);
        EXPECT_NE(
            r.output.find("Statement refused: " + what + " is not allowed through Quillhaven"),
            std::string::npos)
            << r.output;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "other.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "copy.db"));
    EXPECT_EQ(psql(port, "SELECT count(*) FROM items").output, "3\n");
}

TEST_F(Serve, AShellThatEndsIsStartedAgainAndServeKeepsRunning) {
    auto serve = start();
    auto kill = run("pkill -KILL -P " + std::to_string(serve->pid()) + " -x sqlite3");
    ASSERT_EQ(kill.exitCode, 0) << kill.output;
    // The health check (every 10 s) starts it again; serve does not exit.
    EXPECT_TRUE(serve->waitForOutput("database session started again", 25s)) << serve->output();
    EXPECT_FALSE(serve->exited());
    EXPECT_EQ(psql(port, "SELECT count(*) FROM items").output, "3\n");
    // Killed again, the next statement itself starts a new shell.
    ASSERT_EQ(run("pkill -KILL -P " + std::to_string(serve->pid()) + " -x sqlite3").exitCode, 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(psql(port, "SELECT count(*) FROM items").output, "3\n");
}

// A free shell that dies while another client holds the database locked cannot be started
// again until that client is done; serve goes on meanwhile and the clients keep working.
TEST_F(Serve, AFreeShellThatDiesWhileAnotherHoldsAnExclusiveLockEndsNothing) {
    auto serve = start();
    std::ofstream(dir / "client.py")
        << "import subprocess, time, psycopg\n"
           "def connect():\n"
           "    return " +
               psycopgConnect(port).substr(0, psycopgConnect(port).size() - 1) +
               ", autocommit=True)\n"
               "b = connect()\n"
               "b.execute('BEGIN')\n"
               "b.execute('SELECT 1')\n"
               "a = connect()\n"
               "a.execute('BEGIN EXCLUSIVE')\n"
               "b.execute('ROLLBACK')\n"
               "# The first shell, now free, dies; the health check finds it within 10 s.\n"
               "subprocess.run(['pkill', '-KILL', '-o', '-P', '" +
               std::to_string(serve->pid()) +
               "', '-x', 'sqlite3'], check=True)\n"
               "time.sleep(17)\n"
               "a.execute(\"INSERT INTO items (name) VALUES ('locked in')\")\n"
               "a.execute('COMMIT')\n"
               "print(connect().execute('SELECT count(*) FROM items').fetchone()[0])\n";
    auto r = run("timeout 60 /usr/bin/python3 " + std::string(dir / "client.py"));
    EXPECT_EQ(r.exitCode, 0) << r.output << serve->output();
    EXPECT_EQ(r.output, "4\n");
    EXPECT_FALSE(serve->exited()) << serve->output();
    EXPECT_EQ(psql(port, "SELECT name FROM items WHERE id = 4").output, "locked in\n");
}

TEST_F(Serve, ReadOnlyRefusesWritesEvenBehindAQuery) {
    auto serve = start({"--read-only"});
    auto r = psql(port, "DELETE FROM items");
    EXPECT_NE(r.output.find("Read-only mode is enabled. Only SELECT queries are allowed."),
              std::string::npos)
        << r.output;
    r = psql(port, "SELECT 1; DELETE FROM items");
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_EQ(run("sqlite3 '" + db + "' 'SELECT count(*) FROM items'").output, "3\n");
}

TEST_F(Serve, BadClientsDoNotDisturbOthers) {
    auto serve = start();
    struct Case {
        std::string name, bytes;
    } cases[] = {
        {"garbage", std::string("\x01\x02garbage\xff\xfe", 13)},
        {"truncated startup", std::string("\x00\x00\x00\x20\x00\x03", 6)},
        {"huge length", std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f"
                                    "Q\x7f\xff\xff\xff",
                                    13)},
        {"ssl request", std::string("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8)},
        {"cancel request", std::string("\x00\x00\x00\x10\x04\xd2\x16\x2e\x00\x00\x00\x01\x00\x00"
                                       "\x00\x02",
                                       16)},
    };
    for (const auto& c : cases) {
        std::string file = dir / "bytes";
        std::ofstream(file, std::ios::binary) << c.bytes;
        run("timeout 5 bash -c 'cat " + file + " > /dev/tcp/127.0.0.1/" + std::to_string(port) +
            "'");
        EXPECT_EQ(psql(port, "SELECT count(*) FROM items").output, "3\n") << c.name;
    }
    EXPECT_FALSE(serve->exited()) << serve->output();
}

TEST_F(Serve, PortAutoTakesTheFirstFreePortFrom5432) {
    // Hold 5432 unless another program already does: either way it is taken.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(5432);
    if (::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(holder, 1);

    ServeProcess serve({"serve", "--port", "auto", db});
    ASSERT_TRUE(serve.waitForOutput("Press Ctrl-C to stop.")) << serve.output();
    std::smatch found;
    std::string output = serve.output();
    ASSERT_TRUE(std::regex_search(output, found,
                                  std::regex("Connect with: psql -h localhost -p "
                                             "([0-9]+) -U any -d any")))
        << output;
    int chosen = std::stoi(found[1]);
    EXPECT_GT(chosen, 5432);
    EXPECT_NE(output.find("Listening on port " + std::to_string(chosen)), std::string::npos);
    EXPECT_EQ(psql(static_cast<unsigned short>(chosen), "SELECT count(*) FROM items").output,
              "3\n");
    ::close(holder);

    ServeProcess bad({"serve", "--port", "automatic", db});
    ASSERT_TRUE(bad.waitForExit(10s));
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_NE(bad.output().find("must be a port from 1 to 65535, or auto"), std::string::npos)
        << bad.output();
}

TEST_F(Serve, StopsCleanlyOnSigterm) {
    auto serve = start();
    serve->signal(SIGTERM);
    ASSERT_TRUE(serve->waitForExit(10s));
    EXPECT_EQ(serve->exitCode(), 0);
    EXPECT_NE(serve->output().find("Stopped."), std::string::npos);
    EXPECT_NE(psql(port, "SELECT 1").exitCode, 0); // nothing listens any more
    EXPECT_EQ(run("pgrep -f '[s]qlite3.*" + db + "'").output, "") << "the sqlite3 child lives on";
}

TEST_F(Serve, FailedStartsExitOneWithTheSystemsMessage) {
    auto first = start();
    ServeProcess second({"serve", "--port", std::to_string(port), db});
    ASSERT_TRUE(second.waitForExit(20s)) << second.output();
    EXPECT_EQ(second.exitCode(), 1);
    std::string holder = "Port " + std::to_string(port) + " is in use by quillhaven-cli (pid " +
                         std::to_string(first->pid()) + ")";
    EXPECT_NE(second.output().find(holder), std::string::npos) << second.output();

    std::string missing = dir / "missing.db";
    ServeProcess third({"serve", "--port", std::to_string(freePort()), missing});
    ASSERT_TRUE(third.waitForExit(20s));
    EXPECT_EQ(third.exitCode(), 1) << third.output();
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a missing database must not be created";
}

TEST(ServeUsage, UsageErrorsExitTwoWithAReason) {
    const std::vector<std::string> cases[] = {
        {"serve"},
        {"serve", "--port", "0", "x.db"},
        {"serve", "--port", "70000", "x.db"},
        {"serve", "--port", "abc", "x.db"},
        {"serve", "postgres://h/x.db"},
        {"serve", "fly://app"},
        {"frobnicate"},
    };
    for (const auto& args : cases) {
        ServeProcess p(args);
        ASSERT_TRUE(p.waitForExit(10s));
        EXPECT_EQ(p.exitCode(), 2) << args.back() << "\n" << p.output();
        EXPECT_NE(p.output().find("usage: quillhaven-cli serve"), std::string::npos) << p.output();
    }
    ServeProcess help({"serve", "--help"});
    ASSERT_TRUE(help.waitForExit(10s));
    EXPECT_EQ(help.exitCode(), 0);
    EXPECT_NE(help.output().find("--read-only"), std::string::npos) << help.output();
}

TEST_F(Serve, FlyTargetsGoThroughTheFlyCommand) {
    // The stand-in plays `fly ssh console -a APP -C CMD` by running CMD on this machine.
    auto serve = start({"fly://demo-app" + db}, {"QUILLHAVEN_FLY_PATH=" QUILLHAVEN_FIXTURES});
    EXPECT_EQ(psql(port, "SELECT name FROM items WHERE id = 1").output, "pen\n");

    ServeProcess noFly({"serve", "--port", std::to_string(freePort()), "fly://demo-app" + db},
                       {"QUILLHAVEN_FLY_PATH=" + dir.path().string()});
    ASSERT_TRUE(noFly.waitForExit(20s));
    EXPECT_EQ(noFly.exitCode(), 1);
    EXPECT_NE(noFly.output().find("'fly' CLI not found"), std::string::npos) << noFly.output();
}

TEST_F(Serve, ResultsLargerThanABatchArriveWholeAndInOrder) {
    auto serve = start();
    // Most rows hold text with a line feed and the characters that end a row in the
    // shell's answer: only a real row boundary may cut the answer into batches.
    auto r = psql(port, "SELECT value, CASE WHEN value % 7 <> 0 THEN 'a});' || char(10) "
                        "|| '{b' ELSE 'r' || value END FROM generate_series(1, 20000)");
    std::string expected;
    for (int i = 1; i <= 20000; ++i)
        expected +=
            std::to_string(i) + "|" + (i % 7 != 0 ? "a});\n{b" : "r" + std::to_string(i)) + "\n";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.output == expected) << r.output.substr(0, 500);
}

TEST_F(Serve, AnErrorAfterRowsFollowsThoseRowsAndTheSessionGoesOn) {
    auto serve = start();
    std::string conninfo =
        "host=127.0.0.1 port=" + std::to_string(port) + " user=any dbname=any connect_timeout=10";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    // The shell prints the rows before the failing one, then the error. An error within the
    // first batch is answered alone; a later one comes after every row printed before it.
    struct Case {
        int failingRow;
        int rowsBeforeError;
    } cases[] = {{10, 0}, {9000, 8999}};
    for (const auto& c : cases) {
        std::string sql = "SELECT CASE WHEN value < " + std::to_string(c.failingRow) +
                          " THEN value ELSE json('bad') END AS v FROM generate_series(1, 10000) "
                          "AS value";
        ASSERT_EQ(PQsendQuery(conn, sql.c_str()), 1);
        ASSERT_EQ(PQsetSingleRowMode(conn), 1);
        int rows = 0;
        bool inOrder = true;
        std::string error;
        while (PGresult* result = PQgetResult(conn)) {
            if (PQresultStatus(result) == PGRES_SINGLE_TUPLE) {
                inOrder = inOrder && std::to_string(++rows) == PQgetvalue(result, 0, 0);
            } else if (PQresultStatus(result) == PGRES_FATAL_ERROR) {
                error = PQresultErrorMessage(result);
            }
            PQclear(result);
        }
        EXPECT_EQ(rows, c.rowsBeforeError) << c.failingRow;
        EXPECT_TRUE(inOrder) << c.failingRow;
        EXPECT_NE(error.find("malformed JSON"), std::string::npos) << error;

        // The same session answers the next statement, here through the extended protocol.
        const char* count[] = {"20000"};
        PGresult* next = PQexecParams(conn, "SELECT value FROM generate_series(1, $1) AS value", 1,
                                      nullptr, count, nullptr, nullptr, 0);
        ASSERT_EQ(PQresultStatus(next), PGRES_TUPLES_OK) << PQresultErrorMessage(next);
        EXPECT_EQ(PQntuples(next), 20000);
        EXPECT_STREQ(PQgetvalue(next, 19999, 0), "20000");
        PQclear(next);
    }
    PQfinish(conn);
}

TEST(ServeSample, TheBuiltInSampleDatabaseIsServed) {
    unsigned short port = freePort();
    ServeProcess serve({"serve", "--read-only", "--port", std::to_string(port),
                        std::string(QUILLHAVEN_BINARY_DIR) + "/tools/sample.db"});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    EXPECT_EQ(psql(port, "SELECT count(*) FROM customers").output, "500\n");
    EXPECT_EQ(psql(port, "SELECT count(*) FROM order_items").output, "5000\n");
}

} // namespace

namespace {

TEST(ServeLimits, OutOfDescriptorsDoesNotSpinTheAcceptLoop) {
    TempDir dir;
    std::string db = dir / "t.db";
    makeDatabase(db, "CREATE TABLE t (a);");
    unsigned short port = freePort();
    // Few descriptors: a burst of clients exhausts them and accept fails with EMFILE.
    ServeProcess serve({"serve", "--port", std::to_string(port), db}, {"QUILLHAVEN_LOG_PRIVATE=0"},
                       {"prlimit", "--nofile=24:24"});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    auto r = run("timeout 20 /usr/bin/python3 -c '\n"
                 "import socket, time\n"
                 "held = [socket.create_connection((\"127.0.0.1\", " +
                 std::to_string(port) +
                 "), timeout=5) for _ in range(40)]\n"
                 "time.sleep(1.5)\n'");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string out = serve.output();
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = out.find("Accept failed", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_GT(failures, 0u) << "the limit was not reached; the test shows nothing";
    // Once per distinct error, with the error's number and text shown although text
    // arguments are private in this run.
    EXPECT_EQ(failures, 1u) << out;
    EXPECT_NE(out.find("Accept failed: Too many open files (errno 24)"), std::string::npos) << out;
    EXPECT_FALSE(serve.exited());
}

} // namespace

namespace {

// psql with the environment given in front (PGPASSWORD=..., PGSSLMODE=...).
CommandResult psqlWith(unsigned short port, const std::string& environment,
                       const std::string& sql = "SELECT count(*) FROM items") {
    return run("timeout 20 env PGCONNECT_TIMEOUT=5 PGPASSFILE=/nonexistent/pgpass " + environment +
               " psql -X -w -q -A -t -h 127.0.0.1 -p " + std::to_string(port) +
               " -U any -d any -c \"" + sql + "\"");
}

TEST_F(Serve, ListensOnLoopbackOnlyUnlessAsked) {
    auto serve = start();
    auto listening = run("ss -ltnH 'sport = :" + std::to_string(port) + "' | awk '{print $4}'");
    EXPECT_NE(listening.output.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << listening.output;
    EXPECT_EQ(listening.output.find("0.0.0.0:"), std::string::npos) << listening.output;
    EXPECT_EQ(listening.output.find("*:"), std::string::npos) << listening.output;
    EXPECT_EQ(psqlWith(port, "").output, "3\n");

    // Another interface without a password: refused before anything listens. setsid: no
    // terminal to ask on.
    for (const char* address : {"0.0.0.0", "::"}) {
        ServeProcess open({"serve", "--port", std::to_string(freePort()), "--listen", address, db},
                          {}, {"setsid"});
        ASSERT_TRUE(open.waitForExit(10s));
        EXPECT_EQ(open.exitCode(), 2);
        EXPECT_NE(open.output().find("needs a password: set QUILLHAVEN_LISTEN_PASSWORD"),
                  std::string::npos)
            << open.output();
    }
}

TEST_F(Serve, ListenPasswordAndTls) {
    auto made = run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                    "-keyout " +
                    dir / "key.pem" + " -out " + dir / "cert.pem");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ServeProcess serve({"serve", "--port", std::to_string(port), "--listen", "127.0.0.1",
                        "--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem", db},
                       {"QUILLHAVEN_LISTEN_PASSWORD=s3cret"});
    ASSERT_TRUE(serve.waitForOutput("Connect with: psql -h localhost")) << serve.output();
    EXPECT_NE(serve.output().find("password required, TLS offered"), std::string::npos)
        << serve.output();

    EXPECT_EQ(psqlWith(port, "PGPASSWORD=s3cret PGSSLMODE=require").output, "3\n");
    EXPECT_EQ(psqlWith(port, "PGPASSWORD=s3cret PGSSLMODE=disable").output, "3\n");
    auto wrong = psqlWith(port, "PGPASSWORD=secret");
    EXPECT_NE(wrong.output.find("FATAL:  password authentication failed for user \"any\""),
              std::string::npos)
        << wrong.output;
    EXPECT_NE(psqlWith(port, "").output.find("no password supplied"), std::string::npos);
}

TEST_F(Serve, MessagesOverTheLimitEndTheSession) {
    auto serve = start({"--max-message-size", "2048"});
    EXPECT_EQ(psqlWith(port, "", "SELECT '" + std::string(1900, 'x') + "' = ''").output, "f\n");
    auto over = psqlWith(port, "", "SELECT '" + std::string(3000, 'x') + "' = ''");
    EXPECT_NE(over.exitCode, 0);
    EXPECT_NE(over.output.find("invalid message length"), std::string::npos) << over.output;
    EXPECT_EQ(psqlWith(port, "").output, "3\n"); // the server goes on
}

// Values many times larger than one read of the shell's answer or one batch of rows come
// back byte for byte, whichever shell prints them.
TEST_F(Serve, LargeValuesArriveExactly) {
    makeDatabase(db, largeValuesSchema);
    for (bool viaFly : {false, true}) {
        SCOPED_TRACE(viaFly ? "fly" : "local");
        unsigned short at = freePort();
        ServeProcess serve(
            {"serve", "--port", std::to_string(at), viaFly ? "fly://demo-app" + db : db},
            {"QUILLHAVEN_FLY_PATH=" QUILLHAVEN_FIXTURES});
        ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
        auto r = readLargeValues(at, dir / "read.py", db);
        EXPECT_EQ(r.output, "2 True True\n");
    }
}

// A row past the row limit, or past the memory all results may hold, fails its statement
// with 54000 naming the limit; the shell is left in step and the session goes on. A row
// within both limits is read as usual.
TEST_F(Serve, RowsPastALimitFailWithItsNameAndTheSessionGoesOn) {
    makeDatabase(db, largeValuesSchema);
    struct Case {
        std::vector<std::string> flags;
        std::string firstAnswer;
    } cases[] = {
        {{"--max-row-size", "1"}, "54000 result row exceeds max_row_size (1 MB)\n"},
        {{"--max-row-size", "16"}, ""},
        {{"--result-memory-limit", "16"},
         "54000 results held by all sessions would exceed result_memory_limit (16 MB)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags[0] + " " + c.flags[1]);
        port = freePort();
        auto serve = start(c.flags);
        auto r = readPastALimit(port, dir / "limit.py");
        EXPECT_EQ(r.output, c.firstAnswer + "2\n");
    }
}

} // namespace

// Every process started below `pid` (children, their children), from /proc.
std::vector<pid_t> descendantsOf(pid_t pid) {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue; // self, sys...
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent) parents[static_cast<pid_t>(std::stol(name))] = parent;
    }
    std::vector<pid_t> found;
    std::vector<pid_t> frontier{pid};
    while (!frontier.empty()) {
        pid_t p = frontier.back();
        frontier.pop_back();
        for (const auto& [child, parent] : parents)
            if (parent == p) {
                found.push_back(child);
                frontier.push_back(child);
            }
    }
    return found;
}

std::vector<std::string> environmentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
    return entries;
}

TEST_F(Serve, ShellsAndFlyNeverSeeThePasswordVariables) {
    for (std::string target : {db, "fly://demo-app" + db}) {
        unsigned short servePort = freePort();
        ServeProcess serve({"serve", "--port", std::to_string(servePort), target},
                           {"QUILLHAVEN_FLY_PATH=" QUILLHAVEN_FIXTURES,
                            "QUILLHAVEN_LISTEN_PASSWORD=listen-s3cret",
                            "QUILLHAVEN_SSH_PASSWORD=ssh-s3cret", "QUILLHAVEN_TEST_MARKER=kept"});
        ASSERT_TRUE(serve.waitForOutput("Connect with: psql -h localhost")) << serve.output();
        ASSERT_EQ(psqlWith(servePort, "PGPASSWORD=listen-s3cret").output, "3\n") << target;

        auto children = descendantsOf(serve.pid());
        ASSERT_FALSE(children.empty()) << target;
        for (pid_t child : children) {
            auto env = environmentOf(child);
            // The rest of the environment is passed on, so these were read from the right place.
            EXPECT_NE(std::find(env.begin(), env.end(), "QUILLHAVEN_TEST_MARKER=kept"), env.end())
                << target << " pid " << child;
            for (const auto& entry : env) {
                EXPECT_EQ(entry.find("s3cret"), std::string::npos) << target << ": " << entry;
                EXPECT_NE(entry.rfind("QUILLHAVEN_LISTEN_PASSWORD=", 0), 0u) << target;
                EXPECT_NE(entry.rfind("QUILLHAVEN_SSH_PASSWORD=", 0), 0u) << target;
            }
        }
    }
}
