// Catalog queries answered from the catalog mirror: each case is a client's own query and
// the rows PostgreSQL 15 gives for the same schema (OIDs are the mirror's: relations from
// 16384 in name order, then indexes, then constraints).

#include "TranslationTestSupport.h"
#include "translation/CatalogMirror.h"
#include "translation/CatalogQuery.h"
#include "translation/PgParser.h"
#include "translation/QueryInterceptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>

using quillhaven::QueryInterceptor::check;
using testing::ElementsAre;
using translationtest::renderRows;

namespace {

// customers 16384, orders 16385, v_names 16386; indexes customers_pkey 16387, orders_note
// 16388, orders_pkey 16389; the foreign key 16390.
std::unique_ptr<testsupport::InProcessSQLiteBackend> storeBackend() {
    // Only the shared store schema is loaded, so the OIDs are those listed above; cases that name
    // 16384 or 16385 directly depend on this.
    auto backend = std::make_unique<testsupport::InProcessSQLiteBackend>();
    backend->execute(translationtest::storeSchema);
    return backend;
}

// Expected rows are compared as a whole vector in order; an empty vector means the query returns
// no rows.
struct CatalogCase {
    const char* sql;
    std::vector<std::string> rows; // each row rendered by translationtest::render
};

// Prints the SQL when a case fails, found by argument-dependent lookup.
void PrintTo(const CatalogCase& c, std::ostream* os) {
    *os << c.sql;
}

class CatalogAnswers : public testing::TestWithParam<CatalogCase> {};

TEST_P(CatalogAnswers, RunTheClientsOwnQuery) {
    auto backend = storeBackend();
    auto answer = check(GetParam().sql, *backend);
    // An empty answer means check did not take the query, which fails every case here.
    ASSERT_TRUE(answer);
    EXPECT_EQ(renderRows(*answer), GetParam().rows);
    // The command tag counts the rows: two expected rows give "SELECT 2", and the hstore probe's
    // empty list gives "SELECT 0".
    EXPECT_EQ(answer->commandTag, "SELECT " + std::to_string(GetParam().rows.size()));
}

// Raw OIDs in these queries refer to this schema: 16384 is customers and 16385 is orders. The
// other cases reach tables by name or through ::regclass, so they keep working if the OIDs move.
const CatalogCase catalogCases[] = {
    // Projection, filters, joins, order and limit, as asked.
    {"SELECT table_name FROM information_schema.tables ORDER BY table_name DESC LIMIT 2",
     {"'v_names'", "'orders'"}},
    {"select table_name, table_type from information_schema.tables where table_type = 'VIEW'",
     {"'v_names' 'VIEW'"}},
    {"SELECT column_name, data_type, character_maximum_length, is_nullable, column_default "
     "FROM information_schema.columns WHERE table_name = 'orders' ORDER BY ordinal_position",
     {"'id' 'integer' NULL 'NO' NULL", "'customer_id' 'integer' NULL 'YES' NULL",
      "'note' 'character varying' 20 'YES' ''none'::character varying'",
      "'total' 'numeric' NULL 'YES' NULL"}},
    {"SELECT numeric_precision, numeric_scale FROM information_schema.columns "
     "WHERE table_name = 'orders' AND column_name = 'total'",
     {"10 2"}},
    {"SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
     "ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.relkind IN ('r', 'v')",
     {"3"}},
    // Set-returning functions as clients send them. SQLAlchemy 1.4's get_pk_constraint:
    {"SELECT a.attname FROM pg_attribute a JOIN (SELECT unnest(ix.indkey) attnum, "
     "generate_subscripts(ix.indkey, 1) ord FROM pg_index ix WHERE ix.indrelid = 16385 AND "
     "ix.indisprimary) k ON a.attnum=k.attnum WHERE a.attrelid = 16385 ORDER BY k.ord",
     {"'id'"}},
    // pgjdbc's getPrimaryKeys (_pg_expandarray and its fields) and getImportedKeys
    // (generate_series in FROM, array subscripts).
    {"SELECT        result.TABLE_CAT,        result.TABLE_SCHEM,        result.TABLE_NAME,  "
     "result.COLUMN_NAME,        result.KEY_SEQ,        result.PK_NAME FROM      (SELECT "
     "NULL AS TABLE_CAT, n.nspname AS TABLE_SCHEM,   ct.relname AS TABLE_NAME, a.attname AS "
     "COLUMN_NAME,   (information_schema._pg_expandarray(i.indkey)).n AS KEY_SEQ, "
     "ci.relname AS PK_NAME,   information_schema._pg_expandarray(i.indkey) AS KEYS, "
     "a.attnum AS A_ATTNUM FROM pg_catalog.pg_class ct   JOIN pg_catalog.pg_attribute a ON "
     "(ct.oid = a.attrelid)   JOIN pg_catalog.pg_namespace n ON (ct.relnamespace = n.oid)   "
     "JOIN pg_catalog.pg_index i ON ( a.attrelid = i.indrelid)   JOIN pg_catalog.pg_class "
     "ci ON (ci.oid = i.indexrelid) WHERE true  AND n.nspname = 'public' AND ct.relname = "
     "'orders' AND i.indisprimary  ) result where  result.A_ATTNUM = (result.KEYS).x  ORDER "
     "BY result.table_name, result.pk_name, result.key_seq",
     {"NULL 'public' 'orders' 'id' 1 'orders_pkey'"}},
    {"SELECT NULL::text AS PKTABLE_CAT, pkn.nspname AS PKTABLE_SCHEM, pkc.relname AS "
     "PKTABLE_NAME, pka.attname AS PKCOLUMN_NAME, NULL::text AS FKTABLE_CAT, fkn.nspname AS "
     "FKTABLE_SCHEM, fkc.relname AS FKTABLE_NAME, fka.attname AS FKCOLUMN_NAME, pos.n AS "
     "KEY_SEQ, CASE con.confupdtype  WHEN 'c' THEN 0 WHEN 'n' THEN 2 WHEN 'd' THEN 4 WHEN "
     "'r' THEN 1 WHEN 'p' THEN 1 WHEN 'a' THEN 3 ELSE NULL END AS UPDATE_RULE, CASE "
     "con.confdeltype  WHEN 'c' THEN 0 WHEN 'n' THEN 2 WHEN 'd' THEN 4 WHEN 'r' THEN 1 WHEN "
     "'p' THEN 1 WHEN 'a' THEN 3 ELSE NULL END AS DELETE_RULE, con.conname AS FK_NAME, "
     "pkic.relname AS PK_NAME, CASE  WHEN con.condeferrable AND con.condeferred THEN 5 WHEN "
     "con.condeferrable THEN 6 ELSE 7 END AS DEFERRABILITY  FROM  pg_catalog.pg_namespace "
     "pkn, pg_catalog.pg_class pkc, pg_catalog.pg_attribute pka,  pg_catalog.pg_namespace "
     "fkn, pg_catalog.pg_class fkc, pg_catalog.pg_attribute fka,  pg_catalog.pg_constraint "
     "con,  pg_catalog.generate_series(1, 32) pos(n),  pg_catalog.pg_class pkic WHERE "
     "pkn.oid = pkc.relnamespace AND pkc.oid = pka.attrelid AND pka.attnum = "
     "con.confkey[pos.n] AND con.confrelid = pkc.oid  AND fkn.oid = fkc.relnamespace AND "
     "fkc.oid = fka.attrelid AND fka.attnum = con.conkey[pos.n] AND con.conrelid = fkc.oid  "
     "AND con.contype = 'f' AND (pkic.relkind = 'i' OR pkic.relkind = 'I') AND pkic.oid = "
     "con.conindid  AND fkn.nspname = 'public' AND fkc.relname = 'orders' ORDER BY "
     "pkn.nspname,pkc.relname, con.conname,pos.n",
     {"NULL 'public' 'customers' 'id' NULL 'public' 'orders' 'customer_id' 1 3 0 "
      "'orders_customer_id_fkey' 'customers_pkey' 7"}},
    // SQLAlchemy 1.4's get_indexes: a boolean column compared with 'f'.
    {"SELECT i.relname as relname, ix.indisunique, ix.indexprs, a.attname, a.attnum, "
     "c.conrelid, ix.indkey::varchar, ix.indoption::varchar, i.reloptions, am.amname, "
     "pg_get_expr(ix.indpred, ix.indrelid), ix.indnkeyatts as indnkeyatts FROM pg_class t "
     "join pg_index ix on t.oid = ix.indrelid join pg_class i on i.oid = ix.indexrelid "
     "left outer join pg_attribute a on t.oid = a.attrelid and a.attnum = ANY(ix.indkey) "
     "left outer join pg_constraint c on (ix.indrelid = c.conrelid and ix.indexrelid = "
     "c.conindid and c.contype in ('p', 'u', 'x')) left outer join pg_am am on i.relam = "
     "am.oid WHERE t.relkind IN ('r', 'v', 'f', 'm', 'p') and t.oid = 16385 and "
     "ix.indisprimary = 'f' ORDER BY t.relname, i.relname",
     {"'orders_note' false NULL 'note' 3 NULL '3' '0' NULL 'btree' NULL 1"}},
    // pgjdbc's getIndexInfo: a boolean made in a subquery stays one outside it.
    {"SELECT tmp.INDEX_NAME, tmp.NON_UNIQUE, trim(both '\"' from "
     "pg_catalog.pg_get_indexdef(tmp.CI_OID, tmp.ORDINAL_POSITION, false)) AS COLUMN_NAME, "
     "CASE tmp.AM_NAME WHEN 'btree' THEN CASE tmp.I_INDOPTION[tmp.ORDINAL_POSITION - 1] & "
     "1::smallint WHEN 1 THEN 'D' ELSE 'A' END ELSE NULL END AS ASC_OR_DESC FROM (SELECT "
     "NOT i.indisunique AS NON_UNIQUE, ci.relname AS INDEX_NAME, "
     "(information_schema._pg_expandarray(i.indkey)).n AS ORDINAL_POSITION, ci.oid AS CI_OID, "
     "i.indoption AS I_INDOPTION, am.amname AS AM_NAME FROM pg_catalog.pg_class ct JOIN "
     "pg_catalog.pg_index i ON (ct.oid = i.indrelid) JOIN pg_catalog.pg_class ci ON (ci.oid = "
     "i.indexrelid) JOIN pg_catalog.pg_am am ON (ci.relam = am.oid) WHERE ct.relname = "
     "'orders') AS tmp ORDER BY NON_UNIQUE, INDEX_NAME, ORDINAL_POSITION",
     {"'orders_pkey' false 'id' 'A'", "'orders_note' true 'note' 'A'"}},
    // pgcli: the search path, and unnest over a correlated array in the target list.
    {"SELECT * FROM unnest(current_schemas(true))", {"'pg_catalog'", "'public'"}},
    {"SELECT s_p.nspname AS parentschema, t_p.relname AS parenttable, unnest((select "
     "array_agg(attname ORDER BY i) from (select unnest(confkey) as attnum, "
     "generate_subscripts(confkey, 1) as i) x JOIN pg_catalog.pg_attribute c USING(attnum) "
     "WHERE c.attrelid = fk.confrelid)) AS parentcolumn, s_c.nspname AS childschema, "
     "t_c.relname AS childtable, unnest((select array_agg(attname ORDER BY i) from (select "
     "unnest(conkey) as attnum, generate_subscripts(conkey, 1) as i) x JOIN "
     "pg_catalog.pg_attribute c USING(attnum) WHERE c.attrelid = fk.conrelid)) AS childcolumn "
     "FROM pg_catalog.pg_constraint fk JOIN pg_catalog.pg_class t_p ON t_p.oid = fk.confrelid "
     "JOIN pg_catalog.pg_namespace s_p ON s_p.oid = t_p.relnamespace JOIN pg_catalog.pg_class "
     "t_c ON t_c.oid = fk.conrelid JOIN pg_catalog.pg_namespace s_c ON s_c.oid = "
     "t_c.relnamespace WHERE fk.contype = 'f'",
     {"'public' 'customers' 'id' 'public' 'orders' 'customer_id'"}},
    // Functions in FROM that read other FROM items, WITH ORDINALITY; a series; a window.
    {"SELECT c.conname, k.attnum, k.pos FROM pg_constraint c, "
     "unnest(c.conkey) WITH ORDINALITY AS k(attnum, pos) WHERE c.contype = 'f'",
     {"'orders_customer_id_fkey' 2 1"}},
    {"SELECT c.relname, g FROM pg_class c, generate_series(1, 2) g WHERE c.oid = 16384 "
     "ORDER BY 2",
     {"'customers' 1", "'customers' 2"}},
    {"SELECT relname, row_number() OVER (PARTITION BY relkind ORDER BY relname DESC) "
     "FROM pg_class WHERE relnamespace = 2200 AND relkind IN ('r', 'v') ORDER BY relkind, 2",
     {"'orders' 1", "'customers' 2", "'v_names' 1"}},
    // psycopg2's hstore probe (SQLAlchemy 1.4 on connect): no such type, no rows.
    {"SELECT t.oid, typarray FROM pg_type t JOIN pg_namespace ns ON typnamespace = ns.oid "
     "WHERE typname = 'hstore'",
     {}},
    {"SELECT typname, typarray FROM pg_type WHERE typname IN ('int4', 'text', '_int4') "
     "ORDER BY 1",
     {"'_int4' 0", "'int4' 1007", "'text' 1009"}},
    {"SELECT oid FROM pg_type WHERE typname = ANY(ARRAY['bool', 'uuid']) ORDER BY oid",
     {"16", "2950"}},
    // Casts to regclass and regtype, in both directions.
    {"SELECT 'orders'::regclass::oid, 16384::regclass, 23::regtype",
     {"16385 'customers' 'integer'"}},
    {"SELECT attname, format_type(atttypid, atttypmod), attnotnull FROM pg_attribute "
     "WHERE attrelid = 'public.orders'::regclass AND attnum > 0 ORDER BY attnum",
     {"'id' 'integer' true", "'customer_id' 'integer' false",
      "'note' 'character varying(20)' false", "'total' 'numeric(10,2)' false"}},
    // Constraints and indexes with PostgreSQL's definitions.
    {"SELECT conname, contype, conkey, confkey, pg_get_constraintdef(oid) FROM pg_constraint "
     "WHERE conrelid = 'orders'::regclass ORDER BY conname",
     {"'orders_customer_id_fkey' 'f' '{2}' '{1}' 'FOREIGN KEY (customer_id) REFERENCES "
      "customers(id) ON DELETE CASCADE'",
      "'orders_pkey' 'p' '{1}' NULL 'PRIMARY KEY (id)'"}},
    {"SELECT i.indexrelid::regclass, i.indisunique, pg_get_indexdef(i.indexrelid) FROM pg_index i "
     "WHERE i.indrelid = 'orders'::regclass ORDER BY 1",
     {"'orders_note' false 'CREATE INDEX orders_note ON public.orders USING btree (note)'",
      "'orders_pkey' true 'CREATE UNIQUE INDEX orders_pkey ON public.orders USING btree (id)'"}},
    {"SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
     "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = 'orders'::regclass AND i.indisprimary",
     {"'id'"}},
    {"SELECT conkey[1], indkey[0] FROM pg_constraint c JOIN pg_index i ON i.indexrelid = "
     "c.conindid "
     "WHERE c.contype = 'p' AND c.conrelid = 'orders'::regclass",
     {"1 1"}},
    {"SELECT rc.constraint_name, rc.unique_constraint_name, rc.delete_rule, kcu.column_name "
     "FROM information_schema.referential_constraints rc "
     "JOIN information_schema.key_column_usage kcu USING (constraint_name)",
     {"'orders_customer_id_fkey' 'customers_pkey' 'CASCADE' 'customer_id'"}},
    {"SELECT tc.constraint_type, count(*) FROM information_schema.table_constraints tc "
     "WHERE tc.table_name = 'orders' GROUP BY tc.constraint_type ORDER BY 1",
     {"'CHECK' 1", "'FOREIGN KEY' 1", "'PRIMARY KEY' 1"}},
    // Regular expressions, ILIKE, E'' strings, COLLATE and OPERATOR(), as psql sends them.
    {"SELECT relname FROM pg_class WHERE relname OPERATOR(pg_catalog.~) '^(ord.*)$' "
     "COLLATE pg_catalog.default AND relkind = 'r'",
     {"'orders'"}},
    {"SELECT relname FROM pg_class WHERE relname !~ '^(c|o)' ORDER BY 1", {"'v_names'"}},
    {"SELECT relname FROM pg_class WHERE relname ILIKE 'CUST%' ORDER BY 1",
     {"'customers'", "'customers_pkey'"}},
    {"SELECT relname FROM pg_class WHERE relname LIKE E'orders\\\\_%'",
     {"'orders_note'", "'orders_pkey'"}},
    // Subqueries, CASE, COALESCE and the session's functions in a catalog query.
    {"SELECT c.relname, CASE c.relkind WHEN 'r' THEN 'table' WHEN 'v' THEN 'view' END, "
     "EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = c.oid) FROM pg_class c "
     "WHERE c.relkind IN ('r','v') ORDER BY c.oid",
     {"'customers' 'table' true", "'orders' 'table' true", "'v_names' 'view' false"}},
    {"SELECT current_database(), current_schema(), pg_get_userbyid(relowner) FROM pg_class "
     "WHERE oid = 16384",
     {"'postgres' 'public' 'postgres'"}},
    {"SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' ORDER BY nspname",
     {"'information_schema'", "'public'"}},
    {"SELECT datname, pg_encoding_to_char(encoding) FROM pg_database", {"'postgres' 'UTF8'"}},
    // SQLAlchemy 1.4 reads identity details of each column as a JSON object.
    {"SELECT json_build_object('name', attname, 'num', attnum) FROM pg_attribute "
     "WHERE attrelid = 16384 AND attnum = 1",
     {"'{\"name\":\"id\",\"num\":1}'"}},
    {"SELECT array_to_string(ARRAY(SELECT attname FROM pg_attribute WHERE attrelid = 16384 "
     "ORDER BY attnum), ', ')",
     // A table's system columns come first, numbered below zero, as PostgreSQL lists them.
     {"'tableoid, cmax, xmax, cmin, xmin, ctid, id, name'"}},
};

INSTANTIATE_TEST_SUITE_P(Queries, CatalogAnswers, testing::ValuesIn(catalogCases));

// A catalog query the mirror cannot run is never answered with the wrong shape from it;
// a user's statement that only names a catalog relation in an identifier is the user's.
TEST(CatalogRecognition, ReadsTheRelationsNotTheText) {
    auto backend = storeBackend();
    // A user table whose name starts with pg_ shows that a catalog-like name alone does not make a
    // query a catalog query.
    backend->execute("CREATE TABLE pg_notes (body TEXT)");
    // Catalog names appear only as a column alias, as a quoted column next to a table alias, and
    // inside a string literal; none is a relation that is read.
    for (const char* sql : {"SELECT body AS pg_class FROM pg_notes",
                            "SELECT \"pg_type\" FROM customers AS pg_namespace_x",
                            "SELECT * FROM customers WHERE name = 'pg_catalog.pg_class'"}) {
        SCOPED_TRACE(sql);
        auto answer = check(sql, *backend);
        // An answer with one column is tolerated, but a wider catalog-shaped result is not.
        // commandTag is streamed only on failure, when answer is set.
        EXPECT_FALSE(answer && answer->columns.size() > 1) << answer->commandTag;
    }
    // The first statement reads only pg_notes and must not be taken at all.
    EXPECT_FALSE(check("SELECT body AS pg_class FROM pg_notes", *backend));
}

// The mirror follows the schema: a table created after a first catalog query is listed by
// the next one.
TEST(CatalogMirror, IsBuiltAgainWhenTheSchemaChanges) {
    auto backend = storeBackend();
    // Three relations: customers, orders and the view v_names all count.
    auto before = check("SELECT count(*) FROM information_schema.tables", *backend);
    ASSERT_TRUE(before);
    EXPECT_THAT(renderRows(*before), ElementsAre("3"));
    // The schema changes after the first catalog query, so a mirror kept from before would still
    // answer 3.
    backend->execute("CREATE TABLE later (x INT)");
    auto after = check("SELECT count(*) FROM information_schema.tables", *backend);
    ASSERT_TRUE(after);
    EXPECT_THAT(renderRows(*after), ElementsAre("4"));
}

TEST(CatalogMirror, ANewBackendAtAFreedOnesAddressGetsItsOwnMirror) {
    // std::optional holds the backend in place, so reset followed by emplace reuses the same
    // storage.
    std::optional<testsupport::InProcessSQLiteBackend> backend;
    backend.emplace();
    backend->execute("CREATE TABLE first_db_table (x INT)");
    // This first query builds a mirror for the first backend.
    auto first = check("SELECT table_name FROM information_schema.tables", *backend);
    ASSERT_TRUE(first);
    EXPECT_THAT(renderRows(*first), ElementsAre("'first_db_table'"));
    // Same storage, so the same address, and the same schema version: another database.
    backend.reset();
    backend.emplace();
    backend->execute("CREATE TABLE second_db_table (x INT)");
    // Only second_db_table is listed, so a kept mirror must not be chosen by address and schema
    // version alone, or first_db_table would come back.
    auto second = check("SELECT table_name FROM information_schema.tables", *backend);
    ASSERT_TRUE(second);
    EXPECT_THAT(renderRows(*second), ElementsAre("'second_db_table'"));
}

// The declared types of a SELECT's result columns, for the protocol layer.
TEST(ResultColumnTypes, ComeFromTheSchemaAndCasts) {
    auto backend = storeBackend();
    // resultColumnTypes gives one entry per result column; an entry is empty when no declared type
    // can be found.
    auto types = quillhaven::resultColumnTypes(
        "SELECT o.note, o.total, c.name AS who, o.id::text, o.id + 1 FROM orders o JOIN "
        "customers c ON c.id = o.customer_id",
        *backend);
    ASSERT_TRUE(types);
    ASSERT_EQ(types->size(), 5u);
    // note and total keep the varchar and numeric types declared for them in the schema.
    EXPECT_EQ((*types)[0]->typeOID, 1043);
    EXPECT_EQ((*types)[1]->typeOID, 1700);
    // An alias renames the column but keeps the type of c.name.
    EXPECT_EQ((*types)[2]->name, "who");
    EXPECT_EQ((*types)[2]->typeOID, 25);
    // The ::text cast decides this column's type.
    EXPECT_EQ((*types)[3]->typeOID, 25);
    // o.id + 1 is an expression with no declared type, so its entry is left empty rather than
    // guessed.
    EXPECT_FALSE((*types)[4]);

    // A star expands to the table's columns in order, two for customers.
    auto star = quillhaven::resultColumnTypes("SELECT * FROM customers", *backend);
    ASSERT_TRUE(star);
    ASSERT_EQ(star->size(), 2u);
    EXPECT_EQ((*star)[0]->typeOID, 23);
    EXPECT_EQ((*star)[1]->name, "name");
    // Not a SELECT PostgreSQL reads: nothing.
    EXPECT_FALSE(quillhaven::resultColumnTypes("INSERT OR REPLACE INTO customers VALUES (1, 'a')",
                                               *backend));
}

// The parser wrapper: trees, tokens with their byte ranges, statement boundaries.
TEST(PgParser, ParsesScansAndSplits) {
    namespace pg = quillhaven::pgparse;
    // One call parses a whole script; each statement keeps its node kind, which kindOf reads.
    auto parsed = pg::parse("SELECT 1; VALUES (2)");
    ASSERT_TRUE(parsed.ok());
    auto statements = parsed.statements();
    // "SELECT 1; VALUES (2)" yields two statements, split at the semicolon.
    ASSERT_EQ(statements.size(), 2u);
    EXPECT_EQ(pg::kindOf(*statements[0]), "SelectStmt");

    auto bad = pg::parse("INSERT OR REPLACE INTO t VALUES (1)");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error->message, "syntax error at or near \"OR\"");
    // The position is the zero-based byte offset of the offending token: "INSERT " is 7 bytes, so
    // "OR" starts at 7.
    EXPECT_EQ(bad.error->position, 7u);
    // parses is the yes-or-no form of parse and agrees with ok() on the same texts.
    EXPECT_TRUE(pg::parses("SELECT 1; VALUES (2)"));
    EXPECT_FALSE(pg::parses("INSERT OR REPLACE INTO t VALUES (1)"));

