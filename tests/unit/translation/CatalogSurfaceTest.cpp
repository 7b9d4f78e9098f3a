// The catalog's contents, functions and identity: each case is a query a tool sends and the
// answer PostgreSQL 15 gives for the same schema (recorded from a throwaway cluster holding
// the schema below with `serial`, `boolean` and `timestamp` for SQLite's spellings).

#include "TranslationTestSupport.h"
#include "model/PgServerVersion.h"
#include "model/SessionIdentity.h"
#include "translation/QueryInterceptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using quillhaven::SessionIdentity;
using quillhaven::QueryInterceptor::check;
using testing::ElementsAre;
using translationtest::renderRows;

namespace {

// customers 16384, items 16385, orders 16386, v_names 16387; indexes customers_pkey 16388,
// items_pkey 16389, orders_note 16390, orders_pkey 16391; the foreign key 16392; the
// sequence items_id_seq 16393.
std::unique_ptr<testsupport::InProcessSQLiteBackend> shopBackend() {
    // Adding items to the shared store schema shifts the OIDs: in name order it lands between
    // customers and orders, so orders is 16386 here.
    auto backend = std::make_unique<testsupport::InProcessSQLiteBackend>();
    // The items defaults cover a boolean, a quoted string, a negative number, CURRENT_TIMESTAMP, a
    // numeric and an explicit NULL. The pg_attrdef case expects six rows because gone's DEFAULT
    // NULL gets no entry, and id's nextval default comes from the AUTOINCREMENT sequence.
    backend->execute(std::string(translationtest::storeSchema) + R"(
        CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, done BOOLEAN DEFAULT FALSE,
                            label TEXT DEFAULT 'x', n INTEGER DEFAULT -1,
                            at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, price NUMERIC DEFAULT 2.5,
                            gone TEXT DEFAULT NULL);
    )");
    return backend;
}

// One query and its expected rows, compared as a whole vector, so both the row order and the row
// count must match.
struct SurfaceCase {
    const char* sql;
    std::vector<std::string> rows; // each row rendered by translationtest::render
};

// gtest finds this overload by argument-dependent lookup and prints the SQL for a failing case
// instead of the struct's raw bytes; the refusal overload below does the same.
void PrintTo(const SurfaceCase& c, std::ostream* os) {
    *os << c.sql;
}

class CatalogSurface : public testing::TestWithParam<SurfaceCase> {};

TEST_P(CatalogSurface, AnswersAsPostgreSQL15) {
    // Each case builds its own backend, so no case sees tables or settings left by another.
    auto backend = shopBackend();
    auto answer = check(GetParam().sql, *backend);
    // An empty answer means check did not take the query as one it answers.
    ASSERT_TRUE(answer);
    // The message is streamed only when the assertion fails, which is when error is set, so the
    // dereference always has a value.
    ASSERT_FALSE(answer->error) << answer->error->message;
    EXPECT_EQ(renderRows(*answer), GetParam().rows);
}

