// The catalog queries schema tools send (Django's inspectdb, peewee's pwiz, PyGreSQL, DBD::Pg,
// psqlODBC), in the forms they use, answered as PostgreSQL 15 answers them for the same schema
// (recorded from a throwaway cluster holding the bookshop below).

#include "TranslationTestSupport.h"
#include "translation/QueryInterceptor.h"

#include <gtest/gtest.h>

using quillhaven::QueryInterceptor::check;
using translationtest::renderRows;

namespace {

// Builds the schema the expected rows describe: authors, and books with a foreign key to authors.
// It adds a plain index on books.title, a unique index on authors.name, and a view. Every test
// calls this, so each one starts from a fresh backend holding only this schema.
std::unique_ptr<testsupport::InProcessSQLiteBackend> bookshop() {
    auto backend = std::make_unique<testsupport::InProcessSQLiteBackend>();
    backend->execute(R"(
        CREATE TABLE authors (id INTEGER PRIMARY KEY, name VARCHAR(80) NOT NULL, born DATE);
        CREATE TABLE books (id INTEGER PRIMARY KEY,
                            author_id INTEGER NOT NULL REFERENCES authors (id),
                            title TEXT NOT NULL, price NUMERIC(8,2), published BOOLEAN);
        CREATE INDEX books_title ON books (title);
        CREATE UNIQUE INDEX authors_name ON authors (name);
        CREATE VIEW cheap_books AS SELECT id, title FROM books WHERE price < 10;
    )");
    // The setup statements are dropped from the executed log. Tests that inspect the log, such as
    // the COMMENT ON one, then see only what the query under test sent.
    backend->executed.clear();
    return backend;
}

// One parameter of the suite: a label, the query in the form a tool sends it, and the expected
// rows in order.
struct ToolCase {
    const char* what;
    const char* sql;
    std::vector<std::string> rows; // each row rendered by translationtest::render
};

// gtest prints a parameter through PrintTo. Printing only the label keeps the long SQL and the row
// lists out of test names and failure reports.
void PrintTo(const ToolCase& c, std::ostream* os) {
    *os << c.what;
}

class ToolCatalogQueries : public testing::TestWithParam<ToolCase> {};

// Every case must be intercepted and answered without an error. The rows are compared as rendered
// strings, so both the order of rows and the kind of each cell (quoted text, bare number, NULL)
// must match.
TEST_P(ToolCatalogQueries, AnswerAsPostgreSQL15) {
    auto backend = bookshop();
    auto answer = check(GetParam().sql, *backend);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->error) << answer->error->message;
    EXPECT_EQ(renderRows(*answer), GetParam().rows);
}

