// End to end: the session commands, catalog queries and PostgreSQL syntax that real clients
// send, through `quillhaven-cli serve` to a real SQLite file, as psql, libpq and psycopg see
// the answers.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// Several tables; order_lines has a two-column primary key, NOT NULL and DEFAULT columns.
const std::string schema = R"(
CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, joined DATE DEFAULT '2024-01-01');
CREATE TABLE order_lines (order_id INTEGER NOT NULL, line_no INTEGER NOT NULL,
                          qty INT NOT NULL DEFAULT 1, price REAL,
                          PRIMARY KEY (order_id, line_no));
CREATE TABLE notes (body TEXT);
INSERT INTO customers VALUES (1, 'Ann', '2024-03-05'), (2, 'Bob', '2023-12-31');
INSERT INTO order_lines VALUES (1, 1, 2, 9.5), (1, 2, 1, 3.0), (2, 1, 5, 1.25);
)";

// The sqlite3 shell's own answer, bypassing the server.
std::string sqlite(const std::string& db, const std::string& sql) {
    // Runs the sqlite3 shell directly on the file, so tests can check what the server really
    // wrote. The SQL goes inside double quotes on the shell command line, so it must not contain a
    // double quote. The output keeps the shell's trailing newline, which is why the expectations
    // end in "\n".
    return run("sqlite3 '" + db + "' \"" + sql + "\"").output;
}