    // Semicolons sit inside a string, a line comment and a block comment, so none of them may end
    // a token early.
    const std::string text = "select 'a;b' -- c;\n, \"X\", $1 /* ; */";
    auto tokens = pg::scan(text);
    // scan gives an empty result only when the text cannot be tokenised, as with the unterminated
    // string below.
    ASSERT_TRUE(tokens);
    std::vector<std::string> seen;
    using Kind = pg::Token::Kind;
    // Each token carries a half-open byte range, so substr with end - begin returns exactly its
    // text.
    for (const auto& t : *tokens) {
        const char* kind = t.kind == Kind::keyword            ? "kw"
                           : t.kind == Kind::string           ? "str"
                           : t.kind == Kind::comment          ? "comment"
                           : t.kind == Kind::quotedIdentifier ? "qid"
                           : t.kind == Kind::param            ? "param"
                                                              : "other";
        seen.push_back(std::string(kind) + ":" + text.substr(t.begin, t.end - t.begin));
    }
    // Whitespace yields no token, the line comment stops before its newline, and the keyword keeps
    // the case it was written in.
    EXPECT_THAT(seen, ElementsAre("kw:select", "str:'a;b'", "comment:-- c;", "other:,", "qid:\"X\"",
                                  "other:,", "param:$1", "comment:/* ; */"));
    // An unterminated string makes the whole scan fail rather than return the tokens before it.
    EXPECT_FALSE(pg::scan("select 'unterminated"));

    // The script holds a leading comment, a semicolon inside a string, an empty statement between
    // "; ;", a block comment and trailing spaces.
    const std::string script = "-- lead\nSELECT 'x;y'; ;\n /* c */ UPDATE t SET a = 1;  ";
    auto ranges = pg::split(script);
    // split works from tokens, so the quoted 'x;y' stays inside one statement.
    ASSERT_TRUE(ranges);
    std::vector<std::string> parts;
    for (const auto& r : *ranges) parts.push_back(script.substr(r.begin, r.end - r.begin));
    // Each range covers only the statement text. Leading comments, the ending semicolon and
    // surrounding whitespace are left out, and the empty statement gives no range.
    EXPECT_THAT(parts, ElementsAre("SELECT 'x;y'", "UPDATE t SET a = 1"));
}

} // namespace
