/*
 * Reads Parse and Bind messages and turns bound parameter values into SQL literals placed over the
 * $k placeholders of a statement, in forms SQLite reads: X'..' blobs, 1 and 0 for booleans, 1e999
 * for infinity, NULL for NaN. literals converts each value by its format code and a type per
 * position, such as castTypes infers from $k::type casts. Text values go through textLiteral,
 * which checks and normalizes by type; binary values go through binaryLiteral, which decodes fixed
 * types directly and otherwise goes through BinaryValues::text and back into textLiteral.
 * substitute and highestParameter share substituteLiterals, one scanner that skips string
 * literals, quoted identifiers, comments and dollar quotes, so a $k inside them is never replaced;
 * SQLText::endOfQuotedOrComment offers the same skipping rules. Bad input is thrown as PGError
 * with a SQLSTATE code.
 */
#include "frontend/BindParameters.h"

#include "frontend/BinaryValues.h"
#include "frontend/MessageReader.h"
#include "frontend/PGError.h"
#include "model/ColumnDef.h"
#include "support/Text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quillhaven {
namespace {

// Big-endian reads with no bounds check; callers compare sizes first.
std::uint32_t get32(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::uint16_t get16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}

using BindParameters::quoteLiteral;

// Bytes that may continue an identifier, including $ and every byte at or above 0x80; a $ after
// one of these starts no placeholder, so in a$1 nothing is replaced.
bool isIdentifierByte(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
           u == '$' || u >= 0x80;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// End (one past) of the quoted run that starts at `at` with `quote`; a doubled quote is
// part of the run, and so is a backslash escape when backslashEscapes is set.
std::size_t endOfQuoted(std::string_view sql, std::size_t at, char quote, bool backslashEscapes) {
    // An unterminated run ends at the end of sql, so nothing after its opening quote is scanned
    // for placeholders.
    std::size_t i = at + 1;
    while (i < sql.size()) {
        // A backslash skips the byte after it, so in an E'' literal a backslash-quote does not end
        // the run.
        if (backslashEscapes && sql[i] == '\\') {
            i += 2;
        } else if (sql[i] == quote) {
            if (i + 1 < sql.size() && sql[i + 1] == quote)
                i += 2;
            else
                return i + 1;
        } else {
            ++i;
        }
    }
    return sql.size();
}

// End of the block comment starting at `at` ("/*"); block comments nest.
std::size_t endOfBlockComment(std::string_view sql, std::size_t at) {
    std::size_t depth = 0, i = at;
    while (i < sql.size()) {
        if (sql.compare(i, 2, "/*") == 0) {
            ++depth;
            i += 2;
        } else if (sql.compare(i, 2, "*/") == 0) {
            i += 2;
            if (--depth == 0) return i;
        } else {
            ++i;
        }
    }
    return sql.size();
}

// When `at` starts a dollar quote ($$ or $tag$), the end of the quoted body; 0 otherwise.
std::size_t endOfDollarQuote(std::string_view sql, std::size_t at) {
    // The tag is identifier bytes other than $; a $ whose tag is not closed by another $, as in $x
    // + 1, opens no dollar quote and gives 0.
    std::size_t i = at + 1;
    while (i < sql.size() && sql[i] != '$' && isIdentifierByte(sql[i])) ++i;
    if (i >= sql.size() || sql[i] != '$') return 0;
    std::string_view tag = sql.substr(at, i + 1 - at);
    // The body ends at the next copy of the whole tag: $q$a$b$q$ ends after the final $q$, its
    // inner $b$ being plain text; an unclosed body runs to the end of sql.
    std::size_t close = sql.find(tag, i + 1);
    return close == std::string_view::npos ? sql.size() : close + tag.size();
}

std::string textLiteral(std::string_view value, std::int32_t type);

// A parameter sent in binary format, as an SQL literal, read by the type the client
// declared for it; nothing when that type cannot be read here.
std::optional<std::string> binaryLiteral(std::string_view b, std::int32_t type) {
    char buffer[40];
    auto number = [&](auto value) {
        auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
        // In parentheses when negative, so that "a-$1" cannot turn into a comment.
        std::string text(buffer, r.ptr);
        return text[0] == '-' ? "(" + text + ")" : text;
    };
    switch (type) {
    case PGTypeOID::boolean:
        // Any nonzero byte is true, written as 1.
        if (b.size() == 1) return std::string(b[0] ? "1" : "0");
        break;
    case PGTypeOID::int2:
        if (b.size() == 2) return number(static_cast<std::int16_t>(get16(b, 0)));
        break;
    case PGTypeOID::int4:
        if (b.size() == 4) return number(static_cast<std::int32_t>(get32(b, 0)));
        break;
    case PGTypeOID::int8:
        if (b.size() == 8)
            return number(
                static_cast<std::int64_t>((std::uint64_t(get32(b, 0)) << 32) | get32(b, 4)));
        break;
    case PGTypeOID::float4:
    case PGTypeOID::float8: {
        auto value = BinaryValues::floatValue(b);
        // NaN and the infinities give nothing here, so literals reports them as unsupported in
        // binary.
        if (!value || !std::isfinite(*value)) break;
        return number(*value); // shortest text that reads back as the same value
    }
    case PGTypeOID::bytea: {
        static const char* digits = "0123456789ABCDEF";
        // Uppercase hex blob literal: bytes 0x01 0xff give X'01FF'.
        std::string out = "X'";
        for (unsigned char c : b) {
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
        return out + "'";
    }
    case PGTypeOID::text:
    case PGTypeOID::varchar:
    case PGTypeOID::name:
    case PGTypeOID::bpchar:
        // Text is quoted as sent, and only when it is valid UTF-8 and free of NUL bytes.
        if (text::isValidUTF8(b) && b.find('\0') == std::string_view::npos) return quoteLiteral(b);
        break;
    // BinaryValues::text gives PostgreSQL's text (a date as 2024-01-15, a numeric as 1.50), which
    // textLiteral then checks as if sent in text format; a type with no case there becomes a
    // quoted string.
    default:
        // The rest as the text PostgreSQL prints for the value, which the text format reads.
        if (auto text = BinaryValues::text(b, type)) return textLiteral(*text, type);
        break;
    }
    return std::nullopt;
}

// sql with each $k outside literals, quoted identifiers and comments replaced by
// literalFor(k), in one pass: a substituted value is never searched again. A $k without a
// literal (nullptr) stays as written.
template <class LiteralFor>
std::string substituteLiterals(std::string_view sql, LiteralFor literalFor) {
    std::string out;
    out.reserve(sql.size());
    std::size_t i = 0;
    auto copyTo = [&](std::size_t end) {
        out.append(sql.substr(i, end - i));
        i = end;
    };
    while (i < sql.size()) {
        char c = sql[i];
        // A $ counts only at the start of a word, so a$1 and x$$ are copied unchanged.
        bool startsWord = i == 0 || !isIdentifierByte(sql[i - 1]);
        if (c == '\'') {
            // E'...' takes backslash escapes; plain literals do not.
            bool escaped = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                           (i == 1 || !isIdentifierByte(sql[i - 2]));
            // The E counts only when it is a word of its own: in name'..' the e ends the
            // identifier, so that literal takes no backslash escapes.
            copyTo(endOfQuoted(sql, i, '\'', escaped));
        } else if (c == '"') {
            copyTo(endOfQuoted(sql, i, '"', false));
        } else if (sql.compare(i, 2, "--") == 0) {
            std::size_t eol = sql.find('\n', i);
            copyTo(eol == std::string_view::npos ? sql.size() : eol);
        } else if (sql.compare(i, 2, "/*") == 0) {
            copyTo(endOfBlockComment(sql, i));
        } else if (c == '$' && startsWord && i + 1 < sql.size() && isDigit(sql[i + 1])) {
            std::size_t end = i + 1;
            while (end < sql.size() && isDigit(sql[end])) ++end;
            std::string_view digits = sql.substr(i + 1, end - i - 1);
            // More than nine digits, or $0, leave k at 0 and the text as written; nine digits
            // always fit in unsigned long, so stoul cannot overflow.
            std::size_t k = digits.size() > 9 ? 0 : std::stoul(std::string(digits));
            // Example: in select $1, '$1' with 5 for $1, only the first becomes 5; the quoted one
            // was copied whole with its literal.
            const std::string* literal = k == 0 ? nullptr : literalFor(k);
            if (!literal) {
                copyTo(end); // no such parameter: leave the text as written
                continue;
            }
            out.append(*literal);
            i = end;
        } else if (c == '$' && startsWord) {
            // A dollar-quoted body is copied whole; a $ that opens none is copied alone.
            std::size_t end = endOfDollarQuote(sql, i);
            copyTo(end ? end : i + 1);
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}
} // namespace

// Needs i < sql.size(). Gives the end of a literal, quoted identifier, comment or dollar quote
// starting at i, or 0 when none starts there; a $ followed by a digit is a placeholder and gives
// 0, as does a $ at the very end.
std::size_t SQLText::endOfQuotedOrComment(std::string_view sql, std::size_t i) {
    char c = sql[i];
    if (c == '\'') {
        bool escaped = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                       (i == 1 || !isIdentifierByte(sql[i - 2]));
        return endOfQuoted(sql, i, '\'', escaped);
    }
    if (c == '"') return endOfQuoted(sql, i, '"', false);
    if (sql.compare(i, 2, "--") == 0) {
        std::size_t eol = sql.find('\n', i);
        return eol == std::string_view::npos ? sql.size() : eol;
    }
    if (sql.compare(i, 2, "/*") == 0) return endOfBlockComment(sql, i);
    if (c == '$' && (i == 0 || !isIdentifierByte(sql[i - 1])) && i + 1 < sql.size() &&
        !isDigit(sql[i + 1]))
        return endOfDollarQuote(sql, i);
    return 0;
}

namespace {

std::string trimmed(std::string_view value) {
    return text::trimWhitespace(value);
}

// Throws SQLSTATE 22P02, naming the type by typeWords and quoting the value as sent.
[[noreturn]] void invalidInput(std::int32_t type, std::string_view value) {
    throw PGError("22P02", std::string("invalid input syntax for type ") + typeWords(type) +
                               ": \"" + std::string(value) + "\"");
}

// In parentheses when negative, so that "a-$1" cannot turn into a comment.
std::string signedNumber(std::string text) {
    return !text.empty() && text[0] == '-' ? "(" + text + ")" : text;
}

std::string integerLiteral(std::string_view value, std::int32_t type) {
    std::string t = trimmed(value);
    std::int64_t number = 0;
    // from_chars takes no leading +, so it is stepped over; whitespace around the value was
    // trimmed already.
    const char* begin = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
    auto [end, error] = std::from_chars(begin, t.data() + t.size(), number);
    // Anything left unparsed is a syntax error (12a gives 22P02), except a run of digits too long
    // for int64, which is reported as out of range (22003).
    if (t.empty() || end != t.data() + t.size()) {
        if (error == std::errc::result_out_of_range && end == t.data() + t.size())
            throw PGError("22003", "value \"" + std::string(value) +
                                       "\" is out of range for type " + typeWords(type));
        invalidInput(type, value);
    }
    // int8 fits whenever from_chars succeeded; the narrower types are range-checked, so 40000 as
    // smallint is 22003.
    bool fits = type == PGTypeOID::int8 ||
                (type == PGTypeOID::int4 && number >= INT32_MIN && number <= INT32_MAX) ||
                (type == PGTypeOID::int2 && number >= INT16_MIN && number <= INT16_MAX);
    if (error == std::errc::result_out_of_range || !fits)
        throw PGError("22003", "value \"" + std::string(value) + "\" is out of range for type " +
                                   typeWords(type));
    return signedNumber(std::to_string(number));
}

std::string realLiteral(std::string_view value, std::int32_t type) {
    // Lowercased first, so NaN, INFINITY and 1E5 all match.
    std::string t = text::toLowerASCII(trimmed(value));
    if (t == "nan") return "NULL"; // SQLite has no NaN; it stores NULL for one
    // 1e999 overflows a double, so it is written for infinity; the negative one is parenthesized
    // as signedNumber does.
    if (t == "infinity" || t == "+infinity" || t == "inf") return "1e999";
    if (t == "-infinity" || t == "-inf") return "(-1e999)";
    // Digits, one point, an exponent: written as sent so no precision is lost.
    std::size_t i = 0, digits = 0;
    // Grammar check: optional sign, digits with at most one point, then an optional exponent; at
    // least one mantissa digit is required, so . and e5 are rejected.
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    }
    if (digits > 0 && i < t.size() && t[i] == 'e') {
        std::size_t mark = ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t expDigits = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
        // An e without exponent digits rewinds i to the e, which then fails the end check below:
        // 1e and 1e+ are invalid.
        if (i == expDigits) i = mark - 1;
    }
    if (digits == 0 || i != t.size()) invalidInput(type, value);
    // A leading point or a trailing one is fine for PostgreSQL, not for SQLite.
    std::string number = t[0] == '+' ? t.substr(1) : t;
    // Example: +.5 becomes 0.5, -5. becomes (-5.0) and 5.e3 becomes 5.0e3; the digits are
    // otherwise kept as sent.
    bool negative = !number.empty() && number[0] == '-';
    std::string body = negative ? number.substr(1) : number;
    if (body[0] == '.') body = "0" + body;
    if (auto dot = body.find('.');
        dot != std::string::npos && (dot + 1 == body.size() || body[dot + 1] == 'e'))
        body.insert(dot + 1, "0");
    return signedNumber((negative ? "-" : "") + body);
}

std::string booleanLiteral(std::string_view value) {
    std::string t = text::toLowerASCII(trimmed(value));
    // PostgreSQL accepts any unambiguous prefix of these words.
    auto prefixOf = [&](std::string_view word, std::size_t minimum) {
        return t.size() >= minimum && t.size() <= word.size() && word.substr(0, t.size()) == t;
    };
    // So t, ye, yes, on and 1 give 1; f, n, of, off and 0 give 0; a lone o or an empty value
    // matches neither and is invalid.
    if (prefixOf("true", 1) || prefixOf("yes", 1) || t == "on" || t == "1") return "1";
    if (prefixOf("false", 1) || prefixOf("no", 1) || prefixOf("off", 2) || t == "0") return "0";
    invalidInput(PGTypeOID::boolean, value);
}

std::string hexBlob(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "X'";
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out + "'";
}

// bytea's text input: \x followed by hex digit pairs, or the bytes themselves.
std::string byteaLiteral(std::string_view value) {
    // Without the \x prefix each byte of the value is one blob byte: abc gives X'616263'.
    if (value.substr(0, 2) != "\\x") return hexBlob(value);
    std::string out = "X'";
    for (std::size_t i = 2; i < value.size(); ++i) {
        char c = value[i];
        // Whitespace may separate digit pairs but not split one: \x01 ff gives X'01FF', while \x0
        // 1 is an odd-digit error.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw PGError("22P02", "invalid hexadecimal digit: \"" + std::string(1, c) + "\"");
        if (i + 1 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[i + 1])))
            throw PGError("22P02", "invalid hexadecimal data: odd number of digits");
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(value[++i]))));
    }
    return out + "'";
}

