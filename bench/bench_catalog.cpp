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

// psql's \dt, pgjdbc's getColumns for one table, and a join over every column of the schema.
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
BENCHMARK(BM_CatalogQuery)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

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
