#include "backends/SQLiteJSONParser.h"

#include "support/Text.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <simdjson.h>

namespace quillhaven {

namespace {

// A syntax error is the JSON reader's own sentence, without a prefix.
constexpr SQLiteJSONParserError::Prefix parserPrefixes[] = {
    {SQLiteJSONParserError::Kind::unexpectedFormat, "JSON parse unexpected format: "},
    {SQLiteJSONParserError::Kind::syntaxError, ""},
};

} // namespace

SQLiteJSONParserError::SQLiteJSONParserError(Kind kind, const std::string& text)
    : KindedError(kind, text, parserPrefixes) {}

namespace SQLiteJSONParser {
namespace {

using Kind = SQLiteJSONParserError::Kind;
using simdjson::dom::element;
using simdjson::dom::element_type;

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
}

// Trims white space and line breaks. The common case (ASCII only at both ends) needs no
// copy; Unicode spaces at an end take the general helper, which needs storage.
std::string_view trim(std::string_view s, std::string& storage) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                       static_cast<unsigned char>(s.back()) >= 0x80)) {
        storage = text::trimWhitespace(s);
        return storage;
    }
    return s;
}

[[noreturn]] void syntaxError(simdjson::error_code code) {
    throw SQLiteJSONParserError(Kind::syntaxError,
                                std::string("JSON syntax error: ") + simdjson::error_message(code));
}

[[noreturn]] void wrongShape(std::string_view trimmed) {
    throw SQLiteJSONParserError(Kind::unexpectedFormat, "Expected JSON array of objects, got: " +
                                                            text::shortenForLog(trimmed, 200));
}

// --- Numbers the reader refuses -------------------------------------------------------
// The shell prints infinities as 1e999 and the reader holds no number outside the double
// range nor integers past 64 bits. Such numbers are rewritten before a second read: big
// integers as the nearest double, infinities as marker strings that no shell output can
// contain (they start with a NUL and carry a per-process nonce) and that become doubles.

const std::string& infinityMarker(bool negative) {
    static const std::string nonce = [] {
        std::random_device rd;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
        return std::string(buf);
    }();
    static const std::string positive = std::string(1, '\0') + "qh+inf:" + nonce;
    static const std::string negativeMarker = std::string(1, '\0') + "qh-inf:" + nonce;
    return negative ? negativeMarker : positive;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string textOfName(std::string name) {
    if (simdjson::validate_utf8(name.data(), name.size())) return name;
    return text::repairUTF8(name);
}

// Whether t is a JSON number; integer tells whether it has no fraction and no exponent.
bool isJSONNumber(std::string_view t, bool& integer) {
    std::size_t i = 0, n = t.size();
    integer = true;
    if (i < n && t[i] == '-') ++i;
    if (i >= n || !isDigit(t[i])) return false;
    if (t[i] == '0') {
        ++i;
    } else {
        while (i < n && isDigit(t[i])) ++i;
    }
    if (i < n && t[i] == '.') {
        integer = false;
        if (++i >= n || !isDigit(t[i])) return false;
        while (i < n && isDigit(t[i])) ++i;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        integer = false;
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= n || !isDigit(t[i])) return false;
        while (i < n && isDigit(t[i])) ++i;
    }
    return i == n;
}

bool fits64Bits(const std::string& integer) {
    errno = 0;
    if (integer[0] == '-') {
        std::strtoll(integer.c_str(), nullptr, 10);
    } else {
        std::strtoull(integer.c_str(), nullptr, 10);
    }
    return errno != ERANGE;
}

// The text with every out-of-range number rewritten; unchanged tokens are left as they are
// so that a real syntax error is still reported by the second read.
std::string rewriteNumbers(std::string_view in) {
    std::string out;
    out.reserve(in.size() + 64);
    bool inString = false;
    for (std::size_t i = 0; i < in.size();) {
        char c = in[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < in.size()) {
                out += in[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c != '-' && !isDigit(c)) {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < in.size() && (isDigit(in[end]) || in[end] == '-' || in[end] == '+' ||
                                   in[end] == '.' || in[end] == 'e' || in[end] == 'E'))
            ++end;
        std::string_view token = in.substr(i, end - i);
        bool integer;
        if (isJSONNumber(token, integer)) {
            std::string copy(token);
            double d = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d)) {
                out += "\"\\u0000" + infinityMarker(d < 0).substr(1) + "\"";
            } else if (integer && !fits64Bits(copy)) {
                char buf[40];
                std::snprintf(buf, sizeof buf, "%.17e", d);
                out += buf;
            } else {
                out += token;
            }
        } else {
            out += token;
        }
        i = end;
    }
    return out;
}

