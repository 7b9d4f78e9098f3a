#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// PostgreSQL 15's catalog as the catalog mirror starts from, read from a real cluster by
// scripts/generate-pg-catalog (PgCatalogData.cpp is its output; regenerate, never edit).
namespace quillhaven::pgcatalog {

// The PostgreSQL version the data was read from ("15.x").
extern const std::string_view generatedFrom;

// SQLite SQL, run in order on a database with information_schema attached: every
// pg_catalog table and view and every information_schema view as a table, and the rows of
// the built-in objects.
extern const std::string_view catalogSql[];
extern const std::size_t catalogSqlParts;

struct CatalogRelation {
    std::string_view schema, name;
    std::int64_t oid;
    char kind; // 'r' table, 'v' view
};
extern const CatalogRelation catalogRelations[];
extern const std::size_t catalogRelationCount;

// Every built-in type's name and OID (arrays by their "_elem" names).
struct TypeName {
    std::string_view name;
    std::int32_t oid;
};
extern const TypeName typeNames[];
extern const std::size_t typeNameCount;

// Every setting as SHOW prints it (with its unit), by name.
struct ShownSetting {
    std::string_view name, value;
};
extern const ShownSetting shownSettings[];
extern const std::size_t shownSettingCount;

} // namespace quillhaven::pgcatalog
