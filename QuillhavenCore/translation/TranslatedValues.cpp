/*
 * Folds PostgreSQL values into constants while SQL is translated. It turns LIKE patterns into GLOB
 * patterns, reads boolean input, and parses and prints intervals, including as SQLite date
 * modifiers. It also divides decimal constants exactly and concatenates jsonb texts. The functions
 * share no state. An Interval produced by parseInterval is what intervalText and intervalModifiers
 * consume. Numeric division runs parseDecimal, then baseTenThousand to choose the result scale,
 * then scaling by powers of ten, then rounding on 128-bit integers.
 */
#include "translation/TranslatedValues.h"

#include "support/Text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace quillhaven::translated {

// Walks the pattern one character at a time: `%` becomes `*`, `_` becomes `?`, and GLOB's own `*`,
// `?` and `[` are wrapped in brackets so they match literally. For example, `a_b*` becomes
// `a?b[*]`.
std::string likeToGlob(std::string_view pattern, const std::optional<std::string>& escape) {
    std::string out;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        char c = pattern[k];
        // Only the first character of `escape` acts as the escape. An escape in the last position
        // has nothing after it, so it falls through and is handled as an ordinary character.
        if (escape && !escape->empty() && c == (*escape)[0] && k + 1 < pattern.size()) {
            c = pattern[++k];
            // An escaped character is copied literally. For example, with escape `\`, `50\%`
            // becomes `50%`, a literal percent sign in GLOB.
            if (c == '*' || c == '?' || c == '[')
                out += std::string("[") + c + "]";
            else
                out += c;
            continue;
        }
        if (c == '%')
            out += '*';
        else if (c == '_')
            out += '?';
        else if (c == '*' || c == '?' || c == '[')
            out += std::string("[") + c + "]";
        else
            out += c;
    }
    // An empty pattern gives an empty GLOB.
    return out;
}

std::optional<bool> parseBoolean(std::string_view text) {
    // Surrounding whitespace and case are ignored, so " YES " reads as true.
    std::string t = text::toLowerASCII(text::trimWhitespace(text));
    if (t.empty()) return std::nullopt;
    // True when `t` is a leading part of `word`. This lets "t", "tr" and "y" stand for true and
    // yes, and "f" and "n" for false and no.
    auto prefixOf = [&](std::string_view word) { return word.substr(0, t.size()) == t; };
    // "o" is neither "on" nor "off" and falls through to no value. "of" is accepted below as
    // false.
    if (t == "1" || prefixOf("true") || prefixOf("yes") || t == "on") return true;
    if (t == "0" || prefixOf("false") || (t.size() > 0 && prefixOf("no")) || t == "off" ||
        t == "of")
        return false;
    return std::nullopt;
}

// ---- intervals ----