Cell cellOf(const element& value, bool markers) {
    switch (value.type()) {
    case element_type::STRING: {
        std::string_view s = value.get_string().value_unsafe();
        if (markers && !s.empty() && s[0] == '\0') {
            if (s == infinityMarker(false)) return CellValue(HUGE_VAL);
            if (s == infinityMarker(true)) return CellValue(-HUGE_VAL);
        }
        return CellValue(std::string(s));
    }
    case element_type::INT64:
        return CellValue(value.get_int64().value_unsafe());
    case element_type::UINT64:
        // Past the 64-bit signed range: keep it as a real rather than fail the row.
        return CellValue(static_cast<double>(value.get_uint64().value_unsafe()));
    case element_type::DOUBLE:
        return CellValue(value.get_double().value_unsafe());
    case element_type::BOOL:
        return CellValue(value.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
        return std::nullopt;
    case element_type::ARRAY:
    case element_type::OBJECT:
        // The shell never nests values; keep any such value as its JSON text.
        return CellValue(simdjson::minify(value));
    }
    return std::nullopt;
}

// --- Insert mode ------------------------------------------------------------------------
// Each row is one statement: INSERT INTO "table"(a,"b c") VALUES(1,'x',X'00ff',NULL);
// Text with line breaks is written as replace('a\nb','\n',char(10)), with a token the
// text itself does not hold, or as unistr('a\u000ab') (from 3.50); infinities as 1e999
// and -1e999 (Inf and -Inf in older shells).

class InsertRowReader {
public:
    // utf8: the whole text is known to be valid UTF-8, and so is every literal in it (quotes
    // and the escaped line breaks are ASCII), which then need no check of their own.
    InsertRowReader(std::string_view text, std::size_t at, bool utf8 = false)
        : text_(text), at_(at), utf8_(utf8) {}

    std::size_t position() const { return at_; }

    // The column list of the row at the current position (its bytes, compared between
    // rows) and its names.
    std::string_view header(std::vector<std::string>* names) {
        expectWord("INSERT");
        expectWord("INTO");
        skipSpaces();
        std::size_t start = at_;
        identifier(); // the table the shell names
        expect('(');
        for (;;) {
            std::string name = identifier();
            if (names) names->push_back(std::move(name));
            if (peek() == ',') {
                ++at_;
                continue;
            }
            expect(')');
            break;
        }
        std::string_view columns = text_.substr(start, at_ - start);
        expectWord("VALUES");
        expect('(');
        return columns;
    }

    // The values after header() into row, whose cells are reused; the row then holds as
    // many cells as there were values.
    void valuesInto(Row& row) {
        std::size_t count = 0;
        for (;;) {
            if (count == row.size()) row.emplace_back();
            valueInto(row[count++]);
            if (peek() == ',') {
                ++at_;
                continue;
            }
            expect(')');
            expect(';');
            break;
        }
        row.resize(count);
        while (at_ < text_.size() && isAsciiSpace(text_[at_])) ++at_;
    }

    // The values after header() appended to batch as one row (its cells are counted by the
    // caller). Text is copied once, from the line into the batch.
    void valuesInto(RowBatch& batch) {
        valueList([&] { valueInto(batch); });
    }

    // The values after header(), up to and with the closing ");".
    void values(Row& row) {
        valueList([&] { row.push_back(value()); });
    }

private:
    // One value after another, each taken by `take`, up to and with the closing ");", then
    // the line break after the row and a relay's carriage return.
    template <typename Take> void valueList(Take take) {
        for (;;) {
            take();
            if (peek() == ',') {
                ++at_;
                continue;
            }
            expect(')');
            expect(';');
            break;
        }
        while (at_ < text_.size() && isAsciiSpace(text_[at_])) ++at_;
    }

    [[noreturn]] void unexpected() const {
        throw SQLiteJSONParserError(
            Kind::unexpectedFormat,
            "Expected an insert-mode row at byte " + std::to_string(at_) +
                ", got: " + text::shortenForLog(text::repairUTF8(text_.substr(at_, 60)), 60));
    }
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    void skipSpaces() {
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
    }
    void expect(char c) {
        if (peek() != c) unexpected();
        ++at_;
    }
    void expectWord(std::string_view word) {
        skipSpaces();
        if (text_.substr(at_, word.size()) != word) unexpected();
        at_ += word.size();
    }
    // A name, bare or in double quotes (a doubled quote stands for one).
    std::string identifier() {
        if (peek() == '"') return quoted('"');
        std::size_t start = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
            ++at_;
        if (at_ == start) unexpected();
        return std::string(text_.substr(start, at_ - start));
    }
    std::string quoted(char quote) {
        std::string out;
        quotedInto(quote, out);
        return out;
    }
    // The same into out, whose room is reused.
    void quotedInto(char quote, std::string& out) {
        expect(quote);
        out.clear();
        for (;;) {
            std::size_t end = text_.find(quote, at_);
            if (end == std::string_view::npos) unexpected();
            out.append(text_.data() + at_, end - at_);
            at_ = end + 1;
            if (peek() != quote) return;
            out += quote;
            ++at_;
        }
    }
    // A value into cell; a text value reuses the room of the text the cell held before.
    void valueInto(Cell& cell) {
        if (peek() != '\'') {
            cell = value();
            return;
        }
        if (!cell || cell->index() != 0) cell.emplace(std::in_place_type<std::string>);
        std::string& text = std::get<std::string>(*cell);
        quotedInto('\'', text);
        if (!utf8_ && !simdjson::validate_utf8(text.data(), text.size()))
            text = text::repairUTF8(text);
    }
    void valueInto(RowBatch& batch) {
        const char c = peek();
        if (c == '\'' && utf8_) {
            ++at_;
            batch.beginBytes(RowBatch::Kind::text);
            for (;;) {
                std::size_t end = text_.find('\'', at_);
                if (end == std::string_view::npos) unexpected();
                batch.append(text_.substr(at_, end - at_));
                at_ = end + 1;
                if (peek() != '\'') return;
                batch.append("'"); // a doubled quote stands for one
                ++at_;
            }
        }
        if (isDigit(c) || (c == '-' && at_ + 1 < text_.size() && isDigit(text_[at_ + 1]))) {
            numberInto(batch);
            return;
        }
        if (c == 'N' && text_.substr(at_, 4) == "NULL") {
            at_ += 4;
            batch.addNull();
            return;
        }
        // Blobs, escaped text, infinities, and text to repair: as for a row.
        batch.add(value());
    }
    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // A value as raw text (before UTF-8 repair) or a finished cell.
    Cell value() {
        char c = peek();
        if (c == '\'') return CellValue(textOf(quoted('\'')));
        if (c == 'N' && text_.substr(at_, 4) == "NULL") {
            at_ += 4;
            return std::nullopt;
        }
        if ((c == 'X' || c == 'x') && at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
            // Hex digits hold no quote: decoded straight from the line, without a copy.
            at_ += 2;
            std::size_t end = text_.find('\'', at_);
            if (end == std::string_view::npos || (end - at_) % 2) unexpected();
            Blob blob;
            blob.bytes.resize((end - at_) / 2);
            const char* hex = text_.data() + at_;
            for (std::size_t k = 0; k < blob.bytes.size(); ++k) {
                int high = hexValue(hex[2 * k]), low = hexValue(hex[2 * k + 1]);
                if (high < 0 || low < 0) unexpected();
                blob.bytes[k] = static_cast<char>(high * 16 + low);
            }
            at_ = end + 1;
            return CellValue(std::move(blob));
        }
        if (c == 'r' && text_.substr(at_, 8) == "replace(") return CellValue(textOf(replaced()));
        if (c == 'u' && text_.substr(at_, 7) == "unistr(") return CellValue(textOf(unistr()));
        // Older shells (3.24) write infinities as Inf and -Inf.
        if (text_.substr(at_, 3) == "Inf" || text_.substr(at_, 4) == "-Inf") {
            bool negative = c == '-';
            at_ += negative ? 4 : 3;
            return CellValue(negative ? -HUGE_VAL : HUGE_VAL);
        }
        return number();
    }
    std::string textOf(std::string raw) const {
        if (utf8_ || simdjson::validate_utf8(raw.data(), raw.size())) return raw;
        return text::repairUTF8(raw);
    }
    // unistr('TEXT'), as shells from 3.50 write text holding control characters: in TEXT a
    // backslash starts an escape, read as SQLite's unistr() reads it (\\, \XXXX, \uXXXX,
    // \+XXXXXX, \UXXXXXXXX, hex digits naming a code point).
    std::string unistr() {
        at_ += 7;
        std::string escaped = quoted('\'');
        expect(')');
        std::string out;
        out.reserve(escaped.size());
        for (std::size_t i = 0; i < escaped.size();) {
            std::size_t slash = escaped.find('\\', i);
            if (slash == std::string::npos) slash = escaped.size();
            out.append(escaped, i, slash - i);
            if (slash == escaped.size()) break;
            i = slash + 1;
            char kind = i < escaped.size() ? escaped[i] : '\0';
            std::size_t digits = 0;
            if (kind == '\\') {
                out += '\\';
                ++i;
                continue;
            } else if (kind == 'u') {
                digits = 4, ++i;
            } else if (kind == 'U') {
                digits = 8, ++i;
            } else if (kind == '+') {
                digits = 6, ++i;
            } else {
                digits = 4;
            }
            std::uint32_t code = 0;
            if (i + digits > escaped.size()) unexpected();
            for (std::size_t k = 0; k < digits; ++k) {
                int v = hexValue(escaped[i + k]);
                if (v < 0) unexpected();
                code = code * 16 + static_cast<std::uint32_t>(v);
            }
            i += digits;
            if (code > 0x10FFFF) unexpected();
            appendUTF8(out, code);
        }
        return out;
    }
    static void appendUTF8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // replace(TEXT,'token',char(N)): every token in TEXT is the character N (a line feed
    // or carriage return the shell kept off its line).
    std::string replaced() {
        at_ += 8;
        std::string inner;
        if (peek() == '\'')
            inner = quoted('\'');
        else if (text_.substr(at_, 7) == "unistr(")
            inner = unistr();
        else if (text_.substr(at_, 8) == "replace(")
            inner = replaced();
        else
            unexpected();
        expect(',');
        std::string token = quoted('\'');
        expect(',');
        expectWord("char(");
        std::size_t start = at_;
        while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
        int code = 0;
        auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + at_, code);
        if (ec != std::errc() || at_ == start || code < 0 || code > 127) unexpected();
        expect(')');
        expect(')');
        if (token.empty()) return inner;
        std::string out;
        std::size_t from = 0;
        for (;;) {
            std::size_t hit = inner.find(token, from);
            if (hit == std::string::npos) break;
            out.append(inner, from, hit - from);
            out += static_cast<char>(code);
            from = hit + token.size();
        }
        out.append(inner, from);
        return out;
    }
    // A number in one pass over its digits for the common forms: integers of up to 18
    // digits, and reals exactReal() takes. Any other form is read by number().
    void numberInto(RowBatch& batch) {
        const std::size_t start = at_;
        const bool negative = peek() == '-';
        if (negative) ++at_;
        std::uint64_t digits = 0;
        int count = 0, fraction = -1;
        for (; at_ < text_.size(); ++at_) {
            char c = text_[at_];
            if (isDigit(c)) {
                if (++count > 18) break;
                digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
                if (fraction >= 0) ++fraction;
            } else if (c == '.' && fraction < 0) {
                fraction = 0;
            } else {
                break;
            }
        }
        const char next = peek();
        const bool plain =
            count > 0 && count <= 18 && next != 'e' && next != 'E' && next != '.' && !isDigit(next);
        if (plain && fraction < 0) {
            auto v = static_cast<std::int64_t>(digits);
            batch.addInteger(negative ? -v : v);
            return;
        }
        if (plain && fraction > 0 && count <= 15) {
            double v = static_cast<double>(digits) / exactPowers[fraction];
            batch.addReal(negative ? -v : v);
            return;
        }
        at_ = start;
        batch.add(number());
    }
    Cell number() {
        std::size_t start = at_;
        bool integer = true;
        if (peek() == '-') ++at_;
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (isDigit(c)) {
                ++at_;
            } else if (c == '.' || c == 'e' || c == 'E' ||
                       ((c == '+' || c == '-') &&
                        (text_[at_ - 1] == 'e' || text_[at_ - 1] == 'E'))) {
                integer = false;
                ++at_;
            } else {
                break;
            }
        }
        std::string_view token = text_.substr(start, at_ - start);
        if (token.empty() || token == "-") unexpected();
        if (integer) {
            std::int64_t v = 0;
            auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
            if (ec == std::errc() && end == token.data() + token.size()) return CellValue(v);
        }
        // Reals, and integers past 64 bits (the shell never prints them): the nearest double;
        // 1e999 is an infinity.
        double d = 0;
        if (exactReal(token, d)) return CellValue(d);
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
        if (end != token.data() + token.size()) unexpected();
        if (ec == std::errc::result_out_of_range) {
            // Past the double range: an infinity, or zero for an underflow.
            std::string copy(token);
            d = std::strtod(copy.c_str(), nullptr);
        } else if (ec != std::errc()) {
            unexpected();
        }
        return CellValue(d);
    }

    // Most reals the shell prints have at most 15 digits and no exponent: their digits and
    // the power of ten are both exact doubles, so one division gives the nearest double, as
    // a full conversion would, at a fraction of its cost. False for any other form.
    static bool exactReal(std::string_view token, double& out) {
        bool negative = !token.empty() && token[0] == '-';
        std::uint64_t digits = 0;
        int count = 0, fraction = -1;
        for (std::size_t i = negative ? 1 : 0; i < token.size(); ++i) {
            char c = token[i];
            if (c == '.' && fraction < 0) {
                fraction = 0;
                continue;
            }
            if (!isDigit(c) || ++count > 15) return false;
            digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
            if (fraction >= 0) ++fraction;
        }
        if (count == 0 || fraction <= 0) return false;
        double value = static_cast<double>(digits) / exactPowers[fraction];
        out = negative ? -value : value;
        return true;
    }

    // Powers of ten that are exact doubles.
    static constexpr double exactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

    std::string_view text_;
    std::size_t at_;
    bool utf8_;
};

