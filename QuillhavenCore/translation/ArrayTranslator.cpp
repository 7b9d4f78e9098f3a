// Arrays: kept as JSON arrays inside SQLite (json_array, json_each), typed as PostgreSQL's
// one-dimensional arrays and shown in PostgreSQL's array text form ({1,2}, {a,"b c"}).

#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"

#include <map>

namespace quillhaven::translated {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;
namespace T = PGTypeOID;

namespace {

// Element type -> array type, for the elements JSON holds faithfully.
const std::map<std::int32_t, std::int32_t>& arrayTypes() {
    // Keys are element type OIDs and values are the matching array type OIDs. arrayTypeOf,
    // elementTypeOf and isArray read only this table, so an element type missing here can neither
    // be built into an array nor be recognised as one.
    static const std::map<std::int32_t, std::int32_t> types{{T::boolean, 1000}, {T::int2, 1005},
                                                            {T::int4, 1007},    {T::int8, 1016},
                                                            {T::text, 1009},    {T::varchar, 1015}};
    return types;
}

} // namespace

// An element type that is still unknown, as for ARRAY['a','b'] built only from untyped literals,
// is taken as text. Any type not in the table is refused, and the message carries the type's
// display name.
std::int32_t arrayTypeOf(std::int32_t element) {
    if (element == unknownType) element = T::text;
    auto found = arrayTypes().find(element);
    if (found == arrayTypes().end())
        refuse("arrays of " + typeDisplayName(element) + " are not supported");
    return found->second;
}

// Reverse lookup by a linear scan over the six entries. A result of 0 means the type is not an
// array type made here, and isArray relies on that.
std::int32_t elementTypeOf(std::int32_t array) {
    for (const auto& [element, type] : arrayTypes())
        if (type == array) return element;
    return 0;
}

bool isArray(std::int32_t type) {
    return elementTypeOf(type) != 0;
}

// PostgreSQL's text form: elements joined by commas in braces; text quoted where it must
// be (empty, NULL, special characters, white space), with " and \ escaped.
std::string arrayText(const Expr& array) {
    std::int32_t element = elementTypeOf(array.type);
    std::string item;
    if (element == T::boolean)
        item = "CASE WHEN type = 'null' THEN 'NULL' WHEN value THEN 't' ELSE 'f' END";
    else if (element == T::text || element == T::varchar)
        item = "CASE WHEN type = 'null' THEN 'NULL' WHEN value = '' OR lower(value) = 'null' OR "
               "value GLOB '*[{},\"\\ ]*' OR instr(value, char(9)) OR instr(value, char(10)) OR "
               "instr(value, char(13)) THEN '\"' || replace(replace(value, '\\', '\\\\'), '\"', "
               "'\\\"') || '\"' ELSE value END";
    else
        item = "CASE WHEN type = 'null' THEN 'NULL' ELSE CAST(value AS TEXT) END";
    // A NULL array stays NULL. group_concat over no rows gives NULL, so coalesce turns an empty
    // array into {}. The rows are ordered by key so that the elements appear in array order.
    return "(SELECT CASE WHEN (" + array.sql +
           ") IS NULL THEN NULL ELSE '{' || coalesce((SELECT "
           "group_concat(item, ',') FROM (SELECT " +
           item + " AS item FROM json_each(" + array.sql + ") ORDER BY key)), '') || '}' END)";
}

Expr StatementGenerator::arrayConstructor(const json& b, const Scope& scope) {
    std::vector<Expr> items;
    std::int32_t type = unknownType;
    for (const auto& node : b.value("elements", json::array())) {
        if (kindOf(node) == "A_ArrayExpr") refuse("multidimensional arrays are not supported");
        items.push_back(expr(node, scope));
        type = commonType(type, items.back().type);
    }
    // ARRAY[] has no element to take a type from, so it fails with 42P18. When every element was
    // an untyped literal, the next line falls back to text.
    if (items.empty()) refuse("cannot determine type of empty array", "42P18");
    if (type == unknownType) type = T::text;
    Expr e;
    e.type = arrayTypeOf(type);
    e.name = "array";
    e.nameStrength = 1;
    e.sql = "json_array(";
    for (std::size_t k = 0; k < items.size(); ++k) {
        Expr item = items[k];
        // Untyped literals are cast to the common element type so that json_array stores numbers
        // and booleans as such. For text, the literal's own quoted form already serves.
        if (item.literal && type != T::text) item = castTo(item, {type});
        e.sql += (k ? ", " : "") + item.sql;
    }
    e.sql += ")";
    return e;
}

Expr StatementGenerator::arrayLiteral(const std::string& text, std::int32_t element) {
    // {a,b,"c d",NULL}: one dimension only.
    std::string t = text::trimWhitespace(text);
    // After trimming, the text must open with { and close with }. Anything else fails with 22P02,
    // and the message quotes the text as given.
    if (t.size() < 2 || t.front() != '{' || t.back() != '}')
        refuse("malformed array literal: \"" + text + "\"", "22P02");
    json items = json::array();
    std::size_t i = 1;
    const std::size_t end = t.size() - 1;
    // Each pass reads one element. Leading spaces are skipped. Then comes either a quoted item or
    // a bare run up to the next comma, with its trailing spaces dropped. The separating comma is
    // consumed last.
    while (i < end) {
        while (i < end && t[i] == ' ') ++i;
        std::string item;
        bool quoted = false;
        if (t[i] == '{') refuse("multidimensional arrays are not supported");
        if (t[i] == '"') {
            quoted = true;
            // Inside quotes, a backslash makes the next character literal, so "a\"b" reads as a"b.
            // Reaching the closing brace before the closing quote fails as malformed.
            for (++i; i < end && t[i] != '"'; ++i) {
                if (t[i] == '\\' && i + 1 < end) ++i;
                item += t[i];
            }
            if (i >= end) refuse("malformed array literal: \"" + text + "\"", "22P02");
            ++i;
        } else {
            while (i < end && t[i] != ',') item += t[i++];
            while (!item.empty() && item.back() == ' ') item.pop_back();
        }
        while (i < end && t[i] == ' ') ++i;
        // Only a comma may follow an element. {a b,c} keeps 'a b' as one bare item, but {"a" b}
        // fails.
        if (i < end && t[i] != ',') refuse("malformed array literal: \"" + text + "\"", "22P02");
        ++i;
        // A bare NULL in any case becomes a JSON null; a quoted "NULL" stays text.
        if (!quoted && text::toLowerASCII(item) == "null") {
            items.push_back(nullptr);
            continue;
        }
        if (element == T::text || element == T::varchar) {
            items.push_back(item);
            continue;
        }
        // Other element types go through castTo as untyped literals, and the cast's SQL text is
        // read back as the value: "1" means true for booleans, and otherwise the text is parsed as
        // an integer. So {1,2} with an integer element type yields [1,2].
        Expr value;
        value.literal = item;
        value.type = unknownType;
        value.sql = quoteLiteral(item);
        Expr cast = castTo(value, {element});
        if (element == T::boolean)
            items.push_back(cast.sql == "1");
        else
            items.push_back(std::stoll(cast.sql));
    }
    Expr e;
    e.type = arrayTypeOf(element);
    // The result is the JSON text as a quoted SQL literal: '{a,NULL}' for text becomes
    // '["a",null]'.
    e.sql = quoteLiteral(items.dump());
    return e;
}

Expr StatementGenerator::subscript(const json& b, const Scope& scope) {
    Expr array = expr(b["arg"], scope);
    const json& path = b.value("indirection", json::array());
    if (!isArray(array.type) || path.size() != 1 || kindOf(path[0]) != "A_Indices" ||
        bodyOf(path[0]).value("is_slice", false))
        refuse("this subscript or field selection is not supported");
    Expr index = expr(bodyOf(path[0])["uidx"], scope);
    if (index.literal) index = castTo(index, {T::int4});
    Expr e;
    e.type = elementTypeOf(array.type);
    // PostgreSQL counts from 1 and json_each keys count from 0, hence the - 1: a[1] reads key 0.
    // An index outside the array finds no row, so the subquery gives NULL.
    e.sql = "(SELECT value FROM json_each(" + array.sql + ") WHERE key = (" + index.sql + ") - 1)";
    e.name = array.name;
    e.nameStrength = array.nameStrength;
    return e;
}

Expr StatementGenerator::anyOf(const std::string& op, const Expr& value, Expr array) {
    // An untyped array literal on the right is parsed with the left value's type as its element
    // type. Text is used when that type is unknown or 0.
    if (array.literal)
        array = arrayLiteral(*array.literal,
                             value.type == unknownType || value.type == 0 ? T::text : value.type);
    if (!isArray(array.type)) refuse("op ANY/ALL (array) requires array on right side", "42809");
    if (op != "=") refuse("operator " + op + " ANY over an array is not supported");
    Expr v = value;
    if (v.literal) v = castTo(v, {elementTypeOf(array.type)});
    Expr e;
    e.type = T::boolean;
    e.sql = "(" + v.sql + ") IN (SELECT value FROM json_each(" + array.sql + "))";
    return e;
}

namespace {

// The elements of two arrays, one after the other, as a new array.
std::string joined(const std::string& a, const std::string& b) {
    // The part column puts every element of a before every element of b, and key keeps each
    // array's own order. So [1,2] and [3] give [1,2,3].
    return "(SELECT json_group_array(value) FROM (SELECT value FROM (SELECT 0 AS part, key, "
           "value FROM json_each(" +
           a + ") UNION ALL SELECT 1, key, value FROM json_each(" + b + ")) ORDER BY part, key))";
}

} // namespace

Expr StatementGenerator::arrayOperator(const std::string& op, Expr l, Expr r) {
    Expr e;
    bool la = isArray(l.type), ra = isArray(r.type);
    // Wraps a lone element as a one-item JSON array for ||. An untyped literal is cast to the
    // element type; any other typed value must match the element type, with integer types
    // accepting one another, or 42883 is raised.
    auto element = [&](Expr& v, std::int32_t array) {
        if (v.literal) v = castTo(v, {elementTypeOf(array)});
        if (v.type != 0 && v.type != elementTypeOf(array) &&
            !(isInteger(v.type) && isInteger(elementTypeOf(array))))
            refuse("operator does not exist: " + typeDisplayName(l.type) + " " + op + " " +
                       typeDisplayName(r.type),
                   "42883");
        return "json_array(" + v.sql + ")";
    };
    if (op == "||") {
        if (la && ra) {
            if (l.type != r.type) refuse("arrays of different types are not supported");
            e.type = l.type;
            e.sql = joined(l.sql, r.sql);
        } else if (la) {
            e.type = l.type;
            e.sql = joined(l.sql, element(r, l.type));
        } else {
            e.type = r.type;
            e.sql = joined(element(l, r.type), r.sql);
        }
        return e;
    }
    if (la && ra && (op == "@>" || op == "<@" || op == "&&")) {
        if (r.literal) r = arrayLiteral(*r.literal, elementTypeOf(l.type));
        if (l.literal) l = arrayLiteral(*l.literal, elementTypeOf(r.type));
        e.type = T::boolean;
        // <@ is @> with the sides swapped: inner holds the elements that must all appear in outer.
        const Expr& outer = op == "<@" ? r : l;
        const Expr& inner = op == "<@" ? l : r;
        // && is true when some non-null element of l equals an element of r. For containment, a
        // null in inner, or an inner element missing from outer's non-null elements, makes the
        // result false. An empty inner array passes.
        if (op == "&&")
            e.sql = "EXISTS (SELECT 1 FROM json_each(" + l.sql +
                    ") WHERE type <> 'null' AND value IN (SELECT value FROM json_each(" + r.sql +
                    ")))";
        else
            e.sql = "NOT EXISTS (SELECT 1 FROM json_each(" + inner.sql +
                    ") WHERE type = 'null' OR value NOT IN (SELECT value FROM json_each(" +
                    outer.sql + ") WHERE type <> 'null'))";
        return e;
    }
    refuse("operator " + op + " on arrays is not supported");
}

// Returns nothing for any name or argument count not handled here, leaving the call to the caller.
// arrayArg refuses with 42883 when the argument it needs is not an array.
std::optional<Expr> StatementGenerator::arrayFunction(const std::string& name,
                                                      std::vector<Expr>& args) {
    auto arrayArg = [&](std::size_t k) {
        if (k >= args.size() || !isArray(args[k].type))
            refuse("function " + name + " needs an array argument", "42883");
        return args[k];
    };
    Expr e;
    e.name = name;
    e.nameStrength = 2;
    if ((name == "array_append" || name == "array_cat") && args.size() == 2 &&
        isArray(args[0].type)) {
        Expr joinedArrays = arrayOperator("||", args[0], args[1]);
        joinedArrays.name = name;
        joinedArrays.nameStrength = 2;
        return joinedArrays;
    }
    if (name == "array_prepend" && args.size() == 2 && isArray(args[1].type)) {
        Expr joinedArrays = arrayOperator("||", args[0], args[1]);
        joinedArrays.name = name;
        joinedArrays.nameStrength = 2;
        return joinedArrays;
    }
    if (name == "array_remove" && args.size() == 2) {
        Expr a = arrayArg(0);
        Expr v = args[1].literal ? castTo(args[1], {elementTypeOf(a.type)}) : args[1];
        e.type = a.type;
        // IS NOT, unlike <>, treats NULL as a value. So array_remove(a, NULL) drops exactly the
        // null elements, and the rest keep their key order.
        e.sql = "(SELECT json_group_array(value) FROM (SELECT value FROM json_each(" + a.sql +
                ") WHERE value IS NOT (" + v.sql + ") ORDER BY key))";
        return e;
    }
    if (name == "cardinality" && args.size() == 1) {
        e.type = T::int4;
        e.sql = "json_array_length(" + arrayArg(0).sql + ")";
        return e;
    }
    if (name == "array_length" && args.size() == 2) {
        Expr a = arrayArg(0);
        Expr dim = args[1].literal ? castTo(args[1], {T::int4}) : args[1];
        e.type = T::int4;
        // Only dimension 1 of a non-empty array has a length. The CASE has no ELSE, so it gives
        // NULL for any other dimension and for [].
        e.sql = "CASE WHEN (" + dim.sql + ") = 1 AND json_array_length(" + a.sql +
                ") > 0 THEN json_array_length(" + a.sql + ") END";
        return e;
    }
    if (name == "array_to_string" && args.size() == 2) {
        Expr a = arrayArg(0);
        e.type = T::text;
        Expr shown;
        shown.type = elementTypeOf(a.type);
        e.sql = "(SELECT coalesce(group_concat(value, " + args[1].sql + "), '') FROM (SELECT " +
                (shown.type == T::boolean ? "CASE WHEN value THEN 't' ELSE 'f' END AS value"
                                          : "value") +
                " FROM json_each(" + a.sql + ") WHERE type <> 'null' ORDER BY key))";
        return e;
    }
    if (name == "string_to_array" && args.size() == 2) {
        // The text as a JSON string with each separator closing one element and opening the
        // next. Exact where json_quote escaped nothing, so the separator cannot meet an escape.
        if (!args[1].literal) refuse("string_to_array with a computed separator is not supported");
        const std::string& separator = *args[1].literal;
        if (separator.empty() || separator.find_first_of("\\\"") != std::string::npos)
            refuse("string_to_array with this separator is not supported");
        const std::string& s = args[0].sql;
        e.type = arrayTypeOf(T::text);
        // NULL stays NULL and '' gives []. Text that json_quote had to escape raises 0A000 when
        // the query runs. Otherwise each separator inside the quoted text becomes ",", so 'a,b'
        // split on ',' turns "a,b" into ["a","b"].
        e.sql = "CASE WHEN (" + s + ") IS NULL THEN NULL WHEN (" + s + ") = '' THEN '[]' WHEN " +
                "json_quote(" + s + ") <> '\"' || (" + s + ") || '\"' THEN " +
                TranslatedFailure::raise("0A000", "string_to_array of text with quotes, "
                                                  "backslashes or control characters is not "
                                                  "supported") +
                " ELSE '[' || replace(json_quote(" + s + "), " + quoteLiteral(separator) +
                ", '\",\"') || ']' END";
        return e;
    }
    if (name == "array_position" && args.size() == 2) {
        Expr a = arrayArg(0);
        Expr v = args[1].literal ? castTo(args[1], {elementTypeOf(a.type)}) : args[1];
        e.type = T::int4;
        // The 1-based position of the first equal element. min over no rows is NULL, so an absent
        // value gives NULL.
        e.sql = "(SELECT min(key) + 1 FROM json_each(" + a.sql + ") WHERE value = (" + v.sql + "))";
        return e;
    }
    return std::nullopt;
}

} // namespace quillhaven::translated
