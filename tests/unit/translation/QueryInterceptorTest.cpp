#include "translation/QueryInterceptor.h"

#include "Psql15Queries.h"
#include "TestSupport.h"
#include "TranslationTestSupport.h"
#include "translation/TranslationHooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using quillhaven::QueryInterceptor::check;
using testing::ElementsAre;
using translationtest::columnsOf;
using translationtest::render;
using translationtest::renderRows;

namespace {

struct DispatchCase {
    const char* sql;
    const char* tag;     // "" = not intercepted
    const char* columns; // "name/oid ..."
    const char* firstRow = "";
};

void PrintTo(const DispatchCase& c, std::ostream* os) {
    *os << c.sql;
}

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, AnswersLocallyOrPassesOn) {
    const auto& c = GetParam();
    auto backend = translationtest::shopBackend();
    auto answer = check(c.sql, *backend);
    if (std::string(c.tag).empty()) {
        EXPECT_FALSE(answer) << answer->commandTag;
        return;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->commandTag, c.tag);
    EXPECT_EQ(columnsOf(*answer), c.columns);
    EXPECT_EQ(answer->rows.empty() ? "" : render(answer->rows[0]), c.firstRow);
}

// psql's describe sequence for shopBackend's tables: customers 16384 (no primary key),
// order_items 16385, orders 16386.
const std::string psqlQueries[] = {
    psql15::lookup("^(order_items)$"), psql15::lookup("^(ORDER_ITEMS)$"),
    psql15::lookup("^(order.*)$"),     psql15::lookup("^(nosuch)$"),
    psql15::details("16385"),          psql15::details("16384"),
    psql15::details("99999"),          psql15::attributes("16385"),
    psql15::indexes("16385"),          psql15::indexes("16384"),
    psql15::policies("16385"),         psql15::statistics("16385"),
    psql15::publications("16385"),     psql15::parents("16385"),
    psql15::children("16385"),         psql15::listing("'r','p',''"),
    psql15::listing("'v',''"),         psql15::listing("'r','p',''", "^(order.*)$"),
};
const std::string detailsColumns =
    "relchecks/21 relkind/18 relhasindex/16 relhasrules/16 relhastriggers/16 relrowsecurity/16 "
    "relforcerowsecurity/16 relhasoids/16 relispartition/16 ?column?/25 reltablespace/26 "
    "reloftype/25 relpersistence/18 relreplident/18 amname/19";
const char* const lookupColumns = "oid/26 nspname/19 relname/19";
const char* const listingColumns = "Schema/19 Name/19 Type/25 Owner/19";