// In the expected rows, text values appear in single quotes while numbers, booleans and NULL
// appear bare. Inner quotes are not escaped, as in ''x'::text'.
const SurfaceCase surfaceCases[] = {
    // Relations PostgreSQL has for built-in objects, with its rows.
    {"SELECT count(*) FROM pg_proc", {"3244"}},
    {"SELECT proname, pronargs, prorettype FROM pg_proc WHERE proname = 'array_to_string' "
     "ORDER BY pronargs",
     {"'array_to_string' 2 25", "'array_to_string' 3 25"}},
    {"SELECT count(*) FROM pg_auth_members", {"3"}},
    {"SELECT rolsuper, rolinherit, rolcanlogin FROM pg_roles WHERE oid = 10", {"true true true"}},
    {"SELECT typbyval, typisdefined FROM pg_type WHERE typname = 'int4'", {"true true"}},
    {"SELECT castsource::regtype, casttarget::regtype, castcontext FROM pg_cast "
     "WHERE castsource = 'int4'::regtype AND casttarget = 'int8'::regtype",
     {"'integer' 'bigint' 'i'"}},
    {"SELECT rolname FROM pg_roles WHERE rolname LIKE 'pg_read%' ORDER BY 1",
     {"'pg_read_all_data'", "'pg_read_all_settings'", "'pg_read_all_stats'",
      "'pg_read_server_files'"}},
    {"SELECT gss_authenticated, principal, encrypted FROM pg_stat_gssapi", {"false NULL false"}},
    {"SELECT count(*) FROM information_schema.routines WHERE routine_schema = 'public'", {"0"}},
    {"SELECT count(*) FROM information_schema.triggers", {"0"}},
    {"SELECT name, setting FROM pg_show_all_settings() WHERE name IN ('max_connections', "
     "'server_version_num') ORDER BY name",
     {"'max_connections' '100'", "'server_version_num' '150018'"}},
    // The sequence behind an AUTOINCREMENT key, and defaults as pg_get_expr prints them.
    {"SELECT sequencename, data_type, start_value, max_value, cycle FROM pg_sequences",
     {"'items_id_seq' 'integer' 1 2147483647 false"}},
    {"SELECT relname, relkind FROM pg_class WHERE relkind = 'S'", {"'items_id_seq' 'S'"}},
    {"SELECT pg_get_serial_sequence('items', 'id')", {"'public.items_id_seq'"}},
    {"SELECT a.attname, pg_get_expr(d.adbin, d.adrelid) FROM pg_attrdef d JOIN pg_attribute a "
     "ON a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = 'items'::regclass "
     "ORDER BY d.adnum",
     {"'id' 'nextval('items_id_seq'::regclass)'", "'done' 'false'", "'label' ''x'::text'",
      "'n' ''-1'::integer'", "'at' 'CURRENT_TIMESTAMP'", "'price' '2.5'"}},
    {"SELECT column_name, column_default FROM information_schema.columns "
     "WHERE table_name = 'orders' AND column_name = 'note'",
     {"'note' ''none'::character varying'"}},
    // An index's own pg_attribute rows, which psqlODBC reads to find a primary key.
    {"SELECT i.indexrelid::regclass, a.attnum, a.attname, a.atttypid FROM pg_index i "
     "JOIN pg_attribute a ON a.attrelid = i.indexrelid "
     "WHERE i.indrelid = 'orders'::regclass ORDER BY 1, 2",
     {"'orders_note' 1 'note' 1043", "'orders_pkey' 1 'id' 23"}},
    // Each table's and view's row type and its array type (a sequence has none).
    {"SELECT typname, typtype, typcategory FROM pg_type WHERE typnamespace = 2200 ORDER BY 1",
     {"'_customers' 'b' 'A'", "'_items' 'b' 'A'", "'_orders' 'b' 'A'", "'_v_names' 'b' 'A'",
      "'customers' 'c' 'C'", "'items' 'c' 'C'", "'orders' 'c' 'C'", "'v_names' 'c' 'C'"}},
    {"SELECT t.typname, c.relname, t.typarray = a.oid, a.typelem = t.oid FROM pg_type t "
     "JOIN pg_class c ON c.reltype = t.oid JOIN pg_type a ON a.typelem = t.oid "
     "WHERE c.relname = 'orders'",
     {"'orders' 'orders' true true"}},
    // Functions tools call on connect.
    {"SELECT current_setting('server_version_num'), set_config('search_path', 'public', false)",
     {"'150018' 'public'"}},
    {"SELECT pg_tablespace_location(oid), spcname FROM pg_tablespace ORDER BY oid",
     {"'' 'pg_default'", "'' 'pg_global'"}},
    {"SELECT pg_is_other_temp_schema(2200), pg_stat_get_numscans('orders'::regclass)", {"false 0"}},
    {"SELECT to_regclass('\"public\".\"orders\"')::oid = 'orders'::regclass::oid, "
     "to_regclass('nosuch'), to_regtype('integer')::oid, to_regtype('nosuch')",
     {"true NULL 23 NULL"}},
    {"SELECT '\"public\".\"orders\"'::regclass::oid = 'orders'::regclass::oid", {"true"}},
    {"SELECT pg_get_userbyid(3373)", {"'pg_monitor'"}},
    {"SELECT array_to_string(conkey, ',') FROM pg_constraint WHERE contype = 'f'", {"'2'"}},
    // What pg_dump reads first: system columns, default privileges, options.
    {"SELECT x.tableoid, x.extname FROM pg_extension x", {"3079 'plpgsql'"}},
    {"SELECT c.tableoid, n.tableoid FROM pg_class c JOIN pg_namespace n "
     "ON n.oid = c.relnamespace WHERE c.relname = 'orders'",
     {"1259 2615"}},
    {"SELECT tableoid, count(*) FROM pg_namespace GROUP BY tableoid", {"2615 4"}},
    {"SELECT acldefault('r', 10), acldefault('f', 10), acldefault('n', nspowner) "
     "FROM pg_namespace WHERE nspname = 'public'",
     {"'{postgres=arwdDxt/postgres}' '{=X/postgres,postgres=X/postgres}' "
      "'{pg_database_owner=UC/pg_database_owner}'"}},
    {"SELECT array_remove(nspacl, '=U/postgres'), quote_literal(nspname) FROM pg_namespace "
     "WHERE nspname = 'pg_catalog'",
     {"'{postgres=UC/postgres}' ''pg_catalog''"}},
    {"SELECT option_name, option_value FROM "
     "pg_options_to_table('{fillfactor=70,autovacuum_enabled=false}') ORDER BY 1",
     {"'autovacuum_enabled' 'false'", "'fillfactor' '70'"}},
};

INSTANTIATE_TEST_SUITE_P(Queries, CatalogSurface, testing::ValuesIn(surfaceCases));

