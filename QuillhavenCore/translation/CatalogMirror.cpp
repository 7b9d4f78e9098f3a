/*
 * Answers PostgreSQL catalog queries from an in-memory SQLite database that copies PostgreSQL's
 * system catalog and information_schema, then adds rows describing the backend's own tables,
 * views, indexes, foreign keys and AUTOINCREMENT keys. A process-wide template is built once from
 * generated SQL and copied into each mirror with SQLite's backup API. The constructor then
 * registers PostgreSQL-like SQL functions, which read the mirror's Details through their user
 * data, fills in the user rows in build, and renames owner and database to the session's identity.
 * run serialises queries under a mutex, re-applies the current identity, refreshes
 * pg_stat_activity when the query names it, types the result columns and turns SQLite errors into
 * PostgreSQL ones through failed. catalogFor keeps one mirror per backend instance and rebuilds it
 * only when the backend's schema version changes.
 */
#include "translation/CatalogMirror.h"

#include "model/PGTypeCatalog.h"
#include "model/PGTypes.h"
#include "model/PgServerVersion.h"
#include "model/SessionContext.h"
#include "model/SessionIdentity.h"
#include "support/Error.h"
#include "support/Logger.h"
#include "support/Text.h"
#include "translation/CatalogQuery.h"
#include "translation/SQLiteTarget.h"
#include "translation/SchemaTranslator.h"
#include "translation/ServerSettings.h"
#include "translation/SessionCommands.h"
#include "translation/generated/PgCatalogData.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <string_view>
#include <unordered_map>

namespace quillhaven {
namespace {

// A function-local static, so the logger is built on first use rather than at load time.
const Logger& logger() {
    static const Logger instance("CatalogMirror");
    return instance;
}

// OIDs of the three schemas the mirror knows. They are written into every user row and decoded
// again by regnamespace_out and regName.
constexpr std::int64_t catalogNamespace = 11;
constexpr std::int64_t publicNamespace = 2200;
constexpr std::int64_t informationSchemaNamespace = 13207;
// The first OID build hands out. Relations, indexes, foreign keys, sequences and row types are
// then numbered upward from it, in that order.
constexpr std::int64_t firstObjectOid = 16384;
// The owner written into every row build makes. Its entry in roleNames is renamed by
// applyIdentity.
constexpr std::int64_t ownerOid = 10;

// The catalog views that show the user's objects, defined over the mirror's tables in place
// of the generated (empty) tables of the same names, and the indexes the joins clients send
// need on a schema of many tables.
constexpr const char* userViews = R"SQL(
DROP TABLE pg_tables;
CREATE VIEW pg_tables AS SELECT n.nspname AS schemaname, c.relname AS tablename,
  a.rolname AS tableowner, NULL AS tablespace, c.relhasindex AS hasindexes,
  c.relhasrules AS hasrules, c.relhastriggers AS hastriggers, c.relrowsecurity AS rowsecurity
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN pg_authid a ON a.oid = c.relowner WHERE c.relkind IN ('r', 'p');
DROP TABLE pg_views;
CREATE VIEW pg_views AS SELECT n.nspname AS schemaname, c.relname AS viewname,
  a.rolname AS viewowner, pg_get_viewdef(c.oid) AS definition
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
  LEFT JOIN pg_authid a ON a.oid = c.relowner WHERE c.relkind = 'v';
DROP TABLE pg_indexes;
CREATE VIEW pg_indexes AS SELECT n.nspname AS schemaname, t.relname AS tablename,
  i.relname AS indexname, NULL AS tablespace, pg_get_indexdef(i.oid) AS indexdef
  FROM pg_index x JOIN pg_class t ON t.oid = x.indrelid JOIN pg_class i ON i.oid = x.indexrelid
  JOIN pg_namespace n ON n.oid = t.relnamespace;
DROP TABLE pg_sequences;
CREATE VIEW pg_sequences AS SELECT n.nspname AS schemaname, c.relname AS sequencename,
  a.rolname AS sequenceowner, format_type(s.seqtypid, NULL) AS data_type,
  s.seqstart AS start_value, s.seqmin AS min_value, s.seqmax AS max_value,
  s.seqincrement AS increment_by, s.seqcycle AS cycle, s.seqcache AS cache_size,
  NULL AS last_value
  FROM pg_sequence s JOIN pg_class c ON c.oid = s.seqrelid
  JOIN pg_namespace n ON n.oid = c.relnamespace LEFT JOIN pg_authid a ON a.oid = c.relowner;
DROP TABLE pg_stat_user_tables;
CREATE VIEW pg_stat_user_tables AS SELECT c.oid AS relid, 'public' AS schemaname, c.relname AS relname,
  0 AS seq_scan, 0 AS seq_tup_read, 0 AS idx_scan, 0 AS idx_tup_fetch, 0 AS n_tup_ins, 0 AS n_tup_upd,
  0 AS n_tup_del, 0 AS n_tup_hot_upd, 0 AS n_live_tup, 0 AS n_dead_tup, 0 AS n_mod_since_analyze,
  0 AS n_ins_since_vacuum, NULL AS last_vacuum, NULL AS last_autovacuum, NULL AS last_analyze,
  NULL AS last_autoanalyze, 0 AS vacuum_count, 0 AS autovacuum_count, 0 AS analyze_count,
  0 AS autoanalyze_count FROM pg_class c WHERE c.relkind = 'r';
DROP TABLE pg_stat_all_tables;
CREATE VIEW pg_stat_all_tables AS SELECT * FROM pg_stat_user_tables;
DROP TABLE pg_statio_user_tables;
CREATE VIEW pg_statio_user_tables AS SELECT c.oid AS relid, 'public' AS schemaname,
  c.relname AS relname, 0 AS heap_blks_read, 0 AS heap_blks_hit, 0 AS idx_blks_read,
  0 AS idx_blks_hit, NULL AS toast_blks_read, NULL AS toast_blks_hit, NULL AS tidx_blks_read,
  NULL AS tidx_blks_hit FROM pg_class c WHERE c.relkind = 'r';
DROP TABLE pg_statio_all_tables;
CREATE VIEW pg_statio_all_tables AS SELECT * FROM pg_statio_user_tables;
-- pg_show_all_settings() in FROM reads this.
CREATE VIEW pg_show_all_settings AS SELECT * FROM pg_settings;
CREATE UNIQUE INDEX pg_class_oid ON pg_class (oid);
CREATE INDEX pg_class_relname ON pg_class (relname);
CREATE UNIQUE INDEX pg_attribute_relid_attnum ON pg_attribute (attrelid, attnum);
CREATE UNIQUE INDEX pg_type_oid ON pg_type (oid);
CREATE INDEX pg_type_typname ON pg_type (typname);
CREATE UNIQUE INDEX pg_proc_oid ON pg_proc (oid);
CREATE INDEX pg_proc_proname ON pg_proc (proname);
CREATE INDEX pg_index_indrelid ON pg_index (indrelid);
CREATE INDEX pg_constraint_conrelid ON pg_constraint (conrelid);
CREATE INDEX pg_attrdef_adrelid ON pg_attrdef (adrelid, adnum);
)SQL";

// Byte-wise tolower. The cast to unsigned char keeps bytes above 127 valid arguments for
// std::tolower.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string textOf(const Cell& cell) {
    return SchemaTranslator::textualForm(cell);
}
// NULL reads as 0, a bool as 0 or 1, and a double is truncated toward zero. Text goes through
// stoll, which reads a leading number ("12abc" gives 12) and throws on none; that throw is turned
// into 0 here.
std::int64_t intOf(const Cell& cell) {
    if (!cell) return 0;
    if (auto* n = std::get_if<std::int64_t>(&*cell)) return *n;
    if (auto* b = std::get_if<bool>(&*cell)) return *b ? 1 : 0;
    if (auto* d = std::get_if<double>(&*cell)) return static_cast<std::int64_t>(*d);
    try {
        return std::stoll(std::get<std::string>(*cell));
    } catch (...) {
        return 0;
    }
}

// PostgreSQL's text form of an array of numbers: {1,2}.
std::string arrayText(const std::vector<std::int64_t>& values, char open = '{', char sep = ',',
                      char close = '}') {
    // A zero open or close character is left out. build writes indkey as arrayText(keys, 0, ' ',
    // 0), so keys 2 and 3 give "2 3", the vector form, instead of {2,3}.
    std::string s;
    if (open) s += open;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) s += sep;
        s += std::to_string(values[i]);
    }
    if (close) s += close;
    return s;
}

