/*
 * Builds the folder lists used to find command-line tools and the environment given to child
 * processes. binaryFolders takes the colon-separated QUILLHAVEN_FLY_PATH alone when it is set,
 * otherwise searchPaths plus ~/.fly/bin; findBinary joins that list for findOnPath, and
 * expandedEnvironment puts searchPaths ahead of the inherited PATH.
 */
#include "backends/ProcessHelper.h"

#include "support/ChildProcess.h"
#include "support/Paths.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quillhaven::ProcessHelper {

const std::vector<std::string> searchPaths = {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin",
                                              "/sbin"};

namespace {

std::string joined(const std::vector<std::string>& folders) {
    std::string out;
    for (const auto& f : folders) {
        if (!out.empty()) out += ':';
        out += f;
    }
    return out;
}

} // namespace

std::vector<std::string> binaryFolders() {
    std::vector<std::string> folders;
    if (const char* override = std::getenv("QUILLHAVEN_FLY_PATH")) {
        std::string list = override;
        std::size_t start = 0;
        // Empty fields are skipped: "a::b" gives a and b, and a variable that is set but empty
        // gives no folders, so findBinary then finds nothing.
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) folders.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return folders;
    }
    folders = searchPaths;
    folders.push_back((paths::home() / ".fly" / "bin").string());
    return folders;
}

std::optional<std::string> findBinary(const std::string& name) {
    // Only a bare name is searched; a name holding a slash is refused.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    auto folders = binaryFolders();
    if (folders.empty()) return std::nullopt;
    return findOnPath(name, joined(folders));
}

std::vector<std::string> expandedEnvironment() {
    std::vector<std::string> env;
    const char* inherited = std::getenv("PATH");
    for (char** e = environ; e && *e; ++e) {
        // Every inherited PATH entry is dropped so the child sees exactly one PATH, with
        // /usr/bin:/bin after searchPaths when none was inherited.
        if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("PATH=" + joined(searchPaths) + ":" + (inherited ? inherited : "/usr/bin:/bin"));
    return env;
}

} // namespace quillhaven::ProcessHelper