std::string textLiteral(std::string_view value, std::int32_t type) {
    switch (type) {
    case PGTypeOID::int2:
    case PGTypeOID::int4:
    case PGTypeOID::int8:
        return integerLiteral(value, type);
    case PGTypeOID::float4:
    case PGTypeOID::float8:
    case PGTypeOID::numeric:
        return realLiteral(value, type);
    case PGTypeOID::boolean:
        return booleanLiteral(value);
    case PGTypeOID::bytea:
        return byteaLiteral(value);
    default:
        // Every other type, including an undeclared type 0, becomes a quoted string literal.
        return quoteLiteral(value);
    }
}

} // namespace

ParseMessage ParseMessage::read(std::string_view payload) {
    MessageReader reader(payload);
    ParseMessage message;
    // Fields are read in wire order, statement name, SQL, a count of type OIDs and the OIDs, and
    // the end is checked before either string is checked as UTF-8.
    message.name = std::string(reader.cstring());
    std::string_view sql = reader.cstring();
    std::int16_t count = reader.int16();
    for (std::int16_t k = 0; k < count; ++k) message.parameterTypes.push_back(reader.int32());
    reader.expectEnd();
    requireUTF8(message.name);
    requireUTF8(sql);
    message.sql = std::string(sql);
    return message;
}

