#pragma once

// Cuts a Query message's text into its statements, so that each gets its own result and
// the ones after a failure do not run. A cut is made at a semicolon outside literals,
// quoted identifiers and comments, and only where SQLite itself sees a complete statement
// (so a trigger's body with its own semicolons stays whole).

#include <string>
#include <string_view>
#include <vector>

namespace quillhaven::StatementSplitter {

// The statements, trimmed, without their ending semicolons; empty ones left out.
std::vector<std::string> split(std::string_view sql);

} // namespace quillhaven::StatementSplitter
