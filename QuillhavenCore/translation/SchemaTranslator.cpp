/*
 * Maps SQLite declared column types to PostgreSQL type OIDs, quotes identifiers, and turns result
 * cells into their text form. sqliteTypeToOID looks for an exact match in the key table first. If
 * none is found, it looks for a key contained in the name, using a copy of the table sorted
 * longest first that is built once. textualForm works on each alternative of the cell variant, and
 * NULL reads as an empty string.
 */
#include "translation/SchemaTranslator.h"

#include "model/Backend.h"
#include "support/Text.h"
#include "translation/Answers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace quillhaven::SchemaTranslator {
namespace {

using namespace answers;

struct TypeEntry {
    std::string_view name;
    std::int32_t oid;
};

// Keys in declared-type order of the table the system documents.
constexpr TypeEntry sqliteTypeToPgOID[] = {
    {"TEXT", PGTypeOID::text},          {"VARCHAR", PGTypeOID::text},
    {"CHAR", PGTypeOID::text},          {"CLOB", PGTypeOID::text},
    {"STRING", PGTypeOID::text},        {"INTEGER", PGTypeOID::int4},
    {"INT", PGTypeOID::int4},           {"TINYINT", PGTypeOID::int4},
    {"SMALLINT", PGTypeOID::int4},      {"MEDIUMINT", PGTypeOID::int4},
    {"BIGINT", PGTypeOID::int8},        {"REAL", PGTypeOID::float8},
    {"FLOAT", PGTypeOID::float8},       {"DOUBLE", PGTypeOID::float8},
    {"NUMERIC", PGTypeOID::numeric},    {"DECIMAL", PGTypeOID::numeric},
    {"BLOB", PGTypeOID::bytea},         {"BOOLEAN", PGTypeOID::boolean},
    {"BOOL", PGTypeOID::boolean},       {"TIMESTAMP", PGTypeOID::timestamp},
    {"DATETIME", PGTypeOID::timestamp}, {"DATE", PGTypeOID::date},
};

// For a type that merely contains keys, longer keys are tried first, so BIGINT wins over
// INT and DATETIME over DATE (ties keep table order).
const std::vector<TypeEntry>& entriesLongestFirst() {
    // The sorted copy is built on the first call only; a function-local static is initialised once
    // even when several threads call at the same time.
    static const std::vector<TypeEntry> entries = [] {
        std::vector<TypeEntry> v(std::begin(sqliteTypeToPgOID), std::end(sqliteTypeToPgOID));
        // stable_sort keeps table order among keys of equal length, so which of two same-length
        // keys wins is decided by the table above.
        std::stable_sort(v.begin(), v.end(), [](const TypeEntry& a, const TypeEntry& b) {
            return a.name.size() > b.name.size();
        });
        return v;
    }();
    return entries;
}

} // namespace

std::string quoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string textualForm(const Cell& cell) {
    // NULL gives "", the same text as an empty string, so the two cannot be told apart from the
    // result.
    if (!cell) return {};
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, Blob>) {
                // A blob's bytes are returned as they are, not hex-encoded.
                return v.bytes;
            } else {
                char buffer[64];
                // to_chars writes the shortest form that reads back to the same double; if it
                // fails, end is discarded and the result is empty.
                auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
                std::string s(buffer, ec == std::errc() ? end : buffer);
                // A whole number still reads as a real ("1.0"), as the shell prints it.
                if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
                return s;
            }
        },
        *cell);
}

std::int32_t sqliteTypeToOID(std::string_view type) {
    // Spaces and tabs are trimmed and the name is upper-cased, so " bigint " matches BIGINT.
    std::string upper = text::toUpperASCII(trimChars(type, " \t"));
    std::string_view name = upper;
    // A size suffix is cut off before matching: "DECIMAL(10, 2)" becomes "DECIMAL" and so numeric.
    if (auto paren = name.find('('); paren != std::string_view::npos)
        name = trimChars(name.substr(0, paren), " \t");
    for (const auto& entry : sqliteTypeToPgOID)
        if (entry.name == name) return entry.oid;
    // For example, "DOUBLE PRECISION" has no exact entry but contains DOUBLE, giving float8.
    for (const auto& entry : entriesLongestFirst())
        if (name.find(entry.name) != std::string_view::npos) return entry.oid;
    // Nothing fits, including an empty declared type: the column is text.
    return PGTypeOID::text;
}

} // namespace quillhaven::SchemaTranslator