// PostgreSQL's text form of an array of text: {a,"b c"}.
std::string arrayLiteral(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t k = 0; k < items.size(); ++k) {
        const std::string& item = items[k];
        // An item is quoted when it is empty, equals NULL exactly, or holds a comma, brace, quote,
        // space, backslash, tab or line feed. For example, a and b c give {a,"b c"}.
        bool quote = item.empty() || item == "NULL" ||
                     item.find_first_of(",{}\" \\\t\n") != std::string::npos;
        out += k ? "," : "";
        if (!quote) {
            out += item;
            continue;
        }
        out += '"';
        for (char c : item) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

// Leaves a name bare only when it starts with a lower-case letter or an underscore and has nothing
// but lower-case letters, digits and underscores. So items_2 stays as it is, while Items and "a-b"
// go through SchemaTranslator::quoteIdentifier.
std::string quoteIdent(const std::string& name) {
    bool plain =
        !name.empty() && (std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_');
    for (char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
            plain = false;
    return plain ? name : SchemaTranslator::quoteIdentifier(name);
}

// Maps SQLite's ON UPDATE/ON DELETE text to pg_constraint's one-letter codes. Anything
// unrecognised, including NO ACTION and an empty string, becomes "a"; actionRule turns the letters
// back into words.
std::string referentialAction(const std::string& action) {
    std::string a = text::toUpperASCII(action);
    if (a == "CASCADE") return "c";
    if (a == "SET NULL") return "n";
    if (a == "SET DEFAULT") return "d";
    if (a == "RESTRICT") return "r";
    return "a";
}
std::string actionRule(const std::string& code) {
    if (code == "c") return "CASCADE";
    if (code == "n") return "SET NULL";
    if (code == "d") return "SET DEFAULT";
    if (code == "r") return "RESTRICT";
    return "NO ACTION";
}

// Arrays are kept in PostgreSQL's text form: {a,b} (1-based), [0:1]={a,b} (a vector cast to
// an array) or, for the vector types, "a b" (0-based).
std::vector<std::string> arrayItems(const std::string& text, bool& vector) {
    // Reads all three stored forms. '{a,"b c"}' gives a and b c with vector false; "2 3" gives 2
    // and 3 with vector true; '[0:1]={3,4}' gives 3 and 4 with vector true. Quotes only toggle
    // quoting and are dropped, and a backslash makes the next character literal.
    std::vector<std::string> items;
    std::string body = text;
    if (body.starts_with("[0:"))
        if (auto at = body.find("]={"); at != std::string::npos) {
            // The recursive call parses the braced part and sets vector to false; the next line
            // then marks the result as 0-based.
            std::vector<std::string> inner = arrayItems(body.substr(at + 2), vector);
            vector = true;
            return inner;
        }
    // Text without braces is taken as the space-separated vector form.
    vector = true;
    if (!body.empty() && body.front() == '{' && body.back() == '}') {
        vector = false;
        body = body.substr(1, body.size() - 2);
    }
    char sep = vector ? ' ' : ',';
    std::string item;
    bool quoted = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == '\\' && i + 1 < body.size()) {
            item += body[++i];
            continue;
        }
        if (c == sep && !quoted) {
            items.push_back(item);
            item.clear();
            continue;
        }
        item += c;
    }
    // The last item is kept when it has text or follows a separator, so {} gives no items and {a,}
    // gives a and an empty item.
    if (!item.empty() || !items.empty()) items.push_back(item);
    return items;
}

// A NULL value (null text pointer) reads as the empty string.
std::string argText(sqlite3_value* v) {
    auto* t = sqlite3_value_text(v);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so s may be a temporary.
void resultText(sqlite3_context* ctx, const std::string& s) {
    sqlite3_result_text(ctx, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// The element of array v[0] at subscript v[1]: counted from the array's own lower bound (an
// int2vector/oidvector starts at 0) or always from 1. Integers come back as integers.
void arrayElement(sqlite3_context* ctx, sqlite3_value** v, bool fromLowerBound) {
    if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    bool vector = false;
    auto items = arrayItems(argText(v[0]), vector);
    // The subtraction is 0 only for a vector read from its own lower bound. Otherwise subscripts
    // count from 1. So pg_array_get('{a,b}', 1) gives a, pg_array_get('2 3', 0) gives 2, and
    // pg_array_at('2 3', 1) also gives 2.
    std::int64_t index = sqlite3_value_int64(v[1]) - (fromLowerBound && vector ? 0 : 1);
    if (index < 0 || index >= static_cast<std::int64_t>(items.size()))
        return sqlite3_result_null(ctx);
    const std::string& item = items[static_cast<std::size_t>(index)];
    char* end = nullptr;
    long long n = std::strtoll(item.c_str(), &end, 10);
    // An item whose whole text parses as a base-10 integer comes back as an integer; anything else
    // comes back as text.
    if (!item.empty() && end && *end == '\0') return sqlite3_result_int64(ctx, n);
    resultText(ctx, item);
}

// The user data is the Details pointer given at registration, which is the owning mirror's
// details_. So every function reads the maps of the mirror whose connection runs it.
const CatalogMirror::Details& detailsOf(sqlite3_context* ctx) {
    return *static_cast<const CatalogMirror::Details*>(sqlite3_user_data(ctx));
}

// A NULL key or an OID missing from the map gives NULL.
void lookupFunction(sqlite3_context* ctx, const std::map<std::int64_t, std::string>& map,
                    sqlite3_value* key) {
    if (sqlite3_value_type(key) == SQLITE_NULL) return sqlite3_result_null(ctx);
    auto it = map.find(sqlite3_value_int64(key));
    if (it == map.end()) return sqlite3_result_null(ctx);
    resultText(ctx, it->second);
}

// PostgreSQL's own OIDs of its catalog relations, which clients name as 'pg_class'::regclass.
std::optional<std::int64_t> catalogRelationOid(std::string_view schema, std::string_view name) {
    // A linear scan of the generated list; the first entry with the same schema and name wins.
    for (std::size_t k = 0; k < pgcatalog::catalogRelationCount; ++k) {
        const auto& r = pgcatalog::catalogRelations[k];
        if (r.schema == schema && r.name == name) return r.oid;
    }
    return std::nullopt;
}

const pgcatalog::CatalogRelation* catalogRelationByOid(std::int64_t oid) {
    for (std::size_t k = 0; k < pgcatalog::catalogRelationCount; ++k)
        if (pgcatalog::catalogRelations[k].oid == oid) return &pgcatalog::catalogRelations[k];
    return nullptr;
}

// One cache for the whole process, shared by every mirror and thread, so the mutex guards every
// access.
struct RegexCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<std::regex>> entries;
};

std::shared_ptr<std::regex> compiled(const std::string& pattern, bool icase) {
    static RegexCache cache;
    std::lock_guard lock(cache.mutex);
    // The case flag is part of the key, so one pattern compiled with and without icase gets two
    // entries.
    std::string key = (icase ? "i:" : "c:") + pattern;
    auto it = cache.entries.find(key);
    if (it != cache.entries.end()) return it->second;
    // Past 256 entries the whole cache is dropped. Callers holding a shared_ptr keep their regex
    // alive.
    if (cache.entries.size() > 256) cache.entries.clear();
    auto flags = std::regex::ECMAScript;
    if (icase) flags |= std::regex::icase;
    // Throws std::regex_error on a bad pattern before anything is cached. The SQL functions catch
    // it.
    auto re = std::make_shared<std::regex>(pattern, flags);
    cache.entries.emplace(key, re);
    return re;
}

// One sort key as SQLite orders values: NULL, then numbers, then text.
struct SortKey {
    int rank = 0; // 0 NULL, 1 number, 2 text
    double number = 0;
    std::string text;
    bool descending = false;
};

// One pg_ordered_agg group: each input row's sort keys with its value (nullopt for NULL), and the
// separator read from the first row.
struct OrderedAgg {
    std::vector<std::pair<std::vector<SortKey>, std::optional<std::string>>> items;
    std::optional<std::string> separator;
};

// Arguments are v[0] the value, v[1] the separator, then pairs of sort key and descending flag.
// The aggregate context holds only a pointer; the state is allocated here and freed by
// orderedAggFinal.
void orderedAggStep(sqlite3_context* ctx, int n, sqlite3_value** v) {
    auto** slot = static_cast<OrderedAgg**>(sqlite3_aggregate_context(ctx, sizeof(OrderedAgg*)));
    if (!slot) return sqlite3_result_error_nomem(ctx);
    if (!*slot) {
        *slot = new OrderedAgg;
        // The separator is read from the first row only. When it is NULL or absent,
        // orderedAggFinal builds an array's text form instead of a string.
        if (n > 1 && sqlite3_value_type(v[1]) != SQLITE_NULL) (*slot)->separator = argText(v[1]);
    }
    std::vector<SortKey> keys;
    // k + 1 < n takes keys in pairs, so an odd trailing argument without a flag is ignored.
    for (int k = 2; k + 1 < n; k += 2) {
        SortKey key;
        switch (sqlite3_value_type(v[k])) {
        case SQLITE_NULL:
            break;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            key.rank = 1;
            key.number = sqlite3_value_double(v[k]);
            break;
        default:
            key.rank = 2;
            key.text = argText(v[k]);
        }
        // Any non-zero flag sorts that key in descending order.
        key.descending = sqlite3_value_int(v[k + 1]) != 0;
        keys.push_back(std::move(key));
    }
    std::optional<std::string> value;
    if (sqlite3_value_type(v[0]) != SQLITE_NULL) value = argText(v[0]);
    (*slot)->items.emplace_back(std::move(keys), std::move(value));
}

void orderedAggFinal(sqlite3_context* ctx) {
    // A size of 0 returns the existing context without allocating one. When step never ran (an
    // empty group) it is null, and the result is NULL.
    auto** slot = static_cast<OrderedAgg**>(sqlite3_aggregate_context(ctx, 0));
    if (!slot || !*slot) return sqlite3_result_null(ctx);
    std::unique_ptr<OrderedAgg> agg(*slot);
    auto before = [](const SortKey& a, const SortKey& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.rank == 1) return a.number < b.number;
        return a.text < b.text;
    };
    // Keys are compared in order and the first that differs decides, reversed when its flag is
    // descending. A stable sort keeps input order for rows whose keys are all equal.
    std::stable_sort(agg->items.begin(), agg->items.end(), [&](const auto& x, const auto& y) {
        for (std::size_t k = 0; k < x.first.size() && k < y.first.size(); ++k) {
            const SortKey &a = x.first[k], &b = y.first[k];
            if (before(a, b)) return !a.descending;
            if (before(b, a)) return a.descending;
        }
        return false;
    });
    std::string out;
    // With a separator this is string_agg: NULL values are skipped, and a group with no non-NULL
    // value gives NULL.
    if (agg->separator) {
        bool any = false;
        for (const auto& [keys, value] : agg->items) {
            if (!value) continue;
            if (any) out += *agg->separator;
            out += *value;
            any = true;
        }
        if (!any) return sqlite3_result_null(ctx);
        return resultText(ctx, out);
    }
    // Without a separator this is array_agg's text form. NULL values print as NULL, so values a,
    // NULL and b c give {a,NULL,"b c"}.
    for (const auto& [keys, value] : agg->items) {
        out += out.empty() ? "{" : ",";
        if (!value) {
            out += "NULL";
            continue;
        }
        // Quoting follows PostgreSQL: empty text, text reading null in any case, and text with
        // special characters or spaces are quoted, and quotes and backslashes inside are escaped.
        bool plain = !value->empty() && value->find_first_of(",{}\" \\") == std::string::npos &&
                     text::toLowerASCII(*value) != "null";
        if (plain) {
            out += *value;
            continue;
        }
        out += '"';
        for (char c : *value) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    resultText(ctx, out + "}");
}

// Registers any number of arguments (-1), without user data and without SQLITE_DETERMINISTIC.
void fn1(sqlite3* db, const char* name, void (*body)(sqlite3_context*, int, sqlite3_value**)) {
    sqlite3_create_function_v2(db, name, -1, SQLITE_UTF8, nullptr, body, nullptr, nullptr, nullptr);
}

// An error with its SQLSTATE, as CatalogMirror::run reads it back: "[42704] message".
void resultError(sqlite3_context* ctx, std::string_view sqlState, const std::string& message) {
    // failed reads this back by position: "[" at 0, a five-character SQLSTATE, "]" at 6, then the
    // text from 8.
    std::string text = "[" + std::string(sqlState) + "] " + message;
    sqlite3_result_error(ctx, text.c_str(), static_cast<int>(text.size()));
}

// The parts of a possibly qualified, possibly quoted name ("public"."Items", pg_catalog.int4):
// quoted parts as written, the others in lower case. Nothing when the text is no such name.
std::optional<std::vector<std::string>> nameParts(const std::string& text) {
    // Quoted parts keep their case and read "" as one quote; unquoted parts are trimmed of spaces
    // and lowered. '"public"."Items"' gives public and Items, 'Pg_Catalog.INT4' gives pg_catalog
    // and int4, and 'a..b', '"a"b' and four-part names give nothing.
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        std::string part;
        if (at < text.size() && text[at] == '"') {
            ++at;
            while (true) {
                if (at >= text.size()) return std::nullopt;
                if (text[at] == '"') {
                    if (at + 1 < text.size() && text[at + 1] == '"') {
                        part += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                part += text[at++];
            }
        } else {
            while (at < text.size() && text[at] != '.') part += text[at++];
            while (!part.empty() && part.back() == ' ') part.pop_back();
            while (!part.empty() && part.front() == ' ') part.erase(0, 1);
            part = lower(part);
        }
        // An empty part, as in 'a..b' or a trailing dot, makes the whole text no name.
        if (part.empty()) return std::nullopt;
        parts.push_back(part);
        if (at >= text.size()) break;
        if (text[at] != '.') return std::nullopt;
        ++at;
    }
    if (parts.size() > 3) return std::nullopt;
    return parts;
}

// The OID of the relation a name reads as, in the schemas this database has; 0 when none.
std::int64_t relationOidOf(const CatalogMirror::Details& details, const std::string& text,
                           bool& wellFormed) {
    // All-digit text is taken as an OID as it stands, without checking that it exists. wellFormed
    // is false only when the text parses as no name at all.
    wellFormed = false;
    if (!text.empty() &&
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        wellFormed = true;
        return std::stoll(text);
    }
    auto parts = nameParts(text);
    if (!parts) return 0;
    wellFormed = true;
    std::string name = parts->back();
    std::string schema = parts->size() > 1 ? (*parts)[parts->size() - 2] : "";
    // User relations live in public and are matched without regard to case, quoted or not: both
    // Items and "Items" find a table named items.
    if (schema.empty() || schema == "public") {
        // Names keep their case in SQLite's schema; PostgreSQL folds unquoted ones.
        auto it = details.relationOids.find(lower(name));
        if (it != details.relationOids.end() &&
            lower(details.relationNames.at(it->second)) == lower(name))
            return it->second;
    }
    // Catalog relations are checked after user ones, so a user table named like a catalog relation
    // wins when unqualified. An unqualified name is looked up in pg_catalog.
    if (schema.empty() || schema == "pg_catalog" || schema == "information_schema")
        if (auto oid = catalogRelationOid(schema.empty() ? "pg_catalog" : schema, name))
            return *oid;
    return 0;
}

// The OID of a type by a name as PostgreSQL reads one ("integer", "pg_catalog.int4", "int4[]",
// "character varying(20)"); 0 when none.
std::int32_t typeOidOfText(const std::string& raw) {
    // Lowers and trims, drops a type modifier, and notes a trailing []. For example, "character
    // varying(20)" becomes "character varying", and "int4[]" looks up int4 and then its array
    // type.
    std::string text = lower(raw);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (auto paren = text.find('('); paren != std::string::npos) {
        auto close = text.find(')', paren);
        text = text.substr(0, paren) + (close == std::string::npos ? "" : text.substr(close + 1));
        while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    bool array = false;
    if (text.ends_with("[]")) {
        array = true;
        text.resize(text.size() - 2);
    }
    // Qualified and quoted ("pg_catalog"."int4", as tools build it from udt_schema and
    // udt_name): the built-in types live in pg_catalog.
    if (text.find('"') != std::string::npos || text.find('.') != std::string::npos) {
        auto parts = nameParts(text);
        if (!parts || parts->size() > 2) return 0;
        if (parts->size() == 2 && (*parts)[0] != "pg_catalog") return 0;
        text = parts->back();
    }
    std::int32_t oid = CatalogMirror::typeOidByName(text);
    if (!oid || !array) return oid;
    // The array type is found by name, "_" plus the element's name from typeNames. When several
    // entries share the OID, the last one gives the name.
    std::string element;
    for (std::size_t k = 0; k < pgcatalog::typeNameCount; ++k)
        if (pgcatalog::typeNames[k].oid == oid)
            element = "_" + std::string(pgcatalog::typeNames[k].name);
    return element.empty() ? 0 : CatalogMirror::typeOidByName(element);
}

// Runs one query on the mirror from inside a function: the first row's first column.
std::optional<std::string> firstValue(sqlite3* db, const char* sql, const std::string& arg) {
    // Prepares on every call and binds arg as ?1. A failed prepare or no row gives nothing, and a
    // NULL first column gives the empty string.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    sqlite3_bind_text(stmt, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) return std::nullopt;
    auto* t = sqlite3_column_text(stmt, 0);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

std::string processStartTime() {
    // Fixed at the first call in the process, in UTC with a +00 offset, so both functions that use
    // it report the same text from then on.
    static const std::string text = [] {
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char buffer[40];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S+00", &utc);
        return std::string(buffer);
    }();
    return text;
}

// The OID a catalog query finds for a one-part name, NULL when there is none.
void resultOidOfName(sqlite3_context* ctx, sqlite3_value* name, const char* query) {
    if (sqlite3_value_type(name) == SQLITE_NULL) return sqlite3_result_null(ctx);
    auto parts = nameParts(argText(name));
    // Only one-part names are looked up; a qualified or malformed name gives NULL.
    if (!parts || parts->size() != 1) return sqlite3_result_null(ctx);
    auto oid = firstValue(sqlite3_context_db_handle(ctx), query, parts->front());
    if (!oid) return sqlite3_result_null(ctx);
    sqlite3_result_int64(ctx, std::stoll(*oid));
}

// The session's own functions: who is connected, the settings, lookups by name, and the
// statistics and state functions tools call on connect (answered as an idle primary server
// with no statistics would).
void registerSessionFunctions(sqlite3* db, CatalogMirror::Details* details) {
    // Registers with a fixed argument count and the mirror's Details as user data.
    auto withDetails = [&](const char* name, int n,
                           void (*body)(sqlite3_context*, int, sqlite3_value**)) {
        sqlite3_create_function_v2(db, name, n, SQLITE_UTF8, details, body, nullptr, nullptr,
                                   nullptr);
    };
    // All four read details.user, which applyIdentity keeps equal to the session's user.
    for (const char* name : {"current_user", "session_user", "current_role", "user"})
        withDetails(name, 0, [](sqlite3_context* ctx, int, sqlite3_value**) {
            resultText(ctx, detailsOf(ctx).user);
        });
    for (const char* name : {"current_database", "current_catalog"})
        withDetails(name, 0, [](sqlite3_context* ctx, int, sqlite3_value**) {
            resultText(ctx, detailsOf(ctx).database);
        });
    // An OID not in roleNames prints as "unknown (OID=n)" instead of failing.
    withDetails("pg_get_userbyid", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        auto oid = sqlite3_value_int64(v[0]);
        auto& names = detailsOf(ctx).roleNames;
        auto it = names.find(oid);
        resultText(ctx,
                   it != names.end() ? it->second : "unknown (OID=" + std::to_string(oid) + ")");
    });
    // Registered for one and two arguments. A true second argument (missing_ok) turns an unknown
    // name into NULL instead of 42704.
    for (int n : {1, 2})
        withDetails("current_setting", n, [](sqlite3_context* ctx, int count, sqlite3_value** v) {
            if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
            std::string name = argText(v[0]);
            if (auto shown = shownSetting(name)) return resultText(ctx, shown->value);
            if (count > 1 && sqlite3_value_int(v[1])) return sqlite3_result_null(ctx);
            resultError(ctx, "42704", "unrecognized configuration parameter \"" + name + "\"");
        });
    withDetails("set_config", 3, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL)
            return resultError(ctx, "22004", "SET requires parameter name");
        std::string name = argText(v[0]);
        // Unknown names fail unless they contain a dot, so custom names such as app.x are
        // accepted.
        if (!shownSetting(name) && name.find('.') == std::string::npos)
            return resultError(ctx, "42704",
                               "unrecognized configuration parameter \"" + name + "\"");
        // As SET (or SET LOCAL) would: the value is the session's from now on.
        std::string value = sqlite3_value_type(v[1]) == SQLITE_NULL ? "" : argText(v[1]);
        auto* context = SessionContext::current();
        bool local = sqlite3_value_int(v[2]) != 0;
        // The value changes the session only when there is a session context, and not for a local
        // change outside a transaction block. In every case the value is returned. canonicalValue
        // may refuse it with its own SQLSTATE; the setting is stored under shownSetting's name, or
        // in lower case.
        if (context && !(local && !context->inTransactionBlock)) {
            auto canonical = SessionCommands::canonicalValue(name, value);
            if (canonical.error)
                return resultError(ctx, canonical.error->sqlState, canonical.error->message);
            auto shown = shownSetting(name, false);
            context->set(shown ? shown->name : text::toLowerASCII(name), canonical.value, local);
            value = canonical.value;
        }
        resultText(ctx, value);
    });
    // Built-in tablespaces live in the data directory: PostgreSQL gives an empty location.
    fn1(db, "pg_tablespace_location", [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        resultText(ctx, "");
    });
    // False for any non-NULL argument.
    fn1(db, "pg_is_other_temp_schema", [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        sqlite3_result_int(ctx, 0);
    });
    // Always fails with 55000, as on a server that is not replaying WAL.
    sqlite3_create_function_v2(
        db, "pg_is_wal_replay_paused", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
            resultError(ctx, "55000", "recovery is not in progress");
        },
        nullptr, nullptr, nullptr);
    // Both report processStartTime.
    for (const char* name : {"pg_postmaster_start_time", "pg_conf_load_time"})
        sqlite3_create_function_v2(
            db, name, 0, SQLITE_UTF8, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value**) { resultText(ctx, processStartTime()); },
            nullptr, nullptr, nullptr);
    // The privileges an object has before any GRANT, as pg_dump compares them.
    withDetails("acldefault", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
            return sqlite3_result_null(ctx);
        auto& names = detailsOf(ctx).roleNames;
        auto it = names.find(sqlite3_value_int64(v[1]));
        // The owner is named through quoteIdent; an OID with no role name prints as its number.
        std::string owner =
            it != names.end() ? quoteIdent(it->second) : std::to_string(sqlite3_value_int64(v[1]));
        std::string kind = argText(v[0]);
        auto own = [&](const char* rights) { return owner + "=" + rights + "/" + owner; };
        auto pub = [&](const char* rights) { return std::string("=") + rights + "/" + owner; };
        std::string acl;
        // Kinds r, s, n and any unlisted kind give the owner alone; f, l, T and d also grant
        // public rights. For an owner admin, kind r gives {admin=arwdDxt/admin} and kind f gives
        // {=X/admin,admin=X/admin}.
        if (kind == "r")
            acl = own("arwdDxt");
        else if (kind == "s")
            acl = own("rwU");
        else if (kind == "n")
            acl = own("UC");
        else if (kind == "f")
            acl = pub("X") + "," + own("X");
        else if (kind == "l" || kind == "T")
            acl = pub("U") + "," + own("U");
        else if (kind == "d")
            acl = pub("Tc") + "," + own("CTc");
        else
            acl = own("");
        resultText(ctx, "{" + acl + "}");
    });
    // Lookups by name that answer NULL where the cast would fail.
    withDetails("to_regclass", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool wellFormed = false;
        auto oid = relationOidOf(detailsOf(ctx), argText(v[0]), wellFormed);
        // Unlike the cast, an unknown name gives NULL, but malformed syntax still fails with
        // 42602.
        if (!wellFormed) return resultError(ctx, "42602", "invalid name syntax");
        if (!oid) return sqlite3_result_null(ctx);
        sqlite3_result_int64(ctx, oid);
    });
    fn1(db, "to_regtype", [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        auto oid = typeOidOfText(argText(v[0]));
        if (!oid) return sqlite3_result_null(ctx);
        sqlite3_result_int64(ctx, oid);
    });
    for (const char* name : {"to_regproc", "to_regprocedure"})
        fn1(db, name, [](sqlite3_context* ctx, int, sqlite3_value** v) {
            if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
            // Anything from the first "(" on, the argument list, is dropped, and only the last
            // name part is matched against proname. With overloads, the first row SQLite returns
            // wins.
            auto parts = nameParts(argText(v[0]).substr(0, argText(v[0]).find('(')));
            if (!parts) return sqlite3_result_null(ctx);
            auto oid = firstValue(sqlite3_context_db_handle(ctx),
                                  "SELECT oid FROM pg_proc WHERE proname = ?1", parts->back());
            if (!oid) return sqlite3_result_null(ctx);
            sqlite3_result_int64(ctx, std::stoll(*oid));
        });
    fn1(db, "to_regnamespace", [](sqlite3_context* ctx, int, sqlite3_value** v) {
        resultOidOfName(ctx, v[0], "SELECT oid FROM pg_namespace WHERE nspname = ?1");
    });
    fn1(db, "to_regrole", [](sqlite3_context* ctx, int, sqlite3_value** v) {
        resultOidOfName(ctx, v[0], "SELECT oid FROM pg_authid WHERE rolname = ?1");
    });
    // Registered for two and three arguments. registerFunctions calls this function last, so this
    // two-argument version replaces the constant NULL registered there under the same name and
    // count.
    for (int n : {2, 3})
        withDetails("pg_get_serial_sequence", n, [](sqlite3_context* ctx, int, sqlite3_value** v) {
            if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
                return sqlite3_result_null(ctx);
            bool wellFormed = false;
            auto& details = detailsOf(ctx);
            // wellFormed is not consulted here; any name that resolves to no relation, malformed
            // or not, fails with 42P01.
            auto oid = relationOidOf(details, argText(v[0]), wellFormed);
            auto name = details.relationNames.find(oid);
            if (name == details.relationNames.end()) {
                std::string message = "relation \"" + argText(v[0]) + "\" does not exist";
                return resultError(ctx, "42P01", message);
            }
            // serialSequences is keyed "table.column" in lower case, as build fills it. A hit
            // gives e.g. public.items_id_seq.
            auto it =
                details.serialSequences.find(lower(name->second) + "." + lower(argText(v[1])));
            if (it == details.serialSequences.end()) return sqlite3_result_null(ctx);
            resultText(ctx, "public." + quoteIdent(it->second));
        });
    // These visibility checks report true for any non-NULL OID.
    for (const char* name :
         {"pg_operator_is_visible", "pg_opfamily_is_visible", "pg_conversion_is_visible",
          "pg_statistics_obj_is_visible", "pg_ts_parser_is_visible", "pg_ts_dict_is_visible",
          "pg_ts_template_is_visible", "pg_ts_config_is_visible"})
        fn1(db, name, [](sqlite3_context* ctx, int, sqlite3_value** v) {
            if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
            sqlite3_result_int(ctx, 1);
        });
    // Every privilege check passes, whatever the arguments.
    for (const char* name :
         {"has_type_privilege", "has_language_privilege", "has_tablespace_privilege",
          "has_foreign_data_wrapper_privilege", "has_server_privilege", "has_parameter_privilege"})
        for (int n : {2, 3})
            sqlite3_create_function_v2(
                db, name, n, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, 1); },
                nullptr, nullptr, nullptr);
    fn1(db, "pg_current_xact_id",
        [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int64(ctx, 1); });
    // The element count of any stored form, e.g. 2 for '{a,b}' or '2 3'.
    fn1(db, "cardinality", [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        sqlite3_result_int64(ctx,
                             static_cast<std::int64_t>(arrayItems(argText(v[0]), vector).size()));
    });
    // The dimension argument is not read. An empty array gives NULL, the vector form gives 0, and
    // any other form gives 1.
    sqlite3_create_function_v2(
        db, "array_lower", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** v) {
            if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
            bool vector = false;
            if (arrayItems(argText(v[0]), vector).empty()) return sqlite3_result_null(ctx);
            sqlite3_result_int(ctx, vector ? 0 : 1);
        },
        nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(
        db, "array_to_string", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** v) {
            if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
            bool vector = false;
            auto items = arrayItems(argText(v[0]), vector);
            std::string out, sep = argText(v[1]);
            bool any = false;
            for (const auto& item : items) {
                // An element reading NULL is replaced by the third argument, or skipped when that
                // argument is NULL.
                bool isNull = item == "NULL";
                if (isNull && sqlite3_value_type(v[2]) == SQLITE_NULL) continue;
                out += (any ? sep : "") + (isNull ? argText(v[2]) : item);
                any = true;
            }
            resultText(ctx, out);
        },
        nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(
        db, "array_remove", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value** v) {
            if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
            bool vector = false;
            std::string out, gone = argText(v[1]);
            // A NULL second argument removes the NULL elements; otherwise elements equal to its
            // text are removed.
            bool removeNulls = sqlite3_value_type(v[1]) == SQLITE_NULL;
            for (const auto& item : arrayItems(argText(v[0]), vector)) {
                if (removeNulls ? item == "NULL" : item == gone) continue;
                // Elements are re-quoted for output. The result is always the braced form, even
                // when the input was a vector.
                bool plain = !item.empty() && item.find_first_of(",{}\" \\") == std::string::npos;
                std::string quoted = "\"";
                for (char c : item)
                    quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
                out += (out.empty() ? "" : ",") + (plain ? item : quoted + "\"");
            }
            resultText(ctx, "{" + out + "}");
        },
        nullptr, nullptr, nullptr);
    // The statistics functions: no scans, no tuples, never vacuumed. Every one PostgreSQL
    // has, by its result type: counts are 0, times and the rest NULL.
    sqlite3_stmt* stmt = nullptr;
    // Runs on the mirror after the template copy, so pg_proc holds PostgreSQL's functions. One
    // stub is registered for each distinct name and argument count that returns a single value.
    // Return types in the listed set answer 0, and all others answer NULL. A failed prepare
    // registers none.
    if (sqlite3_prepare_v2(db,
                           "SELECT DISTINCT proname, pronargs, prorettype IN (20, 21, 23, 700, "
                           "701) FROM pg_proc WHERE proname LIKE 'pg\\_stat\\_get\\_%' "
                           "ESCAPE '\\' AND proretset = 0",
                           -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            int args = sqlite3_column_int(stmt, 1);
            // Takes the boolean result of the third column of the query: the return type is in the
            // listed set.
            bool count = sqlite3_column_int(stmt, 2) != 0;
            sqlite3_create_function_v2(
                db, name.c_str(), args, SQLITE_UTF8, nullptr,
                count
                    ? [](sqlite3_context* ctx, int,
                         sqlite3_value**) { sqlite3_result_int64(ctx, 0); }
                    : [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); },
                nullptr, nullptr, nullptr);
        }
    }
    sqlite3_finalize(stmt);
}

