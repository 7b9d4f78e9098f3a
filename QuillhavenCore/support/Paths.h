#pragma once

#include <filesystem>
#include <optional>

// Where the user's files live: the home folder and the XDG base folders, and the environment
// variables a user or a test sets to point the program elsewhere. Read at each call, so a
// change of the environment is seen at once.
namespace quillhaven::paths {

// $HOME, else the account's home folder, else "/".
std::filesystem::path home();
// $XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute (the XDG rules ignore a
// relative one). Likewise $XDG_DATA_HOME and ~/.local/share.
std::filesystem::path configHome();
std::filesystem::path dataHome();
// $XDG_RUNTIME_DIR when it is set and absolute.
std::optional<std::filesystem::path> runtimeDir();
// This program's folder for sockets: $XDG_RUNTIME_DIR/quillhaven, or /tmp/quillhaven-UID
// where the session has no runtime folder.
std::filesystem::path runtimeFolder();
// The folder or file an environment variable names; nothing when it is unset or empty.
std::optional<std::filesystem::path> fromEnvironment(const char* variable);

} // namespace quillhaven::paths
