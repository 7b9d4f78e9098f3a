#pragma once

#include <string_view>

namespace quillhaven::ShellPragmas {

// What a client may do with one of SQLite's PRAGMAs through Quillhaven. A PRAGMA that is not
// listed is refused: many change how the shell behaves for every later client (locking
// mode, CHECK constraints, the page limit) or the file itself (schema_version).
struct Rule {
    std::string_view name;
    bool takesArgument; // `PRAGMA name(argument)` names what to report on (a table, an index)
    bool settable;      // `PRAGMA name = value` and `PRAGMA name(value)` may be sent
};

// The rule for a PRAGMA (name in lower case, without a schema); nothing when it is refused.
const Rule* find(std::string_view lowerName);

} // namespace quillhaven::ShellPragmas
