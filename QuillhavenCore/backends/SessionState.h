#pragma once

#include <string_view>

namespace quillhaven::SessionState {

// Whether sql leaves state on the shell that runs it which belongs to the client session
// alone: a temporary table, view, trigger or index (they shadow and watch the real tables
// for every later statement of that shell), or a PRAGMA that sets how the connection
// behaves. Such a shell stays with its session and is never handed to another one.
bool claimsShell(std::string_view sql);

} // namespace quillhaven::SessionState