// Each test gets its own temporary directory, database file and free port. SetUp fills the file
// through the sqlite3 shell before any server starts, so every test begins with two customers and
// three order lines.
class Translation : public ::testing::Test {
protected:
    void SetUp() override {
        std::string file = dir / "schema.sql";
        // The schema goes into a file and is redirected into the shell because it spans several
        // lines and holds single quotes that a single-quoted command-line argument could not
        // carry.
        std::ofstream(file) << schema;
        auto r = run("sqlite3 '" + db + "' < '" + file + "'");
        // ASSERT in SetUp keeps the test body from running against a half-built file.
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    // Starts the server on the fixture's port, read-only if asked, and waits for "Connect with:"
    // so the first client does not race the server's startup. EXPECT is used instead of ASSERT
    // because ASSERT cannot return from a function that returns a value. If the line never comes,
    // the process is still returned, and later checks fail with its output.
    std::unique_ptr<ServeProcess> start(bool readOnly = false) {
        std::vector<std::string> args{"serve", "--port", std::to_string(port)};
        if (readOnly) args.push_back("--read-only");
        args.push_back(db);
        auto p = std::make_unique<ServeProcess>(args);
        EXPECT_TRUE(p->waitForOutput("Connect with:")) << p->output();
        return p;
    }

    // Counts both seeded tables in one shell query. An untouched file answers "2 3\n", so any
    // statement that deleted rows or dropped a table changes the answer.
    std::string rowCounts() {
        return sqlite(db, "SELECT (SELECT count(*) FROM customers) || ' ' || "
                          "(SELECT count(*) FROM order_lines)");
    }

    TempDir dir;
    // db is built from dir, so dir must stay declared above it, because members are initialized in
    // declaration order.
    std::string db = dir / "shop.db";
    unsigned short port = freePort();
};

struct PsqlCase {
    std::string sql, expected; // psql -At output: one line per row, cells joined by '|'
};

// Catalog answers built from the file's schema, and the tags of session commands.
const PsqlCase catalogCases[] = {
    {"SELECT version()",
     "PostgreSQL 15.18 (Quillhaven) on x86_64-pc-linux-gnu, compiled by Quillhaven, 64-bit\n"},
    {"SHOW TimeZone", "UTC\n"},
    {"SELECT table_name, table_type FROM information_schema.tables "
     "WHERE table_schema = 'public' ORDER BY table_name",
     "customers|BASE TABLE\nnotes|BASE TABLE\norder_lines|BASE TABLE\n"},
    {"SELECT column_name, data_type FROM information_schema.columns "
     "WHERE table_schema = 'public' AND table_name = 'order_lines' ORDER BY ordinal_position",
     "order_id|integer\nline_no|integer\nqty|integer\nprice|double precision\n"},
    // Every column PostgreSQL 15 lists for the same schema, as it lists them (the rowid
    // primary key is NOT NULL).
    {"SELECT * FROM information_schema.columns WHERE TABLE_NAME = 'customers' "
     "ORDER BY ordinal_position",
     "any|public|customers|id|1||NO|integer|||32|2|0|||||||||||||any|pg_catalog|int4|||||1|"
     "NO|NO||||||NO|NEVER||YES\n"
     "any|public|customers|name|2||NO|text||1073741824||||||||||||||||any|pg_catalog|text|"
     "||||2|NO|NO||||||NO|NEVER||YES\n"
     "any|public|customers|joined|3|'2024-01-01'::date|YES|date||||||0||||||||||||any|pg_catalog|"
     "date|||||3|NO|NO||||||NO|NEVER||YES\n"},
    {"SELECT kcu.column_name FROM information_schema.table_constraints tc "
     "JOIN information_schema.key_column_usage kcu ON tc.constraint_name = kcu.constraint_name "
     "WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_name = 'order_lines' "
     "ORDER BY kcu.ordinal_position",
     "order_id\nline_no\n"},
    {"SELECT * FROM information_schema.key_column_usage WHERE table_name = 'customers'",
     "any|public|customers_pkey|any|public|customers|id|1|\n"},
    {"SELECT a.attname, a.attnum FROM pg_attribute a JOIN pg_class c ON a.attrelid = c.oid "
     "WHERE c.relname = 'order_lines' AND a.attnum > 0",
     "order_id|1\nline_no|2\nqty|3\nprice|4\n"},
    {"SELECT c.oid, c.relname FROM pg_catalog.pg_class c WHERE c.relkind = 'r'",
     "16384|customers\n16385|notes\n16386|order_lines\n"},
    {"SET search_path TO public", "SET\n"},
    {"SET client_min_messages = warning;", "SET\n"},
    {"BEGIN", "BEGIN\n"},
    {"  begin transaction ; ", "BEGIN\n"},
    {"COMMIT", "COMMIT\n"},
    {"ROLLBACK", "ROLLBACK\n"},
};

// Each case runs in its own psql session with no extra flags, which gives the unaligned,
// header-less form the cases are written in. EXPECT keeps the loop going, so one wrong answer is
// reported together with the rest.
TEST_F(Translation, PsqlGetsCatalogAnswersAndSessionTags) {
    auto serve = start();
    for (const auto& c : catalogCases) {
        auto r = psql(port, c.sql);
        EXPECT_EQ(r.exitCode, 0) << c.sql << "\n" << r.output;
        EXPECT_EQ(r.output, c.expected) << c.sql;
    }
}

// A catalog query the catalog cannot answer: psql prints the error and its SQLSTATE.
TEST_F(Translation, UntranslatableCatalogQueryIsAnErrorWithItsSqlstate) {
    auto serve = start();
    // VERBOSITY=verbose makes psql print the SQLSTATE before the message. The nonzero exit shows
    // psql received a real error rather than an empty result.
    auto r = psql(port, "SELECT pid FROM pg_nosuch", "-A -v VERBOSITY=verbose");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.output,
              "ERROR:  0A000: catalog query not supported: relation pg_nosuch is not in the "
              "catalog\n")
        << r.output;
}

