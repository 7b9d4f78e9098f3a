// Text functions SQLite lacks, written with its core built-ins (walks over the characters
// are recursive CTEs). What needs a computation the shell cannot do (md5, quote_ident's
// keyword list) is done here when the argument is a constant, and refused otherwise.

#include "model/PGTypes.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <openssl/evp.h>

namespace quillhaven::translated {

namespace T = PGTypeOID;

namespace {

// Every helper result defaults to PostgreSQL's text type; starts_with, num_nulls and decode pass
// their own type through namedResult.
Expr textResult(const std::string& name, std::string sql, std::int32_t type = T::text) {
    return namedResult(name, type, std::move(sql));
}

// The same test the other text functions use: the shell's upper and lower fold ASCII only.
std::string asciiGuarded(const std::string& value, const std::string& sql,
                         const std::string& name) {
    // The GLOB class is assembled in SQL from char(1) and char(127), so the pattern matches any
    // value holding a character outside that range and raises 0A000. A NULL value makes GLOB NULL,
    // so the ELSE branch runs.
    return "CASE WHEN (" + value + ") GLOB '*[^' || char(1) || '-' || char(127) || ']*' THEN " +
           TranslatedFailure::raise("0A000", name + " on text that is not ASCII is not supported") +
           " ELSE " + sql + " END";
}

// A walk over the characters of `bound`'s first value v: `step` builds out from out, the
// character ch = substr(v, i + 1, 1) and the one before it, substr(v, i, 1) ('' at the start).
// `bound` is "SELECT value AS v[, more AS name ...]", evaluated once.
std::string walk(const std::string& bound, const std::string& step,
                 const std::string& result = "out") {
    // Row i of c holds the output after i characters, and the final SELECT keeps the row where i =
    // length(v). For 'ab' with reverse's step, the rows are (0,''), (1,'a') and (2,'ba'). When v
    // is NULL, both comparisons with length(v) are NULL, no row is kept and the scalar subquery
    // yields NULL.
    return "(WITH RECURSIVE s AS (" + bound +
           "), c(i, out) AS (SELECT 0, '' UNION ALL SELECT i + 1, " + step +
           " FROM c, s WHERE i < length(v)) SELECT " + result + " FROM c, s WHERE i = length(v))";
}

// True only when the parser recorded a string literal's text; the callers test isNull before this.
bool isConstantText(const Expr& e) {
    return e.literal.has_value();
}

std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // An MD5 digest is 16 bytes, so the loop below writes 32 lowercase hex digits.
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    std::string out;
    // Two hex digits plus the terminating NUL that snprintf writes.
    char hex[3];
    for (unsigned int k = 0; k < size; ++k) {
        std::snprintf(hex, sizeof hex, "%02x", digest[k]);
        out += hex;
    }
    return out;
}

// Whether PostgreSQL writes the name bare: lower-case letters, digits and '_', not starting
// with a digit, and not a keyword other than an unreserved one. Unreserved keywords are the
// words both a table name and a function name may be (PostgreSQL's ColId and
// type_function_name meet in them and in plain identifiers).
bool bareIdentifier(const std::string& name) {
    // An empty name, or one starting with a digit or an upper-case letter, is always quoted: 'Foo'
    // becomes "Foo".
    if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    // Keywords are found by letting the parser try the name in both positions: a reserved word
    // such as 'select' fails CREATE TABLE, while 'foo_1' passes both.
    return pgparse::parse("CREATE TABLE " + name + " ()").ok() &&
           pgparse::parse("SELECT " + name + "()").ok();
}

std::string quoteIdent(const std::string& name) {
    if (bareIdentifier(name)) return name;
    std::string out = "\"";
    for (char c : name) {
        // An embedded double quote is doubled, so a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// quote_literal's text: a value with a backslash gets the E'' form, its backslashes doubled.
std::string quoteLiteralSQL(const std::string& x) {
    // In the SQL, '\\' is one backslash, so it's becomes 'it''s' and a\b becomes E'a\\b'. A NULL x
    // makes instr NULL and the concatenation NULL, so NULL comes out. x is written three times.
    return "CASE WHEN instr(" + x + ", '\\') > 0 THEN 'E''' || replace(replace(" + x +
           ", '\\', '\\\\'), '''', '''''') || '''' ELSE '''' || replace(" + x +
           ", '''', '''''') || '''' END";
}

// `text` padded with spaces to `width` characters, on the left unless `left`.
std::string padded(const std::string& text, int width, bool left) {
    std::string w = std::to_string(width);
    // A literal of `width` spaces is cut to width minus the text's length, and never below 0, so
    // text longer than the width is kept whole. With width 5 and 'ab', 3 spaces are added.
    std::string spaces = "substr(" +
                         quoteLiteral(std::string(static_cast<std::size_t>(width), ' ')) +
                         ", 1, max(" + w + " - length(" + text + "), 0))";
    // `left` puts the text first, so the padding goes on its right.
    return left ? "(" + text + ") || " + spaces : spaces + " || (" + text + ")";
}

// Reads pairs of hex digits in either case, so "4A" gives byte 74. An odd length or a non-hex
// character gives nothing, and an empty text gives an empty string.
std::optional<std::string> fromHex(const std::string& text) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (text.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t k = 0; k < text.size(); k += 2) {
        int high = digit(text[k]), low = digit(text[k + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

// The bytes of a bytea constant as the translator writes it (X'..').
std::optional<std::string> hexBytes(const std::string& sql) {
    // Any other SQL, such as a column or a computed bytea, gives nothing. X'' gives zero bytes.
    if (sql.size() < 3 || sql[0] != 'X' || sql[1] != '\'' || sql.back() != '\'')
        return std::nullopt;
    return fromHex(sql.substr(2, sql.size() - 3));
}

// The index of a character here is its 6-bit value.
constexpr char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// PostgreSQL's base64: a line break after every 76 characters.
std::string base64(const std::string& bytes) {
    // Each 3-byte group becomes 4 characters, and a missing byte is shown as '='. "Ma" is
    // 0x4D6100, read as 19, 22, 4 then '=', which gives "TWE=".
    std::string out;
    std::size_t line = 0;
    for (std::size_t k = 0; k < bytes.size(); k += 3) {
        unsigned value = static_cast<unsigned char>(bytes[k]) << 16;
        if (k + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[k + 1]) << 8;
        if (k + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[k + 2]);
        // A break goes before a group once 76 characters are on the line, so full lines are 19
        // groups long.
        if (line == 76) {
            out += '\n';
            line = 0;
        }
        out += base64Digits[(value >> 18) & 63];
        out += base64Digits[(value >> 12) & 63];
        out += k + 1 < bytes.size() ? base64Digits[(value >> 6) & 63] : '=';
        out += k + 2 < bytes.size() ? base64Digits[value & 63] : '=';
        line += 4;
    }
    return out;
}

// Whitespace is skipped. Any digit after a '=' fails, and c == 0 is checked because strchr would
// find the terminating NUL. For "TWE=", 12 bits give 'M' and 6 more give 'a'. The 2 leftover bits
// and the count of '=' are not checked.
std::optional<std::string> fromBase64(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0, padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const char* at = std::strchr(base64Digits, c);
        if (!at || c == 0 || padding) return std::nullopt;
        value = (value << 6) | static_cast<unsigned>(at - base64Digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace

// Returns nothing when the name is not one of the functions here.
std::optional<Expr> StatementGenerator::stringFunction(const std::string& name,
                                                       std::vector<Expr>& args) {
    auto text = [&](std::size_t k) { return asText(args[k]); };
    if (name == "reverse") {
        arity(name, args, 1, 1);
        // Each character is put in front of the output, so 'abc' becomes 'cba'.
        return textResult(name, walk("SELECT " + text(0) + " AS v", "substr(v, i + 1, 1) || out"));
    }
    if (name == "initcap") {
        arity(name, args, 1, 1);
        // A letter after a letter or digit is lowered; any other letter starts a word.
        std::string sql =
            walk("SELECT " + text(0) + " AS v",
                 "out || CASE WHEN substr(v, i, 1) GLOB '[A-Za-z0-9]' THEN lower(substr(v, i + "
                 "1, 1)) ELSE upper(substr(v, i + 1, 1)) END");
        // At i = 0 the previous character is '', so the first letter is raised: 'hello wORLD'
        // becomes 'Hello World'. The ASCII guard is needed because upper and lower fold ASCII
        // only.
        return textResult(name, asciiGuarded(text(0), sql, name));
    }
    if (name == "translate") {
        arity(name, args, 3, 3);
        // Each character found in `from` becomes the one at its place in `to`, or goes when
        // `to` is shorter; NULL in any argument is NULL.
        std::string sql =
            walk("SELECT " + text(0) + " AS v, " + text(1) + " AS f, " + text(2) + " AS t",
                 "out || CASE WHEN instr(f, substr(v, i + 1, 1)) = 0 THEN substr(v, i + 1, 1) ELSE "
                 "substr(t, instr(f, substr(v, i + 1, 1)), 1) END",
                 "CASE WHEN f IS NULL OR t IS NULL THEN NULL ELSE out END");
        // instr finds the first match, so a repeated character in `from` uses its first place.
        // translate('abc', 'ab', 'x') maps a to x, drops b (substr past the end of 'x' is '') and
        // keeps c, giving 'xc'.
        return textResult(name, sql);
    }
    if (name == "overlay") {
        arity(name, args, 3, 4);
        // The position n and the optional count m are used as their own SQL, not as text.
        std::string s = text(0), r = text(1), n = args[2].sql;
        std::string m = args.size() == 4 ? args[3].sql : "length(" + r + ")";
        // For overlay('abcdef' placing 'XY' from 3), m is 2, so the result is 'ab' || 'XY' ||
        // substr(s, 5), which is 'abXYef'.
        return textResult(
            name, "CASE WHEN (" + n + ") < 1 THEN " +
                      TranslatedFailure::raise("22011", "negative substring length not allowed") +
                      " ELSE substr(" + s + ", 1, (" + n + ") - 1) || (" + r + ") || substr(" + s +
                      ", max((" + n + ") + (" + m + "), 1)) END");
    }
    if (name == "starts_with") {
        arity(name, args, 2, 2);
        // An empty prefix compares substr(x, 1, 0), which is '', with '', so the result is true.
        return textResult(name,
                          "substr(" + text(0) + ", 1, length(" + text(1) + ")) = (" + text(1) + ")",
                          T::boolean);
    }
    if (name == "quote_literal") {
        arity(name, args, 1, 1);
        return textResult(name, quoteLiteralSQL(text(0)));
    }
    if (name == "quote_ident") {
        arity(name, args, 1, 1);
        // Which words are keywords is known here, not in the shell.
        if (args[0].isNull) return textResult(name, "NULL");
        if (!isConstantText(args[0])) refuse("quote_ident of a computed value is not supported");
        // The quoting is done here and embedded as a literal, so the shell never sees the keyword
        // test.
        return textResult(name, quoteLiteral(quoteIdent(*args[0].literal)));
    }
    if (name == "md5") {
        arity(name, args, 1, 1);
        if (args[0].isNull) return textResult(name, "NULL");
        if (!isConstantText(args[0]))
            refuse("md5 of a computed value is not supported: SQLite has no md5");
        // The hash is computed while translating, and the statement carries only its 32-digit
        // literal.
        return textResult(name, quoteLiteral(md5Hex(*args[0].literal)));
    }
    if (name == "to_hex") {
        arity(name, args, 1, 1);
        // An untyped string literal is refused with 42725, as an ambiguous call.
        if (args[0].literal) refuse("function to_hex(unknown) is not unique", "42725");
        std::int32_t t = args[0].type;
        if (t != T::int2 && t != T::int4 && t != T::int8 && t != 0)
            refuse("function to_hex(" + typeDisplayName(t) + ") does not exist", "42883");
        std::string x = args[0].sql;
        // A negative integer is written as its two's complement of its own width.
        if (t != T::int8)
            x = "CASE WHEN (" + x + ") < 0 THEN (" + x + ") + 4294967296 ELSE (" + x + ") END";
        return textResult(name, "printf('%x', " + x + ")");
    }
    if (name == "num_nulls" || name == "num_nonnulls") {
        arity(name, args, 1, 1000);
        std::string sum;
        // Each IS NULL test is 0 or 1 in SQLite, so (NULL, 1, NULL) sums to 2 for num_nulls.
        for (const auto& a : args)
            sum += (sum.empty() ? "" : " + ") +
                   ("((" + a.sql + ") IS " + (name == "num_nulls" ? "" : "NOT ") + "NULL)");
        return textResult(name, "(" + sum + ")", T::int4);
    }
    if (name == "format") {
        arity(name, args, 1, 1000);
        // The format is parsed while translating. Plain text is gathered into one literal, and
        // each conversion becomes a parenthesized part, with the parts joined by ||:
        // format('x%sy', a) becomes 'x' || (coalesce(a's text, '')) || 'y'.
        if (!isConstantText(args[0])) refuse("format with a computed format is not supported");
        const std::string& f = *args[0].literal;
        std::string out;
        std::size_t next = 1; // the argument an unnumbered conversion takes
        auto append = [&](const std::string& part) { out += (out.empty() ? "" : " || ") + part; };
        std::string plain;
        auto flush = [&] {
            if (!plain.empty()) append(quoteLiteral(plain));
            plain.clear();
        };
        for (std::size_t k = 0; k < f.size(); ++k) {
            if (f[k] != '%') {
                plain += f[k];
                continue;
            }
            if (++k >= f.size()) refuse("unterminated format() type specifier", "22023");
            if (f[k] == '%') {
                plain += '%';
                continue;
            }
            // %[n$][-][width]type
            std::size_t start = k;
            while (k < f.size() && std::isdigit(static_cast<unsigned char>(f[k]))) ++k;
            std::size_t argument = next;
            // Digits count as a position only when at least one is followed by '$'. Otherwise k is
            // rewound, and the same digits are read again as the width.
            if (k < f.size() && f[k] == '$' && k > start) {
                argument = std::stoul(f.substr(start, k - start));
                if (argument == 0)
                    refuse("format specifies argument 0, but arguments are numbered from 1",
                           "22023");
                ++k;
            } else {
                k = start;
            }
            bool left = false;
            if (k < f.size() && f[k] == '-') {
                left = true;
                ++k;
            }
            if (k < f.size() && f[k] == '*') refuse("format with a * width is not supported");
            int width = 0;
            while (k < f.size() && std::isdigit(static_cast<unsigned char>(f[k])))
                width = width * 10 + (f[k++] - '0');
            // The limit bounds the space literal that padded writes.
            if (width > 1000) refuse("format with a width over 1000 is not supported");
            if (k >= f.size()) refuse("unterminated format() type specifier", "22023");
            char type = f[k];
            if (type != 's' && type != 'I' && type != 'L')
                refuse(std::string("unrecognized format() type specifier \"") + type + "\"",
                       "22023");
            // args[0] is the format itself, so argument k is args[k]. format('%s %s', 'a') fails
            // on the second conversion, because 2 is not below 2.
            if (argument >= args.size()) refuse("too few arguments for format()", "22023");
            // A numbered conversion moves the count on, so '%2$s %s' reads arguments 2 and then 3.
            next = argument + 1;
            const Expr& a = args[argument];
            std::string value;
            if (type == 's') {
                // A NULL argument shows as nothing for %s and as the word NULL for %L.
                value = "coalesce(" + asText(a) + ", '')";
            } else if (type == 'L') {
                value = "coalesce(" + quoteLiteralSQL(asText(a)) + ", 'NULL')";
            } else {
                if (a.isNull)
                    refuse("null values cannot be formatted as an SQL identifier", "22004");
                if (!isConstantText(a)) refuse("format's %I of a computed value is not supported");
                value = quoteLiteral(quoteIdent(*a.literal));
            }
            if (width > 0) value = padded(value, width, left);
            // The pending plain text is written before the conversion, so the order of the parts
            // is kept.
            flush();
            append("(" + value + ")");
        }
        flush();
        // An empty format has no parts at all and gives ''.
        return textResult(name, out.empty() ? "''" : out);
    }
    if (name == "encode" || name == "decode") {
        arity(name, args, 2, 2);
        if (!args[1].literal) refuse(name + " with a computed format is not supported");
        std::string format = *args[1].literal;
        if (name == "encode") {
            if (args[0].type != T::bytea)
                refuse("function encode(" + typeDisplayName(args[0].type) +
                           ", unknown) does not exist",
                       "42883");
            // Hex works on any bytea expression through SQLite's hex(). Base64 needs the bytes
            // while translating, so only an X'..' constant is taken.
            if (format == "hex") return textResult(name, "lower(hex(" + args[0].sql + "))");
            auto bytes = hexBytes(args[0].sql);
            if (format == "base64" && bytes) return textResult(name, quoteLiteral(base64(*bytes)));
            refuse("encode(..., '" + format + "') of a computed value is not supported");
        }
        // decode runs on a constant only, and its result is rewritten as a lowercase X'..'
        // constant, the same form hexBytes reads. decode('4A', 'hex') gives X'4a'.
        if (args[0].isNull) return textResult(name, "NULL", T::bytea);
        if (!args[0].literal) refuse("decode of a computed value is not supported");
        std::optional<std::string> bytes;
        if (format == "hex")
            bytes = fromHex(*args[0].literal);
        else if (format == "base64")
            bytes = fromBase64(*args[0].literal);
        else
            refuse("decode(..., '" + format + "') is not supported");
        // Odd or non-hex text, or base64 with a digit after '=', is refused with 22023.
        if (!bytes) refuse("invalid " + format + " data", "22023");
        std::string hex = "X'";
        static const char digits[] = "0123456789abcdef";
        for (unsigned char c : *bytes) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        return textResult(name, hex + "'", T::bytea);
    }
    return std::nullopt;
}

} // namespace quillhaven::translated
