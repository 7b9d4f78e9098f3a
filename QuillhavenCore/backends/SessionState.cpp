#include "backends/SessionState.h"

#include "backends/TransactionControl.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace quillhaven::SessionState {
namespace {

// PRAGMAs whose argument names what to look at, or work on the file rather than the
// connection: their argument changes nothing later statements see.
constexpr std::array<std::string_view, 17> lookingPragmas = {
    "table_info",      "table_xinfo",    "table_list",       "index_info",
    "index_xinfo",     "index_list",     "foreign_key_list", "foreign_key_check",
    "integrity_check", "quick_check",    "pragma_list",      "function_list",
    "module_list",     "collation_list", "database_list",    "incremental_vacuum",
    "wal_checkpoint",
};

bool createsTemporary(const std::vector<std::string>& tokens) {
    // CREATE TEMP ..., CREATE TEMPORARY ..., CREATE TABLE temp.x, CREATE INDEX temp.i, ...:
    // any mention of the temporary schema in a CREATE is taken as making something there.
    return std::any_of(tokens.begin() + 1, tokens.end(),
                       [](const std::string& t) { return t == "temp" || t == "temporary"; });
}

bool setsConnection(const std::vector<std::string>& tokens) {
    // PRAGMA [schema.]name = value, or PRAGMA [schema.]name(value).
    std::size_t name = tokens.size() > 3 && tokens[2] == "." ? 3 : 1;
    if (tokens.size() <= name + 1) return false;
    const std::string& next = tokens[name + 1];
    if (next != "=" && next != "(") return false;
    return std::find(lookingPragmas.begin(), lookingPragmas.end(), tokens[name]) ==
           lookingPragmas.end();
}

} // namespace

bool claimsShell(std::string_view sql) {
    for (const auto& tokens : TransactionControl::tokensOf(sql)) {
        if (tokens.empty()) continue;
        if (tokens[0] == "create" && createsTemporary(tokens)) return true;
        if (tokens[0] == "pragma" && setsConnection(tokens)) return true;
    }
    return false;
}

} // namespace quillhaven::SessionState