TEST_F(Translation, ShowAllListsSixteenSettingsWithEmptyDescriptions) {
    auto serve = start();
    auto r = psql(port, "SHOW ALL");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    // Splits the output into one entry per row, so sixteen settings must give exactly sixteen
    // lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 16u) << r.output;
    for (const auto& line : lines) {
        // Each row is name|setting|description, so it has two separators. The empty description
        // leaves the line ending in the separator, as in "datestyle|ISO, MDY|".
        EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 2) << line;
        EXPECT_EQ(line.back(), '|') << "description should be empty: " << line;
    }
    for (const char* expected :
         {"server_version|15.18|", "search_path|\"$user\", public|", "datestyle|ISO, MDY|"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    // The aligned listing tells the user how many rows came.
    EXPECT_NE(psql(port, "SHOW ALL", "").output.find("(16 rows)"), std::string::npos);
}

TEST_F(Translation, PostgresSyntaxReachesSQLiteRewritten) {
    auto serve = start();
    // Casts and schema prefixes go; literals that only look like them stay.
    auto r = psql(port, "SELECT c.name, o.qty * o.price::numeric, 'public.x::date' "
                        "FROM public.customers c JOIN \"public\" . order_lines o "
                        "ON o.order_id = c.id WHERE c.joined >= '2024-01-01'::date "
                        "AND o.line_no = 1::integer");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Only Ann joined on or after 2024-01-01; Bob's 2023-12-31 is filtered out. line_no = 1 picks
    // her first line, so qty 2 times price 9.5 gives 19. The quoted 'public.x::date' comes back
    // unchanged, so the rewrite leaves string literals alone.
    EXPECT_EQ(r.output, "Ann|19|public.x::date\n");

    // With empty flags psql prints the command tag. order_id 2 has one line, so the tag is "UPDATE
    // 1".
    r = psql(port, "UPDATE public.order_lines SET price = '7'::real WHERE order_id = 2", "");
    EXPECT_EQ(r.output, "UPDATE 1\n");
    // Reading through the shell, outside the server, prints 7.0, so the value landed in the file
    // as a real.
    EXPECT_EQ(sqlite(db, "SELECT price FROM order_lines WHERE order_id = 2"), "7.0\n");
}

TEST_F(Translation, ReadOnlyServerStillAnswersCatalogQueries) {
    // Catalog and session answers, including BEGIN, COMMIT and SET, must be the same as on a
    // writable server.
    auto serve = start(/*readOnly=*/true);
    for (const auto& c : catalogCases) {
        auto r = psql(port, c.sql);
        EXPECT_EQ(r.output, c.expected) << c.sql;
    }
    auto r = psql(port, "DELETE FROM notes");
    // DELETE must come back with the server's read-only message.
    EXPECT_NE(r.output.find("Read-only mode is enabled"), std::string::npos) << r.output;
}

// Whatever the spelling, a BEGIN whose session ends never holds back (or at the end loses)
// the writes of the sessions after it.
TEST_F(Translation, WritesAfterBeginAreInTheFileAtOnce) {
    auto serve = start();
    // Five spellings, including the IMMEDIATE and DEFERRED forms and a line break inside the
    // command. Each must get the plain BEGIN tag.
    const std::string begins[] = {"BEGIN", "begin transaction ;", "BEGIN\n  TRANSACTION",
                                  "BEGIN IMMEDIATE", "begin deferred transaction;"};
    int notes = 0;
    for (const auto& begin : begins) {
        // Every psql call is a separate session, so the session that sent BEGIN has ended before
        // the INSERT runs.
        EXPECT_EQ(psql(port, begin).output, "BEGIN\n") << begin;
        EXPECT_EQ(psql(port, "INSERT INTO notes VALUES ('note')", "").output, "INSERT 0 1\n");
        // The shell's count rises by one each pass, from 1 to 5, so each insert is in the file
        // before any COMMIT is sent.
        EXPECT_EQ(sqlite(db, "SELECT count(*) FROM notes"), std::to_string(++notes) + "\n")
            << begin;
        // COMMIT TRANSACTION comes in a fresh session with no transaction of its own, and it must
        // still answer the plain COMMIT tag.
        EXPECT_EQ(psql(port, "COMMIT TRANSACTION").output, "COMMIT\n") << begin;
    }
}

// A table name taken from a filter goes into a schema query of the server's own making; it
// must stay a name there, whatever it holds.
TEST_F(Translation, TableNamesInCatalogFiltersCannotRunStatements) {
    // Each filter value closes a quote, or a double-quoted identifier, and appends a DELETE or
    // DROP. Between them they go through the columns, key column usage and
    // pg_attribute-joined-to-pg_class lookups of a named table.
    const std::string attacks[] = {
        "SELECT * FROM information_schema.columns "
        "WHERE table_name = 'x); DELETE FROM customers; --'",
        "SELECT * FROM information_schema.columns "
        "WHERE table_name = 'x\"); DELETE FROM customers; --'",
        "SELECT * FROM information_schema.key_column_usage "
        "WHERE table_name = 'x\"); DROP TABLE order_lines; --'",
        "SELECT a.attname FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
        "WHERE c.relname = 'x\"); DELETE FROM order_lines; --'",
    };
    // The same inputs run against a writable and a read-only server. Each iteration's ServeProcess
    // is destroyed at the end of the loop body, before the next one is started on the same port.
    for (bool readOnly : {false, true}) {
        auto serve = start(readOnly);
        for (const auto& attack : attacks) {
            auto r = psql(port, attack);
            EXPECT_EQ(r.exitCode, 0) << attack << "\n" << r.output;
            // A name that matches no table yields no rows and no error, so psql exits 0 with empty
            // output.
            EXPECT_EQ(r.output, "") << attack; // no rows
        }
        // "2 3" shows that no DELETE or DROP reached the file. The count through the server that
        // follows shows customers is still readable there.
        EXPECT_EQ(rowCounts(), "2 3\n") << (readOnly ? "read-only" : "writable");
        EXPECT_EQ(psql(port, "SELECT count(*) FROM customers").output, "2\n");
    }
}

// psql's listings against a schema with a foreign key, as psql 15 prints them for the same
// schema on PostgreSQL 15 (only the owner differs there).
TEST_F(Translation, PsqlListsForeignKeysIndexesAndViews) {
    // Adds a table with a cascading foreign key, a varchar column, a secondary index and a view,
    // written straight into the file before the server starts, so psql's listings have each kind
    // of object to show.
    std::string file = dir / "more.sql";
    std::ofstream(file) << "CREATE TABLE orders2 (id integer primary key, customer_id integer "
                           "references customers(id) on delete cascade, note varchar(20));\n"
                           "CREATE INDEX orders2_note ON orders2(note);\n"
                           "CREATE VIEW big AS SELECT * FROM customers;\n";
    ASSERT_EQ(run("sqlite3 '" + db + "' < '" + file + "'").exitCode, 0);
    auto serve = start();
    // The expected outputs are psql's -A form: headers, and for listings a row-count footer. \d of
    // a single table prints its sections without a footer.
    const PsqlCase cases[] = {
        {"\\d orders2",
         "Table \"public.orders2\"\nColumn|Type|Collation|Nullable|Default\n"
         "id|integer||not null|\ncustomer_id|integer|||\nnote|character varying(20)|||\n"
         "Indexes:\n    \"orders2_pkey\" PRIMARY KEY, btree (id)\n"
         "    \"orders2_note\" btree (note)\nForeign-key constraints:\n"
         "    \"orders2_customer_id_fkey\" FOREIGN KEY (customer_id) REFERENCES customers(id) ON "
         "DELETE CASCADE\n"},
        {"\\dn", "List of schemas\nName|Owner\npublic|pg_database_owner\n(1 row)\n"},
        {"\\di", "List of relations\nSchema|Name|Type|Owner|Table\n"
                 "public|customers_pkey|index|any|customers\n"
                 "public|order_lines_pkey|index|any|order_lines\n"
                 "public|orders2_note|index|any|orders2\n"
                 "public|orders2_pkey|index|any|orders2\n(4 rows)\n"},
        {"\\dv", "List of relations\nSchema|Name|Type|Owner\npublic|big|view|any\n(1 row)\n"},
        // The connected user is the database's superuser, as initdb's user is.
        {"\\du", "List of roles\nRole name|Attributes|Member of\n"
                 "any|Superuser, Create role, Create DB, Replication, Bypass RLS|{}\n"},
        {"SELECT current_user, session_user, current_database(), "
         "current_setting('is_superuser')",
         "current_user|session_user|current_database|current_setting\nany|any|any|on\n(1 row)\n"},
    };
    for (const auto& c : cases) {
        // "-A" keeps the headers and footers that the default flags used in other tests leave out.
        auto r = psql(port, c.sql, "-A");
        EXPECT_EQ(r.exitCode, 0) << c.sql << "\n" << r.output;
        EXPECT_EQ(r.output, c.expected) << c.sql;
    }
    // The referenced table lists who refers to it.
    auto customers = psql(port, "\\d customers", "-A");
    // Only the "Referenced by" section of the customers listing is checked, by searching for it;
    // the rest of that listing is not compared here.
    EXPECT_NE(customers.output.find("Referenced by:\n    TABLE \"orders2\" CONSTRAINT "
                                    "\"orders2_customer_id_fkey\" FOREIGN KEY (customer_id) "
                                    "REFERENCES customers(id) ON DELETE CASCADE\n"),
              std::string::npos)
        << customers.output;
}

// libpq's PQexecParams: Parse, Bind, Describe, Execute, Sync.
class LibpqConnection {
public:
    explicit LibpqConnection(unsigned short port) {
        std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) +
                               " user=any dbname=any connect_timeout=10";
        conn_ = PQconnectdb(conninfo.c_str());
    }
    // PQfinish frees the object whether or not connecting succeeded. Copying is deleted so that
    // two objects never finish the same connection.
    ~LibpqConnection() { PQfinish(conn_); }
    LibpqConnection(const LibpqConnection&) = delete;
    LibpqConnection& operator=(const LibpqConnection&) = delete;

    bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    std::string error() const { return PQerrorMessage(conn_); }

    // Holds the command tag, the message of a fatal error, each column as "name:type OID", and
    // every cell as text.
    struct Answer {
        std::string tag, error;
        std::vector<std::string> columns; // "name:oid"
        std::vector<std::vector<std::string>> rows;
    };

    // PQexecParams always uses the extended protocol, even with no parameters. Null types let the
    // server infer parameter types. Null lengths and formats send every parameter as text, and the
    // final 0 asks for text results.
    Answer exec(const std::string& sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        // These pointers point into params, which the caller keeps alive for the whole call.
        for (const auto& p : params) values.push_back(p.c_str());
        PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0);
        Answer a;
        // PQcmdStatus gives tags such as "SELECT 3" or "BEGIN". Only a fatal error fills error, so
        // an empty error means the statement was accepted.
        a.tag = PQcmdStatus(res);
        if (PQresultStatus(res) == PGRES_FATAL_ERROR) a.error = PQresultErrorMessage(res);
        for (int c = 0; c < PQnfields(res); ++c)
            a.columns.push_back(std::string(PQfname(res, c)) + ":" +
                                std::to_string(PQftype(res, c)));
        for (int r = 0; r < PQntuples(res); ++r) {
            a.rows.emplace_back();
            // A SQL null is stored as the string "NULL", so the cases write nulls that way, as in
            // the column_default of id.
            for (int c = 0; c < PQnfields(res); ++c)
                a.rows.back().push_back(PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c));
        }
        // The result is cleared only after every string has been copied into the Answer.
        PQclear(res);
        return a;
    }