// One refused query, with the SQLSTATE and the message text it must carry; both are compared
// exactly.
struct RefusalCase {
    const char* sql;
    const char* sqlState;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.sql;
}

class CatalogRefusals : public testing::TestWithParam<RefusalCase> {};

// What PostgreSQL refuses is refused with its SQLSTATE; a function PostgreSQL has that the
// catalog does not offer is named, with PostgreSQL's argument types.
TEST_P(CatalogRefusals, CarryPostgreSQLsCode) {
    // Unlike the surface cases, the answer must exist and carry an error, so a refusal is still an
    // answer from check and not a pass-through to the backend.
    auto backend = shopBackend();
    auto answer = check(GetParam().sql, *backend);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->sqlState, GetParam().sqlState);
    EXPECT_EQ(answer->error->message, GetParam().message);
}

// The first two messages show how the argument list is written: text for pg_ls_dir's one argument,
// empty parentheses for none. A pg_catalog qualifier in the query does not appear in the name.
const RefusalCase refusalCases[] = {
    {"SELECT pg_ls_dir('.')", "42883", "function pg_ls_dir(text) is not supported"},
    {"SELECT pg_catalog.pg_reload_conf()", "42883", "function pg_reload_conf() is not supported"},
    {"SELECT current_setting('no_such')", "42704",
     "unrecognized configuration parameter \"no_such\""},
    {"SHOW no_such", "42704", "unrecognized configuration parameter \"no_such\""},
    {"SELECT pg_is_wal_replay_paused()", "55000", "recovery is not in progress"},
    {"SELECT 'nosuch'::regclass", "42P01", "relation \"nosuch\" does not exist"},
};

INSTANTIATE_TEST_SUITE_P(Queries, CatalogRefusals, testing::ValuesIn(refusalCases));

// The names a client connected with are the names the catalog gives, session by session,
// over one mirror.
TEST(CatalogIdentity, NamesTheConnectedUserAndDatabase) {
    auto backend = shopBackend();
    const char* sql =
        "SELECT current_user, session_user, current_database(), "
        "(SELECT datname FROM pg_database), (SELECT rolname FROM pg_roles WHERE oid = 10), "
        "(SELECT tableowner FROM pg_tables WHERE tablename = 'orders'), "
        "pg_get_userbyid(10), (SELECT DISTINCT table_catalog FROM information_schema.tables)";
    // Each case pairs the identity a session connected with and the single row the combined query
    // must give.
    struct {
        SessionIdentity who;
        const char* row;
    } cases[] = {
        {{"any", "shop"}, "'any' 'any' 'shop' 'shop' 'any' 'any' 'any' 'shop'"},
        {{"Ann Lee", "main"},
         "'Ann Lee' 'Ann Lee' 'main' 'main' 'Ann Lee' 'Ann Lee' 'Ann Lee' 'main'"},
        {{"any", "shop"}, "'any' 'any' 'shop' 'shop' 'any' 'any' 'any' 'shop'"},
    };
    // The third case repeats the first after a different identity, so a name kept from an earlier
    // session would show up as a mismatch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who.user);
        // The scope object lives until the end of this iteration, so each case's queries run under
        // its own identity.
        SessionIdentity::Scope scope(c.who);
        auto answer = check(sql, *backend);
        ASSERT_TRUE(answer);
        ASSERT_FALSE(answer->error) << answer->error->message;
        EXPECT_THAT(renderRows(*answer), ElementsAre(c.row));
        // current_database() on its own, outside the larger query, must give the same database
        // name.
        auto alone = check("SELECT current_database()", *backend);
        ASSERT_TRUE(alone);
        EXPECT_THAT(renderRows(*alone), ElementsAre("'" + c.who.database + "'"));
    }
}

// Catalog columns are described with PostgreSQL's types, not as text.
TEST(CatalogTypes, DescribeColumnsWithPostgreSQLsTypes) {
    auto backend = shopBackend();
    // Six selected columns give six type OIDs, matched in select order.
    auto answer = check("SELECT c.oid, c.relname, c.relhasindex, c.relnatts, c.reltuples, "
                        "c.relacl FROM pg_class c WHERE c.relname = 'orders'",
                        *backend);
    ASSERT_TRUE(answer);
    std::vector<std::int32_t> types;
    for (const auto& column : answer->columns) types.push_back(column.typeOID);
    EXPECT_THAT(types, ElementsAre(26, 19, 16, 21, 700, 1034));
    // Both the version() string and the server_version setting must equal the pgversion constants,
    // so changing those constants changes what clients see without editing this test.
    auto version = check("SELECT version(), current_setting('server_version')", *backend);
    ASSERT_TRUE(version);
    EXPECT_THAT(renderRows(*version),
                ElementsAre("'" + std::string(quillhaven::pgversion::versionText) + "' '" +
                            std::string(quillhaven::pgversion::serverVersion) + "'"));
}

} // namespace