void registerFunctions(sqlite3* db, CatalogMirror::Details* details) {
    // Registers with SQLITE_DETERMINISTIC, so SQLite may evaluate a call with constant arguments
    // once per statement.
    auto fn = [&](const char* name, int args, auto body, void* data = nullptr) {
        sqlite3_create_function_v2(db, name, args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, data, body,
                                   nullptr, nullptr, nullptr);
    };
    // The text is the user data and is returned with SQLITE_STATIC, so SQLite does not copy it. It
    // must stay valid as long as the connection does.
    auto constText = [&](const char* name, int args, const char* value) {
        sqlite3_create_function_v2(
            db, name, args, SQLITE_UTF8, const_cast<char*>(value),
            [](sqlite3_context* ctx, int, sqlite3_value**) {
                sqlite3_result_text(ctx, static_cast<const char*>(sqlite3_user_data(ctx)), -1,
                                    SQLITE_STATIC);
            },
            nullptr, nullptr, nullptr);
    };
    // The integer is carried in the user-data pointer itself, so nothing needs to outlive the
    // call.
    auto constInt = [&](const char* name, int args, std::intptr_t value) {
        sqlite3_create_function_v2(
            db, name, args, SQLITE_UTF8, reinterpret_cast<void*>(value),
            [](sqlite3_context* ctx, int, sqlite3_value**) {
                sqlite3_result_int64(ctx, reinterpret_cast<std::intptr_t>(sqlite3_user_data(ctx)));
            },
            nullptr, nullptr, nullptr);
    };
    auto constNull = [&](const char* name, int args) {
        sqlite3_create_function_v2(
            db, name, args, SQLITE_UTF8, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }, nullptr,
            nullptr, nullptr);
    };

    constText("version", 0, pgversion::versionText.data());
    constText("current_schema", 0, "public");
    constText("pg_encoding_to_char", 1, "UTF8");
    constText("inet_server_addr", 0, "127.0.0.1");
    constText("pg_size_pretty", 1, "0 bytes");
    // Fixed answers about the server's address, port, sizes and encoding, whatever the arguments.
    constInt("inet_server_port", 0, 5432);
    // Signals another session of the same server, as in a query over pg_stat_activity.
    auto signalBackend = [](sqlite3_context* ctx, sqlite3_value* pid, bool terminate) {
        // A NULL pid gives NULL. Otherwise the result is 1 only when a session context with a
        // signal service exists, the pid is in 1..INT32_MAX, and the service reports success.
        if (sqlite3_value_type(pid) == SQLITE_NULL) return sqlite3_result_null(ctx);
        auto* context = SessionContext::current();
        std::int64_t n = sqlite3_value_int64(pid);
        bool done = context && context->services.signal && n > 0 && n <= INT32_MAX &&
                    context->services.signal(static_cast<std::int32_t>(n), terminate);
        sqlite3_result_int(ctx, done ? 1 : 0);
    };
    // The captureless lambda becomes a plain function pointer (the unary +) so it can travel as
    // user data. Termination takes one or two arguments, and the second is ignored.
    for (int n : {1, 2})
        sqlite3_create_function_v2(
            db, "pg_terminate_backend", n, SQLITE_UTF8, reinterpret_cast<void*>(+signalBackend),
            [](sqlite3_context* ctx, int, sqlite3_value** v) {
                auto f = reinterpret_cast<void (*)(sqlite3_context*, sqlite3_value*, bool)>(
                    sqlite3_user_data(ctx));
                f(ctx, v[0], true);
            },
            nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(
        db, "pg_cancel_backend", 1, SQLITE_UTF8, reinterpret_cast<void*>(+signalBackend),
        [](sqlite3_context* ctx, int, sqlite3_value** v) {
            auto f = reinterpret_cast<void (*)(sqlite3_context*, sqlite3_value*, bool)>(
                sqlite3_user_data(ctx));
            f(ctx, v[0], false);
        },
        nullptr, nullptr, nullptr);
    // The session's process ID, or 1 when no session context is current.
    fn1(db, "pg_backend_pid", [](sqlite3_context* ctx, int, sqlite3_value**) {
        auto* context = SessionContext::current();
        sqlite3_result_int(ctx, context ? context->processId : 1);
    });
    constInt("pg_is_in_recovery", 0, 0);
    constInt("txid_current", 0, 1);
    // Every size reports 0 bytes, with or without the second argument.
    for (const char* name : {"pg_relation_size", "pg_total_relation_size", "pg_table_size",
                             "pg_indexes_size", "pg_database_size"}) {
        constInt(name, 1, 0);
        constInt(name, 2, 0);
    }
    constInt("pg_relation_is_publishable", 1, 0);
    // Relations are never partitions here: each is its own only ancestor.
    fn("pg_partition_ancestors", 1,
       [](sqlite3_context* ctx, int, sqlite3_value** v) { sqlite3_result_value(ctx, v[0]); });
    // The argument comes back unchanged, so each relation is its own root.
    fn("pg_partition_root", 1,
       [](sqlite3_context* ctx, int, sqlite3_value** v) { sqlite3_result_value(ctx, v[0]); });
    for (const char* name : {"pg_table_is_visible", "pg_type_is_visible", "pg_function_is_visible",
                             "pg_collation_is_visible", "pg_opclass_is_visible"})
        constInt(name, 1, 1);
    // Every privilege and role check passes, for two, three or four arguments.
    for (const char* name :
         {"has_table_privilege", "has_schema_privilege", "has_database_privilege",
          "has_column_privilege", "has_function_privilege", "has_sequence_privilege",
          "has_any_column_privilege", "pg_has_role"})
        for (int n : {2, 3, 4}) constInt(name, n, 1);
    // These answer NULL. The two-argument pg_get_serial_sequence is replaced later by
    // registerSessionFunctions.
    for (int n : {1, 2}) {
        constNull("obj_description", n);
        constNull("shobj_description", n);
        constNull("pg_get_triggerdef", n);
        constNull("pg_get_ruledef", n);
        constNull("pg_get_functiondef", n);
        constNull("pg_get_partkeydef", n);
        constNull("pg_get_serial_sequence", n);
        constNull("pg_get_statisticsobjdef_columns", n);
        constNull("pg_get_function_arguments", n);
        constNull("pg_get_function_result", n);
        constNull("pg_get_function_identity_arguments", n);
        constNull("pg_get_partition_constraintdef", n);
    }
    constNull("col_description", 2);
    // The search path is fixed at pg_catalog then public.
    constText("current_schemas", 1, "{pg_catalog,public}");

    // format_type(oid, typmod)
    fn("format_type", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        // A NULL typmod is read as -1, meaning no modifier.
        std::int32_t mod = sqlite3_value_type(v[1]) == SQLITE_NULL ? -1 : sqlite3_value_int(v[1]);
        resultText(ctx, CatalogMirror::formatType(sqlite3_value_int(v[0]), mod));
    });
    // pg_get_expr(expr, relation[, pretty]): expressions are kept as their SQL text.
    for (int n : {2, 3})
        fn("pg_get_expr", n,
           [](sqlite3_context* ctx, int, sqlite3_value** v) { sqlite3_result_value(ctx, v[0]); });
    // Registers with the mirror's Details as user data, for functions that read its maps.
    auto defs = [&](const char* name, int n, void (*body)(sqlite3_context*, int, sqlite3_value**)) {
        sqlite3_create_function_v2(db, name, n, SQLITE_UTF8, details, body, nullptr, nullptr,
                                   nullptr);
    };
    for (int n : {1, 2, 3}) {
        // Registered for one to three arguments; the third (pretty) is ignored.
        defs("pg_get_indexdef", n, [](sqlite3_context* ctx, int count, sqlite3_value** v) {
            // With a column number above 0: that key column's name alone.
            if (count > 1 && sqlite3_value_int64(v[1]) > 0) {
                if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
                auto& columns = detailsOf(ctx).indexColumns;
                auto it = columns.find(sqlite3_value_int64(v[0]));
                auto k = static_cast<std::size_t>(sqlite3_value_int64(v[1]));
                // Column numbers count from 1 up to the number of key columns. For an index on (a,
                // b), pg_get_indexdef(oid, 2, true) gives b.
                if (it == columns.end() || k > it->second.size()) return sqlite3_result_null(ctx);
                return resultText(ctx, quoteIdent(it->second[k - 1]));
            }
            lookupFunction(ctx, detailsOf(ctx).indexDefinitions, v[0]);
        });
    }
    // What a B-tree index (every index here) and its key columns can do; the columns sort
    // ascending with NULLs last, as pg_index.indoption says. Unknown properties are NULL.
    defs("pg_index_column_has_property", 3, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
            return sqlite3_result_null(ctx);
        auto& columns = detailsOf(ctx).indexColumns;
        auto it = columns.find(sqlite3_value_int64(v[0]));
        std::int64_t column = sqlite3_value_int64(v[1]);
        // Column numbers outside 1..number of key columns, or an unknown index, give NULL.
        if (it == columns.end() || column < 1 || column > std::ssize(it->second))
            return sqlite3_result_null(ctx);
        static const std::map<std::string, bool, std::less<>> properties = {
            {"asc", true},        {"desc", false},        {"nulls_first", false},
            {"nulls_last", true}, {"orderable", true},    {"distance_orderable", false},
            {"returnable", true}, {"search_array", true}, {"search_nulls", true}};
        // The property name is lowered before the lookup, so ASC and asc both match.
        auto property = properties.find(lower(argText(v[2])));
        if (property == properties.end()) return sqlite3_result_null(ctx);
        sqlite3_result_int(ctx, property->second);
    });
    defs("pg_index_has_property", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL ||
            !detailsOf(ctx).indexColumns.contains(sqlite3_value_int64(v[0])))
            return sqlite3_result_null(ctx);
        static const std::set<std::string, std::less<>> properties = {
            "clusterable", "index_scan", "bitmap_scan", "backward_scan"};
        // Only OIDs in indexColumns count as indexes. Every listed property is true and any other
        // gives NULL.
        if (!properties.contains(lower(argText(v[1])))) return sqlite3_result_null(ctx);
        sqlite3_result_int(ctx, 1);
    });
    fn("pg_indexam_has_property", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        // B-tree (403) only; the mirror has no other access method's indexes.
        static const std::set<std::string, std::less<>> properties = {
            "can_order", "can_unique", "can_multi_col", "can_exclude", "can_include"};
        if (sqlite3_value_int64(v[0]) != 403 || !properties.contains(lower(argText(v[1]))))
            return sqlite3_result_null(ctx);
        sqlite3_result_int(ctx, 1);
    });
    // Both take one or two arguments. The second is ignored, and an unknown OID gives NULL.
    for (int n : {1, 2}) {
        defs("pg_get_constraintdef", n, [](sqlite3_context* ctx, int, sqlite3_value** v) {
            lookupFunction(ctx, detailsOf(ctx).constraintDefinitions, v[0]);
        });
        defs("pg_get_viewdef", n, [](sqlite3_context* ctx, int, sqlite3_value** v) {
            lookupFunction(ctx, detailsOf(ctx).viewDefinitions, v[0]);
        });
    }
    // A regclass value is shown as the relation's name and read from one.
    defs("regclass_out", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        auto& names = detailsOf(ctx).relationNames;
        auto it = names.find(sqlite3_value_int64(v[0]));
        // User relations print through quoteIdent; pg_catalog relations print bare and others
        // schema-qualified. An unknown OID prints as its number.
        if (it != names.end()) return resultText(ctx, quoteIdent(it->second));
        if (auto* r = catalogRelationByOid(sqlite3_value_int64(v[0])))
            return resultText(ctx, r->schema == "pg_catalog"
                                       ? std::string(r->name)
                                       : std::string(r->schema) + "." + std::string(r->name));
        resultText(ctx, std::to_string(sqlite3_value_int64(v[0])));
    });
    // All-digit text passes through as an OID. A name that resolves to nothing fails with 42602
    // when malformed and 42P01 otherwise.
    defs("regclass_in", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        std::string name = argText(v[0]);
        bool wellFormed = false;
        if (auto oid = relationOidOf(detailsOf(ctx), name, wellFormed))
            return sqlite3_result_int64(ctx, oid);
        if (!wellFormed) return resultError(ctx, "42602", "invalid name syntax");
        resultError(ctx, "42P01", "relation \"" + name + "\" does not exist");
    });
    fn("regtype_out", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        resultText(ctx, CatalogMirror::formatType(sqlite3_value_int(v[0]), -1));
    });
    fn("regtype_in", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        // Accepts the spellings typeOidOfText reads. A type it cannot resolve fails with 42704.
        if (std::int32_t oid = typeOidOfText(argText(v[0]))) return sqlite3_result_int64(ctx, oid);
        resultError(ctx, "42704", "type \"" + argText(v[0]) + "\" does not exist");
    });
    // Only the three known schema OIDs have names; any other OID prints as its number.
    fn("regnamespace_out", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        switch (sqlite3_value_int64(v[0])) {
        case catalogNamespace:
            return resultText(ctx, "pg_catalog");
        case publicNamespace:
            return resultText(ctx, "public");
        case informationSchemaNamespace:
            return resultText(ctx, "information_schema");
        default:
            return resultText(ctx, std::to_string(sqlite3_value_int64(v[0])));
        }
    });
    // PostgreSQL's regular expressions, close enough for the anchored name patterns
    // clients send: pg_regex(text, pattern, case_insensitive).
    fn("pg_regex", 3, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
            return sqlite3_result_null(ctx);
        try {
            auto re = compiled(argText(v[1]), sqlite3_value_int(v[2]) != 0);
            // regex_search, not regex_match, so the pattern may match anywhere unless it is
            // anchored.
            sqlite3_result_int(ctx, std::regex_search(argText(v[0]), *re) ? 1 : 0);
        } catch (const std::regex_error&) {
            // This error carries no "[SQLSTATE]" prefix, so failed does not report it as a catalog
            // error with a code.
            std::string message = "invalid regular expression: " + argText(v[1]);
            sqlite3_result_error(ctx, message.c_str(), -1);
        }
    });
    // Arrays in their text form: element by subscript, membership, length, joining.
    fn("pg_array_get", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        arrayElement(ctx, v, /*fromLowerBound=*/true);
    });
    fn("pg_array_contains", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
            return sqlite3_result_null(ctx);
        bool vector = false;
        auto items = arrayItems(argText(v[0]), vector);
        std::string wanted = argText(v[1]);
        // Elements are compared as text, so 2 matches '{1,2}' through its text "2".
        sqlite3_result_int(ctx, std::find(items.begin(), items.end(), wanted) != items.end());
    });
    // The count of elements; the dimension argument is not read, and an empty array gives NULL.
    fn("array_length", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        auto items = arrayItems(argText(v[0]), vector);
        if (items.empty()) return sqlite3_result_null(ctx);
        sqlite3_result_int64(ctx, static_cast<std::int64_t>(items.size()));
    });
    fn("array_upper", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        auto items = arrayItems(argText(v[0]), vector);
        if (items.empty()) return sqlite3_result_null(ctx);
        // The upper bound is the count minus one for 0-based vectors: '2 3' gives 1 and '{a,b}'
        // gives 2.
        sqlite3_result_int64(ctx, static_cast<std::int64_t>(items.size()) - (vector ? 1 : 0));
    });
    fn("array_to_string", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        auto items = arrayItems(argText(v[0]), vector);
        std::string out, sep = argText(v[1]);
        // NULL elements get no special handling; an element reading NULL is joined as that text.
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
        resultText(ctx, out);
    });
    // pg_array(a, b, ...) builds an array's text form.
    sqlite3_create_function_v2(
        db, "pg_array", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* ctx, int n, sqlite3_value** v) {
            // Values are joined as they are, without quoting; only SQL NULL becomes NULL.
            std::string out = "{";
            for (int i = 0; i < n; ++i) {
                if (i) out += ',';
                out += sqlite3_value_type(v[i]) == SQLITE_NULL ? "NULL" : argText(v[i]);
            }
            resultText(ctx, out + "}");
        },
        nullptr, nullptr, nullptr);
    fn("regexp_split_to_array", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL || sqlite3_value_type(v[1]) == SQLITE_NULL)
            return sqlite3_result_null(ctx);
        try {
            std::string text = argText(v[0]);
            auto re = compiled(argText(v[1]), false);
            std::vector<std::string> parts;
            std::size_t from = 0;
            for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) {
                // An empty match splits nowhere but between characters, as in PostgreSQL.
                auto at = static_cast<std::size_t>(it->position());
                // An empty match at the very start or end is skipped, so splitting 'abc' on ''
                // gives {a,b,c}. Splitting 'a,b' on ',' gives {a,b}.
                if (it->length() == 0 && (at == 0 || at >= text.size())) continue;
                parts.push_back(text.substr(from, at - from));
                from = at + static_cast<std::size_t>(it->length());
            }
            parts.push_back(text.substr(from));
            // Parts are quoted where needed by arrayLiteral, so an empty part prints as "".
            resultText(ctx, arrayLiteral(parts));
        } catch (const std::regex_error&) {
            resultError(ctx, "2201B", "invalid regular expression");
        }
    });
    // regexp_matches(text, pattern[, flags]) in FROM: one array of the captured groups (the
    // whole match when there are none) per match, the first only unless flags hold g.
    for (int n : {2, 3})
        fn("pg_regexp_matches_json", n, [](sqlite3_context* ctx, int count, sqlite3_value** v) {
            for (int k = 0; k < count; ++k)
                if (sqlite3_value_type(v[k]) == SQLITE_NULL) return sqlite3_result_null(ctx);
            // An i in the flags makes the match ignore case, and a g makes it return every match.
            std::string flags = count > 2 ? argText(v[2]) : "";
            try {
                std::string text = argText(v[0]);
                auto re = compiled(argText(v[1]), flags.find('i') != std::string::npos);
                nlohmann::json out = nlohmann::json::array();
                for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) {
                    std::vector<std::string> groups;
                    // With capture groups the whole match (group 0) is left out. Matching 'a1b2'
                    // with \d and g gives ["{1}","{2}"].
                    for (std::size_t g = it->size() > 1 ? 1 : 0; g < it->size(); ++g)
                        groups.push_back((*it)[g].str());
                    out.push_back(arrayLiteral(groups));
                    if (flags.find('g') == std::string::npos) break;
                }
                resultText(ctx, out.dump());
            } catch (const std::regex_error&) {
                resultError(ctx, "2201B", "invalid regular expression");
            }
        });
    // The set-returning functions run as json_each over these: an array's elements, and a
    // series of integers, as JSON arrays.
    fn("pg_array_json", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        // json_each then runs over the JSON array this returns.
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : arrayItems(argText(v[0]), vector)) {
            char* end = nullptr;
            // An element becomes a JSON number only when its text round-trips through to_string.
            // So '{1,x,NULL,01}' gives [1,"x",null,"01"].
            long long n = std::strtoll(item.c_str(), &end, 10);
            if (item == "NULL")
                out.push_back(nullptr);
            else if (!item.empty() && end && *end == '\0' && std::to_string(n) == item)
                out.push_back(n);
            else
                out.push_back(item);
        }
        resultText(ctx, out.dump());
    });
    // The element at a 1-based position, whatever the array's lower bound.
    fn("pg_array_at", 2, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        arrayElement(ctx, v, /*fromLowerBound=*/false);
    });
    fn("pg_array_lower", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        bool vector = false;
        arrayItems(argText(v[0]), vector);
        // The call is made only for the form flag it sets, so even an empty array gives 1 or 0.
        sqlite3_result_int(ctx, vector ? 0 : 1);
    });
    for (int n : {2, 3})
        fn("pg_series_json", n, [](sqlite3_context* ctx, int count, sqlite3_value** v) {
            for (int k = 0; k < count; ++k)
                if (sqlite3_value_type(v[k]) == SQLITE_NULL) return sqlite3_result_null(ctx);
            std::int64_t from = sqlite3_value_int64(v[0]), to = sqlite3_value_int64(v[1]);
            // The bounds are inclusive and the sign of the step sets the direction: (1, 7, 3)
            // gives [1,4,7], and (5, 1) with the default step of 1 gives [].
            std::int64_t step = count > 2 ? sqlite3_value_int64(v[2]) : 1;
            if (step == 0) return sqlite3_result_error(ctx, "step size cannot equal zero", -1);
            // A catalog series is short; a long one would only fill memory.
            constexpr std::int64_t most = 1000000;
            std::string out = "[";
            std::int64_t produced = 0;
            for (std::int64_t x = from; step > 0 ? x <= to : x >= to; x += step) {
                // The millionth value is the last allowed; one more fails instead of building the
                // text.
                if (++produced > most)
                    return sqlite3_result_error(ctx, "generate_series: too many rows", -1);
                out += (out.size() > 1 ? "," : "") + std::to_string(x);
            }
            resultText(ctx, out + "]");
        });
    // pg_ordered_agg(value, separator, key, descending, ...): array_agg and string_agg with
    // ORDER BY. With a NULL separator the result is an array's text form.
    sqlite3_create_function_v2(db, "pg_ordered_agg", -1, SQLITE_UTF8, nullptr, nullptr,
                               orderedAggStep, orderedAggFinal, nullptr);
    fn("quote_literal", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        if (sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
        // PostgreSQL writes E'...' when the text holds a backslash.
        std::string text = argText(v[0]), out;
        // Quotes are always doubled, and backslashes are doubled only in the E'' form, so it's
        // becomes 'it''s' and a\b becomes E'a\\b'.
        bool escaped = text.find('\\') != std::string::npos;
        for (char c : text) {
            if (c == '\'' || (escaped && c == '\\')) out += c;
            out += c;
        }
        resultText(ctx, (escaped ? "E'" : "'") + out + "'");
    });
    fn("quote_ident", 1, [](sqlite3_context* ctx, int, sqlite3_value** v) {
        resultText(ctx, quoteIdent(argText(v[0])));
    });
    // Registered last so that its registrations replace earlier ones with the same name and
    // argument count.
    registerSessionFunctions(db, details);
}

} // namespace

