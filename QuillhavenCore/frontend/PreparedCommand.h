#pragma once

// PREPARE, EXECUTE and DEALLOCATE written as SQL: the statement's name (folded to lower case
// unless quoted, as PostgreSQL folds it) and its parts, read without running anything.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven {

struct PreparedCommand {
    enum class Kind { prepare, execute, deallocate };
    Kind kind;
    std::string name;               // empty with DEALLOCATE ALL
    std::vector<std::string> parts; // PREPARE: the parameter types; EXECUTE: the arguments
    std::string body;               // PREPARE: the statement after AS

    // Nothing when the text is not one of the three.
    static std::optional<PreparedCommand> read(std::string_view sql);
};

} // namespace quillhaven
