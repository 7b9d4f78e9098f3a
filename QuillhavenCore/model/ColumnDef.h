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

    bool operator==(const ColumnDef&) const = default;
};

// A cell: absent for SQL NULL, otherwise text, boolean, 64-bit integer or double.
using CellValue = std::variant<std::string, bool, std::int64_t, double>;
using Cell = std::optional<CellValue>;
using Row = std::vector<Cell>;

} // namespace quillhaven
