/*
 * Builds the per-machine defaults file path under the configuration home.
 */
#include "storage/UserDefaults.h"

#include "support/Paths.h"

namespace quillhaven {

std::filesystem::path UserDefaults::defaultPath() {
    return paths::configHome() / "quillhaven" / "defaults.json";
}

} // namespace quillhaven
