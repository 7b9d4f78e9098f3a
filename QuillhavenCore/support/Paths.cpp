/*
 * Works out the user's folders from the environment at every call, falling back to the account
 * database and then to fixed defaults. $HOME counts whenever it is non-empty, even when relative,
 * while the XDG variables count only when absolute, so a relative XDG_CONFIG_HOME gives
 * home()/.config.
 */
#include "support/Paths.h"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace quillhaven::paths {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteFromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return fs::path(value);
    return std::nullopt;
}

} // namespace

fs::path home() {
    if (auto set = fromEnvironment("HOME")) return *set;
    // An account entry whose strings do not fit this buffer makes getpwuid_r fail, and home() then
    // answers "/".
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return "/";
}

fs::path configHome() {
    return absoluteFromEnvironment("XDG_CONFIG_HOME").value_or(home() / ".config");
}

fs::path dataHome() {
    return absoluteFromEnvironment("XDG_DATA_HOME").value_or(home() / ".local" / "share");
}

std::optional<fs::path> runtimeDir() {
    return absoluteFromEnvironment("XDG_RUNTIME_DIR");
}

fs::path runtimeFolder() {
    if (auto runtime = runtimeDir()) return *runtime / "quillhaven";
    // For uid 1000 with no runtime folder this gives /tmp/quillhaven-1000.
    return fs::path("/tmp") / ("quillhaven-" + std::to_string(::getuid()));
}

std::optional<fs::path> fromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value && *value) return fs::path(value);
    return std::nullopt;
}

} // namespace quillhaven::paths