const DispatchCase dispatchCases[] = {
    // Session commands, decided by the whole statement. Transaction control runs on the
    // database, so it is not answered here.
    {"BEGIN;", "", ""},
    {"start transaction;;", "", ""},
    {"COMMIT", "", ""},
    {"ABORT", "", ""},
    {"SET client_encoding TO 'UTF8'", "SET", ""},
    {"/* the driver's own */ -- note\n set search_path = public", "SET", ""},
    {"SET statement_timeout = 0; SELECT pg_type", "SET", ""}, // the first test decides
    {"DISCARD ALL", "DISCARD ALL", ""},
    {"RESET ALL", "RESET", ""},
    {"UNLISTEN *", "UNLISTEN", ""},
    {"LISTEN jobs", "LISTEN", ""},
    {"NOTIFY jobs", "NOTIFY", ""},
    {"DEALLOCATE pdo_stmt_1", "DEALLOCATE", ""},
    // The column is named by the setting's own spelling, whatever SHOW was given.
    {"SHOW timezone", "SHOW", "TimeZone/25", "'UTC'"},
    {"SHOW time zone", "SHOW", "TimeZone/25", "'UTC'"},
    {"SHOW 'DateStyle';", "SHOW", "DateStyle/25", "'ISO, MDY'"},
    {"show transaction isolation level", "SHOW", "transaction_isolation/25", "'read committed'"},
    {"SHOW server_version_num", "SHOW", "server_version_num/25", "'150018'"},
    // Settings this server does not keep read as PostgreSQL 15's defaults.
    {"SHOW max_prepared_transactions", "SHOW", "max_prepared_transactions/25", "'0'"},
    {"SHOW password_encryption", "SHOW", "password_encryption/25", "'scram-sha-256'"},
    {"show search_path", "SHOW", "search_path/25", "'\"$user\", public'"},
    // Catalog questions answered with fixed values.
    {"SELECT version()", "SELECT 1", "version/25",
     "'PostgreSQL 15.18 (Quillhaven) on x86_64-pc-linux-gnu, compiled by Quillhaven, 64-bit'"},
    {"select current_schema()", "SELECT 1", "current_schema/19", "'public'"},
    {"SELECT current_schema() FROM pg_catalog.pg_namespace", "SELECT 4", "current_schema/19",
     "'public'"},
    // Without a session: PostgreSQL's bootstrap names.
    {"SELECT current_role", "SELECT 1", "current_user/19", "'postgres'"},
    {"SELECT current_database()", "SELECT 1", "current_database/19", "'postgres'"},
    {"SELECT pg_is_in_recovery()", "SELECT 1", "pg_is_in_recovery/16", "'f'"},
    {"SELECT pg_backend_pid()", "SELECT 1", "pg_backend_pid/23", "1"},
    {"SELECT inet_server_port()", "SELECT 1", "inet_server_addr/25", "'127.0.0.1'"},
    // Catalog queries run on the catalog mirror: the columns, filters and order asked for.
    {"SELECT oid, typname FROM pg_type WHERE typname = 'int4'", "SELECT 1", "oid/26 typname/19",
     "23 'int4'"},
    {"SELECT oid FROM pg_type WHERE typname='geometry'", "SELECT 0", "oid/26"},
    // The statistics views TablePlus reads, with PostgreSQL's columns.
    {"SELECT * FROM pg_statio_user_tables WHERE relname = 'orders'", "SELECT 1",
     "relid/26 schemaname/25 relname/19 heap_blks_read/20 heap_blks_hit/20 idx_blks_read/20 "
     "idx_blks_hit/20 toast_blks_read/25 toast_blks_hit/25 tidx_blks_read/25 tidx_blks_hit/25",
     "16386 'public' 'orders' 0 0 0 0 NULL NULL NULL NULL"},
    {"SELECT relname AS name, pg_total_relation_size(relid) AS total_size "
     "FROM pg_statio_user_tables ORDER BY 1 DESC",
     "SELECT 3", "name/19 total_size/20", "'orders' 0"},
    {"SELECT * FROM pg_enum", "SELECT 0", "oid/26 enumtypid/26 enumsortorder/700 enumlabel/19"},
    {"SELECT pg_get_functiondef(1)", "SELECT 1", "pg_get_functiondef/25", "NULL"},
    // Three tables and two primary-key indexes (the rowid key of orders gets one too).
    {"SELECT reltuples FROM pg_class ORDER BY oid DESC LIMIT 1", "SELECT 1", "reltuples/700", "1"},
    {"SELECT relname FROM pg_class WHERE relkind = 'm'", "SELECT 0", "relname/19"},
    {"SELECT indexrelid::regclass, indkey, indisprimary FROM pg_index ORDER BY 1", "SELECT 2",
     "indexrelid/2205 indkey/22 indisprimary/16", "'order_items_pkey' '1 2' true"},
    {"SELECT conname, contype, conkey FROM pg_constraint WHERE conrelid = 'orders'::regclass",
     "SELECT 1", "conname/19 contype/18 conkey/1005", "'orders_pkey' 'p' '{1}'"},
    {"SELECT datname FROM pg_database", "SELECT 1", "datname/19", "'postgres'"},
    // reg* values read from a name show the name, and compare as the OID it stands for.
    {"SELECT 'orders'::regclass, 'public'::regnamespace", "SELECT 1",
     "regclass/2205 regnamespace/4089", "'orders' 'public'"},
    {"SELECT relname FROM pg_class WHERE relnamespace = 'public'::regnamespace AND relname = "
     "'orders'",
     "SELECT 1", "relname/19", "'orders'"},
    // A server function inside an expression is evaluated, not answered as the bare call.
    {"SELECT current_database() IS NOT NULL, version() LIKE 'PostgreSQL%'", "SELECT 1",
     "?column?/16 ?column?/16", "true true"},
    {"SELECT relname, n_live_tup FROM pg_stat_user_tables", "SELECT 3", "relname/19 n_live_tup/20",
     "'customers' 0"},
    {"SELECT setting FROM pg_settings WHERE name = 'server_version'", "SELECT 1", "setting/25",
     "'15.18'"},
    // Schema questions answered from the SQLite schema.
    {"SELECT table_name FROM information_schema.tables", "SELECT 3", "table_name/19",
     "'customers'"},
    {"SELECT column_name, data_type, is_nullable, column_default FROM "
     "information_schema.columns WHERE table_name = 'orders' ORDER BY ordinal_position DESC",
     "SELECT 5", "column_name/19 data_type/1043 is_nullable/1043 column_default/1043",
     "'note' 'character varying' 'YES' NULL"},
    {"SELECT k.constraint_name, k.column_name FROM information_schema.tables t JOIN "
     "information_schema.key_column_usage k ON k.table_name = t.table_name WHERE "
     "t.table_name = 'orders'",
     "SELECT 1", "constraint_name/19 column_name/19", "'orders_pkey' 'id'"},
    {"SELECT c.oid, c.relname FROM pg_class c WHERE c.relkind IN ('r', 'm')", "SELECT 3",
     "oid/26 relname/19", "16384 'customers'"},
    {"SELECT c.relname, c.reltuples AS estimated_row, c.relowner FROM pg_class c", "SELECT 6",
     "relname/19 estimated_row/700 relowner/26", "'customers' -1 10"},
    // psql's \d NAME, \d and \dt, answered with the columns psql reads by position. Names
    // match psql's pattern without regard to case, as SQLite's do.
    {psqlQueries[0].c_str(), "SELECT 1", lookupColumns, "16385 'public' 'order_items'"},
    {psqlQueries[1].c_str(), "SELECT 1", lookupColumns, "16385 'public' 'order_items'"},
    // The pattern matches the primary-key indexes and the key's sequence too, as on PostgreSQL.
    {psqlQueries[2].c_str(), "SELECT 5", lookupColumns, "16385 'public' 'order_items'"},
    {psqlQueries[3].c_str(), "SELECT 0", lookupColumns},
    {psqlQueries[4].c_str(), "SELECT 1", detailsColumns.c_str(),
     "0 'r' true false false false false false false '' 0 '' 'p' 'd' 'heap'"},
    {psqlQueries[5].c_str(), "SELECT 1", detailsColumns.c_str(),
     "0 'r' false false false false false false false '' 0 '' 'p' 'd' 'heap'"},
    {psqlQueries[6].c_str(), "SELECT 0", detailsColumns.c_str()},
    {psqlQueries[7].c_str(), "SELECT 4",
     "attname/19 format_type/25 pg_get_expr/25 attnotnull/16 attcollation/19 attidentity/18 "
     "attgenerated/18",
     "'order_id' 'integer' NULL true NULL '' ''"},
    {psqlQueries[8].c_str(), "SELECT 1",
     "relname/19 indisprimary/16 indisunique/16 indisclustered/16 indisvalid/16 "
     "pg_get_indexdef/25 pg_get_constraintdef/25 contype/18 condeferrable/16 condeferred/16 "
     "indisreplident/16 reltablespace/26",
     "'order_items_pkey' true true false true 'CREATE UNIQUE INDEX order_items_pkey ON "
     "public.order_items USING btree (order_id, line)' 'PRIMARY KEY (order_id, line)' 'p' false "
     "false false 0"},
    {psqlQueries[9].c_str(), "SELECT 0",
     "relname/19 indisprimary/16 indisunique/16 indisclustered/16 indisvalid/16 "
     "pg_get_indexdef/25 pg_get_constraintdef/25 contype/18 condeferrable/16 condeferred/16 "
     "indisreplident/16 reltablespace/26"},
    {psqlQueries[10].c_str(), "SELECT 0",
     "polname/19 polpermissive/16 array_to_string/25 pg_get_expr/25 pg_get_expr/25 cmd/25"},
    {psqlQueries[11].c_str(), "SELECT 0",
     "oid/26 stxrelid/2205 nsp/25 stxname/19 columns/25 ndist_enabled/16 deps_enabled/16 "
     "mcv_enabled/16 stxstattarget/23"},
    {psqlQueries[12].c_str(), "SELECT 0", "pubname/19 ?column?/25 ?column?/25"},
    {psqlQueries[13].c_str(), "SELECT 0", "oid/2205"},
    {psqlQueries[14].c_str(), "SELECT 0", "oid/2205 relkind/18 inhdetachpending/16 pg_get_expr/25"},
    {psqlQueries[15].c_str(), "SELECT 3", listingColumns,
     "'public' 'customers' 'table' 'postgres'"},
    {psqlQueries[16].c_str(), "SELECT 0", listingColumns},
    {psqlQueries[17].c_str(), "SELECT 2", listingColumns,
     "'public' 'order_items' 'table' 'postgres'"},
    // The user's own statements, including ones that only mention catalog names inside a
    // string literal or a comment, reach the database.
    {"SELECT * FROM orders", "", ""},
    {"SELECT * FROM notes WHERE body LIKE '%pg_index%'", "", ""},
    {"DELETE FROM notes WHERE body = 'see information_schema.columns'", "", ""},
    {"SELECT 'version()' AS v -- pg_type\n", "", ""},
    {"UPDATE t SET x = 1 /* current_user */", "", ""},
    {"", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Statements, Dispatch, testing::ValuesIn(dispatchCases));

TEST(Interceptor, ShowAllListsSixteenSettings) {
    auto backend = translationtest::shopBackend();
    auto answer = check("SHOW ALL", *backend);
    ASSERT_TRUE(answer);
    EXPECT_EQ(columnsOf(*answer), "name/25 setting/25 description/25");
    EXPECT_EQ(answer->commandTag, "SHOW");
    ASSERT_EQ(answer->rows.size(), 16u);
    for (const auto& row : answer->rows) EXPECT_EQ(render({row[2]}), "''");
    EXPECT_EQ(render(answer->rows[5]), "'timezone' 'UTC' ''");
}

// Catalog queries the mirror cannot answer get an error naming the gap (SQLSTATE 0A000),
// never rows of another shape; what clients really send is translated.
TEST(Interceptor, UntranslatableCatalogQueriesAnswerAnErrorNamingTheGap) {
    struct Case {
        const char* sql;
        const char* message;
    } cases[] = {
        {"SELECT * FROM pg_stat_activity JOIN pg_nosuch USING (pid)",
         "catalog query not supported: relation pg_nosuch is not in the catalog"},
        {"SELECT DISTINCT ON (relkind) relname FROM pg_class", "catalog query not supported: "
                                                               "DISTINCT ON"},
        {"SELECT relname FROM pg_class WINDOW w AS (ORDER BY oid)",
         "catalog query not supported: WINDOW clause"},
        {"SELECT x FROM pg_class, LATERAL (SELECT relname AS x) s",
         "catalog query not supported: LATERAL"},
        {"SELECT * FROM pg_catalog.pg_get_keywords()",
         "catalog query not supported: function pg_get_keywords in FROM"},
    };
    auto backend = translationtest::shopBackend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto answer = check(c.sql, *backend);
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->error);
        EXPECT_EQ(answer->error->sqlState, "0A000");
        EXPECT_EQ(answer->error->message, c.message);
        EXPECT_TRUE(answer->columns.empty());
    }
}

