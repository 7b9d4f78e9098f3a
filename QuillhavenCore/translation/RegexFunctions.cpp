// regexp_replace, regexp_match, regexp_count, regexp_like, regexp_split_to_array and
// substring(... FROM pattern). The shell can only test a match, so the functions that cut
// text are answered here when their arguments are constants, matched with PCRE2 on the
// patterns that PostgreSQL and PCRE2 match alike; a replacement of single characters runs
// in the shell over any text.

#define PCRE2_CODE_UNIT_WIDTH 8
#include "model/PGTypes.h"
#include "translation/TranslatedExpression.h"

#include <memory>
#include <pcre2.h>
#include <set>

namespace quillhaven::translated {

namespace T = PGTypeOID;

namespace {

// Lets a unique_ptr release a compiled pattern through pcre2_code_free when the Pattern that owns
// it is destroyed.
struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
// Does the same for the match data, which pcre2_match_data_free releases.
struct DataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// Where PostgreSQL's choice of match (the longest, for the whole and for each group) and
// PCRE2's (the first found, greedy) may part: alternatives and repeated groups.
void requireSameMatches(const std::string& p) {
    // Scans the pattern outside bracket expressions. An escape skips the character after it, so
    // "\|" passes. A '|' is refused, and so is a ')' followed by a quantifier. For example,
    // "(ab)+" is refused while "[|]" and "(ab)" pass. A '^' right after '[' is stepped over with
    // the bracket.
    bool inBracket = false;
    for (std::size_t k = 0; k < p.size(); ++k) {
        char c = p[k];
        if (c == '\\') {
            ++k;
            continue;
        }
        if (inBracket) {
            if (c == ']') inBracket = false;
            continue;
        }
        if (c == '[') {
            inBracket = true;
            if (k + 1 < p.size() && p[k + 1] == '^') ++k;
            continue;
        }
        if (c == '|') refuse("regular expressions with alternatives are not supported here");
        if (c == ')' && k + 1 < p.size() &&
            std::string_view("*+?{").find(p[k + 1]) != std::string_view::npos)
            refuse("regular expressions with a repeated group are not supported here");
    }
}

// Checks the subject. When the pattern reads ASCII only, or the match is caseless, PCRE2 could
// read non-ASCII bytes differently, so the text must be pure ASCII.
bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

struct Flags {
    bool global = false, caseless = false;
};

// Reads the flags from left to right, so the last of 'i' and 'c' wins: "ic" matches with case. A
// 'g' is accepted only where globalAllowed is set. Elsewhere it is refused with 22023, and any
// other letter is refused as unsupported.
Flags readFlags(const std::string& name, const std::string& flags, bool globalAllowed) {
    Flags f;
    for (char c : flags) {
        if (c == 'g' && globalAllowed)
            f.global = true;
        else if (c == 'i')
            f.caseless = true;
        else if (c == 'c')
            f.caseless = false;
        else if (c == 'g')
            refuse(name + "() does not support the \"global\" option", "22023");
        else
            refuse(name + " with the flag \"" + std::string(1, c) + "\" is not supported");
    }
    return f;
}

// A PostgreSQL pattern compiled by PCRE2 to match as PostgreSQL does: '.' takes newlines,
// '$' is the end of the text only.
class Pattern {
public:
    // Checks come before compiling. If any check refuses, nothing is compiled.
    Pattern(const std::string& pattern, bool caseless, std::string_view subject) {
        bool asciiOnly = false;
        sqliteRegex(pattern, false, asciiOnly); // refuses what the dialects read otherwise
        requireSameMatches(pattern);
        if ((asciiOnly || caseless) && !isASCII(subject))
            refuse("this regular expression on text that is not ASCII is not supported");
        // PCRE2_DOTALL and PCRE2_DOLLAR_ENDONLY give the '.' and '$' readings described above the
        // class. PCRE2_UTF makes offsets fall on character boundaries.
        std::uint32_t options = PCRE2_UTF | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY;
        if (caseless) options |= PCRE2_CASELESS;
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  options, &error, &offset, nullptr));
        // A pattern PCRE2 cannot compile is reported with SQLSTATE 2201B.
        if (!code_) refuse("invalid regular expression: " + pattern, "2201B");
        // Match data sized from the pattern holds one offset pair for the whole match plus one for
        // each capture group.
        data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    }

