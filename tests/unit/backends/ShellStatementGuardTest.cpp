// What reaches a sqlite3 shell for a statement: one line of SQL except inside literals, or a
// refusal. The real shell's reading of these texts is exercised by the backend tests and
// the shell fuzz test; these cases pin the rewrite itself.

#include "backends/ShellStatementGuard.h"

#include <gtest/gtest.h>
#include <string>

using quillhaven::ShellStatementGuard::check;

namespace {

struct Case {
    const char* name;
    std::string sql;
    std::string text;    // expected text when sent
    std::string refusal; // expected start of the refusal, empty when sent
};

} // namespace

TEST(ShellStatementGuard, RewritesToSingleLineSQLOrRefuses) {
    const std::string dot = "a line starting with \".\"";
    const std::string incomplete = "the statement is incomplete";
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
        auto input = check(c.sql);
        if (c.refusal.empty()) {
            EXPECT_FALSE(input.refusal) << *input.refusal;
            EXPECT_EQ(input.text, c.text);
        } else {
            ASSERT_TRUE(input.refusal);
            EXPECT_TRUE(input.refusal->starts_with(c.refusal)) << *input.refusal;
        }
    }
}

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
        SCOPED_TRACE(sql);
        auto input = check(sql);
        EXPECT_FALSE(input.refusal) << *input.refusal;
    }
}