// Maps a declared SQLite column type to a PostgreSQL type and typmod. The numbers in parentheses
// are read digit-run by digit-run, so signs and spaces are skipped. VARCHAR(20) gives varchar with
// typmod 24, and NUMERIC(10,2) gives numeric with typmod 655366.
CatalogMirror::PgType CatalogMirror::pgTypeOf(const std::string& declaredType) {
    std::string upper = text::toUpperASCII(declaredType);
    std::string base = upper;
    std::vector<int> args;
    if (auto paren = upper.find('('); paren != std::string::npos) {
        base = upper.substr(0, paren);
        std::string inside = upper.substr(paren + 1);
        std::size_t pos = 0;
        while (pos < inside.size()) {
            while (pos < inside.size() && !std::isdigit(static_cast<unsigned char>(inside[pos])))
                ++pos;
            if (pos >= inside.size()) break;
            args.push_back(std::atoi(inside.c_str() + pos));
            while (pos < inside.size() && std::isdigit(static_cast<unsigned char>(inside[pos])))
                ++pos;
        }
    }
    while (!base.empty() && base.back() == ' ') base.pop_back();
    // A column declared with no type is text.
    if (base.empty()) return {PGTypeOID::text, -1};
    auto has = [&](const char* word) { return base.find(word) != std::string::npos; };
    // A substring test, so NVARCHAR and "VARYING CHARACTER" match too. It runs before the CHAR
    // test, which needs an exact base name and a length.
    if (has("VARCHAR") || has("CHARACTER VARYING") || has("VARYING CHARACTER"))
        return {PGTypeOID::varchar, args.empty() ? -1 : args[0] + 4};
    if ((base == "CHAR" || base == "CHARACTER" || base == "NCHAR") && !args.empty())
        return {PGTypeOID::bpchar, args[0] + 4};
    if (base == "SMALLINT" || base == "INT2") return {PGTypeOID::int2, -1};
    if (base == "NUMERIC" || base == "DECIMAL") {
        if (args.empty()) return {PGTypeOID::numeric, -1};
        int scale = args.size() > 1 ? args[1] : 0;
        // PostgreSQL's numeric typmod: precision in the high 16 bits, scale in the low ones, plus
        // 4. A missing scale is 0.
        return {PGTypeOID::numeric, ((args[0] << 16) | scale) + 4};
    }
    // "WITH TIME ZONE" does not occur in "WITHOUT TIME ZONE", so plain timestamps fall through to
    // sqliteTypeToOID.
    if (base == "TIMESTAMPTZ" || has("WITH TIME ZONE")) return {PGTypeOID::timestamptz, -1};
    if (base == "UUID") return {PGTypeOID::uuid, -1};
    if (base == "JSON") return {PGTypeOID::json, -1};
    if (base == "JSONB") return {PGTypeOID::jsonb, -1};
    if (base == "TIME") return {PGTypeOID::time, -1};
    return {SchemaTranslator::sqliteTypeToOID(declaredType), -1};
}

std::string CatalogMirror::formatType(std::int32_t oid, std::int32_t typmod) {
    auto withLength = [&](const char* name) {
        std::string s = name;
        // A typmod of 4 or more carries a length of typmod - 4: varchar with typmod 24 prints as
        // character varying(20).
        if (typmod >= 4) s += "(" + std::to_string(typmod - 4) + ")";
        return s;
    };
    switch (oid) {
    case PGTypeOID::boolean:
        return "boolean";
    case PGTypeOID::character:
        return "\"char\"";
    case PGTypeOID::int8:
        return "bigint";
    case PGTypeOID::int2:
        return "smallint";
    case PGTypeOID::int4:
        return "integer";
    case PGTypeOID::float4:
        return "real";
    case PGTypeOID::float8:
        return "double precision";
    case PGTypeOID::bpchar:
        // Without a length, bpchar keeps its own name instead of character.
        return typmod >= 4 ? withLength("character") : "bpchar";
    case PGTypeOID::varchar:
        return withLength("character varying");
    case PGTypeOID::time:
        return "time without time zone";
    case PGTypeOID::timestamp:
        return "timestamp without time zone";
    case PGTypeOID::timestamptz:
        return "timestamp with time zone";
    case PGTypeOID::numeric:
        if (typmod >= 4) {
            // Undoes pgTypeOf's packing: typmod 655366 prints as numeric(10,2).
            int p = ((typmod - 4) >> 16) & 0xffff, s = (typmod - 4) & 0xffff;
            return "numeric(" + std::to_string(p) + "," + std::to_string(s) + ")";
        }
        return "numeric";
    case 1005:
        return "smallint[]";
    case 1007:
        return "integer[]";
    case 1009:
        return "text[]";
    case 1015:
        return "character varying[]";
    case 1016:
        return "bigint[]";
    }
    for (const auto& t : pgcatalog::builtinTypes) {
        if (t.oid != oid) continue;
        std::string name = t.name;
        // Types named with a leading "_" are arrays; they print as their element type with the
        // same typmod, followed by [].
        if (!name.empty() && name[0] == '_') {
            for (const auto& e : pgcatalog::builtinTypes)
                if (e.oid == t.elem) return formatType(e.oid, typmod) + "[]";
        }
        return name;
    }
    // The text shown for an OID that neither the switch nor builtinTypes knows.
    return "???";
}

std::optional<std::int64_t> CatalogMirror::catalogRelationOid(std::string_view schema,
                                                              std::string_view name) {
    return quillhaven::catalogRelationOid(schema, name);
}