std::optional<Interval> parseInterval(std::string_view text) {
    // Reads a sequence of tokens, each either a signed number with a unit or a clock time, and
    // sums them into months, days and microseconds. For example, "2 hours 30 minutes" gives micros
    // 9000000000.
    Interval v;
    std::string t = text::toLowerASCII(text::trimWhitespace(text));
    std::size_t at = 0;
    bool any = false;
    auto skipSpace = [&] {
        while (at < t.size() && std::isspace(static_cast<unsigned char>(t[at]))) ++at;
    };
    while (true) {
        skipSpace();
        if (at >= t.size()) break;
        std::size_t start = at;
        bool negative = false;
        // A leading sign is consumed and remembered for this token only.
        if (t[at] == '-' || t[at] == '+') negative = t[at++] == '-';
        std::size_t digits = at;
        while (at < t.size() && (std::isdigit(static_cast<unsigned char>(t[at])) || t[at] == '.'))
            ++at;
        // A sign or unit with no digits before it makes the whole text invalid.
        if (at == digits) return std::nullopt;
        std::string number = t.substr(digits, at - digits);
        // A colon right after the number means a clock time. Parsing restarts at the token's
        // start, including its sign, and reads up to the next space.
        if (at < t.size() && t[at] == ':') {
            // hh:mm[:ss[.ffffff]]
            at = start;
            std::size_t end = t.find(' ', at);
            std::string clock =
                t.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? t.size() : end;
            // The sign was already recorded in `negative`. It is stripped so sscanf reads the
            // hours unsigned, and the whole clock is negated together.
            if (clock[0] == '-' || clock[0] == '+') clock.erase(0, 1);
            int h = 0, m = 0;
            double s = 0;
            // Hours and minutes are required; seconds are optional and may be fractional. For
            // example, "01:30:15.5" gives (3600 + 1800) × 1000000 + 15500000 = 5415500000 micros.
            if (std::sscanf(clock.c_str(), "%d:%d:%lf", &h, &m, &s) < 2) return std::nullopt;
            std::int64_t micros = (static_cast<std::int64_t>(h) * 3600 + m * 60) * 1000000 +
                                  static_cast<std::int64_t>(s * 1000000 + 0.5);
            v.micros += negative ? -micros : micros;
            any = true;
            continue;
        }
        // Whitespace is allowed between a number and its unit, so "3days" and "3 days" read the
        // same.
        skipSpace();
        std::size_t unitStart = at;
        while (at < t.size() && std::isalpha(static_cast<unsigned char>(t[at]))) ++at;
        std::string unit = t.substr(unitStart, at - unitStart);
        // A fraction is accepted only with a unit starting "sec" or equal to "s". For example,
        // "1.5 days" makes the whole text invalid.
        if (number.find('.') != std::string::npos && unit.rfind("sec", 0) != 0 && unit != "s")
            return std::nullopt; // fractional days or months spread over smaller units
        double amount = std::atof(number.c_str());
        if (negative) amount = -amount;
        // Truncation loses nothing here, because only seconds can carry a fraction and seconds use
        // `amount` directly.
        auto whole = static_cast<std::int64_t>(amount);
        // "m" means minutes, not months; months need "mon" or a longer spelling. A bare number
        // with no unit, or an unknown unit, rejects the text.
        if (unit == "year" || unit == "years" || unit == "y" || unit == "yr" || unit == "yrs")
            v.months += 12 * whole;
        else if (unit == "month" || unit == "months" || unit == "mon" || unit == "mons")
            v.months += whole;
        else if (unit == "week" || unit == "weeks" || unit == "w")
            v.days += 7 * whole;
        else if (unit == "day" || unit == "days" || unit == "d")
            v.days += whole;
        else if (unit == "hour" || unit == "hours" || unit == "h" || unit == "hr" || unit == "hrs")
            v.micros += whole * 3600000000LL;
        else if (unit == "minute" || unit == "minutes" || unit == "min" || unit == "mins" ||
                 unit == "m")
            v.micros += whole * 60000000LL;
        else if (unit == "second" || unit == "seconds" || unit == "sec" || unit == "secs" ||
                 unit == "s")
            v.micros += static_cast<std::int64_t>(amount * 1000000 + (amount < 0 ? -0.5 : 0.5));
        else
            return std::nullopt;
        any = true;
    }
    // Empty or whitespace-only text has no tokens and gives no value.
    if (!any) return std::nullopt;
    return v;
}

// Writes years and months from `months`, then days, then a clock time with microseconds. For
// example, months 14, days 3 and micros 14706000000 give "1 year 2 mons 3 days 04:05:06".
std::string intervalText(const Interval& v) {
    std::string out;
    // Zero parts are left out. The singular word is used only when n is exactly 1.
    auto part = [&](std::int64_t n, const char* unit, const char* units) {
        if (n == 0) return;
        if (!out.empty()) out += ' ';
        out += std::to_string(n) + " " + (n == 1 ? unit : units);
    };
    // C++ division truncates toward zero, so months −14 gives −1 years and −2 mons.
    part(v.months / 12, "year", "years");
    part(v.months % 12, "mon", "mons");
    part(v.days, "day", "days");
    // The clock is written even when zero if nothing else was, so an all-zero interval prints
    // "00:00:00". Hours are not folded into days: 90000000000 micros prints "25:00:00".
    if (v.micros != 0 || out.empty()) {
        // The clock is formatted from the magnitude and gets one leading "-" when negative.
        std::int64_t m = v.micros < 0 ? -v.micros : v.micros;
        char clock[64];
        std::snprintf(clock, sizeof clock, "%s%02lld:%02lld:%02lld", v.micros < 0 ? "-" : "",
                      static_cast<long long>(m / 3600000000LL),
                      static_cast<long long>(m / 60000000LL % 60),
                      static_cast<long long>(m / 1000000 % 60));
        std::string c = clock;
        // Sub-second microseconds are written with trailing zeros dropped. For example, 1500000
        // micros gives "00:00:01.5".
        if (m % 1000000) {
            char fraction[16];
            std::snprintf(fraction, sizeof fraction, ".%06lld",
                          static_cast<long long>(m % 1000000));
            std::string f = fraction;
            while (f.back() == '0') f.pop_back();
            c += f;
        }
        if (!out.empty()) out += ' ';
        out += c;
    }
    return out;
}

