#pragma once

#include <string>
#include <vector>

namespace quillhaven {

// Which sqlite3 serves a connection on the far side, as its latest start found it: shown
// on the info page and by `show` and `status`.
struct ShellReport {
    std::string sqlitePath;
    std::string version; // empty when the shell did not say
    bool safeMode = false;
    // Things the user should fix on the server (no -safe, no room for the journal).
    std::vector<std::string> warnings;

    bool operator==(const ShellReport&) const = default;
};

} // namespace quillhaven