bool CatalogMirror::isBooleanCatalogColumn(const std::string& name) {
    // Read once from the catalog's own definitions: "\"NAME\" bool integer".
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> found;
        // Built once: for each occurrence of the marker, the name is the text between the quote
        // before it and the marker. Names from every relation go into one set, looked up in lower
        // case.
        constexpr std::string_view marker = "\" bool integer";
        for (std::size_t part = 0; part < pgcatalog::catalogSqlParts; ++part) {
            std::string_view text = pgcatalog::catalogSql[part];
            for (std::size_t at = text.find(marker); at != std::string_view::npos;
                 at = text.find(marker, at + 1)) {
                std::size_t begin = text.rfind('"', at - 1);
                if (begin != std::string_view::npos)
                    found.emplace(text.substr(begin + 1, at - begin - 1));
            }
        }
        return found;
    }();
    return names.contains(lower(name));
}

namespace {

// The catalog's columns, read once from its own definitions ("\"NAME\" TYPE affinity").
struct CatalogColumns {
    // A name whose relations give it different types has none.
    std::map<std::string, std::int32_t, std::less<>> types;
    // "pg_catalog.pg_class" -> its column names.
    std::map<std::string, std::vector<std::string>, std::less<>> byRelation;
};

const CatalogColumns& catalogColumns() {
    // Built once from the generated SQL. Each CREATE TABLE block runs to the first ")" after its "
    // (", and each column entry is "\"name\" type ..." with entries separated by ', "'.
    static const CatalogColumns read = [] {
        CatalogColumns out;
        std::set<std::string> ambiguous;
        for (std::size_t part = 0; part < pgcatalog::catalogSqlParts; ++part) {
            std::string_view text = pgcatalog::catalogSql[part];
            for (std::size_t at = text.find("CREATE TABLE "); at != std::string_view::npos;
                 at = text.find("CREATE TABLE ", at + 1)) {
                std::size_t open = text.find(" (", at), close = text.find(')', open);
                if (open == std::string_view::npos || close == std::string_view::npos) break;
                // 13 is the length of "CREATE TABLE "; the name runs from there to the " (".
                std::string relation(text.substr(at + 13, open - at - 13));
                std::string schema = "pg_catalog";
                // Tables named information_schema.x are filed under that schema, with the
                // 19-character prefix removed; all others are in pg_catalog.
                if (relation.starts_with("information_schema.")) {
                    schema = "information_schema";
                    relation = relation.substr(19);
                }
                if (relation.size() > 1 && relation.front() == '"')
                    relation = relation.substr(1, relation.size() - 2);
                auto& names = out.byRelation[schema + "." + relation];
                std::string_view columns = text.substr(open + 2, close - open - 2);
                for (std::size_t q = columns.find('"'); q != std::string_view::npos;) {
                    std::size_t end = columns.find('"', q + 1);
                    std::size_t space = columns.find(' ', end + 2);
                    if (end == std::string_view::npos || space == std::string_view::npos) break;
                    std::string column(columns.substr(q + 1, end - q - 1));
                    std::string type(columns.substr(end + 2, space - end - 2));
                    names.push_back(column);
                    std::int32_t oid = 0;
                    // An "_x" type is the array of x: the element's array OID is taken from
                    // builtinTypes.
                    if (type.starts_with("_")) {
                        std::int32_t elem = CatalogMirror::typeOidByName(type.substr(1));
                        for (const auto& t : pgcatalog::builtinTypes)
                            if (t.oid == elem && elem) oid = t.array;
                    } else {
                        oid = CatalogMirror::typeOidByName(type);
                    }
                    auto [it, added] = out.types.emplace(column, oid);
                    // A column name seen with two different types is removed afterward, so
                    // catalogColumnType gives 0 for it.
                    if (!added && it->second != oid) ambiguous.insert(column);
                    std::size_t comma = columns.find(", \"", space);
                    q = comma == std::string_view::npos ? comma : comma + 2;
                }
            }
        }
        for (const auto& name : ambiguous) out.types.erase(name);
        return out;
    }();
    return read;
}

} // namespace

std::int32_t CatalogMirror::catalogColumnType(const std::string& name) {
    const auto& types = catalogColumns().types;
    auto it = types.find(lower(name));
    return it == types.end() ? 0 : it->second;
}

const std::vector<std::string>* CatalogMirror::catalogRelationColumns(std::string_view schema,
                                                                      std::string_view name) {
    const auto& relations = catalogColumns().byRelation;
    auto it = relations.find(std::string(schema) + "." + std::string(name));
    return it == relations.end() ? nullptr : &it->second;
}

// Strips pg_catalog. and surrounding quotes, then tries the SQL spellings and information_schema
// domain names, then builtinTypes, then typeNames. Matching is case-sensitive, so callers lower
// the name first; an unknown name gives 0.
std::int32_t CatalogMirror::typeOidByName(const std::string& rawName) {
    static const std::map<std::string, std::int32_t> aliases = {
        {"integer", PGTypeOID::int4},
        {"int", PGTypeOID::int4},
        {"smallint", PGTypeOID::int2},
        {"bigint", PGTypeOID::int8},
        {"boolean", PGTypeOID::boolean},
        {"real", PGTypeOID::float4},
        {"float", PGTypeOID::float8},
        {"double precision", PGTypeOID::float8},
        {"character varying", PGTypeOID::varchar},
        {"character", PGTypeOID::bpchar},
        {"decimal", PGTypeOID::numeric},
        {"timestamp without time zone", PGTypeOID::timestamp},
        {"timestamp with time zone", PGTypeOID::timestamptz},
        {"time without time zone", PGTypeOID::time},
        {"sql_identifier", PGTypeOID::name},
        {"character_data", PGTypeOID::varchar},
        {"cardinal_number", PGTypeOID::int4},
        {"yes_or_no", PGTypeOID::varchar},
    };
    std::string name = rawName;
    if (name.starts_with("pg_catalog.")) name = name.substr(11);
    if (name.size() > 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    if (auto it = aliases.find(name); it != aliases.end()) return it->second;
    for (const auto& t : pgcatalog::builtinTypes)
        if (name == t.name) return t.oid;
    for (std::size_t k = 0; k < pgcatalog::typeNameCount; ++k)
        if (name == pgcatalog::typeNames[k].name) return pgcatalog::typeNames[k].oid;
    return 0;
}

namespace {

// The columns of a key as PostgreSQL's constraint names hold them: "a_b".
std::string joined(const std::vector<std::string>& columns) {
    std::string out;
    for (const auto& c : columns) out += (out.empty() ? "" : "_") + c;
    return out;
}

// PostgreSQL's own catalog, built once per process from the generated SQL; every mirror
// starts as a copy of it (sqlite3_backup), so a schema change costs only the user's objects.
struct CatalogTemplate {
    // The template database, kept for the life of the process. Each mirror's constructor copies
    // it.
    sqlite3* db = nullptr;
    // Held while a mirror copies from the template.
    std::mutex mutex; // one copy at a time
    // information_schema columns that name the database ("table_catalog" and the like).
    std::vector<std::pair<std::string, std::string>> catalogNameColumns;
    // pg_authid's OIDs and names as the template holds them, copied into each mirror's Details.
    std::map<std::int64_t, std::string> roleNames;
};

void execOn(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw Error("Catalog database: " + text);
    }
}

// Built once per process under C++'s static-initialisation guarantee. An exception thrown while
// building leaves it unset, so the next call tries again.
CatalogTemplate& catalogTemplate() {
    static CatalogTemplate* instance = [] {
        auto t = std::make_unique<CatalogTemplate>();
        if (sqlite3_open_v2(":memory:", &t->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            throw Error("Cannot open the catalog database");
        execOn(t->db, "ATTACH DATABASE ':memory:' AS information_schema");
        // All the generated SQL and userViews run in one transaction.
        execOn(t->db, "BEGIN");
        for (std::size_t part = 0; part < pgcatalog::catalogSqlParts; ++part)
            execOn(t->db, std::string(pgcatalog::catalogSql[part]));
        execOn(t->db, userViews);
        execOn(t->db, "COMMIT");
        auto each = [&](const char* sql, auto body) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(t->db, sql, -1, &stmt, nullptr) != SQLITE_OK)
                throw Error(std::string("Catalog database: ") + sqlite3_errmsg(t->db));
            while (sqlite3_step(stmt) == SQLITE_ROW) body(stmt);
            sqlite3_finalize(stmt);
        };
        // Every information_schema column whose name ends in _catalog, such as table_catalog;
        // applyIdentity rewrites them when the database name changes. The backslash escape makes
        // the underscore literal in LIKE.
        each("SELECT m.name, p.name FROM information_schema.sqlite_master m "
             "JOIN pragma_table_info(m.name, 'information_schema') p "
             "WHERE m.type = 'table' AND p.name LIKE '%\\_catalog' ESCAPE '\\'",
             [&](sqlite3_stmt* stmt) {
                 t->catalogNameColumns.emplace_back(
                     reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
             });
        each("SELECT oid, rolname FROM pg_authid", [&](sqlite3_stmt* stmt) {
            t->roleNames[sqlite3_column_int64(stmt, 0)] =
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        });
        // Released from the unique_ptr so the template is never freed.
        return t.release();
    }();
    return *instance;
}

} // namespace

// The order matters. Functions are registered after the copy, because registerSessionFunctions
// reads pg_proc to create its statistics stubs. build writes rows under the template owner's name,
// and applyIdentity then renames them for the session.
CatalogMirror::CatalogMirror(Backend& backend) {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // Even a failed open may return a handle, which must be closed.
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error("Cannot open the catalog database");
    }
    // A double-quoted name that is no column must be an error, not a string.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // PostgreSQL's LIKE tells upper from lower case; ILIKE is translated to lower() on both sides.
    exec("PRAGMA case_sensitive_like = ON");
    // The attached schema must exist before the backup can copy into it.
    exec("ATTACH DATABASE ':memory:' AS information_schema");
    auto& source = catalogTemplate();
    {
        std::lock_guard lock(source.mutex);
        for (const char* schema : {"main", "information_schema"}) {
            sqlite3_backup* copy = sqlite3_backup_init(db_, schema, source.db, schema);
            if (!copy) throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db_));
            // A page count of -1 copies everything in one step, which must end in SQLITE_DONE.
            int rc = sqlite3_backup_step(copy, -1);
            sqlite3_backup_finish(copy);
            if (rc != SQLITE_DONE) throw Error("Catalog database: the catalog could not be copied");
        }
    }
    registerFunctions(db_, &details_);
    details_.roleNames = source.roleNames;
    // The template names the bootstrap superuser as PostgreSQL does; the rows are built with
    // that name and then renamed for whoever asks.
    identity_ = {details_.roleNames[ownerOid], SessionIdentity::current().database};
    // Until applyIdentity runs, the user is the template owner's name, so build writes rows that
    // the renaming UPDATEs will find.
    details_.user = identity_.user;
    details_.database = identity_.database;
    build(backend);
    applyIdentity(SessionIdentity::current());
}

// Closing the connection ends every registered function's use of details_.
CatalogMirror::~CatalogMirror() {
    sqlite3_close(db_);
}

void CatalogMirror::exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw Error("Catalog database: " + text);
    }
}

namespace {

// Binds and runs one INSERT per row.
class Inserter {
public:
    // Columns past the values a row gives are NULL.
    Inserter(sqlite3* db, const std::string& table, int columns) : db_(db) {
        std::string schema = "main", name = table;
        if (auto dot = table.find('.'); dot != std::string::npos) {
            schema = table.substr(0, dot);
            name = table.substr(dot + 1);
        }
        sqlite3_stmt* info = nullptr;
        std::string pragma =
            "SELECT count(*) FROM pragma_table_info('" + name + "', '" + schema + "')";
        // The statement is given as many placeholders as the larger of the given and the actual
        // column count, so a row that gives fewer values leaves the rest NULL.
        if (sqlite3_prepare_v2(db, pragma.c_str(), -1, &info, nullptr) == SQLITE_OK &&
            sqlite3_step(info) == SQLITE_ROW)
            columns = std::max(columns, sqlite3_column_int(info, 0));
        sqlite3_finalize(info);
        std::string sql = "INSERT INTO " + table + " VALUES (";
        for (int i = 0; i < columns; ++i) sql += i ? ",?" : "?";
        sql += ")";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
            throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db));
    }
    ~Inserter() { sqlite3_finalize(stmt_); }
    using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
    void row(const std::vector<Value>& values) {
        // The statement is reused for every row. Clearing bindings keeps values from an earlier,
        // longer row from leaking into a shorter one.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        for (std::size_t i = 0; i < values.size(); ++i) {
            int at = static_cast<int>(i + 1);
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::int64_t>)
                        sqlite3_bind_int64(stmt_, at, v);
                    else if constexpr (std::is_same_v<T, double>)
                        sqlite3_bind_double(stmt_, at, v);
                    else if constexpr (std::is_same_v<T, std::string>)
                        sqlite3_bind_text(stmt_, at, v.c_str(), static_cast<int>(v.size()),
                                          SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_null(stmt_, at);
                },
                values[i]);
        }
        // Any constraint or type failure throws, leaving the rest of build undone.
        if (sqlite3_step(stmt_) != SQLITE_DONE)
            throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

using V = Inserter::Value;
// Short builders for the row values handed to Inserter::row.
V s(const std::string& text) {
    return V{text};
}
V i(std::int64_t n) {
    return V{n};
}
const V null{nullptr};

struct Column {
    std::int64_t cid;
    std::string name, type;
    bool notNull;
    Cell defaultValue;
    std::int64_t pk;
    std::int64_t hidden;
};
// origin is SQLite's: "pk" for a primary key, "u" for a UNIQUE constraint, "c" for CREATE INDEX.
struct IndexInfo {
    std::string name, table, origin;
    bool unique = false, partial = false;
    std::vector<std::string> columns;
    std::int64_t oid = 0;
};
struct ForeignKey {
    std::int64_t id;
    std::string table, target, onUpdate, onDelete;
    std::vector<std::string> from, to;
    std::int64_t oid = 0;
};
struct Relation {
    std::string name, kind, sql;
    std::int64_t oid = 0;
    std::vector<Column> columns;
};

// A column default as PostgreSQL's pg_get_expr prints it for a column of type `typeOid`:
// booleans as true/false, literals other than plain numbers cast to the column's type
// ('x'::text, '-1'::integer), the SQL keywords as PostgreSQL spells them; anything else as
// SQLite has it.
std::string defaultExpression(std::string text, std::int32_t typeOid) {
    // Repeated outer parentheses are removed, so ((1)) becomes 1. A quoted literal has its doubled
    // quotes undone before it is classed.
    while (text.size() > 1 && text.front() == '(' && text.back() == ')')
        text = text.substr(1, text.size() - 2);
    std::string upper = text::toUpperASCII(text);
    bool numericType = typeOid == PGTypeOID::int2 || typeOid == PGTypeOID::int4 ||
                       typeOid == PGTypeOID::int8 || typeOid == PGTypeOID::numeric ||
                       typeOid == PGTypeOID::float4 || typeOid == PGTypeOID::float8;
    std::string literal = text;
    bool quoted = text.size() > 1 && text.front() == '\'' && text.back() == '\'';
    if (quoted) {
        literal.clear();
        for (std::size_t k = 1; k + 1 < text.size(); ++k) {
            literal += text[k];
            if (text[k] == '\'' && text[k + 1] == '\'') ++k;
        }
    }
    std::string lowerLiteral = lower(literal);
    // On boolean columns the usual true and false spellings become true and false.
    if (typeOid == PGTypeOID::boolean) {
        for (const char* yes : {"true", "1", "t", "yes", "on"})
            if (lowerLiteral == yes) return "true";
        for (const char* no : {"false", "0", "f", "no", "off"})
            if (lowerLiteral == no) return "false";
    }
    if (!quoted && (upper == "TRUE" || upper == "FALSE")) return lower(upper);
    for (const char* keyword : {"CURRENT_TIMESTAMP", "CURRENT_DATE", "CURRENT_TIME"})
        if (!quoted && upper == keyword) return keyword;
    static const std::regex number(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    bool isNumber = std::regex_match(literal, number);
    // Unquoted text that is no number is an SQLite expression, and it is kept as written.
    if (!quoted && !isNumber) return text; // an expression of SQLite's own
    std::string typeName = CatalogMirror::formatType(typeOid, -1);
    if (typeOid == PGTypeOID::bpchar) typeName = "bpchar";
    // Unsigned numbers for numeric types print bare, without a leading +. Negative ones, and
    // numbers on other types, are cast: -1 on an integer column gives '-1'::integer, and 5 on a
    // text column gives '5'::text.
    if (numericType && isNumber && literal.front() != '-') {
        if (literal.front() == '+') literal.erase(0, 1);
        return literal;
    }
    std::string out = "'";
    for (char c : literal) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'::" + typeName;
}

// A failed query gives no rows instead of throwing.
std::vector<Row> rowsOf(Backend& backend, const std::string& sql) {
    auto result = backend.execute(sql);
    return result ? result->rows : std::vector<Row>{};
}

} // namespace

