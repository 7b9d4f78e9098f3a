/*
 * Drives rewriteForSQLite from tables of named cases, each comparing the whole output string. One
 * table holds statements that must come back unchanged; another holds statements that must change:
 * PostgreSQL transaction control, the public schema prefix, :: casts, DEFAULT in VALUES, AS TABLE,
 * quote_ident, STRING_AGG, ILIKE, now(), TRUE and FALSE. Across both tables, text inside literals,
 * quoted identifiers and comments is never touched. A roughly ten-kilobyte INSERT checks that the
 * rewrite stays exact at that size. A final test runs rewritten statements on an in-process SQLite
 * database to show that SQLite accepts them and that they keep string contents.
 */
#include "translation/SQLRewriter.h"

#include "TranslationTestSupport.h"

#include <gtest/gtest.h>
#include <string>

using quillhaven::rewriteForSQLite;

namespace {

// One table entry; name becomes the gtest case suffix, so it must use only letters, digits and
// underscores and be unique within its instantiation.
struct RewriteCase {
    const char* name;
    std::string input;
    // Left empty in the unchanged table and filled in by unchangedCases.
    std::string expected;
};

// gtest calls this to print a parameter in failure output, so a failing case shows its name rather
// than the raw struct.
void PrintTo(const RewriteCase& c, std::ostream* os) {
    *os << c.name;
}

class Rewrite : public testing::TestWithParam<RewriteCase> {};

// Compares the full rewritten string, so any stray or missing space fails the case.
TEST_P(Rewrite, GivesSQLiteText) {
    EXPECT_EQ(rewriteForSQLite(GetParam().input), GetParam().expected);
}

// Statements no rule touches must come back byte for byte.
const RewriteCase unchanged[] = {
    {"plain_select", "SELECT id, name FROM users WHERE id = 1", ""},
    {"odd_spacing_and_unicode", "  select\t*\nfrom  \"Ünïcode\"  where x = 'é' ;  ", ""},
    {"no_boundary_before_public", "SELECT * FROM republic.x JOIN my_public.y ON 1", ""},
    {"literals_keep_casts_and_params", "SELECT 'a::b', '$1'", ""},
    {"literal_with_public_prefix", "SELECT 'public.users', 'x''public.y'", ""},
    {"literal_with_default_and_as_table", "INSERT INTO t VALUES ('(DEFAULT)', ' AS TABLE x')", ""},
    {"identifier_with_cast_text", "SELECT \"a::int\", `b::int`, [c::int] FROM t", ""},
    {"comments_keep_rules", "SELECT 1 -- public.t::int STRING_AGG\n/* quote_ident(x) */", ""},
    {"literal_public_in_double_quotes", "SELECT '\"public\".users'", ""},
    {"longer_identifier_ending_in_public", "SELECT * FROM \"my\"\"public\".t", ""},
    {"default_in_column_definition", "CREATE TABLE t (a INTEGER DEFAULT 0, b TEXT)", ""},
    // SQLite's own syntax PostgreSQL's grammar rejects passes as written.
    {"sqlite_only_text", "SELECT x FROM t WHERE y GLOB 'a*' AND z::int", ""},
    {"quote_ident_unclosed", "SELECT quote_ident(name FROM t", ""},
    {"quote_ident_in_literal", "SELECT 'quote_ident(x)'", ""},
    {"unterminated_literal", "SELECT 'public.x::int", ""},
    // Transaction statements SQLite reads itself, or whose meaning it lacks, stay.
    {"rollback_to_savepoint", "ROLLBACK TO SAVEPOINT s1", ""},
    {"savepoint", "SAVEPOINT s1", ""},
    {"begin_read_only", "BEGIN READ ONLY", ""},
    {"commit_and_chain", "COMMIT AND CHAIN", ""},
};

// Copies each unchanged entry and sets expected to its input, so that table never has to spell a
// statement twice; "plain_select" expects "SELECT id, name FROM users WHERE id = 1" back byte for
// byte.
std::vector<RewriteCase> unchangedCases() {
    std::vector<RewriteCase> cases;
    for (auto c : unchanged) {
        c.expected = c.input;
        cases.push_back(c);
    }
    return cases;
}

// The name generator gives test names such as Unchanged/Rewrite.GivesSQLiteText/plain_select.
INSTANTIATE_TEST_SUITE_P(Unchanged, Rewrite, testing::ValuesIn(unchangedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The expected strings pin exact spacing. A DEFAULT directly after "(" or "," becomes " NULL", as
// in "(DEFAULT,DEFAULT)" giving "( NULL, NULL)", and after a space it becomes "NULL". Removing
// quote_ident keeps the inner text with its spaces, so "quote_ident( b )" leaves " b ". Removing a
// cast takes the whole type name, including words, precision, a schema prefix and array brackets.
const RewriteCase rewritten[] = {
    // PostgreSQL's transaction control in the spelling SQLite accepts.
    {"begin_plain", "  begin ;", "BEGIN"},
    {"begin_work", "BEGIN WORK", "BEGIN"},
    {"begin_isolation_level", "BEGIN ISOLATION LEVEL REPEATABLE READ, READ WRITE", "BEGIN"},
    {"start_transaction", "start transaction isolation level serializable;;", "BEGIN"},
    {"begin_sqlite_mode", "begin immediate transaction", "BEGIN IMMEDIATE"},
    {"commit_work", "COMMIT WORK", "COMMIT"},
    {"end_transaction", "end transaction", "COMMIT"},
    {"commit_and_no_chain", "COMMIT AND NO CHAIN", "COMMIT"},
    {"abort", "ABORT", "ROLLBACK"},
    {"rollback_work", "rollback work;", "ROLLBACK"},
    {"quoted_public_prefix", "SELECT * FROM \"public\".\"users\"", "SELECT * FROM \"users\""},
    {"quoted_public_spaced_dot", "SELECT * FROM \"public\" . users", "SELECT * FROM users"},
    {"quoted_public_is_case_sensitive", "SELECT * FROM \"Public\".users",
     "SELECT * FROM \"Public\".users"},
    {"unquoted_public_any_case", "SELECT * FROM Public.Orders", "SELECT * FROM Orders"},
    {"unquoted_public_spaced_dot", "SELECT * FROM public . orders", "SELECT * FROM orders"},
    {"public_before_quoted_table", "SELECT * FROM public.\"Order Items\"",
     "SELECT * FROM \"Order Items\""},
    {"cast_on_literal", "SELECT '2024-01-01'::date", "SELECT '2024-01-01'"},
    {"cast_takes_the_whole_type_name",
     "SELECT x::timestamp with time zone, y::double precision, z::varchar(20), "
     "w::pg_catalog.int4, v::text[] FROM t",
     "SELECT x, y, z, w, v FROM t"},
    {"casts_in_code_only", "SELECT a::int, 'b::int', c::text", "SELECT a, 'b::int', c"},
    {"default_first_in_values", "INSERT INTO t VALUES (DEFAULT, 'a')",
     "INSERT INTO t VALUES ( NULL, 'a')"},
    {"default_last_in_values", "INSERT INTO t VALUES (1, DEFAULT)",
     "INSERT INTO t VALUES (1, NULL)"},
    {"default_lower_case_between_commas", "INSERT INTO t VALUES (1,default,2)",
     "INSERT INTO t VALUES (1, NULL,2)"},
    {"default_twice_in_a_row", "INSERT INTO t VALUES (DEFAULT,DEFAULT)",
     "INSERT INTO t VALUES ( NULL, NULL)"},
    {"default_next_to_literal", "INSERT INTO t VALUES ('DEFAULT',DEFAULT)",
     "INSERT INTO t VALUES ('DEFAULT', NULL)"},
    {"create_as_table", "CREATE TABLE t2 AS TABLE t1", "CREATE TABLE t2 AS SELECT * FROM t1"},
    {"quote_ident_simple", "SELECT quote_ident(name) FROM t", "SELECT name FROM t"},
    {"quote_ident_upper_nested", "SELECT QUOTE_IDENT(lower(name)) FROM t",
     "SELECT lower(name) FROM t"},
    {"quote_ident_twice", "SELECT quote_ident(a), quote_ident( b ) FROM t", "SELECT a,  b  FROM t"},
    {"quote_ident_nested_calls", "SELECT quote_ident(quote_ident(a))", "SELECT a"},
    {"quote_ident_paren_in_literal", "SELECT quote_ident(')') || x", "SELECT ')' || x"},
    {"string_agg_upper", "SELECT STRING_AGG(name, ', ') FROM t",
     "SELECT GROUP_CONCAT(name, ', ') FROM t"},
    {"string_agg_lower_not_in_literal", "SELECT string_agg(x, 'string_agg') FROM t",
     "SELECT group_concat(x, 'string_agg') FROM t"},
    {"mixed_case_string_agg", "SELECT String_Agg(x, ',') FROM t",
     "SELECT GROUP_CONCAT(x, ',') FROM t"},
    {"ilike", "SELECT * FROM t WHERE a ILIKE 'x%' OR b not ilike '%y'",
     "SELECT * FROM t WHERE a LIKE 'x%' OR b not like '%y'"},
    {"now_true_false", "UPDATE t SET at = now(), done = TRUE WHERE gone = false",
     "UPDATE t SET at = CURRENT_TIMESTAMP, done = 1 WHERE gone = 0"},
    // Literals PostgreSQL reads that a hand-written lexer would not: E'' with a quote after
    // a backslash, dollar quotes, nested comments.
    {"postgres_literals_untouched",
     "SELECT E'it\\'s public.x::int', $$ now() $$, /* a /* b */ true */ x::int FROM public.t",
     "SELECT E'it\\'s public.x::int', $$ now() $$, /* a /* b */ true */ x FROM t"},
    {"all_rules_together",
     "INSERT INTO \"public\".t SELECT STRING_AGG(quote_ident(c), ','), x::int, 'y::int' "
     "FROM public.u -- public.v::int",
     "INSERT INTO t SELECT GROUP_CONCAT(c, ','), x, 'y::int' FROM u -- public.v::int"},
};

// Same parameterised test under the prefix Rewritten, so names only need to be unique within this
// table.
INSTANTIATE_TEST_SUITE_P(Rewritten, Rewrite, testing::ValuesIn(rewritten),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds 500 tuples that each hold a literal containing "v::" and a DEFAULT. Each literal must
// survive intact, each DEFAULT must become NULL, and the leading public. must be dropped.
TEST(RewriteSize, TenKilobyteStatementWithManyLiteralsKeepsThemAll) {
    std::string input = "INSERT INTO public.t VALUES ";
    std::string expected = "INSERT INTO t VALUES ";
    for (int i = 0; i < 500; ++i) {
        // No separator before the first tuple, so i=0 adds "(0, 'v::0', DEFAULT)" and i=1 adds ",
        // (1, 'v::1', DEFAULT)". Because the DEFAULT follows a space, it becomes "NULL" with no
        // extra space, matching expected.
        std::string sep = i ? ", " : "";
        input += sep + "(" + std::to_string(i) + ", 'v::" + std::to_string(i) + "', DEFAULT)";
        expected += sep + "(" + std::to_string(i) + ", 'v::" + std::to_string(i) + "', NULL)";
    }
    EXPECT_EQ(rewriteForSQLite(input), expected);
}

} // namespace

namespace {

// Rewritten PostgreSQL statements run on a real SQLite database and do what the client
// meant, string contents included.
TEST(RewriteOnSQLite, PostgreSQLStatementsRunAfterRewrite) {
    // A real SQLite database, so each rewritten statement must be text SQLite actually accepts.
    testsupport::InProcessSQLiteBackend db;
    // Order matters: the table is created first, then filled, then copied with AS TABLE, and the
    // copy is what the final query reads.
    const char* statements[] = {
        "CREATE TABLE public.notes (id INTEGER PRIMARY KEY, body TEXT, day TEXT, n INT DEFAULT 7)",
        "INSERT INTO \"public\".\"notes\" (id, body, day, n) VALUES (1, 'a::b public.x', "
        "'2024-01-02'::date, DEFAULT)",
        "INSERT INTO public.notes VALUES (2, '$1 -- not a comment', '2024-01-03'::date, 1)",
        "CREATE TABLE public.copy AS TABLE public.notes",
    };
    // If execute throws on a statement, the test stops there and prints the original PostgreSQL
    // text.
    for (const char* sql : statements) ASSERT_NO_THROW(db.execute(rewriteForSQLite(sql))) << sql;

    // Becomes GROUP_CONCAT(body, '|') and SUM(n) over copy. The bodies still hold "::",
    // "public.x", "$1" and "--", which the rendered row must show unchanged.
    auto result = db.execute(rewriteForSQLite(
        "SELECT STRING_AGG(quote_ident(body), '|'), SUM(n::integer) FROM public.copy"));
    // Checked before rows.at(0) is read, so an empty result fails here instead of throwing.
    ASSERT_TRUE(result);
    // The DEFAULT value became NULL (SQLite has no such value), so only row 2 adds to SUM.
    EXPECT_EQ(translationtest::render(result->rows.at(0)), "'a::b public.x|$1 -- not a comment' 1");
}

} // namespace
