#pragma once

#include "model/ColumnDef.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillhaven {

// A statement answered locally with an error (SQLSTATE and message) instead of rows.
struct InterceptError {
    std::string sqlState;
    std::string message;

    bool operator==(const InterceptError&) const = default;
};

// A locally produced answer to a statement. With no columns, only the tag is sent; with an
// error, only the error.
struct InterceptResult {
    InterceptResult(std::vector<ColumnDef> resultColumns = {}, std::vector<Row> resultRows = {},
                    std::string tag = {})
        : columns(std::move(resultColumns)), rows(std::move(resultRows)),
          commandTag(std::move(tag)) {}

    std::vector<ColumnDef> columns;
    std::vector<Row> rows;
    std::string commandTag;
    std::optional<InterceptError> error;

    bool operator==(const InterceptResult&) const = default;
};

} // namespace quillhaven
