// json and jsonb: operators, functions and the aggregates that collect values (array_agg,
// json_agg, jsonb_agg), written with SQLite's JSON functions. Values are JSON texts inside
// SQLite; where PostgreSQL's answer is a jsonb, its spacing and key order are given to the
// text on its way to the client, so only what the text holds must be right here.

#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/JsonSQL.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"
#include "translation/TranslatedValues.h"

#include <functional>
#include <set>

namespace quillhaven::translated {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;
namespace T = PGTypeOID;

namespace {

// Covers both json and jsonb. Branches that accept jsonb alone (?, @>, <@, - and ||) test for
// T::jsonb directly instead.
bool isJson(std::int32_t type) {
    return type == T::json || type == T::jsonb;
}

// Puts the NULL test ahead of value, so a NULL operand gives NULL before any raise inside value
// can fire. Both a and b are copied into the SQL text a second time.
std::string nullIfEither(const std::string& a, const std::string& b, const std::string& value) {
    return "CASE WHEN (" + a + ") IS NULL OR (" + b + ") IS NULL THEN NULL ELSE " + value + " END";
}

// The JSON text of the row json_each(doc) AS alias is on.
std::string elementJson(const std::string& alias, const std::string& doc) {
    // json_each gives a string's text without its quotes, so text rows are quoted again. Reals are
    // read from doc at the row's fullkey through jsonsql::rawAt rather than taken from value.
    // Integers are cast to text, and true, false and null are spelled out. Objects and arrays fall
    // to ELSE, whose value is already JSON text.
    return "CASE " + alias + ".type WHEN 'text' THEN json_quote(" + alias +
           ".value) WHEN 'real' THEN " + jsonsql::rawAt(doc, alias + ".fullkey") +
           " WHEN 'integer' THEN CAST(" + alias +
           ".value AS TEXT) WHEN 'true' THEN 'true' WHEN "
           "'false' THEN 'false' WHEN 'null' THEN 'null' ELSE " +
           alias + ".value END";
}

// A text[] constant such as '{meta,ip}': its elements.
std::vector<std::string> pathElements(const std::string& literal) {
    // Examples: '{meta,ip}' gives meta and ip, and '{"a,b",c}' gives a,b and c. '{}' gives
    // nothing. '{""}' gives one empty element, because the quote sets any. '{a,}' gives a and an
    // empty element.
    std::vector<std::string> out;
    std::string t = text::trimWhitespace(literal);
    // Anything not wrapped in braces is refused with SQLSTATE 22P02.
    if (t.size() < 2 || t.front() != '{' || t.back() != '}')
        refuse("malformed array literal: \"" + literal + "\"", "22P02");
    std::string item;
    bool quoted = false, any = false;
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
        char c = t[i];
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == '\\' && quoted && i + 2 < t.size()) {
            item += t[++i];
        } else if (c == ',' && !quoted) {
            out.push_back(text::trimWhitespace(item));
            item.clear();
            any = false;
        } else if (c == '{') {
            refuse("multidimensional arrays are not supported");
        } else {
            item += c;
            any = true;
        }
    }
    // With neither a pending character nor an earlier comma there are no elements, so '{}' gives
    // an empty list rather than one empty string.
    if (any || !out.empty()) out.push_back(text::trimWhitespace(item));
    return out;
}

// Accepts an optional minus sign and then digits, nine characters at most. For example,
// "123456789" and "-12345678" pass, while "1234567890" and "-" do not. Anything that fails is
// treated as an object key by the callers.
bool integerText(const std::string& s) {
    std::size_t k = !s.empty() && s[0] == '-' ? 1 : 0;
    return s.size() > k && s.find_first_not_of("0123456789", k) == std::string::npos &&
           s.size() < 10;
}

} // namespace