// Expected rows use render's format: "'books_pkey' 'id'" is two text cells, "2 0 1" is three
// integers, and NULL marks an absent value. An empty list expects no rows. The primary-key indexes
// books_pkey and authors_pkey appear even though the schema never names them. For example, the
// first case expects key 2 because authors_name indexes name, the second column of authors.
const ToolCase toolCases[] = {
    {"unnest of two arrays with ordinality, read through SELECT * of a subquery",
     "SELECT idx.key, idx.option, idx.arridx FROM (SELECT * FROM pg_index i, "
     "unnest(i.indkey, i.indoption) WITH ORDINALITY koi(key, option, arridx)) idx "
     "WHERE idx.indexrelid = 'authors_name'::regclass",
     {"2 0 1"}},
    {"generate_subscripts in FROM inside ARRAY() reading the outer query",
     "SELECT i.relname, array_to_string(ARRAY(SELECT pg_get_indexdef(idx.indexrelid, k + 1, "
     "TRUE) FROM generate_subscripts(idx.indkey, 1) AS k ORDER BY k), ',') FROM pg_index idx "
     "JOIN pg_class i ON i.oid = idx.indexrelid JOIN pg_class t ON t.oid = idx.indrelid "
     "WHERE t.relname = 'books' ORDER BY 1",
     {"'books_pkey' 'id'", "'books_title' 'title'"}},
    {"unnest with ordinality in ARRAY() joined to the catalog",
     "SELECT c.conname, array(SELECT attname FROM unnest(c.conkey) WITH ORDINALITY "
     "cols(colid, arridx) JOIN pg_attribute AS ca ON cols.colid = ca.attnum "
     "WHERE ca.attrelid = c.conrelid ORDER BY cols.arridx) FROM pg_constraint c "
     "WHERE c.conrelid = 'books'::regclass ORDER BY 1",
     {"'books_author_id_fkey' '{author_id}'", "'books_pkey' '{id}'"}},
    {"generate_series in a target list",
     "SELECT conname, generate_series(array_lower(conkey, 1), array_upper(conkey, 1)) AS i "
     "FROM pg_constraint WHERE contype = 'f'",
     {"'books_author_id_fkey' 1"}},
    {"NOT SIMILAR TO with an escape character",
     "SELECT nspname FROM pg_namespace WHERE nspname NOT SIMILAR TO "
     "'pg/_%|information/_schema' ESCAPE '/' ORDER BY 1",
     {"'public'"}},
    {"SIMILAR TO with a group",
     "SELECT relname FROM pg_class WHERE relname SIMILAR TO '(author|book)s' ORDER BY 1",
     {"'authors'", "'books'"}},
    {"SIMILAR TO reads a dot as itself",
     "SELECT relname FROM pg_class WHERE relname SIMILAR TO 'authors.name'",
     {}},
    {"a name computed as text cast to regclass",
     "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
     "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = quote_ident('authors')::regclass "
     "AND i.indisprimary",
     {"'id'"}},
    {"CASE on a boolean column with quoted literals",
     "SELECT attname, CASE attnotnull WHEN 't' THEN 0 ELSE 1 END FROM pg_attribute "
     "WHERE attrelid = 'books'::regclass AND attnum > 0 ORDER BY attnum",
     {"'id' 0", "'author_id' 0", "'title' 0", "'price' 1", "'published' 1"}},
    {"index properties; a column past the index's is NULL",
     "SELECT pg_index_column_has_property('authors_name'::regclass, 1, 'asc'), "
     "pg_index_column_has_property('authors_name'::regclass, 1, 'desc'), "
     "pg_index_column_has_property('authors_name'::regclass, 2, 'asc'), "
     "pg_index_has_property('authors_name'::regclass, 'clusterable'), "
     "pg_indexam_has_property(403, 'can_order')",
     {"true false NULL true true"}},
    {"the columns each constraint uses",
     "SELECT table_name, column_name, constraint_name FROM "
     "information_schema.constraint_column_usage WHERE table_schema = 'public' ORDER BY 3",
     {"'authors' 'id' 'authors_pkey'", "'authors' 'id' 'books_author_id_fkey'",
      "'books' 'id' 'books_pkey'"}},
    {"the tables each constraint uses",
     "SELECT table_name, constraint_name FROM information_schema.constraint_table_usage "
     "WHERE table_schema = 'public' ORDER BY 2",
     {"'authors' 'authors_pkey'", "'authors' 'books_author_id_fkey'", "'books' 'books_pkey'"}},
    {"what a foreign key depends on",
     "SELECT refobjid::regclass, refobjsubid, deptype FROM pg_depend "
     "WHERE classid = 'pg_constraint'::regclass AND objid = "
     "(SELECT oid FROM pg_constraint WHERE conname = 'books_author_id_fkey') ORDER BY 1, 2",
     {"'authors' 1 'n'", "'authors_pkey' 0 'n'", "'books' 2 'a'"}},
    {"an int2vector cast to an array, as DBeaver reads index keys",
     "SELECT c.relname, i.indkey::int[] AS keys FROM pg_index i JOIN pg_class c "
     "ON c.oid = i.indexrelid WHERE c.relnamespace = 2200 ORDER BY 1",
     {"'authors_name' '[0:0]={2}'", "'authors_pkey' '[0:0]={1}'", "'books_pkey' '[0:0]={1}'",
      "'books_title' '[0:0]={3}'"}},
    {"a subscript of a vector cast to an array counts from 0",
     "SELECT (i.indkey::int[])[0] FROM pg_index i WHERE i.indexrelid = 'authors_name'::regclass",
     {"2"}},
    {"no comments, through the functions and the relation",
     "SELECT obj_description('authors'::regclass, 'pg_class'), "
     "col_description('authors'::regclass, 1), (SELECT count(*) FROM pg_description "
     "WHERE objoid = 'authors'::regclass)",
     {"NULL NULL 0"}},
    // Sequelize, TypeORM and pg-structure.
    {"array_agg of no rows is NULL, not an empty array",
     "SELECT (SELECT array_agg(e.enumlabel) FROM pg_enum e) IS NULL",
     {"true"}},
    {"a table's system columns, numbered below zero",
     "SELECT attname, attnum, atttypid, attnotnull FROM pg_attribute "
     "WHERE attrelid = 'authors'::regclass AND attnum < 0 ORDER BY attnum",
     {"'tableoid' -6 26 true", "'cmax' -5 29 true", "'xmax' -4 28 true", "'cmin' -3 29 true",
      "'xmin' -2 28 true", "'ctid' -1 27 true"}},
    {"a view has no system columns",
     "SELECT count(*) FROM pg_attribute WHERE attrelid = 'cheap_books'::regclass AND attnum < 0",
     {"0"}},
    {"a function of one value in FROM", "SELECT * FROM current_schema()", {"'public'"}},
    {"a function of one value in FROM named by its alias",
     "SELECT s FROM current_schema() AS s",
     {"'public'"}},
    {"EXISTS over a SELECT of no columns",
     "SELECT EXISTS (SELECT FROM pg_class WHERE relname = 'books')",
     {"true"}},
    {"quoted, qualified type names and a relation read from its name, back as text",
     "SELECT ('\"pg_catalog\".\"int4\"')::regtype::text, 'authors'::regclass::text, "
     "'\"pg_catalog\".\"varchar\"'::regtype::oid",
     {"'integer' 'authors' 1043"}},
    {"information_schema quoted",
     "SELECT table_name FROM \"information_schema\".\"tables\" "
     "WHERE table_schema = 'public' ORDER BY 1",
     {"'authors'", "'books'", "'cheap_books'"}},
    {"left and right, also with negative counts",
     "SELECT left(relname, 3), right(relname, -2), left(relname, -1), right(relname, 9) "
     "FROM pg_class WHERE relname = 'books'",
     {"'boo' 'oks' 'book' 'books'"}},
    {"a trigger type masked with a bit string",
     "SELECT (12::int::bit(7) & b'0000100')::int, (3::int::bit(7) & b'0000100')::int "
     "FROM pg_class WHERE relname = 'books'",
     {"4 0"}},
    {"regexp_split_to_array",
     "SELECT regexp_split_to_array(relname, 'o+') FROM pg_class WHERE relname = 'books'",
     {"'{b,ks}'"}},
    {"a bare column of ON belongs to its own join, not to an item joined later (psqlODBC's "
     "foreign keys)",
     "SELECT a1.attname, c2.relname, cn.conname FROM ((((SELECT cn.oid, conrelid, conkey, "
     "confrelid, generate_series(array_lower(conkey, 1), array_upper(conkey, 1)) AS i "
     "FROM pg_constraint cn WHERE contype = 'f') ref INNER JOIN pg_class c1 "
     "ON c1.oid = ref.conrelid) INNER JOIN pg_attribute a1 ON a1.attrelid = c1.oid "
     "AND a1.attnum = conkey[i]) INNER JOIN pg_class c2 ON c2.oid = ref.confrelid) "
     "LEFT OUTER JOIN pg_constraint cn ON cn.conrelid = ref.confrelid AND cn.contype = 'p'",
     {"'author_id' 'authors' 'authors_pkey'"}},
    {"regexp_matches in FROM reading the outer query",
     "SELECT (SELECT m[1] FROM regexp_matches(c.relname, '^(.)o(.)') AS m) FROM pg_class c "
     "WHERE relname = 'books'",
     {"'b'"}},
};

