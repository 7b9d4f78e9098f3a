#pragma once

#include "model/InterceptResult.h"

#include <optional>
#include <string>
#include <vector>

namespace quillhaven {

// A statement as it runs on SQLite: the text, the PostgreSQL names and types of its result
// columns where they are known (nothing for a column the values must type, nothing at all
// when the statement's columns are not known), or why it cannot run faithfully.
struct StatementTranslation {
    std::string sql;
    std::optional<std::vector<std::optional<ColumnDef>>> resultTypes;
    std::optional<InterceptError> error;
    // When set: the text's last statement is an INSERT whose count of rows makes the tag,
    // under this word ("SELECT" for CREATE TABLE AS).
    std::string countedAs;
    // When set: the command tag, whatever the text's words would make of it.
    std::string tag;
};

} // namespace quillhaven
