#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quillhaven::cli {

// Every subcommand registers itself on the application and, when it is the one chosen, sets
// `run` to what it does; main() calls it after parsing. run answers the exit code:
// 0 done, 1 failed, 2 usage.
struct CommandRunner {
    std::function<int()> run;
};

// list, show, add, edit, remove, confirm, reject, duplicate, test, psql, tableplus, sync-folder,
// export, import
void addConnectionCommands(CLI::App& app, CommandRunner& runner);
// start, stop, status, daemon
void addRunCommands(CLI::App& app, CommandRunner& runner);

// The table of `list` and `status` for entries of the "list" answer.
void printConnectionTable(const nlohmann::json& entries);
// "sqlite3 3.40.1 at /usr/bin/sqlite3, -safe on" and its warnings, for a running SSH
// connection whose start found them; nothing otherwise.
std::vector<std::string> remoteShellLines(const nlohmann::json& entry);

} // namespace quillhaven::cli