// One row's values from the reader, which must be as many as the columns.
Row readValues(InsertRowReader& reader, std::size_t columns) {
    Row row;
    row.reserve(columns);
    reader.values(row);
    if (row.size() != columns)
        throw SQLiteJSONParserError(Kind::unexpectedFormat,
                                    "a row of " + std::to_string(row.size()) + " values for " +
                                        std::to_string(columns) + " columns");
    return row;
}

// Reads insert-mode rows (text starts at a row) into rows; the columns come from the first
// row when hasColumns is false, and every other row must name the same ones.
void readInsertRows(std::string_view text, std::vector<ColumnDef>& columns, bool& hasColumns,
                    std::string& headerText, std::vector<Row>& rows,
                    std::string* rowPrefix = nullptr) {
    std::size_t at = 0;
    while (at < text.size() && isAsciiSpace(text[at])) ++at;
    while (at < text.size()) {
        InsertRowReader reader(text, at);
        if (!hasColumns) {
            std::vector<std::string> names;
            headerText = std::string(reader.header(&names));
            if (rowPrefix) *rowPrefix = std::string(text.substr(at, reader.position() - at));
            for (auto& name : names)
                columns.push_back(ColumnDef{textOfName(std::move(name)), PGTypeOID::text, -1});
            hasColumns = true;
        } else if (reader.header(nullptr) != headerText) {
            throw SQLiteJSONParserError(Kind::unexpectedFormat,
                                        "rows of more than one result set in one answer");
        }
        rows.push_back(readValues(reader, columns.size()));
        at = reader.position();
    }
}