BindMessage BindMessage::read(std::string_view payload) {
    MessageReader reader(payload);
    BindMessage message;
    // Wire order: portal, statement, parameter format codes, values, result format codes.
    message.portal = std::string(reader.cstring());
    message.statement = std::string(reader.cstring());
    std::int16_t formats = reader.int16();
    for (std::int16_t k = 0; k < formats; ++k) message.parameterFormats.push_back(reader.int16());
    std::int16_t count = reader.int16();
    for (std::int16_t k = 0; k < count; ++k) {
        std::int32_t length = reader.int32();
        // Length -1 is a NULL, kept as an empty optional; any other negative length is a protocol
        // violation.
        if (length == -1) {
            message.values.emplace_back();
            continue;
        }
        if (length < 0) throw PGError::protocolViolation("invalid message format");
        // Values are not checked as UTF-8 here; literals does that according to format and type.
        message.values.emplace_back(reader.bytes(static_cast<std::size_t>(length)));
    }
    std::int16_t results = reader.int16();
    for (std::int16_t k = 0; k < results; ++k) message.resultFormats.push_back(reader.int16());
    reader.expectEnd();
    return message;
}

namespace BindParameters {

std::string quoteLiteral(std::string_view value) {
    std::string out = "'";
    for (char v : value) {
        // Single quotes are doubled and nothing else is escaped: O'Brien becomes 'O''Brien'.
        if (v == '\'') out.push_back('\'');
        out.push_back(v);
    }
    return out + "'";
}

std::size_t highestParameter(std::string_view sql) {
    std::size_t highest = 0;
    // Runs the substitution scan only for its callback, which records each placeholder number and
    // keeps the text; select $2 gives 2 even with no $1, and neither $0 nor a quoted $9 counts.
    substituteLiterals(sql, [&](std::size_t k) -> const std::string* {
        highest = std::max(highest, k);
        return nullptr;
    });
    return highest;
}

std::vector<std::int32_t> castTypes(std::string_view sql, std::size_t count) {
    static const std::pair<const char*, std::int32_t> names[] = {
        {"int", PGTypeOID::int4},        {"int4", PGTypeOID::int4},
        {"integer", PGTypeOID::int4},    {"smallint", PGTypeOID::int2},
        {"int2", PGTypeOID::int2},       {"bigint", PGTypeOID::int8},
        {"int8", PGTypeOID::int8},       {"real", PGTypeOID::float4},
        {"float4", PGTypeOID::float4},   {"float8", PGTypeOID::float8},
        {"double", PGTypeOID::float8},   {"float", PGTypeOID::float8},
        {"numeric", PGTypeOID::numeric}, {"decimal", PGTypeOID::numeric},
        {"text", PGTypeOID::text},       {"varchar", PGTypeOID::varchar},
        {"bool", PGTypeOID::boolean},    {"boolean", PGTypeOID::boolean},
        {"bytea", PGTypeOID::bytea},
    };
    // One slot per parameter, 0 meaning no type inferred; only $1..$count are filled.
    std::vector<std::int32_t> types(count, 0);
    for (std::size_t i = 0; i < sql.size();) {
        // Quoted text and comments are skipped whole, so '$1::int' sets nothing.
        if (std::size_t end = SQLText::endOfQuotedOrComment(sql, i)) {
            i = end;
            continue;
        }
        bool startsWord = i == 0 || !isIdentifierByte(sql[i - 1]);
        if (sql[i] != '$' || !startsWord || i + 1 >= sql.size() || !isDigit(sql[i + 1])) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < sql.size() && isDigit(sql[j])) ++j;
        std::size_t k = j - i - 1 > 9 ? 0 : std::stoul(std::string(sql.substr(i + 1, j - i - 1)));
        // Scanning resumes after the digits whether or not a cast follows; j alone looks ahead
        // over spaces and tabs to the ::.
        i = j;
        while (j < sql.size() && (sql[j] == ' ' || sql[j] == '\t')) ++j;
        if (k == 0 || k > count || sql.compare(j, 2, "::") != 0) continue;
        j += 2;
        while (j < sql.size() && (sql[j] == ' ' || sql[j] == '\t')) ++j;
        std::size_t nameEnd = j;
        // The type name runs over identifier bytes up to a $ or any other byte, so double
        // precision is read as double, and $1::INT as int after lowercasing.
        while (nameEnd < sql.size() && isIdentifierByte(sql[nameEnd]) && sql[nameEnd] != '$')
            ++nameEnd;
        std::string name = text::toLowerASCII(sql.substr(j, nameEnd - j));
        // Only the first known cast of a parameter sets its type; unknown names leave it 0.
        for (const auto& [known, oid] : names)
            if (name == known && types[k - 1] == 0) types[k - 1] = oid;
    }
    return types;
}