void CatalogMirror::build(Backend& backend) {
    // Kept so that catalogFor can tell whether this mirror is still current; a failed read gives
    // 0.
    auto version = rowsOf(backend, "PRAGMA schema_version");
    schemaVersion_ = version.empty() || version[0].empty() ? 0 : intOf(version[0][0]);

    std::vector<Relation> relations;
    for (const auto& row :
         rowsOf(backend, "SELECT type, name, sql FROM sqlite_master WHERE type IN "
                         "('table','view') AND name NOT LIKE 'sqlite\\_%' "
                         "ESCAPE '\\' ORDER BY name")) {
        if (row.size() < 3) continue;
        relations.push_back(
            {textOf(row[1]), textOf(row[0]) == "view" ? "v" : "r", textOf(row[2]), 0, {}});
    }
    std::map<std::string, Relation*> byName;
    // Relations are listed by name, so an unchanged schema gives the same OIDs on every build.
    std::int64_t next = firstObjectOid;
    for (auto& r : relations) {
        r.oid = next++;
        byName[lower(r.name)] = &r;
    }
    bool xinfo = SQLiteTarget::hasTableXinfo(backend.shellVersion());
    for (const auto& row :
         rowsOf(backend, std::string("SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", "
                                     "p.dflt_value, p.pk, ") +
                             (xinfo ? "p.hidden FROM sqlite_master m JOIN pragma_table_xinfo"
                                    : "0 FROM sqlite_master m JOIN pragma_table_info") +
                             "(m.name) p WHERE m.type IN ('table','view') ORDER BY m.name, "
                             "p.cid")) {
        // Short rows, and rows for relations missing from the first list, are skipped.
        if (row.size() < 8) continue;
        auto it = byName.find(lower(textOf(row[0])));
        if (it == byName.end()) continue;
        it->second->columns.push_back({intOf(row[1]), textOf(row[2]), textOf(row[3]),
                                       intOf(row[4]) != 0, row[5], intOf(row[6]), intOf(row[7])});
    }
    std::map<std::string, IndexInfo> indexes;
    // Rows come ordered by index name and seqno, so each index's columns are appended in key
    // order.
    for (const auto& row :
         rowsOf(backend, "SELECT m.name, il.name, il.\"unique\", il.origin, il.partial, ii.seqno, "
                         "ii.name FROM sqlite_master m JOIN pragma_index_list(m.name) il JOIN "
                         "pragma_index_info(il.name) ii WHERE m.type = 'table' ORDER BY il.name, "
                         "ii.seqno")) {
        if (row.size() < 7) continue;
        auto& index = indexes[textOf(row[1])];
        index.name = textOf(row[1]);
        index.table = textOf(row[0]);
        index.unique = intOf(row[2]) != 0;
        index.origin = textOf(row[3]);
        index.partial = intOf(row[4]) != 0;
        index.columns.push_back(textOf(row[6]));
    }
    std::vector<ForeignKey> foreignKeys;
    for (const auto& row : rowsOf(
             backend, "SELECT m.name, f.id, f.seq, f.\"table\", f.\"from\", f.\"to\", f.on_update, "
                      "f.on_delete FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f "
                      "WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq")) {
        if (row.size() < 8) continue;
        std::string table = textOf(row[0]);
        std::int64_t id = intOf(row[1]);
        if (foreignKeys.empty() || foreignKeys.back().table != table || foreignKeys.back().id != id)
            foreignKeys.push_back(
                {id, table, textOf(row[3]), textOf(row[6]), textOf(row[7]), {}, {}});
        foreignKeys.back().from.push_back(textOf(row[4]));
        // A NULL target column means the target's primary key, resolved when the constraint is
        // written.
        foreignKeys.back().to.push_back(row[5] ? textOf(row[5]) : "");
    }
    // A self-reference is not recorded in referencedBy_.
    for (const auto& fk : foreignKeys)
        if (lower(fk.table) != lower(fk.target))
            referencedBy_[lower(fk.target)].insert(lower(fk.table));

    // Primary keys SQLite keeps in the rowid (INTEGER PRIMARY KEY) have no index of their
    // own; PostgreSQL would show one, named <table>_pkey.
    for (auto& r : relations) {
        if (r.kind != "r") continue;
        std::vector<std::pair<std::int64_t, std::string>> pk;
        for (const auto& c : r.columns)
            if (c.pk > 0) pk.push_back({c.pk, c.name});
        if (pk.empty()) continue;
        // Sorting by the pk position gives the primary key's column order.
        std::sort(pk.begin(), pk.end());
        bool hasIndex = false;
        for (auto& [name, index] : indexes)
            if (index.table == r.name && index.origin == "pk") hasIndex = true;
        if (hasIndex) continue;
        // A table items with INTEGER PRIMARY KEY id gets index items_pkey on (id).
        IndexInfo index{r.name + "_pkey", r.name, "pk", true, false, {}};
        for (auto& [_, name] : pk) index.columns.push_back(name);
        indexes[index.name] = index;
    }
    // A constraint index named like sqlite_autoindex_items_1 becomes items_pkey for a primary key;
    // a UNIQUE (a, b) becomes items_a_b_key.
    for (auto& [name, index] : indexes) {
        // SQLite's own names for constraint indexes read as PostgreSQL's would.
        // A key of several columns names them all, as PostgreSQL does.
        if (name.starts_with("sqlite_autoindex_"))
            index.name = index.origin == "pk" ? index.table + "_pkey"
                                              : index.table + "_" + joined(index.columns) + "_key";
    }
    std::vector<IndexInfo*> orderedIndexes;
    for (auto& [_, index] : indexes) orderedIndexes.push_back(&index);
    std::sort(orderedIndexes.begin(), orderedIndexes.end(),
              [](auto* a, auto* b) { return a->name < b->name; });
    for (auto* index : orderedIndexes) index->oid = next++;
    for (auto& fk : foreignKeys) fk.oid = next++;
    // An AUTOINCREMENT key is what a serial column is to PostgreSQL: a sequence named
    // <table>_<column>_seq that the column's default draws from.
    struct Serial {
        // attnum is the column's 1-based position, and type its PostgreSQL type from pgTypeOf.
        const Relation* table;
        std::string column, name;
        std::int64_t oid, attnum;
        std::int32_t type;
    };
    std::vector<Serial> serials;
    for (const auto& r : relations) {
        // Tables whose SQL mentions AUTOINCREMENT anywhere. The serial column is the first
        // primary-key column declared exactly INTEGER: items(id INTEGER PRIMARY KEY AUTOINCREMENT)
        // gives the sequence items_id_seq.
        if (r.kind != "r" || text::toUpperASCII(r.sql).find("AUTOINCREMENT") == std::string::npos)
            continue;
        std::int64_t n = 0;
        for (const auto& c : r.columns) {
            ++n;
            if (c.pk == 1 && text::toUpperASCII(c.type) == "INTEGER")
                serials.push_back(
                    {&r, c.name, r.name + "_" + c.name + "_seq", 0, n, pgTypeOf(c.type).oid});
        }
    }
    for (auto& serial : serials) serial.oid = next++;
    // Each table and view has its row type and that type's array type, as in PostgreSQL.
    std::map<const Relation*, std::int64_t> rowTypes;
    // Each relation takes two OIDs, n for its row type and n + 1 for that type's array type.
    for (const auto& r : relations) {
        rowTypes[&r] = next;
        next += 2;
    }
    for (const auto& serial : serials)
        details_.serialSequences[lower(serial.table->name) + "." + lower(serial.column)] =
            serial.name;
    auto serialOf = [&](const Relation& r, const std::string& column) -> const Serial* {
        for (const auto& serial : serials)
            if (serial.table == &r && serial.column == column) return &serial;
        return nullptr;
    };

    // The column's 1-based position, matched regardless of case, or 0 when none matches.
    auto attnum = [&](const Relation& r, const std::string& column) -> std::int64_t {
        std::int64_t n = 0;
        for (const auto& c : r.columns) {
            ++n;
            if (lower(c.name) == lower(column)) return n;
        }
        return 0;
    };
    auto pkColumnsOf = [&](const Relation& r) {
        std::vector<std::pair<std::int64_t, std::string>> pk;
        for (const auto& c : r.columns)
            if (c.pk > 0) pk.push_back({c.pk, c.name});
        std::sort(pk.begin(), pk.end());
        std::vector<std::string> names;
        for (auto& p : pk) names.push_back(p.second);
        return names;
    };

    // One transaction for every row written here; it is committed after the settings.
    exec("BEGIN");
    // The column counts are minimums. Inserter widens each to the table's real column count.
    Inserter classes(db_, "pg_class", 33);
    Inserter attributes(db_, "pg_attribute", 26);
    Inserter attrdefs(db_, "pg_attrdef", 4);
    Inserter tables(db_, "information_schema.tables", 12);
    Inserter columns(db_, "information_schema.columns", 44);
    Inserter views(db_, "information_schema.views", 10);
    // pg_attrdef rows are numbered from 1, apart from the other OIDs.
    std::int64_t attrdefOid = 1;
    for (const auto& r : relations) {
        bool hasIndex = false;
        for (auto* index : orderedIndexes)
            if (index->table == r.name) hasIndex = true;
        // PostgreSQL keeps foreign keys with triggers on both tables; psql lists them only then.
        bool hasTriggers = false;
        for (const auto& fk : foreignKeys)
            if (lower(fk.table) == lower(r.name) || lower(fk.target) == lower(r.name))
                hasTriggers = true;
        std::int64_t natts = static_cast<std::int64_t>(r.columns.size());
        // The values follow pg_class's columns in the order of the generated definition; changing
        // one means counting its place there.
        classes.row({i(r.oid),
                     s(r.name),
                     i(publicNamespace),
                     i(rowTypes[&r]),
                     i(0),
                     i(ownerOid),
                     i(r.kind == "r" ? 2 : 0),
                     i(r.oid),
                     i(0),
                     i(0),
                     i(-1),
                     i(0),
                     i(0),
                     i(hasIndex),
                     i(0),
                     s("p"),
                     s(r.kind),
                     i(natts),
                     i(0),
                     i(r.kind == "v"),
                     i(hasTriggers),
                     i(0),
                     i(0),
                     i(0),
                     i(1),
                     s(r.kind == "r" ? "d" : "n"),
                     i(0),
                     i(0),
                     s("0"),
                     s("0"),
                     null,
                     null,
                     null});
        // These maps serve regclass_in, regclass_out, to_regclass and pg_get_serial_sequence.
        details_.relationNames[r.oid] = r.name;
        details_.relationOids[lower(r.name)] = r.oid;
        if (r.kind == "v") {
            std::string def = r.sql;
            // A view's definition is its SQL after the first " AS ", found in any case and kept
            // with a leading space: CREATE VIEW v AS SELECT 1 gives " SELECT 1". Without " AS "
            // the whole SQL is kept.
            auto as = text::toUpperASCII(def).find(" AS ");
            details_.viewDefinitions[r.oid] =
                as == std::string::npos ? def : " " + def.substr(as + 4);
            views.row({s(identity_.database), s("public"), s(r.name),
                       s(details_.viewDefinitions[r.oid]), s("NONE"), s("NO"), s("NO"), s("NO"),
                       s("NO"), s("NO")});
        }
        // Only tables are marked as insertable into.
        tables.row({s(identity_.database), s("public"), s(r.name),
                    s(r.kind == "r" ? "BASE TABLE" : "VIEW"), null, null, null, null, null,
                    s(r.kind == "r" ? "YES" : "NO"), s("NO"), null});
        if (r.kind == "r") {
            // A table's system columns, numbered below zero as PostgreSQL keeps them: tools
            // that read pg_attribute without "attnum > 0" count them too.
            struct SystemColumn {
                const char* name;
                std::int64_t type, len;
                bool byval;
                const char* align;
            };
            static constexpr SystemColumn system[] = {
                {"tableoid", 26, 4, true, "i"}, {"cmax", 29, 4, true, "i"},
                {"xmax", 28, 4, true, "i"},     {"cmin", 29, 4, true, "i"},
                {"xmin", 28, 4, true, "i"},     {"ctid", 27, 6, false, "s"},
            };
            // Numbered -6 to -1 in list order: tableoid is -6 and ctid is -1.
            std::int64_t number = -6;
            for (const auto& c : system)
                attributes.row({i(r.oid), s(c.name), i(c.type), i(0),       i(c.len),   i(number++),
                                i(0),     i(-1),     i(-1),     i(c.byval), s(c.align), s("p"),
                                s(""),    i(1),      i(0),      i(0),       s(""),      s(""),
                                i(0),     i(1),      i(0),      i(0),       null,       null,
                                null,     null});
        }
        auto pk = pkColumnsOf(r);
        std::int64_t n = 0;
        for (const auto& c : r.columns) {
            ++n;
            PgType type = pgTypeOf(c.type);
            // Primary-key columns count as NOT NULL even when not declared so.
            bool notNull = c.notNull || std::find(pk.begin(), pk.end(), c.name) != pk.end();
            const Serial* serial = serialOf(r, c.name);
            std::optional<std::string> defaultText;
            // A serial column's default reads nextval('items_id_seq'::regclass).
            if (serial) defaultText = "nextval('" + quoteIdent(serial->name) + "'::regclass)";
            // PostgreSQL keeps no default that is only NULL.
            else if (c.defaultValue && text::toUpperASCII(textOf(c.defaultValue)) != "NULL")
                defaultText = defaultExpression(textOf(c.defaultValue), type.oid);
            bool hasDefault = defaultText.has_value();
            // These maps back columnType, userColumns and hasUserRelation, keyed by lower-case
            // names.
            columnTypes_[lower(r.name)][lower(c.name)] = type;
            userColumns_[lower(r.name)].push_back(
                {c.name, c.type, type,
                 c.defaultValue ? std::optional<std::string>(textOf(c.defaultValue)) : std::nullopt,
                 serial != nullptr});
            std::int64_t len = 0;
            bool byval = false;
            std::string align = "i", storage = "x";
            // Length, pass-by-value, alignment and storage come from builtinTypes. A type not
            // found keeps 0, false, i and x.
            for (const auto& t : pgcatalog::builtinTypes)
                if (t.oid == type.oid) {
                    len = t.len;
                    byval = t.byval;
                    align = std::string(1, t.align);
                    storage = std::string(1, t.storage);
                }
            attributes.row({i(r.oid),       s(c.name),
                            i(type.oid),    i(-1),
                            i(len),         i(n),
                            i(0),           i(-1),
                            i(type.typmod), i(byval),
                            s(align),       s(storage),
                            s(""),          i(notNull),
                            i(hasDefault),  i(0),
                            s(""),          s(c.hidden == 2 || c.hidden == 3 ? "s" : ""),
                            i(0),           i(1),
                            i(0),           i(type.oid == 25 || type.oid == 1043 ? 100 : 0),
                            null,           null,
                            null,           null});
            // Only columns with a default get a pg_attrdef row, keyed by table OID and column
            // number.
            if (hasDefault) attrdefs.row({i(attrdefOid++), i(r.oid), i(n), s(*defaultText)});
            std::string dataType = formatType(type.oid, -1);
            std::string udt;
            for (const auto& t : pgcatalog::builtinTypes)
                if (t.oid == type.oid) udt = t.name;
            // The information_schema numbers. Character types report their length and the fixed
            // octet length. Integers report 16, 32 or 64 binary digits, floats 24 or 53, and
            // numeric its precision and scale from the typmod in radix 10. Times report a
            // precision of 6 and date 0.
            V charMax = type.oid == PGTypeOID::varchar || type.oid == PGTypeOID::bpchar
                            ? (type.typmod >= 4 ? i(type.typmod - 4) : null)
                            : null;
            V precision = null, radix = null, scale = null;
            if (type.oid == PGTypeOID::int4 || type.oid == PGTypeOID::int8 ||
                type.oid == PGTypeOID::int2) {
                precision = i(type.oid == PGTypeOID::int4   ? 32
                              : type.oid == PGTypeOID::int8 ? 64
                                                            : 16);
                radix = i(2);
                scale = i(0);
            } else if (type.oid == PGTypeOID::float8 || type.oid == PGTypeOID::float4) {
                precision = i(type.oid == PGTypeOID::float8 ? 53 : 24);
                radix = i(2);
            } else if (type.oid == PGTypeOID::numeric) {
                radix = i(10);
                if (type.typmod >= 4) {
                    precision = i(((type.typmod - 4) >> 16) & 0xffff);
                    scale = i((type.typmod - 4) & 0xffff);
                }
            }
            V datetime = type.oid == PGTypeOID::timestamp || type.oid == PGTypeOID::timestamptz ||
                                 type.oid == PGTypeOID::time
                             ? i(6)
                         : type.oid == PGTypeOID::date ? i(0)
                                                       : null;
            columns.row({s(identity_.database),
                         s("public"),
                         s(r.name),
                         s(c.name),
                         i(n),
                         hasDefault ? s(*defaultText) : null,
                         s(notNull ? "NO" : "YES"),
                         s(dataType),
                         charMax,
                         type.oid == PGTypeOID::text || type.oid == PGTypeOID::varchar ||
                                 type.oid == PGTypeOID::bpchar
                             ? i(1073741824)
                             : null,
                         precision,
                         radix,
                         scale,
                         datetime,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         null,
                         s(identity_.database),
                         s("pg_catalog"),
                         s(udt),
                         null,
                         null,
                         null,
                         null,
                         s(std::to_string(n)),
                         s("NO"),
                         s("NO"),
                         null,
                         null,
                         null,
                         null,
                         null,
                         s("NO"),
                         s("NEVER"),
                         null,
                         s(r.kind == "r" ? "YES" : "NO")});
        }
    }

    Inserter pgIndex(db_, "pg_index", 21);
    Inserter constraints(db_, "pg_constraint", 26);
    Inserter tableConstraints(db_, "information_schema.table_constraints", 11);
    Inserter keyUsage(db_, "information_schema.key_column_usage", 9);
    Inserter referential(db_, "information_schema.referential_constraints", 9);
    // The columns and tables each constraint uses: a key its own, a foreign key the ones it
    // references.
    Inserter columnUsage(db_, "information_schema.constraint_column_usage", 7);
    Inserter tableUsage(db_, "information_schema.constraint_table_usage", 6);
    // What the constraints depend on, which drivers join to find a foreign key's unique key:
    // pg_depend(classid, objid, objsubid, refclassid, refobjid, refobjsubid, deptype).
    Inserter keyDepends(db_, "pg_depend", 7);
    // The pg_class and pg_constraint OIDs used as class IDs in pg_depend rows.
    constexpr std::int64_t pgClass = 1259, pgConstraint = 2606;
    // Keys look like "items.a,b,": the lower-case table and each key column followed by a comma.
    // Foreign keys are matched by building the same key.
    std::map<std::string, std::string> uniqueConstraintOf; // table.col,col -> constraint name
    for (auto* index : orderedIndexes) {
        auto it = byName.find(lower(index->table));
        if (it == byName.end()) continue;
        const Relation& r = *it->second;
        std::vector<std::int64_t> keys;
        std::string quotedColumns;
        for (const auto& c : index->columns) {
            keys.push_back(attnum(r, c));
            quotedColumns += (quotedColumns.empty() ? "" : ", ") + quoteIdent(c);
        }
        std::int64_t nkeys = static_cast<std::int64_t>(keys.size());
        classes.row({i(index->oid), s(index->name), i(publicNamespace),
                     i(0),          i(0),           i(ownerOid),
                     i(403),        i(index->oid),  i(0),
                     i(1),          i(0),           i(0),
                     i(0),          i(0),           i(0),
                     s("p"),        s("i"),         i(nkeys),
                     i(0),          i(0),           i(0),
                     i(0),          i(0),           i(0),
                     i(1),          s("n"),         i(0),
                     i(0),          s("0"),         s("0"),
                     null,          null,           null});
        details_.relationNames[index->oid] = index->name;
        details_.relationOids[lower(index->name)] = index->oid;
        bool primary = index->origin == "pk";
        std::string indexClass;
        // One 0 per key column, in the space-separated vector form.
        for (std::int64_t k = 0; k < nkeys; ++k) indexClass += (k ? " " : "") + std::string("0");
        pgIndex.row({i(index->oid),
                     i(r.oid),
                     i(nkeys),
                     i(nkeys),
                     i(index->unique),
                     i(0),
                     i(primary),
                     i(0),
                     i(1),
                     i(0),
                     i(1),
                     i(0),
                     i(1),
                     i(1),
                     i(0),
                     s(arrayText(keys, 0, ' ', 0)),
                     s(indexClass),
                     s(indexClass),
                     s(indexClass),
                     null,
                     null});
        details_.indexColumns[index->oid] = index->columns;
        // An index's own columns, which drivers read to find a key's columns.
        std::int64_t position = 0;
        // The index's own attributes, numbered from 1 in key order.
        for (const auto& column : index->columns) {
            auto type = columnType(r.name, column).value_or(PgType{PGTypeOID::text, -1});
            // attstattarget -1: no statistics target of its own, as PostgreSQL builds it
            // (pg_dump would otherwise set one that PostgreSQL refuses on a plain column).
            attributes.row({i(index->oid),  s(column),
                            i(type.oid),    i(-1),
                            i(-1),          i(++position),
                            i(0),           i(-1),
                            i(type.typmod), i(0),
                            s("i"),         s("p"),
                            s(""),          i(0),
                            i(0),           i(0),
                            s(""),          s(""),
                            i(0),           i(1),
                            i(0),           i(type.oid == 25 || type.oid == 1043 ? 100 : 0),
                            null,           null,
                            null,           null});
        }
        details_.indexDefinitions[index->oid] =
            std::string("CREATE ") + (index->unique ? "UNIQUE " : "") + "INDEX " +
            quoteIdent(index->name) + " ON public." + quoteIdent(r.name) + " USING btree (" +
            quotedColumns + ")";
        // Only primary keys and UNIQUE constraints become constraints; indexes from CREATE INDEX
        // do not. Each constraint's OID is its index OID plus 100000, and pg_depend ties the index
        // to the constraint (i) and the constraint to its table columns (a).
        if (index->origin == "pk" || index->origin == "u") {
            std::string type = primary ? "PRIMARY KEY" : "UNIQUE";
            keyDepends.row({i(pgClass), i(index->oid), i(0), i(pgConstraint),
                            i(index->oid + 100000), i(0), s("i")});
            for (auto key : keys)
                keyDepends.row({i(pgConstraint), i(index->oid + 100000), i(0), i(pgClass), i(r.oid),
                                i(key), s("a")});
            constraints.row({i(index->oid + 100000),
                             s(index->name),
                             i(publicNamespace),
                             s(primary ? "p" : "u"),
                             i(0),
                             i(0),
                             i(1),
                             i(r.oid),
                             i(0),
                             i(index->oid),
                             i(0),
                             i(0),
                             s(" "),
                             s(" "),
                             s(" "),
                             i(1),
                             i(0),
                             i(1),
                             s(arrayText(keys)),
                             null,
                             null,
                             null,
                             null,
                             null,
                             null,
                             null});
            // For example, PRIMARY KEY (id).
            details_.constraintDefinitions[index->oid + 100000] = type + " (" + quotedColumns + ")";
            tableConstraints.row({s(identity_.database), s("public"), s(index->name),
                                  s(identity_.database), s("public"), s(r.name), s(type), s("NO"),
                                  s("NO"), s("YES"), primary ? null : s("YES")});
            std::int64_t position = 0;
            for (const auto& c : index->columns) {
                keyUsage.row({s(identity_.database), s("public"), s(index->name),
                              s(identity_.database), s("public"), s(r.name), s(c), i(++position),
                              null});
                columnUsage.row({s(identity_.database), s("public"), s(r.name), s(c),
                                 s(identity_.database), s("public"), s(index->name)});
            }
            tableUsage.row({s(identity_.database), s("public"), s(r.name), s(identity_.database),
                            s("public"), s(index->name)});
            std::string key = lower(r.name) + ".";
            for (const auto& c : index->columns) key += lower(c) + ",";
            // Recorded for the foreign keys that follow, which look up their referenced key by
            // table and columns.
            uniqueConstraintOf[key] = index->name;
        }
    }
    for (const auto& fk : foreignKeys) {
        auto from = byName.find(lower(fk.table));
        if (from == byName.end()) continue;
        const Relation& r = *from->second;
        auto to = byName.find(lower(fk.target));
        // A target missing from the schema gets OID 0, and its column numbers are 0 too.
        std::int64_t targetOid = to == byName.end() ? 0 : to->second->oid;
        std::vector<std::string> targetColumns = fk.to;
        if (to != byName.end() && (targetColumns.empty() || targetColumns.front().empty()))
            targetColumns = pkColumnsOf(*to->second);
        // PostgreSQL's name form: items with owner_id gives items_owner_id_fkey.
        std::string name = fk.table + "_" + joined(fk.from) + "_fkey";
        std::vector<std::int64_t> keys, fkeys;
        std::string fromList, toList;
        for (const auto& c : fk.from) {
            keys.push_back(attnum(r, c));
            fromList += (fromList.empty() ? "" : ", ") + quoteIdent(c);
        }
        for (const auto& c : targetColumns) {
            fkeys.push_back(to == byName.end() ? 0 : attnum(*to->second, c));
            toList += (toList.empty() ? "" : ", ") + quoteIdent(c);
        }
        std::string update = referentialAction(fk.onUpdate), del = referentialAction(fk.onDelete);
        // The referenced key's unique index, which drivers join to name the key.
        std::string key = lower(fk.target) + ".";
        for (const auto& c : targetColumns) key += lower(c) + ",";
        // The referenced key's constraint is found only when its columns match the key exactly, in
        // the same order; keyIndex then holds that index's OID.
        auto unique = uniqueConstraintOf.find(key);
        std::int64_t keyIndex = 0;
        if (unique != uniqueConstraintOf.end())
            if (auto it = details_.relationOids.find(lower(unique->second));
                it != details_.relationOids.end())
                keyIndex = it->second;
        constraints.row({i(fk.oid),
                         s(name),
                         i(publicNamespace),
                         s("f"),
                         i(0),
                         i(0),
                         i(1),
                         i(r.oid),
                         i(0),
                         i(keyIndex),
                         i(0),
                         i(targetOid),
                         s(update),
                         s(del),
                         s("s"),
                         i(1),
                         i(0),
                         i(1),
                         s(arrayText(keys)),
                         s(arrayText(fkeys)),
                         null,
                         null,
                         null,
                         null,
                         null,
                         null});
        // For example, FOREIGN KEY (owner_id) REFERENCES users(id) ON DELETE CASCADE. The default
        // action "a" is left out.
        std::string def = "FOREIGN KEY (" + fromList + ") REFERENCES " + quoteIdent(fk.target) +
                          "(" + toList + ")";
        if (update != "a") def += " ON UPDATE " + actionRule(update);
        if (del != "a") def += " ON DELETE " + actionRule(del);
        details_.constraintDefinitions[fk.oid] = def;
        tableConstraints.row({s(identity_.database), s("public"), s(name), s(identity_.database),
                              s("public"), s(r.name), s("FOREIGN KEY"), s("NO"), s("NO"), s("YES"),
                              null});
        std::int64_t position = 0;
        for (std::size_t k = 0; k < fk.from.size(); ++k) {
            ++position;
            keyUsage.row({s(identity_.database), s("public"), s(name), s(identity_.database),
                          s("public"), s(r.name), s(fk.from[k]), i(position), i(position)});
        }
        // pg_depend links the foreign key to the referenced unique index, to each referenced
        // column, and (as a) to its own columns.
        if (keyIndex)
            keyDepends.row(
                {i(pgConstraint), i(fk.oid), i(0), i(pgClass), i(keyIndex), i(0), s("n")});
        for (auto key : fkeys)
            keyDepends.row(
                {i(pgConstraint), i(fk.oid), i(0), i(pgClass), i(targetOid), i(key), s("n")});
        for (auto key : keys)
            keyDepends.row(
                {i(pgConstraint), i(fk.oid), i(0), i(pgClass), i(r.oid), i(key), s("a")});
        if (to != byName.end()) {
            for (const auto& c : targetColumns)
                columnUsage.row({s(identity_.database), s("public"), s(to->second->name), s(c),
                                 s(identity_.database), s("public"), s(name)});
            tableUsage.row({s(identity_.database), s("public"), s(to->second->name),
                            s(identity_.database), s("public"), s(name)});
        }
        // The unique_constraint_name is NULL when no matching key was found.
        referential.row({s(identity_.database), s("public"), s(name), s(identity_.database),
                         s("public"), unique == uniqueConstraintOf.end() ? null : s(unique->second),
                         s("NONE"), s(actionRule(update)), s(actionRule(del))});
    }
    for (const auto& r : relations) {
        auto pk = pkColumnsOf(r);
        // Only tables get these rows. The name joins 2200, the table OID and the column number:
        // 2200_16384_1_not_null.
        for (const auto& c : r.columns)
            if (r.kind == "r" &&
                (c.notNull || std::find(pk.begin(), pk.end(), c.name) != pk.end())) {
                // PostgreSQL lists NOT NULL as a CHECK constraint here.
                std::string name = "2200_" + std::to_string(r.oid) + "_" +
                                   std::to_string(attnum(r, c.name)) + "_not_null";
                tableConstraints.row({s(identity_.database), s("public"), s(name),
                                      s(identity_.database), s("public"), s(r.name), s("CHECK"),
                                      s("NO"), s("NO"), s("YES"), null});
            }
    }

    Inserter types(db_, "pg_type", 32);
    for (const auto& r : relations) {
        std::int64_t type = rowTypes[&r];
        // The composite row type, which names the relation as its typrelid and the next OID as its
        // array type.
        types.row({i(type),
                   s(r.name),
                   i(publicNamespace),
                   i(ownerOid),
                   i(-1),
                   i(0),
                   s("c"),
                   s("C"),
                   i(0),
                   i(1),
                   s(","),
                   i(r.oid),
                   s("-"),
                   i(0),
                   i(type + 1),
                   s("record_in"),
                   s("record_out"),
                   s("record_recv"),
                   s("record_send"),
                   s("-"),
                   s("-"),
                   s("-"),
                   s("d"),
                   s("x"),
                   i(0),
                   i(0),
                   i(-1),
                   i(0),
                   i(0),
                   null,
                   null,
                   null});
        // The row type's array type, named "_" plus the relation name, with the row type as its
        // element.
        types.row({i(type + 1),
                   s("_" + r.name),
                   i(publicNamespace),
                   i(ownerOid),
                   i(-1),
                   i(0),
                   s("b"),
                   s("A"),
                   i(0),
                   i(1),
                   s(","),
                   i(0),
                   s("array_subscript_handler"),
                   i(type),
                   i(0),
                   s("array_in"),
                   s("array_out"),
                   s("array_recv"),
                   s("array_send"),
                   s("-"),
                   s("-"),
                   s("array_typanalyze"),
                   s("d"),
                   s("x"),
                   i(0),
                   i(0),
                   i(-1),
                   i(0),
                   i(0),
                   null,
                   null,
                   null});
    }
    Inserter sequences(db_, "pg_sequence", 8);
    Inserter sequenceInfo(db_, "information_schema.sequences", 12);
    Inserter depends(db_, "pg_depend", 7);
    for (const auto& serial : serials) {
        bool big = serial.type == PGTypeOID::int8;
        // The sequence's maximum follows its column's type: 32767 for smallint, 2147483647 for
        // integer, INT64_MAX for bigint. Each starts at 1 and goes up by 1.
        std::int64_t max = big ? INT64_MAX : serial.type == PGTypeOID::int2 ? 32767 : 2147483647;
        classes.row({i(serial.oid), s(serial.name), i(publicNamespace),
                     i(0),          i(0),           i(ownerOid),
                     i(0),          i(serial.oid),  i(0),
                     i(1),          i(1),           i(0),
                     i(0),          i(0),           i(0),
                     s("p"),        s("S"),         i(3),
                     i(0),          i(0),           i(0),
                     i(0),          i(0),           i(0),
                     i(1),          s("n"),         i(0),
                     i(0),          s("0"),         s("0"),
                     null,          null,           null});
        details_.relationNames[serial.oid] = serial.name;
        details_.relationOids[lower(serial.name)] = serial.oid;
        // The pg_sequence values, in column order: start, increment, maximum, minimum, cache and
        // cycle.
        sequences.row({i(serial.oid), i(serial.type), i(1), i(1), i(max), i(1), i(1), i(0)});
        sequenceInfo.row({s(identity_.database), s("public"), s(serial.name),
                          s(formatType(serial.type, -1)),
                          i(big                              ? 64
                            : serial.type == PGTypeOID::int2 ? 16
                                                             : 32),
                          i(2), i(0), s("1"), s("1"), s(std::to_string(max)), s("1"), s("NO")});
        // Owned by its column, as a serial's sequence is.
        depends.row({i(1259), i(serial.oid), i(0), i(1259), i(serial.table->oid), i(serial.attnum),
                     s("a")});
    }
    // The session's own row: no GSSAPI here.
    exec("INSERT INTO pg_stat_gssapi VALUES (1, 0, NULL, 0)");
    // The three schemas, owned by the template owner's name until applyIdentity renames it.
    Inserter schemata(db_, "information_schema.schemata", 7);
    for (const char* schema : {"pg_catalog", "public", "information_schema"})
        schemata.row({s(identity_.database), s(schema), s(identity_.user), null, null, null, null});
    Inserter databases(db_, "pg_database", 16);
    // The one database row, named after identity_.database at build time.
    databases.row({i(firstObjectOid), s(identity_.database), i(ownerOid), i(6), s("c"), i(0), i(1),
                   i(-1), s("716"), s("1"), i(1663), s("en_US.UTF-8"), s("en_US.UTF-8"), null, null,
                   null});
    // The settings this server keeps its own way; the others read as PostgreSQL's defaults.
    sqlite3_stmt* setting = nullptr;
    // Names are matched without regard to case. session_authorization is left to applyIdentity,
    // which sets it to the session's user. A failed step is not checked.
    if (sqlite3_prepare_v2(db_,
                           "UPDATE pg_settings SET setting = ?1, reset_val = ?1, boot_val = ?1 "
                           "WHERE lower(name) = lower(?2)",
                           -1, &setting, nullptr) != SQLITE_OK)
        throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> settingGuard(setting, sqlite3_finalize);
    for (const auto& known : serverSettings) {
        if (known.name == "session_authorization") continue;
        sqlite3_reset(setting);
        sqlite3_bind_text(setting, 1, known.value.data(), static_cast<int>(known.value.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(setting, 2, known.name.data(), static_cast<int>(known.name.size()),
                          SQLITE_TRANSIENT);
        sqlite3_step(setting);
    }
    exec("COMMIT");
    // The counts include the primary-key indexes added above.
    logger().debug("Catalog built: %d relations, %d indexes, %d foreign keys",
                   static_cast<int>(relations.size()), static_cast<int>(orderedIndexes.size()),
                   static_cast<int>(foreignKeys.size()));
}

std::optional<CatalogMirror::PgType> CatalogMirror::columnType(const std::string& table,
                                                               const std::string& column) const {
    auto t = columnTypes_.find(lower(table));
    if (t == columnTypes_.end()) return std::nullopt;
    auto c = t->second.find(lower(column));
    if (c == t->second.end()) return std::nullopt;
    return c->second;
}

std::optional<std::vector<CatalogMirror::UserColumn>>
CatalogMirror::userColumns(const std::string& relation) const {
    auto found = userColumns_.find(lower(relation));
    if (found == userColumns_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> CatalogMirror::tablesReferencing(const std::string& table) const {
    auto found = referencedBy_.find(lower(table));
    if (found == referencedBy_.end()) return {};
    return {found->second.begin(), found->second.end()};
}

// The first key not below "items." starts with it only when the table has a serial column.
bool CatalogMirror::hasSequence(const std::string& table) const {
    auto next = details_.serialSequences.lower_bound(lower(table) + ".");
    return next != details_.serialSequences.end() && next->first.starts_with(lower(table) + ".");
}

// Both maps must hold the name, so indexes and sequences, which have OIDs but no columns, do not
// count.
bool CatalogMirror::hasUserRelation(const std::string& name) const {
    return details_.relationOids.contains(lower(name)) && columnTypes_.contains(lower(name));
}

// Always throws. An error from resultError becomes a CatalogQueryError with its own SQLSTATE. An
// unknown function, or a wrong argument count, becomes 42883 listing PostgreSQL's argument types
// from pg_proc. Anything else becomes an Error with SQLite's message.
void CatalogMirror::failed(const std::string& message) {
    // "[42704] text": raised by one of the catalog's functions.
    if (message.size() > 8 && message[0] == '[' && message[6] == ']')
        throw CatalogQueryError(message.substr(1, 5), message.substr(8));
    // A function PostgreSQL has that the catalog does not implement.
    std::string name;
    for (std::string_view prefix : {"no such function: ", "wrong number of arguments to function "})
        if (message.starts_with(prefix)) name = message.substr(prefix.size());
    if (name.ends_with("()")) name.resize(name.size() - 2);
    if (!name.empty()) {
        sqlite3_stmt* stmt = nullptr;
        // The overload with the fewest arguments, then the lowest OID, names the types.
        // proargtypes is a space-separated vector, read through json_each.
        sqlite3_prepare_v2(db_,
                           "SELECT (SELECT group_concat(format_type(value, NULL), ', ') FROM "
                           "json_each('[' || replace(trim(proargtypes), ' ', ',') || ']')) "
                           "FROM pg_proc WHERE proname = ?1 ORDER BY pronargs, oid LIMIT 1",
                           -1, &stmt, nullptr);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
        sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        // When the prepare failed, stmt is null and the generic Error below is thrown.
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            auto* args = sqlite3_column_text(stmt, 0);
            throw CatalogQueryError("42883", "function " + name + "(" +
                                                 (args ? reinterpret_cast<const char*>(args) : "") +
                                                 ") is not supported");
        }
    }
    throw Error(message);
}

void CatalogMirror::fillActivity() {
    // The sessions of the asking session's server, as they stand now.
    auto* context = SessionContext::current();
    // Without a session context or an activity service, the table is left empty.
    std::vector<SessionActivity> sessions;
    if (context && context->services.activity) sessions = context->services.activity();
    exec("DELETE FROM pg_stat_activity");
    for (const auto& s : sessions) {
        sqlite3_stmt* stmt = nullptr;
        const char* sql =
            "INSERT INTO pg_stat_activity (datid, datname, pid, usesysid, usename, "
            "application_name, client_addr, client_port, backend_start, query_start, "
            "state_change, state, query, backend_type) VALUES ((SELECT oid FROM pg_database "
            "LIMIT 1), ?1, ?2, 10, ?3, ?4, '127.0.0.1', 0, ?5, ?6, ?6, ?7, ?8, 'client backend')";
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db_));
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
        sqlite3_bind_text(stmt, 1, s.database.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, s.pid);
        sqlite3_bind_text(stmt, 3, s.user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 4, s.applicationName.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 5, s.backendStart.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 6, s.stateChange.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 7, s.state.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 8, s.query.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE)
            throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db_));
    }
}