private:
    PGconn* conn_ = nullptr;
};

// Sends the same kinds of catalog, session and rewritten queries as the psql tests, but through
// the extended protocol. It checks tags, column type OIDs and rows.
TEST_F(Translation, ExtendedProtocolGetsTheSameAnswers) {
    auto serve = start();
    LibpqConnection conn(port);
    ASSERT_TRUE(conn.ok()) << conn.error();
    using Rows = std::vector<std::vector<std::string>>;
    struct Case {
        std::string sql;
        std::vector<std::string> params;
        std::string tag;
        std::vector<std::string> columns;
        Rows rows;
    } cases[] = {
        {"SELECT version()",
         {},
         "SELECT 1",
         {"version:25"},
         {{"PostgreSQL 15.18 (Quillhaven) on x86_64-pc-linux-gnu, compiled by Quillhaven, "
           "64-bit"}}},
        {"SELECT table_name FROM information_schema.tables",
         {},
         "SELECT 3",
         {"table_name:19"},
         {{"customers"}, {"notes"}, {"order_lines"}}},
        {"SELECT column_name, ordinal_position, column_default, is_nullable, data_type "
         "FROM information_schema.columns WHERE table_name = $1 ORDER BY ordinal_position",
         {"customers"},
         "SELECT 3",
         {"column_name:19", "ordinal_position:23", "column_default:1043", "is_nullable:1043",
          "data_type:1043"},
         {{"id", "1", "NULL", "NO", "integer"},
          {"name", "2", "NULL", "NO", "text"},
          {"joined", "3", "'2024-01-01'::date", "YES", "date"}}},
        {"SELECT constraint_name, column_name FROM information_schema.key_column_usage "
         "WHERE table_name = $1 ORDER BY ordinal_position",
         {"order_lines"},
         "SELECT 2",
         {"constraint_name:19", "column_name:19"},
         {{"order_lines_pkey", "order_id"}, {"order_lines_pkey", "line_no"}}},
        {"SELECT a.attname, a.attnum, a.atttypid, a.attnotnull, a.atthasdef FROM pg_attribute a "
         "JOIN pg_class c ON c.oid = a.attrelid WHERE c.relname = $1 AND a.attnum > $2 "
         "ORDER BY a.attnum",
         {"order_lines", "0"},
         "SELECT 4",
         {"attname:19", "attnum:21", "atttypid:26", "attnotnull:16", "atthasdef:16"},
         {{"order_id", "1", "23", "t", "f"},
          {"line_no", "2", "23", "t", "f"},
          {"qty", "3", "23", "t", "t"},
          {"price", "4", "701", "f", "f"}}},
        {"SELECT oid, relname FROM pg_class WHERE relkind = 'r'",
         {},
         "SELECT 3",
         {"oid:26", "relname:19"},
         {{"16384", "customers"}, {"16385", "notes"}, {"16386", "order_lines"}}},
        // A quote in the parameter stays inside the name: no table, no rows.
        {"SELECT constraint_name, column_name FROM information_schema.key_column_usage "
         "WHERE table_name = $1",
         {"x'); DELETE FROM customers; --"},
         "SELECT 0",
         {"constraint_name:19", "column_name:19"},
         {}},
        {"SET application_name = 'tool'", {}, "SET", {}, {}},
        {"BEGIN", {}, "BEGIN", {}, {}},
        {"COMMIT", {}, "COMMIT", {}, {}},
        // Not intercepted: rewritten, then run on the file.
        {"SELECT name FROM public.customers WHERE joined >= $1::date ORDER BY id",
         {"2024-01-01"},
         "SELECT 1",
         {"name:25"},
         {{"Ann"}}},
    };
    // Error, tag, columns and rows are checked separately, so a failure shows which part differs.
    for (const auto& c : cases) {
        auto a = conn.exec(c.sql, c.params);
        EXPECT_EQ(a.error, "") << c.sql;
        EXPECT_EQ(a.tag, c.tag) << c.sql;
        EXPECT_EQ(a.columns, c.columns) << c.sql;
        EXPECT_EQ(a.rows, c.rows) << c.sql;
    }
    // SHOW ALL over the extended protocol must answer the tag SHOW and the same sixteen rows psql
    // sees.
    auto all = conn.exec("SHOW ALL");
    EXPECT_EQ(all.tag, "SHOW");
    EXPECT_EQ(all.rows.size(), 16u);
    // "2 3" confirms that the quoted parameter in the key_column_usage case ran no DELETE.
    EXPECT_EQ(rowCounts(), "2 3\n");
}

