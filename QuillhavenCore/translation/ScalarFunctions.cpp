// Scalar functions SQLite lacks, written with its core built-ins: floor, ceil, trunc and
// split_part.

#include "model/PGTypes.h"
#include "translation/TranslatedExpression.h"

namespace quillhaven::translated {

namespace T = PGTypeOID;

namespace {

// An integral function of a number: numeric stays numeric (scale 0), anything else is
// float8, as PostgreSQL resolves floor(integer) to floor(double precision).
Expr integral(const std::string& name, const Expr& x, const std::string& sql) {
    Expr e;
    e.name = name;
    e.nameStrength = 2;
    e.type = x.type == T::numeric ? T::numeric : T::float8;
    if (e.type == T::numeric) e.scale = 0;
    // Past 2^63 the integer cast would clamp; such values are refused when met.
    e.sql = "CASE WHEN abs(" + x.sql + ") < 9.2e18 THEN " + sql + " WHEN (" + x.sql +
            ") IS NULL THEN NULL ELSE " +
            TranslatedFailure::raise("0A000", name + " of numbers this large is not supported") +
            " END";
    return e;
}

} // namespace

std::optional<Expr> StatementGenerator::scalarFunction(const std::string& name,
                                                       std::vector<Expr>& args) {
    auto number = [&](std::size_t k) {
        Expr x = args[k];
        if (x.literal) x = castTo(x, {T::float8});
        if (x.type != 0 && !isNumber(x.type))
            refuse("function " + name + "(" + typeDisplayName(x.type) + ") does not exist",
                   "42883");
        return x;
    };
    if ((name == "floor" || name == "ceil" || name == "ceiling" || name == "trunc") &&
        args.size() == 1) {
        Expr x = number(0);
        std::string whole = "CAST(" + x.sql + " AS INTEGER)";
        std::string sql = name == "floor"   ? whole + " - ((" + x.sql + ") < " + whole + ")"
                          : name == "trunc" ? whole
                                            : whole + " + ((" + x.sql + ") > " + whole + ")";
        // The shell's own functions read the value once: random() * 10 is one number.
        if (target_.has(SQLiteVersion::mathFunctions))
            sql = (name == "ceiling" ? std::string("ceil") : name) + "(" + x.sql + ")";
        return integral(name, x, sql);
    }
    if (name == "split_part" && args.size() == 3) {
        Expr s = args[0], d = args[1], n = args[2];
        if (n.literal) n = castTo(n, {T::int4});
        if (n.number && *n.number == "0") refuse("field position must not be zero", "22023");
        if (n.number && n.number->front() == '-')
            refuse("split_part with a negative position is not supported");
        if (!n.number) refuse("split_part with a computed position is not supported");
        Expr e;
        e.name = name;
        e.nameStrength = 2;
        e.type = T::text;
        // The text is cut at each delimiter in turn; the n-th piece, or '' past the last.
        std::string text = asText(s), delimiter = asText(d);
        e.sql = "CASE WHEN (" + text + ") IS NULL OR (" + delimiter + ") IS NULL THEN NULL WHEN (" +
                delimiter + ") = '' THEN CASE WHEN " + *n.number + " = 1 THEN (" + text +
                ") ELSE '' END ELSE (WITH RECURSIVE piece(rest, k, part) AS (SELECT (" + text +
                ") || (" + delimiter + "), 0, NULL UNION ALL SELECT substr(rest, instr(rest, (" +
                delimiter + ")) + length(" + delimiter +
                ")), k + 1, substr(rest, 1, instr(rest, (" + delimiter +
                ")) - 1) FROM piece WHERE instr(rest, (" + delimiter + ")) > 0 AND k < " +
                *n.number + ") SELECT coalesce((SELECT part FROM piece WHERE k = " + *n.number +
                "), '')) END";
        return e;
    }
    return std::nullopt;
}

} // namespace quillhaven::translated