// Rewrites every row that carries the owner's or the database's name, in one transaction, and does
// nothing when the identity is unchanged. details_ is updated too, so the session functions answer
// with the new names.
void CatalogMirror::applyIdentity(const SessionIdentity& who) {
    if (who == identity_) return;
    auto update = [&](const std::string& sql, const std::string& to, const std::string& from) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db_));
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
        sqlite3_bind_text(stmt, 1, to.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, from.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_DONE)
            throw Error(std::string("Catalog database: ") + sqlite3_errmsg(db_));
    };
    exec("BEGIN");
    // Rows are renamed from the old name to the new one. The pg_settings statement binds the old
    // name as ?2 but uses only ?1.
    if (who.user != identity_.user) {
        for (const char* sql : {"UPDATE pg_authid SET rolname = ?1 WHERE rolname = ?2",
                                "UPDATE pg_roles SET rolname = ?1 WHERE rolname = ?2",
                                "UPDATE pg_user SET usename = ?1 WHERE usename = ?2",
                                "UPDATE information_schema.schemata SET schema_owner = ?1 "
                                "WHERE schema_owner = ?2",
                                "UPDATE pg_settings SET setting = ?1, reset_val = ?1 "
                                "WHERE name = 'session_authorization'",
                                // The owner's privileges read "name=UC/name".
                                "UPDATE pg_namespace SET nspacl = replace(replace(nspacl, "
                                "'{' || ?2 || '=', '{' || ?1 || '='), '/' || ?2, '/' || ?1)",
                                // Initial privileges match the objects' own, so that pg_dump
                                // finds none changed.
                                "UPDATE pg_init_privs SET initprivs = replace(replace("
                                "initprivs, '{' || ?2 || '=', '{' || ?1 || '='), '/' || ?2, "
                                "'/' || ?1) WHERE classoid = 2615"})
            update(sql, who.user, identity_.user);
        details_.roleNames[ownerOid] = who.user;
    }
    if (who.database != identity_.database) {
        update("UPDATE pg_database SET datname = ?1 WHERE datname = ?2", who.database,
               identity_.database);
        // Every *_catalog column found when the template was built, so all information_schema
        // views name the new database.
        for (const auto& [table, column] : catalogTemplate().catalogNameColumns)
            update("UPDATE information_schema." + SchemaTranslator::quoteIdentifier(table) +
                       " SET " + SchemaTranslator::quoteIdentifier(column) + " = ?1 WHERE " +
                       SchemaTranslator::quoteIdentifier(column) + " = ?2",
                   who.database, identity_.database);
    }
    exec("COMMIT");
    identity_ = who;
    details_.user = who.user;
    details_.database = who.database;
}

