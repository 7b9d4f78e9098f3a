// Integrity errors as PostgreSQL words them, through `quillhaven-cli serve` on a local file and
// over the test sshd: psql's verbose report of each (SQLSTATE, message, DETAIL, schema, table,
// column and constraint) compared with what PostgreSQL 15 printed for the same statements on
// the same rows, and psycopg's diagnostics for statements with bound parameters
// (tests/clients/integrity_client.py).

#include "SSHServer.h"
#include "ServeProcess.h"
#include "TestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

using namespace testsupport;

// The test sshd is the program's one SSHEnvironment, registered by RealDriversTest.cpp.

namespace {

// Folder of the Python clients, fixed at build time; integrity_client.py is run from it with the
// served port as its only argument.
const std::string clientsDir = QUILLHAVEN_CLIENTS_DIR;

// Read the same by SQLite and PostgreSQL 15.
const std::string schema =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE p (id integer PRIMARY KEY, code text UNIQUE);"
    "CREATE TABLE items (id integer PRIMARY KEY, name text NOT NULL UNIQUE, qty integer CHECK "
    "(qty > 0), pid integer REFERENCES p(id), note varchar(20));"
    "CREATE TABLE pairs (a integer, b text, CHECK (b <> 'x' AND a > 0), UNIQUE (a, b), "
    "CONSTRAINT small_a CHECK (a < 100));"
    "CREATE TABLE links (x integer REFERENCES p(id), y text REFERENCES p(code));"
    "INSERT INTO p VALUES (1, 'one');"
    "INSERT INTO items VALUES (1, 'a', 1, 1, NULL);"
    "INSERT INTO pairs VALUES (1, 'y');";

const std::string statements = R"(\set VERBOSITY verbose
INSERT INTO items VALUES (1, 'b', 1, 1, 'n');
INSERT INTO items (name, id) VALUES ('a', 2);
INSERT INTO items VALUES (2, NULL, 1, 1, 'it''s');
INSERT INTO items (id, name) VALUES (-2, NULL);
INSERT INTO items VALUES (2, 'c', 0, 1, NULL);
INSERT INTO items VALUES (2, 'c', 1, 5, NULL);
UPDATE items SET pid = 7 WHERE id = 1;
INSERT INTO pairs VALUES (0, 'y');
INSERT INTO pairs VALUES (100, 'y');
INSERT INTO pairs (b, a) VALUES ('y', '1');
INSERT INTO links VALUES (1, 'two');
)";

// What PostgreSQL 15's psql printed for `statements` (its LOCATION lines left out).
const std::string printedByPostgres =
    R"(psql:cases.sql:2: ERROR:  23505: duplicate key value violates unique constraint "items_pkey"
