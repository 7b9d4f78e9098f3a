// Cost of a catalog query on a schema of 100 tables (5 columns, a primary key, an index and a
// foreign key each), answered from the catalog mirror, and of building the mirror again after
// the schema changed. The database is SQLite in memory, so the figures are the catalog's own.
// Target: a catalog query costs at most a few milliseconds.

#include "../tests/common/InProcessSQLiteBackend.h"
#include "translation/CatalogMirror.h"
#include "translation/QueryInterceptor.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using namespace quillhaven;

std::unique_ptr<testsupport::InProcessSQLiteBackend> hundredTables() {
    auto backend = std::make_unique<testsupport::InProcessSQLiteBackend>();
    std::string schema;
    for (int t = 0; t < 100; ++t) {
        std::string name = "table" + std::to_string(t);
        schema += "CREATE TABLE " + name +
                  " (id INTEGER PRIMARY KEY AUTOINCREMENT, label VARCHAR(40) NOT NULL, "
                  "amount NUMERIC(10,2) DEFAULT 0, done BOOLEAN DEFAULT FALSE, parent INTEGER" +
                  (t ? " REFERENCES table" + std::to_string(t - 1) + "(id)" : std::string()) +
                  "); CREATE INDEX " + name + "_label ON " + name + " (label);";
    }
    backend->execute(schema);
    return backend;
}

// psql's \dt, pgjdbc's getColumns for one table, a join over every column of the schema, and
// two ORM queries: describing one table from information_schema and listing its indexes.
const char* const queries[] = {
    "SELECT n.nspname as \"Schema\", c.relname as \"Name\", "
    "CASE c.relkind WHEN 'r' THEN 'table' WHEN 'v' THEN 'view' END as \"Type\", "
    "pg_catalog.pg_get_userbyid(c.relowner) as \"Owner\" FROM pg_catalog.pg_class c "
    "LEFT JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind IN ('r','p','') AND n.nspname <> 'pg_catalog' "
    "AND n.nspname !~ '^pg_toast' AND n.nspname <> 'information_schema' "
    "AND pg_catalog.pg_table_is_visible(c.oid) ORDER BY 1,2",
    "SELECT n.nspname, c.relname, a.attname, a.atttypid, a.attnotnull, a.atttypmod, "
    "a.attlen, t.typtypmod, a.attnum, pg_catalog.pg_get_expr(def.adbin, def.adrelid) AS "
    "adsrc, dsc.description, t.typbasetype, t.typtype FROM pg_catalog.pg_namespace n "
    "JOIN pg_catalog.pg_class c ON (c.relnamespace = n.oid) JOIN pg_catalog.pg_attribute a "
    "ON (a.attrelid=c.oid) JOIN pg_catalog.pg_type t ON (a.atttypid = t.oid) "
    "LEFT JOIN pg_catalog.pg_attrdef def ON (a.attrelid=def.adrelid AND a.attnum = def.adnum) "
    "LEFT JOIN pg_catalog.pg_description dsc ON (c.oid=dsc.objoid AND a.attnum = dsc.objsubid) "
    "WHERE c.relkind in ('r','p','v','f','m') and a.attnum > 0 AND NOT a.attisdropped "
    "AND c.relname LIKE 'table42' ORDER BY nspname,c.relname,attnum",
    "SELECT c.relname, count(*) FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid "
    "JOIN pg_type t ON t.oid = a.atttypid WHERE c.relkind = 'r' GROUP BY c.relname",
    "SELECT pk.constraint_type AS \"Constraint\", c.column_name AS \"Field\", "
    "c.column_default AS \"Default\", c.is_nullable AS \"Null\", c.data_type AS \"Type\" "
    "FROM information_schema.columns c LEFT JOIN (SELECT tc.table_schema, tc.table_name, "
    "cu.column_name, tc.constraint_type FROM information_schema.table_constraints tc "
    "JOIN information_schema.key_column_usage cu ON tc.table_schema = cu.table_schema "
    "AND tc.table_name = cu.table_name AND tc.constraint_name = cu.constraint_name "
    "AND tc.constraint_type = 'PRIMARY KEY') pk ON pk.table_schema = c.table_schema "
    "AND pk.table_name = c.table_name AND pk.column_name = c.column_name "
    "WHERE c.table_name = 'table42' AND c.table_schema = 'public'",
    "SELECT i.relname AS name, ix.indisprimary AS primary, ix.indisunique AS unique, "
    "ix.indkey AS indkey, array_agg(a.attnum) AS column_indexes, array_agg(a.attname) AS "
    "column_names, pg_get_indexdef(ix.indexrelid) AS definition FROM pg_class t, pg_class i, "
    "pg_index ix, pg_attribute a WHERE t.oid = ix.indrelid AND i.oid = ix.indexrelid "
    "AND a.attrelid = t.oid AND t.relkind = 'r' AND t.relname = 'table42' GROUP BY i.relname, "
    "ix.indexrelid, ix.indisprimary, ix.indisunique, ix.indkey ORDER BY i.relname",
};

void BM_CatalogQuery(benchmark::State& state) {
    auto backend = hundredTables();
    const std::string sql = queries[state.range(0)];
    auto first = QueryInterceptor::check(sql, *backend); // builds the mirror once
    if (!first || first->error || first->rows.empty()) {
        state.SkipWithError("the catalog query was not answered");
        return;
    }
    for (auto _ : state) {
        auto answer = QueryInterceptor::check(sql, *backend);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["rows"] = static_cast<double>(first->rows.size());
}
BENCHMARK(BM_CatalogQuery)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// After a schema change: the built-in catalog is copied, the 100 tables read and added.
void BM_MirrorRebuild(benchmark::State& state) {
    auto backend = hundredTables();
    CatalogMirror warm(*backend); // the per-process template is built once, outside the loop
    for (auto _ : state) {
        CatalogMirror mirror(*backend);
        benchmark::DoNotOptimize(mirror.schemaVersion());
    }
}
BENCHMARK(BM_MirrorRebuild)->Unit(benchmark::kMillisecond);

} // namespace
