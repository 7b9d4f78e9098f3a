// What reaches a sqlite3 shell for a statement: one line of SQL except inside literals, or a
// refusal. The real shell's reading of these texts is exercised by the backend tests and
// the shell fuzz test; these cases pin the rewrite itself.

#include "backends/ShellStatementGuard.h"

#include <gtest/gtest.h>
#include <string>

using quillhaven::ShellStatementGuard::check;

namespace {

// One rewrite case, shared by the first and last rewrite tests; name is only shown through
// SCOPED_TRACE, so a failure says which case broke.
struct Case {
    const char* name;
    // A std::string rather than a const char* so the NUL case can hold its zero byte:
    // std::string("SELECT 1\0", 9) keeps nine bytes, where a C string would stop at eight.
    std::string sql;
    std::string text;    // expected text when sent
    std::string refusal; // expected start of the refusal, empty when sent
};

} // namespace

// Sent text always ends in one ";" and a line feed, after trailing semicolons and blanks are
// dropped. Outside literals, each line break and each comment becomes one space, so "SELECT 1 --
// note\n+ 1" gives "SELECT 1" plus three spaces (the blank, the comment, the line feed) and then
// "+ 1". A trailing line comment disappears along with its space. Inside string literals, double
// quotes and brackets, line breaks stay as typed.
TEST(ShellStatementGuard, RewritesToSingleLineSQLOrRefuses) {
    // These are only the opening words of the refusals, compared with starts_with, so the rest of
    // each message may add detail.
    const std::string dot = "a line starting with \".\"";
    const std::string incomplete = "the statement is incomplete";
    // Refusals come where a line starting with "." would still reach the shell, even after
    // comment-only lines or after a finished statement. They also come where a literal, quoted
    // name, block comment or trigger BEGIN is left unclosed, and for a NUL byte.
    const Case cases[] = {
        {"plain", "SELECT 1", "SELECT 1;\n", ""},
        {"trailing semicolons and space", "SELECT 1;;  \n", "SELECT 1;\n", ""},
        {"line breaks become spaces", "SELECT 1\nAS a,\r\n2 AS b", "SELECT 1 AS a,  2 AS b;\n", ""},
        {"line comment", "SELECT 1 -- note\n+ 1", "SELECT 1   + 1;\n", ""},
        {"trailing line comment", "SELECT 1 AS v -- .shell x", "SELECT 1 AS v;\n", ""},
        {"block comment spanning lines", "SELECT /* a\n.trace x\n*/ 2", "SELECT   2;\n", ""},
        {"comment-only lines before a dot line", "/*\n*/\n.trace /tmp/x\nSELECT 1", "", dot},
        {"read-only variant of the comment trick", "SELECT 1;\n/*\n*/\n.trace /tmp/x\nSELECT 2", "",
         dot},
        {"comment then .mode", "--\n.mode csv\nSELECT 1", "", dot},
        {"a line inside a literal stays", "SELECT 'a\n.shell x\n' AS v",
         "SELECT 'a\n.shell x\n' AS v;\n", ""},
        {"quoted names keep their line breaks", "SELECT 1 AS \"a\nb\", 2 AS [c\nd]",
         "SELECT 1 AS \"a\nb\", 2 AS [c\nd];\n", ""},
        {"doubled quotes do not end a literal", "SELECT 'it''s\n-- no comment' AS v",
         "SELECT 'it''s\n-- no comment' AS v;\n", ""},
        {"comment markers inside a literal are data", "SELECT '/*' AS a, '--' AS b",
         "SELECT '/*' AS a, '--' AS b;\n", ""},
        {"dot line after a statement", "SELECT 1;\n.shell touch x", "", dot},
        {"hash line", "#'\n.trace x\n'", "", dot},
        {"unterminated literal", "SELECT 'x\n.print hi", "", incomplete},
        {"unterminated block comment", "SELECT 1 /* x", "", incomplete},
        {"unterminated quoted name", "SELECT \"x", "", incomplete},
        {"trigger without END", "CREATE TRIGGER t AFTER INSERT ON u BEGIN SELECT 1;", "",
         incomplete},
        {"trigger with END", "CREATE TRIGGER t AFTER INSERT ON u BEGIN\nSELECT 1;\nEND",
         "CREATE TRIGGER t AFTER INSERT ON u BEGIN SELECT 1; END;\n", ""},
        {"NUL", std::string("SELECT 1\0", 9), "", "the statement contains a NUL character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // check returns the text to send and an optional refusal; exactly one of them is expected
        // to matter in each case.
        auto input = check(c.sql);
        if (c.refusal.empty()) {
            // gtest streams *input.refusal only when the expectation fails, that is only when a
            // refusal is present, so the dereference never touches an empty optional.
            EXPECT_FALSE(input.refusal) << *input.refusal;
            EXPECT_EQ(input.text, c.text);
        } else {
            // ASSERT rather than EXPECT, so the dereference on the next line is never reached
            // without a refusal.
            ASSERT_TRUE(input.refusal);
            EXPECT_TRUE(input.refusal->starts_with(c.refusal)) << *input.refusal;
        }
    }
}

// Refusal messages are exact: the offending name in lowercase, with "()" for a function, or the
// keyword phrase, followed by " is not allowed through Quillhaven". Function names are matched in
// any case, through double quotes or brackets, and inside joins, subqueries and trigger bodies.
// ATTACH is found after another statement and under EXPLAIN QUERY PLAN, and VACUUM INTO is found
// across a line break.
TEST(ShellStatementGuard, RefusesWhatEndsASafeShell) {
    const std::pair<const char*, const char*> refused[] = {
        {"SELECT readfile('/etc/passwd')", "readfile()"},
        {"select WriteFile('/tmp/x', 'y')", "writefile()"},
        {"SELECT \"readfile\" ('x')", "readfile()"},
        {"SELECT [load_extension]('x.so')", "load_extension()"},
        {"SELECT edit('x')", "edit()"},
        {"SELECT fts3_tokenizer('simple')", "fts3_tokenizer()"},
        {"SELECT * FROM a JOIN b ON readfile(b.x) IS NULL", "readfile()"},
        {"SELECT (SELECT max(readfile(name)) FROM t)", "readfile()"},
        {"CREATE TRIGGER t AFTER INSERT ON u BEGIN SELECT writefile('x', 'y'); END", "writefile()"},
        {"ATTACH 'other.db' AS o", "ATTACH"},
        {"attach database 'x' as y", "ATTACH"},
        {"SELECT 1; ATTACH 'x' AS y", "ATTACH"},
        {"EXPLAIN QUERY PLAN ATTACH 'x' AS y", "ATTACH"},
        {"VACUUM INTO '/tmp/copy.db'", "VACUUM INTO"},
        {"vacuum main\ninto '/tmp/copy.db'", "VACUUM INTO"},
    };
    for (const auto& [sql, what] : refused) {
        SCOPED_TRACE(sql);
        auto input = check(sql);
        ASSERT_TRUE(input.refusal);
        // Comparing the whole message pins both the reported name and its spelling, for example
        // WriteFile reported as writefile().
        EXPECT_EQ(*input.refusal, std::string(what) + " is not allowed through Quillhaven");
    }
    // The same names as tables, columns, text or comments are ordinary SQL.
    for (const char* sql : {
             "CREATE TABLE edit(a, attach)",
             "INSERT INTO edit(a) VALUES ('readfile(x)')",
             "CREATE INDEX i ON edit(a)",
             "CREATE TABLE IF NOT EXISTS main.edit(a)",
             "WITH edit(a) AS (SELECT 1) SELECT a FROM edit",
             "SELECT readfile FROM t -- readfile('x')",
             "VACUUM",
             "SELECT 'ATTACH x' AS v",
         }) {
        // Here the same names stand as a table, a column, a CTE, text or a trailing comment, so
        // check must tell a call from a name that is merely followed by "("; VACUUM without INTO
        // is allowed.
        SCOPED_TRACE(sql);
        auto input = check(sql);
        EXPECT_FALSE(input.refusal) << *input.refusal;
    }
}

TEST(ShellStatementGuard, LetsOnlyKnownFunctionsTablesAndPragmasThrough) {
    // A call is found even when its name is a string literal, schema-qualified, the right side of
    // IN, or buried in a DEFAULT, a generated column, FILTER, NOT or a later CTE. For sha3_query
    // only the outer call is reported, since its argument is text. Names are lowercased in the
    // message, so Query_Only becomes query_only.
    const std::pair<const char*, const char*> refused[] = {
        {"SELECT CAST(data AS TEXT) FROM fsdir('/etc/passwd')", "fsdir()"},
        {"SELECT sha3_query('SELECT edit(''x'', ''touch /tmp/p; true'')')", "sha3_query()"},
        {"SELECT \"sha3_query\"('SELECT 1')", "sha3_query()"},
        {"SELECT name FROM fsdir WHERE name = '/etc/passwd'", "fsdir"},
        {"SELECT * FROM main.fsdir('/')", "fsdir()"},
        {"SELECT * FROM 'fsdir'('/')", "fsdir()"},
        {"SELECT * FROM t, 'zipfile' WHERE name = 'x.zip'", "zipfile"},
        {"SELECT * FROM t, zipfile('/tmp/a.zip') AS z", "zipfile()"},
        {"SELECT 1 WHERE '/etc' IN fsdir('/')", "fsdir()"},
        {"SELECT sqlar_uncompress(data, sz) FROM sqlar", "sqlar_uncompress()"},
        {"SELECT shell_escape_crnl(x) FROM t", "shell_escape_crnl()"},
        {"SELECT no_such_function(1)", "no_such_function()"},
        {"SELECT count(*) FILTER (WHERE readfile(x) IS NULL) FROM t", "readfile()"},
        {"CREATE TABLE t(a DEFAULT (readfile('x')))", "readfile()"},
        {"CREATE TABLE t(a TEXT AS (edit('x')))", "edit()"},
        {"CREATE TABLE t AS SELECT coalesce(1, NOT fsdir('/')) AS a", "fsdir()"},
        {"CREATE VIEW v AS SELECT * FROM fsdir('/')", "fsdir()"},
        {"CREATE VIRTUAL TABLE v USING fsdir", "fsdir"},
        {"CREATE VIRTUAL TABLE v USING zipfile('/tmp/z.zip')", "zipfile"},
        {"WITH a AS (SELECT 1), b(x) AS (SELECT writefile('x', 'y')) SELECT * FROM b",
         "writefile()"},
        {"UPDATE sqlite_dbpage SET data = zeroblob(4096) WHERE pgno = 1", "sqlite_dbpage"},
        {"SELECT * FROM pragma_journal_mode", "pragma_journal_mode"},
        {"PRAGMA journal_mode = OFF", "PRAGMA journal_mode"},
        {"PRAGMA locking_mode = EXCLUSIVE", "PRAGMA locking_mode"},
        {"pragma Query_Only", "PRAGMA query_only"},
        {"PRAGMA user_version = 7", "setting PRAGMA user_version"},
        {"PRAGMA user_version(7)", "setting PRAGMA user_version"},
        {"PRAGMA main.schema_version = 1", "setting PRAGMA schema_version"},
        {"SELECT 1; PRAGMA foreign_keys = OFF", "setting PRAGMA foreign_keys"},
    };
    for (const auto& [sql, what] : refused) {
        SCOPED_TRACE(sql);
        auto input = check(sql);
        ASSERT_TRUE(input.refusal);
        EXPECT_EQ(*input.refusal, std::string(what) + " is not allowed through Quillhaven");
    }
    // Names before "(" that are tables, columns, types, CTEs or keywords, and the calls
    // Quillhaven itself makes.
    for (const char* sql : {
             "INSERT INTO t(a, b) VALUES (1, 2)",
             "INSERT INTO main.t (a) VALUES(abs(-1)) ON CONFLICT (a) DO UPDATE SET (a, b) = "
             "(excluded.a, 2)",
             "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, key varchar(10) UNIQUE, "
             "v TEXT DEFAULT (datetime('now')) CHECK (length(v) < 10), g AS (upper(v)), "
             "p REFERENCES u(id), n NUMERIC(10, 2), UNIQUE (key, v), FOREIGN KEY (p) "
             "REFERENCES u(id))",
             "ALTER TABLE t ADD COLUMN key varchar(20)",
             "CREATE INDEX i ON t(a, lower(b))",
             "CREATE VIEW v(a) AS SELECT 1",
             "CREATE VIRTUAL TABLE f USING fts5(a, b)",
             "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3), "
             "d(m) AS MATERIALIZED (SELECT n FROM c) SELECT CAST(m AS varchar(10)), "
             "EXISTS (SELECT 1) FROM d",
             "SELECT row_number() OVER (PARTITION BY a), count(*) FILTER (WHERE a > 1) "
             "FROM t JOIN u USING (id) WHERE (a, b) IN (VALUES (1, 2)) AND a IN (1, 2)",
             "SELECT * FROM json_each('[1]'), generate_series(1, 3), pragma_table_info('t') p",
             "SELECT p.name FROM sqlite_master m JOIN pragma_table_xinfo(m.name) p",
             "SELECT replace(a, 'x', 'y') LIKE 'a%', like('a', 'b'), sha3('x') FROM t",
             "SELECT 'fsdir' AS name, 'readfile(x)' AS v",
             "SELECT RAISE(IGNORE)",
             "PRAGMA table_info(\"t\")",
             "PRAGMA main.index_list('t')",
             "PRAGMA schema_version",
             "PRAGMA foreign_keys",
         }) {
        SCOPED_TRACE(sql);
        auto input = check(sql);
        // As above, the refusal is streamed only on failure, when it exists.
        EXPECT_FALSE(input.refusal) << *input.refusal;
    }
}

// A string literal holding a carriage return, another control byte or DEL is split into quoted
// runs joined by char() calls and wrapped in parentheses. For example, 'a\r\nb' gives
// ('a'||char(13,10)||'b'): one char() per run of such bytes, with their codes in order. A literal
// made only of such bytes leaves just (char(13)). Doubled quotes stay in their run, tab and line
// feed are left in place, and X'...' blobs are untouched.
TEST(ShellStatementGuard, SpellsOutBytesTheShellWouldChange) {
    // A quoted name cannot be built from char() calls, so a carriage return in one is refused
    // instead of rewritten.
    const Case cases[] = {
        {"CR LF", "SELECT 'a\r\nb'", "SELECT ('a'||char(13,10)||'b');\n", ""},
        {"only controls", "VALUES ('\r')", "VALUES ((char(13)));\n", ""},
        {"other controls and DEL", "SELECT 'x\x01\x7fy'", "SELECT ('x'||char(1,127)||'y');\n", ""},
        {"doubled quotes stay", "SELECT 'it''s\r'", "SELECT ('it''s'||char(13));\n", ""},
        {"tab and line feed arrive as they are", "SELECT 'a\tb\nc'", "SELECT 'a\tb\nc';\n", ""},
        {"blob literal", "SELECT X'0D0A'", "SELECT X'0D0A';\n", ""},
        {"default", "CREATE TABLE t(a DEFAULT 'x\r\n')",
         "CREATE TABLE t(a DEFAULT ('x'||char(13,10)));\n", ""},
        {"quoted name with CR LF", "SELECT 1 AS \"a\r\nb\"", "",
         "a quoted name holding a carriage return"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = check(c.sql);
        if (c.refusal.empty()) {
            EXPECT_FALSE(input.refusal) << *input.refusal;
            EXPECT_EQ(input.text, c.text);
        } else {
            ASSERT_TRUE(input.refusal);
            // Only the start of the refusal is pinned, so the message may go on to explain.
            EXPECT_TRUE(input.refusal->starts_with(c.refusal)) << *input.refusal;
        }
    }
}