DETAIL:  Key (id)=(1) already exists.
SCHEMA NAME:  public
TABLE NAME:  items
CONSTRAINT NAME:  items_pkey
psql:cases.sql:3: ERROR:  23505: duplicate key value violates unique constraint "items_name_key"
DETAIL:  Key (name)=(a) already exists.
SCHEMA NAME:  public
TABLE NAME:  items
CONSTRAINT NAME:  items_name_key
psql:cases.sql:4: ERROR:  23502: null value in column "name" of relation "items" violates not-null constraint
DETAIL:  Failing row contains (2, null, 1, 1, it's).
SCHEMA NAME:  public
TABLE NAME:  items
COLUMN NAME:  name
psql:cases.sql:5: ERROR:  23502: null value in column "name" of relation "items" violates not-null constraint
DETAIL:  Failing row contains (-2, null, null, null, null).
SCHEMA NAME:  public
TABLE NAME:  items
COLUMN NAME:  name
psql:cases.sql:6: ERROR:  23514: new row for relation "items" violates check constraint "items_qty_check"
DETAIL:  Failing row contains (2, c, 0, 1, null).
SCHEMA NAME:  public
TABLE NAME:  items
CONSTRAINT NAME:  items_qty_check
psql:cases.sql:7: ERROR:  23503: insert or update on table "items" violates foreign key constraint "items_pid_fkey"
DETAIL:  Key (pid)=(5) is not present in table "p".
SCHEMA NAME:  public
TABLE NAME:  items
CONSTRAINT NAME:  items_pid_fkey
psql:cases.sql:8: ERROR:  23503: insert or update on table "items" violates foreign key constraint "items_pid_fkey"
DETAIL:  Key (pid)=(7) is not present in table "p".
SCHEMA NAME:  public
TABLE NAME:  items
CONSTRAINT NAME:  items_pid_fkey
psql:cases.sql:9: ERROR:  23514: new row for relation "pairs" violates check constraint "pairs_check"
DETAIL:  Failing row contains (0, y).
SCHEMA NAME:  public
TABLE NAME:  pairs
CONSTRAINT NAME:  pairs_check
psql:cases.sql:10: ERROR:  23514: new row for relation "pairs" violates check constraint "small_a"
DETAIL:  Failing row contains (100, y).
SCHEMA NAME:  public
TABLE NAME:  pairs
CONSTRAINT NAME:  small_a
psql:cases.sql:11: ERROR:  23505: duplicate key value violates unique constraint "pairs_a_b_key"
DETAIL:  Key (a, b)=(1, y) already exists.
SCHEMA NAME:  public
TABLE NAME:  pairs
CONSTRAINT NAME:  pairs_a_b_key
psql:cases.sql:12: ERROR:  23503: insert or update on table "links" violates foreign key constraint "links_y_fkey"
DETAIL:  Key (y)=(two) is not present in table "p".
SCHEMA NAME:  public
TABLE NAME:  links
CONSTRAINT NAME:  links_y_fkey
)";

// Removes each whole line that begins with "LOCATION:  ", through its newline, so the rest can be
// compared with printedByPostgres, which has none.
std::string withoutLocations(const std::string& printed) {
    return std::regex_replace(printed, std::regex("LOCATION:  [^\n]*\n"), "");
}

void clientsSeePostgresErrors(const std::vector<std::string>& serveTarget) {
    TempDir dir;
    std::ofstream(dir / "cases.sql") << statements;
    unsigned short port = freePort();
    std::vector<std::string> arguments{"serve", "--port", std::to_string(port)};
    arguments.insert(arguments.end(), serveTarget.begin(), serveTarget.end());
    ServeProcess serve(arguments);
    // Clients connect only after the serve process has printed its "Connect with:" line; its
    // output is attached to each failure below.
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    // Run from the folder, so that psql names the file as it did for PostgreSQL.
    std::string printed =
        run("cd '" + dir.path().string() + "' && timeout 60 psql -X -q -h 127.0.0.1 -p " +
            std::to_string(port) + " -U tester -d main -f cases.sql 2>&1")
            .output;
    // psql writes the errors to stderr, merged by 2>&1, and without ON_ERROR_STOP it goes on after
    // each error, so all eleven reports appear in statement order; -X keeps any user startup file
    // from changing the output.
    EXPECT_EQ(withoutLocations(printed), printedByPostgres) << serve.output();
    // The check passes only when the client's whole output is the single line "integrity passed";
    // anything else it prints is shown as the mismatch.
    EXPECT_EQ(run("timeout 120 /usr/bin/python3 " + clientsDir + "/integrity_client.py " +
                  std::to_string(port))
                  .output,
              "integrity passed\n")
        << serve.output();
}

} // namespace

TEST(IntegrityErrors, ClientsSeePostgresWordsOnALocalFile) {
    TempDir dir;
    std::string path = dir / "integrity.db";
    // The schema holds single quotes and no double quotes, so it goes to sqlite3 inside shell
    // double quotes; a double quote in it would end the argument early. sqlite3 creates the file
    // and runs the whole script.
    auto r = run("sqlite3 '" + path + "' \"" + schema + "\"");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    clientsSeePostgresErrors({path});
}

TEST(IntegrityErrors, ClientsSeePostgresWordsOverSSH) {
    REQUIRE_SSH_SERVER();
    auto& server = sshtest::SSHEnvironment::server();
    std::string db = server.makeDatabase("integrity.db", schema);
    clientsSeePostgresErrors({"--identity", server.keyFile("k_ed25519"),
                              "ssh://" + std::string(sshtest::user) +
                                  "@127.0.0.1:" + std::to_string(server.port()) + db});
}
