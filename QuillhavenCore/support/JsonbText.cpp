/*
 * Parses JSON text into JsonbValue trees the way jsonb keeps them, and writes them back. Reader
 * walks the text recursively with one cursor. It decodes escapes to UTF-8, rewrites numbers that
 * carry an exponent into plain decimals through numericText, and keeps only the last of a repeated
 * key. readJsonb then orders object members with sortJsonbMembers, shorter keys first, then by
 * bytes. write prints a tree either on one line with ", " and ": " separators or indented four
 * spaces per level. jsonbNormalised and jsonbPretty chain the two, taking text and returning text.
 */
#include "support/JsonbText.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace quillhaven {

namespace {

// Encodes one code point in one to four bytes; U+00E9, for example, gives 0xC3 0xA9 (0xC0|0x03,
// 0x80|0x29). string() never passes a lone surrogate here.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A JSON number as numeric writes it: exponents written out, the scale numeric gives it.
std::optional<std::string> numericText(std::string_view n) {
    // Worked cases: 1.50e1 gives whole 1, fraction 50, exponent 1, scale 1, point 2, so 15.0;
    // 12e-3 gives scale 3, point -1, so 0.012; 5e2 gives scale 0, point 3, so 500.
    std::size_t at = 0;
    bool negative = false;
    if (at < n.size() && n[at] == '-') {
        negative = true;
        ++at;
    }
    std::string whole, fraction;
    while (at < n.size() && std::isdigit(static_cast<unsigned char>(n[at]))) whole += n[at++];
    // An empty integer part (a bare sign, or .5) and leading zeros such as 012 are refused, as
    // JSON requires.
    if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return std::nullopt;
    if (at < n.size() && n[at] == '.') {
        ++at;
        while (at < n.size() && std::isdigit(static_cast<unsigned char>(n[at])))
            fraction += n[at++];
        if (fraction.empty()) return std::nullopt;
    }
    long exponent = 0;
    bool written = at < n.size() && (n[at] == 'e' || n[at] == 'E');
    if (written) {
        ++at;
        bool down = false;
        if (at < n.size() && (n[at] == '+' || n[at] == '-')) down = n[at++] == '-';
        std::string e;
        while (at < n.size() && std::isdigit(static_cast<unsigned char>(n[at]))) e += n[at++];
        // At most four exponent digits keep stol in range and bound the zero padding below to
        // about ten thousand characters.
        if (e.empty() || e.size() > 4) return std::nullopt;
        exponent = std::stol(e) * (down ? -1 : 1);
    }
    if (at != n.size()) return std::nullopt;
    // Without an exponent the text already reads as numeric would print it, so 1.50 stays 1.50.
    if (!written) return std::string(n);
    // numeric's scale: the fraction's digits less the exponent, never below 0.
    long scale = std::max(0L, static_cast<long>(fraction.size()) - exponent);
    std::string digits = whole + fraction;
    long point = static_cast<long>(whole.size()) + exponent; // digits before the point
    std::string intPart, fracPart;
    if (point <= 0) {
        intPart = "0";
        fracPart = std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<long>(digits.size())) {
        intPart = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        intPart = digits.substr(0, static_cast<std::size_t>(point));
        fracPart = digits.substr(static_cast<std::size_t>(point));
    }
    fracPart.resize(static_cast<std::size_t>(scale), '0');
    std::size_t lead = intPart.find_first_not_of('0');
    // Drops the zeros a shifted point can leave in front; 0.05e2 yields intPart 005, which becomes
    // 5.
    intPart = lead == std::string::npos ? "0" : intPart.substr(lead);
    std::string out = (negative ? "-" : "") + intPart;
    if (scale > 0) out += "." + fracPart;
    return out;
}

// Recursive-descent parser over one string_view. at_ is the single cursor that every method
// advances. Each method gives nothing as soon as the input breaks the grammar, and one failure
// makes the whole parse fail.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    std::optional<JsonbValue> document() {
        auto v = value(0);
        space();
        // Any non-space text after the first value makes the whole document invalid.
        if (!v || at_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void space() {
        // Only JSON's four whitespace characters count; isspace would also accept vertical tab and
        // form feed.
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    std::optional<std::uint32_t> hex4() {
        // Four characters must remain; a bad digit leaves the cursor part-way, and the parse then
        // fails as a whole.
        if (at_ + 4 > s_.size()) return std::nullopt;
        std::uint32_t c = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[at_++];
            c <<= 4;
            if (h >= '0' && h <= '9')
                c |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                c |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                c |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return std::nullopt;
        }
        return c;
    }
    std::optional<std::string> string() {
        if (at_ >= s_.size() || s_[at_] != '"') return std::nullopt;
        ++at_;
        std::string out;
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            // Raw control bytes must be escaped in JSON, so they are refused; bytes of 0x80 and
            // above are copied as they stand.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return std::nullopt;
            char e = s_[at_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto c1 = hex4();
                if (!c1 || *c1 == 0) return std::nullopt;
                std::uint32_t code = *c1;
                if (code >= 0xD800 && code < 0xDC00) {
                    if (at_ + 2 > s_.size() || s_[at_] != '\\' || s_[at_ + 1] != 'u')
                        return std::nullopt;
                    at_ += 2;
                    auto c2 = hex4();
                    if (!c2 || *c2 < 0xDC00 || *c2 >= 0xE000) return std::nullopt;
                    code = 0x10000 + ((code - 0xD800) << 10) + (*c2 - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    return std::nullopt;
                }
                appendUtf8(out, code);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        // Text that ends before the closing quote fails.
        if (at_ >= s_.size()) return std::nullopt;
        ++at_;
        return out;
    }
    std::optional<JsonbValue> value(int depth) {
        space();
        // Nesting deeper than 1000 levels is refused, which bounds the recursion.
        if (at_ >= s_.size() || depth > 1000) return std::nullopt;
        JsonbValue v;
        char c = s_[at_];
        if (c == '{' || c == '[') {
            bool object = c == '{';
            v.kind = object ? JsonbValue::Kind::object : JsonbValue::Kind::array;
            ++at_;
            space();
            // An empty container closes at once. A trailing comma, as in [1,], fails instead,
            // because the next value() scans an empty number.
            if (at_ < s_.size() && s_[at_] == (object ? '}' : ']')) {
                ++at_;
                return v;
            }
            while (true) {
                if (object) {
                    space();
                    auto key = string();
                    space();
                    if (!key || at_ >= s_.size() || s_[at_++] != ':') return std::nullopt;
                    auto member = value(depth + 1);
                    if (!member) return std::nullopt;
                    // The last of a repeated key stands.
                    std::erase_if(v.members, [&](const auto& m) { return m.first == *key; });
                    v.members.emplace_back(std::move(*key), std::move(*member));
                } else {
                    auto item = value(depth + 1);
                    if (!item) return std::nullopt;
                    v.items.push_back(std::move(*item));
                }
                space();
                if (at_ < s_.size() && s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                if (at_ < s_.size() && s_[at_] == (object ? '}' : ']')) {
                    ++at_;
                    return v;
                }
                return std::nullopt;
            }
        }
        if (c == '"') {
            auto s = string();
            if (!s) return std::nullopt;
            v.kind = JsonbValue::Kind::string;
            v.scalar = std::move(*s);
            return v;
        }
        // Literals are matched by prefix only, so truefalse is caught later, by the document or
        // separator check.
        for (std::string_view word : {"true", "false", "null"})
            if (s_.substr(at_, word.size()) == word) {
                at_ += word.size();
                v.kind = word == "null" ? JsonbValue::Kind::null : JsonbValue::Kind::boolean;
                v.scalar = std::string(word);
                return v;
            }
        std::size_t start = at_;
        // Takes any run of number characters and leaves the grammar to numericText; an empty run,
        // as for an unknown character, fails there.
        while (at_ < s_.size() &&
               (std::isdigit(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.' ||
                s_[at_] == 'e' || s_[at_] == 'E' || s_[at_] == '+' || s_[at_] == '-'))
            ++at_;
        auto number = numericText(s_.substr(start, at_ - start));
        if (!number) return std::nullopt;
        v.kind = JsonbValue::Kind::number;
        v.scalar = std::move(*number);
        return v;
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

void writeString(const std::string& s, std::string& out) {
    out += '"';
    for (char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char digits[] = "0123456789abcdef";
                out += "\\u00";
                out += digits[(c >> 4) & 0xF];
                out += digits[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// pretty: -1 for jsonb's one-line text, otherwise the indentation level.
void write(const JsonbValue& v, std::string& out, int pretty) {
    // In pretty mode each entry starts a new line one level deeper, and the closing bracket
    // returns to the container's level. {"a":[1]} therefore prints the 1 eight spaces in, and an
    // empty container prints as its two brackets on two lines.
    auto newline = [&](int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 4, ' ');
    };
    switch (v.kind) {
    case JsonbValue::Kind::null:
        out += "null";
        return;
    case JsonbValue::Kind::boolean:
    case JsonbValue::Kind::number:
        out += v.scalar;
        return;
    case JsonbValue::Kind::string:
        writeString(v.scalar, out);
        return;
    case JsonbValue::Kind::array:
    case JsonbValue::Kind::object: {
        bool object = v.kind == JsonbValue::Kind::object;
        std::size_t n = object ? v.members.size() : v.items.size();
        out += object ? '{' : '[';
        for (std::size_t k = 0; k < n; ++k) {
            // One-line mode puts a space after each comma, as jsonb's text output does; pretty
            // mode ends the line instead.
            if (k) out += pretty < 0 ? ", " : ",";
            if (pretty >= 0) newline(pretty + 1);
            if (object) {
                writeString(v.members[k].first, out);
                out += ": ";
            }
            write(object ? v.members[k].second : v.items[k], out, pretty < 0 ? -1 : pretty + 1);
        }
        if (pretty >= 0) newline(pretty);
        out += object ? '}' : ']';
        return;
    }
    }
}

} // namespace

void sortJsonbMembers(JsonbValue& v) {
    for (auto& item : v.items) sortJsonbMembers(item);
    for (auto& member : v.members) sortJsonbMembers(member.second);
    // Key length decides first, so "b" sorts before "aa"; keys of equal length compare byte by
    // byte.
    std::stable_sort(v.members.begin(), v.members.end(), [](const auto& a, const auto& b) {
        if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
        return a.first < b.first;
    });
}

std::optional<JsonbValue> readJsonb(std::string_view text) {
    // Sorting right after parsing makes writeJsonb print keys in jsonb's order, not the input's.
    auto v = Reader(text).document();
    if (v) sortJsonbMembers(*v);
    return v;
}

std::string writeJsonb(const JsonbValue& value) {
    std::string out;
    write(value, out, -1);
    return out;
}

std::optional<std::string> jsonbNormalised(std::string_view text) {
    auto v = readJsonb(text);
    if (!v) return std::nullopt;
    // For example, {"b": 1, "aa": 2.0e0} comes back as {"b": 1, "aa": 2.0}.
    return writeJsonb(*v);
}

std::optional<std::string> jsonbPretty(std::string_view text) {
    auto v = readJsonb(text);
    if (!v) return std::nullopt;
    std::string out;
    // Level 0 leaves the outer brackets unindented.
    write(*v, out, 0);
    return out;
}

} // namespace quillhaven
