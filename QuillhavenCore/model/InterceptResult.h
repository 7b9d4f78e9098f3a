#pragma once

#include "model/ColumnDef.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillhaven {

// What an ErrorResponse may say besides its SQLSTATE and message, as PostgreSQL fills it in:
// the DETAIL line, the object at fault (schema, table, column, constraint) and the 1-based
// character position of the fault in the statement (0: none).
struct ErrorFields {
    std::string detail;
    std::string schema;
    std::string table;
    std::string column;
    std::string constraint;
    std::size_t position = 0;

    bool operator==(const ErrorFields&) const = default;
};

// A statement answered locally with an error (SQLSTATE and message) instead of rows.
struct InterceptError {
    std::string sqlState;
    std::string message;
    ErrorFields fields = {};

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
