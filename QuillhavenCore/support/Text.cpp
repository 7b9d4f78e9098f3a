/*
 * Text helpers built around one strict UTF-8 decoder. Trimming, validation, repair, counting and
 * shortening all walk the bytes with decode(), and each treats a sequence it refuses in its own
 * way. Trimming stops there, validation fails, repair puts in U+FFFD, and counting and shortening
 * take the byte as one unit. Alongside these sit shell quoting, statement ending, ASCII case
 * mapping and clock formatting.
 */
#include "support/Text.h"

#include <cstdint>
#include <cstring>
#include <ctime>

namespace quillhaven::text {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes there are not
// a well-formed UTF-8 sequence (overlongs, surrogates and values past U+10FFFF included).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A lead byte whose sequence runs past the end of the text is refused.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms and surrogates are refused here. "C0 80" builds 0, which is below min 0x80,
    // and "ED A0 80" builds 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// These are the code points Unicode marks as White_Space.
bool isSpace(char32_t c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

} // namespace

std::string trimWhitespace(std::string_view s) {
    return std::string(trimWhitespaceView(s));
}

std::string_view trimWhitespaceView(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        std::size_t n = decode(s, begin, cp);
        // An invalid byte ends the trim, so it and everything after it are kept.
        if (n == 0 || !isSpace(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // At most three continuation bytes are stepped over, the longest tail of a four-byte
        // sequence.
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        char32_t cp;
        std::size_t n = decode(s, start, cp);
        // For "a\xC2\xA0", start backs up to 1, decode gives length 2 with cp 0xA0, a space, and
        // end becomes 1. A length that disagrees means the bytes are no whole code point, and
        // trimming stops.
        if (n != end - start || !isSpace(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string shortenForLog(std::string_view s, std::size_t limit) {
    std::size_t i = 0, count = 0;
    // For "héllo" with limit 2, i ends at 3 after "h" and the two-byte "é", giving "hé...". A
    // limit of 0 turns any non-empty text into "...".
    while (i < s.size() && count < limit) {
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        i += n == 0 ? 1 : n;
        ++count;
    }
    if (i >= s.size()) return std::string(s);
    return std::string(s.substr(0, i)) + "...";
}

std::string shellQuote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    for (char c : s) {
        // Each quote closes the quoted text, adds an escaped quote and reopens it, so it's becomes
        // 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string prepareStatement(std::string_view sql) {
    std::string t = trimWhitespace(sql);
    // Trailing semicolons and spaces are stripped before one ";\n" is added. "select 1; ;" becomes
    // "select 1;\n", and empty input gives ";\n".
    while (!t.empty() &&
           (t.back() == ';' || t.back() == ' ' || t.back() == '\t' || t.back() == '\n'))
        t.pop_back();
    t += ";\n";
    return t;
}

bool isValidUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Runs of valid text are copied whole and ASCII is skipped eight bytes at a time: results
// holding blobs come through here.
std::string repairUTF8(std::string_view s) {
    std::size_t n = s.size(), i = 0, copied = 0;
    std::string out;
    out.reserve(n + n / 8);
    while (i < n) {
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // A set high bit means a non-ASCII byte is somewhere among the eight, and decoding
            // goes on from i.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        char32_t cp;
        if (std::size_t len = decode(s, i, cp)) {
            i += len;
            continue;
        }
        // The valid run since the last bad byte is copied, then EF BF BD (U+FFFD), and only the
        // one bad byte is skipped. For example, "a\xFFb" becomes "a", U+FFFD, "b".
        out.append(s.data() + copied, i - copied);
        out += "\xEF\xBF\xBD";
        copied = ++i;
    }
    out.append(s.data() + copied, n - copied);
    return out;
}

std::size_t codePointCount(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        // Mostly ASCII, eight bytes at a time: a large answer is counted for its log line.
        if (std::uint64_t word; i + 8 <= s.size()) {
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                count += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            ++count;
            continue;
        }
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        // An invalid byte is counted as one code point, as shortenForLog does.
        i += n == 0 ? 1 : n;
        ++count;
    }
    return count;
}

std::string toLowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toUpperASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    // substr stops at the end of s, so a prefix longer than s compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}

std::string formatNow(const char* format, TimeZone zone) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (zone == TimeZone::utc)
        ::gmtime_r(&now, &parts);
    else
        ::localtime_r(&now, &parts);
    char text[64];
    // strftime answers 0 when the result does not fit in 64 bytes, and the text is then empty.
    std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

} // namespace quillhaven::text
