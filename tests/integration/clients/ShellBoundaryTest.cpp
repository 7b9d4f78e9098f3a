// What reaches the sqlite3 shell, seen from real clients (psql, psycopg, libpq) through
// `quillhaven-cli serve` on a local file, through the Fly stand-in and over the test sshd:
// text arrives byte for byte, the shell's own functions and state-changing PRAGMAs are
// refused with 42501, a read-only server cannot be made to write by any reading of
// comments, statements or messages, and a change ending in a line comment is counted.

#include "SSHServer.h"
#include "ServeProcess.h"
#include "TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <libpq-fe.h>

using namespace testsupport;

// The test sshd is set up once for this program, by RealDriversTest.cpp.

namespace {

const char* const setup = "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2);";

// One served database: its serve process and, for a local file, its path.
struct Served {
    std::unique_ptr<ServeProcess> serve;
    unsigned short port = 0;
    std::string file; // empty over SSH
};

enum class Via { local, fly, ssh };

Served serveDatabase(Via via, const TempDir& dir, const std::string& name, bool readOnly = false) {
    Served s;
    s.port = freePort();
    std::vector<std::string> args = {"serve", "--port", std::to_string(s.port)};
    if (readOnly) args.push_back("--read-only");
    std::vector<std::string> env;
    if (via == Via::ssh) {
        auto& server = sshtest::SSHEnvironment::server();
        std::string db = server.makeDatabase(name, setup);
        args.insert(args.end(), {"--identity", server.keyFile("k_ed25519"),
                                 "ssh://" + std::string(sshtest::user) +
                                     "@127.0.0.1:" + std::to_string(server.port()) + db});
    } else {
        s.file = dir / name;
        auto r = run("sqlite3 '" + s.file + "' '" + setup + "'");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        args.push_back(via == Via::fly ? "fly://demo-app" + s.file : s.file);
        if (via == Via::fly) env.push_back("QUILLHAVEN_FLY_PATH=" QUILLHAVEN_FIXTURES);
    }
    s.serve = std::make_unique<ServeProcess>(args, env);
    EXPECT_TRUE(s.serve->waitForOutput("Connect with:")) << s.serve->output();
    return s;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The awkward values, as Python literals: controls the shell's line reading would change,
// quotes, backslashes, long and non-ASCII text, text that looks like a blob.
const char* const awkwardValues =
    "['a\\rb', 'line1\\r\\nline2', '\\r\\n', 'trailing\\r', 'lone\\nfeed', 'tab\\there',"
    " '\\x01\\x02\\x1f', 'del\\x7f', 'it\\'s \"quoted\"', 'back\\\\slash\\\\', \"X'00'\","
    " 'caf\\u00e9 \\u20ac', 'x' * 100000 + '\\r\\n' + 'y' * 10]";

void awkwardTextRoundTrips(Via via) {
    TempDir dir;
    Served s = serveDatabase(via, dir, "awkward.db");
    // Each value goes in once as a parameter and once as a literal; each must come back as
    // it was, and be stored as it was (its hex from SQLite itself).
    std::string body =
        "    c.autocommit = True\n"
        "    c.execute('CREATE TABLE awkward (k INTEGER PRIMARY KEY, v TEXT)')\n"
        "    values = " +
        std::string(awkwardValues) +
        "\n"
        "    for i, v in enumerate(values):\n"
        "        c.execute('INSERT INTO awkward (k, v) VALUES (%s, %s)', (2 * i, v))\n"
        "        literal = \"'\" + v.replace(\"'\", \"''\") + \"'\"\n"
        "        c.execute('INSERT INTO awkward (k, v) VALUES (%d, %s)' % (2 * i + 1, "
        "literal))\n"
        "        for k in (2 * i, 2 * i + 1):\n"
        "            back, hexed = c.execute('SELECT v, hex(v) FROM awkward WHERE k = %s',"
        " (k,)).fetchone()\n"
        "            if back != v or hexed != v.encode().hex().upper():\n"
        "                print('value', i, 'row', k, repr(back[:40]), hexed[:80])\n"
        "    print('done')\n";
    auto r = psycopg(s.port, dir / "awkward.py", body);
    EXPECT_EQ(r.output, "done\n") << s.serve->output();

    // psql sends the text of a literal as typed: CR LF inside it arrives.
    EXPECT_EQ(psql(s.port, "INSERT INTO awkward (k, v) VALUES (-1, 'psql\r\nline')", "").output,
              "INSERT 0 1\n");
    EXPECT_EQ(psql(s.port, "SELECT hex(v) FROM awkward WHERE k = -1").output,
              "7073716C0D0A6C696E65\n");
}

TEST(ShellBoundary, EveryByteOfTextArrivesFromALocalFile) {
    awkwardTextRoundTrips(Via::local);
}

TEST(ShellBoundary, EveryByteOfTextArrivesThroughFly) {
    awkwardTextRoundTrips(Via::fly);
}

TEST(ShellBoundary, EveryByteOfTextArrivesOverSSH) {
    REQUIRE_SSH_SERVER();
    awkwardTextRoundTrips(Via::ssh);
}

void onlyAllowedFunctionsReachTheShell(Via via) {
    TempDir dir;
    Served s = serveDatabase(via, dir, "allowed.db");
    const std::pair<std::string, std::string> refused[] = {
        {"SELECT CAST(data AS TEXT) FROM fsdir('/etc/passwd')", "fsdir()"},
        {"SELECT name FROM fsdir WHERE name = '/etc'", "fsdir"},
        {"SELECT sha3_query('SELECT edit(''x'', ''touch " + std::string(dir / "mark") +
             "; true'')')",
         "sha3_query()"},
        {"SELECT readfile('/etc/hostname')", "readfile()"},
        {"SELECT * FROM zipfile('" + std::string(dir / "a.zip") + "')", "zipfile()"},
        {"SELECT unknown_function(1)", "unknown_function()"},
        {"PRAGMA locking_mode = EXCLUSIVE", "PRAGMA locking_mode"},
        {"PRAGMA user_version = 9", "setting PRAGMA user_version"},
    };
    for (const auto& [sql, what] : refused) {
        SCOPED_TRACE(sql);
        auto r = psql(s.port, sql, "-At -v VERBOSITY=verbose");
        EXPECT_NE(r.output.find("42501: Statement refused: " + what +
                                " is not allowed through Quillhaven"),
                  std::string::npos)
            << r.output;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "mark"));
    // What Quillhaven itself asks and clients commonly use still works.
    EXPECT_EQ(psql(s.port, "SELECT count(*), max(a), abs(-a) FROM t WHERE a = 2").output,
              "1|2|2\n");
    EXPECT_EQ(psql(s.port, "SELECT value FROM json_each('[7]')").output, "7\n");
    EXPECT_EQ(psql(s.port, "SELECT name FROM pragma_table_info('t')").output, "a\n");
    EXPECT_EQ(psql(s.port, "PRAGMA user_version").output, "0\n");
    EXPECT_EQ(psql(s.port, "\\d t", "-At").exitCode, 0);
}

TEST(ShellBoundary, OnlyKnownFunctionsAndPragmasReachALocalShell) {
    onlyAllowedFunctionsReachTheShell(Via::local);
}

TEST(ShellBoundary, OnlyKnownFunctionsAndPragmasReachAShellOverSSH) {
    REQUIRE_SSH_SERVER();
    onlyAllowedFunctionsReachTheShell(Via::ssh);
}

// Texts that PostgreSQL reads as one harmless statement or as transaction control, and
// SQLite, which runs them, reads otherwise.
const std::string readOnlyEscapes[] = {
    "SELECT 1 /* /* */ ; DELETE FROM t; -- */",
    "SELECT 1 /* /* */ ; INSERT INTO t VALUES (9); -- */",
    "SELECT 1 /* /* */ ; CREATE TABLE planted (a); -- */",
    "SELECT E'\\'; DELETE FROM t; --'",
    "BEGIN; DELETE FROM t; COMMIT",
    "BEGIN; CREATE TEMP TABLE t (a); COMMIT",
    "SAVEPOINT s; UPDATE t SET a = 0; RELEASE s",
    "ROLLBACK; DELETE FROM t",
    "WITH x AS (SELECT 1) DELETE FROM t",
    "REPLACE INTO t VALUES (9)",
    "PRAGMA user_version(5)",
    "SELECT 1; PRAGMA foreign_keys = ON",
};

TEST(ShellBoundary, ReadOnlyCannotBeEscaped) {
    TempDir dir;
    Served s = serveDatabase(Via::local, dir, "readonly.db", true);
    const std::string before = fileBytes(s.file);
    for (const auto& sql : readOnlyEscapes) {
        SCOPED_TRACE(sql);
        // The simple protocol (psql) and the extended one, prepared by name (psycopg).
        auto r = psql(s.port, sql);
        EXPECT_NE(r.output.find("Read-only mode is enabled"), std::string::npos) << r.output;
        std::string quoted;
        for (char c : sql) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
        auto p = psycopg(s.port, dir / "escape.py",
                         "    try:\n"
                         "        c.execute(\"\"\"" +
                             quoted +
                             "\"\"\", prepare=True)\n"
                             "        print('ran')\n"
                             "    except psycopg.Error as e:\n"
                             "        print(e.sqlstate)\n");
        // Refused as a write, or (as PostgreSQL does) as several statements in one Parse.
        EXPECT_TRUE(p.output == "25006\n" || p.output == "42601\n") << p.output;
        EXPECT_EQ(fileBytes(s.file), before);
    }
    EXPECT_EQ(psql(s.port, "SELECT count(*), sum(a) FROM t").output, "2|3\n");
    // SQLite's own reads, which PostgreSQL's grammar cannot parse, still pass.
    EXPECT_EQ(psql(s.port, "SELECT [a] FROM t WHERE a GLOB '1*'").output, "1\n");
    EXPECT_EQ(psql(s.port, "SELECT a FROM t NOT INDEXED WHERE a = 2").output, "2\n");
}

// Describe of a prepared statement learns its columns without running what Execute would
// refuse, and without running a write at all.
TEST(ShellBoundary, DescribeNeverRunsAStatement) {
    TempDir dir;
    for (bool readOnly : {true, false}) {
        Served s = serveDatabase(Via::local, dir, readOnly ? "ro.db" : "rw.db", readOnly);
        std::string conninfo =
            "host=127.0.0.1 port=" + std::to_string(s.port) + " user=any dbname=any";
        PGconn* conn = PQconnectdb(conninfo.c_str());
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
        // The probe that names a query's columns wraps it: a text that closes the wrap and
        // adds a statement of its own must not run.
        const char* const texts[] = {
            "SELECT 1 /* /* */ ) AS x ON 0; DELETE FROM t; SELECT (1 -- */",
            "SELECT 1 ) AS x ON 0; DELETE FROM t; SELECT (1",
            "WITH x AS (SELECT 1) DELETE FROM t",
        };
        int n = 0;
        for (const char* text : texts) {
            SCOPED_TRACE(text);
            std::string name = "s" + std::to_string(++n);
            PGresult* prepared = PQprepare(conn, name.c_str(), text, 0, nullptr);
            PQclear(prepared);
            PGresult* described = PQdescribePrepared(conn, name.c_str());
            PQclear(described);
        }
        PQfinish(conn);
        EXPECT_EQ(psql(s.port, "SELECT count(*) FROM t").output, "2\n");
    }
}

TEST(ShellBoundary, AChangeEndingInALineCommentIsCounted) {
    TempDir dir;
    Served s = serveDatabase(Via::local, dir, "comment.db");
    const std::pair<const char*, const char*> cases[] = {
        {"INSERT INTO t VALUES (5) -- note", "INSERT 0 1\n"},
        {"UPDATE t SET a = 6 WHERE a = 5 -- note;", "UPDATE 1\n"},
        {"DELETE FROM t WHERE a > 1; -- note", "DELETE 2\n"},
    };
    for (const auto& [sql, tag] : cases) EXPECT_EQ(psql(s.port, sql, "").output, tag) << sql;
    EXPECT_EQ(psql(s.port, "SELECT a FROM t").output, "1\n");
}

} // namespace