// Instantiates one test per element of toolCases, each labelled through PrintTo.
INSTANTIATE_TEST_SUITE_P(Tools, ToolCatalogQueries, testing::ValuesIn(toolCases));

// Covers the two ways a query builds a list of names, ARRAY(subquery) and array_agg. Each must
// describe its single column with the array type, not the element type.
TEST(ToolCatalogQueries, ArraysOfNamesAreDescribedAsArrays) {
    // Drivers turn a column into a list only when its type is an array.
    auto backend = bookshop();
    for (const char* sql :
         {"SELECT array(SELECT attname FROM pg_attribute WHERE attrelid = 'books'::regclass)",
          "SELECT array_agg(attname ORDER BY attnum) FROM pg_attribute "
          "WHERE attrelid = 'books'::regclass"}) {
        SCOPED_TRACE(sql);
        auto answer = check(sql, *backend);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->error) << answer->error->message;
        // Exactly one column is required, so columns[0] below is the array itself. The rows are
        // not checked here, only the column's type.
        ASSERT_EQ(answer->columns.size(), 1u);
        // name[], as PostgreSQL describes it (Sequelize reads it as text and parses it).
        EXPECT_EQ(answer->columns[0].typeOID, 1003);
    }
}

// The star expands into pg_index's own columns between relname and keys. The checks confirm that
// types follow the expanded positions: column 1 is indexrelid with its expected type, column 2
// follows it, and the last column is keys with the OID expected for the int[] cast.
TEST(ToolCatalogQueries, TypesAfterAStarStayWithTheirColumns) {
    // DBeaver reads pg_index's columns and then the keys as an integer array.
    auto backend = bookshop();
    auto answer = check("SELECT c.relname, i.*, i.indkey::int[] AS keys FROM pg_index i "
                        "JOIN pg_class c ON c.oid = i.indexrelid",
                        *backend);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->error) << answer->error->message;
    // More than three columns proves that the star expanded. Otherwise columns[2] and back() could
    // be the same column.
    ASSERT_GT(answer->columns.size(), 3u);
    EXPECT_EQ(answer->columns[1].name, "indexrelid");
    EXPECT_EQ(answer->columns[1].typeOID, 26);
    EXPECT_EQ(answer->columns[2].typeOID, 26);
    EXPECT_EQ(answer->columns.back().name, "keys");
    EXPECT_EQ(answer->columns.back().typeOID, 1007);
}