// A value as to_jsonb writes it, NULL for NULL.
std::string StatementGenerator::jsonOf(const Expr& value) {
    // A value of unknown type is written as text, so an untyped literal becomes a JSON string.
    std::int32_t t = value.type == unknownType ? T::text : value.type;
    // json and jsonb values pass through unchanged, before the NULL check, since they are already
    // JSON text.
    if (isJson(t)) return value.sql;
    if (value.isNull) return "NULL";
    if (isTextual(t)) return "json_quote(" + value.sql + ")";
    // Keeps NULL as NULL; any other value picks the JSON words true or false.
    if (t == T::boolean)
        return "CASE WHEN (" + value.sql + ") IS NULL THEN NULL WHEN (" + value.sql +
               ") THEN 'true' ELSE 'false' END";
    // An integer, or a numeric with a known scale that is not inexact, already reads as a JSON
    // number in its text form.
    if (isInteger(t) || (t == T::numeric && value.scale >= 0 && !value.inexact))
        return asText(value);
    // Arrays are held as JSON texts here, as array_agg's json_group_array below builds them, so
    // they pass through. Boolean arrays are refused.
    if (isArray(t) && elementTypeOf(t) != T::boolean) return value.sql;
    refuse("JSON of " + typeDisplayName(t) + " values is not supported");
}

