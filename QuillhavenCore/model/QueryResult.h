#pragma once

#include "model/ColumnDef.h"

#include <vector>

namespace quillhaven {

// The rows a backend returns, one cell per column, in column order.
struct QueryResult {
    std::vector<ColumnDef> columns;
    std::vector<Row> rows;

    bool operator==(const QueryResult&) const = default;
};

} // namespace quillhaven