bool isInsertMode(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.front() == 'I';
}

// Readers are reused (their buffers grow to the largest answer they have read, and fresh
// memory costs more than the parse) through a small pool shared by all threads. A reader
// that grew past this size is dropped after use so it does not hold the memory.
constexpr std::size_t keptReaderLimit = 64 << 20;

class ReaderPool {
public:
    std::unique_ptr<simdjson::dom::parser> take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return std::make_unique<simdjson::dom::parser>();
        auto p = std::move(free_.back());
        free_.pop_back();
        return p;
    }
    void give(std::unique_ptr<simdjson::dom::parser> p) {
        if (p->capacity() > keptReaderLimit) return;
        std::lock_guard lock(mutex_);
        if (free_.size() < 8) free_.push_back(std::move(p));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<simdjson::dom::parser>> free_;
};

ReaderPool& readers() {
    static ReaderPool pool;
    return pool;
}

// Appends the array's objects to rows. Columns come from the first object when
// hasColumns is still false, in the order the shell printed them; a repeated name is a
// column of its own.
void build(simdjson::dom::array array, bool markers, std::vector<ColumnDef>& columns,
           bool& hasColumns, std::vector<Row>& rows) {
    std::vector<bool> filled;
    rows.reserve(rows.size() + array.size());
    for (element item : array) {
        simdjson::dom::object object = item.get_object().value_unsafe();
        Row row;
        if (!hasColumns) {
            row.reserve(object.size());
            for (auto field : object) {
                columns.push_back(ColumnDef{std::string(field.key), PGTypeOID::text, -1});
                row.push_back(cellOf(field.value, markers));
            }
            hasColumns = true;
        } else {
            row.resize(columns.size());
            std::size_t next = 0; // the shell prints every row's keys in column order
            bool inOrder = true;
            for (auto field : object) {
                if (inOrder && next < columns.size() && columns[next].name == field.key) {
                    row[next++] = cellOf(field.value, markers);
                    continue;
                }
                if (inOrder) {
                    inOrder = false;
                    filled.assign(columns.size(), false);
                    for (std::size_t j = 0; j < next; ++j) filled[j] = true;
                }
                // Any other order: the n-th key of a name fills the n-th column of that name;
                // keys the first object lacks are ignored.
                std::size_t j = 0;
                while (j < columns.size() && (filled[j] || columns[j].name != field.key)) ++j;
                if (j < columns.size()) {
                    row[j] = cellOf(field.value, markers);
                    filled[j] = true;
                }
            }
        }
        rows.push_back(std::move(row));
    }
}