    // The match at or after `start`: offsets of the whole match and of each group
    // (PCRE2_UNSET where a group took no part).
    std::optional<std::vector<std::size_t>> find(std::string_view s, std::size_t start) {
        // A start past the end has no match; a start equal to the size can still find an empty
        // match at the end.
        if (start > s.size()) return std::nullopt;
        int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start,
                             0, data_.get(), nullptr);
        // A negative code covers both "no match" and matching errors, and the two are treated
        // alike.
        if (rc < 0) return std::nullopt;
        std::uint32_t pairs = pcre2_get_ovector_count(data_.get());
        PCRE2_SIZE* v = pcre2_get_ovector_pointer(data_.get());
        // Copies the offsets out. The shared match data is overwritten by the next find, but a
        // returned vector is not.
        return std::vector<std::size_t>(v, v + 2 * pairs);
    }
    // Counts capture groups only, not the whole match, so index g of find's result pairs up with
    // group g.
    std::uint32_t groups() const {
        std::uint32_t n = 0;
        pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &n);
        return n;
    }

private:
    // Both are owned here. data_ is reused by every find on this Pattern.
    std::unique_ptr<pcre2_code, CodeDeleter> code_;
    std::unique_ptr<pcre2_match_data, DataDeleter> data_;
};

// After an empty match the next search starts one character on.
std::size_t nextStart(std::string_view s, std::size_t end, std::size_t begin) {
    // A non-empty match resumes at its end. An empty one moves one byte on and then past any UTF-8
    // continuation bytes. For example, an empty match at byte 1 of "aé" resumes at byte 3, after
    // the two bytes of é.
    if (end > begin) return end;
    std::size_t k = end + 1;
    while (k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) ++k;
    return k;
}

std::string replacement(const std::string& r, std::string_view s,
                        const std::vector<std::size_t>& m) {
    std::string out;
    auto group = [&](std::size_t n) {
        if (2 * n + 1 < m.size() && m[2 * n] != PCRE2_UNSET)
            out += s.substr(m[2 * n], m[2 * n + 1] - m[2 * n]);
    };
    for (std::size_t k = 0; k < r.size(); ++k) {
        if (r[k] == '\\' && k + 1 < r.size()) {
            char n = r[k + 1];
            if (n >= '1' && n <= '9') {
                group(static_cast<std::size_t>(n - '0'));
                ++k;
                continue;
            }
            if (n == '&') {
                group(0);
                ++k;
                continue;
            }
            if (n == '\\') {
                out += '\\';
                ++k;
                continue;
            }
        }
        out += r[k];
    }
    return out;
}

