#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace quillhaven {

// What each release of the stock `sqlite3` shell offers, as SQLITE_VERSION_NUMBER values
// (3.37.2 is 3037002): the first version that has each. The one table the shell backends,
// the schema reading and the translator consult, so they all use the best form the shell
// serving a connection supports.
namespace SQLiteVersion {
inline constexpr int oldestSupported = 3022000; // Ubuntu 18.04

// The shell's own behaviour.
// Insert mode writes text with line breaks as replace('a\nb','\n',char(10)) in every
// supported version until 3.50, which writes unistr('a\u000ab') for any control character;
// 3.24 writes infinities as Inf where later shells write 1e999. The reader takes every form.
inline constexpr int safeMode = 3037000;     // the -safe flag
inline constexpr int unistrOutput = 3050000; // control characters as unistr('\u000a')

// Schema reading.
inline constexpr int tableXinfo = 3026000;       // pragma_table_xinfo (hidden columns)
inline constexpr int generatedColumns = 3031000; // GENERATED ALWAYS AS (...)
inline constexpr int strictTables = 3037000;     // CREATE TABLE ... STRICT
inline constexpr int tableList = 3037000;        // pragma_table_list

// SQL the translator may emit.
inline constexpr int nullsOrdering = 3030000; // ORDER BY x NULLS FIRST/LAST
inline constexpr int updateFrom = 3033000;    // UPDATE ... FROM
inline constexpr int lazyConstantFunctions =
    3034000; // f(constants) in a CASE branch runs only when reached (3.31 runs it first)
inline constexpr int returning = 3035000;        // INSERT/UPDATE/DELETE ... RETURNING
inline constexpr int mathFunctions = 3035000;    // floor, ceil, power, ln ... (when built in)
inline constexpr int jsonBuiltIn = 3038000;      // json_each, json_extract ... in every build
inline constexpr int jsonArrows = 3038000;       // -> and ->>
inline constexpr int rightFullJoin = 3039000;    // RIGHT and FULL OUTER JOIN
inline constexpr int aggregateOrderBy = 3044000; // string_agg(x, ',' ORDER BY y)
inline constexpr int concatFunctions = 3044000;  // concat, concat_ws

// The number of a version as sqlite_version() prints it ("3.45.1", "3.8.11"); 0 for any
// other text.
inline int number(std::string_view text) {
    std::string copy(text.substr(0, 32));
    int major = 0, minor = 0, patch = 0, used = 0;
    int fields = std::sscanf(copy.c_str(), "%d.%d%n.%d%n", &major, &minor, &used, &patch, &used);
    if (fields < 2 || major < 3 || minor < 0 || minor > 999 || patch < 0 || patch > 999) return 0;
    return major * 1000000 + minor * 1000 + patch;
}

// "3.45.1" for 3045001.
inline std::string name(int number) {
    return std::to_string(number / 1000000) + "." + std::to_string(number / 1000 % 1000) + "." +
           std::to_string(number % 1000);
}
} // namespace SQLiteVersion

} // namespace quillhaven
