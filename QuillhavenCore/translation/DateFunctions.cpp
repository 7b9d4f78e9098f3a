// PostgreSQL's date and time functions and interval operators that SQLite lacks, written
// with its date functions. Intervals are only known as constants (or as the seconds between
// two timestamps), so what needs an interval's value otherwise is refused.

#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/TranslatedExpression.h"
#include "translation/TranslatedValues.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace quillhaven::translated {

namespace T = PGTypeOID;

namespace {

// Used by justify_* to carry whole 24-hour days between the clock part and the days part.
constexpr std::int64_t microsPerDay = 86400000000LL;

// Gives SQL text that raises the SQLSTATE when it is evaluated. Placed in a CASE branch, it fails
// only for the rows that reach that branch.
std::string fail(std::string_view state, std::string_view message) {
    return TranslatedFailure::raise(state, message);
}

std::string wrap(const std::string& sql) {
    return "(" + sql + ")";
}

Expr named(const std::string& name, std::int32_t type, std::string sql) {
    return namedResult(name, type, std::move(sql));
}

// time and interval are deliberately left out; they are handled by their own cases.
bool isDateTime(std::int32_t t) {
    return t == T::date || t == T::timestamp || t == T::timestamptz;
}

// 'infinity' and '-infinity' compare as PostgreSQL's, but nothing computes with them.
bool special(const Expr& e) {
    // Only folded constants are recognised. A column that holds 'infinity' is not caught here.
    return isDateTime(e.type) && e.folded && (*e.folded == "infinity" || *e.folded == "-infinity");
}

// Whether year, month and day (SQL integers) name a day of the calendar: older shells take
// February 30 as it is written, newer ones carry it into March.
std::string validDate(const std::string& y, const std::string& m, const std::string& d) {
    // The month's last day is the first of the month, plus one month, minus one day. Example:
    // y=2023, m=2 gives '2023-02-01', then '2023-03-01', then 28, so d=30 fails. A NULL part makes
    // the whole test NULL.
    return "(" + y + " BETWEEN 1 AND 9999 AND " + m + " BETWEEN 1 AND 12 AND " + d +
           " BETWEEN 1 AND CAST(strftime('%d', printf('%04d-%02d-01', " + y + ", " + m +
           "), '+1 month', '-1 day') AS INTEGER))";
}

// A timestamptz as SQLite's date functions read it: "+02" offsets written "+02:00".
std::string zoned(const std::string& x) {
    // The GLOB needs a space and then a sign with exactly two digits at the end. '2024-05-01
    // 10:00:00+02' becomes '...+02:00'. Text already ending "+02:00", or a bare date, is left as
    // it is.
    return "CASE WHEN " + wrap(x) + " GLOB '* *[+-][0-9][0-9]' THEN " + wrap(x) +
           " || ':00' ELSE " + wrap(x) + " END";
}

// strftime's %f always writes three fractional digits, which are trimmed here. '10:00:05.500'
// becomes '10:00:05.5' and '10:00:10.000' becomes '10:00:10'. The '.' stops the first rtrim, so
// zeros in the seconds are kept.
std::string timestampText(const std::string& x, const std::string& modifiers = {}) {
    return "rtrim(rtrim(strftime('%Y-%m-%d %H:%M:%f', " + x + modifiers + "), '0'), '.')";
}

// folded keeps the interval's text so later arithmetic can parse it again. sql is that same text
// quoted. A caller-given name gets strength 2, so it wins over the default "?column?".
Expr intervalConstant(const Interval& v, const std::string& name = "?column?") {
    Expr e;
    e.type = intervalType;
    e.name = name;
    e.nameStrength = name == "?column?" ? 0 : 2;
    e.folded = intervalText(v);
    e.sql = quoteLiteral(*e.folded);
    return e;
}

// PostgreSQL compares intervals by their span: a month is 30 days, a day 24 hours.
std::string spanSeconds(const Interval& v) {
    // Example: 1 month, 2 days and 1.5 seconds gives 2592000 + 172800 + 1.5, written as
    // "2764801.500000".
    long double seconds = static_cast<long double>(v.months) * 2592000 +
                          static_cast<long double>(v.days) * 86400 +
                          static_cast<long double>(v.micros) / 1e6L;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6Lf", seconds);
    return buffer;
}

// The fields of a date or timestamp, for to_char. Each is an SQLite expression on `v`.
struct Fields {
    std::string v;
    std::string f(const char* format) const {
        return "strftime('" + std::string(format) + "', " + v + ")";
    }
    std::string i(const char* format) const { return "CAST(" + f(format) + " AS INTEGER)"; }
};

// to_char's pattern as SQLite text pieces; nothing for a pattern it cannot write exactly.
std::optional<std::string> datePattern(const std::string& pattern, const Fields& d) {
    // Each name is padded to 9 characters. substr(…, 9*m-8, 9) picks month m: m=3 starts at 19,
    // giving "March    ". The day names work the same way on %w, starting at 9*w+1 with Sunday as
    // 0.
    static const std::string months =
        "January  February March    April    May      June     July     August   September"
        "October  November December ";
    static const std::string days =
        "Sunday   Monday   Tuesday  WednesdayThursday Friday   Saturday ";
    std::vector<std::string> pieces;
    std::string literal;
    // Consecutive plain characters are collected and quoted as one piece before the next SQL piece
    // is added.
    auto flush = [&] {
        if (!literal.empty()) pieces.push_back(quoteLiteral(literal));
        literal.clear();
    };
    auto put = [&](std::string sql) {
        flush();
        pieces.push_back(std::move(sql));
    };
    auto starts = [&](std::size_t at, const char* word) {
        return pattern.compare(at, std::string_view(word).size(), word) == 0;
    };
    // An upper-case second letter means all capitals (MONTH). A lower-case first letter means all
    // lower case (month). Otherwise the stored capitalised name is kept (Month).
    auto cased = [](const std::string& sql, const std::string& word) {
        // MONTH, Month, month: the name's case follows the pattern's.
        if (word.size() > 1 && std::isupper(static_cast<unsigned char>(word[1])))
            return "upper(" + sql + ")";
        if (std::islower(static_cast<unsigned char>(word[0]))) return "lower(" + sql + ")";
        return sql;
    };
    // (H+11)%12+1 maps 0 to 12, 13 to 1 and 12 to 12.
    std::string hour12 = "printf('%02d', (" + d.i("%H") + " + 11) % 12 + 1)";
    for (std::size_t k = 0; k < pattern.size();) {
        // FM turns padding off: numbers are cast to integers, which drops leading zeros, and names
        // are right-trimmed. An FM followed by an unknown keyword makes the whole pattern
        // unsupported.
        bool fill = starts(k, "FM");
        std::size_t at = fill ? k + 2 : k;
        // width is the number of pattern characters the keyword uses, not the width of the output.
        // So HH24 moves k on by 4, and MS moves it by 2 even though it writes three digits.
        auto number = [&](const std::string& padded, std::size_t width) {
            put(fill ? "CAST(" + padded + " AS INTEGER)" : padded);
            k = at + width;
        };
        // Longer keywords are tested first so their prefixes do not take them: YYYY before YY,
        // MONTH before MON, DDD before DD before D, HH24 and HH12 before HH.
        if (starts(at, "YYYY")) {
            number(d.f("%Y"), 4);
        } else if (starts(at, "YY")) {
            number("substr(" + d.f("%Y") + ", 3, 2)", 2);
        } else if (starts(at, "MONTH") || starts(at, "Month") || starts(at, "month")) {
            std::string name = "substr('" + months + "', 9 * " + d.i("%m") + " - 8, 9)";
            put(cased(fill ? "rtrim(" + name + ")" : name, pattern.substr(at, 5)));
            k = at + 5;
        } else if (starts(at, "MON") || starts(at, "Mon") || starts(at, "mon")) {
            put(cased("substr('" + months + "', 9 * " + d.i("%m") + " - 8, 3)",
                      pattern.substr(at, 3)));
            k = at + 3;
        } else if (starts(at, "MM")) {
            number(d.f("%m"), 2);
        } else if (starts(at, "MI")) {
            number(d.f("%M"), 2);
        } else if (starts(at, "MS")) {
            // %f is "SS.SSS", so characters 4 to 6 are the milliseconds.
            number("substr(" + d.f("%f") + ", 4, 3)", 2);
        } else if (starts(at, "DAY") || starts(at, "Day") || starts(at, "day")) {
            std::string name = "substr('" + days + "', 9 * " + d.i("%w") + " + 1, 9)";
            put(cased(fill ? "rtrim(" + name + ")" : name, pattern.substr(at, 3)));
            k = at + 3;
        } else if (starts(at, "DY") || starts(at, "Dy") || starts(at, "dy")) {
            put(cased("substr('" + days + "', 9 * " + d.i("%w") + " + 1, 3)",
                      pattern.substr(at, 2)));
            k = at + 2;
        } else if (starts(at, "DDD")) {
            number(d.f("%j"), 3);
        } else if (starts(at, "DD")) {
            number(d.f("%d"), 2);
        } else if (starts(at, "D")) {
            // %w counts Sunday as 0. Adding one makes Sunday 1, as D numbers it.
            number("(" + d.i("%w") + " + 1)", 1);
        } else if (starts(at, "HH24")) {
            number(d.f("%H"), 4);
        } else if (starts(at, "HH12")) {
            number(hour12, 4);
        } else if (starts(at, "HH")) {
            number(hour12, 2);
        } else if (starts(at, "SS")) {
            number(d.f("%S"), 2);
        } else if (starts(at, "AM") || starts(at, "PM") || starts(at, "am") || starts(at, "pm")) {
            bool upper = std::isupper(static_cast<unsigned char>(pattern[at]));
            put("CASE WHEN " + d.i("%H") + " < 12 THEN '" + (upper ? "AM" : "am") + "' ELSE '" +
                (upper ? "PM" : "pm") + "' END");
            k = at + 2;
        } else if (starts(at, "Q")) {
            // Integer division maps months 1–3 to 1 and 4–6 to 2; for example, April gives (4+2)/3
            // = 2.
            number("((" + d.i("%m") + " + 2) / 3)", 1);
        } else if (fill) {
            return std::nullopt;
        } else if (pattern[k] == '"') {
            auto end = pattern.find('"', k + 1);
            if (end == std::string::npos) return std::nullopt;
            literal += pattern.substr(k + 1, end - k - 1);
            k = end + 1;
        } else if (std::isalpha(static_cast<unsigned char>(pattern[k])) || pattern[k] == '\\') {
            // Other keywords (ISO weeks, Julian days, time zones ...) are not written here.
            return std::nullopt;
        } else {
            literal += pattern[k++];
        }
    }
    flush();
    // An empty pattern becomes the empty string ''.
    if (pieces.empty()) return std::string("''");
    std::string out;
    for (const auto& p : pieces) out += (out.empty() ? "" : " || ") + p;
    return out;
}

// to_date and to_timestamp's pattern, when it is fixed-width fields and separators: where
// each field stands in the text. Nothing for other patterns.
struct Layout {
    std::string glob;                    // the text's shape
    std::map<std::string, int> position; // field -> 1-based start
};

// Each field has a fixed width. Every other character stands for itself and takes one column.
// Example: 'YYYY-MM-DD HH24:MI' puts YYYY at 1, MM at 6, DD at 9, HH24 at 12 and MI at 15, and the
// glob has four, two, two, two and two digit classes separated by those characters.
std::optional<Layout> inputLayout(const std::string& pattern) {
    static const std::pair<const char*, int> fields[] = {{"YYYY", 4}, {"HH24", 2}, {"MM", 2},
                                                         {"DD", 2},   {"MI", 2},   {"SS", 2}};
    Layout layout;
    int column = 1;
    for (std::size_t k = 0; k < pattern.size();) {
        bool matched = false;
        for (const auto& [field, width] : fields) {
            if (pattern.compare(k, std::string_view(field).size(), field) != 0) continue;
            // A field given twice has two possible places, so the pattern is refused.
            if (layout.position.count(field)) return std::nullopt;
            layout.position[field] = column;
            for (int w = 0; w < width; ++w) layout.glob += "[0-9]";
            column += width;
            k += std::string_view(field).size();
            matched = true;
            break;
        }
        if (matched) continue;
        char c = pattern[k];
        // A letter or digit here would be an unknown field. '*', '?', '[' and '\\' would change
        // the GLOB's meaning, and '"' would start quoted text.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '*' || c == '?' || c == '[' ||
            c == '"' || c == '\\')
            return std::nullopt;
        layout.glob += c;
        ++column;
        ++k;
    }
    // Year, month and day are required. Time fields that are missing fall back to defaults in the
    // caller.
    if (!layout.position.count("YYYY") || !layout.position.count("MM") ||
        !layout.position.count("DD"))
        return std::nullopt;
    return layout;
}

} // namespace