// Reads trimmed, valid UTF-8 text into rows (see build); false for an empty array.
bool read(simdjson::dom::parser& parser, std::string_view trimmed, std::vector<ColumnDef>& columns,
          bool& hasColumns, std::vector<Row>& rows) {
    element root;
    auto err = parser.parse(trimmed.data(), trimmed.size()).get(root);
    bool markers = false;
    std::string rewritten;
    if (err == simdjson::NUMBER_ERROR) {
        rewritten = rewriteNumbers(trimmed);
        markers = true;
        err = parser.parse(rewritten.data(), rewritten.size()).get(root);
    }
    if (err) syntaxError(err);

    simdjson::dom::array array;
    if (root.get_array().get(array)) wrongShape(trimmed);
    for (element item : array)
        if (!item.is_object()) wrongShape(trimmed);
    if (array.size() == 0) return false;
    build(array, markers, columns, hasColumns, rows);
    return true;
}

// Reads output (already trimmed) with a reader from the pool, mending raw blob bytes
// first: the shell prints them inside strings as they are.
bool readMended(std::string_view trimmed, std::vector<ColumnDef>& columns, bool& hasColumns,
                std::vector<Row>& rows) {
    std::string repaired;
    if (!simdjson::validate_utf8(trimmed.data(), trimmed.size())) {
        repaired = text::repairUTF8(trimmed);
        trimmed = repaired;
    }
    auto parser = readers().take();
    bool any = read(*parser, trimmed, columns, hasColumns, rows);
    readers().give(std::move(parser));
    return any;
}

} // namespace