// Gives nullopt when the operator, or the operand types, belong to some other meaning, so the
// caller can try those. It refuses when the operator is a JSON one but the types fit no form of
// it.
std::optional<Expr> StatementGenerator::jsonOperator(const std::string& op, Expr l, Expr r) {
    static const std::set<std::string> ops{"->", "->>", "#>", "#>>", "?", "@>", "<@", "-", "||"};
    if (!ops.count(op)) return std::nullopt;
    // These five operators have other meanings for other types, so they are taken only when one
    // side is json or jsonb.
    if ((op == "-" || op == "||" || op == "@>" || op == "<@" || op == "?") && !isJson(l.type) &&
        !isJson(r.type))
        return std::nullopt;
    if (op == "->>" && !isJson(l.type)) return std::nullopt; // text columns: as before
    // An untyped literal on the left takes the right side's JSON type, or jsonb otherwise. For
    // example, '{"a":1}' -> 'a' reads the literal as jsonb.
    if (l.literal && !isJson(l.type)) l = castTo(l, {isJson(r.type) ? r.type : T::jsonb});
    if (!isJson(l.type))
        refuse("operator does not exist: " + typeDisplayName(l.type) + " " + op + " " +
                   typeDisplayName(r.type),
               "42883");
    Expr e;
    const std::string& doc = l.sql;

    // The SQLite path of one step: a key, or an index into an array.
    auto keyPath = [&](const Expr& key) -> std::string {
        // A constant key becomes a constant path built from jsonsql::keyStep.
        if (key.literal) {
            std::string step;
            if (!jsonsql::keyStep(*key.literal, step))
                refuse("JSON keys with double quotes are not supported");
            return quoteLiteral("$" + step);
        }
        // A constant integer is an array index. A negative one uses SQLite's $[#-n] form, which
        // counts from the end: -1 gives '$[#-1]', the last element.
        if (key.number && isInteger(key.type)) {
            if (key.number->front() == '-') {
                if (!target_.has(3031000))
                    refuse("negative JSON array indexes need sqlite3 3.31 or later");
                return quoteLiteral("$[#" + *key.number + "]");
            }
            return quoteLiteral("$[" + *key.number + "]");
        }
        // A computed integer builds its path at run time. A negative value gives a NULL path
        // instead of counting from the end.
        if (isInteger(key.type))
            return "CASE WHEN (" + key.sql + ") < 0 THEN NULL ELSE '$[' || (" + key.sql +
                   ") || ']' END";
        // A computed text key is checked at run time, and a key holding a double quote raises
        // 0A000 there rather than at translation.
        if (isTextual(key.type) && key.type != unknownType)
            return "CASE WHEN instr(" + key.sql + ", '\"') THEN " +
                   TranslatedFailure::raise("0A000",
                                            "JSON keys with double quotes are not supported") +
                   " ELSE '$.\"' || (" + key.sql + ") || '\"' END";
        refuse("operator does not exist: " + typeDisplayName(l.type) + " " + op + " " +
                   typeDisplayName(r.type),
               "42883");
    };
    // A #> path: each element a key, or an index where the value there is an array.
    auto pathOf = [&](const Expr& path) -> std::string {
        if (!path.literal) refuse("#> and #>> with a computed path are not supported");
        std::string sql = "'$'";
        for (const auto& element : pathElements(*path.literal)) {
            std::string step;
            if (!jsonsql::keyStep(element, step))
                refuse("JSON keys with double quotes are not supported");
            // An element that reads as an integer may be an index or a key. json_type of the
            // document at the path built so far decides at run time. For '{a,0}', if the value at
            // a is an array the step is [0]; otherwise it is the key "0".
            if (integerText(element)) {
                if (element[0] == '-' && !target_.has(3031000))
                    refuse("negative JSON array indexes need sqlite3 3.31 or later");
                std::string index = element[0] == '-' ? "[#" + element + "]" : "[" + element + "]";
                sql = "(" + sql + ") || CASE json_type(" + doc + ", " + sql +
                      ") WHEN 'array' THEN " + quoteLiteral(index) + " ELSE " + quoteLiteral(step) +
                      " END";
            } else {
                sql = "(" + sql + ") || " + quoteLiteral(step);
            }
        }
        return sql;
    };
    // json keeps objects and arrays as written, which SQLite does not.
    auto jsonValue = [&](const std::string& path) {
        std::string raw = jsonsql::rawAt(doc, path);
        if (l.type == T::jsonb) return raw;
        return "CASE WHEN json_type(" + doc + ", " + path + ") IN ('object', 'array') THEN " +
               TranslatedFailure::raise("0A000",
                                        "json objects and arrays inside json values are not "
                                        "supported; use jsonb") +
               " ELSE " + raw + " END";
    };

    if (op == "->" || op == "->>" || op == "#>" || op == "#>>") {
        std::string path = op[0] == '#' ? pathOf(r) : keyPath(r);
        // The three-character operators, ->> and #>>, give text. The two-character ones, -> and
        // #>, keep the left side's JSON type.
        bool asText = op.size() == 3;
        e.type = asText ? T::text : l.type;
        e.sql = asText ? jsonsql::textAt(doc, path) : jsonValue(path);
        return e;
    }
    // Defined for jsonb only. For an object it tests for a key, and for an array it tests for a
    // string element equal to the right side. For a string scalar it compares that string, and any
    // other scalar gives false.
    if (op == "?") {
        if (r.literal) r = castTo(r, {T::text});
        if (!isTextual(r.type) || l.type != T::jsonb)
            refuse("operator does not exist: " + typeDisplayName(l.type) + " ? " +
                       typeDisplayName(r.type),
                   "42883");
        e.type = T::boolean;
        e.sql = nullIfEither(
            doc, r.sql,
            "CASE json_type(" + doc + ") WHEN 'object' THEN EXISTS (SELECT 1 FROM json_each(" +
                doc + ") WHERE key = (" + r.sql +
                ")) WHEN 'array' THEN EXISTS (SELECT 1 FROM json_each(" + doc +
                ") WHERE type = 'text' AND value = (" + r.sql +
                ")) WHEN 'text' THEN json_extract(" + doc + ", '$') = (" + r.sql + ") ELSE 0 END");
        return e;
    }
    if (op == "@>" || op == "<@") {
        if (r.literal) r = castTo(r, {T::jsonb});
        if (l.type != T::jsonb || r.type != T::jsonb)
            refuse("operator does not exist: " + typeDisplayName(l.type) + " " + op + " " +
                       typeDisplayName(r.type),
                   "42883");
        // For <@ the roles swap, so both operators test whether whole contains part.
        const Expr& whole = op == "@>" ? l : r;
        const Expr& part = op == "@>" ? r : l;
        // The contained side must be a constant text, because the pattern is parsed here with
        // nlohmann::json and unrolled into SQL.
        if (!part.folded) refuse("jsonb containment of a computed value is not supported");
        json pattern = json::parse(*part.folded);
        // Counts json_each aliases, so each nested EXISTS gets its own name ("quillhaven j1",
        // "quillhaven j2", ...).
        int aliases = 0;
        std::function<std::string(const std::string&, const std::string&, const json&, bool)>
            contains = [&](const std::string& d, const std::string& path, const json& p,
                           bool top) -> std::string {
            std::string type = "json_type(" + d + ", " + path + ")";
            // An object pattern requires an object holding every listed key, each with a value
            // that recursively contains the pattern's value.
            if (p.is_object()) {
                std::string out = "(" + type + " = 'object'";
                for (const auto& [key, value] : p.items()) {
                    std::string step;
                    if (!jsonsql::keyStep(key, step))
                        refuse("JSON keys with double quotes are not supported");
                    out += " AND " +
                           contains(d, "(" + path + ") || " + quoteLiteral(step), value, false);
                }
                return out + ")";
            }
            // An array pattern requires each of its items to match at least one element. Order and
            // repeats are ignored, so [1,1] is satisfied by [1].
            if (p.is_array()) {
                std::string out = "(" + type + " = 'array'";
                for (const auto& item : p) {
                    std::string a = "\"quillhaven j" + std::to_string(++aliases) + "\"";
                    // json_each gives a string's text and a number's value, and objects and
                    // arrays as JSON texts.
                    std::string match;
                    // Strings compare json_each's unquoted text, and numbers compare numerically
                    // through dump, so 1 matches 1.0. Objects and arrays recurse on the element's
                    // JSON text at '$'. For true, false and null the item's dump is the json_each
                    // type name itself.
                    if (item.is_string())
                        match = a + ".type = 'text' AND " + a +
                                ".value = " + quoteLiteral(item.get<std::string>());
                    else if (item.is_number())
                        match =
                            a + ".type IN ('integer', 'real') AND " + a + ".value = " + item.dump();
                    else if (item.is_structured())
                        match = a + ".type IN ('object', 'array') AND " +
                                contains(a + ".value", "'$'", item, false);
                    else
                        match = a + ".type = " + quoteLiteral(item.dump());
                    out += " AND EXISTS (SELECT 1 FROM json_each(" + d + ", " + path + ") AS " + a +
                           " WHERE " + match + ")";
                }
                return out + ")";
            }
            // The same three cases for a scalar pattern, read through json_extract at path.
            std::string scalar;
            if (p.is_string())
                scalar = "(" + type + " = 'text' AND json_extract(" + d + ", " + path +
                         ") = " + quoteLiteral(p.get<std::string>()) + ")";
            else if (p.is_number())
                scalar = "(" + type + " IN ('integer', 'real') AND json_extract(" + d + ", " +
                         path + ") = " + p.dump() + ")";
            else
                scalar = "(" + type + " = " + quoteLiteral(p.dump()) + ")";
            // Below the top, a scalar must match exactly.
            if (!top) return scalar;
            // At the top, an array contains a scalar that is one of its elements.
            json wrapped = json::array({p});
            // For example, '[1,2]' @> '1': the scalar test fails because the type is array, but
            // the wrapped pattern [1] finds 1 among the elements.
            return "(" + scalar + " OR " + contains(d, path, wrapped, false) + ")";
        };
        e.type = T::boolean;
        // A NULL containing side gives NULL.
        e.sql = "CASE WHEN (" + whole.sql + ") IS NULL THEN NULL ELSE " +
                contains(whole.sql, "'$'", pattern, true) + " END";
        return e;
    }
    if (op == "-") {
        // The jsonb - operator exists only for jsonb, so json on the left is left to other
        // meanings.
        if (l.type != T::jsonb) return std::nullopt;
        e.type = T::jsonb;
        if (r.literal) r = castTo(r, {T::text});
        // An integer removes an array element through keyPath, so a constant -1 removes the last
        // element. Objects and scalars raise 22023.
        if (isInteger(r.type)) {
            e.sql = nullIfEither(
                doc, r.sql,
                "CASE json_type(" + doc + ") WHEN 'array' THEN json_remove(" + doc + ", " +
                    keyPath(r) + ") WHEN 'object' THEN " +
                    TranslatedFailure::raise("22023",
                                             "cannot delete from object using integer index") +
                    " ELSE " + TranslatedFailure::raise("22023", "cannot delete from scalar") +
                    " END");
            return e;
        }
        if (!isTextual(r.type))
            refuse("operator does not exist: jsonb - " + typeDisplayName(r.type), "42883");
        // A fixed alias is enough here, because this subquery holds one json_each.
        std::string j = "\"quillhaven j\"";
        // An object loses the key. An array is rebuilt from the elements that are not that string,
        // in index order, each re-encoded by elementJson. Removing every element gives '[]'
        // through coalesce, and scalars raise 22023.
        e.sql = nullIfEither(
            doc, r.sql,
            "CASE json_type(" + doc + ") WHEN 'object' THEN json_remove(" + doc + ", " +
                keyPath(r) +
                ") WHEN 'array' THEN (SELECT '[' || coalesce(group_concat(v, ','), "
                "'') || ']' FROM (SELECT " +
                elementJson(j, doc) + " AS v FROM json_each(" + doc + ") AS " + j + " WHERE NOT (" +
                j + ".type = 'text' AND " + j + ".value = (" + r.sql + ")) ORDER BY " + j +
                ".key)) ELSE " + TranslatedFailure::raise("22023", "cannot delete from scalar") +
                " END");
        return e;
    }
    if (op == "||") {
        if (r.literal) r = castTo(r, {T::jsonb});
        if (l.type != T::jsonb || r.type != T::jsonb) return std::nullopt;
        // When both sides are constant, jsonbConcat joins them while translating.
        if (l.folded && r.folded) return jsonbConcat(l, r);
        const std::string& rdoc = r.sql;
        std::string j = "\"quillhaven j\"";
        // Takes the left members whose keys the right lacks, then every right member, so the right
        // side wins a shared key. For example, {"a":1,"b":2} || {"b":3} gives {"a":1,"b":3}.
        std::string merged =
            "'{' || coalesce((SELECT group_concat(json_quote(k) || ':' || v, ',') FROM (SELECT " +
            j + ".key AS k, " + elementJson(j, doc) + " AS v FROM json_each(" + doc + ") AS " + j +
            " WHERE " + j + ".key NOT IN (SELECT key FROM json_each(" + rdoc +
            ")) UNION ALL SELECT " + j + ".key, " + elementJson(j, rdoc) + " FROM json_each(" +
            rdoc + ") AS " + j + ")), '') || '}'";
        // Strips an array's brackets to leave its elements. Any other value stays whole, so it
        // joins as a single element.
        auto items = [](const std::string& d) {
            return "CASE json_type(" + d + ") WHEN 'array' THEN substr(json(" + d +
                   "), 2, length(json(" + d + ")) - 2) ELSE json(" + d + ") END";
        };
        // A comma goes in only when both sides have elements. For example, [1] || 2 gives [1,2],
        // [] || [1] gives [1], and {"a":1} || [2] gives [{"a":1},2].
        std::string joined = "'[' || " + items(doc) + " || CASE WHEN " + items(doc) +
                             " <> '' AND " + items(rdoc) + " <> '' THEN ',' ELSE '' END || " +
                             items(rdoc) + " || ']'";
        e.type = T::jsonb;
        e.sql = nullIfEither(doc, rdoc,
                             "CASE WHEN json_type(" + doc + ") = 'object' AND json_type(" + rdoc +
                                 ") = 'object' THEN " + merged + " ELSE " + joined + " END");
        return e;
    }
    return std::nullopt;
}

