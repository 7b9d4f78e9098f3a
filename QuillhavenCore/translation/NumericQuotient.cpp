// A numeric quotient shown with PostgreSQL's digits: SQLite gives the dividend and the divisor
// as exact integers (the values without their decimal point), and their quotient is written
// here by long division, to the scale PostgreSQL chooses (at least 16 significant digits) and
// rounded as it rounds, half away from zero.

#include "translation/TranslatedExpression.h"

namespace quillhaven::translated {

namespace {

std::string power10(int n) {
    return "1" + std::string(static_cast<std::size_t>(n), '0');
}

// A nonzero value's place in base 10000, as PostgreSQL's numeric keeps it: the weight of its
// first group of four digits, and that group's value. `t` is the value's digits without
// its point, `scale` how many of them follow the point.
std::string weight(const std::string& t, int scale) {
    std::string s = std::to_string(scale);
    return "CASE WHEN length(" + t + ") > " + s + " THEN (length(" + t + ") - " + s +
           " - 1) / 4 ELSE -((" + s + " - length(" + t + ")) / 4) - 1 END";
}

std::string firstGroup(const std::string& t, int scale) {
    std::string s = std::to_string(scale);
    return "CASE WHEN length(" + t + ") > " + s + " THEN CAST(substr(" + t + ", 1, (length(" + t +
           ") - " + s + " - 1) % 4 + 1) AS INTEGER) ELSE CAST(substr(substr('000', 1, (" + s +
           " - length(" + t + ")) % 4) || " + t + " || '000', 1, 4) AS INTEGER) END";
}

} // namespace

std::string exactQuotientText(const std::string& n, int ns, const std::string& d, int ds) {
    const std::string billion = "1000000000";
    std::string digits = "SELECT n, d, CAST(abs(n) AS TEXT) AS tn, CAST(abs(d) AS TEXT) AS td "
                         "FROM (SELECT " +
                         n + " AS n, " + d + " AS d)";
    std::string places = "SELECT n, d, CASE WHEN n = 0 THEN 0 ELSE " + weight("tn", ns) +
                         " END AS w1, CASE WHEN n = 0 THEN 0 ELSE " + firstGroup("tn", ns) +
                         " END AS f1, " + weight("td", ds) + " AS w2, " + firstGroup("td", ds) +
                         " AS f2 FROM (" + digits + ")";
    std::string scale = "SELECT n, d, max(16 - 4 * (w1 - w2 - (f1 <= f2)), " + std::to_string(ns) +
                        ", " + std::to_string(ds) + ", 0) AS rs FROM (" + places + ")";
    std::string operands = "SELECT rs, (n < 0) <> (d < 0) AS neg, abs(n) * " + power10(ds) +
                           " AS p, abs(d) * " + power10(ns) + " AS q FROM (" + scale + ")";
    std::string whole = "SELECT rs, neg, q, p / q AS i, p % q AS r, typeof(p) = 'integer' AND "
                        "typeof(q) = 'integer' AND q < 9000000000 AND rs <= 26 AS fits FROM (" +
                        operands + ")";
    std::string first = "SELECT rs, neg, q, i, fits, r * " + billion + " / q AS c1, r * " +
                        billion + " % q AS r1 FROM (" + whole + ")";
    std::string second = "SELECT rs, neg, i, fits, c1, r1 * " + billion + " / q AS c2, (r1 * " +
                         billion + " % q) * " + billion + " / q AS c3 FROM (" + first + ")";
    std::string cut = "SELECT rs, neg, fits, s, rtrim(s, '9') AS kept, up FROM (SELECT rs, neg, "
                      "fits, i || substr(f, 1, rs) AS s, substr(f, rs + 1, 1) >= '5' AS up FROM "
                      "(SELECT rs, neg, fits, i, printf('%09d%09d%09d', c1, c2, c3) AS f FROM (" +
                      second + ")))";
    // Rounding up carries through the nines.
    std::string rounded =
        "SELECT rs, neg, fits, CASE WHEN NOT up THEN s WHEN kept = '' THEN '1' || replace(s, '9', "
        "'0') ELSE substr(kept, 1, length(kept) - 1) || (CAST(substr(kept, length(kept)) AS "
        "INTEGER) + 1) || replace(substr(s, length(kept) + 1), '9', '0') END AS s FROM (" +
        cut + ")";
    std::string text =
        "CASE WHEN NOT fits THEN " +
        TranslatedFailure::raise("0A000", "numeric quotients of numbers this large are not "
                                          "supported") +
        " ELSE CASE WHEN neg AND s GLOB '*[1-9]*' THEN '-' ELSE '' END || CASE WHEN rs > 0 THEN "
        "substr(s, 1, length(s) - rs) || '.' || substr(s, length(s) - rs + 1) ELSE s END END";
    return "CASE WHEN (" + n + ") IS NULL OR (" + d + ") IS NULL OR (" + d +
           ") = 0 THEN NULL ELSE (SELECT " + text + " FROM (" + rounded + ")) END";
}

} // namespace quillhaven::translated
