#pragma once

namespace quillhaven {

// Where translated SQL runs: the remote stock `sqlite3` shell (built-in functions only, so
// its version decides what may be emitted) or the local catalog mirror.
struct SQLiteTarget {
    enum class Kind { shell, mirror };
    Kind kind = Kind::shell;
    // SQLITE_VERSION_NUMBER of the shell; 3.40 (Debian 12) until the shell has said.
    int version = 3040000;

    bool has(int required) const { return version >= required; }
};

// The first SQLite version that runs each construct the translator may emit.
namespace SQLiteVersion {
inline constexpr int nullsOrdering = 3030000;    // ORDER BY x NULLS FIRST/LAST
inline constexpr int updateFrom = 3033000;       // UPDATE ... FROM
inline constexpr int returning = 3035000;        // INSERT/UPDATE/DELETE ... RETURNING
inline constexpr int mathFunctions = 3035000;    // floor, ceil, power, ln ... (when built in)
inline constexpr int jsonArrows = 3038000;       // -> and ->>
inline constexpr int rightFullJoin = 3039000;    // RIGHT and FULL OUTER JOIN
inline constexpr int aggregateOrderBy = 3044000; // string_agg(x, ',' ORDER BY y)
inline constexpr int concatFunctions = 3044000;  // concat, concat_ws
} // namespace SQLiteVersion

} // namespace quillhaven