TEST(Interceptor, LogsUnknownShowParameterAndCatalogGap) {
    auto backend = translationtest::shopBackend();
    testsupport::LogCapture log;
    auto show = check("SHOW no_such_setting", *backend);
    ASSERT_TRUE(show);
    ASSERT_TRUE(show->error);
    EXPECT_EQ(show->error->sqlState, "42704");
    EXPECT_TRUE(log.contains("QueryInterceptor", "Unknown SHOW parameter: no_such_setting"));

    // A relation the catalog mirror does not hold: the gap is logged with the statement.
    check("SELECT * FROM PG_NOSUCH;", *backend);
    EXPECT_TRUE(log.contains("QueryInterceptor", "Catalog query not answered (no such table: "
                                                 "pg_nosuch): SELECT * FROM PG_NOSUCH;"));
}

// Whatever the backend does, every catalog statement is answered with an error saying the
// schema could not be read (never rows that look like an empty database); nothing throws.
TEST(Interceptor, FailingBackendNeverEscapes) {
    for (bool oddThrow : {false, true}) {
        translationtest::FailingBackend backend(oddThrow);
        for (const std::string& sql : std::vector<std::string>{
                 "SELECT relname, relowner, reltuples FROM pg_class",
                 "SELECT * FROM information_schema.tables",
                 "SELECT * FROM information_schema.columns WHERE table_name = 'x'",
                 "SELECT * FROM information_schema.table_constraints WHERE table_name = 'x'",
                 "SELECT * FROM pg_attribute WHERE relname = 'x'", "SELECT * FROM pg_class",
                 psql15::lookup("^(x)$"), psql15::details("16384"), psql15::attributes("16384"),
                 psql15::indexes("16384"), psql15::listing("'r',''")}) {
            SCOPED_TRACE(sql);
            std::optional<quillhaven::InterceptResult> answer;
            EXPECT_NO_THROW(answer = check(sql, backend));
            ASSERT_TRUE(answer);
            ASSERT_TRUE(answer->error);
            EXPECT_EQ(answer->error->sqlState, "58000");
            EXPECT_TRUE(answer->error->message.starts_with("could not read the database schema: "))
                << answer->error->message;
            EXPECT_TRUE(answer->rows.empty());
        }
    }
}

