#pragma once

// The sqlite3 shells of the versions servers ship (3.24 to the newest), built once per
// machine from SQLite's release sources by scripts/build-sqlite-shells and kept outside the
// clone: tests that must hold on every version run over this table.

#include "TestSupport.h"
#include "model/SQLiteVersion.h"

#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct SQLiteShell {
    std::string version; // "3.24.0"
    std::string dir;     // holds this version's `sqlite3`
    std::string program() const { return dir + "/sqlite3"; }
    int number() const { return quillhaven::SQLiteVersion::number(version); }
};

// Builds the missing shells on first use (minutes on a cold machine, nothing after); a build
// that fails fails the calling test.
inline const std::vector<SQLiteShell>& sqliteShells() {
    static std::vector<SQLiteShell> shells;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string script =
            std::string(QUILLHAVEN_FIXTURES) + "/../../scripts/build-sqlite-shells";
        auto r = run(script + " 2>&1");
        if (r.exitCode != 0) {
            ADD_FAILURE() << "build-sqlite-shells failed: " << r.output;
            return;
        }
        std::istringstream lines(r.output);
        for (std::string dir; std::getline(lines, dir);) {
            if (dir.empty() || dir[0] != '/') continue; // the script's own remarks
            shells.push_back({dir.substr(dir.rfind('/') + 1), dir});
        }
    });
    return shells;
}

} // namespace testsupport
