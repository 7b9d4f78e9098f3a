// PostgreSQL's math functions and operators SQLite lacks or reads otherwise, typed as
// PostgreSQL types them. The float8 ones need the shell's math functions (3.35, when built in);
// numeric results are formed only where their digits are exact, otherwise refused.

#include "model/PGTypes.h"
#include "translation/TranslatedExpression.h"

#include <algorithm>
#include <map>

namespace quillhaven::translated {

namespace T = PGTypeOID;

namespace {

std::string fail(std::string_view state, std::string_view message) {
    return TranslatedFailure::raise(state, message);
}

// Parenthesized so that an operand such as a + b keeps its grouping when an operator or comparison
// is spliced around it.
std::string wrap(const Expr& x) {
    return "(" + x.sql + ")";
}

// Numeric and integer results start at scale 0. mod overrides this afterwards when its operands
// carry decimals.
Expr named(const std::string& name, std::int32_t type, std::string sql) {
    Expr e = namedResult(name, type, std::move(sql));
    if (type == T::numeric || isInteger(type)) e.scale = 0;
    return e;
}

// The text of 10 to the n, used as an SQL literal: power10(3) gives "1000".
std::string power10(int n) {
    return "1" + std::string(static_cast<std::size_t>(n), '0');
}

} // namespace

// Returns nothing for operators other than #, ~ and ^, so the caller can look elsewhere. Untyped
// literals are read as int4 before the type check.
std::optional<Expr> StatementGenerator::mathOperator(const std::string& op, const Expr& left,
                                                     const Expr& right) {
    Expr l = left, r = right;
    if (op == "#" || op == "~") {
        // Bitwise xor and not of integers.
        if (l.literal) l = castTo(l, {T::int4});
        if (r.literal) r = castTo(r, {T::int4});
        bool prefix = op == "~";
        // For prefix ~, only the right operand exists and is checked. A non-integer operand is
        // refused with 42883, worded as PostgreSQL words it.
        if ((!prefix && !isInteger(l.type)) || !isInteger(r.type))
            refuse("operator does not exist: " + (prefix ? "" : typeDisplayName(l.type) + " ") +
                       op + " " + typeDisplayName(r.type),
                   "42883");
        Expr e;
        e.type = prefix ? r.type : commonType(l.type, r.type);
        e.scale = 0;
        // SQLite has no xor, so # is computed as (l | r) - (l & r). For 6 # 3 that is 7 - 2 = 5.
        e.sql = prefix
                    ? "(~" + wrap(r) + ")"
                    : "((" + wrap(l) + " | " + wrap(r) + ") - (" + wrap(l) + " & " + wrap(r) + "))";
        return e;
    }
    // ^ is computed by the power function, then renamed "?column?" with the weakest name strength,
    // as an operator's result column.
    if (op == "^") {
        std::vector<Expr> args{l, r};
        auto e = mathFunction("power", args);
        e->name = "?column?";
        e->nameStrength = 0;
        return e;
    }
    return std::nullopt;
}

std::optional<Expr> StatementGenerator::mathFunction(const std::string& name,
                                                     std::vector<Expr>& args) {
    // The minimum and maximum argument count for each name. A name not listed returns nothing, so
    // other function tables can be tried. Two-argument log passes this check but is refused
    // further down.
    static const std::map<std::string, std::pair<std::size_t, std::size_t>> arities = {
        {"mod", {2, 2}},   {"sign", {1, 1}}, {"power", {2, 2}},     {"pow", {2, 2}},
        {"sqrt", {1, 1}},  {"exp", {1, 1}},  {"ln", {1, 1}},        {"log", {1, 2}},
        {"log10", {1, 1}}, {"cbrt", {1, 1}}, {"pi", {0, 0}},        {"div", {2, 2}},
        {"gcd", {2, 2}},   {"lcm", {2, 2}},  {"factorial", {1, 1}}, {"width_bucket", {4, 4}}};
    auto arity = arities.find(name);
    if (arity == arities.end()) return std::nullopt;
    if (args.size() < arity->second.first || args.size() > arity->second.second)
        refuse("function " + name + " with " + std::to_string(args.size()) +
                   " arguments does not exist",
               "42883");
    // Literals are read as PostgreSQL resolves them here: a number-looking text is numeric.
    for (auto& a : args) {
        if (a.literal) a = castTo(a, {T::numeric});
        // A type of 0 or a NULL argument passes this check. Any other non-number is refused as a
        // missing function.
        if (a.type != 0 && !isNumber(a.type) && !a.isNull)
            refuse("function " + name + "(" + typeDisplayName(a.type) + ") does not exist",
                   "42883");
    }
    // An untyped argument counts as numeric here, so the float8 functions refuse it along with
    // numerics.
    auto anyNumeric = [&] {
        for (const auto& a : args)
            if (a.type == T::numeric || a.type == 0) return true;
        return false;
    };
    // NULL arguments do not stop the integer path.
    auto allInteger = [&] {
        for (const auto& a : args)
            if (!isInteger(a.type) && !a.isNull) return false;
        return true;
    };
    // Called only on the float8 path, after the type checks, so type errors are reported before a
    // missing SQLite feature.
    auto needsMath = [&] {
        if (!target_.has(SQLiteVersion::mathFunctions))
            refuse("function " + name + " needs sqlite3 3.35 or later with its math functions");
    };
    // A numeric argument whose digits are known exactly: its scale, or nothing.
    auto exactScale = [](const Expr& a) -> std::optional<int> {
        if (isInteger(a.type)) return 0;
        // Integers have scale 0. A numeric qualifies only when its scale is known, is at most 9,
        // and is not marked inexact.
        if (a.type == T::numeric && a.scale >= 0 && !a.inexact && a.scale <= 9) return a.scale;
        return std::nullopt;
    };

    if (name == "pi") return named(name, T::float8, "3.141592653589793");
    if (name == "sign") {
        const Expr& x = args[0];
        bool numeric = x.type == T::numeric;
        std::string one = numeric ? "1" : "1.0";
        // The CASE has no ELSE, so a NULL argument falls through every WHEN and gives NULL.
        return named(name, numeric ? T::numeric : T::float8,
                     "CASE WHEN " + wrap(x) + " > 0 THEN " + one + " WHEN " + wrap(x) +
                         " < 0 THEN -" + one + " WHEN " + wrap(x) + " = 0 THEN " +
                         (numeric ? "0" : "0.0") + " END");
    }
    if (name == "mod" || name == "div") {
        const Expr &a = args[0], &b = args[1];
        // Left open on purpose: each branch below appends its own ELSE and END, so a zero divisor
        // raises 22012 before dividing.
        std::string zero =
            "CASE WHEN " + wrap(b) + " = 0 THEN " + fail("22012", "division by zero");
        // SQLite's integer / and % truncate toward zero. div is still typed numeric when both
        // arguments are integers.
        if (allInteger()) {
            Expr e = named(name, name == "div" ? T::numeric : commonType(a.type, b.type),
                           zero + " ELSE " + wrap(a) + (name == "mod" ? " % " : " / ") + wrap(b) +
                               " END");
            return e;
        }
        auto sa = exactScale(a), sb = exactScale(b);
        if (!sa || !sb) refuse(name + " of numerics without a known scale is not supported");
        // Both as integers of the same scale: their quotient and remainder are exact.
        int s = std::max(*sa, *sb);
        // For mod(7.5, 2) the scale is s = 1, giving x = 75 and y = 20. The remainder is 75 % 20 =
        // 15, and 15 / 10.0 gives 1.5 at scale 1. div(7.5, 2) gives 75 / 20 = 3.
        std::string x = scaledInteger(a, s), y = scaledInteger(b, s);
        if (name == "div") return named(name, T::numeric, zero + " ELSE " + x + " / " + y + " END");
        Expr e = named(name, T::numeric,
                       zero + " ELSE (" + x + " % " + y + ") / " + power10(s) + ".0 END");
        e.scale = s;
        return e;
    }
    if (name == "gcd" || name == "lcm") {
        if (!allInteger()) refuse(name + " of numerics is not supported");
        std::int32_t type = commonType(args[0].type, args[1].type);
        // Euclid's steps, one row each.
        std::string g = "(WITH RECURSIVE \"gcd#\"(a, b) AS (SELECT abs(" + args[0].sql + "), abs(" +
                        args[1].sql +
                        ") UNION ALL SELECT b, a % b FROM \"gcd#\" WHERE b <> 0) SELECT a FROM "
                        "\"gcd#\" WHERE b = 0)";
        std::string sql = "CASE WHEN " + wrap(args[0]) + " IS NULL OR " + wrap(args[1]) +
                          " IS NULL THEN NULL ELSE " + g + " END";
        // Dividing by the gcd before multiplying keeps the intermediate value smaller: lcm(4, 6) =
        // 4 / 2 * 6 = 12. A zero argument answers 0 without dividing by a gcd of 0.
        if (name == "lcm")
            sql = "CASE WHEN " + wrap(args[0]) + " = 0 OR " + wrap(args[1]) +
                  " = 0 THEN 0 ELSE abs(" + wrap(args[0]) + " / " + sql + " * " + wrap(args[1]) +
                  ") END";
        return named(name, type, sql);
    }
    if (name == "factorial") {
        const Expr& n = args[0];
        if (!isInteger(n.type))
            refuse("function factorial(" + typeDisplayName(n.type) + ") does not exist", "42883");
        // 20! is the last that an integer holds.
        // The argument is read once, in the first row, where the names it uses are its own.
        std::string product = "(WITH RECURSIVE \"factorial#\"(k, p, n) AS (SELECT 1, 1, " +
                              wrap(n) +
                              " UNION ALL SELECT k + 1, p * (k + 1), n FROM \"factorial#\" WHERE k "
                              "< n) SELECT p FROM \"factorial#\" WHERE k = max(n, 1))";
        return named(name, T::numeric,
                     "CASE WHEN " + wrap(n) + " < 0 THEN " +
                         fail("22003", "factorial of a negative number is undefined") + " WHEN " +
                         wrap(n) + " > 20 THEN " +
                         fail("0A000", "factorial of numbers above 20 is not supported") +
                         " ELSE " + product + " END");
    }
    if (name == "width_bucket") {
        const Expr &op = args[0], &lo = args[1], &hi = args[2], &count = args[3];
        if (!isInteger(count.type))
            refuse("function width_bucket with a count of " + typeDisplayName(count.type) +
                       " does not exist",
                   "42883");
        auto so = exactScale(op), sl = exactScale(lo), sh = exactScale(hi);
        if (!so || !sl || !sh)
            refuse("width_bucket of values without a known scale is not supported");
        // The bounds and the operand as integers of one scale: the bucket is exact.
        int s = std::max({*so, *sl, *sh});
        // Every value is scaled to the largest scale so that the bucket arithmetic stays in
        // integers.
        std::string x = scaledInteger(op, s), a = scaledInteger(lo, s), b = scaledInteger(hi, s),
                    n = wrap(count);
        // With lo < hi, a value below lo goes to bucket 0 and a value at or above hi goes to count
        // + 1. width_bucket(5, 0, 10, 4) computes (5 - 0) * 4 / 10 + 1 = 3. With lo > hi, the same
        // steps run with the comparisons and differences reversed.
        std::string sql = "CASE WHEN " + n + " <= 0 THEN " +
                          fail("2201G", "count must be greater than zero") + " WHEN " + a + " = " +
                          b + " THEN " + fail("2201G", "lower bound cannot equal upper bound") +
                          " WHEN " + a + " < " + b + " THEN CASE WHEN " + x + " < " + a +
                          " THEN 0 WHEN " + x + " >= " + b + " THEN " + n + " + 1 ELSE (" + x +
                          " - " + a + ") * " + n + " / (" + b + " - " + a +
                          ") + 1 END ELSE CASE WHEN " + x + " > " + a + " THEN 0 WHEN " + x +
                          " <= " + b + " THEN " + n + " + 1 ELSE (" + a + " - " + x + ") * " + n +
                          " / (" + a + " - " + b + ") + 1 END END";
        return named(name, T::int4, sql);
    }
    // The float8 functions. PostgreSQL picks their numeric forms for numeric arguments, whose
    // digits follow rules of their own: refused.
    if (name == "cbrt")
        refuse("function cbrt is not supported"); // no cube root in SQLite gives libm's digits
    // Numeric arguments are refused before the version check, so the version is only demanded once
    // the arguments can be served.
    if (anyNumeric()) refuse("function " + name + " of numeric is not supported");
    needsMath();
    const Expr& x = args[0];
    // A negative argument raises 2201F rather than reaching SQLite's sqrt.
    if (name == "sqrt")
        return named(name, T::float8,
                     "CASE WHEN " + wrap(x) + " < 0 THEN " +
                         fail("2201F", "cannot take square root of a negative number") +
                         " ELSE sqrt(" + x.sql + ") END");
    if (name == "exp")
        return named(name, T::float8,
                     "CASE WHEN " + wrap(x) + " > 709.782712893384 THEN " +
                         fail("22003", "value out of range: overflow") + " WHEN " + wrap(x) +
                         " < -745.1332191019412 THEN " +
                         fail("22003", "value out of range: underflow") + " ELSE exp(" + x.sql +
                         ") END");
    if (name == "ln" || name == "log" || name == "log10") {
        // The arity table admits two arguments for log, but only the one-argument form is
        // translated.
        if (args.size() == 2) refuse("function log of two arguments is not supported");
        // Earlier shells divide by ln(10): log(1000) would be 2.9999999999999996.
        constexpr int exactLog10 = 3044000;
        // ln is available from the math functions alone. log and log10 also need the newer target
        // named in the refusal.
        if (name != "ln" && !target_.has(exactLog10))
            refuse("function " + name + " needs sqlite3 3.44 or later");
        return named(name, T::float8,
                     "CASE WHEN " + wrap(x) + " = 0 THEN " +
                         fail("2201E", "cannot take logarithm of zero") + " WHEN " + wrap(x) +
                         " < 0 THEN " +
                         fail("2201E", "cannot take logarithm of a negative number") + " ELSE " +
                         (name == "ln" ? "ln(" : "log10(") + x.sql + ") END");
    }
    // power, pow
    const Expr& y = args[1];
    // The pow text is repeated in each test and in the result, so it is evaluated again in each
    // WHEN that is reached.
    std::string power = "pow(" + x.sql + ", " + y.sql + ")";
    // Errors are raised in order: zero to a negative power, then a negative base with a fractional
    // exponent (y differs from its integer cast), then a result at or beyond 9e999, a literal
    // larger than any finite double. Finally, a result of 0 from a nonzero base is raised as
    // underflow. Only pow keeps its own name; power and the ^ operator are named power.
    return named(
        name == "pow" ? "pow" : "power", T::float8,
        "CASE WHEN " + wrap(x) + " = 0 AND " + wrap(y) + " < 0 THEN " +
            fail("2201F", "zero raised to a negative power is undefined") + " WHEN " + wrap(x) +
            " < 0 AND " + wrap(y) + " <> CAST(" + wrap(y) + " AS INTEGER) THEN " +
            fail("2201F",
                 "a negative number raised to a non-integer power yields a complex result") +
            " WHEN abs(" + power + ") >= 9e999 THEN " +
            fail("22003", "value out of range: overflow") + " WHEN " + power + " = 0 AND " +
            wrap(x) + " <> 0 THEN " + fail("22003", "value out of range: underflow") + " ELSE " +
            power + " END");
}

} // namespace quillhaven::translated