std::optional<QueryResult> parse(std::string_view output) {
    std::string storage;
    std::string_view trimmed = trim(output, storage);
    if (trimmed.empty() || trimmed == "[]") return std::nullopt;
    QueryResult result;
    bool hasColumns = false;
    if (isInsertMode(trimmed)) {
        std::string header;
        readInsertRows(trimmed, result.columns, hasColumns, header, result.rows);
        return result;
    }
    if (!readMended(trimmed, result.columns, hasColumns, result.rows)) return std::nullopt;
    return result;
}

std::vector<Row> PartReader::read(std::string_view part) {
    std::string storage;
    std::vector<Row> rows;
    std::string_view trimmed = trim(part, storage);
    if (trimmed.empty()) return rows; // a batch cut just before the end of the answer
    if (isInsertMode(trimmed))
        readInsertRows(trimmed, columns_, hasColumns_, headerText_, rows);
    else
        readMended(trimmed, columns_, hasColumns_, rows);
    return rows;
}

void PartReader::readRow(std::string_view line, std::vector<Row>& rows) {
    std::size_t before = rows.size();
    try {
        readRowUnchecked(line, rows);
    } catch (...) {
        rows.resize(before);
        throw;
    }
}

void PartReader::readRowUnchecked(std::string_view line, std::vector<Row>& rows) {
    // Every row of an answer repeats the same "INSERT INTO ...(columns) VALUES(": compared
    // as bytes, the names need not be read again.
    if (hasColumns_ && !rowPrefix_.empty() && line.size() > rowPrefix_.size() &&
        line.compare(0, rowPrefix_.size(), rowPrefix_) == 0) {
        // One check of the line costs less than one per value.
        InsertRowReader reader(line, rowPrefix_.size(),
                               simdjson::validate_utf8(line.data(), line.size()));
        rows.push_back(readValues(reader, columns_.size()));
        if (reader.position() == line.size()) return;
        line.remove_prefix(reader.position());
    }
    if (!isInsertMode(line))
        throw SQLiteJSONParserError(Kind::unexpectedFormat, "not an insert-mode row");
    bool first = !hasColumns_;
    readInsertRows(line, columns_, hasColumns_, headerText_, rows, first ? &rowPrefix_ : nullptr);
}