std::optional<Expr> StatementGenerator::jsonFunction(const std::string& name,
                                                     std::vector<Expr>& args) {
    static const std::set<std::string> names{
        "json_typeof",      "jsonb_typeof",      "json_array_length", "jsonb_array_length",
        "to_json",          "to_jsonb",          "json_build_object", "jsonb_build_object",
        "json_build_array", "jsonb_build_array", "jsonb_strip_nulls", "json_strip_nulls",
        "jsonb_set",        "jsonb_pretty",      "json_object_keys",  "jsonb_object_keys"};
    if (!names.count(name)) return std::nullopt;
    // Names starting with jsonb, and to_jsonb, work on jsonb; the rest work on json. So to_json
    // gives json and jsonb_typeof expects jsonb.
    const bool binary = name.rfind("jsonb", 0) == 0 || name == "to_jsonb";
    const std::int32_t docType = binary ? T::jsonb : T::json;
    auto arity = [&](std::size_t low, std::size_t high) {
        if (args.size() < low || args.size() > high)
            refuse("function " + name + " with " + std::to_string(args.size()) +
                       " arguments does not exist",
                   "42883");
    };
    // A literal or untyped argument is cast to the function's document type. Any other type must
    // match it exactly, so a jsonb column passed to a json_ function is refused with 42883.
    auto document = [&](std::size_t k) {
        Expr d = args[k];
        if (d.literal || d.type == unknownType) d = castTo(d, {docType});
        if (d.type != docType)
            refuse("function " + name + "(" + typeDisplayName(d.type) + ") does not exist",
                   "42883");
        return d;
    };
    Expr e;
    e.name = name;
    e.nameStrength = 2;
    if (name == "json_typeof" || name == "jsonb_typeof") {
        arity(1, 1);
        Expr d = document(0);
        e.type = T::text;
        // Renames SQLite's types to PostgreSQL's: text becomes string, integer and real become
        // number, and true and false become boolean. object, array and null keep their names, and
        // a NULL document gives NULL.
        e.sql = "CASE json_type(" + d.sql +
                ") WHEN 'text' THEN 'string' WHEN 'integer' THEN 'number' WHEN 'real' THEN "
                "'number' WHEN 'true' THEN 'boolean' WHEN 'false' THEN 'boolean' ELSE json_type(" +
                d.sql + ") END";
        return e;
    }
    if (name == "json_array_length" || name == "jsonb_array_length") {
        arity(1, 1);
        Expr d = document(0);
        e.type = T::int4;
        // NULL gives NULL. An object raises one 22023 message and any other scalar raises another.
        e.sql =
            "CASE WHEN (" + d.sql + ") IS NULL THEN NULL WHEN json_type(" + d.sql +
            ") = 'array' THEN json_array_length(" + d.sql + ") ELSE " + "CASE json_type(" + d.sql +
            ") WHEN 'object' THEN " +
            TranslatedFailure::raise("22023", "cannot get array length of a non-array") + " ELSE " +
            TranslatedFailure::raise("22023", "cannot get array length of a scalar") + " END END";
        return e;
    }
    if (name == "to_json" || name == "to_jsonb") {
        arity(1, 1);
        e.type = docType;
        e.sql = jsonOf(args[0]);
        return e;
    }
    if (name == "json_build_object" || name == "jsonb_build_object" || name == "json_build_array" ||
        name == "jsonb_build_array") {
        bool object = name.find("object") != std::string::npos;
        // There is no arity check, so zero arguments give {} or []. An odd count for an object is
        // refused with 22023.
        if (object && args.size() % 2)
            refuse("argument list must have even number of elements", "22023");
        e.type = docType;
        std::string out = object ? "'{'" : "'['";
        for (std::size_t k = 0; k < args.size(); ++k) {
            std::string item;
            if (object && k % 2 == 0) {
                Expr key = args[k];
                // A NULL key raises at run time, naming its 1-based argument position.
                item = "CASE WHEN (" + key.sql + ") IS NULL THEN " +
                       TranslatedFailure::raise("22023", "argument " + std::to_string(k + 1) +
                                                             ": key must not be null") +
                       " ELSE json_quote(" + asText(key) + ") END";
                // The separator goes before every key but the first. Each key ends with ' : ', so
                // the value after it needs no separator. For example, jsonb_build_object('a', 1,
                // 'b', NULL) gives {"a" : 1, "b" : null}.
                out += " || " + std::string(k ? "', '" : "''") + " || " + item + " || ' : '";
                continue;
            }
            // A NULL constant is written as null directly. A value that may be NULL at run time
            // becomes null through coalesce.
            item = args[k].isNull ? "'null'" : "coalesce(" + jsonOf(args[k]) + ", 'null')";
            out += " || " + std::string(object || k == 0 ? "" : "', ' || ") + item;
        }
        e.sql = "(" + out + " || " + (object ? "'}'" : "']'") + ")";
        return e;
    }
    if (name == "jsonb_strip_nulls" || name == "json_strip_nulls") {
        arity(1, 1);
        Expr d = document(0);
        e.type = docType;
        if (!binary) refuse("json_strip_nulls is not supported; use jsonb_strip_nulls");
        // Object members that are null, removed one json_remove at a time in json_tree's
        // order; removing a member moves no other member's path.
        const std::string& x = d.sql;
        // Finds the smallest json_tree id above the last one handled whose node is a null with an
        // object parent. Ids and fullkeys come from the original document. Nulls inside arrays are
        // kept, so {"a":null,"d":[null]} gives {"d":[null]}.
        std::string next = "(SELECT min(n.id) FROM json_tree(" + x +
                           ") AS n WHERE n.type = 'null' AND n.id > s.last AND (SELECT p.type "
                           "FROM json_tree(" +
                           x + ") AS p WHERE p.id = n.parent) = 'object')";
        // Starts from last -1 and removes one member per step. The final step, where next found
        // nothing, has a NULL last. ORDER BY last IS NULL, last DESC passes over it and takes the
        // last removal, or the starting row when there was nothing to strip.
        e.sql = "(WITH RECURSIVE s(last, doc) AS (SELECT -1, json(" + x + ") UNION ALL SELECT " +
                next + ", json_remove(s.doc, (SELECT fullkey FROM json_tree(" + x +
                ") AS f WHERE f.id = " + next +
                ")) FROM s WHERE s.last IS NOT NULL) SELECT doc FROM s ORDER BY last IS NULL, "
                "last DESC LIMIT 1)";
        return e;
    }
    if (name == "jsonb_set") {
        arity(3, 4);
        Expr d = document(0);
        // The path must be constant, and elements that read as integers are refused, so only
        // object keys are set.
        if (!args[1].literal) refuse("jsonb_set with a computed path is not supported");
        auto elements = pathElements(*args[1].literal);
        std::string path = "$";
        for (const auto& element : elements) {
            std::string step;
            if (integerText(element) || !jsonsql::keyStep(element, step))
                refuse("jsonb_set of array elements is not supported");
            path += step;
        }
        // An empty path gives the document unchanged, without reading the value or create_missing.
        if (elements.empty()) {
            e.type = T::jsonb;
            e.sql = d.sql;
            return e;
        }
        Expr value = args[2];
        if (value.literal || value.type == unknownType) value = castTo(value, {T::jsonb});
        if (value.type != T::jsonb) refuse("function jsonb_set needs a jsonb value", "42883");
        // create_missing defaults to true.
        std::string create = "1";
        if (args.size() == 4) {
            Expr c = args[3].literal ? castTo(args[3], {T::boolean}) : args[3];
            create = c.sql;
        }
        // Cuts the path at its last '."', where the last key step begins, to name the object that
        // would hold the key.
        std::string parent = path.substr(0, path.rfind(".\""));
        // Only a key of an object that is there is set; a missing one only when create is
        // true. json_set's JSON argument stays JSON through json().
        e.type = T::jsonb;
        e.sql = "CASE WHEN json_type(" + d.sql + ", " + quoteLiteral(parent) +
                ") IS NOT 'object' OR (json_type(" + d.sql + ", " + quoteLiteral(path) +
                ") IS NULL AND NOT (" + create + ")) THEN " + d.sql + " ELSE json_set(" + d.sql +
                ", " + quoteLiteral(path) + ", json(" + value.sql + ")) END";
        return e;
    }
    if (name == "jsonb_pretty") {
        arity(1, 1);
        Expr d = document(0);
        // Only a constant document is accepted. jsonbPretty formats it while translating, and the
        // result is emitted as a text literal.
        if (!d.folded) refuse("jsonb_pretty of a computed value is not supported");
        auto pretty = jsonbPretty(*d.folded);
        if (!pretty) refuse("jsonb_pretty of this value is not supported");
        e.type = T::text;
        e.sql = quoteLiteral(*pretty);
        return e;
    }
    // json_object_keys and jsonb_object_keys outside FROM and the target list.
    refuse("set-returning function " + name + " is not supported here");
}

