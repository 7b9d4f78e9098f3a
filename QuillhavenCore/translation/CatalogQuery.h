#pragma once

#include "model/ColumnDef.h"
#include "support/Error.h"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven {

class Backend;
class CatalogMirror;

// A catalog query the mirror cannot run yet; what() names the missing piece.
class UntranslatableQuery : public Error {
public:
    using Error::Error;
};

// Client queries on pg_catalog and information_schema, recognised by the relations and
// functions their parse tree uses and translated from that tree into SQLite SQL for the
// catalog mirror.
namespace CatalogQuery {

// Whether the statement (one parse-tree node) is a query that reads the catalog: a SELECT
// over a pg_catalog or information_schema relation, or one calling a catalog function.
// `isUserRelation` tells an unqualified pg_ name that is the user's own table.
bool readsCatalog(const nlohmann::json& statement,
                  const std::function<bool(const std::string&)>& isUserRelation);

// In Translation::types, a * of the target list: as many columns of unknown type as it
// stands for.
inline constexpr std::int32_t starColumns = -1;

struct Translation {
    std::string sql;
    std::vector<std::int32_t> types; // by target; 0 = unknown
};
// SQLite SQL with the same result columns (names and order) as the PostgreSQL statement.
// `sql` is the text the tree was parsed from. Throws UntranslatableQuery naming what it
// does not handle.
Translation translate(const nlohmann::json& statement, std::string_view sql);

} // namespace CatalogQuery

// The declared PostgreSQL types of a SELECT's result columns, as far as the schema tells them:
// a column read straight from a table has that column's declared type, a cast its target type;
// anything else is nothing (the value's own type decides). Nothing at all when the text is not
// one SELECT PostgreSQL can parse or the schema cannot be read. Never throws.
std::optional<std::vector<std::optional<ColumnDef>>> resultColumnTypes(const std::string& sql,
                                                                       Backend& backend);

} // namespace quillhaven
