#include "backends/ShellAllowList.h"

#include "model/ShellPragmas.h"

#include <algorithm>
#include <array>

namespace quillhaven::ShellAllowList {
namespace {

// SQLite's core, date and time, math, JSON, aggregate and window functions, the harmless
// ones the sqlite3 shell and its usual builds add (series, decimal, ieee754, regexp, sha3 of
// a value, base64), and full-text search's auxiliary functions. Sorted.
constexpr std::array functions{
    "abs",
    "acos",
    "acosh",
    "asin",
    "asinh",
    "atan",
    "atan2",
    "atanh",
    "avg",
    "base64",
    "base85",
    "bm25",
    "ceil",
    "ceiling",
    "changes",
    "char",
    "coalesce",
    "concat",
    "concat_ws",
    "cos",
    "cosh",
    "count",
    "cume_dist",
    "date",
    "datetime",
    "decimal",
    "decimal_add",
    "decimal_cmp",
    "decimal_exp",
    "decimal_mul",
    "decimal_sci",
    "decimal_sub",
    "decimal_sum",
    "degrees",
    "dense_rank",
    "exp",
    "first_value",
    "floor",
    "format",
    "fts5_source_id",
    "generate_series",
    "glob",
    "group_concat",
    "hex",
    "highlight",
    "ieee754",
    "ieee754_exponent",
    "ieee754_from_blob",
    "ieee754_mantissa",
    "ieee754_to_blob",
    "if",
    "ifnull",
    "iif",
    "instr",
    "json",
    "json_array",
    "json_array_length",
    "json_each",
    "json_error_position",
    "json_extract",
    "json_group_array",
    "json_group_object",
    "json_insert",
    "json_object",
    "json_patch",
    "json_pretty",
    "json_quote",
    "json_remove",
    "json_replace",
    "json_set",
    "json_tree",
    "json_type",
    "json_valid",
    "jsonb",
    "jsonb_array",
    "jsonb_each",
    "jsonb_extract",
    "jsonb_group_array",
    "jsonb_group_object",
    "jsonb_insert",
    "jsonb_object",
    "jsonb_patch",
    "jsonb_remove",
    "jsonb_replace",
    "jsonb_set",
    "jsonb_tree",
    "julianday",
    "lag",
    "last_insert_rowid",
    "last_value",
    "lead",
    "length",
    "like",
    "likelihood",
    "likely",
    "ln",
    "log",
    "log10",
    "log2",
    "lower",
    "ltrim",
    "match",
    "matchinfo",
    "max",
    "median",
    "min",
    "mod",
    "nth_value",
    "ntile",
    "nullif",
    "octet_length",
    "offsets",
    "percent_rank",
    "percentile",
    "percentile_cont",
    "percentile_disc",
    "pi",
    "pow",
    "power",
    "printf",
    "quote",
    "radians",
    "random",
    "randomblob",
    "rank",
    "regexp",
    "regexpi",
    "replace",
    "round",
    "row_number",
    "rtrim",
    "sha3",
    "sign",
    "sin",
    "sinh",
    "snippet",
    "soundex",
    "sqlite_compileoption_get",
    "sqlite_compileoption_used",
    "sqlite_source_id",
    "sqlite_version",
    "sqrt",
    "strftime",
    "string_agg",
    "substr",
    "substring",
    "sum",
    "tan",
    "tanh",
    "time",
    "timediff",
    "total",
    "total_changes",
    "trim",
    "trunc",
    "typeof",
    "unhex",
    "unicode",
    "unistr",
    "unistr_quote",
    "unixepoch",
    "unlikely",
    "upper",
    "zeroblob",
};

// Matched exactly: "FTS5" or "rtree_i64" is not found, so either module is not allowed.
constexpr std::array modules{"fts3", "fts4", "fts5", "fts5vocab", "rtree", "rtree_i32"};

constexpr std::array tables{"fsdir",        "sqlite_dbdata", "sqlite_dbpage",
                            "sqlite_dbptr", "zipfile",       "zipfile_cds"};

constexpr std::string_view pragmaPrefix = "pragma_";

template <std::size_t N>
bool contains(const std::array<const char*, N>& names, std::string_view name) {
    // A linear scan, which suits these short lists. Each string_view is compared by content with
    // the C string, not by pointer.
    return std::any_of(names.begin(), names.end(),
                       [&](const char* known) { return name == known; });
}

// pragma_table_info(...) and the like read what `PRAGMA table_info(...)` reports.
bool isReportingPragmaTable(std::string_view name) {
    if (!name.starts_with(pragmaPrefix)) return false;
    return ShellPragmas::find(name.substr(pragmaPrefix.size())) != nullptr;
}

} // namespace

bool allowsFunction(std::string_view lowerName) {
    // Checked at compile time because binary_search needs sorted input: a name added out of order
    // fails the build instead of silently making lookups miss.
    static_assert(std::is_sorted(functions.begin(), functions.end(),
                                 [](std::string_view a, std::string_view b) { return a < b; }));
    return std::binary_search(functions.begin(), functions.end(), lowerName,
                              [](std::string_view a, std::string_view b) { return a < b; }) ||
           isReportingPragmaTable(lowerName);
}

bool allowsModule(std::string_view lowerName) {
    return contains(modules, lowerName);
}

bool refusesTable(std::string_view lowerName) {
    if (contains(tables, lowerName)) return true;
    return lowerName.starts_with(pragmaPrefix) && !isReportingPragmaTable(lowerName);
}

} // namespace quillhaven::ShellAllowList