std::optional<std::string> CatalogMirror::regName(std::int32_t type, std::int64_t oid) const {
    // Relation OIDs print through quoteIdent for user relations, and pg_catalog relations print
    // bare.
    if (type == 2205) {
        auto it = details_.relationNames.find(oid);
        if (it != details_.relationNames.end()) return quoteIdent(it->second);
        if (auto* r = catalogRelationByOid(oid))
            return r->schema == "pg_catalog" ? std::string(r->name)
                                             : std::string(r->schema) + "." + std::string(r->name);
    }
    // Only the three known schemas print by name; any other value stays a number.
    if (type == 4089) {
        if (oid == catalogNamespace) return "pg_catalog";
        if (oid == publicNamespace) return "public";
        if (oid == informationSchemaNamespace) return "information_schema";
    }
    return std::nullopt;
}

// The types of the targets, one per result column: a lone * is as many unknown columns as
// the result has beyond the other targets; after a second one, positions are not known.
static std::vector<std::int32_t> typesByColumn(const std::vector<std::int32_t>& targets,
                                               int columns) {
    // Two stars: types stop at the first star, so [23, *, *] gives only 23. One star: it stands
    // for the result's extra columns, and [23, *, 25] over 5 columns gives 23, 0, 0, 0, 25.
    auto stars = std::count(targets.begin(), targets.end(), CatalogQuery::starColumns);
    std::vector<std::int32_t> out;
    for (auto type : targets) {
        if (type != CatalogQuery::starColumns) {
            out.push_back(type);
            continue;
        }
        if (stars > 1) break;
        long expanded = columns - static_cast<long>(targets.size() - 1);
        for (long k = 0; k < expanded; ++k) out.push_back(0);
    }
    return out;
}

QueryResult CatalogMirror::run(const std::string& sql, const std::vector<std::int32_t>& targets) {
    // One query at a time per mirror: identity changes and activity rows are shared state.
    std::lock_guard lock(mutex_);
    applyIdentity(SessionIdentity::current());
    // pg_stat_activity is refilled only when the query names it.
    if (sql.find("pg_stat_activity") != std::string::npos) fillActivity();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        failed(sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    QueryResult result;
    int n = sqlite3_column_count(stmt);
    auto types = typesByColumn(targets, n);
    for (int c = 0; c < n; ++c) {
        // A 0 type falls back to the declared column type. A declared type starting with "_" is
        // the array of the rest, an unknown declared type is 25, and a column with no declared
        // type stays 0 until its values are seen.
        std::int32_t oid = c < static_cast<int>(types.size()) ? types[c] : 0;
        if (!oid) {
            if (const char* decl = sqlite3_column_decltype(stmt, c)) {
                std::string word = lower(decl);
                word = word.substr(0, word.find(' '));
                if (!word.empty() && word[0] == '_') {
                    std::int32_t elem = typeOidByName(word.substr(1));
                    for (const auto& t : pgcatalog::builtinTypes)
                        if (t.oid == elem && elem) oid = t.array;
                } else {
                    oid = typeOidByName(word);
                }
                if (!oid) oid = 25;
            }
        }
        result.columns.push_back({sqlite3_column_name(stmt, c), oid, -1});
    }
    int rc;
    // Only the first row's value types an untyped column. sawType is set even for NULL, so a NULL
    // first value leaves the column to the final default of 25.
    std::vector<bool> sawType(static_cast<std::size_t>(n), false);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Row row(static_cast<std::size_t>(n));
        for (int c = 0; c < n; ++c) {
            auto& column = result.columns[static_cast<std::size_t>(c)];
            Cell& cell = row[static_cast<std::size_t>(c)];
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_NULL:
                break;
            case SQLITE_INTEGER: {
                std::int64_t v = sqlite3_column_int64(stmt, c);
                // An untyped column's type follows the storage class of the first row's value: 20
                // for integers, 701 for floats, 25 for anything else.
                if (!column.typeOID && !sawType[c]) column.typeOID = 20;
                // In a column typed 16, integers become booleans. In the columns regName knows,
                // OIDs become names.
                if (column.typeOID == 16)
                    cell.emplace(std::in_place_type<bool>, v != 0);
                else if (auto name = regName(column.typeOID, v))
                    // A relation or schema read from its name is shown by it, as PostgreSQL
                    // shows regclass and regnamespace values.
                    cell.emplace(std::in_place_type<std::string>, std::move(*name));
                else
                    cell.emplace(std::in_place_type<std::int64_t>, v);
                break;
            }
            case SQLITE_FLOAT:
                if (!column.typeOID && !sawType[c]) column.typeOID = 701;
                cell.emplace(std::in_place_type<double>, sqlite3_column_double(stmt, c));
                break;
            default: {
                if (!column.typeOID && !sawType[c]) column.typeOID = 25;
                auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                cell.emplace(std::in_place_type<std::string>, t ? t : "");
                break;
            }
            }
            sawType[c] = true;
        }
        result.rows.push_back(std::move(row));
    }
    // A step error is raised through failed, like a prepare error.
    if (rc != SQLITE_DONE) failed(sqlite3_errmsg(db_));
    for (auto& column : result.columns)
        if (!column.typeOID) column.typeOID = 25;
    return result;
}

namespace {

// A mirror whose backend counts the schema's changes is taken without asking the version
// while the count holds, for up to this long: a change made by another program (the
// application that owns the file) is seen at the first statement after it.
constexpr auto recheckAfter = std::chrono::seconds(10);

// A cached mirror, the backend's change count when it was last confirmed current, and when that
// was.
struct Kept {
    std::shared_ptr<CatalogMirror> mirror;
    std::optional<std::uint64_t> generation; // the backend's count when it was last current
    std::chrono::steady_clock::time_point checked;
};

// Shared by every thread; the mutex guards the map.
struct Mirrors {
    std::mutex mutex;
    // Keyed by the backend's instance, not its address: a new backend at a reused address
    // (another database with the same schema version) must not get the old mirror.
    std::map<std::uint64_t, Kept> byBackend;
};

Mirrors& keptMirrors() {
    static Mirrors kept;
    return kept;
}

} // namespace

// Drops the cached mirror. Sessions that still hold it keep their copy until they release it.
void forgetCatalog(Backend& backend) {
    auto& kept = keptMirrors();
    std::lock_guard lock(kept.mutex);
    kept.byBackend.erase(backend.instanceId());
}

// Three checks, cheapest first. Under trustCount, a known and unchanged change count is trusted
// for up to recheckAfter. Otherwise a mirror whose schema version still matches is kept and
// re-confirmed. Otherwise a new mirror is built.
std::shared_ptr<CatalogMirror> catalogFor(Backend& backend, bool trustCount) {
    auto& kept = keptMirrors();
    auto& mutex = kept.mutex;
    auto& mirrors = kept.byBackend;
    // Read before the version: a change counted meanwhile makes the next call look again.
    const auto generation = backend.schemaGeneration();
    {
        std::lock_guard lock(mutex);
        auto it = mirrors.find(backend.instanceId());
        // A backend that reports no change count never takes this fast path.
        if (trustCount && it != mirrors.end() && generation &&
            it->second.generation == generation &&
            std::chrono::steady_clock::now() - it->second.checked < recheckAfter)
            return it->second.mirror;
    }
    std::int64_t version = 0;
    {
        // Read outside the lock, since it runs a query on the backend.
        auto rows = rowsOf(backend, "PRAGMA schema_version");
        version = rows.empty() || rows[0].empty() ? 0 : intOf(rows[0][0]);
    }
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        auto it = mirrors.find(backend.instanceId());
        if (it != mirrors.end() && it->second.mirror->schemaVersion() == version) {
            it->second.generation = generation;
            it->second.checked = now;
            return it->second.mirror;
        }
    }
    // Built outside the lock, so two threads may build at once. The last one stored replaces the
    // other in the cache.
    auto mirror = std::make_shared<CatalogMirror>(backend);
    std::lock_guard lock(mutex);
    // Past 64 backends the whole cache is dropped.
    if (mirrors.size() > 64) mirrors.clear();
    mirrors[backend.instanceId()] = Kept{mirror, generation, now};
    return mirror;
}

} // namespace quillhaven