// Returns nothing when the operands are not a case handled here. The checks run in order: infinite
// constants, interval comparison, interval * or /, time ± interval, then timestamptz ± interval.
std::optional<Expr> StatementGenerator::dateOperator(const std::string& op, Expr l, Expr r) {
    if (special(l) || special(r)) {
        static const std::vector<std::string> comparisons = {"=", "<>", "!=", "<", ">", "<=", ">="};
        // Only comparisons pass. Any arithmetic on 'infinity' is refused.
        if (std::find(comparisons.begin(), comparisons.end(), op) == comparisons.end())
            refuse("operator " + op + " on infinite dates is not supported");
        return std::nullopt; // 'infinity' sorts after every date's text, '-infinity' before
    }
    auto constant = [](const Expr& e) -> std::optional<Interval> {
        if (e.type != intervalType || !e.folded) return std::nullopt;
        return parseInterval(*e.folded);
    };
    bool comparison =
        op == "=" || op == "<>" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=";
    // Both sides are compared as total seconds. A constant uses spanSeconds, and a difference of
    // timestamps brings its own seconds. Example: '1 mon' > '29 days' becomes (2592000.000000) >
    // (2505600.000000).
    if (comparison && (l.type == intervalType || r.type == intervalType)) {
        if (l.literal) l = castTo(l, {intervalType});
        if (r.literal) r = castTo(r, {intervalType});
        auto seconds = [&](const Expr& e) -> std::optional<std::string> {
            if (auto v = constant(e)) return spanSeconds(*v);
            if (e.seconds) return *e.seconds;
            return std::nullopt;
        };
        auto a = seconds(l), b = seconds(r);
        if (!a || !b) refuse("comparing interval values is not supported");
        Expr e;
        e.type = T::boolean;
        e.sql = wrap(*a) + " " + (op == "!=" ? "<>" : op) + " " + wrap(*b);
        return e;
    }
    // Only a constant interval times an integer constant is handled, or such an interval divided
    // by one. An integer divided by an interval is refused. Example: 2 mons 10 days / 2 gives 1
    // mon 5 days, while 1 mon / 2 is refused because of the remainder.
    if ((op == "*" || op == "/") && (l.type == intervalType || r.type == intervalType)) {
        Expr& interval = l.type == intervalType ? l : r;
        Expr& factor = l.type == intervalType ? r : l;
        auto v = constant(interval);
        if (!v || !factor.number || !isInteger(factor.type) || (op == "/" && &factor == &l))
            refuse("operator " + op + " on computed intervals is not supported");
        std::int64_t n = std::stoll(*factor.number);
        if (op == "/") {
            if (n == 0) refuse("division by zero", "22012");
            // Exact only when every field divides evenly.
            if (v->months % n || v->days % n || v->micros % n)
                refuse("dividing an interval with a remainder is not supported");
            return intervalConstant({v->months / n, v->days / n, v->micros / n});
        }
        return intervalConstant({v->months * n, v->days * n, v->micros * n});
    }
    // Handles time + interval, interval + time and time − interval; interval − time does not
    // qualify. The time is prefixed with a fixed date so that strftime will read it. Example:
    // '23:30:00' + '2 days 1 hour' keeps only the hour, giving '00:30:00'.
    if ((op == "+" || op == "-") && (l.type == T::time || (r.type == T::time && op == "+"))) {
        Expr& time = l.type == T::time ? l : r;
        Expr& other = l.type == T::time ? r : l;
        if (other.literal) other = castTo(other, {intervalType});
        auto v = constant(other);
        if (!v) refuse("operator " + op + " on time and computed values is not supported");
        // A time of day wraps at midnight; days and months of the interval do not move it.
        Interval clock{0, 0, v->micros};
        std::string sql = "rtrim(rtrim(strftime('%H:%M:%f', '2000-01-01 ' || " + wrap(time.sql) +
                          intervalModifiers(clock, op == "-") + "), '0'), '.')";
        Expr e;
        e.type = T::time;
        e.sql = "CASE WHEN " + wrap(time.sql) + " IS NULL THEN NULL ELSE " + sql + " END";
        return e;
    }
    // interval − timestamptz is refused, and so is any right side that is not a constant interval.
    if ((op == "+" || op == "-") && (l.type == T::timestamptz || r.type == T::timestamptz)) {
        Expr& stamp = l.type == T::timestamptz ? l : r;
        Expr& other = l.type == T::timestamptz ? r : l;
        if (other.literal) other = castTo(other, {intervalType});
        auto v = constant(other);
        if (!v || (op == "-" && &stamp != &l))
            refuse("operator " + op + " on timestamp with time zone and " +
                   typeDisplayName(other.type) + " is not supported");
        // In UTC, the session's zone here: months land as PostgreSQL lands them.
        std::string utc = zoned(stamp.sql);
        std::string base = utc;
        Interval rest = *v;
        // Months are clamped to the target month's last day. Example: 2024-01-31 + 1 month:
        // SQLite's date gives 2024-03-02, and start of month +2 months −1 day gives 2024-02-29.
        // min picks 2024-02-29 because ISO dates sort as text. The days and clock part are applied
        // afterwards as modifiers.
        if (v->months != 0) {
            std::int64_t months = op == "-" ? -v->months : v->months;
            std::string n = std::to_string(months), next = std::to_string(months + 1);
            base = "(min(date(" + utc + ", '" + (months >= 0 ? "+" : "") + n + " months'), date(" +
                   utc + ", 'start of month', '" + (months + 1 >= 0 ? "+" : "") + next +
                   " months', '-1 day')) || ' ' || " + "strftime('%H:%M:%f', " + utc + "))";
            rest.months = 0;
        }
        Expr e;
        e.type = T::timestamptz;
        e.sql = "CASE WHEN " + wrap(stamp.sql) + " IS NULL THEN NULL ELSE " +
                timestampText(base, intervalModifiers(rest, op == "-")) + " || '+00' END";
        return e;
    }
    return std::nullopt;
}

