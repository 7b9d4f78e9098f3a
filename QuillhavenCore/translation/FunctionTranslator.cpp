// Function calls: PostgreSQL's functions written with the stock sqlite3 shell's built-ins,
// typed as PostgreSQL types their results; a function without a faithful form is refused.

#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"

#include <functional>
#include <map>
#include <set>

namespace quillhaven::translated {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;
namespace T = PGTypeOID;

namespace {

// Translates PostgreSQL function-call parse nodes (JSON) into SQLite expressions, each an Expr
// holding SQL text, a PostgreSQL type OID, a scale and an inexact flag. function() is the
// dispatcher. It checks the schema qualifier and VARIADIC, tries wholeRowJson, and translates the
// arguments with expr(). It then tries, in order, the aggregate and window table,
// collectingAggregate, the regex and string helpers, the scalar lambda table, dateFunction, the
// inline cases (round, concat, pg_typeof, date_trunc, extract), the array, JSON, scalar and math
// helpers, and finally SQLite passthrough. valueFunction covers CURRENT_DATE-style value
// functions, and windowSpec renders OVER clauses for the aggregates. Calls that cannot be written
// faithfully go to refuse with a message and, where given, a SQLSTATE.
std::string list(const std::vector<Expr>& args, std::size_t from = 0) {
    std::string out;
    // Joins the SQL of args[from] onward with ", "; when from is at or past the end the result is
    // "", so a zero-argument call renders as "name()".
    for (std::size_t k = from; k < args.size(); ++k) out += (k > from ? ", " : "") + args[k].sql;
    return out;
}

// Maps unknownType to text and returns any other type unchanged; abs, round and the aggregates
// read their first argument's type through it, so an unknown-typed argument is treated as text.
std::int32_t resolved(std::int32_t type) {
    return type == unknownType ? T::text : type;
}

// Texts built with SQLite's string functions: n copies of s.
std::string repeated(const std::string& s, const std::string& n) {
    // zeroblob(n) is n zero bytes, and hex turns them into n copies of "00"; replace then swaps
    // each "00" for s. For example, n = 3 and s = 'ab' gives '000000' and then 'ababab'. max(n, 0)
    // turns a negative count into an empty string instead of an error.
    return "replace(hex(zeroblob(max(" + n + ", 0))), '00', " + s + ")";
}

} // namespace

// Bounds are inclusive: arity(name, a, 2, 3) accepts two or three arguments. Any other count is
// refused with 42883, the code PostgreSQL reports for a function with no matching signature.
void arity(const std::string& name, const std::vector<Expr>& args, std::size_t low,
           std::size_t high) {
    if (args.size() < low || args.size() > high)
        refuse("function " + name + " with " + std::to_string(args.size()) +
                   " arguments does not exist",
               "42883");
}

// Builds a result carrying its own column name at name strength 2, the same strength that
// function() and valueFunction() give their results.
Expr namedResult(const std::string& name, std::int32_t type, std::string sql) {
    Expr e;
    e.name = name;
    e.nameStrength = 2;
    e.type = type;
    e.sql = std::move(sql);
    return e;
}

// A reference to a named window (refname), or a bare name with no PARTITION or ORDER clause, is
// written as the quoted name. A refname that also carries a frame becomes "(name frame)". Every
// other spec is built out of its clauses below.
std::string StatementGenerator::windowSpec(const json& w, const Scope& scope) {
    std::string frame = frameClause(w, scope);
    if (w.contains("refname") ||
        (w.contains("name") && !w.contains("partitionClause") && !w.contains("orderClause")))
        return frame.empty() || !w.contains("refname")
                   ? quoteName(w.value("refname", w.value("name", "")))
                   : "(" + quoteName(w["refname"].get<std::string>()) + " " + frame + ")";
    // out.size() > 1 tells whether anything follows the "(" yet, so separators are added only
    // between clauses. Partition a with order b gives "(PARTITION BY a ORDER BY b)", and a spec
    // with no clauses gives "()".
    std::string out = "(";
    if (w.contains("partitionClause")) {
        out += "PARTITION BY ";
        bool first = true;
        for (const auto& p : w["partitionClause"]) {
            out += (first ? "" : ", ") + expr(p, scope).sql;
            first = false;
        }
    }
    if (w.contains("orderClause")) {
        if (out.size() > 1) out += " ";
        out += "ORDER BY " + orderBy(w["orderClause"], scope);
    }
    if (!frame.empty()) out += (out.size() > 1 ? " " : "") + frame;
    return out + ")";
}

// Maps the parser's SVFOP_ op codes to SQLite expressions evaluated at 'now', which SQLite reads
// as UTC; the result name mirrors the keyword PostgreSQL uses as the column name.
Expr StatementGenerator::valueFunction(const json& b) {
    std::string op = b.value("op", "");
    Expr e;
    e.nameStrength = 2;
    if (op == "SVFOP_CURRENT_DATE") {
        e.sql = "date('now')";
        e.type = T::date;
        e.name = "current_date";
        return e;
    }
    if (op == "SVFOP_CURRENT_TIMESTAMP" || op == "SVFOP_LOCALTIMESTAMP") {
        bool local = op == "SVFOP_LOCALTIMESTAMP";
        // %f writes seconds with three decimals; stripping zeros and then a bare point gives
        // '12:00:05.120' -> '12:00:05.12' and '12:00:05.000' -> '12:00:05'. The point stops the
        // first rtrim, so integer seconds keep their zeros.
        e.sql = "rtrim(rtrim(strftime('%Y-%m-%d %H:%M:%f', 'now'), '0'), '.')";
        // current_timestamp gains the '+00' offset because the value is UTC and typed timestamptz;
        // localtimestamp stays a plain timestamp without an offset.
        if (!local) e.sql = "(" + e.sql + ") || '+00'";
        e.type = local ? T::timestamp : T::timestamptz;
        e.name = local ? "localtimestamp" : "current_timestamp";
        return e;
    }
    if (op == "SVFOP_CURRENT_USER" || op == "SVFOP_SESSION_USER" || op == "SVFOP_USER" ||
        op == "SVFOP_CURRENT_ROLE") {
        // The role every session runs as (session_authorization).
        e.sql = "'sqlite'";
        e.type = T::name;
        e.name = op == "SVFOP_SESSION_USER"   ? "session_user"
                 : op == "SVFOP_CURRENT_ROLE" ? "current_role"
                                              : "current_user";
        return e;
    }
    // substr(6) drops the six-character "SVFOP_" prefix, so SVFOP_CURRENT_TIME is reported as
    // "current_time is not supported".
    refuse(text::toLowerASCII(op.substr(6)) + " is not supported");
}

Expr StatementGenerator::function(const json& b, const Scope& scope) {
    const json& names = b["funcname"];
    // A schema-qualified name is accepted only for pg_catalog or public; any other schema is
    // refused as an undefined function (42883).
    if (names.size() == 2 && str(names[0]) != "pg_catalog" && str(names[0]) != "public")
        refuse("function " + str(names[0]) + "." + str(names[1]) + " does not exist", "42883");
    // The last name part, lowercased, is the key for every lookup that follows.
    std::string name = text::toLowerASCII(str(names.back()));
    if (b.value("func_variadic", false)) refuse("VARIADIC arguments are not supported");
    // wholeRowJson gets the first look, before any argument is translated.
    if (auto row = wholeRowJson(name, b, scope)) return *row;
    std::vector<Expr> args;
    for (const auto& a : b.value("args", json::array())) args.push_back(expr(a, scope));
    const bool star = b.value("agg_star", false), distinct = b.value("agg_distinct", false);
    Expr e;
    e.name = name;
    e.nameStrength = 2;
    // Renders the call with the DISTINCT and * modifiers: count(DISTINCT x) becomes
    // "count(DISTINCT x)", and count(*) becomes "count(*)".
    auto call = [&](const std::string& sqliteName) {
        return sqliteName + "(" + (distinct ? "DISTINCT " : "") + (star ? "*" : list(args)) + ")";
    };

    // Aggregates and window functions.
    static const std::map<std::string, int> aggregates = {
        {"count", 0},        {"sum", 0},         {"avg", 0},        {"min", 0},
        {"max", 0},          {"string_agg", 0},  {"bool_and", 0},   {"bool_or", 0},
        {"every", 0},        {"row_number", 1},  {"rank", 1},       {"dense_rank", 1},
        {"percent_rank", 1}, {"cume_dist", 1},   {"ntile", 1},      {"lag", 1},
        {"lead", 1},         {"first_value", 1}, {"last_value", 1}, {"nth_value", 1}};
    auto aggregate = aggregates.find(name);
    // min and max with several arguments and no OVER are not aggregates. For example, max(a, b)
    // skips this block and can reach SQLite's scalar min/max through the passthrough set at the
    // end.
    if (aggregate != aggregates.end() &&
        !((name == "min" || name == "max") && args.size() > 1 && !b.contains("over"))) {
        if (aggregate->second == 1 && !b.contains("over"))
            refuse("window function " + name + " requires an OVER clause", "42809");
        std::string filter;
        if (b.contains("agg_filter"))
            filter = " FILTER (WHERE " + condition(b["agg_filter"], scope) + ")";
        std::string over;
        if (b.contains("over")) over = " OVER " + windowSpec(b["over"], scope);
        // argType is 0 when there are no arguments, as with count(*) or rank(); otherwise it is
        // the first argument's type, with unknown read as text.
        std::int32_t argType = args.empty() ? 0 : resolved(args[0].type);
        if (name == "count") {
            e.type = T::int8;
            e.sql = call("count");
        } else if (name == "sum") {
            arity(name, args, 1, 1);
            // The result type widens as in PostgreSQL: int2 and int4 sum to int8, int8 sums to
            // numeric at scale 0, and every other type keeps its own, with numeric keeping its
            // argument's scale.
            e.type = argType == T::int2 || argType == T::int4 ? T::int8
                     : argType == T::int8                     ? T::numeric
                                                              : argType;
            if (argType == T::int8) e.scale = 0;
            if (argType == T::numeric) e.scale = args[0].scale;
            // A type of 0, meaning no declared type, passes this check; any other non-number
            // except interval is refused as undefined.
            if (argType != 0 && !isNumber(argType) && argType != intervalType)
                refuse("function sum(" + typeDisplayName(argType) + ") does not exist", "42883");
            if (argType == intervalType) refuse("sum of intervals is not supported");
            e.sql = call("sum");
        } else if (name == "avg") {
            arity(name, args, 1, 1);
            if (argType == T::float8 || argType == T::float4) {
                e.type = T::float8;
                e.sql = call("avg");
            } else {
                // PostgreSQL's avg of integers and numerics is a numeric whose digits follow
                // from the values; SQLite's double can be compared with, not shown.
                e.type = T::numeric;
                // Marked inexact because SQLite returns a double; the block after the FILTER/OVER
                // step may add an exact quotient.
                e.inexact = true;
                e.sql = call("avg");
            }
        } else if (name == "min" || name == "max") {
            arity(name, args, 1, 1);
            e.type = argType;
            e.scale = args[0].scale;
            // PostgreSQL has no min or max over boolean, so the call is refused as an undefined
            // function.
            if (argType == T::boolean)
                refuse("function " + name + "(boolean) does not exist", "42883");
            e.sql = call(name);
        } else if (name == "bool_and" || name == "every" || name == "bool_or") {
            arity(name, args, 1, 1);
            e.type = T::boolean;
            // Booleans are stored as 0 and 1, so min is 1 only when every value is 1 and max is 1
            // when any value is; both skip NULLs, as bool_and and bool_or do.
            e.sql = (name == "bool_or" ? "max(" : "min(") + args[0].sql + ")";
        } else if (name == "string_agg") {
            arity(name, args, 2, 2);
            e.type = T::text;
            std::string order;
            if (b.contains("agg_order")) {
                // An ORDER BY inside an aggregate call is used only when the target's sqlite3
                // supports it, as the refusal message states.
                if (!target_.has(SQLiteVersion::aggregateOrderBy))
                    refuse("string_agg with ORDER BY needs sqlite3 3.44 or later");
                order = " ORDER BY " + orderBy(b["agg_order"], scope);
            }
            // The value goes through asText, the conversion concat also uses, and args[1] becomes
            // group_concat's separator; any ORDER BY goes inside the parentheses.
            e.sql = std::string("group_concat(") + (distinct ? "DISTINCT " : "") + asText(args[0]) +
                    ", " + args[1].sql + order + ")";
            if (distinct) refuse("string_agg(DISTINCT ...) is not supported");
        } else if (name == "row_number" || name == "rank" || name == "dense_rank") {
            // Ranking functions take no arguments, so they render as bare "name()".
            e.type = T::int8;
            e.sql = name + "()";
        } else if (name == "percent_rank" || name == "cume_dist") {
            e.type = T::float8;
            e.sql = name + "()";
        } else if (name == "ntile") {
            e.type = T::int4;
            e.sql = call("ntile");
        } else {
            // lag, lead, first_value, last_value and nth_value return values of their first
            // argument, so they inherit its type, scale and inexact flag.
            e.type = argType;
            e.scale = args.empty() ? -1 : args[0].scale;
            e.inexact = !args.empty() && args[0].inexact;
            // lag and lead's default may print at another scale than the column's values.
            if ((name == "lag" || name == "lead") && args.size() == 3 &&
                args[2].scale != args[0].scale && argType == T::numeric) {
                e.inexact = true;
                e.scale = -1;
            }
            e.sql = call(name);
        }
        // min, max and sum pass their argument's inexactness through, so an approximated input is
        // never reported as exact.
        if (name == "min" || name == "max" || name == "sum")
            e.inexact = !args.empty() && args[0].inexact;
        // For count, sum, min and max an aggregate ORDER BY is accepted but never written into the
        // SQL.
        if (b.contains("agg_order") && name != "string_agg" && name != "count" && name != "sum" &&
            name != "min" && name != "max")
            refuse(name + " with ORDER BY is not supported");
        // FILTER must precede OVER in SQL, as in "sum(x) FILTER (WHERE c) OVER (…)".
        e.sql += filter + over;
        if (name == "avg" && e.inexact) {
            // Exact as a sum of the digits and a count, when the values' scale is known.
            int scale = isInteger(argType) ? 0 : args[0].scale;
            // When the argument is integer or exact numeric with a scale from 0 to 9, avg also
            // records a Quotient. Its numerator is the sum of the values scaled by scaledInteger,
            // and its denominator is the count of non-NULL values. Both carry the same DISTINCT,
            // FILTER and OVER as the avg, so they cover exactly the same rows.
            if ((isInteger(argType) || argType == T::numeric) && !args[0].inexact && scale >= 0 &&
                scale <= 9) {
                std::string d = distinct ? "DISTINCT " : "";
                e.quotient =
                    Quotient{"sum(" + d + scaledInteger(args[0], scale) + ")" + filter + over,
                             "count(" + d + args[0].sql + ")" + filter + over, scale, 0};
            }
        }
        // Numeric results with a known scale from 0 to 15 are rounded to that scale to remove
        // binary double noise: a sum of 0.1 and 0.2 at scale 1 reads back as 0.3. Scale -1
        // (unknown) and larger scales are left untouched.
        if (e.type == T::numeric && e.scale >= 0 && e.scale <= 15)
            e.sql = "round(" + e.sql + ", " + std::to_string(e.scale) + ")";
        return e;
    }
    // collectingAggregate is tried for names the table above did not take.
    if (auto collected = collectingAggregate(name, b, args, scope)) return *collected;
    if (b.contains("over")) refuse("window function " + name + " is not supported");
    // From here on only plain scalar functions remain, so ORDER BY, FILTER, DISTINCT or * inside
    // the call is refused with 42809.
    if (b.contains("agg_order") || b.contains("agg_filter") || distinct || star)
        refuse("function " + name + " is not an aggregate here", "42809");

    // Each entry checks its argument count, then writes SQL and a type into e, which already
    // carries the function's name. The map is built once, as a static.
    static const std::map<std::string, std::function<void(Expr&, std::vector<Expr>&)>> scalar = {
        {"lower",
         [](Expr& e, std::vector<Expr>& a) {
             arity("lower", a, 1, 1);
             // SQLite folds only ASCII letters: other letters are refused when met.
             e.sql = "CASE WHEN (" + a[0].sql + ") GLOB '*[^' || char(1) || '-' || char(127) || "
                     "']*' THEN " +
                     TranslatedFailure::raise("0A000",
                                              "lower on text that is not ASCII is not supported") +
                     " ELSE lower(" + a[0].sql + ") END";
             e.type = T::text;
         }},
        {"upper",
         [](Expr& e, std::vector<Expr>& a) {
             arity("upper", a, 1, 1);
             // Same ASCII guard as lower, with its own message.
             e.sql = "CASE WHEN (" + a[0].sql + ") GLOB '*[^' || char(1) || '-' || char(127) || "
                     "']*' THEN " +
                     TranslatedFailure::raise("0A000",
                                              "upper on text that is not ASCII is not supported") +
                     " ELSE upper(" + a[0].sql + ") END";
             e.type = T::text;
         }},
        {"length", [](Expr& e, std::vector<Expr>& a) {
             arity("length", a, 1, 1);
             // SQLite's length counts characters of a text value, so char_length and
             // character_length below share this form.
             e.sql = "length(" + a[0].sql + ")";
             e.type = T::int4;
         }},
        {"char_length", [](Expr& e, std::vector<Expr>& a) {
             arity("char_length", a, 1, 1);
             e.sql = "length(" + a[0].sql + ")";
             e.type = T::int4;
         }},
        {"character_length", [](Expr& e, std::vector<Expr>& a) {
             arity("character_length", a, 1, 1);
             e.sql = "length(" + a[0].sql + ")";
             e.type = T::int4;
         }},
        {"octet_length", [](Expr& e, std::vector<Expr>& a) {
             arity("octet_length", a, 1, 1);
             // Casting to BLOB makes length count bytes in the database's text encoding; under
             // UTF-8, 'é' gives 2.
             e.sql = "length(CAST(" + a[0].sql + " AS BLOB))";
             e.type = T::int4;
         }},
        {"position", [](Expr& e, std::vector<Expr>& a) {
             arity("position", a, 2, 2);
             // instr is 1-based and returns 0 when the substring is absent, which matches strpos
             // and position.
             e.sql = "instr(" + a[0].sql + ", " + a[1].sql + ")";
             e.type = T::int4;
         }},
        {"strpos", [](Expr& e, std::vector<Expr>& a) {
             arity("strpos", a, 2, 2);
             e.sql = "instr(" + a[0].sql + ", " + a[1].sql + ")";
             e.type = T::int4;
         }},
        {"substring", [](Expr& e, std::vector<Expr>& a) {
             arity("substring", a, 2, 3);
             // A non-integer second argument means the pattern form of substring, which has no
             // SQLite equivalent here.
             if (!isInteger(a[1].type))
                 refuse("substring with a regular expression is not supported");
             e.sql = "substr(" + list(a) + ")";
             // SQLite's substr takes characters before the start when given a negative length, so
             // a negative length raises 22011 instead, as PostgreSQL does.
             if (a.size() == 3)
                 e.sql = "CASE WHEN (" + a[2].sql + ") < 0 THEN " +
                         TranslatedFailure::raise("22011", "negative substring length not allowed") +
                         " ELSE " + e.sql + " END";
             e.type = T::text;
         }},
        {"substr", [](Expr& e, std::vector<Expr>& a) {
             arity("substr", a, 2, 3);
             e.sql = "substr(" + list(a) + ")";
             e.type = T::text;
         }},
        {"replace", [](Expr& e, std::vector<Expr>& a) {
             arity("replace", a, 3, 3);
             e.sql = "replace(" + list(a) + ")";
             e.type = T::text;
         }},
        {"btrim", [](Expr& e, std::vector<Expr>& a) {
             arity("btrim", a, 1, 2);
             // Like btrim, SQLite's trim treats its optional second argument as a set of
             // characters to strip from both ends.
             e.sql = "trim(" + list(a) + ")";
             e.type = T::text;
         }},
        {"ltrim", [](Expr& e, std::vector<Expr>& a) {
             arity("ltrim", a, 1, 2);
             e.sql = "ltrim(" + list(a) + ")";
             e.type = T::text;
         }},
        {"rtrim", [](Expr& e, std::vector<Expr>& a) {
             arity("rtrim", a, 1, 2);
             e.sql = "rtrim(" + list(a) + ")";
             e.type = T::text;
         }},
        {"left", [](Expr& e, std::vector<Expr>& a) {
             arity("left", a, 2, 2);
             // A non-negative n takes the first n characters. A negative n drops the last -n:
             // left('hello', -2) is substr('hello', 1, 3) = 'hel', and left('hi', -5) clamps to
             // length 0, giving ''.
             e.sql = "CASE WHEN (" + a[1].sql + ") >= 0 THEN substr(" + a[0].sql + ", 1, " +
                     a[1].sql + ") ELSE substr(" + a[0].sql + ", 1, max(length(" + a[0].sql +
                     ") + (" + a[1].sql + "), 0)) END";
             e.type = T::text;
         }},
        {"right", [](Expr& e, std::vector<Expr>& a) {
             arity("right", a, 2, 2);
             // right('hello', 2) is substr('hello', -2) = 'lo', and right('hello', -2) is
             // substr('hello', 3) = 'llo'. Zero needs its own branch because substr(s, -0) would
             // return the whole string.
             e.sql = "CASE WHEN (" + a[1].sql + ") = 0 THEN '' WHEN (" + a[1].sql +
                     ") > 0 THEN substr(" + a[0].sql + ", -(" + a[1].sql + ")) ELSE substr(" +
                     a[0].sql + ", 1 - (" + a[1].sql + ")) END";
             e.type = T::text;
         }},
        {"repeat", [](Expr& e, std::vector<Expr>& a) {
             arity("repeat", a, 2, 2);
             e.sql = repeated(a[0].sql, a[1].sql);
             e.type = T::text;
         }},
        {"lpad", [](Expr& e, std::vector<Expr>& a) {
             arity("lpad", a, 2, 3);
             // With no third argument the fill is a single space.
             std::string s = a[0].sql, n = a[1].sql, fill = a.size() > 2 ? a[2].sql : "' '";
             // Text already at least n long is cut to n, with max(n, 0) turning a negative n into
             // ''. An empty fill leaves the text unchanged. Otherwise fill is repeated n times,
             // which is always enough for a non-empty fill, cut to n - length(s) and put in front:
             // lpad('7', 3, '0') gives '00' || '7' = '007'.
             e.sql = "CASE WHEN length(" + s + ") >= (" + n + ") THEN substr(" + s + ", 1, max(" +
                     n + ", 0)) WHEN length(" + fill + ") = 0 THEN " + s + " ELSE substr(" +
                     repeated(fill, n) + ", 1, (" + n + ") - length(" + s + ")) || " + s + " END";
             e.type = T::text;
         }},
        {"rpad", [](Expr& e, std::vector<Expr>& a) {
             arity("rpad", a, 2, 3);
             std::string s = a[0].sql, n = a[1].sql, fill = a.size() > 2 ? a[2].sql : "' '";
             // Same rules as lpad with the padding appended: rpad('ab', 5, 'xy') cuts 'xyxyxyxyxy'
             // to 'xyx' and gives 'abxyx'.
             e.sql = "CASE WHEN length(" + s + ") >= (" + n + ") THEN substr(" + s + ", 1, max(" +
                     n + ", 0)) WHEN length(" + fill + ") = 0 THEN " + s + " ELSE " + s +
                     " || substr(" + repeated(fill, n) + ", 1, (" + n + ") - length(" + s +
                     ")) END";
             e.type = T::text;
         }},
        {"chr", [](Expr& e, std::vector<Expr>& a) {
             arity("chr", a, 1, 1);
             // Code 0 raises 54000 as PostgreSQL does; any other code point becomes a character
             // through char().
             e.sql = "CASE WHEN (" + a[0].sql + ") = 0 THEN " +
                     TranslatedFailure::raise("54000", "null character not permitted") +
                     " ELSE char(" + a[0].sql + ") END";
             e.type = T::text;
         }},
        {"ascii", [](Expr& e, std::vector<Expr>& a) {
             arity("ascii", a, 1, 1);
             // unicode('') is NULL in SQLite, while ascii('') is 0. The CASE turns the empty-text
             // NULL into 0 but keeps NULL when the input itself is NULL.
             e.sql = "coalesce(unicode(" + a[0].sql + "), CASE WHEN (" + a[0].sql +
                     ") IS NULL THEN NULL ELSE 0 END)";
             e.type = T::int4;
         }},
        {"abs", [](Expr& e, std::vector<Expr>& a) {
             arity("abs", a, 1, 1);
             e.sql = "abs(" + a[0].sql + ")";
             // abs keeps its argument's type, with unknown read as text, and its scale.
             e.type = resolved(a[0].type);
             e.scale = a[0].scale;
         }},
        {"random", [](Expr& e, std::vector<Expr>& a) {
             arity("random", a, 0, 0);
             // 53 random bits over 2^53: a double in [0, 1), as PostgreSQL's.
             e.sql = "((random() & 9007199254740991) / 9007199254740992.0)";
             e.type = T::float8;
         }},
        {"now", [](Expr& e, std::vector<Expr>& a) {
             arity("now", a, 0, 0);
             // Same text as current_timestamp: UTC with trailing fractional zeros trimmed and
             // '+00' appended.
             e.sql = "(rtrim(rtrim(strftime('%Y-%m-%d %H:%M:%f', 'now'), '0'), '.') || '+00')";
             e.type = T::timestamptz;
         }},
        {"gen_random_uuid", [](Expr& e, std::vector<Expr>& a) {
             arity("gen_random_uuid", a, 0, 0);
             // Groups of 8-4-4-4-12 hex digits. The third group starts with '4' and the fourth
             // with one of 8, 9, a or b, the version-4 and variant marks. substr(…, 2) keeps 3 of
             // 4 hex digits so each marked group stays four long, and lower() gives lowercase
             // letters.
             e.sql = "lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || "
                     "substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + (abs(random()) "
                     "% 4), 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))";
             e.type = T::uuid;
         }},
    };
    // regexFunction and stringFunction run before the scalar table, so any name they return an
    // Expr for never reaches a table entry.
    if (auto built = regexFunction(name, args)) return *built;
    if (auto built = stringFunction(name, args)) return *built;
    if (auto found = scalar.find(name); found != scalar.end()) {
        found->second(e, args);
        return e;
    }
    if (auto date = dateFunction(name, args)) return *date;
    if (name == "round") {
        arity(name, args, 1, 2);
        std::int32_t t = resolved(args[0].type);
        if (args.size() == 2) {
            // The scale must be a literal number, whose text args[1].number holds and stoi parses.
            if (!args[1].number) refuse("round with a computed scale is not supported");
            int scale = std::stoi(*args[1].number);
            // PostgreSQL has no round(double precision, integer), so the call is refused as
            // undefined.
            if (t == T::float8 || t == T::float4)
                refuse("function round(double precision, integer) does not exist", "42883");
            e.type = T::numeric;
            e.scale = std::max(scale, 0);
            // Rounded to a scale, an approximated numeric has PostgreSQL's digits again.
            e.sql = "round(" + args[0].sql + ", " + std::to_string(std::max(scale, 0)) + ")";
            // A negative scale divides by a power of ten, rounds and multiplies back: round(1250,
            // -2) uses unit "100", round(12.5) = 13, then 1300. The limit of -18 keeps the unit,
            // 10^18, within SQLite's 64-bit integers. The result's scale is recorded as 0.
            if (scale < 0 && scale >= -18) {
                // Rounded to tens, hundreds ...: half away from zero, as numeric rounds.
                std::string unit = "1" + std::string(static_cast<std::size_t>(-scale), '0');
                e.sql = "CAST(round((" + args[0].sql + ") / " + unit + ".0) AS INTEGER) * " + unit;
            } else if (scale < 0) {
                refuse("round to a scale below -18 is not supported");
            }
            return e;
        }
        if (t == T::float8 || t == T::float4) {
            // float8 rounds half to even.
            const std::string& x = args[0].sql;
            e.type = T::float8;
            // CAST to INTEGER truncates toward zero, so x minus it is the fraction. At exactly
            // ±0.5 the result is trunc + trunc % 2: 2.5 -> 2, 3.5 -> 4, -2.5 -> -2, -3.5 -> -3 +
            // (-1) = -4. Any other value uses round(x).
            e.sql = "CASE WHEN abs((" + x + ") - CAST(" + x + " AS INTEGER)) = 0.5 THEN CAST(" + x +
                    " AS INTEGER) + CAST(" + x + " AS INTEGER) % 2 ELSE round(" + x + ") END";
            return e;
        }
        e.type = T::numeric;
        e.scale = 0;
        // One-argument round of an integer or numeric rounds to a whole number, typed numeric at
        // scale 0.
        e.sql = "CAST(round(" + args[0].sql + ") AS INTEGER)";
        return e;
    }
    if (name == "concat" || name == "concat_ws") {
        // NULL arguments are skipped; the others are written as their types write them.
        std::size_t first = name == "concat_ws" ? 1 : 0;
        if (name == "concat") arity(name, args, 1, 1000);
        if (name == "concat_ws") arity(name, args, 1, 1000);
        std::string parts;
        for (std::size_t k = first; k < args.size(); ++k) {
            std::string v = asText(args[k]);
            if (name == "concat")
                parts += (parts.empty() ? "" : " || ") + ("coalesce(" + v + ", '')");
            else
                parts += (parts.empty() ? "" : " || ") +
                         ("coalesce((" + args[0].sql + ") || (" + v + "), '')");
        }
        // Reached only by concat_ws given just its separator, which then returns ''.
        if (parts.empty()) parts = "''";
        e.type = T::text;
        e.sql = name == "concat"
                    ? "(" + parts + ")"
                    : "CASE WHEN (" + args[0].sql + ") IS NULL THEN NULL ELSE substr(" + parts +
                          ", length(" + args[0].sql + ") + 1) END";
        return e;
    }
    if (name == "pg_typeof") {
        arity(name, args, 1, 1);
        e.type = regtypeType;
        // The argument stays in the expression, so that an aggregate still aggregates.
        e.sql = "coalesce(nullif(" + args[0].sql + ", " + args[0].sql + "), " +
                quoteLiteral(typeDisplayName(args[0].type == 0 ? T::text : args[0].type)) + ")";
        if (args[0].type == 0)
            refuse("pg_typeof of a column without a declared type is not supported");
        return e;
    }
    if (name == "date_trunc") {
        arity(name, args, 2, 2);
        // The field must be a literal string such as 'month'; it is lowercased before the lookup.
        if (!args[0].literal) refuse("date_trunc with a computed field is not supported");
        std::string field = text::toLowerASCII(*args[0].literal);
        // Each format keeps the fields down to the named one and writes fixed values below it.
        // 'hour' keeps the date and the hour and writes ':00:00'. 'month' keeps year and month,
        // sets the day to 01 and the time to midnight.
        static const std::map<std::string, std::string> formats = {
            {"year", "%Y-01-01 00:00:00"},   {"month", "%Y-%m-01 00:00:00"},
            {"day", "%Y-%m-%d 00:00:00"},    {"hour", "%Y-%m-%d %H:00:00"},
            {"minute", "%Y-%m-%d %H:%M:00"}, {"second", "%Y-%m-%d %H:%M:%S"}};
        auto format = formats.find(field);
        if (format == formats.end()) refuse("date_trunc('" + field + "') is not supported");
        Expr value = args[1];
        // A literal second argument, such as a quoted string, is first cast to timestamp; after
        // that only timestamp and date are accepted, and the result is always typed timestamp.
        if (value.literal) value = castTo(value, {T::timestamp});
        if (value.type != T::timestamp && value.type != T::date)
            refuse("date_trunc of " + typeDisplayName(value.type) + " is not supported");
        e.type = T::timestamp;
        e.sql = "strftime('" + format->second + "', " + value.sql + ")";
        return e;
    }
    if (name == "extract" || name == "date_part") {
        arity(name, args, 2, 2);
        if (!args[0].literal) refuse(name + " with a computed field is not supported");
        std::string field = text::toLowerASCII(*args[0].literal);
        Expr value = args[1];
        if (value.literal) value = castTo(value, {T::timestamp});
        if (value.type != T::timestamp && value.type != T::date)
            refuse(name + " of " + typeDisplayName(value.type) + " is not supported");
        static const std::map<std::string, std::string> formats = {
            {"year", "%Y"},   {"month", "%m"}, {"day", "%d"}, {"hour", "%H"},
            {"minute", "%M"}, {"dow", "%w"},   {"doy", "%j"}};
        auto format = formats.find(field);
        if (format == formats.end()) refuse(name + "('" + field + "') is not supported");
        // A date carries no time of day, so hour and minute of a date are refused.
        if (value.type == T::date && (field == "hour" || field == "minute"))
            refuse(name + "('" + field + "') of a date is not supported");
        e.sql = "CAST(strftime('" + format->second + "', " + value.sql + ") AS INTEGER)";
        // extract answers numeric, date_part double precision.
        e.type = name == "extract" ? T::numeric : T::float8;
        // Scale 0 lets the numeric result of extract print as a whole number.
        e.scale = 0;
        e.name = name;
        return e;
    }
    // Only membership counts here; every value is empty. A listed name is refused with a fixed
    // message, but only after the four helpers below have declined it.
    static const std::map<std::string, std::string> knownMissing = {{"reverse", ""},
                                                                    {"initcap", ""},
                                                                    {"split_part", ""},
                                                                    {"format", ""},
                                                                    {"md5", ""},
                                                                    {"to_char", ""},
                                                                    {"to_timestamp", ""},
                                                                    {"to_date", ""},
                                                                    {"age", ""},
                                                                    {"pg_sleep", ""},
                                                                    {"regexp_replace", ""},
                                                                    {"regexp_matches", ""},
                                                                    {"array_agg", ""},
                                                                    {"json_agg", ""},
                                                                    {"jsonb_agg", ""},
                                                                    {"unnest", ""},
                                                                    {"generate_series", ""},
                                                                    {"array_length", ""},
                                                                    {"json_build_object", ""},
                                                                    {"jsonb_build_object", ""},
                                                                    {"to_json", ""},
                                                                    {"to_jsonb", ""},
                                                                    {"floor", ""},
                                                                    {"ceil", ""},
                                                                    {"ceiling", ""},
                                                                    {"power", ""},
                                                                    {"sqrt", ""},
                                                                    {"exp", ""},
                                                                    {"ln", ""},
                                                                    {"log", ""},
                                                                    {"mod", ""},
                                                                    {"sign", ""},
                                                                    {"trunc", ""},
                                                                    {"translate", ""},
                                                                    {"quote_ident", ""},
                                                                    {"quote_literal", ""},
                                                                    {"string_to_array", ""},
                                                                    {"array_to_string", ""},
                                                                    {"date_bin", ""},
                                                                    {"make_date", ""},
                                                                    {"pi", ""},
                                                                    {"clock_timestamp", ""},
                                                                    {"statement_timestamp", ""}};
    // These helpers run before the knownMissing check, so a listed name that one of them handles
    // is translated rather than refused.
    if (auto array = arrayFunction(name, args)) return *array;
    if (auto j = jsonFunction(name, args)) return *j;
    if (auto built = scalarFunction(name, args)) return *built;
    if (auto math = mathFunction(name, args)) return *math;
    if (knownMissing.count(name)) refuse("function " + name + " is not supported");
    // SQLite's own functions, which a client may call knowing what it talks to, run as
    // written; their values type themselves.
    static const std::set<std::string> sqliteFunctions = {"typeof",
                                                          "ifnull",
                                                          "iif",
                                                          "instr",
                                                          "printf",
                                                          "hex",
                                                          "julianday",
                                                          "date",
                                                          "time",
                                                          "datetime",
                                                          "strftime",
                                                          "unixepoch",
                                                          "total",
                                                          "group_concat",
                                                          "json",
                                                          "json_extract",
                                                          "json_array",
                                                          "json_object",
                                                          "json_type",
                                                          "json_valid",
                                                          "json_quote",
                                                          "json_group_array",
                                                          "json_group_object",
                                                          "json_array_length",
                                                          "json_insert",
                                                          "json_replace",
                                                          "json_set",
                                                          "json_remove",
                                                          "json_patch",
                                                          "quote",
                                                          "randomblob",
                                                          "zeroblob",
                                                          "unicode",
                                                          "char",
                                                          "likely",
                                                          "unlikely",
                                                          "glob",
                                                          "sqlite_version",
                                                          "changes",
                                                          "total_changes",
                                                          "last_insert_rowid",
                                                          "min",
                                                          "max",
                                                          "nullif",
                                                          "trim"};
    // SQLite's own functions pass through unchanged only for the sqlite3 shell target. Their type
    // stays 0 except date, which is typed date.
    if (sqliteFunctions.count(name) && target_.kind == SQLiteTarget::Kind::shell) {
        e.sql = name + "(" + list(args) + ")";
        e.type = name == "date" ? T::date : 0;
        return e;
    }
    // Every name not handled above, and every passthrough name on a non-shell target, ends here
    // with NotTaken.
    throw NotTaken{};
}

} // namespace quillhaven::translated