// Handles row_to_json(t), to_json(t) and to_jsonb(t) where t names a relation of the scope rather
// than a column. Any other shape gives nullopt and is left to the ordinary function path.
std::optional<Expr> StatementGenerator::wholeRowJson(const std::string& name, const json& b,
                                                     const Scope& scope) {
    if (name != "row_to_json" && name != "to_json" && name != "to_jsonb") return std::nullopt;
    const json args = b.value("args", json::array());
    if (args.size() != 1 || kindOf(args[0]) != "ColumnRef") return std::nullopt;
    const json& fields = bodyOf(args[0])["fields"];
    if (fields.size() != 1 || kindOf(fields[0]) != "String") return std::nullopt;
    const std::string wanted = text::toLowerASCII(str(fields[0]));
    const Relation* row = nullptr;
    // Searches from the innermost scope outwards, ignoring ASCII case. At each level a matching
    // column name is checked before relation names, so a column wins over a same-named relation.
    for (const Scope* s = &scope; s && !row; s = s->parent) {
        for (const auto& r : s->relations)
            for (const auto& c : r.columns)
                if (text::toLowerASCII(c.name) == wanted) return std::nullopt; // a column
        for (const auto& r : s->relations)
            if (text::toLowerASCII(r.name) == wanted) row = &r;
    }
    if (!row) return std::nullopt;
    // Without the full column list the object's members cannot be written.
    if (!row->complete) refuse(name + " of a row whose columns are not known is not supported");
    // row_to_json writes members without spaces; jsonb's text is given on the way out.
    std::string out = "'{'";
    for (std::size_t k = 0; k < row->columns.size(); ++k) {
        const Column& c = row->columns[k];
        Expr value;
        // Uses the column's source expression when it has one. Otherwise the column is read as
        // relation.column.
        value.sql = c.source.empty() ? quoteName(row->name) + "." + quoteName(c.name) : c.source;
        value.type = c.type;
        value.scale = c.scale;
        value.inexact = c.inexact;
        if (c.type == 0) refuse(name + " of a column without a declared type is not supported");
        // Each member is the column name encoded by nlohmann's dump, with a comma before all but
        // the first. For example, columns id and name give {"id":…,"name":…}, and NULL values
        // become null.
        out += " || " + quoteLiteral((k ? "," : "") + json(c.name).dump() + ":") + " || coalesce(" +
               jsonOf(value) + ", 'null')";
    }
    Expr e;
    e.name = name;
    e.nameStrength = 2;
    // to_jsonb gives jsonb, while row_to_json and to_json give json.
    e.type = name == "to_jsonb" ? T::jsonb : T::json;
    e.sql = "(" + out + " || '}')";
    return e;
}