// \d NAME's column listing: every column of a composite-key table with its mapped type,
// default and NOT NULL; \d+ adds storage, compression, statistics target and description.
TEST(PsqlDescribe, ListsColumnsFromTheTableSchema) {
    auto backend = translationtest::shopBackend();
    auto plain = check(psql15::attributes("16385"), *backend);
    ASSERT_TRUE(plain);
    EXPECT_THAT(renderRows(*plain), ElementsAre("'order_id' 'integer' NULL true NULL '' ''",
                                                "'line' 'integer' NULL true NULL '' ''",
                                                "'sku' 'text' NULL false NULL '' ''",
                                                "'qty' 'bigint' '1' false NULL '' ''"));

    // The rowid primary key is NOT NULL, as PostgreSQL shows a primary key.
    auto verbose = check(psql15::attributes("16386", /*verbose=*/true), *backend);
    ASSERT_TRUE(verbose);
    EXPECT_EQ(verbose->columns.size(), 11u);
    EXPECT_THAT(
        renderRows(*verbose),
        ElementsAre(
            "'id' 'integer' 'nextval('orders_id_seq'::regclass)' true NULL '' '' 'p' '' NULL NULL",
            "'customer' 'text' NULL true NULL '' '' 'x' '' NULL NULL",
            "'total' 'double precision' '0' false NULL '' '' 'p' '' NULL NULL",
            "'placed' 'timestamp without time zone' NULL false NULL '' '' 'p' '' "
            "NULL NULL",
            "'note' 'character varying(255)' NULL false NULL '' '' 'x' '' NULL "
            "NULL"));
}