// Builds a PostgreSQL array literal. Each item is double-quoted with '"' and '\' escaped, and a
// missing item is an unquoted NULL. For example, a, b"c and null give {"a","b\"c",NULL}.
std::string arrayText(const std::vector<std::optional<std::string>>& items) {
    std::string out = "{";
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ',';
        if (!items[k]) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (char c : *items[k]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

// The one character a pattern stands for, when it is a single bracket expression, '.', an
// escape or a plain character: then a replacement can go character by character.
bool isOneCharacter(const std::string& p) {
    // The search for ']' begins past the first bracket character, so a leading ']' counts as
    // literal. "[^]a]" finds its close at index 4, the last character, and passes.
    if (p.empty()) return false;
    if (p[0] == '[') {
        auto close = p.find(']', p.size() > 1 && p[1] == '^' ? 3 : 2);
        return close == p.size() - 1 && p.find('\\') == std::string::npos;
    }
    if (p[0] == '\\') return p.size() == 2;
    unsigned char c = static_cast<unsigned char>(p[0]);
    // The width comes from the UTF-8 lead byte, so one multi-byte character such as "é" (2 bytes)
    // still counts as a single character.
    std::size_t width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return p.size() == width && std::string_view("^$|()*+?{").find(p[0]) == std::string_view::npos;
}

} // namespace

// Returns nothing for names not handled here. substring is taken only in its two-argument form
// whose second argument is not an integer or number, which leaves the positional substring to the
// ordinary translation.
std::optional<Expr> StatementGenerator::regexFunction(const std::string& name,
                                                      std::vector<Expr>& args) {
    static const std::set<std::string> names = {"regexp_replace",        "regexp_match",
                                                "regexp_count",          "regexp_like",
                                                "regexp_split_to_array", "substring"};
    if (!names.contains(name)) return std::nullopt;
    if (name == "substring" && (args.size() != 2 || isInteger(args[1].type) || args[1].number))
        return std::nullopt;
    Expr e;
    e.name = name;
    e.nameStrength = 2;
    // Any NULL argument makes the result a NULL of the function's result type, before the other
    // arguments are checked.
    for (const auto& a : args)
        if (a.isNull) {
            e.sql = "NULL";
            e.type = name == "regexp_count"  ? T::int4
                     : name == "regexp_like" ? T::boolean
                     : name == "regexp_match" || name == "regexp_split_to_array"
                         ? arrayTypeOf(T::text)
                         : T::text;
            return e;
        }
    // The literal text of argument k, or empty when that argument is computed.
    auto constant = [&](std::size_t k) -> const std::optional<std::string>& {
        return args[k].literal;
    };
    // Missing flags mean the defaults. Computed flags are refused because they cannot be read at
    // translation time.
    auto flagsAt = [&](std::size_t k, bool global) {
        if (k >= args.size()) return Flags{};
        if (!constant(k)) refuse(name + " with computed flags is not supported");
        return readFlags(name, *constant(k), global);
    };
    if (args.size() < 2 || !constant(1)) refuse(name + " with a computed pattern is not supported");
    const std::string& pattern = *constant(1);

    // regexp_like goes to the shell's match operator, so its text may be computed. More than three
    // arguments fail with 42883.
    if (name == "regexp_like") {
        if (args.size() > 3)
            refuse("function regexp_like with " + std::to_string(args.size()) +
                       " arguments does not exist",
                   "42883");
        Flags f = flagsAt(2, false);
        Expr r = regexMatch(f.caseless ? "~*" : "~", args[0], args[1]);
        r.name = name;
        r.nameStrength = 2;
        return r;
    }
    // A computed subject is handled here with a recursive CTE, one row per character. Take
    // v='abc', pattern 'b', replacement 'X', no 'g'. The rows are i=0 ''; i=1 'a'; i=2 'aX' with
    // done=1; i=3 'aXc'. The row with i=length(v) is the answer. done only blocks later
    // replacements when 'g' is absent.
    if (name == "regexp_replace" && args.size() >= 3 && args.size() <= 4 && !constant(0) &&
        constant(2) && isOneCharacter(pattern)) {
        Flags f = flagsAt(3, true);
        // One character at a time, tested with the shell's REGEXP: every one matching (g) or
        // the first.
        Expr probe = args[1];
        probe.literal = "^" + pattern + "$";
        Expr ch;
        ch.sql = "substr(v, i + 1, 1)";
        ch.type = T::text;
        std::string tested = regexMatch(f.caseless ? "~*" : "~", ch, probe).sql;
        std::string r = quoteLiteral(*constant(2));
        // Any backslash in the replacement is refused, so \& and group references are never passed
        // through as literal text.
        if (constant(2)->find('\\') != std::string::npos)
            refuse("regexp_replace with \\ in the replacement of a computed text is not supported");
        std::string step =
            f.global ? "out || CASE WHEN " + tested + " THEN " + r + " ELSE substr(v, i + 1, 1) END"
                     : "out || CASE WHEN done = 0 AND " + tested + " THEN " + r +
                           " ELSE substr(v, i + 1, 1) END";
        std::string done = f.global ? "0" : "done + (" + tested + ")";
        e.type = T::text;
        e.sql = "(WITH RECURSIVE s AS (SELECT " + asText(args[0]) +
                " AS v), c(i, out, done) AS (SELECT 0, '', 0 UNION ALL SELECT i + 1, " + step +
                ", " + done +
                " FROM c, s WHERE i < length(v)) SELECT out FROM c, s WHERE i = "
                "length(v))";
        return e;
    }
    // Every other form runs here at translation time on a constant subject, and the result is a
    // literal.
    if (!constant(0)) refuse(name + " of a computed value is not supported");
    const std::string& s = *constant(0);

    // Takes the first group when the pattern has groups, and the whole match otherwise. No match,
    // or an unset group, gives NULL. For example, 'abc123' with '[0-9]+' gives '123'.
    if (name == "substring") {
        Pattern re(pattern, false, s);
        auto m = re.find(s, 0);
        e.type = T::text;
        std::size_t g = re.groups() > 0 ? 1 : 0;
        e.sql = m && (*m)[2 * g] != PCRE2_UNSET
                    ? quoteLiteral(s.substr((*m)[2 * g], (*m)[2 * g + 1] - (*m)[2 * g]))
                    : "NULL";
        return e;
    }
    if (name == "regexp_replace") {
        if (args.size() < 3 || args.size() > 4 || !constant(2))
            refuse("regexp_replace with these arguments is not supported");
        Flags f = flagsAt(3, true);
        Pattern re(pattern, f.caseless, s);
        std::string out;
        std::size_t at = 0;
        // Appends the text between the previous match and this one, then the expansion. Take 'ab'
        // with 'x*', 'X' and 'g'. Empty matches occur at 0, 1 and 2, giving "XaXbX", and the loop
        // stops once start passes the size.
        for (std::size_t start = 0; start <= s.size();) {
            auto m = re.find(s, start);
            if (!m) break;
            out += s.substr(at, (*m)[0] - at) + replacement(*constant(2), s, *m);
            at = (*m)[1];
            if (!f.global) break;
            start = nextStart(s, (*m)[1], (*m)[0]);
        }
        // min keeps at inside the text, so the tail is empty when the last match ended at the end.
        out += s.substr(std::min(at, s.size()));
        e.type = T::text;
        e.sql = quoteLiteral(out);
        return e;
    }
    // Counts matches that do not overlap, empty ones included, with nextStart keeping each search
    // moving forward.
    if (name == "regexp_count") {
        if (args.size() > 2) refuse("regexp_count with a start or flags is not supported");
        Pattern re(pattern, false, s);
        int count = 0;
        for (std::size_t start = 0; start <= s.size();) {
            auto m = re.find(s, start);
            if (!m) break;
            ++count;
            start = nextStart(s, (*m)[1], (*m)[0]);
        }
        e.type = T::int4;
        e.sql = std::to_string(count);
        e.number = e.sql;
        return e;
    }
    // With no match the answer is a NULL text[]. With groups, the array holds only the groups, an
    // unset one as NULL. For example, 'foobar' with '(o)(x)?' gives {"o",NULL}. Without groups it
    // holds the whole match.
    if (name == "regexp_match") {
        Flags f = flagsAt(2, false);
        Pattern re(pattern, f.caseless, s);
        auto m = re.find(s, 0);
        if (!m) {
            e.type = arrayTypeOf(T::text);
            e.sql = "NULL";
            return e;
        }
        std::vector<std::optional<std::string>> items;
        std::uint32_t groups = re.groups();
        for (std::uint32_t g = groups > 0 ? 1 : 0; g <= groups; ++g) {
            if ((*m)[2 * g] == PCRE2_UNSET)
                items.push_back(std::nullopt);
            else
                items.push_back(s.substr((*m)[2 * g], (*m)[2 * g + 1] - (*m)[2 * g]));
        }
        Expr a = arrayLiteral(arrayText(items), T::text);
        a.name = name;
        a.nameStrength = 2;
        return a;
    }
    // regexp_split_to_array
    Flags f = flagsAt(2, false);
    Pattern re(pattern, f.caseless, s);
    // A pattern that matches the empty string is refused, so every split below consumes at least
    // one byte.
    if (re.find("", 0))
        refuse("regexp_split_to_array with a pattern that matches nothing is not supported");
    std::vector<std::optional<std::string>> items;
    std::size_t at = 0;
    // Each piece runs up to a match, and the remainder after the loop is pushed even when it is
    // empty. For example, 'a,b,' split on ',' gives {"a","b",""}.
    for (std::size_t start = 0; start < s.size();) {
        auto m = re.find(s, start);
        if (!m) break;
        items.push_back(s.substr(at, (*m)[0] - at));
        at = (*m)[1];
        start = (*m)[1];
    }
    items.push_back(s.substr(at));
    Expr a = arrayLiteral(arrayText(items), T::text);
    a.name = name;
    a.nameStrength = 2;
    return a;
}

} // namespace quillhaven::translated
