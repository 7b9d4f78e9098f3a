// Regular expressions: PostgreSQL's advanced regular expressions (and SIMILAR TO) through the
// REGEXP operator the sqlite3 shell has had since 3.36. The two dialects agree only on a
// subset; a pattern outside it is refused, never run to mean something else.

#include "model/PGTypes.h"
#include "translation/TranslatedExpression.h"

#include <cctype>

namespace quillhaven::translated {

namespace T = PGTypeOID;

namespace {

// The shell version that first has REGEXP, in SQLite's numeric form (3.36.0); regexMatch checks
// for it with target_.has.
constexpr int shellRegexp = 3036000; // the shell's REGEXP (ext/misc/regexp.c)

// An expression that fails unless the text is ASCII: the shell's classes (\w, \s, \d) and
// its case folding know ASCII only, where PostgreSQL's know every letter.
std::string asciiGuarded(const std::string& value, const std::string& test,
                         const std::string& what) {
    // The GLOB pattern matches any text holding a character outside char(1) to char(127). That
    // text raises SQLSTATE 0A000 instead of running the test, so only pure-ASCII text reaches it.
    return "CASE WHEN (" + value + ") GLOB '*[^' || char(1) || '-' || char(127) || ']*' THEN " +
           TranslatedFailure::raise("0A000", what + " on text that is not ASCII is not supported") +
           " ELSE " + test + " END";
}

// Builds the refusal message around the pattern as written. It never returns, so callers need no
// path after it.
[[noreturn]] void unsupported(std::string_view pattern, const std::string& why) {
    refuse("regular expression \"" + std::string(pattern) + "\": " + why + " is not supported");
}

bool isPlainLetter(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// Used on pattern characters only when matching ignores case. The subject is wrapped in lower(),
// so the pattern's letters must be lower case too.
char folded(char c, bool caseless) {
    return caseless ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
}

// One bracket expression from `at` (just past '['); appends its SQLite form and returns the
// position past its ']'.
std::size_t bracket(std::string_view p, std::size_t at, bool caseless, std::string& out) {
    // Negation is kept as written; a leading ']' is refused right after it, so a ']' first inside
    // the brackets is never copied as an empty class.
    out += '[';
    if (at < p.size() && p[at] == '^') {
        out += '^';
        ++at;
    }
    // A leading ']' is a member in PostgreSQL and ends the class in SQLite.
    if (at < p.size() && p[at] == ']') unsupported(p, "']' first in a bracket expression");
    // Consumes one member starting at k and advances k past it. It appends the member's SQLite
    // form and returns the unfolded character, so the range check below sees the original case.
    auto member = [&](std::size_t& k) -> char {
        char c = p[k];
        // A '[' followed by ':', '.' or '=' opens a PostgreSQL class, collating element or
        // equivalence class.
        if (c == '[' && k + 1 < p.size() && (p[k + 1] == ':' || p[k + 1] == '.' || p[k + 1] == '='))
            unsupported(p, "a character class name");
        // An escaped punctuation mark is copied escaped and unfolded. An escaped letter or digit
        // is refused, because its meaning differs between the dialects.
        if (c == '\\') {
            if (k + 1 >= p.size()) unsupported(p, "a trailing backslash");
            char n = p[k + 1];
            if (std::isalnum(static_cast<unsigned char>(n)))
                unsupported(p, std::string("\\") + n + " in a bracket expression");
            k += 2;
            out += '\\';
            out += n;
            return n;
        }
        // A '-' that reaches member is not the middle of a range, for example a leading '-' or the
        // '-' in "a-]". Such a '-' is refused.
        if (c == '-') unsupported(p, "'-' outside a range in a bracket expression");
        ++k;
        out += folded(c, caseless);
        return c;
    };
    while (at < p.size() && p[at] != ']') {
        char low = member(at);
        // A range needs a '-' followed by something other than ']'. "a-z" takes this path; in
        // "a-]" the '-' is left for member, which refuses it.
        if (at + 1 < p.size() && p[at] == '-' && p[at + 1] != ']') {
            ++at;
            out += '-';
            char high = member(at);
            // Folded, a range must keep its members: both ends letters of one case, or neither.
            if (caseless && (isPlainLetter(low) || isPlainLetter(high)) &&
                !((std::islower(static_cast<unsigned char>(low)) &&
                   std::islower(static_cast<unsigned char>(high))) ||
                  (std::isupper(static_cast<unsigned char>(low)) &&
                   std::isupper(static_cast<unsigned char>(high)))))
                unsupported(p, "a range mixing letters and other characters, ignoring case,");
        }
    }
    // Running off the end without a ']' raises 2201B, PostgreSQL's invalid regular expression
    // code.
    if (at >= p.size()) refuse("invalid regular expression: brackets [] not balanced", "2201B");
    out += ']';
    return at + 1;
}

} // namespace

// asciiOnly is only ever set here, never cleared. The caller seeds it with whether matching
// ignores case.
std::string sqliteRegex(std::string_view p, bool caseless, bool& asciiOnly) {
    std::string out;
    if (p.rfind("***", 0) == 0) unsupported(p, "a director (***)");
    int depth = 0;
    // This is cleared after '(', '|', '^', '$' and every quantifier. So "(*", "a|+" and "a**" are
    // all rejected.
    bool atomBefore = false; // a quantifier needs something to repeat
    for (std::size_t k = 0; k < p.size();) {
        char c = p[k];
        // Bytes of multibyte characters are copied unchanged. Ignoring case, they are refused,
        // because only ASCII letters are lowered on both sides.
        if (static_cast<unsigned char>(c) >= 0x80) {
            if (caseless) unsupported(p, "a letter that is not ASCII, ignoring case,");
            out += c;
            ++k;
            atomBefore = true;
            continue;
        }
        switch (c) {
        case '\\': {
            if (k + 1 >= p.size())
                refuse("invalid regular expression: invalid escape \\ sequence", "2201B");
            char n = p[k + 1];
            // The shorthand classes are kept, but they mark the match as ASCII-only so the guard
            // is added.
            if (std::string_view("dDsSwW").find(n) != std::string_view::npos) {
                asciiOnly = true;
            } else if (std::string_view("tnrfv").find(n) != std::string_view::npos) {
            } else if (std::isalnum(static_cast<unsigned char>(n))) {
                // \b is a backspace in PostgreSQL and a word boundary in SQLite; \y, \m,
                // \A, back references and code points have no form there.
                unsupported(p, std::string("\\") + n);
            }
            // Escapes are copied unfolded, so \D and \W keep their meaning when case is ignored.
            out += '\\';
            out += n;
            k += 2;
            atomBefore = true;
            continue;
        }
        case '[':
            k = bracket(p, k + 1, caseless, out);
            atomBefore = true;
            continue;
        case '(':
            // Any "(?" group is refused, which covers lookahead and non-capturing groups.
            if (k + 1 < p.size() && p[k + 1] == '?') unsupported(p, "(? ...)");
            ++depth;
            atomBefore = false;
            break;
        case ')':
            // A ')' with no open '(' fails at once rather than at the end.
            if (--depth < 0)
                refuse("invalid regular expression: parentheses () not balanced", "2201B");
            atomBefore = true;
            break;
        case '|':
        case '^':
            atomBefore = false;
            break;
        case '$':
            atomBefore = false;
            break;
        case '*':
        case '+':
        case '?':
        case '{': {
            if (!atomBefore)
                refuse("invalid regular expression: quantifier operand invalid", "2201B");
            if (c == '{') {
                // An unclosed '{' gives an empty bound. Its low part then fails digits, and the
                // pattern is refused before end is used.
                auto end = p.find('}', k);
                std::string_view bound =
                    end == std::string_view::npos ? "" : p.substr(k + 1, end - k - 1);
                auto comma = bound.find(',');
                auto digits = [](std::string_view d) {
                    return !d.empty() && d.size() <= 3 &&
                           d.find_first_not_of("0123456789") == std::string_view::npos;
                };
                std::string_view low = bound.substr(0, comma);
                // Without a comma, high is the placeholder "0", so {3} passes; the high-below-low
                // check applies only after a comma. {2,5} and {3,} pass. {5,2} and {300} are
                // refused.
                std::string_view high =
                    comma == std::string_view::npos ? "0" : bound.substr(comma + 1);
                if (!digits(low) || (!high.empty() && !digits(high)) ||
                    std::stoi(std::string(low)) > 255 ||
                    (!high.empty() && std::stoi(std::string(high)) > 255) ||
                    (comma != std::string_view::npos && !high.empty() &&
                     std::stoi(std::string(high)) < std::stoi(std::string(low))))
                    unsupported(p, "this bound");
                out += p.substr(k, end - k + 1);
                k = end + 1;
            } else {
                out += c;
                ++k;
            }
            // Rejects "a*?", "a+*", "a{2}{3}" and the like, which PostgreSQL reads as non-greedy
            // forms.
            if (k < p.size() && (p[k] == '?' || p[k] == '*' || p[k] == '+' || p[k] == '{'))
                unsupported(p, "a quantifier after a quantifier (non-greedy or possessive)");
            atomBefore = false;
            continue;
        }
        default:
            atomBefore = true;
            out += folded(c, caseless);
            ++k;
            continue;
        }
        // Only the break cases arrive here: parentheses, '|', '^' and '$' are copied unchanged.
        out += c;
        ++k;
    }
    // Parentheses still open at the end raise the same 2201B error as an extra ')'.
    if (depth != 0) refuse("invalid regular expression: parentheses () not balanced", "2201B");
    return out;
}

Expr StatementGenerator::regexMatch(const std::string& op, const Expr& value, const Expr& pattern) {
    if (target_.kind != SQLiteTarget::Kind::shell || !target_.has(shellRegexp))
        refuse("regular expressions need sqlite3 3.36 or later");
    if (!pattern.literal) refuse("regular expressions from a computed pattern are not supported");
    // Operators containing '*' (~* and !~*) ignore case; a leading '!' negates the match.
    const bool caseless = op.find('*') != std::string::npos;
    const bool negated = op[0] == '!';
    // Ignoring case relies on lower(), which folds ASCII only. So every caseless match is guarded
    // as well.
    bool asciiOnly = caseless;
    std::string regex = sqliteRegex(*pattern.literal, caseless, asciiOnly);
    std::string subject = caseless ? "lower(" + value.sql + ")" : "(" + value.sql + ")";
    Expr e;
    e.type = T::boolean;
    e.sql = subject + (negated ? " NOT REGEXP " : " REGEXP ") + quoteLiteral(regex);
    // The guard tests the unlowered value, so non-ASCII text raises an error instead of matching
    // wrongly.
    if (asciiOnly) e.sql = asciiGuarded(value.sql, e.sql, "this regular expression");
    return e;
}

Expr StatementGenerator::similarTo(const Expr& value, const Expr& pattern,
                                   const std::optional<std::string>& escape, bool negated) {
    if (!pattern.literal) refuse("SIMILAR TO with a computed pattern is not supported");
    // SIMILAR TO's pattern is a regular expression matched whole, with % and _ of LIKE.
    std::string regex = "^(";
    const std::string& p = *pattern.literal;
    bool inBracket = false;
    for (std::size_t k = 0; k < p.size(); ++k) {
        char c = p[k];
        // Only the escape string's first character counts. An empty escape string disables
        // escaping.
        if (escape && !escape->empty() && c == (*escape)[0]) {
            if (k + 1 >= p.size())
                refuse("invalid escape string: the escape character ends the pattern", "22025");
            // Escaped, a character is the regular expression's escape of it (\d stays a digit).
            regex += std::string("\\") + p[++k];
            continue;
        }
        // Inside brackets, characters are copied verbatim until ']'. bracket in sqliteRegex checks
        // them again later.
        if (inBracket) {
            if (c == '%' || c == '_') refuse("SIMILAR TO with % or _ in brackets is not supported");
            if (c == ']') inBracket = false;
            regex += c;
            continue;
        }
        switch (c) {
        case '%':
            regex += ".*";
            break;
        case '_':
            regex += '.';
            break;
        case '[':
            inBracket = true;
            regex += c;
            break;
        // These characters are literal in SIMILAR TO but special in a regular expression, so they
        // are escaped.
        case '.':
        case '^':
        case '$':
        case '\\':
            regex += std::string("\\") + c;
            break;
        default:
            regex += c;
        }
    }
    regex += ")$";
    // The rewritten pattern replaces the original literal and goes through regexMatch. sqliteRegex
    // then validates it and applies the version check.
    Expr literal = pattern;
    literal.literal = regex;
    return regexMatch(negated ? "!~" : "~", value, literal);
}

} // namespace quillhaven::translated
