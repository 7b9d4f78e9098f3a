// PostgreSQL's answers through `quillhaven-cli serve` to a real SQLite file: drivers that read
// results in binary get the types Describe announced, psql sees PostgreSQL 15's values, and
// tables created the PostgreSQL way number their rows and keep their foreign keys.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// created_at holds timestamp text, active holds 1 and 0, and bob's score is NULL, which the
// grouping and ordering cases below depend on.
const std::string schema = R"(
CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, score INTEGER, created_at TIMESTAMP,
                    active BOOLEAN);
INSERT INTO users VALUES (1, 'Ann', 10, '2023-11-02 08:15:00', 1),
                         (2, 'bob', NULL, '2024-10-25 06:15:00', 0);
)";

// Serves a local SQLite file directly, with no SSH in between.
class PostgresAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        // The schema goes through a file and shell redirection, so its quotes never pass through
        // the shell command.
        std::string file = dir / "schema.sql";
        std::ofstream(file) << schema;
        auto r = run("sqlite3 '" + db + "' < '" + file + "'");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        serve = std::make_unique<ServeProcess>(
            std::vector<std::string>{"serve", "--port", std::to_string(port), db});
        ASSERT_TRUE(serve->waitForOutput("Connect with:")) << serve->output();
    }

    TempDir dir;
    // Declared after dir, so dir is initialized first and this path can be built from it.
    std::string db = dir / "app.db";
    unsigned short port = freePort();
    std::unique_ptr<ServeProcess> serve;
};

// asyncpg prepares every statement, reads its Describe, and asks for binary results: each
// value must be what its announced type reads.
TEST_F(PostgresAnswers, AsyncpgReadsBinaryResultsAsDescribed) {
    // Grouping by score > 5 gives a true group for Ann (10) and a NULL group for bob; ORDER BY 4
    // puts true first because NULLs sort last. Each value is printed through repr, so the Python
    // type the binary result decoded to shows.
    std::string script = dir / "client.py";
    std::ofstream(script) << "import asyncio, asyncpg\n"
                             "async def main():\n"
                             "    c = await asyncpg.connect(host='127.0.0.1', port="
                          << port
                          << ", user='any', database='any', timeout=10)\n"
                             "    rows = await c.fetch(\"SELECT count(*), max(id), 1 + 1, "
                             "score > 5 AS good, min(created_at) AS first FROM users GROUP BY "
                             "score > 5 "
                             "ORDER BY 4\")\n"
                             "    for r in rows:\n"
                             "        print(list(r.keys()), [repr(v) for v in r.values()])\n"
                             "    print(repr(await c.fetchval('SELECT true')))\n"
                             "    await c.close()\n"
                             "asyncio.run(main())\n";
    // The 30 s timeout keeps a stuck connection from hanging the test.
    auto r = run("timeout 30 /usr/bin/python3 " + script);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // PostgreSQL 15 on the same rows; NULLs sort last.
    EXPECT_EQ(r.output, "['count', 'max', '?column?', 'good', 'first'] ['1', '1', '2', 'True', "
                        "'datetime.datetime(2023, 11, 2, 8, 15)']\n"
                        "['count', 'max', '?column?', 'good', 'first'] ['1', '2', '2', 'None', "
                        "'datetime.datetime(2024, 10, 25, 6, 15)']\n"
                        "True\n");
}

// Values PostgreSQL 15 prints for the same statements (psql -At).
TEST_F(PostgresAnswers, PsqlSeesPostgresValues) {
    // Worked values: 2.5::int rounds to 3, 10::numeric / 4 keeps 16 decimals, 7 / 2 is integer
    // division. LIKE is case-sensitive, so neither 'Ann' nor 'bob' matches 'a%'. A NULL score
    // sorts last and its comparison prints empty. 2024 is a leap year, so 2024-03-01 - 1 is
    // 2024-02-29, and 2023-11-02 08:15 to 2024-10-25 06:15 is 357 days 22 hours.
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT 2.5::int, 10::numeric / 4, true::text, 7 / 2", "3|2.5000000000000000|true|3\n"},
        {"SELECT created_at::date FROM users ORDER BY id", "2023-11-02\n2024-10-25\n"},
        {"SELECT '2024-01-15'::date + 1, DATE '2024-03-01' - 1", "2024-01-16|2024-02-29\n"},
        {"SELECT name FROM users ORDER BY score", "Ann\nbob\n"},
        {"SELECT count(*) FROM users WHERE name LIKE 'a%'", "0\n"},
        {"SELECT active, score > 5 FROM users ORDER BY id", "t|t\nf|\n"},
        {"SELECT max(created_at) - min(created_at) FROM users", "357 days 22:00:00\n"},
        {"SELECT $$abc$$, position('b' IN name) FROM users WHERE id = 2", "abc|1\n"},
    };
    for (const auto& [sql, expected] : cases) {
        auto r = psql(port, sql);
        EXPECT_EQ(r.output, expected) << sql;
    }
    // Verbose errors include the SQLSTATE, so the division-by-zero code 22012 can be checked.
    auto r = psql(port, "SELECT 1/0", "-At -v VERBOSITY=verbose");
    EXPECT_NE(r.output.find("22012"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("division by zero"), std::string::npos) << r.output;
}

// serial and bigserial columns must number rows from 1, and REFERENCES must be enforced as a
// foreign key.
TEST_F(PostgresAnswers, SerialColumnsNumberRowsAndForeignKeysHold) {
    for (const char* sql : {
             "CREATE TABLE teams (id serial PRIMARY KEY, name text NOT NULL)",
             "CREATE TABLE members (id bigserial PRIMARY KEY, team_id integer REFERENCES "
             "teams (id), name text)",
             "INSERT INTO teams (name) VALUES ('red')",
             "INSERT INTO teams (name) VALUES ('blue')",
         }) {
        auto r = psql(port, sql);
        EXPECT_EQ(r.exitCode, 0) << sql << "\n" << r.output;
    }
    EXPECT_EQ(psql(port, "SELECT id, name FROM teams ORDER BY id").output, "1|red\n2|blue\n");
    // Team 9 does not exist, so the insert fails with foreign-key violation 23503 and leaves the
    // table empty.
    auto broken = psql(port, "INSERT INTO members (team_id, name) VALUES (9, 'x')",
                       "-At -v VERBOSITY=verbose");
    EXPECT_NE(broken.output.find("23503"), std::string::npos) << broken.output;
    EXPECT_EQ(psql(port, "SELECT count(*) FROM members").output, "0\n");
    // psql prints the RETURNING row and then the command tag; the first stored member gets id 1.
    EXPECT_EQ(psql(port, "INSERT INTO members (team_id, name) VALUES (2, 'y') RETURNING id").output,
              "1\nINSERT 0 1\n");
}

} // namespace