std::optional<Expr> StatementGenerator::collectingAggregate(const std::string& name, const json& b,
                                                            std::vector<Expr>& args,
                                                            const Scope& scope) {
    if (name == "percentile_cont" || name == "percentile_disc" || name == "mode")
        refuse("ordered-set aggregate " + name + " is not supported");
    if (name != "array_agg" && name != "json_agg" && name != "jsonb_agg") return std::nullopt;
    // Exactly one argument, and no *, is accepted.
    if (args.size() != 1 || b.value("agg_star", false))
        refuse("function " + name + " with " + std::to_string(args.size()) +
                   " arguments does not exist",
               "42883");
    Expr value = args[0];
    // A literal is collected as text.
    if (value.literal) value = castTo(value, {T::text});
    Expr e;
    e.name = name;
    e.nameStrength = 2;
    std::string order;
    if (b.contains("agg_order")) {
        // ORDER BY inside an aggregate call is kept only on SQLite versions that support it.
        if (!target_.has(SQLiteVersion::aggregateOrderBy))
            refuse(name + " with ORDER BY needs sqlite3 3.44 or later");
        order = " ORDER BY " + orderBy(b["agg_order"], scope);
    }
    bool distinct = b.value("agg_distinct", false);
    std::string filter;
    // The same FILTER and OVER clauses are attached to every aggregate call built below, so
    // count(*) sees the same rows as the collecting call.
    if (b.contains("agg_filter"))
        filter = " FILTER (WHERE " + condition(b["agg_filter"], scope) + ")";
    std::string over;
    if (b.contains("over")) over = " OVER " + windowSpec(b["over"], scope);
    if (name == "array_agg") {
        if (isArray(value.type)) refuse("array_agg of arrays is not supported");
        // An untyped column would fall back to text[], but it is refused just below.
        e.type = arrayTypeOf(value.type == 0 ? T::text : value.type);
        if (value.type == 0)
            refuse("array_agg of a column without a declared type is not supported");
        e.aggregated = true;
        // An empty group gives NULL, as PostgreSQL's does.
        e.sql = "CASE WHEN count(*)" + filter + over + " = 0 THEN NULL ELSE json_group_array(" +
                std::string(distinct ? "DISTINCT " : "") + value.sql + order + ")" + filter + over +
                " END";
        return e;
    }
    e.type = name == "json_agg" ? T::json : T::jsonb;
    if (distinct) refuse(name + "(DISTINCT ...) is not supported");
    // PostgreSQL's json_agg: elements after "[", separated by ", ".
    e.sql = "('[' || group_concat(coalesce(" + jsonOf(value) + ", 'null'), ', '" + order + ")" +
            filter + over + " || ']')";
    return e;
}

} // namespace quillhaven::translated