// Each nonzero part becomes `, '<n> <unit>'` to append to a SQLite date function's arguments. For
// example, months 1 and micros 90000000 with `negate` give ", '-1 months', '-90.000000 seconds'".
std::string intervalModifiers(const Interval& v, bool negate) {
    int sign = negate ? -1 : 1;
    std::string out;
    // Positive counts get an explicit "+"; negative counts already carry "-" from to_string.
    auto add = [&](std::int64_t n, const char* unit) {
        if (n == 0) return;
        out += ", '" + std::string(n * sign > 0 ? "+" : "") + std::to_string(n * sign) + " " +
               unit + "'";
    };
    add(v.months, "months");
    add(v.days, "days");
    // Microseconds become fractional seconds. The `%+` format writes the sign in either direction.
    if (v.micros != 0) {
        char s[64];
        std::snprintf(s, sizeof s, ", '%+.6f seconds'",
                      static_cast<double>(v.micros * sign) / 1000000.0);
        out += s;
    }
    return out;
}

// ---- numeric division ----

namespace {

// A decimal held as its digits without the point: the value is mantissa / 10^scale. For example,
// "-2.50" is mantissa −250 with scale 2.
struct Decimal {
    __int128 mantissa = 0;
    int scale = 0;
};

// Accepts an optional sign, digits and at most one point. Any other character fails, and so does a
// text without digits. ".5" and "5." are both accepted.
std::optional<Decimal> parseDecimal(std::string_view s) {
    Decimal d;
    bool negative = false;
    std::size_t k = 0;
    if (k < s.size() && (s[k] == '-' || s[k] == '+')) negative = s[k++] == '-';
    bool dot = false, digits = false;
    for (; k < s.size(); ++k) {
        if (s[k] == '.' && !dot) {
            dot = true;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
        digits = true;
        // Growth stops once the mantissa passes 2^100. One more step of × 10 + digit then stays
        // well below the __int128 limit.
        if (d.mantissa > (__int128(1) << 100)) return std::nullopt;
        d.mantissa = d.mantissa * 10 + (s[k] - '0');
        if (dot) ++d.scale;
    }
    if (!digits) return std::nullopt;
    if (negative) d.mantissa = -d.mantissa;
    return d;
}

// Decimal digits of a non-negative value; callers pass magnitudes.
std::string digitsOf(__int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v > 0) {
        out += static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// PostgreSQL's weight and leading digit of a value in base 10000.
void baseTenThousand(const Decimal& d, int& weight, int& first) {
    // `weight` is the position of the leading base-10000 group relative to the point, and `first`
    // is that group's value. Zero leaves both at 0.
    __int128 m = d.mantissa < 0 ? -d.mantissa : d.mantissa;
    weight = 0;
    first = 0;
    if (m == 0) return;
    std::string s = digitsOf(m);
    // For example, 123456.7 is digits "1234567" with scale 1. That gives 6 integer digits, weight
    // (6 − 1) / 4 = 1 and a leading group of (5 % 4) + 1 = 2 digits, so first is 12.
    int integerDigits = static_cast<int>(s.size()) - d.scale;
    if (integerDigits > 0) {
        weight = (integerDigits - 1) / 4;
        int lead = (integerDigits - 1) % 4 + 1;
        first = std::stoi(s.substr(0, static_cast<std::size_t>(lead)));
        return;
    }
    // A fraction: groups of four digits after the point.
    std::string fraction = std::string(static_cast<std::size_t>(-integerDigits), '0') + s;
    // A pure fraction is left-padded with zeros to its full digit count and scanned four digits at
    // a time. For example, 0.00012 becomes "00012", and its first group "0001" gives weight −1 and
    // first 1. The loop ends because a nonzero value has a nonzero group.
    for (int g = 0;; ++g) {
        std::string group = fraction.substr(static_cast<std::size_t>(g) * 4, 4);
        // The last group is padded with zeros on the right, so a short tail keeps its place value.
        group.resize(4, '0');
        if (std::stoi(group) != 0) {
            weight = -(g + 1);
            first = std::stoi(group);
            return;
        }
    }
}

// 10^n by repeated multiplication; n ≤ 0 gives 1.
__int128 pow10(int n) {
    __int128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

} // namespace

// Divides exactly on 128-bit integers, with the result scale chosen from the operands' base-10000
// weights. The caller decides what a zero divisor or an oversized operand means.
std::optional<std::string> numericQuotient(std::string_view dividend, std::string_view divisor) {
    auto a = parseDecimal(dividend), b = parseDecimal(divisor);
    if (!a || !b || b->mantissa == 0) return std::nullopt;
    int w1, f1, w2, f2;
    baseTenThousand(*a, w1, f1);
    baseTenThousand(*b, w2, f2);
    // The quotient's weight is estimated as the difference of the weights, one lower when the
    // dividend's leading group is no greater than the divisor's.
    int qweight = w1 - w2;
    if (f1 <= f2) --qweight;
    // The scale aims at 16 significant digits, but is never below either operand's scale or 0. For
    // example, 10/3 has qweight 0 and rscale 16, giving "3.3333333333333333". 1/8 has qweight −1
    // and rscale 20, giving "0.12500000000000000000".
    int rscale = 16 - qweight * 4;
    rscale = std::max({rscale, a->scale, b->scale, 0});
    // The digit-count limits keep the scaled dividend within about 36 digits, below what __int128
    // holds. Larger inputs give no value.
    if (rscale + b->scale > 30 || digitsOf(a->mantissa < 0 ? -a->mantissa : a->mantissa).size() +
                                          static_cast<std::size_t>(rscale + b->scale) >
                                      36)
        return std::nullopt;
    // (a.m / 10^as) / (b.m / 10^bs) × 10^rscale is computed as a.m × 10^(rscale + bs) divided by
    // b.m × 10^as, so only integers are divided.
    __int128 n = a->mantissa * pow10(rscale + b->scale);
    __int128 d = b->mantissa * pow10(a->scale);
    bool negative = (n < 0) != (d < 0);
    if (n < 0) n = -n;
    if (d < 0) d = -d;
    __int128 q = n / d, r = n % d;
    // Rounding is applied to the magnitudes, so a half rounds away from zero in both signs.
    if (r * 2 >= d) ++q; // half away from zero
    std::string s = digitsOf(q);
    // Left-padding leaves at least one digit before the point. For example, q = 125 with rscale 3
    // becomes "0125", then "0.125".
    if (static_cast<int>(s.size()) <= rscale)
        s = std::string(static_cast<std::size_t>(rscale) - s.size() + 1, '0') + s;
    std::string out = s.substr(0, s.size() - static_cast<std::size_t>(rscale));
    if (rscale > 0) out += "." + s.substr(s.size() - static_cast<std::size_t>(rscale));
    // A quotient that rounds to zero is written without a minus sign.
    if (negative && q != 0) out = "-" + out;
    return out;
}

// ---- jsonb ----

std::optional<std::string> jsonbText(std::string_view json) {
    return jsonbNormalised(json);
}

// Two objects merge at the top level, with the right side's value winning for a shared key. Any
// other pair becomes an array: array operands are spliced in and other values added as one element
// each. For example, {"a":1} with {"a":2,"b":3} keeps a = 2 and b = 3, and [1] with 2 gives the
// items 1 and 2.
std::optional<std::string> jsonbConcatenation(std::string_view left, std::string_view right) {
    auto l = readJsonb(left), r = readJsonb(right);
    if (!l || !r) return std::nullopt;
    JsonbValue out;
    if (l->kind == JsonbValue::Kind::object && r->kind == JsonbValue::Kind::object) {
        out = *l;
        for (auto& member : r->members) {
            // A left member with the same key is removed before the right one is appended, so each
            // key appears once.
            std::erase_if(out.members, [&](const auto& m) { return m.first == member.first; });
            out.members.push_back(member);
        }
        // Appending broke the key order; sortJsonbMembers restores jsonb's order before writing.
        sortJsonbMembers(out);
    } else {
        out.kind = JsonbValue::Kind::array;
        auto append = [&](const JsonbValue& v) {
            if (v.kind == JsonbValue::Kind::array)
                out.items.insert(out.items.end(), v.items.begin(), v.items.end());
            else
                out.items.push_back(v);
        };
        append(*l);
        append(*r);
    }
    return writeJsonb(out);
}

} // namespace quillhaven::translated
