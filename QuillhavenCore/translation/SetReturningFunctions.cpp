// Set-returning functions and LATERAL. SQLite's json_each is a table-valued function whose
// arguments may name earlier FROM items, which is what LATERAL means: every series, unnest
// and JSON expansion is written as json_each over a JSON array (or object), and its columns
// are computed from json_each's key and value.

#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/JsonSQL.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"
#include "translation/TranslatedValues.h"

#include <set>

namespace quillhaven::translated {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;
namespace T = PGTypeOID;

namespace {

// The `value` column of a JSON document's elements or members read through json_each alias
// `a` at `path`: text, jsonb, or json, which keeps each element's text as written (SQLite
// does not keep it for objects and arrays).
Column jsonValueColumn(const Expr& doc, const std::string& a, const std::string& path, bool asText,
                       bool binary, const std::string& what) {
    Column value{"value", asText ? T::text : doc.type};
    if (asText)
        value.source = jsonsql::textAt(doc.sql, path);
    else if (binary)
        value.source = jsonsql::rawAt(doc.sql, path);
    else
        value.source = "CASE WHEN " + a + ".type IN ('object', 'array') THEN " +
                       TranslatedFailure::raise("0A000", "json " + what +
                                                             " that are objects or arrays are "
                                                             "not supported; use jsonb") +
                       " ELSE " + jsonsql::rawAt(doc.sql, path) + " END";
    return value;
}

std::string lowerName(const json& f) {
    return text::toLowerASCII(str(f["funcname"].back()));
}

bool ownFunctionName(const json& f) {
    const json& names = f["funcname"];
    return names.size() == 1 || (names.size() == 2 && str(names[0]) == "pg_catalog");
}

// The set-returning functions written here, with the one column they return.
const std::set<std::string>& oneColumnFunctions() {
    static const std::set<std::string> names{
        "generate_series",           "generate_subscripts",  "unnest",
        "json_array_elements",       "jsonb_array_elements", "json_array_elements_text",
        "jsonb_array_elements_text", "json_object_keys",     "jsonb_object_keys",
        "regexp_split_to_table",     "string_to_table"};
    return names;
}

// A series' count of rows: from start to stop by step, none when step leads away.
std::string seriesCount(const std::string& start, const std::string& stop,
                        const std::string& step) {
    return "CASE WHEN (" + step + ") = 0 THEN " +
           TranslatedFailure::raise("22023", "step size cannot equal zero") + " WHEN ((" + step +
           ") > 0 AND (" + stop + ") < (" + start + ")) OR ((" + step + ") < 0 AND (" + stop +
           ") > (" + start + ")) THEN 0 ELSE ((" + stop + ") - (" + start + ")) / (" + step +
           ") + 1 END";
}

struct Source {
    std::string sql;             // an SQLite table-valued json_each(...)
    std::vector<Column> columns; // computed from the alias's key and value
    bool ordinal = true;         // key is the row's position from 0
};

} // namespace

std::optional<std::string> StatementGenerator::functionInFrom(const json& b, Scope& scope) {
    const json& functions = b["functions"];
    if (functions.size() != 1 || b.value("is_rowsfrom", false)) return std::nullopt;
    const json& call = bodyOf(functions[0])["items"][0];
    if (kindOf(call) != "FuncCall") return std::nullopt;
    const json& f = bodyOf(call);
    if (!ownFunctionName(f) || f.contains("agg_order") || f.contains("over") ||
        f.value("agg_star", false) || f.value("func_variadic", false))
        return std::nullopt;
    const std::string name = lowerName(f);
    // Shells before 3.31 drop the left rows a table-valued function gives nothing for.
    if (leftJoined_ && !target_.has(3031000))
        refuse("LEFT JOIN to a function needs sqlite3 3.31 or later");
    std::string aliasName = name;
    std::vector<std::string> aliases;
    if (b.contains("alias")) {
        aliasName = b["alias"].value("aliasname", name);
        for (const auto& c : b["alias"].value("colnames", json::array())) aliases.push_back(str(c));
    }
    const std::string a = quoteName(aliasName);
    std::vector<Expr> args;
    for (const auto& node : f.value("args", json::array())) args.push_back(expr(node, scope));
    Source out;

    auto jsonArgument = [&](std::int32_t wanted) {
        if (args.size() != 1)
            refuse("function " + name + " with " + std::to_string(args.size()) +
                       " arguments does not exist",
                   "42883");
        Expr doc = args[0];
        if (doc.type == unknownType || doc.literal) doc = castTo(doc, {wanted});
        if (doc.type != wanted)
            refuse("function " + name + "(" + typeDisplayName(doc.type) + ") does not exist",
                   "42883");
        return doc;
    };
    // PostgreSQL's error for the wrong kind of document: an object, or a scalar.
    auto kindCheck = [&](const Expr& doc, const std::string& kind, const std::string& ofObject,
                         const std::string& ofScalar) {
        return "CASE WHEN json_type(" + doc.sql + ") = '" + kind + "' THEN " + doc.sql +
               " WHEN json_type(" + doc.sql + ") IN ('object', 'array') THEN " +
               TranslatedFailure::raise("22023", ofObject) + " WHEN json_type(" + doc.sql +
               ") IS NOT NULL THEN " + TranslatedFailure::raise("22023", ofScalar) + " END";
    };

    if (name == "generate_series") {
        if (args.size() < 2 || args.size() > 3)
            refuse("function generate_series with " + std::to_string(args.size()) +
                       " arguments does not exist",
                   "42883");
        std::int32_t type = commonType(args[0].type, args[1].type);
        if (isInteger(type) || type == 0 || (type == unknownType && args.size() == 2)) {
            for (auto& arg : args) {
                if (arg.literal) arg = castTo(arg, {T::int4});
                // A parameter: an integer, as PostgreSQL infers it here.
                if (arg.type == 0) {
                    arg.sql = "CAST(" + arg.sql + " AS INTEGER)";
                    arg.type = T::int4;
                }
            }
            for (const auto& arg : args)
                if (!isInteger(arg.type))
                    refuse("generate_series of " + typeDisplayName(arg.type) + " is not supported");
            std::string step = args.size() == 3 ? args[2].sql : "1";
            out.sql =
                "json_each(" + jsonsql::zeros(seriesCount(args[0].sql, args[1].sql, step)) + ")";
            std::int32_t result = T::int4;
            for (const auto& arg : args)
                if (arg.type == T::int8) result = T::int8;
            out.columns.push_back({name, result});
            out.columns.back().source = "((" + args[0].sql + ") + " + a + ".key * (" + step + "))";
        } else {
            // Timestamps by an interval of days, hours, minutes and seconds; months have no
            // fixed length and SQLite adds them otherwise than PostgreSQL.
            if (args.size() == 3 && args[2].literal) args[2] = castTo(args[2], {intervalType});
            if (args.size() != 3 || !args[2].folded)
                refuse("generate_series of timestamps needs a constant interval step");
            auto step = parseInterval(*args[2].folded);
            if (!step || step->months != 0 || step->micros % 1000 != 0)
                refuse("generate_series by months or fractions of a millisecond is not "
                       "supported");
            std::int64_t stepMillis = step->days * 86400000 + step->micros / 1000;
            Expr start = args[0], stop = args[1];
            std::int32_t known = start.type == unknownType ? stop.type : start.type;
            if (known == unknownType) known = T::timestamp;
            if (start.literal) start = castTo(start, {known});
            if (stop.literal) stop = castTo(stop, {known});
            for (const auto* v : {&start, &stop})
                if (v->type != T::timestamp && v->type != T::date)
                    refuse("generate_series of " + typeDisplayName(v->type) + " is not supported");
            // Of dates, PostgreSQL picks its timestamp with time zone form.
            std::int32_t result =
                start.type == T::date || stop.type == T::date ? T::timestamptz : T::timestamp;
            auto millis = [](const std::string& v) {
                return "CAST(round(julianday(" + v + ") * 86400000) AS INTEGER)";
            };
            out.sql = "json_each(" +
                      jsonsql::zeros(seriesCount(millis(start.sql), millis(stop.sql),
                                                 std::to_string(stepMillis))) +
                      ")";
            std::string value = "rtrim(rtrim(strftime('%Y-%m-%d %H:%M:%f', " + start.sql + ", (" +
                                a + ".key * " + std::to_string(stepMillis) +
                                " / 1000.0) || ' seconds'), '0'), '.')";
            if (result == T::timestamptz) value = "(" + value + " || '+00')";
            out.columns.push_back({name, result});
            out.columns.back().source = value;
        }
    } else if (name == "generate_subscripts") {
        if (args.size() != 2 || !isArray(args[0].type))
            refuse("function generate_subscripts needs an array and a dimension", "42883");
        Expr dim = args[1].literal ? castTo(args[1], {T::int4}) : args[1];
        out.sql = "json_each(CASE WHEN (" + dim.sql + ") = 1 THEN " + args[0].sql + " END)";
        out.columns.push_back({name, T::int4});
        out.columns.back().source = "(" + a + ".key + 1)";
    } else if (name == "unnest") {
        if (args.empty()) refuse("function unnest() does not exist", "42883");
        for (auto& arg : args) {
            if (arg.literal) arg = arrayLiteral(*arg.literal, T::text);
            if (!isArray(arg.type))
                refuse("function unnest(" + typeDisplayName(arg.type) + ") does not exist",
                       "42883");
        }
        if (args.size() == 1) {
            out.sql = "json_each(" + args[0].sql + ")";
            out.columns.push_back({name, elementTypeOf(args[0].type)});
            out.columns.back().source = a + ".value";
        } else {
            // Side by side: as many rows as the longest array, NULL past a shorter one's end.
            std::string longest = "max(";
            for (std::size_t k = 0; k < args.size(); ++k)
                longest +=
                    (k ? ", " : "") + ("coalesce(json_array_length(" + args[k].sql + "), 0)");
            out.sql = "json_each(" + jsonsql::zeros(longest + ")") + ")";
            for (const auto& arg : args) {
                out.columns.push_back({name, elementTypeOf(arg.type)});
                out.columns.back().source =
                    "json_extract(" + arg.sql + ", '$[' || " + a + ".key || ']')";
            }
        }
    } else if (name == "regexp_split_to_table" || name == "string_to_table") {
        // A pattern without special characters splits as the text it is: the text as a JSON
        // string whose separators close one element and open the next. Exact where
        // json_quote escaped nothing.
        arity(name, args, 2, 2);
        if (!args[1].literal) refuse(name + " with a computed pattern is not supported");
        const std::string& separator = *args[1].literal;
        bool regex = name == "regexp_split_to_table";
        if (separator.empty() || separator.find_first_of("\\\"") != std::string::npos ||
            (regex && separator.find_first_of(".^$*+?()[]{}|") != std::string::npos))
            refuse(name + " with this pattern is not supported");
        const std::string& t = args[0].sql;
        out.sql = "json_each(CASE WHEN (" + t + ") IS NULL THEN NULL WHEN (" + t + ") = '' THEN " +
                  (regex ? "'[\"\"]'" : "'[]'") + " WHEN json_quote(" + t + ") <> '\"' || (" + t +
                  ") || '\"' THEN " +
                  TranslatedFailure::raise("0A000", name + " of text with quotes, backslashes or "
                                                           "control characters is not supported") +
                  " ELSE '[' || replace(json_quote(" + t + "), " + quoteLiteral(separator) +
                  ", '\",\"') || ']' END)";
        out.columns.push_back({name, T::text});
        out.columns.back().source = a + ".value";
    } else if (name == "json_array_elements" || name == "jsonb_array_elements" ||
               name == "json_array_elements_text" || name == "jsonb_array_elements_text") {
        bool binary = name.rfind("jsonb", 0) == 0;
        bool asText = name.size() > 5 && name.substr(name.size() - 5) == "_text";
        Expr doc = jsonArgument(binary ? T::jsonb : T::json);
        out.sql = "json_each(" +
                  kindCheck(doc, "array",
                            binary ? "cannot extract elements from an object"
                                   : "cannot call " + name + " on a non-array",
                            binary ? "cannot extract elements from a scalar"
                                   : "cannot call " + name + " on a scalar") +
                  ")";
        out.columns.push_back(jsonValueColumn(doc, a, a + ".fullkey", asText, binary, "elements"));
    } else if (name == "jsonb_each" || name == "json_each_text" || name == "jsonb_each_text" ||
               name == "json_object_keys" || name == "jsonb_object_keys") {
        bool binary = name.rfind("jsonb", 0) == 0;
        bool keys = name.find("object_keys") != std::string::npos;
        bool asText = name.size() > 5 && name.substr(name.size() - 5) == "_text";
        Expr doc = jsonArgument(binary ? T::jsonb : T::json);
        std::string checked = kindCheck(doc, "object",
                                        keys ? "cannot call " + name + " on an array"
                                             : "cannot call " + name + " on a non-object",
                                        keys ? "cannot call " + name + " on a scalar"
                                             : "cannot call " + name + " on a non-object");
        // jsonb lists keys in its own order (shorter first, then by bytes), each once.
        if (binary)
            out.sql = "json_each((SELECT json_group_array(key) FROM (SELECT DISTINCT key FROM "
                      "json_each(" +
                      checked + ") ORDER BY length(CAST(key AS BLOB)), key)))";
        else
            out.sql = "json_each(" + checked + ")";
        out.ordinal = false;
        std::string key = binary ? a + ".value" : a + ".key";
        std::string path = "'$.\"' || " + key + " || '\"'";
        if (keys) {
            out.columns.push_back({name, T::text});
            out.columns.back().source = key;
        } else {
            out.columns.push_back({"key", T::text});
            out.columns.back().source = key;
            out.columns.push_back(jsonValueColumn(doc, a, path, asText, binary, "members"));
        }
    } else {
        // Any other function in FROM: one row of its value, named after the function.
        Expr value;
        try {
            value = expr(call, scope);
        } catch (const NotTaken&) {
            return std::nullopt;
        }
        if (value.type == 0) return std::nullopt;
        out.sql = "json_each('[0]')";
        out.columns.push_back({name, value.type, value.scale});
        out.columns.back().source = "(" + value.sql + ")";
        out.ordinal = false;
    }

    if (b.value("ordinality", false)) {
        if (!out.ordinal) refuse("WITH ORDINALITY on " + name + " is not supported");
        out.columns.push_back({"ordinality", T::int8});
        out.columns.back().source = "(" + a + ".key + 1)";
    }
    // A one-column function's column takes the alias's name, as PostgreSQL names it.
    // A function of one unnamed result column: the column takes the alias's name, as
    // PostgreSQL names it. Those whose column is named (value, key) keep that name.
    std::size_t returned = out.columns.size() - (b.value("ordinality", false) ? 1 : 0);
    if (b.contains("alias") && aliases.empty() && returned == 1 && out.columns[0].name == name)
        out.columns[0].name = aliasName;
    if (aliases.size() > out.columns.size())
        refuse("table \"" + aliasName + "\" has " + std::to_string(out.columns.size()) +
                   " columns available but " + std::to_string(aliases.size()) +
                   " columns specified",
               "42P10");
    for (std::size_t k = 0; k < aliases.size(); ++k) out.columns[k].name = aliases[k];
    Relation r{aliasName, out.columns, true};
    r.setFunction = true;
    lastStar_ = starOf(r);
    scope.relations.push_back(std::move(r));
    return out.sql + " AS " + a;
}

std::optional<std::string> StatementGenerator::lateralSubquery(const json& b, Scope& scope) {
    if (!b.value("lateral", false)) return std::nullopt;
    const bool leftJoined = leftJoined_;
    // SQLite's subqueries in FROM cannot see the FROM items before them; a subquery that
    // gives exactly one row (no FROM, or an aggregate without GROUP BY) can be read column
    // by column as scalar subqueries, which can.
    const json& sub = bodyOf(b["subquery"]);
    if (sub.value("op", "SETOP_NONE") != "SETOP_NONE" || sub.contains("groupClause") ||
        sub.contains("havingClause") || sub.contains("limitOffset") || sub.contains("valuesLists"))
        refuse("LATERAL subqueries that may give several rows are not supported");
    bool oneRow = !sub.contains("fromClause");
    if (!oneRow) {
        // An aggregate of the whole FROM: every target an aggregate call.
        static const std::set<std::string> aggregates{"count",    "sum",     "min",  "max",
                                                      "bool_and", "bool_or", "every"};
        oneRow = true;
        for (const auto& t : sub.value("targetList", json::array())) {
            const json& v = bodyOf(t)["val"];
            if (kindOf(v) != "FuncCall" || bodyOf(v).contains("over") ||
                !aggregates.count(lowerName(bodyOf(v))))
                oneRow = false;
        }
    }
    // LIMIT 1: one row or none; none leaves json_each nothing to read.
    bool atMostOne = false;
    if (!oneRow && sub.contains("limitCount") && kindOf(sub["limitCount"]) == "A_Const") {
        Expr limit = expr(sub["limitCount"], scope);
        atMostOne = limit.number && *limit.number == "1";
    }
    if (!oneRow && !atMostOne)
        refuse("LATERAL subqueries that may give several rows are not supported");
    if (!b.contains("alias")) refuse("subquery in FROM must have an alias", "42601");
    std::string aliasName = b["alias"].value("aliasname", "");
    const std::string a = quoteName(aliasName);
    Query q = select(sub, &scope);
    if (!q.complete) refuse("LATERAL subqueries with columns not known are not supported");
    std::vector<std::string> aliases;
    for (const auto& c : b["alias"].value("colnames", json::array())) aliases.push_back(str(c));
    Relation r{aliasName, q.columns, true};
    for (std::size_t k = 0; k < r.columns.size(); ++k) {
        // NULL where an outer join found no row. Scalar subqueries give NULL where the
        // subquery gives no row, which is all a LEFT JOIN needs: its source always has its
        // one row (older shells drop left rows a table-valued function gives nothing for).
        r.columns[k].source = "CASE WHEN " + a + ".key IS NULL THEN NULL ELSE (SELECT " +
                              quoteName(r.columns[k].name) + " FROM (" + q.sql + ")) END";
        if (k < aliases.size()) r.columns[k].name = aliases[k];
    }
    lastStar_ = starOf(r);
    scope.relations.push_back(std::move(r));
    if (oneRow || leftJoined) return "json_each('[0]') AS " + a;
    return "json_each(CASE WHEN EXISTS (" + q.sql + ") THEN '[0]' ELSE '[]' END) AS " + a;
}

std::optional<Query> StatementGenerator::setReturningTarget(const json& s, const Scope* outer) {
    // SELECT f(...) [, other columns] FROM ...: one set-returning function among the
    // targets, no grouping: the same as f in FROM after the other FROM items.
    if (s.value("op", "SETOP_NONE") != "SETOP_NONE" || s.contains("groupClause") ||
        s.contains("havingClause") || s.contains("valuesLists") || !s.contains("targetList"))
        return std::nullopt;
    const json& targets = s["targetList"];
    int found = -1;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        const json& v = bodyOf(targets[k])["val"];
        if (kindOf(v) != "FuncCall" || !ownFunctionName(bodyOf(v)) ||
            !oneColumnFunctions().count(lowerName(bodyOf(v))))
            continue;
        if (lowerName(bodyOf(v)) == "unnest" && bodyOf(v).value("args", json::array()).size() != 1)
            continue;
        if (found >= 0)
            refuse("several set-returning functions in one target list are not "
                   "supported");
        found = static_cast<int>(k);
    }
    if (found < 0) return std::nullopt;
    // Aggregates would see the rows before the function multiplies them.
    std::string text = targets.dump();
    static const std::set<std::string> aggregates{
        "count",     "sum",      "avg",       "min",      "max",    "string_agg",
        "array_agg", "json_agg", "jsonb_agg", "bool_and", "bool_or"};
    for (const auto& name : aggregates)
        if (text.find("\"sval\":\"" + name + "\"") != std::string::npos)
            refuse("set-returning functions beside aggregates are not supported");
    if (text.find("\"over\"") != std::string::npos)
        refuse("set-returning functions beside window functions are not supported");
    json rewritten = s;
    json& target = rewritten["targetList"][found]["ResTarget"];
    const std::string name = lowerName(bodyOf(target["val"]));
    const std::string alias = "quillhaven srf";
    json range = {
        {"RangeFunction",
         {{"functions", json::array({{{"List", {{"items", json::array({target["val"]})}}}}})},
          {"alias", {{"aliasname", alias}}}}}};
    if (!target.contains("name")) target["name"] = name;
    target["val"] = {{"ColumnRef",
                      {{"fields", json::array({{{"String", {{"sval", alias}}}},
                                               {{"String", {{"sval", alias}}}}})}}}};
    if (!rewritten.contains("fromClause")) rewritten["fromClause"] = json::array();
    rewritten["fromClause"].push_back(range);
    return select(rewritten, outer);
}

} // namespace quillhaven::translated