TEST_F(Translation, PsqlListsTablesWithDt) {
    auto serve = start();
    // Empty flags give the aligned listing. Only the absence of ERROR and the presence of each
    // table name are checked.
    auto r = psql(port, "\\dt", "");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
    for (const char* table : {"customers", "notes", "order_lines"})
        EXPECT_NE(r.output.find(table), std::string::npos) << table << "\n" << r.output;
}

// A statement is typed from the schema the server keeps: once read, it costs no look at the
// schema's version per statement. A client's change to the schema types the next statement
// of any session; another program's change is in the catalog at once.
TEST_F(Translation, TheSchemaIsReadAgainOnlyWhenItMayHaveChanged) {
    auto serve = start();
    auto versionReads = [&] {
        std::string log = serve->output();
        std::size_t n = 0;
        for (std::size_t at = 0;
             (at = log.find("Execute: sql=PRAGMA schema_version", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    // Writes a psycopg script that runs sql the given number of times in one autocommit session
    // and prints the first column's type code. sql sits inside a double-quoted Python string, so
    // it must not contain a double quote.
    auto select = [&](const std::string& sql, int times) {
        return psycopg(port, dir / "select.py",
                       "    c.autocommit = True\n"
                       "    for _ in range(" +
                           std::to_string(times) +
                           "):\n"
                           "        cur = c.execute(\"" +
                           sql +
                           "\")\n"
                           "        cur.fetchall()\n"
                           "    print(cur.description[0].type_code)\n");
    };
    // The first statement lets the server read the schema, and its printed type code becomes the
    // reference for an integer column.
    auto first = select("SELECT id FROM customers WHERE id = 1", 1);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const std::string integerType = first.output;
    EXPECT_NE(integerType, "25\n"); // typed as the schema declares it, not as text
    // Taken after the first statement, so only reads caused by the next twenty statements are
    // counted.
    std::size_t before = versionReads();
    EXPECT_EQ(select("SELECT id FROM customers WHERE id = 2", 20).output, integerType);
    // Twenty more statements in a new session must add no schema_version reads, because the schema
    // is already held.
    EXPECT_EQ(versionReads(), before) << serve->output();

    // Another session's CREATE TABLE, then an empty result: only the schema can type it.
    ASSERT_EQ(psql(port, "CREATE TABLE tags (note TEXT, n INTEGER)").exitCode, 0);
    // tags is empty, so no value of n exists to type the column from. The integer type code must
    // therefore come from another session's schema change.
    EXPECT_EQ(select("SELECT n FROM tags WHERE n > 0", 1).output, integerType);

    // The shell creates a table without going through the server, and \dt must list it straight
    // away.
    sqlite(db, "CREATE TABLE made_elsewhere (x INTEGER)");
    auto listed = psql(port, "\\dt", "");
    EXPECT_NE(listed.output.find("made_elsewhere"), std::string::npos) << listed.output;
}

// psql reads the answers to its describe queries by column position, so each must have
// the columns it asks for; the printed tables come from the file's schema.
TEST_F(Translation, PsqlDescribesATable) {
    auto serve = start();
    // "\d NOTES" must find notes despite the case, and "\d public.customers" accepts the schema
    // prefix. Defaults appear as declared: 1 for qty and '2024-01-01'::date for joined.
    const PsqlCase cases[] = {
        {"\\d order_lines", "Table \"public.order_lines\"\n"
                            "Column|Type|Collation|Nullable|Default\n"
                            "order_id|integer||not null|\n"
                            "line_no|integer||not null|\n"
                            "qty|integer||not null|1\n"
                            "price|double precision|||\n"
                            "Indexes:\n"
                            "    \"order_lines_pkey\" PRIMARY KEY, btree (order_id, line_no)\n"},
        {"\\d public.customers", "Table \"public.customers\"\n"
                                 "Column|Type|Collation|Nullable|Default\n"
                                 "id|integer||not null|\n"
                                 "name|text||not null|\n"
                                 "joined|date|||'2024-01-01'::date\n"
                                 "Indexes:\n"
                                 "    \"customers_pkey\" PRIMARY KEY, btree (id)\n"},
        {"\\d NOTES",
         "Table \"public.notes\"\nColumn|Type|Collation|Nullable|Default\nbody|text|||\n"},
        {"\\d", "List of relations\nSchema|Name|Type|Owner\npublic|customers|table|any\n"
                "public|notes|table|any\npublic|order_lines|table|any\n(3 rows)\n"},
    };
    for (const auto& c : cases) {
        auto r = psql(port, c.sql, "-A");
        EXPECT_EQ(r.exitCode, 0) << c.sql << "\n" << r.output;
        EXPECT_EQ(r.output, c.expected) << c.sql;
    }
    // \d+ adds storage and the other verbose columns.
    auto verbose = psql(port, "\\d+ order_lines", "-A");
    EXPECT_EQ(verbose.exitCode, 0) << verbose.output;
    // With \d+, qty's row gains the storage cell plain followed by three empty verbose cells.
    EXPECT_NE(verbose.output.find("qty|integer||not null|1|plain|||\n"), std::string::npos)
        << verbose.output;
    auto missing = psql(port, "\\d nosuch", "-A");
    EXPECT_EQ(missing.exitCode, 1) << missing.output;
    // For an unknown relation, psql exits with 1 and prints its own message.
    EXPECT_NE(missing.output.find("Did not find any relation named \"nosuch\"."), std::string::npos)
        << missing.output;
}

TEST_F(Translation, Psycopg3DefaultModeSelectsAndCommitsAnInsert) {
    auto serve = start();
    // Not autocommit: psycopg sends BEGIN before the select.
    auto r = psycopg(port, dir / "client.py",
                     "    assert not c.autocommit\n"
                     "    print(c.execute('SELECT name FROM public.customers "
                     "ORDER BY id').fetchall())\n"
                     "    c.execute('INSERT INTO notes (body) VALUES (%s)', (\"it's kept\",))\n"
                     "    c.commit()\n"
                     "    print(c.info.transaction_status.name)\n");
    // psycopg sends "it's kept" as a parameter, so the apostrophe travels inside a bound value
    // rather than in the SQL text.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The IDLE status printed after commit shows the server reported no open transaction.
    EXPECT_EQ(r.output, "[('Ann',), ('Bob',)]\nIDLE\n");
    // Reading through the shell shows the committed insert reached the file.
    EXPECT_EQ(sqlite(db, "SELECT body FROM notes"), "it's kept\n");
}

} // namespace