bool PartReader::readRowInto(std::string_view line, RowBatch& batch) {
    if (!hasColumns_ || rowPrefix_.empty() || batch.width() != columns_.size() ||
        line.size() <= rowPrefix_.size() || line.compare(0, rowPrefix_.size(), rowPrefix_) != 0)
        return false;
    const RowBatch::Mark mark = batch.mark();
    try {
        InsertRowReader reader(line, rowPrefix_.size(),
                               simdjson::validate_utf8(line.data(), line.size()));
        reader.valuesInto(batch);
        if (batch.cellsSince(mark) != columns_.size() || reader.position() != line.size())
            throw SQLiteJSONParserError(Kind::unexpectedFormat,
                                        "not one whole row of " + std::to_string(columns_.size()) +
                                            " values");
    } catch (...) {
        batch.rollBack(mark);
        throw;
    }
    return true;
}

void PartReader::readRowInto(std::string_view line, Row& row) {
    if (hasColumns_ && !rowPrefix_.empty() && line.size() > rowPrefix_.size() &&
        line.compare(0, rowPrefix_.size(), rowPrefix_) == 0) {
        InsertRowReader reader(line, rowPrefix_.size(),
                               simdjson::validate_utf8(line.data(), line.size()));
        reader.valuesInto(row);
        if (row.size() != columns_.size() || reader.position() != line.size())
            throw SQLiteJSONParserError(Kind::unexpectedFormat,
                                        "not one whole row of " + std::to_string(columns_.size()) +
                                            " values");
        return;
    }
    std::vector<Row> rows;
    readRow(line, rows);
    if (rows.size() != 1)
        throw SQLiteJSONParserError(Kind::unexpectedFormat, "not one insert-mode row");
    row = std::move(rows[0]);
}

} // namespace SQLiteJSONParser
} // namespace quillhaven
