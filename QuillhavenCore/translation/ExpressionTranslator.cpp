// Expressions: each node of PostgreSQL's tree becomes an SQLite expression that computes what
// PostgreSQL computes, with PostgreSQL's type and column name.

#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/JsonSQL.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"
#include "translation/TranslatedValues.h"

#include <charconv>
#include <set>

namespace quillhaven::translated {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;
namespace T = PGTypeOID;

// True only for PostgreSQL's three integer OIDs (int2, int4, int8). Callers use it to give a value
// scale 0 and to pick the overflow check that integer arithmetic gets.
bool isInteger(std::int32_t t) {
    return t == T::int2 || t == T::int4 || t == T::int8;
}
// Covers the integers plus numeric, float4 and float8. Arithmetic refuses operands outside this
// set unless their type is 0 or they are NULL.
bool isNumber(std::int32_t t) {
    return isInteger(t) || t == T::numeric || t == T::float4 || t == T::float8;
}
// unknownType counts as textual, so an untyped string literal joins a text family:
// commonType(unknownType, varchar) never gets this far, but commonType(varchar, bpchar) yields
// text.
bool isTextual(std::int32_t t) {
    return t == T::text || t == T::varchar || t == T::bpchar || t == T::name || t == unknownType;
}

// Resolves the type two operands share, for coalesce, greatest/least, CASE branches and
// arithmetic. unknownType yields to the other side, and 0 on either side, or a pair from different
// families, gives 0. For example, int4 with numeric gives numeric, varchar with bpchar gives text,
// and date with timestamp gives timestamp.
std::int32_t commonType(std::int32_t a, std::int32_t b) {
    if (a == b) return a;
    if (a == unknownType) return b;
    if (b == unknownType) return a;
    if (a == 0 || b == 0) return 0;
    if (isNumber(a) && isNumber(b)) {
        // Widening order: int2 < int4 < int8 < numeric < float4 < float8. Only float8 reaches the
        // last arm, because both types already passed isNumber.
        auto rank = [](std::int32_t t) {
            return t == T::int2      ? 0
                   : t == T::int4    ? 1
                   : t == T::int8    ? 2
                   : t == T::numeric ? 3
                   : t == T::float4  ? 4
                                     : 5;
        };
        // Distinct numeric types never share a rank and equal types returned earlier, so the wider
        // type wins. For example, numeric (3) against float4 (4) gives float4.
        return rank(a) >= rank(b) ? a : b;
    }
    if (isTextual(a) && isTextual(b)) return T::text;
    if ((a == T::timestamp && b == T::date) || (a == T::date && b == T::timestamp))
        return T::timestamp;
    return 0;
}

namespace {

// The items of a list operand (IN, BETWEEN), which the tree wraps in a List node.
const json& itemsOf(const json& node) {
    // Anything that is not a List node is returned as it is, so callers iterate it directly.
    if (node.is_object() && node.contains("List")) return node["List"]["items"];
    return node;
}

// Folds ASCII letters, so table and column names match without regard to case.
std::string lower(std::string_view s) {
    return text::toLowerASCII(s);
}

// Joins the parts of a column reference with dots, quoting each name. An A_Star part is written as
// a bare *, so [t, *] becomes the quoted t followed by .*.
std::string joinNames(const json& fields) {
    std::string out;
    for (const auto& f : fields) {
        if (!out.empty()) out += '.';
        out += kindOf(f) == "A_Star" ? std::string("*") : quoteName(str(f));
    }
    return out;
}

} // namespace

// Turns an A_Const body into an Expr. It fills type, plus number (the decimal text, kept so unary
// minus can flip it), literal (for strings) or isNull, which later casts and type resolution read.
Expr StatementGenerator::constant(const json& b) {
    Expr e;
    // NULL is typed unknownType so that commonType lets the other operands decide the result's
    // type.
    if (b.value("isnull", false)) {
        e.sql = "NULL";
        e.isNull = true;
        e.type = unknownType;
        return e;
    }
    if (b.contains("ival")) {
        // The value defaults to 0 and is only replaced when the source text parses.
        std::int64_t value = b["ival"].value("ival", 0);
        if (!b["ival"].contains("ival")) {
            // The tree leaves out zero and negative integers; the text has them.
            std::size_t at = static_cast<std::size_t>(b.value("location", 0));
            // The location may point at a minus sign. For "- 5", the '-' sets negative, the
            // whitespace is skipped, 5 is parsed, and the value becomes -5.
            bool negative = at < text_.size() && text_[at] == '-';
            if (negative) ++at;
            while (at < text_.size() &&
                   (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n'))
                ++at;
            std::int64_t n = 0;
            // from_chars stops at the first non-digit. A failed or empty parse leaves the value at
            // 0.
            auto [p, ec] = std::from_chars(text_.data() + at, text_.data() + text_.size(), n);
            if (ec == std::errc() && p != text_.data() + at) value = negative ? -n : n;
        }
        e.sql = std::to_string(value);
        e.number = e.sql;
        // Every ival constant is typed int4. Integers written without a dot that arrive as fval
        // are typed in the fval branch instead.
        e.type = T::int4;
        e.scale = 0;
        return e;
    }
    if (b.contains("fval")) {
        std::string v = b["fval"].value("fval", "0");
        // ".5" is written 0.5.
        if (v.rfind(".", 0) == 0) v.insert(0, "0");
        e.sql = v;
        // number is recorded only for plain decimal text, never for exponent forms.
        if (v.find_first_of("eE") == std::string::npos) e.number = v;
        // Digit-only text that fits 64 bits becomes int8, for example 3000000000. Longer text
        // overflows from_chars and becomes numeric, written as a quoted string so no digits are
        // lost.
        if (v.find_first_of(".eE") == std::string::npos) {
            std::int64_t n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            e.type = ec == std::errc() && p == v.data() + v.size() ? T::int8 : T::numeric;
            e.scale = 0;
            if (e.type == T::numeric) e.sql = quoteLiteral(v); // beyond 64 bits: keep digits
        } else {
            e.type = T::numeric;
            auto dot = v.find('.');
            // The scale counts the digits after the dot, so "12.340" (size 6, dot at 2) gives
            // scale 3. Exponent forms leave scale at the Expr's default.
            if (v.find_first_of("eE") == std::string::npos)
                e.scale = dot == std::string::npos ? 0 : static_cast<int>(v.size() - dot - 1);
        }
        return e;
    }
    if (b.contains("boolval")) {
        bool v = b["boolval"].value("boolval", false);
        // Booleans are written as SQLite's 1 and 0, which the comparisons and IS tests elsewhere
        // in this code expect.
        e.sql = v ? "1" : "0";
        e.type = T::boolean;
        return e;
    }
    // String constants stay untyped, with their text kept in literal, so the context (a condition,
    // a comparison, arithmetic) can cast them to the type it needs.
    if (b.contains("sval")) {
        std::string v = b["sval"].value("sval", "");
        e.sql = quoteLiteral(v);
        e.literal = v;
        e.type = unknownType;
        return e;
    }
    if (b.contains("bsval")) {
        // X'00FF' reads as a bit string to PostgreSQL; SQLite's blob literal is what was meant.
        std::string v = b["bsval"].value("bsval", "");
        // Only the hex form is accepted. The leading x is the marker and the rest is copied as the
        // blob's hex digits; any other bit string falls through to refuse.
        if (!v.empty() && (v[0] == 'x' || v[0] == 'X')) {
            e.sql = "X'" + v.substr(1) + "'";
            e.type = T::bytea;
            return e;
        }
    }
    // Reached by non-hex bit strings and by any constant kind not handled above.
    refuse("bit string literals are not supported");
}

// Resolves a column reference by walking scopes from the innermost outward through parent, so
// inner relations shadow outer ones. The first match supplies type, scale, inexact and length. A
// name found nowhere is returned with its written text and name only.
Expr StatementGenerator::columnRef(const json& b, const Scope& scope) {
    json fields = b["fields"];
    // public.t.c and t.c are the same column.
    if (fields.size() == 3 && str(fields[0]) == "public") fields.erase(fields.begin());
    if (fields.size() > 2) refuse("column references through other schemas are not supported");
    Expr e;
    e.sql = joinNames(fields);
    // A star (t.* or *) carries only its joined text, with no name or type.
    if (kindOf(fields.back()) == "A_Star") return e;
    std::string column = str(fields.back());
    e.name = column;
    // Strength 2 lets the column name survive a cast: for price::text the result is named price,
    // not text.
    e.nameStrength = 2;
    std::string table = fields.size() == 2 ? str(fields[0]) : std::string();
    // Outer scopes are reached only when nothing in the inner one matched, which is how correlated
    // subqueries see the enclosing query's columns.
    for (const Scope* s = &scope; s; s = s->parent) {
        // Beside a function in FROM (SQLite's json_each, with columns key, value, id ...),
        // a bare column name is written with its relation's.
        bool computed = false;
        // computed is set when any relation in this scope has a column with a source expression,
        // meaning a function in FROM.
        for (const auto& relation : s->relations)
            for (const auto& c : relation.columns) computed = computed || !c.source.empty();
        for (const auto& relation : s->relations) {
            // A qualifier is compared case-insensitively and skips every other relation.
            if (!table.empty() && lower(relation.name) != lower(table)) continue;
            for (const auto& c : relation.columns)
                if (lower(c.name) == lower(column)) {
                    // Qualification applies only to a bare name of a named relation.
                    if (computed && table.empty() && !relation.name.empty())
                        e.sql = quoteName(relation.name) + "." + quoteName(c.name);
                    // A function column's source expression replaces the name, including any
                    // qualification added just above.
                    if (!c.source.empty()) e.sql = c.source;
                    e.type = c.type;
                    // Integer columns always get scale 0; other columns keep their declared scale.
                    e.scale = isInteger(c.type) ? 0 : c.scale;
                    e.inexact = c.inexact;
                    e.length = c.length;
                    return e;
                }
        }
        // SQLite's json_each, which computes a function's rows, has columns of its own
        // (key, value, type ...): a name that is not one of the function's columns must
        // not reach them.
        static const std::set<std::string> hidden{"key",    "value",   "type", "atom", "id",
                                                  "parent", "fullkey", "path", "json", "root"};
        // A function's alias alone names its value (jsonb_array_elements(...) AS x: x).
        if (table.empty())
            for (const auto& relation : s->relations)
                if (relation.setFunction && lower(relation.name) == lower(column) &&
                    !relation.columns.empty() && !relation.columns[0].source.empty() &&
                    (relation.columns.size() == 1 ||
                     (relation.columns.size() == 2 && relation.columns[1].name == "ordinality"))) {
                    // Matches only when the function relation has one column, or one plus WITH
                    // ORDINALITY's ordinality column, so the alias names exactly one value.
                    const Column& c = relation.columns[0];
                    e.sql = c.source;
                    e.type = c.type;
                    e.scale = isInteger(c.type) ? 0 : c.scale;
                    return e;
                }
        // Reached only when nothing in this scope matched. A qualified name aimed at a function
        // relation, or a bare name equal to one of json_each's own columns, is refused as
        // undefined column 42703 instead of being left for SQLite to resolve.
        for (const auto& relation : s->relations) {
            bool functionRows = false;
            for (const auto& c : relation.columns) functionRows = functionRows || !c.source.empty();
            if (functionRows && ((!table.empty() && lower(relation.name) == lower(table)) ||
                                 (table.empty() && hidden.count(lower(column)))))
                refuse("column " + (table.empty() ? "" : table + ".") + column + " does not exist",
                       "42703");
        }
    }
    // Unresolved in every scope: the joined name is returned untyped, as written.
    return e;
}

// Renders a value as PostgreSQL's text output writes it. Booleans become 't' or 'f' and NULL stays
// NULL. Numeric with a known scale is printed with that many decimals, so 1.5 at scale 2 gives
// '1.50'.
std::string StatementGenerator::asText(const Expr& e) {
    if (isArray(e.type)) return arrayText(e);
    // jsonb not marked folded goes through jsonsql::scalarText.
    if (e.type == T::jsonb && !e.folded) return jsonsql::scalarText(e.sql);
    if (e.type == T::boolean)
        return "CASE WHEN (" + e.sql + ") IS NULL THEN NULL WHEN (" + e.sql +
               ") THEN 't' ELSE 'f' END";
    // substr(x, 1, 0) is empty for any value but NULL for NULL, so the concatenation turns a NULL
    // input back into NULL after printf.
    if (e.type == T::numeric && e.scale >= 0)
        return "printf('%." + std::to_string(e.scale) + "f', " + e.sql + ") || substr(" + e.sql +
               ", 1, 0)";
    if (isNumber(e.type)) return "CAST(" + e.sql + " AS TEXT)";
    return e.sql;
}

// Returns the display form only where it differs from the stored value. An empty string tells the
// caller to use sql unchanged.
std::string StatementGenerator::shownForm(const Expr& e) {
    if (isArray(e.type)) return arrayText(e);
    if (e.type == T::numeric && e.scale >= 0) return asText(e);
    // char(n) shows its value padded to n; compared and measured, it is the bare value.
    if (e.type == T::bpchar && e.length > 0)
        return e.sql + " || substr(" + quoteLiteral(std::string(e.length, ' ')) + ", length(" +
               e.sql + ") + 1)";
    return {};
}

// Used wherever a truth value is expected. An untyped string literal such as 't' is cast to
// boolean first, and any other value passes through.
std::string StatementGenerator::condition(const json& node, const Scope& scope) {
    Expr e = expr(node, scope);
    if (e.literal) e = castTo(e, {T::boolean});
    return e.sql;
}

// Dispatches on the node kind. Leaves are built directly, other kinds go to their helpers, and any
// kind not listed ends at refuse.
Expr StatementGenerator::expr(const json& node, const Scope& scope) {
    auto kind = kindOf(node);
    const json& b = bodyOf(node);
    if (kind == "A_Const") return constant(b);
    if (kind == "ColumnRef") return columnRef(b, scope);
    if (kind == "A_Expr") return operation(b, scope);
    if (kind == "TypeCast") {
        Expr inner = expr(b["arg"], scope);
        Expr out = cast(inner, b["typeName"]);
        // PostgreSQL names a cast after what it casts when that has a name, else the type.
        if (inner.nameStrength > 1) {
            out.name = inner.name;
            out.nameStrength = inner.nameStrength;
        } else {
            const json& names = b["typeName"]["names"];
            out.name = names.empty() ? std::string("?column?") : str(names.back());
            out.nameStrength = 1;
        }
        return out;
    }
    if (kind == "ParamRef") {
        Expr e;
        // SQLite's ?N keeps PostgreSQL's $N numbering, so parameters bind by the same index. The
        // type is left unset.
        e.sql = "?" + std::to_string(b.value("number", 0));
        return e;
    }
    if (kind == "BoolExpr") {
        std::string op = b.value("boolop", "");
        std::vector<std::string> parts;
        // Each argument goes through condition so string literals become booleans, and is
        // parenthesised to keep its precedence inside the joined text.
        for (const auto& arg : b["args"]) parts.push_back("(" + condition(arg, scope) + ")");
        Expr e;
        e.type = T::boolean;
        if (op == "NOT_EXPR") {
            // parts.at(0) requires at least one argument.
            e.sql = "NOT " + parts.at(0);
        } else {
            // Any boolop other than AND_EXPR and NOT_EXPR is joined with OR.
            std::string glue = op == "AND_EXPR" ? " AND " : " OR ";
            for (std::size_t k = 0; k < parts.size(); ++k) e.sql += (k ? glue : "") + parts[k];
        }
        return e;
    }
    if (kind == "NullTest") {
        Expr arg = expr(b["arg"], scope);
        Expr e;
        e.type = T::boolean;
        e.sql = "(" + arg.sql + ")" +
                (b.value("nulltesttype", "") == "IS_NULL" ? " IS NULL" : " IS NOT NULL");
        return e;
    }
    if (kind == "BooleanTest") {
        std::string arg = condition(b["arg"], scope);
        std::string t = b.value("booltesttype", "");
        // SQLite's IS never yields NULL, so a NULL operand gives false for IS TRUE and true for IS
        // NOT TRUE, as in PostgreSQL. tests.at fails on an unlisted test type.
        static const std::map<std::string, std::string> tests = {
            {"IS_TRUE", " IS 1"},       {"IS_NOT_TRUE", " IS NOT 1"},
            {"IS_FALSE", " IS 0"},      {"IS_NOT_FALSE", " IS NOT 0"},
            {"IS_UNKNOWN", " IS NULL"}, {"IS_NOT_UNKNOWN", " IS NOT NULL"}};
        Expr e;
        e.type = T::boolean;
        e.sql = "(" + arg + ")" + tests.at(t);
        return e;
    }
    if (kind == "CaseExpr") return caseExpr(b, scope);
    if (kind == "CoalesceExpr") {
        Expr e;
        std::vector<Expr> args;
        for (const auto& a : b["args"]) args.push_back(expr(a, scope));
        std::int32_t type = unknownType;
        // The type is folded from unknownType across the arguments. For coalesce(NULL, int4
        // column, 2.5), it goes unknown, then int4, then numeric.
        for (const auto& a : args) type = commonType(type, a.type);
        // A single argument is emitted bare, because SQLite's coalesce needs at least two.
        e.sql = args.size() == 1 ? args[0].sql : "coalesce(";
        for (std::size_t k = 0; args.size() > 1 && k < args.size(); ++k)
            e.sql += (k ? ", " : "") + args[k].sql;
        if (args.size() > 1) e.sql += ")";
        e.type = type;
        e.name = "coalesce";
        e.nameStrength = 2;
        return e;
    }
    if (kind == "MinMaxExpr") {
        // PostgreSQL's greatest and least skip NULLs; SQLite's max and min do not: each
        // argument stands in for a NULL one, so a NULL wins only when all are NULL.
        std::vector<Expr> args;
        for (const auto& a : b["args"]) args.push_back(expr(a, scope));
        bool greatest = b.value("op", "") == "IS_GREATEST";
        Expr e;
        std::int32_t type = unknownType;
        for (const auto& a : args) type = commonType(type, a.type);
        e.type = type;
        e.sql = greatest ? "max(" : "min(";
        for (std::size_t k = 0; k < args.size(); ++k) {
            // greatest(a, b, c) becomes max(coalesce(a,b,c), coalesce(b,a,c), coalesce(c,a,b)).
            // With a NULL, b 3 and c 5, that is max(3, 3, 5) = 5.
            std::string c = "coalesce(" + args[k].sql;
            for (std::size_t j = 0; j < args.size(); ++j)
                if (j != k) c += ", " + args[j].sql;
            e.sql += (k ? ", " : "") + (args.size() > 1 ? c + ")" : args[k].sql);
        }
        // One argument is emitted bare, because SQLite's one-argument max and min are aggregates.
        if (args.size() == 1)
            e.sql = args[0].sql;
        else
            e.sql += ")";
        e.name = greatest ? "greatest" : "least";
        e.nameStrength = 2;
        return e;
    }
    if (kind == "FuncCall") return function(b, scope);
    if (kind == "SQLValueFunction") return valueFunction(b);
    if (kind == "SubLink") return subLink(b, scope);
    if (kind == "CollateClause") {
        Expr e = expr(b["arg"], scope);
        // Only the last part of the collation name is checked. C and POSIX map to SQLite's BINARY
        // bytewise order, and an empty name gives "" and is refused.
        std::string collation = b["collname"].empty() ? "" : str(b["collname"].back());
        if (collation != "C" && collation != "POSIX")
            refuse("collation \"" + collation + "\" is not supported");
        e.sql = "(" + e.sql + ") COLLATE BINARY";
        return e;
    }
    // A parenthesised list is a SQLite row value. It gets no type, and its name keeps the default
    // strength.
    if (kind == "RowExpr") {
        Expr e;
        e.sql = "(";
        bool first = true;
        for (const auto& a : b.value("args", json::array())) {
            e.sql += (first ? "" : ", ") + expr(a, scope).sql;
            first = false;
        }
        e.sql += ")";
        e.name = "row";
        return e;
    }
    if (kind == "A_ArrayExpr") return arrayConstructor(b, scope);
    if (kind == "A_Indirection") return subscript(b, scope);
    if (kind == "SetToDefault") refuse("DEFAULT is not supported here");
    if (kind == "GroupingFunc") refuse("GROUPING is not supported");
    refuse(std::string(kind) + " expressions are not supported");
}

// A simple CASE (with arg) writes each WHEN as a value to compare; a searched CASE passes each
// through condition. The type is the common type of all branches, and text when none resolves.
Expr StatementGenerator::caseExpr(const json& b, const Scope& scope) {
    Expr e;
    e.sql = "CASE";
    if (b.contains("arg")) e.sql += " " + expr(b["arg"], scope).sql;
    std::vector<Expr> results;
    std::vector<std::string> conditions;
    for (const auto& w : b["args"]) {
        const json& when = bodyOf(w);
        conditions.push_back(b.contains("arg") ? expr(when["expr"], scope).sql
                                               : condition(when["expr"], scope));
        results.push_back(expr(when["result"], scope));
    }
    std::optional<Expr> otherwise;
    if (b.contains("defresult")) otherwise = expr(b["defresult"], scope);
    std::int32_t type = unknownType;
    for (const auto& r : results) type = commonType(type, r.type);
    if (otherwise) type = commonType(type, otherwise->type);
    int scale = -1;
    for (std::size_t k = 0; k < results.size(); ++k)
        e.sql += " WHEN " + conditions[k] + " THEN " + results[k].sql;
    if (otherwise) e.sql += " ELSE " + otherwise->sql;
    e.sql += " END";
    // Numeric branches print at their common scale only when all agree.
    if (type == T::numeric) {
        // For example, THEN 1.50 ELSE 2.25 keeps scale 2, while THEN 1.5 ELSE 2.25 drops it to -1.
        // An ELSE NULL does not disturb the scale.
        scale = results.empty() ? -1 : results[0].scale;
        for (const auto& r : results)
            if (r.scale != scale) scale = -1;
        if (otherwise && otherwise->scale != scale && !otherwise->isNull) scale = -1;
    }
    e.type = type == unknownType ? T::text : type;
    e.scale = scale;
    e.name = "case";
    e.nameStrength = 1;
    return e;
}

// Compiles the subquery with the current scope as its parent, so correlated columns resolve
// outward. EXISTS, scalar, = ANY, <> ALL and ARRAY forms are handled; the rest are refused.
Expr StatementGenerator::subLink(const json& b, const Scope& scope) {
    std::string kind = b.value("subLinkType", "");
    Query q = select(bodyOf(b["subselect"]), &scope);
    Expr e;
    if (kind == "EXISTS_SUBLINK") {
        e.sql = "EXISTS (" + q.sql + ")";
        e.type = T::boolean;
        e.name = "exists";
        e.nameStrength = 2;
        return e;
    }
    if (kind == "EXPR_SUBLINK") {
        // A scalar subquery takes its first column's type and name.
        e.sql = "(" + q.sql + ")";
        if (!q.columns.empty()) {
            e.type = q.columns[0].type;
            e.name = q.columns[0].name;
            e.nameStrength = 2;
        }
        return e;
    }
    if (kind == "ANY_SUBLINK" || kind == "ALL_SUBLINK") {
        // Without operName, as in x IN (SELECT ...), the operator is =.
        std::string op = b.contains("operName") ? str(b["operName"].back()) : "=";
        Expr left = expr(b["testexpr"], scope);
        e.type = T::boolean;
        // = ANY is exactly IN over the subquery's rows.
        if (kind == "ANY_SUBLINK" && op == "=") {
            e.sql = "(" + left.sql + ") IN (" + q.sql + ")";
            return e;
        }
        if (kind == "ALL_SUBLINK" && op == "<>") {
            // NOT IN has PostgreSQL's NULL semantics in SQLite too.
            e.sql = "(" + left.sql + ") NOT IN (" + q.sql + ")";
            return e;
        }
        refuse(std::string(kind == "ANY_SUBLINK" ? "ANY" : "ALL") + " with operator " + op +
               " is not supported");
    }
    if (kind == "ARRAY_SUBLINK") {
        // ARRAY(subquery) requires one column and a complete query. json_group_array collects that
        // column into the JSON array text used for arrays here.
        if (q.columns.size() != 1 || !q.complete)
            refuse("subquery must return only one column", "42601");
        e.type = arrayTypeOf(q.columns[0].type);
        e.name = "array";
        e.nameStrength = 2;
        e.sql =
            "(SELECT json_group_array(" + quoteName(q.columns[0].name) + ") FROM (" + q.sql + "))";
        return e;
    }
    refuse(kind + " is not supported");
}

// ---- operators ----

Expr StatementGenerator::operation(const json& b, const Scope& scope) {
    // op is the last part of the operator's name, so a schema-qualified operator resolves like a
    // bare one.
    std::string kind = b.value("kind", "");
    std::string op = b.contains("name") && !b["name"].empty() ? str(b["name"].back()) : "";
    Expr e;
    if (kind == "AEXPR_OP") {
        // Prefix operators: unary minus, plus (a no-op) and whatever mathOperator accepts with an
        // empty left side.
        if (!b.contains("lexpr")) {
            Expr r = expr(b["rexpr"], scope);
            if (op == "-") {
                // A negative literal stays a literal of its type.
                e = r;
                // An untyped literal such as -'5' is cast to numeric before negation.
                if (r.literal) e = castTo(r, {T::numeric});
                e.sql = "-(" + e.sql + ")";
                // number flips textually: "5" becomes "-5" and "-5" becomes "5".
                if (e.number)
                    e.number = e.number->front() == '-' ? e.number->substr(1) : "-" + *e.number;
                e.name = "?column?";
                e.nameStrength = 0;
                return e;
            }
            if (op == "+") return r;
            if (auto math = mathOperator(op, Expr{}, r)) return *math;
            refuse("prefix operator " + op + " is not supported", "42883");
        }
        // ~~ and ~~* are LIKE and ILIKE spelled as operators.
        if (op == "~~" || op == "!~~" || op == "~~*" || op == "!~~*")
            return like(b, scope, op.back() == '*');
        return binary(op, expr(b["lexpr"], scope), expr(b["rexpr"], scope));
    }
    if (kind == "AEXPR_DISTINCT" || kind == "AEXPR_NOT_DISTINCT") {
        Expr l = expr(b["lexpr"], scope), r = expr(b["rexpr"], scope);
        // SQLite's IS and IS NOT treat NULLs as comparable values, matching IS [NOT] DISTINCT
        // FROM. A literal beside a boolean is cast so 't' compares as 1.
        if (l.literal && r.type == T::boolean) l = castTo(l, {T::boolean});
        if (r.literal && l.type == T::boolean) r = castTo(r, {T::boolean});
        e.sql = "(" + l.sql + ")" + (kind == "AEXPR_DISTINCT" ? " IS NOT " : " IS ") + "(" + r.sql +
                ")";
        e.type = T::boolean;
        return e;
    }
    if (kind == "AEXPR_NULLIF") {
        Expr l = expr(b["lexpr"], scope), r = expr(b["rexpr"], scope);
        e.sql = "nullif(" + l.sql + ", " + r.sql + ")";
        // nullif takes its left operand's type and scale; an untyped left becomes text.
        e.type = l.type == unknownType ? T::text : l.type;
        e.scale = l.scale;
        e.name = "nullif";
        e.nameStrength = 2;
        return e;
    }
    if (kind == "AEXPR_IN") {
        Expr l = expr(b["lexpr"], scope);
        std::string list;
        for (const auto& item : itemsOf(b["rexpr"])) {
            Expr v = expr(item, scope);
            if (v.literal && l.type == T::boolean) v = castTo(v, {T::boolean});
            list += (list.empty() ? "" : ", ") + v.sql;
        }
        // The tree marks NOT IN with the operator <>.
        e.sql = "(" + l.sql + ")" + (op == "<>" ? " NOT IN (" : " IN (") + list + ")";
        e.type = T::boolean;
        return e;
    }
    if (kind == "AEXPR_LIKE") return like(b, scope, false);
    if (kind == "AEXPR_ILIKE") return like(b, scope, true);
    if (kind == "AEXPR_BETWEEN" || kind == "AEXPR_NOT_BETWEEN") {
        Expr l = expr(b["lexpr"], scope);
        const json& bounds = itemsOf(b["rexpr"]);
        // bounds.at requires both bounds to be present.
        Expr lo = expr(bounds.at(0), scope), hi = expr(bounds.at(1), scope);
        e.sql = "(" + l.sql + ")" + (kind == "AEXPR_BETWEEN" ? " BETWEEN " : " NOT BETWEEN ") +
                "(" + lo.sql + ") AND (" + hi.sql + ")";
        e.type = T::boolean;
        return e;
    }
    if (kind == "AEXPR_OP_ANY") return anyOf(op, expr(b["lexpr"], scope), expr(b["rexpr"], scope));
    // Keeps PostgreSQL's three-valued = ALL. For 2 = ALL([2,2]) the result is 1; [2,3] gives 0;
    // [2,null] gives NULL. A NULL v against a non-empty array gives NULL, and any v against an
    // empty array gives 1.
    if (kind == "AEXPR_OP_ALL" && op == "=") {
        Expr v = expr(b["lexpr"], scope), array = expr(b["rexpr"], scope);
        if (!isArray(array.type))
            refuse("op ANY/ALL (array) requires array on right side", "42809");
        if (v.literal) v = castTo(v, {elementTypeOf(array.type)});
        e.type = T::boolean;
        std::string each = "FROM json_each(" + array.sql + ")";
        e.sql = "CASE WHEN EXISTS (SELECT 1 " + each + " WHERE type <> 'null' AND value <> (" +
                v.sql + ")) THEN 0 WHEN (" + v.sql + ") IS NULL AND json_array_length(" +
                array.sql + ") > 0 THEN NULL WHEN EXISTS (SELECT 1 " + each +
                " WHERE type = 'null') THEN NULL ELSE 1 END";
        return e;
    }
    if (kind == "AEXPR_OP_ALL")
        refuse("operator " + op + (kind == "AEXPR_OP_ANY" ? " ANY" : " ALL") +
               " over an array is not supported");
    if (kind == "AEXPR_SIMILAR") {
        // The tree wraps the pattern in a call whose arguments are the pattern and an optional
        // escape. The escape defaults to backslash and must be a literal; !~ marks NOT SIMILAR TO.
        const json& call = bodyOf(b["rexpr"]);
        const json& args = call["args"];
        std::optional<std::string> escape = std::string("\\");
        if (args.size() > 1) {
            Expr esc = expr(args[1], scope);
            if (!esc.literal)
                refuse("SIMILAR TO ... ESCAPE with a computed escape is not supported");
            escape = esc.literal;
        }
        return similarTo(expr(b["lexpr"], scope), expr(args[0], scope), escape, op == "!~");
    }
    refuse(kind + " is not supported");
}

// Tries the json, array and date handlers first, then comparisons, time arithmetic, numeric
// arithmetic, ||, regex, bitwise and ->>. What remains goes to mathOperator or is refused.
Expr StatementGenerator::binary(const std::string& op, Expr l, Expr r) {
    if (auto j = jsonOperator(op, l, r)) return *j;
    if (isArray(l.type) || isArray(r.type)) return arrayOperator(op, l, r);
    if (auto date = dateOperator(op, l, r)) return *date;
    Expr e;
    auto wrap = [](const Expr& x) { return "(" + x.sql + ")"; };
    static const std::vector<std::string> comparisons = {"=", "<>", "!=", "<", ">", "<=", ">="};
    if (std::find(comparisons.begin(), comparisons.end(), op) != comparisons.end()) {
        if (l.literal && r.type == T::boolean) l = castTo(l, {T::boolean});
        if (r.literal && l.type == T::boolean) r = castTo(r, {T::boolean});
        if (l.type == intervalType || r.type == intervalType)
            refuse("comparing interval values is not supported");
        if (l.type == T::jsonb || r.type == T::jsonb || l.type == T::json || r.type == T::json)
            refuse("comparing json values is not supported");
        // != is written as SQLite's <>.
        e.sql = wrap(l) + " " + (op == "!=" ? "<>" : op) + " " + wrap(r);
        e.type = T::boolean;
        return e;
    }
    auto timeLike = [](std::int32_t t) {
        return t == T::date || t == T::timestamp || t == T::timestamptz || t == T::time ||
               t == intervalType;
    };
    if ((op == "+" || op == "-") &&
        (timeLike(l.type) || timeLike(r.type) || (l.literal && timeLike(r.type)) ||
         (r.literal && timeLike(l.type))))
        return dateArithmetic(op, std::move(l), std::move(r));
    if (op == "+" || op == "-" || op == "*" || op == "/" || op == "%") {
        // An untyped literal takes the other side's numeric type, or numeric otherwise. For int4 +
        // '3', the '3' is cast to int4.
        if (l.literal) l = castTo(l, {isNumber(r.type) ? r.type : T::numeric});
        if (r.literal) r = castTo(r, {isNumber(l.type) ? l.type : T::numeric});
        // Type 0 (unresolved) and NULL operands pass; any other non-numeric type is refused with
        // 42883.
        if ((l.type != 0 && !isNumber(l.type) && !l.isNull) ||
            (r.type != 0 && !isNumber(r.type) && !r.isNull))
            refuse("operator does not exist: " + typeDisplayName(l.type) + " " + op + " " +
                       typeDisplayName(r.type),
                   "42883");
        e.type = commonType(l.type, r.type);
        // Beside a NULL operand, the result takes the other side's type.
        if (l.isNull || r.isNull) e.type = l.isNull ? r.type : l.type;
        e.inexact = l.inexact || r.inexact;
        if (op == "+" || op == "-" || op == "*") {
            // Multiplication adds scales and addition or subtraction takes the larger. 1.25 * 2.5
            // gets scale 3, and 1.25 + 2.5 gets scale 2.
            if (l.scale >= 0 && r.scale >= 0)
                e.scale = op == "*" ? l.scale + r.scale : std::max(l.scale, r.scale);
            e.sql = wrap(l) + " " + op + " " + wrap(r);
            // numeric arithmetic is exact: rounded to its scale, 0.1 + 0.2 is 0.3.
            if (e.type == T::numeric && e.scale >= 0 && e.scale <= 15)
                e.sql = "round(" + e.sql + ", " + std::to_string(e.scale) + ")";
            // Integers overflow as PostgreSQL's do: an error, not a wider number.
            if (isInteger(e.type)) {
                // SQLite turns integer overflow into a REAL, so bigint checks the result's typeof.
                // int2 and int4 check their ranges: for int4, 2147483647 + 1 falls outside and
                // raises 22003 'integer out of range'.
                std::string range = e.type == T::int2   ? "-32768 AND 32767"
                                    : e.type == T::int4 ? "-2147483648 AND 2147483647"
                                                        : "";
                std::string name = e.type == T::int2   ? "smallint"
                                   : e.type == T::int4 ? "integer"
                                                       : "bigint";
                std::string bad = range.empty() ? "typeof(" + e.sql + ") = 'real'"
                                                : "(" + e.sql + ") NOT BETWEEN " + range;
                e.sql = "CASE WHEN " + bad + " THEN " +
                        TranslatedFailure::raise("22003", name + " out of range") + " ELSE " +
                        e.sql + " END";
            }
            return e;
        }
        // Numeric division and remainder go to numericDivision.
        if (e.type == T::numeric) return numericDivision(op, std::move(l), std::move(r));
        // Division and remainder by zero fail as in PostgreSQL, instead of SQLite's NULL.
        std::string quotient = wrap(l) + " " + op + " " + wrap(r);
        if (e.type == T::float8 || e.type == T::float4) {
            // The left side is cast to REAL so SQLite does not truncate; 7 / 2 as float8 gives
            // 3.5, not 3.
            quotient = "CAST(" + l.sql + " AS REAL) " + op + " " + wrap(r);
            if (op == "%")
                refuse("operator does not exist: double precision % double precision", "42883");
        }
        // The zero check is skipped only for a literal made of digits and dots with at least one
        // non-zero digit. For example, "2" skips it, while "0.0" and "-(2)" keep it.
        bool nonZeroConstant = !r.sql.empty() &&
                               r.sql.find_first_not_of("0123456789.") == std::string::npos &&
                               r.sql.find_first_not_of("0.") != std::string::npos;
        e.sql = nonZeroConstant ? quotient
                                : "CASE WHEN " + wrap(r) + " = 0 THEN " +
                                      TranslatedFailure::raise("22012", "division by zero") +
                                      " ELSE " + quotient + " END";
        // Integer quotients and remainders have scale 0.
        if (isInteger(e.type)) e.scale = 0;
        return e;
    }
    if (op == "||") {
        if (l.type == T::jsonb || r.type == T::jsonb) return jsonbConcat(l, r);
        if (l.type == T::json || r.type == T::json)
            refuse("operator does not exist: json || json", "42883");
        // A boolean is written as its cast to text writes it here.
        auto text = [&](const Expr& x) {
            return x.type == T::boolean ? "CASE WHEN (" + x.sql + ") IS NULL THEN NULL WHEN (" +
                                              x.sql + ") THEN 'true' ELSE 'false' END"
                                        : asText(x);
        };
        // Other values are written as asText writes them, for example numeric at its scale.
        e.sql = "(" + text(l) + ") || (" + text(r) + ")";
        e.type = T::text;
        return e;
    }
    if (op == "~" || op == "!~" || op == "~*" || op == "!~*") return regexMatch(op, l, r);
    // SQLite has the same bitwise operators. The result takes the operands' common type.
    if (op == "&" || op == "|" || op == "<<" || op == ">>") {
        e.sql = wrap(l) + " " + op + " " + wrap(r);
        e.type = commonType(l.type, r.type);
        return e;
    }
    if (op == "->>") {
        // The left side must be json, jsonb, textual or of unresolved type 0.
        if (l.type != 0 && l.type != T::json && l.type != T::jsonb && !isTextual(l.type))
            refuse("operator does not exist: " + typeDisplayName(l.type) + " ->> " +
                       typeDisplayName(r.type),
                   "42883");
        std::string path;
        if (r.literal) {
            std::string key;
            // Quotes and backslashes in the key are escaped for the JSON path, so the key a"b
            // becomes $."a\"b".
            for (char c : *r.literal) {
                if (c == '"' || c == '\\') key += '\\';
                key += c;
            }
            path = quoteLiteral("$.\"" + key + "\"");
        } else if (r.number && isInteger(r.type) && r.number->front() != '-') {
            path = quoteLiteral("$[" + *r.number + "]");
        } else {
            refuse("->> with a computed key is not supported");
        }
        // Scalars as PostgreSQL writes them; objects, arrays and decimals would be written
        // otherwise by SQLite and are refused when met.
        std::string value = "json_extract(" + l.sql + ", " + path + ")";
        // A missing key and JSON null both give NULL. Booleans and integers become text, strings
        // are returned as they are, and any other JSON type raises 0A000 at run time.
        e.sql = "CASE coalesce(json_type(" + l.sql + ", " + path +
                "), 'missing') WHEN 'missing' THEN NULL WHEN 'null' THEN NULL WHEN 'true' THEN "
                "'true' WHEN 'false' THEN 'false' WHEN 'text' THEN " +
                value + " WHEN 'integer' THEN CAST(" + value + " AS TEXT) ELSE " +
                TranslatedFailure::raise("0A000",
                                         "->> of an object, array or decimal is not supported") +
                " END";
        e.type = T::text;
        return e;
    }
    if (op == "->>" || op == "->" || op == "#>" || op == "#>>" || op == "@>" || op == "<@" ||
        op == "?" || op == "?|" || op == "?&")
        refuse("json operator " + op + " is not supported");
    // Operators not matched above get a last try through mathOperator before refuse with 42883.
    if (auto math = mathOperator(op, l, r)) return *math;
    refuse("operator " + op + " is not supported", "42883");
}

// ---- LIKE and ILIKE ----

Expr StatementGenerator::like(const json& b, const Scope& scope, bool caseless) {
    // A leading ! in the operator name marks NOT LIKE or NOT ILIKE.
    std::string op = str(b["name"].back());
    bool negated = op.rfind("!", 0) == 0;
    Expr value = expr(b["lexpr"], scope);
    const json* patternNode = &b["rexpr"];
    std::optional<std::string> escape = std::string("\\");
    // An ESCAPE clause arrives as like_escape(pattern, escape). The escape must be a literal of at
    // most one character, and an empty escape turns escaping off.
    if (kindOf(*patternNode) == "FuncCall" &&
        str(bodyOf(*patternNode)["funcname"].back()) == "like_escape") {
        const json& args = bodyOf(*patternNode)["args"];
        Expr esc = expr(args[1], scope);
        if (!esc.literal || esc.literal->size() > 1)
            refuse("LIKE ... ESCAPE with a computed escape is not supported");
        escape = esc.literal->empty() ? std::nullopt : std::optional(*esc.literal);
        patternNode = &args[0];
    }
    Expr pattern = expr(*patternNode, scope);
    Expr e;
    e.type = T::boolean;
    // Case-sensitive LIKE is rewritten as GLOB through likeToGlob, which is why the pattern must
    // be known when translating.
    if (!caseless) {
        // SQLite's LIKE ignores the case of ASCII letters; GLOB is case-sensitive.
        if (!pattern.literal) refuse("LIKE with a computed pattern is not supported");
        e.sql = "(" + value.sql + ")" + (negated ? " NOT GLOB " : " GLOB ") +
                quoteLiteral(likeToGlob(*pattern.literal, escape));
        return e;
    }
    // ILIKE is SQLite's LIKE, which folds only ASCII: a value or pattern with other letters
    // is refused when it is met rather than compared wrongly.
    std::string nonASCII = "'*[^' || char(1) || '-' || char(127) || ']*'";
    // The ESCAPE clause is emitted only when an escape character is in force.
    std::string esc = escape ? " ESCAPE " + quoteLiteral(*escape) : "";
    if (pattern.literal) {
        // Literal patterns are checked now; computed patterns are checked at run time by the
        // second GLOB below.
        for (unsigned char c : *pattern.literal)
            if (c >= 0x80) refuse("ILIKE with a pattern that is not ASCII is not supported");
    }
    std::string test =
        "(" + value.sql + ")" + (negated ? " NOT LIKE " : " LIKE ") + "(" + pattern.sql + ")" + esc;
    // The non-ASCII test runs before LIKE, so such text raises 0A000 instead of comparing with
    // SQLite's ASCII-only case folding.
    e.sql = "CASE WHEN (" + value.sql + ") GLOB " + nonASCII +
            (pattern.literal ? "" : " OR (" + pattern.sql + ") GLOB " + nonASCII) + " THEN " +
            TranslatedFailure::raise("0A000", "ILIKE on text that is not ASCII is not supported") +
            " ELSE " + test + " END";
    return e;
}

} // namespace quillhaven::translated
