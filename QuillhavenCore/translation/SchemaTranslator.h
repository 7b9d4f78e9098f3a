#pragma once

#include "model/InterceptResult.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillhaven {

class Backend;

// The SQLite schema as PostgreSQL names it: declared types as type OIDs, names as
// identifiers, cells as text.
namespace SchemaTranslator {

// The PostgreSQL type OID for a SQLite declared type (text when nothing fits).
std::int32_t sqliteTypeToOID(std::string_view type);

// name as an SQL identifier: in double quotes, each " doubled. Names taken from a client's
// statement go into generated SQL only this way.
std::string quoteIdentifier(std::string_view name);

// The textual form of a cell: the text itself, the decimal digits of a number, "" for NULL.
std::string textualForm(const Cell& cell);

// The query that lists the user's tables, sorted by name.
inline constexpr const char* tableListQuery =
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name";

} // namespace SchemaTranslator
} // namespace quillhaven
