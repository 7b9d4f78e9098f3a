// Casts and the operators whose meaning depends on their operands' types (dates, numeric
// division, jsonb), each as PostgreSQL computes it.

#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"
#include "translation/TranslatedValues.h"
#include "translation/generated/PgCatalogData.h"

#include <cctype>
#include <cstdio>
#include <map>

namespace quillhaven::translated {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;
namespace T = PGTypeOID;

namespace {

// Returns SQL that raises the error when it is evaluated. It sits in a CASE branch, so the error
// comes only for the rows that reach it. refuse, by contrast, stops translation itself.
std::string fail(std::string_view state, std::string_view message) {
    return TranslatedFailure::raise(state, message);
}

// A NULL input yields NULL without evaluating `computed`, so its error branch cannot fire on NULL.
// `x` appears twice in the text, so it is evaluated twice.
std::string guarded(const std::string& x, const std::string& computed) {
    return "CASE WHEN (" + x + ") IS NULL THEN NULL ELSE " + computed + " END";
}

// strftime's %f writes seconds with three decimals. Trailing zeros, and then a bare point, are
// trimmed, so ".000" vanishes and ".500" becomes ".5". The point protects the zeros of the seconds
// field. `modifiers` joins strftime's argument list.
std::string timestampText(const std::string& x, const std::string& modifiers = {}) {
    return "rtrim(rtrim(strftime('%Y-%m-%d %H:%M:%f', " + x + modifiers + "), '0'), '.')";
}

// 22P02 is invalid_text_representation. The message quotes the text as written.
[[noreturn]] void invalidInput(std::string_view typeName, std::string_view text) {
    refuse("invalid input syntax for type " + std::string(typeName) + ": \"" + std::string(text) +
               "\"",
           "22P02");
}

// After trimming, accepts an optional sign followed only by digits. "", "+" and "1 2" fail.
bool plainInteger(std::string_view t) {
    std::string s = text::trimWhitespace(t);
    std::size_t k = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (k >= s.size()) return false;
    for (; k < s.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
    return true;
}

// Like plainInteger, but with at most one point and at least one digit. ".5" and "5." pass; "."
// fails.
bool plainDecimal(std::string_view t) {
    std::string s = text::trimWhitespace(t);
    std::size_t k = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    bool digits = false, dot = false;
    for (; k < s.size(); ++k) {
        if (s[k] == '.' && !dot) {
            dot = true;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
        digits = true;
    }
    return digits;
}

// 1e3, -2.5E-4: a decimal with an exponent, as float8 input reads it.
bool exponentDecimal(std::string_view s) {
    // The part before the first e or E must be a plain decimal. The exponent must be one or two
    // digits, optionally signed. "1e308" and "1e" fail.
    auto e = s.find_first_of("eE");
    if (e == std::string_view::npos || !plainDecimal(s.substr(0, e))) return false;
    std::string_view exponent = s.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
    return !exponent.empty() && exponent.size() <= 2 &&
           exponent.find_first_not_of("0123456789") == std::string_view::npos;
}

// A timestamptz literal's zone as SQLite's date functions read it: "+02" and "+0200" as
// "+02:00", " UTC" and " GMT" as "Z"; the date functions then give the time in UTC.
std::string zonedLiteral(std::string_view literal) {
    // Only texts longer than a bare date (10 characters) are checked for a zone suffix. For
    // example, "2024-01-02 10:00 UTC" becomes "2024-01-02 10:00Z".
    std::string t = text::trimWhitespace(literal);
    std::string lower = text::toLowerASCII(t);
    for (const char* zone : {" utc", " gmt", "utc", "z"})
        if (lower.size() > 10 && lower.ends_with(zone))
            return text::trimWhitespace(t.substr(0, t.size() - std::string_view(zone).size())) +
                   "Z";
    // Signs before position 11 are the date's own hyphens, so an offset is looked for only after
    // the date.
    auto sign = t.find_last_of("+-");
    if (sign == std::string::npos || sign < 11) return t;
    // Colons are dropped and the digits regrouped. For example, "+0200" becomes "+02:00", "+02" is
    // first widened to "0200", and "-05:30" stays "-05:30". Non-digit offsets and other lengths
    // return the text unchanged.
    std::string offset = t.substr(sign + 1), digits;
    for (char c : offset)
        if (c != ':') digits += c;
    if (digits.find_first_not_of("0123456789") != std::string::npos) return t;
    if (digits.size() == 2) digits += "00";
    if (digits.size() != 4) return t;
    return text::trimWhitespace(t.substr(0, sign)) + t[sign] + digits.substr(0, 2) + ":" +
           digits.substr(2);
}

} // namespace

// A number of known scale as the exact integer of its digits without the point.
std::string scaledInteger(const Expr& x, int scale) {
    // For example, scale 2 gives CAST(round((x) * 100) AS INTEGER), turning 12.34 into 1234. An
    // integer at scale 0 passes through as it is.
    if (scale == 0 && isInteger(x.type)) return "(" + x.sql + ")";
    return "CAST(round((" + x.sql + ") * 1" + std::string(static_cast<std::size_t>(scale), '0') +
           ") AS INTEGER)";
}

NamedType typeNamed(const json& typeName) {
    // Array types are handled by cast before reaching here.
    if (typeName.contains("arrayBounds")) refuse("arrays are not supported");
    const json& names = typeName["names"];
    // The last part of a qualified name is used, lowercased, so pg_catalog.int4 reads as int4. An
    // empty name finds no type.
    std::string name = names.empty() ? "" : text::toLowerASCII(str(names.back()));
    std::vector<int> mods;
    // Modifiers must be integer constants, as in numeric(10,2) or varchar(20).
    for (const auto& m : typeName.value("typmods", json::array())) {
        if (kindOf(m) != "A_Const" || !bodyOf(m).contains("ival"))
            refuse("type modifiers other than numbers are not supported");
        mods.push_back(bodyOf(m)["ival"].value("ival", 0));
    }
    static const std::map<std::string, std::int32_t> types = {{"int2", T::int2},
                                                              {"smallint", T::int2},
                                                              {"int4", T::int4},
                                                              {"integer", T::int4},
                                                              {"int", T::int4},
                                                              {"int8", T::int8},
                                                              {"bigint", T::int8},
                                                              {"numeric", T::numeric},
                                                              {"decimal", T::numeric},
                                                              {"float4", T::float4},
                                                              {"real", T::float4},
                                                              {"float8", T::float8},
                                                              {"text", T::text},
                                                              {"varchar", T::varchar},
                                                              {"bpchar", T::bpchar},
                                                              {"char", T::bpchar},
                                                              {"character", T::bpchar},
                                                              {"bool", T::boolean},
                                                              {"boolean", T::boolean},
                                                              {"date", T::date},
                                                              {"time", T::time},
                                                              {"timestamp", T::timestamp},
                                                              {"timestamptz", T::timestamptz},
                                                              {"interval", intervalType},
                                                              {"json", T::json},
                                                              {"jsonb", T::jsonb},
                                                              {"uuid", T::uuid},
                                                              {"bytea", T::bytea},
                                                              {"name", T::name}};
    auto found = types.find(name);
    // Known PostgreSQL types without a mapping are refused as unsupported. Only names PostgreSQL
    // itself lacks get 42704 (undefined_object).
    if (found == types.end()) {
        // A type PostgreSQL has is not "missing": only an unknown name is 42704 (a client's
        // Parse is refused on it).
        for (std::size_t k = 0; k < pgcatalog::typeNameCount; ++k)
            if (pgcatalog::typeNames[k].name == name)
                refuse("casts to " + name + " are not supported");
        refuse("type \"" + name + "\" does not exist", "42704");
    }
    NamedType t{found->second};
    // numeric(p,s) keeps s as the scale and numeric(p) gets scale 0. Plain numeric keeps
    // NamedType's default.
    if (t.oid == T::numeric && !mods.empty()) t.scale = mods.size() > 1 ? mods[1] : 0;
    if ((t.oid == T::varchar || t.oid == T::bpchar) && !mods.empty()) t.length = mods[0];
    // character with no length is length 1, while the name bpchar without a modifier stays
    // unbounded.
    if (t.oid == T::bpchar && mods.empty() && name != "bpchar") t.length = 1;
    if ((t.oid == T::time || t.oid == T::timestamp || t.oid == T::timestamptz) && !mods.empty())
        refuse("time precision modifiers are not supported");
    return t;
}

// PostgreSQL's spelled-out type names, used in messages. Any other OID reads "unknown".
std::string typeDisplayName(std::int32_t oid) {
    static const std::map<std::int32_t, std::string> names = {
        {T::int2, "smallint"},
        {T::int4, "integer"},
        {T::int8, "bigint"},
        {T::numeric, "numeric"},
        {T::float4, "real"},
        {T::float8, "double precision"},
        {T::text, "text"},
        {T::varchar, "character varying"},
        {T::bpchar, "character"},
        {T::boolean, "boolean"},
        {T::date, "date"},
        {T::time, "time without time zone"},
        {T::timestamp, "timestamp without time zone"},
        {T::timestamptz, "timestamp with time zone"},
        {intervalType, "interval"},
        {T::json, "json"},
        {T::jsonb, "jsonb"},
        {T::uuid, "uuid"},
        {T::bytea, "bytea"},
        {T::name, "name"},
        {unknownType, "unknown"},
        {regtypeType, "regtype"}};
    auto found = names.find(oid);
    return found == names.end() ? "unknown" : found->second;
}

Expr StatementGenerator::cast(Expr value, const json& typeName) {
    // The element type is resolved from the same type name with its array bounds removed.
    if (typeName.contains("arrayBounds")) {
        json element = typeName;
        element.erase("arrayBounds");
        std::int32_t type = typeNamed(element).oid;
        // A literal is built as an array constant. A value already of the array type passes
        // unchanged. Anything else is refused.
        if (value.literal) return arrayLiteral(*value.literal, type);
        if (value.type == arrayTypeOf(type)) return value;
        refuse("casts to arrays from " + typeDisplayName(value.type) + " are not supported");
    }
    return castTo(std::move(value), typeNamed(typeName));
}

Expr StatementGenerator::castTo(Expr v, const NamedType& t) {
    Expr e;
    e.type = t.oid;
    const std::int32_t from = v.type;
    // `x` refers to `v.sql`, so reassigning `v.sql` further down also changes what `x` yields.
    const std::string& x = v.sql;
    // Keeps the SQL and other fields under the new type, and drops the literal so later steps do
    // not re-read it as input text.
    auto sameAs = [&] {
        Expr same = v;
        same.type = t.oid;
        same.literal.reset();
        return same;
    };
    // A NULL of any type stays NULL, typed as the target.
    if (v.isNull) {
        e.sql = "NULL";
        e.isNull = true;
        return e;
    }
    // An interval converts only to interval.
    if (from == intervalType && t.oid != intervalType)
        refuse("casts from interval are not supported");
    switch (t.oid) {
    case T::int2:
    case T::int4:
    case T::int8: {
        e.scale = 0;
        // A literal is checked and normalised at translation time. For example, " +007 " becomes
        // 7. The text goes into `number` so that division on it can be folded.
        if (v.literal) {
            if (!plainInteger(*v.literal)) invalidInput(typeDisplayName(t.oid), *v.literal);
            e.sql = std::to_string(std::stoll(text::trimWhitespace(*v.literal)));
            e.number = e.sql;
            return e;
        }
        // Integers pass through; booleans become 0 or 1.
        if (isInteger(from) || from == T::boolean) {
            e.sql = from == T::boolean ? "CAST(" + x + " AS INTEGER)" : x;
            e.number = v.number;
            return e;
        }
        if (from == T::numeric) {
            // numeric rounds half away from zero, as SQLite's round does (an approximated
            // numeric rounds to the same integer but at an exact half).
            e.sql = "CAST(round(" + x + ") AS INTEGER)";
            return e;
        }
        // At an exact half, the truncated value plus its remainder mod 2 gives the even neighbour.
        // SQLite's % keeps the dividend's sign. For example, 2.5 gives 2 + 0 = 2, 3.5 gives 3 + 1
        // = 4, and −3.5 gives −3 + (−1) = −4. Other fractions go through round.
        std::string halfEven = "CASE WHEN abs((" + x + ") - CAST(" + x +
                               " AS INTEGER)) = 0.5 THEN CAST(" + x + " AS INTEGER) + CAST(" + x +
                               " AS INTEGER) % 2 ELSE CAST(round(" + x + ") AS INTEGER) END";
        if (from == T::float8 || from == T::float4) {
            e.sql = halfEven; // float rounds half to even
            return e;
        }
        // Type 0 is a value of no known type. Apart from text, any other source is refused with
        // 42846 (cannot_coerce).
        if (from != 0 && !isTextual(from))
            refuse("cannot cast type " + typeDisplayName(from) + " to " + typeDisplayName(t.oid),
                   "42846");
        // The trimmed text must equal its own integer's text, ignoring leading "+". For example,
        // '42' passes. '4.5' gives 4, whose text '4' differs, so the row raises 22P02.
        std::string checkedText =
            "CASE WHEN CAST(CAST(trim(" + x + ") AS INTEGER) AS TEXT) = ltrim(trim(" + x +
            "), '+') THEN CAST(trim(" + x + ") AS INTEGER) ELSE " +
            fail("22P02", "invalid input syntax for type " + typeDisplayName(t.oid)) + " END";
        // With no known type, the choice is made per row from SQLite's storage class. Reals are
        // rounded half away from zero by round.
        if (from == 0) {
            e.sql = "CASE typeof(" + x + ") WHEN 'null' THEN NULL WHEN 'integer' THEN " + x +
                    " WHEN 'real' THEN CAST(round(" + x + ") AS INTEGER) ELSE " + checkedText +
                    " END";
            return e;
        }
        e.sql = guarded(x, checkedText);
        return e;
    }
    case T::numeric: {
        // A literal is validated and turned into a numeric value with its scale counted from the
        // digits after the point. For example, "+12.50" becomes 12.50 with scale 2. It is then
        // cast again so a typmod's rounding applies.
        if (v.literal) {
            if (!plainDecimal(*v.literal)) invalidInput("numeric", *v.literal);
            std::string n = text::trimWhitespace(*v.literal);
            if (n[0] == '+') n.erase(0, 1);
            v.number = n;
            auto dot = n.find('.');
            v.scale = dot == std::string::npos ? 0 : static_cast<int>(n.size() - dot - 1);
            v.sql = n;
            v.type = T::numeric;
            v.literal.reset();
            return castTo(v, t);
        }
        // A target scale rounds the value and drops the exact text. Without one, integers keep
        // scale 0, numerics keep their own scale, and any other source gets scale −1.
        if (isNumber(from) || from == 0) {
            e = sameAs();
            if (t.scale >= 0) {
                e.sql = "round(" + x + ", " + std::to_string(t.scale) + ")";
                e.scale = t.scale;
                e.number.reset();
            } else if (isInteger(from)) {
                e.scale = 0;
            } else if (from != T::numeric) {
                e.scale = -1;
            }
            return e;
        }
        // The GLOB tests allow only digits, points and signs, with at least one digit. The value
        // is then read as NUMERIC.
        if (isTextual(from)) {
            e.sql = guarded(x, "CASE WHEN trim(" + x + ") NOT GLOB '*[^0-9.+-]*' AND trim(" + x +
                                   ") GLOB '*[0-9]*' THEN CAST(trim(" + x + ") AS NUMERIC) ELSE " +
                                   fail("22P02", "invalid input syntax for type numeric") + " END");
            if (t.scale >= 0) {
                e.sql = "round(" + e.sql + ", " + std::to_string(t.scale) + ")";
                e.scale = t.scale;
            }
            return e;
        }
        refuse("cannot cast type " + typeDisplayName(from) + " to numeric", "42846");
    }
    case T::float4:
    case T::float8:
        if (v.literal) {
            std::string n = text::trimWhitespace(*v.literal), word = text::toLowerASCII(n);
            std::string unsignedWord =
                word.empty() || (word[0] != '-' && word[0] != '+') ? word : word.substr(1);
            if (unsignedWord == "infinity" || unsignedWord == "inf") {
                // SQLite reads a number past a double's range as infinite.
                e.sql = word[0] == '-' ? "-9e999" : "9e999";
                return e;
            }
            // NaN has no counterpart here and is refused.
            if (unsignedWord == "nan") refuse("NaN values are not supported");
            if (!plainDecimal(n) && !exponentDecimal(n))
                invalidInput(typeDisplayName(t.oid), *v.literal);
            // The literal is quoted and cast, so SQLite parses the number from text.
            e.sql = "CAST(" + quoteLiteral(n) + " AS REAL)";
            return e;
        }
        if (isNumber(from) || from == 0 || isTextual(from)) {
            e.sql = "CAST(" + x + " AS REAL)";
            return e;
        }
        refuse("cannot cast type " + typeDisplayName(from) + " to " + typeDisplayName(t.oid),
               "42846");
    case T::text:
    case T::varchar:
    case T::bpchar:
    case T::name: {
        std::string s = x;
        // Booleans become the words 'true' and 'false'. A literal's SQL passes as it is, and other
        // values go through asText.
        if (from == T::boolean)
            s = guarded(x, "CASE WHEN " + x + " THEN 'true' ELSE 'false' END");
        else if (!v.literal)
            s = asText(v);
        // char(n) truncates to n and then pads on the right with spaces, so char(3) of 'ab' gives
        // 'ab '. varchar(n) only truncates.
        if (t.length >= 0 && t.oid == T::bpchar)
            s = "printf('%-" + std::to_string(t.length) + "s', substr(" + s + ", 1, " +
                std::to_string(t.length) + "))";
        else if (t.length >= 0)
            s = "substr(" + s + ", 1, " + std::to_string(t.length) + ")";
        e.sql = s;
        return e;
    }
    case T::boolean:
        if (v.literal) {
            // A literal is read with parseBoolean at translation time and becomes 1 or 0.
            auto b = parseBoolean(*v.literal);
            if (!b) invalidInput("boolean", *v.literal);
            e.sql = *b ? "1" : "0";
            return e;
        }
        if (from == T::boolean) return sameAs();
        // Any nonzero integer is true.
        if (from == T::int4 || from == T::int2 || from == T::int8) {
            e.sql = guarded(x, "((" + x + ") <> 0)");
            return e;
        }
        // At run time, only the listed spellings are accepted, after trimming and lowercasing.
        if (isTextual(from) || from == 0) {
            e.sql = guarded(
                x,
                "CASE lower(trim(" + x +
                    ")) WHEN 't' THEN 1 WHEN 'true' THEN 1 WHEN 'yes' "
                    "THEN 1 WHEN 'y' THEN 1 WHEN 'on' THEN 1 WHEN '1' THEN 1 WHEN 'f' THEN 0 WHEN "
                    "'false' THEN 0 WHEN 'no' THEN 0 WHEN 'n' THEN 0 WHEN 'off' THEN 0 WHEN '0' "
                    "THEN 0 ELSE " +
                    fail("22P02", "invalid input syntax for type boolean") + " END");
            return e;
        }
        refuse("cannot cast type " + typeDisplayName(from) + " to boolean", "42846");
    case T::date:
    case T::time:
    case T::timestamp:
    case T::timestamptz: {
        // The sources allowed are untyped, text, date and the timestamps. time converts only from
        // text, untyped values or time.
        if (from != 0 && !isTextual(from) && from != T::date && from != T::timestamp &&
            from != T::timestamptz && !(t.oid == T::time && from == T::time))
            refuse("cannot cast type " + typeDisplayName(from) + " to " + typeDisplayName(t.oid),
                   "42846");
        if (from == T::timestamptz ||
            (t.oid == T::timestamptz && from != T::timestamptz && from != 0 && !isTextual(from) &&
             from != T::date && from != T::timestamp))
            refuse("time zone conversions are not supported");
        // The timestamptz literal's zone is rewritten first. Because `x` refers to `v.sql`, the
        // expressions below read the rewritten text.
        if (v.literal && t.oid == T::timestamptz) v.sql = quoteLiteral(zonedLiteral(*v.literal));
        std::string value;
        if (t.oid == T::date)
            value = "date(" + x + ")";
        else if (t.oid == T::time)
            value = "rtrim(rtrim(strftime('%H:%M:%f', " + x + "), '0'), '.')";
        else
            value = timestampText(x);
        // SQLite's functions have already brought the time to UTC, so the zone written is +00.
        if (t.oid == T::timestamptz) value = "(" + value + ") || '+00'";
        if (v.literal) {
            std::string lit = text::toLowerASCII(text::trimWhitespace(*v.literal));
            // infinity and -infinity are kept as quoted text and as a folded value.
            if ((lit == "infinity" || lit == "-infinity") && t.oid != T::time) {
                // Kept as PostgreSQL writes them: as text they sort after and before every
                // date, as PostgreSQL's do; nothing computes with them.
                e.sql = quoteLiteral(lit);
                e.folded = lit;
                return e;
            }
            if (lit == "epoch" && t.oid != T::time) {
                e.sql = t.oid == T::date          ? "'1970-01-01'"
                        : t.oid == T::timestamptz ? "'1970-01-01 00:00:00+00'"
                                                  : "'1970-01-01 00:00:00'";
                return e;
            }
            // The remaining special words, and infinity or epoch with time, are refused.
            if (lit == "now" || lit == "today" || lit == "infinity" || lit == "-infinity" ||
                lit == "epoch" || lit == "tomorrow" || lit == "yesterday")
                refuse("special " + typeDisplayName(t.oid) + " values are not supported");

            // SQLite moves a day past the month's end into the next month; PostgreSQL refuses.
            int y = 0, mo = 0, d = 0, n = 0;
            // Only an exact YYYY-MM-DD start (ten characters read) is checked. The day must fall
            // within its month, with leap-year February. For example, '2023-02-29' and month 13
            // are refused with 22008.
            if (t.oid != T::time &&
                std::sscanf(lit.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 && n == 10) {
                static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
                bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
                int last = mo >= 1 && mo <= 12 ? days[mo - 1] + (mo == 2 && leap) : 0;
                if (d < 1 || d > last)
                    refuse("date/time field value out of range: \"" +
                               text::trimWhitespace(*v.literal) + "\"",
                           "22008");
            }
        }
        if (v.literal && t.oid == T::timestamp) {
            // Microseconds are kept as written, which strftime's milliseconds would not.
            std::string lit = text::trimWhitespace(*v.literal);
            int y, mo, d, h, mi, sec, n = 0;
            // This path takes a seconds field followed by a point and one to six digits. A
            // timestamp without a fraction goes through strftime below.
            if (lit.size() > 20 && lit[19] == '.' &&
                std::sscanf(lit.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec,
                            &n) == 6 &&
                n == 19 && lit.size() <= 26 &&
                lit.find_first_not_of("0123456789", 20) == std::string::npos) {
                std::string checked = "strftime('%Y-%m-%d %H:%M:%S', " + quoteLiteral(lit) + ")";
                while (lit.back() == '0') lit.pop_back();
                if (lit.back() == '.') lit.pop_back();
                // At run time the date and time must reformat to exactly the first 19 characters.
                // Otherwise the row raises 22007.
                e.sql = "CASE WHEN " + checked + " = " + quoteLiteral(lit.substr(0, 19)) +
                        " THEN " + quoteLiteral(lit) + " ELSE " +
                        fail("22007", "invalid input syntax for type timestamp") + " END";
                return e;
            }
        }
        std::string name = typeDisplayName(t.oid);
        // SQLite's date functions give NULL for text they cannot read, so coalesce turns that into
        // 22007 (invalid_datetime_format).
        e.sql = guarded(x, "coalesce(" + value + ", " +
                               fail("22007", "invalid input syntax for type " + name) + ")");
        return e;
    }
    case intervalType: {
        // A value that is not a literal must already be an interval.
        if (!v.literal) {
            if (from == intervalType) return sameAs();
            refuse("intervals computed from values are not supported");
        }
        auto interval = parseInterval(*v.literal);
        if (!interval) invalidInput("interval", *v.literal);
        // The SQL is PostgreSQL's text of the interval. For example, '90 minutes' becomes
        // '01:30:00'.
        e.sql = quoteLiteral(intervalText(*interval));
        e.folded = *v.literal; // kept for arithmetic on dates
        return e;
    }
    case T::json:
        if (v.literal) {
            // A json literal is checked but kept as written.
            if (!jsonbText(*v.literal) && !nlohmann::json::accept(*v.literal))
                invalidInput("json", *v.literal);
            e.sql = x;
            return e;
        }
        if (from == T::json || isTextual(from) || from == 0) {
            // A non-literal is checked per row with json_valid.
            e.sql = guarded(x, "CASE WHEN json_valid(" + x + ") THEN " + x + " ELSE " +
                                   fail("22P02", "invalid input syntax for type json") + " END");
            return e;
        }
        refuse("cannot cast type " + typeDisplayName(from) + " to json", "42846");
    case T::jsonb:
        if (v.literal) {
            auto canonical = jsonbText(*v.literal);
            // Text that nlohmann accepts but jsonbText does not read is refused as unsupported.
            // Text neither accepts is invalid input.
            if (!canonical) {
                if (nlohmann::json::accept(*v.literal))
                    refuse("jsonb values with exponents are not supported");
                invalidInput("json", *v.literal);
            }
            e.sql = quoteLiteral(*canonical);
            e.folded = *canonical; // a constant: operators on constants are folded
            return e;
        }
        if (from == T::jsonb) return sameAs();
        refuse("jsonb values read from columns are not supported");
    case T::uuid:
        if (v.literal) {
            // Hyphens and braces are removed wherever they appear, and 32 hex digits must remain.
            std::string u = text::toLowerASCII(text::trimWhitespace(*v.literal));
            std::string hex;
            for (char c : u)
                if (c != '-' && c != '{' && c != '}') hex += c;
            bool ok =
                hex.size() == 32 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
            if (!ok) invalidInput("uuid", *v.literal);
            // The digits are regrouped 8-4-4-4-12 in lower case. For example,
            // 'ABCDEF0123456789ABCDEF0123456789' becomes 'abcdef01-2345-6789-abcd-ef0123456789'.
            e.sql =
                quoteLiteral(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
                             "-" + hex.substr(16, 4) + "-" + hex.substr(20));
            return e;
        }
        if (from == T::uuid || isTextual(from) || from == 0) {
            // Non-literals are only lowercased and not checked.
            e.sql = "lower(" + x + ")";
            return e;
        }
        refuse("cannot cast type " + typeDisplayName(from) + " to uuid", "42846");
    case T::bytea:
        if (from == T::bytea) return sameAs();
        // A \x literal needs an even total length. Since "\x" is two characters, that means an
        // even number of hex digits. For example, '\x0aFF' becomes X'0aFF'.
        if (v.literal && v.literal->rfind("\\x", 0) == 0 &&
            v.literal->find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos &&
            v.literal->size() % 2 == 0) {
            e.sql = "X'" + v.literal->substr(2) + "'";
            return e;
        }
        // Text without backslashes is its own bytes in bytea's escape form.
        if (v.literal && v.literal->find('\\') == std::string::npos) {
            static const char digits[] = "0123456789ABCDEF";
            e.sql = "X'";
            // Each byte is written as two uppercase hex digits. For example, 'hi' becomes X'6869'.
            for (unsigned char c : *v.literal) {
                e.sql += digits[c >> 4];
                e.sql += digits[c & 15];
            }
            e.sql += "'";
            return e;
        }
        refuse("casts to bytea other than of hex literals are not supported");
    }
    // Reached by target types that have no case above.
    refuse("casts to " + typeDisplayName(t.oid) + " are not supported");
}

// ---- dates and times ----

Expr StatementGenerator::dateArithmetic(const std::string& op, Expr l, Expr r) {
    Expr e;
    // An untyped literal takes its type from the other operand. It becomes a date beside an
    // integer or interval, or in date − literal, and a timestamp beside a timestamp. Only the left
    // operand is handled this way.
    auto asDate = [&](Expr& x, const Expr& other) {
        if (x.literal && (isInteger(other.type) || other.type == intervalType))
            x = castTo(x, {T::date});
        else if (x.literal && other.type == T::date && op == "-")
            x = castTo(x, {T::date});
        else if (x.literal && (other.type == T::timestamp))
            x = castTo(x, {T::timestamp});
    };
    asDate(l, r);
    // A literal on the right of a date is read as a date only for subtraction.
    if (r.literal && l.type == T::date && !isInteger(r.type)) {
        // date - 'YYYY-MM-DD' is date - date; date + '...' needs a type PostgreSQL would
        // ask for too.
        if (op == "-") r = castTo(r, {T::date});
    }
    if (r.literal && (l.type == T::timestamp) && op == "-") r = castTo(r, {T::timestamp});
    // An unknown-typed literal beside a date or timestamp is read as an interval. For example,
    // date '2024-01-31' + '1 month' becomes an interval addition.
    if (r.literal && r.type == unknownType && (l.type == T::date || l.type == T::timestamp))
        r = castTo(r, {intervalType});
    auto days = [](const Expr& n) { return "(" + n.sql + ") || ' days'"; };
    // date ± integer
    if (l.type == T::date && isInteger(r.type)) {
        // date ± integer moves by whole days. A minus negates the count inside the modifier, as in
        // "-3 days".
        e.type = T::date;
        e.sql =
            "date(" + l.sql + ", " + (op == "+" ? days(r) : "(-(" + r.sql + ")) || ' days'") + ")";
        return e;
    }
    // integer + date is the same as date + integer. integer − date matches nothing and is refused
    // below.
    if (isInteger(l.type) && r.type == T::date && op == "+") {
        e.type = T::date;
        e.sql = "date(" + r.sql + ", " + days(l) + ")";
        return e;
    }
    // The difference of the Julian days is rounded to a whole day count.
    if (l.type == T::date && r.type == T::date && op == "-") {
        e.type = T::int4;
        e.scale = 0;
        e.sql = "CAST(round(julianday(" + l.sql + ") - julianday(" + r.sql + ")) AS INTEGER)";
        return e;
    }
    // date or timestamp ± a constant interval
    if ((l.type == T::date || l.type == T::timestamp) && r.type == intervalType && r.folded) {
        // The interval must be a folded constant. Its text is parsed again here.
        auto interval = parseInterval(*r.folded);
        if (!interval) invalidInput("interval", *r.folded);
        e.type = T::timestamp;
        std::string base = l.sql;
        Interval rest = *interval;
        if (interval->months != 0) {
            // PostgreSQL keeps the day within the month it lands in (Jan 31 + 1 month is
            // Feb 29); SQLite would run over into March.
            std::int64_t months = op == "-" ? -interval->months : interval->months;
            // The earlier of two dates is taken: SQLite's plain month shift, and the last day of
            // the target month. For example, Jan 31 + 1 month gives min('2024-03-02',
            // '2024-02-29') = '2024-02-29'. ISO dates compare correctly as text. The time of day
            // is then appended.
            std::string n = std::to_string(months), next = std::to_string(months + 1);
            base = "(min(date(" + l.sql + ", '" + (months >= 0 ? "+" : "") + n +
                   " months'), date(" + l.sql + ", 'start of month', '" +
                   (months + 1 >= 0 ? "+" : "") + next + " months', '-1 day')) || ' ' || " +
                   "strftime('%H:%M:%f', " + l.sql + "))";
            rest.months = 0;
        }
        // Days and microseconds that remain become modifiers, negated for −. The result is a
        // timestamp even when the left side is a date.
        e.sql = guarded(l.sql, timestampText(base, intervalModifiers(rest, op == "-")));
        return e;
    }
    // interval + date is reordered to date + interval.
    if (l.type == intervalType && r.type != intervalType && op == "+")
        return dateArithmetic(op, r, l);
    if (l.type == T::timestamp && r.type == T::timestamp && op == "-") {
        // The difference as an interval of days and a clock time, as PostgreSQL writes it.
        std::string s =
            "CAST(round((julianday(" + l.sql + ") - julianday(" + r.sql + ")) * 86400) AS INTEGER)";
        // The difference is whole seconds, split into days and a remainder. SQLite's / and %
        // truncate toward zero. For example, 90061 s gives "1 day 01:01:01", −3600 s gives
        // "-01:00:00", and −90061 s gives "-1 days -01:01:01".
        std::string d = "(" + s + " / 86400)", rem = "(" + s + " % 86400)";
        std::string a = "abs" + rem;
        e.type = intervalType;
        e.seconds = s;
        e.sql = guarded(s, "(CASE WHEN " + d + " <> 0 THEN " + d + " || CASE WHEN " + d +
                               " = 1 THEN ' day' ELSE ' days' END ELSE '' END) || (CASE WHEN " +
                               rem + " <> 0 OR " + d + " = 0 THEN (CASE WHEN " + d +
                               " <> 0 THEN ' ' ELSE '' END) || (CASE WHEN " + rem +
                               " < 0 THEN '-' ELSE '' END) || printf('%02d:%02d:%02d', " + a +
                               " / 3600, " + a + " % 3600 / 60, " + a + " % 60) ELSE '' END)");
        return e;
    }
    // Other operator and type combinations are refused.
    refuse("operator " + op + " on " + typeDisplayName(l.type) + " and " + typeDisplayName(r.type) +
           " is not supported");
}

// ---- numeric division ----

Expr StatementGenerator::numericDivision(const std::string& op, Expr l, Expr r) {
    // Division of two operands with known decimal text is folded to PostgreSQL's exact digits and
    // scale.
    if (op == "/" && l.number && r.number) {
        if (auto quotient = numericQuotient(*l.number, *r.number)) {
            Expr e;
            e.type = T::numeric;
            e.number = *quotient;
            e.sql = *quotient;
            auto dot = quotient->find('.');
            e.scale = dot == std::string::npos ? 0 : static_cast<int>(quotient->size() - dot - 1);
            return e;
        }
        // When no quotient was folded and the divisor's text has only zeros, points and minus
        // signs, the zero is refused at translation with 22012.
        if (r.number->find_first_not_of("0.-") == std::string::npos)
            refuse("division by zero", "22012");
    }
    // Numeric division's scale follows from the values themselves and SQLite's doubles
    // cannot give PostgreSQL's digits: the quotient may be compared, not shown.
    Expr e;
    e.type = T::numeric;
    e.inexact = true;
    // Otherwise the division is computed in doubles, with a per-row zero check that raises 22012.
    std::string quotient = "CAST(" + l.sql + " AS REAL) " + op + " (" + r.sql + ")";
    e.sql = "CASE WHEN (" + r.sql + ") = 0 THEN " + fail("22012", "division by zero") + " ELSE " +
            quotient + " END";
    if (op == "%") refuse("numeric remainder of computed values is not supported");
    // Integers count as exact at scale 0, and numerics at scales 0 to 9 unless already inexact.
    auto exactScale = [](const Expr& x) -> std::optional<int> {
        if (isInteger(x.type)) return 0;
        if (x.type == T::numeric && x.scale >= 0 && x.scale <= 9 && !x.inexact) return x.scale;
        return std::nullopt;
    };
    auto sl = exactScale(l), sr = exactScale(r);
    // When both sides are exact, their scaled integers and scales are recorded in `quotient`
    // alongside the inexact SQL. For example, numeric scale 2 divided by an integer keeps round(l
    // × 100) and l.
    if (sl && sr) e.quotient = Quotient{scaledInteger(l, *sl), scaledInteger(r, *sr), *sl, *sr};
    return e;
}

Expr StatementGenerator::jsonbConcat(const Expr& l, const Expr& r) {
    // Folding works only when both sides are jsonb constants. The result is folded again, so (a ||
    // b) || c also folds.
    if (l.type == T::jsonb && r.type == T::jsonb && l.folded && r.folded) {
        if (auto merged = jsonbConcatenation(*l.folded, *r.folded)) {
            Expr e;
            e.type = T::jsonb;
            e.sql = quoteLiteral(*merged);
            e.folded = *merged;
            return e;
        }
    }
    // Reached for computed operands, and also when either constant does not read as jsonb.
    refuse("jsonb || on computed values is not supported");
}

} // namespace quillhaven::translated