std::vector<std::string> literals(const BindMessage& bind, const std::vector<std::int32_t>& types,
                                  std::size_t required) {
    const auto& formats = bind.parameterFormats;
    const std::size_t count = bind.values.size();
    // No format codes mean all text, one code applies to every value, otherwise there must be one
    // per value.
    if (formats.size() > 1 && formats.size() != count)
        throw PGError("08P01", "bind message has " + std::to_string(formats.size()) +
                                   " parameter formats but " + std::to_string(count) +
                                   " parameters");
    if (count != required)
        throw PGError("08P01", "bind message supplies " + std::to_string(count) +
                                   " parameters, but prepared statement \"" + bind.statement +
                                   "\" requires " + std::to_string(required));
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        std::int16_t format = formats.empty() ? 0 : formats[formats.size() == 1 ? 0 : k];
        if (format != 0 && format != 1)
            throw PGError("22023", "unsupported format code: " + std::to_string(format));
        const auto& value = bind.values[k];
        if (!value) {
            // A NULL value is the keyword NULL whatever its format or type.
            out.emplace_back("NULL");
            continue;
        }
        // types may be shorter than the values; missing entries count as undeclared.
        std::int32_t type = k < types.size() ? types[k] : 0;
        // A binary value of no declared type is bytes, as PostgreSQL reads it (a node Buffer).
        if (format == 1 && type == 0) type = PGTypeOID::bytea;
        if (format == 0) {
            // A text-format value must be UTF-8 whatever its type.
            requireUTF8(*value);
            out.push_back(textLiteral(*value, type));
            continue;
        }
        bool textType = type == PGTypeOID::text || type == PGTypeOID::varchar ||
                        type == PGTypeOID::name || type == PGTypeOID::bpchar;
        // Checked before binaryLiteral, which on invalid UTF-8 for these types gives nothing and
        // would lead to the 0A000 error below instead.
        if (textType) requireUTF8(*value);
        auto literal = binaryLiteral(*value, type);
        if (!literal)
            throw PGError("0A000", "Parameter $" + std::to_string(k + 1) +
                                       " is sent in binary format with type OID " +
                                       std::to_string(type) + ", which is not supported");
        out.push_back(std::move(*literal));
    }
    return out;
}

std::string substitute(std::string_view sql, const std::vector<std::string>& literals) {
    // A placeholder numbered past the literals given stays as written; k is never 0 here, as
    // substituteLiterals makes no call for $0.
    return substituteLiterals(sql, [&](std::size_t k) -> const std::string* {
        return k <= literals.size() ? &literals[k - 1] : nullptr;
    });
}

} // namespace BindParameters

// SQL type names for error messages, in PostgreSQL's wording for the integer, float and boolean
// types; every other OID falls back to pgTypeName.
std::string typeWords(std::int32_t oid) {
    switch (oid) {
    case PGTypeOID::int2:
        return "smallint";
    case PGTypeOID::int4:
        return "integer";
    case PGTypeOID::int8:
        return "bigint";
    case PGTypeOID::float4:
        return "real";
    case PGTypeOID::float8:
        return "double precision";
    case PGTypeOID::boolean:
        return "boolean";
    default:
        return std::string(pgTypeName(oid));
    }
}

} // namespace quillhaven