// Returns nothing for names or argument counts it does not handle. Arguments that are infinite
// constants are refused for every function except isfinite.
std::optional<Expr> StatementGenerator::dateFunction(const std::string& name,
                                                     std::vector<Expr>& args) {
    for (const auto& a : args)
        if (special(a) && name != "isfinite")
            refuse("function " + name + " of infinite dates is not supported");
    // The field name must be a literal. It is lower-cased, so 'YEAR' and 'year' mean the same.
    auto fieldOf = [&](const Expr& f) {
        if (!f.literal) refuse(name + " with a computed field is not supported");
        return text::toLowerASCII(*f.literal);
    };
    // A date, timestamp or timestamptz argument as SQLite's date functions read it.
    auto stamp = [&](Expr x) {
        if (x.literal) x = castTo(x, {T::timestamp});
        if (!isDateTime(x.type))
            refuse("function " + name + "(" + typeDisplayName(x.type) + ") is not supported");
        if (x.type == T::timestamptz) x.sql = zoned(x.sql);
        return x;
    };
    // Literal arguments are cast to int4, and anything that is not an integer is refused. At run
    // time the CASE checks for NULL first, then validDate. For example, make_date(2023, 2, 29)
    // raises 22008 instead of becoming a March date.
    if (name == "make_date" && args.size() == 3) {
        for (auto& a : args) {
            if (a.literal) a = castTo(a, {T::int4});
            if (!isInteger(a.type))
                refuse("function make_date(" + typeDisplayName(a.type) + ") does not exist",
                       "42883");
        }
        std::string text = "printf('%04d-%02d-%02d', " + args[0].sql + ", " + args[1].sql + ", " +
                           args[2].sql + ")";
        // SQLite carries day 31 of a 30-day month into the next; PostgreSQL refuses it.
        return named(name, T::date,
                     "CASE WHEN " + wrap(args[0].sql) + " IS NULL OR " + wrap(args[1].sql) +
                         " IS NULL OR " + wrap(args[2].sql) + " IS NULL THEN NULL WHEN " +
                         validDate(args[0].sql, args[1].sql, args[2].sql) + " THEN " + text +
                         " ELSE " + fail("22008", "date field value out of range") + " END");
    }
    // extract gives numeric with scale 0, and date_part gives float8. For an interval only a
    // constant is read. Example: '14 mons 3 days 02:05:00' gives year 1, month 2, day 3, hour 2,
    // minute 5.
    if ((name == "extract" || name == "date_part") && args.size() == 2) {
        std::string field = fieldOf(args[0]);
        const Expr& value = args[1];
        Expr e;
        e.name = name;
        e.nameStrength = 2;
        e.type = name == "extract" ? T::numeric : T::float8;
        e.scale = 0;
        if (value.type == intervalType) {
            auto v = value.folded ? parseInterval(*value.folded) : std::nullopt;
            if (!v) refuse(name + " of computed intervals is not supported");
            std::int64_t hours = v->micros / 3600000000LL;
            static const std::map<std::string, int> known = {
                {"year", 0}, {"month", 1}, {"day", 2}, {"hour", 3}, {"minute", 4}};
            auto f = known.find(field);
            if (f == known.end())
                refuse(name + "('" + field + "') of an interval is not supported");
            std::int64_t n = f->second == 0   ? v->months / 12
                             : f->second == 1 ? v->months % 12
                             : f->second == 2 ? v->days
                             : f->second == 3 ? hours
                                              : v->micros / 60000000LL % 60;
            e.sql = std::to_string(n);
            e.number = e.sql;
            return e;
        }
        // Only quarter, isodow and epoch are written here. Other fields on dates return nothing.
        if (field == "quarter" || field == "isodow" || field == "epoch") {
            Expr x = stamp(value);
            if (field == "quarter") {
                e.sql = "((CAST(strftime('%m', " + x.sql + ") AS INTEGER) + 2) / 3)";
            } else if (field == "isodow") {
                // Going back one day makes %w 0 for Monday, so adding one numbers Monday 1 through
                // Sunday 7.
                e.sql = "(CAST(strftime('%w', " + x.sql + ", '-1 days') AS INTEGER) + 1)";
            } else if (x.type == T::date) {
                // For a date, subtracting the Julian day of 1970-01-01 and multiplying by 86400
                // gives whole seconds. The result is rounded to an integer.
                e.sql = "((julianday(" + x.sql + ") - 2440587.5) * 86400)";
                e.sql = "CAST(round" + e.sql + " AS INTEGER)";
            } else {
                // Seconds since 1970 to the millisecond SQLite keeps; PostgreSQL shows six
                // places for a timestamp's.
                e.sql = "(CAST(round((julianday(" + x.sql +
                        ") - 2440587.5) * 86400000) AS "
                        "INTEGER) / 1000.0)";
                e.scale = 6;
                if (e.type == T::float8) e.scale = -1;
            }
            if (e.type == T::float8) e.scale = -1;
            return e;
        }
        return std::nullopt;
    }
    // On a timestamp only week and quarter are written here. A date takes every listed field, and
    // its result gets '+00' as a timestamptz.
    if (name == "date_trunc" && args.size() == 2) {
        std::string field = fieldOf(args[0]);
        // PostgreSQL truncates a date as a timestamptz (in the session's zone, UTC here).
        bool onDate = args[1].type == T::date;
        if (field != "week" && field != "quarter" && !onDate) return std::nullopt;
        Expr x = stamp(args[1]);
        if (x.type == T::timestamptz)
            refuse("date_trunc of timestamp with time zone is not supported");
        static const std::map<std::string, std::string> formats = {
            {"year", "%Y-01-01 00:00:00"},   {"month", "%Y-%m-01 00:00:00"},
            {"day", "%Y-%m-%d 00:00:00"},    {"hour", "%Y-%m-%d %H:00:00"},
            {"minute", "%Y-%m-%d %H:%M:00"}, {"second", "%Y-%m-%d %H:%M:%S"}};
        std::string sql;
        // Week goes back ((%w+6)%7) days to Monday. For example, a Wednesday (%w=3) goes back 2
        // days.
        if (field == "week")
            sql = "strftime('%Y-%m-%d 00:00:00', " + x.sql + ", '-' || ((CAST(strftime('%w', " +
                  x.sql + ") AS INTEGER) + 6) % 7) || ' days')";
        else if (field == "quarter")
            sql = "printf('%s-%02d-01 00:00:00', strftime('%Y', " + x.sql +
                  "), (CAST(strftime('%m', " + x.sql + ") AS INTEGER) - 1) / 3 * 3 + 1)";
        else if (auto f = formats.find(field); f != formats.end())
            sql = "strftime('" + f->second + "', " + x.sql + ")";
        else
            refuse("date_trunc('" + field + "') is not supported");
        if (onDate) sql += " || '+00'";
        return named(name, onDate ? T::timestamptz : T::timestamp,
                     "CASE WHEN " + wrap(x.sql) + " IS NULL THEN NULL ELSE " + sql + " END");
    }
    // This compares text, so it works on columns as well as constants. An interval is accepted
    // along with the date and time types.
    if (name == "isfinite" && args.size() == 1) {
        Expr x = args[0];
        if (x.literal) x = castTo(x, {T::timestamp});
        if (!isDateTime(x.type) && x.type != intervalType)
            refuse("function isfinite(" + typeDisplayName(x.type) + ") does not exist", "42883");
        return named(name, T::boolean,
                     "CASE WHEN " + wrap(x.sql) + " IS NULL THEN NULL ELSE " + wrap(x.sql) +
                         " NOT IN ('infinity', '-infinity') END");
    }
    // Integer division truncates toward zero, so the carried parts keep the value's sign. The
    // fix-ups after it make the fields' signs agree. Example: justify_interval('1 mon -1 hour')
    // becomes 0 months 30 days, then 29 days 23:00:00. justify_days('35 days') gives 1 mon 5 days.
    if ((name == "justify_hours" || name == "justify_days" || name == "justify_interval") &&
        args.size() == 1) {
        Expr x = args[0];
        if (x.literal) x = castTo(x, {intervalType});
        auto v = x.folded && x.type == intervalType ? parseInterval(*x.folded) : std::nullopt;
        if (!v) refuse(name + " of computed intervals is not supported");
        Interval j = *v;
        if (name != "justify_days") {
            std::int64_t whole = j.micros / microsPerDay;
            j.micros -= whole * microsPerDay;
            j.days += whole;
        }
        if (name != "justify_hours") {
            std::int64_t whole = j.days / 30;
            j.days -= whole * 30;
            j.months += whole;
            if (name == "justify_interval") {
                if (j.months > 0 && (j.days < 0 || (j.days == 0 && j.micros < 0))) {
                    j.days += 30;
                    --j.months;
                } else if (j.months < 0 && (j.days > 0 || (j.days == 0 && j.micros > 0))) {
                    j.days -= 30;
                    ++j.months;
                }
            } else if (j.months > 0 && j.days < 0) {
                j.days += 30;
                --j.months;
            } else if (j.months < 0 && j.days > 0) {
                j.days -= 30;
                ++j.months;
            }
        }
        if (name != "justify_days") {
            if (j.days > 0 && j.micros < 0) {
                j.micros += microsPerDay;
                --j.days;
            } else if (j.days < 0 && j.micros > 0) {
                j.micros -= microsPerDay;
                ++j.days;
            }
        }
        return intervalConstant(j, name);
    }
    if (name == "age" && args.size() == 2) {
        Expr a = stamp(args[0]), b = stamp(args[1]);
        if (a.type == T::timestamptz || b.type == T::timestamptz)
            refuse("age of timestamp with time zone is not supported");
        // Field by field, borrowing as PostgreSQL borrows: a day from the clock, the days of
        // the earlier date's month, a year's twelve months.
        auto part = [](const std::string& x, const char* f) {
            return "CAST(strftime('" + std::string(f) + "', " + x + ") AS INTEGER)";
        };
        // Gives the raw differences of year, month, day and clock seconds, plus the length of b's
        // month. The three queries that follow borrow from the clock, then the days, then the
        // months, in that order.
        std::string fields =
            "SELECT " + part(a.sql, "%Y") + " - " + part(b.sql, "%Y") + " AS y, " +
            part(a.sql, "%m") + " - " + part(b.sql, "%m") + " AS m, " + part(a.sql, "%d") + " - " +
            part(b.sql, "%d") + " AS d, CAST(round((julianday(" + a.sql + ") - julianday(date(" +
            a.sql + "))) * 86400) AS INTEGER) - CAST(round((julianday(" + b.sql +
            ") - julianday(date(" + b.sql + "))) * 86400) AS INTEGER) AS s, " +
            part("date(" + b.sql + ", 'start of month', '+1 month', '-1 day')", "%d") +
            " AS monthDays";
        // Example for age('2024-03-01', '2024-01-31'): y=0, m=2, d=-30, s=0, and monthDays=31. The
        // days step gives m=1, d=1, so the result is '1 mon 1 day'.
        std::string clock = "SELECT y, m, d - (s < 0) AS d, s + 86400 * (s < 0) AS s, monthDays "
                            "FROM (" +
                            fields + ")";
        std::string days =
            "SELECT y, m - (d < 0) AS m, d + monthDays * (d < 0) AS d, s FROM (" + clock + ")";
        std::string months =
            "SELECT y - (m < 0) AS y, m + 12 * (m < 0) AS m, d, s FROM (" + days + ")";
        auto unit = [](const std::string& n, const char* one, const char* many) {
            return "CASE WHEN " + n + " = 0 THEN '' ELSE " + n + " || CASE WHEN " + n +
                   " = 1 THEN ' " + one + " ' ELSE ' " + many + " ' END END";
        };
        // Zero units are left out. The clock is shown when it is nonzero, or alone as '00:00:00'
        // when every unit is zero. rtrim removes the trailing space left after the last unit.
        std::string text =
            "rtrim(" + unit("y", "year", "years") + " || " + unit("m", "mon", "mons") + " || " +
            unit("d", "day", "days") +
            " || CASE WHEN s <> 0 OR (y = 0 AND m = 0 AND d = 0) THEN printf('%02d:%02d:%02d', s "
            "/ 3600, s % 3600 / 60, s % 60) ELSE '' END)";
        // A first argument earlier than the second raises 0A000 at run time for that row only.
        return named(name, intervalType,
                     "CASE WHEN " + wrap(a.sql) + " IS NULL OR " + wrap(b.sql) +
                         " IS NULL THEN NULL WHEN julianday(" + a.sql + ") < julianday(" + b.sql +
                         ") THEN " +
                         fail("0A000", "age of a later date than the first is not supported") +
                         " ELSE (SELECT " + text + " FROM (" + months + ")) END");
    }
    // The pattern must be a literal. A literal value, or a value that is not a date or time,
    // returns nothing and is left to other handling.
    if (name == "to_char" && args.size() == 2) {
        if (!args[1].literal) refuse("to_char with a computed pattern is not supported");
        if (args[0].literal || !isDateTime(args[0].type)) return std::nullopt;
        Expr x = stamp(args[0]);
        if (x.type == T::timestamptz)
            refuse("to_char of timestamp with time zone is not supported");
        auto pieces = datePattern(*args[1].literal, Fields{x.sql});
        if (!pieces) refuse("to_char pattern \"" + *args[1].literal + "\" is not supported");
        return named(name, T::text,
                     "CASE WHEN " + wrap(x.sql) + " IS NULL THEN NULL ELSE " + *pieces + " END");
    }
    // The text must match the layout's GLOB and name a real calendar day. It must also come back
    // unchanged from SQLite's date or datetime, which rejects a clock it will not read. to_date
    // allows only the three date fields.
    if ((name == "to_date" || name == "to_timestamp") && args.size() == 2) {
        if (!args[1].literal) refuse(name + " with a computed pattern is not supported");
        auto layout = inputLayout(*args[1].literal);
        if (!layout) refuse(name + " pattern \"" + *args[1].literal + "\" is not supported");
        if (name == "to_date" && layout->position.size() > 3)
            refuse("to_date pattern \"" + *args[1].literal + "\" is not supported");
        // Missing time fields read as '00'. Year, month and day always exist because inputLayout
        // requires them.
        std::string x = args[0].literal ? quoteLiteral(*args[0].literal) : args[0].sql;
        auto at = [&](const char* field, int width, const char* otherwise) {
            auto p = layout->position.find(field);
            if (p == layout->position.end()) return std::string("'") + otherwise + "'";
            return "substr(" + x + ", " + std::to_string(p->second) + ", " + std::to_string(width) +
                   ")";
        };
        std::string date =
            at("YYYY", 4, "") + " || '-' || " + at("MM", 2, "") + " || '-' || " + at("DD", 2, "");
        std::string clock = at("HH24", 2, "00") + " || ':' || " + at("MI", 2, "00") +
                            " || ':' || " + at("SS", 2, "00");
        auto number = [&](const char* field, int width) {
            return "CAST(" + at(field, width, "") + " AS INTEGER)";
        };
        std::string valid = validDate(number("YYYY", 4), number("MM", 2), number("DD", 2));
        std::string checked =
            name == "to_date"
                ? "CASE WHEN " + valid + " AND date(" + date + ") = " + date + " THEN " + date +
                      " ELSE " + fail("22008", "date/time field value out of range") + " END"
                : "CASE WHEN " + valid + " AND datetime(" + date + " || ' ' || " + clock +
                      ") = " + date + " || ' ' || " + clock + " THEN " + date + " || ' ' || " +
                      clock + " || '+00' ELSE " +
                      fail("22008", "date/time field value out of range") + " END";
        // NULL stays NULL. Text whose shape does not match the pattern raises 0A000 for that row.
        std::string sql = "CASE WHEN " + wrap(x) + " IS NULL THEN NULL WHEN " + wrap(x) + " GLOB " +
                          quoteLiteral(layout->glob) + " THEN " + checked + " ELSE " +
                          fail("0A000", name + " of text not written as its pattern is not "
                                               "supported") +
                          " END";
        return named(name, name == "to_date" ? T::date : T::timestamptz, sql);
    }
    // The number is read as seconds since 1970 through the 'unixepoch' modifier, and the result is
    // marked '+00'.
    if (name == "to_timestamp" && args.size() == 1) {
        Expr x = args[0];
        if (x.literal) x = castTo(x, {T::float8});
        if (!isNumber(x.type))
            refuse("function to_timestamp(" + typeDisplayName(x.type) + ") does not exist",
                   "42883");
        return named(name, T::timestamptz,
                     "CASE WHEN " + wrap(x.sql) + " IS NULL THEN NULL ELSE " +
                         timestampText(wrap(x.sql), ", 'unixepoch'") + " || '+00' END");
    }
    // args[0] is the zone and args[1] the value. A timestamp gains '+00' and becomes a
    // timestamptz. A timestamptz has its offset normalised, is written without one, and becomes a
    // timestamp.
    if (name == "timezone" && args.size() == 2) {
        // x AT TIME ZONE 'UTC': the session's zone is UTC here, so only the type changes.
        if (!args[0].literal) refuse("AT TIME ZONE with a computed zone is not supported");
        std::string zone = text::toLowerASCII(*args[0].literal);
        if (zone != "utc" && zone != "etc/utc" && zone != "gmt" && zone != "z" && zone != "+00" &&
            zone != "0")
            refuse("AT TIME ZONE other than 'UTC' is not supported");
        Expr x = args[1];
        if (x.literal) x = castTo(x, {T::timestamptz});
        if (x.type == T::timestamp)
            return named(name, T::timestamptz,
                         "CASE WHEN " + wrap(x.sql) + " IS NULL THEN NULL ELSE " +
                             timestampText(wrap(x.sql)) + " || '+00' END");
        if (x.type == T::timestamptz)
            return named(name, T::timestamp,
                         "CASE WHEN " + wrap(x.sql) + " IS NULL THEN NULL ELSE " +
                             timestampText(zoned(x.sql)) + " END");
        refuse("AT TIME ZONE of " + typeDisplayName(x.type) + " is not supported");
    }
    return std::nullopt;
}

} // namespace quillhaven::translated