// Here the SIMILAR TO pattern is a column, so it is known only row by row. Unlike the constant
// patterns in toolCases, it must be refused with 0A000, and the message must name SIMILAR TO.
TEST(ToolCatalogQueries, ASimilarToPatternKnownOnlyAtRunTimeIsRefusedByName) {
    auto backend = bookshop();
    auto answer = check("SELECT relname FROM pg_class WHERE relname SIMILAR TO relname", *backend);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->sqlState, "0A000");
    EXPECT_NE(answer->error->message.find("SIMILAR TO"), std::string::npos)
        << answer->error->message;
}

// Both the upper-case and the lower-case spelling must get the same fixed refusal.
TEST(ToolCatalogQueries, CommentOnIsRefusedPlainly) {
    auto backend = bookshop();
    for (const char* sql :
         {"COMMENT ON TABLE authors IS 'people'", "comment on column books.title is 'the title'"}) {
        SCOPED_TRACE(sql);
        auto answer = check(sql, *backend);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->error);
        EXPECT_EQ(answer->error->sqlState, "0A000");
        EXPECT_EQ(answer->error->message, "COMMENT is not supported: SQLite keeps no comments");
        // bookshop cleared the log, so an empty executed list shows that the refused statement
        // never reached SQLite.
        EXPECT_TRUE(backend->executed.empty());
    }
}

} // namespace