// Names that are not plain lower-case words are quoted in the definitions psql prints, and
// reach SQLite only as quoted identifiers.
TEST(PsqlDescribe, QuotesNamesInTheKeyIndexDefinition) {
    testsupport::InProcessSQLiteBackend backend;
    backend.execute(R"(CREATE TABLE "Line Items" ("Order Id" INTEGER, "x""y" INT,
                                                  PRIMARY KEY ("Order Id", "x""y")))");
    auto lookup = check(psql15::lookup("^(Line Items)$"), backend);
    ASSERT_TRUE(lookup);
    EXPECT_THAT(renderRows(*lookup), ElementsAre("16384 'public' 'Line Items'"));
    auto index = check(psql15::indexes("16384"), backend);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->rows.size(), 1u);
    EXPECT_EQ(render({index->rows[0][0], index->rows[0][5], index->rows[0][6]}),
              "'Line Items_pkey' 'CREATE UNIQUE INDEX \"Line Items_pkey\" ON public.\"Line "
              "Items\" USING btree (\"Order Id\", \"x\"\"y\")' 'PRIMARY KEY (\"Order Id\", "
              "\"x\"\"y\")'");
    // The schema is read with statements of the server's own: the name never goes into one.
    ASSERT_GT(backend.executed.size(), 1u);
    for (std::size_t i = 1; i < backend.executed.size(); ++i)
        EXPECT_EQ(backend.executed[i].find("Line Items"), std::string::npos) << backend.executed[i];
}

// psql's name patterns are regular expressions; a schema other than public names nothing,
// and a pattern that is not a valid expression selects nothing rather than failing.
TEST(PsqlDescribe, LookupFollowsPsqlPatterns) {
    auto backend = translationtest::shopBackend();
    struct {
        std::string sql;
        std::vector<std::string> rows;
    } cases[] = {
        {psql15::lookup("^(orders)$", "^(public)$"), {"16386 'public' 'orders'"}},
        {psql15::lookup("^(orders)$", "^(other)$"), {}},
        {psql15::lookup("^(.*s)$"),
         {"16384 'public' 'customers'", "16385 'public' 'order_items'", "16386 'public' 'orders'"}},
        {psql15::lookup("^(o''s)$"), {}},
        {psql15::lookup("^(()$"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto answer = check(c.sql, *backend);
        ASSERT_TRUE(answer);
        EXPECT_EQ(renderRows(*answer), c.rows);
    }
}

TEST(TranslationHooks, BindInterceptorAndRewriter) {
    auto hooks = quillhaven::sqliteTranslationHooks();
    std::shared_ptr<quillhaven::Backend> backend = translationtest::shopBackend();
    auto tables = hooks.check("select table_name from information_schema.tables", backend);
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->commandTag, "SELECT 3");
    EXPECT_FALSE(hooks.check("SELECT * FROM orders", backend));
    EXPECT_EQ(hooks.rewrite("SELECT x::int FROM public.t"), "SELECT x FROM t");

    // Without a backend, schema questions answer that the schema cannot be read.
    auto none = hooks.check("SELECT * FROM information_schema.tables", nullptr);
    ASSERT_TRUE(none);
    ASSERT_TRUE(none->error);
    EXPECT_EQ(none->error->sqlState, "58000");
}

} // namespace
