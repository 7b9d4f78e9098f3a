#pragma once

#include "model/PGTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillhaven {

// One result column.
struct ColumnDef {
    std::string name;
    std::int32_t typeOID = PGTypeOID::text;
    std::int16_t typeSize = -1; // -1 = variable length; 0 is sent as -1 too
    // varchar(n)'s n + 4, numeric(p,s)'s (p << 16 | s) + 4; -1 for none. Tools read a
    // column's length and precision from here.
    std::int32_t typeModifier = -1;

    bool operator==(const ColumnDef&) const = default;
};

// The bytes of an SQLite BLOB, kept apart from text: they need not be UTF-8 and are sent
// to clients as bytea.
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

// A cell: absent for SQL NULL, otherwise text, boolean, 64-bit integer, double or blob.
using CellValue = std::variant<std::string, bool, std::int64_t, double, Blob>;
using Cell = std::optional<CellValue>;
using Row = std::vector<Cell>;

} // namespace quillhaven
