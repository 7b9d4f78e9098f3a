#pragma once

#include "model/SQLiteVersion.h"

namespace quillhaven {

// Where translated SQL runs: the remote stock `sqlite3` shell (built-in functions only, so
// its version decides what may be emitted) or the local catalog mirror.
struct SQLiteTarget {
    enum class Kind { shell, mirror };
    Kind kind = Kind::shell;
    // SQLITE_VERSION_NUMBER of the shell; 3.40 (Debian 12) until the shell has said.
    int version = 3040000;

    bool has(int required) const { return version >= required; }

    // The shell that serves a backend, as it said when it started (Backend::shellVersion).
    static SQLiteTarget ofShell(int shellVersion) {
        SQLiteTarget target;
        if (shellVersion > 0) target.version = shellVersion;
        return target;
    }
    // Whether the shell lists columns with their hidden flag (pragma_table_xinfo): shells
    // before 3.26 only have pragma_table_info, which leaves hidden columns out. An unknown
    // version (0) is taken to be a new one.
    static bool hasTableXinfo(int shellVersion) {
        return shellVersion == 0 || shellVersion >= SQLiteVersion::tableXinfo;
    }
};

} // namespace quillhaven
