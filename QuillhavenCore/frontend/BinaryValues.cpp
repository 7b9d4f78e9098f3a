/*
 * Turns PostgreSQL binary parameter values into the text PostgreSQL would print for them. text
 * tries elementText first, which switches on the type OID to fixed-size readers for integers,
 * floats, dates, times, timestamps, intervals, uuids and numerics, and passes text types through
 * after a UTF-8 check. Only when that gives nothing does text look the type up in the catalog and,
 * for array types, decode the array header and read each element through elementText again.
 * Multi-byte reads all go through the big-endian get16/get32/get64 helpers, which check no bounds,
 * so each caller compares the byte count before reading. Malformed bytes give nullopt rather than
 * an exception.
 */
#include "frontend/BinaryValues.h"

#include "model/PGTypes.h"
#include "support/Text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace quillhaven::BinaryValues {
namespace {

// Big-endian (network order) reads with no bounds check; b must hold at least 2, 4 or 8 bytes from
// at.
std::uint16_t get16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}
std::uint32_t get32(std::string_view b, std::size_t at) {
    return (std::uint32_t(get16(b, at)) << 16) | get16(b, at + 2);
}
std::int64_t get64(std::string_view b, std::size_t at) {
    return static_cast<std::int64_t>((std::uint64_t(get32(b, at)) << 32) | get32(b, at + 4));
}

// Days from 2000-01-01 as a proleptic Gregorian date (Howard Hinnant's civil_from_days).
std::string dateText(std::int64_t days) {
    // Worked example: days 0 gives z 730425, era 4, doe 146037, yoe 399, y 1999, doy 306, mp 10, d
    // 1 and m 1, and the January bump below makes y 2000, so 2000-01-01.
    std::int64_t z = days + 10957 + 719468; // 2000-01-01 is day 10957 after 1970-01-01
    // Floor division, so a negative z falls into the earlier era of 146097 days rather than
    // rounding toward zero.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March (mp 0 is March, 10 and 11 are January and February), which
    // puts any leap day at the end of the counted year.
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year in the March-based count.
    if (m <= 2) ++y;
    char out[40];
    // Year 0 is printed as 0001 BC and year -1 as 0002 BC, hence 1 - y.
    if (y <= 0)
        std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld BC", static_cast<long long>(1 - y),
                      static_cast<long long>(m), static_cast<long long>(d));
    else
        std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                      static_cast<long long>(m), static_cast<long long>(d));
    return out;
}

// Microseconds within a day as HH:MM:SS with the fraction PostgreSQL prints.
std::string timeText(std::int64_t micros) {
    // Hours are not wrapped at 24, so an interval time of 90000000000 micros prints 25:00:00.
    std::int64_t seconds = micros / 1000000, fraction = micros % 1000000;
    char out[40];
    std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    std::string text = out;
    // The fraction is printed to six digits and its trailing zeros dropped: 1500000 micros gives
    // 00:00:01.5, and a whole second prints no point at all.
    if (fraction) {
        std::snprintf(out, sizeof out, ".%06lld", static_cast<long long>(fraction));
        std::string digits = out;
        while (digits.back() == '0') digits.pop_back();
        text += digits;
    }
    return text;
}

std::string timestampText(std::int64_t micros) {
    constexpr std::int64_t day = 86400LL * 1000000;
    // The day and time are split by floor division, keeping rest in 0..day-1: micros -1 gives days
    // -1 and rest day-1, so 1999-12-31 23:59:59.999999.
    std::int64_t days = micros / day, rest = micros % day;
    if (rest < 0) {
        rest += day;
        --days;
    }
    std::string date = dateText(days);
    std::string bc;
    // The BC marker from dateText is moved after the time, as in 0001-01-01 00:00:00 BC.
    if (date.ends_with(" BC")) {
        date.resize(date.size() - 3);
        bc = " BC";
    }
    return date + " " + timeText(rest) + bc;
}

std::string intervalText(std::int64_t micros, std::int32_t days, std::int32_t months) {
    std::string out;
    auto part = [&](long long n, const char* unit) {
        if (n == 0) return;
        if (!out.empty()) out += ' ';
        out += std::to_string(n) + " " + unit + (n == 1 || n == -1 ? "" : "s");
    };
    // Months split by truncating division, so -14 months gives -1 year -2 mons; zero parts are
    // left out and 1 or -1 takes the singular unit.
    part(months / 12, "year");
    part(months % 12, "mon");
    part(days, "day");
    // The time is written when nonzero or when nothing else was, so an all-zero interval reads
    // 00:00:00; months 14, days 3, micros 3600000000 give 1 year 2 mons 3 days 01:00:00.
    if (micros != 0 || out.empty()) {
        if (!out.empty()) out += ' ';
        if (micros < 0) out += '-';
        out += timeText(micros < 0 ? -micros : micros);
    }
    return out;
}

// Base-10000 digits with their weight, sign and display scale.
std::optional<std::string> numericText(std::string_view b) {
    // Four 16-bit header fields: digit count, weight of the first digit as a power of 10000, sign,
    // display scale; the size must then be exactly 8 plus two bytes per digit.
    if (b.size() < 8) return std::nullopt;
    int count = static_cast<std::int16_t>(get16(b, 0));
    int weight = static_cast<std::int16_t>(get16(b, 2));
    std::uint16_t sign = get16(b, 4);
    int scale = get16(b, 6);
    if (count < 0 || b.size() != 8 + 2 * static_cast<std::size_t>(count)) return std::nullopt;
    if (sign == 0xC000) return "NaN";
    if (sign == 0xD000) return "Infinity";
    if (sign == 0xF000) return "-Infinity";
    std::vector<int> digits;
    for (int k = 0; k < count; ++k) digits.push_back(get16(b, 8 + 2 * k));
    // Digits are stored most significant first, so the digit for 10000^position sits at index
    // weight - position; positions outside the stored run are zero.
    auto digit = [&](int position) { // position: power of 10000
        int index = weight - position;
        return index >= 0 && index < count ? digits[index] : 0;
    };
    std::string integer;
    // The first integer group is unpadded and the rest padded to four digits; with a negative
    // weight the integer part is a lone 0.
    for (int p = std::max(weight, 0); p >= 0; --p) {
        char group[8];
        std::snprintf(group, sizeof group, integer.empty() ? "%d" : "%04d", digit(p));
        integer += group;
    }
    std::string fraction;
    // Whole groups of four are appended until scale digits exist and the excess cut: digits {1,
    // 5000}, weight 0, scale 2 give 1 and 5000 cut to 50, so 1.50.
    for (int p = -1; static_cast<int>(fraction.size()) < scale; --p) {
        char group[8];
        std::snprintf(group, sizeof group, "%04d", digit(p));
        fraction += group;
    }
    fraction.resize(static_cast<std::size_t>(scale));
    // 0x4000 marks a negative value; any other sign not matched above prints as positive.
    std::string text = (sign == 0x4000 ? "-" : "") + integer;
    if (scale > 0) text += "." + fraction;
    return text;
}

std::optional<std::string> arrayText(std::string_view b);

std::optional<std::string> elementText(std::string_view b, std::int32_t type) {
    switch (type) {
    case PGTypeOID::boolean:
        // Any nonzero byte reads as true.
        if (b.size() == 1) return std::string(b[0] ? "t" : "f");
        return std::nullopt;
    case PGTypeOID::int2:
        if (b.size() == 2) return std::to_string(static_cast<std::int16_t>(get16(b, 0)));
        return std::nullopt;
    case PGTypeOID::int4:
        if (b.size() == 4) return std::to_string(static_cast<std::int32_t>(get32(b, 0)));
        return std::nullopt;
    case PGTypeOID::int8:
        if (b.size() == 8) return std::to_string(get64(b, 0));
        return std::nullopt;
    case PGTypeOID::oid:
        if (b.size() == 4) return std::to_string(get32(b, 0));
        return std::nullopt;
    case PGTypeOID::float4:
    case PGTypeOID::float8: {
        auto read = floatValue(b);
        if (!read) return std::nullopt;
        double value = *read;
        if (std::isnan(value)) return "NaN";
        if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
        char out[40];
        // Shortest text that reads back as the same double.
        auto r = std::to_chars(out, out + sizeof out, value);
        return std::string(out, r.ptr);
    }
    case PGTypeOID::text:
    case PGTypeOID::varchar:
    case PGTypeOID::name:
    case PGTypeOID::bpchar:
    case PGTypeOID::json:
        // Text must be valid UTF-8 with no NUL byte, which PostgreSQL text cannot hold.
        if (!text::isValidUTF8(b) || b.find('\0') != std::string_view::npos) return std::nullopt;
        return std::string(b);
    case PGTypeOID::jsonb:
        // jsonb's binary form is a version byte of 1 followed by the JSON text.
        if (b.empty() || b[0] != 1) return std::nullopt;
        return elementText(b.substr(1), PGTypeOID::json);
    case PGTypeOID::bytea: {
        static const char* hex = "0123456789abcdef";
        // PostgreSQL's hex output form in lowercase: bytes 0x01 0xff give \x01ff.
        std::string out = "\\x";
        for (unsigned char c : b) {
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        return out;
    }
    case PGTypeOID::date: {
        if (b.size() != 4) return std::nullopt;
        auto days = static_cast<std::int32_t>(get32(b, 0));
        // The extreme int32 values are the date infinities.
        if (days == INT32_MAX) return "infinity";
        if (days == INT32_MIN) return "-infinity";
        return dateText(days);
    }
    case PGTypeOID::time:
        if (b.size() != 8) return std::nullopt;
        return timeText(get64(b, 0));
    case PGTypeOID::timestamp:
    case PGTypeOID::timestamptz: {
        if (b.size() != 8) return std::nullopt;
        std::int64_t micros = get64(b, 0);
        if (micros == INT64_MAX) return "infinity";
        if (micros == INT64_MIN) return "-infinity";
        std::string text = timestampText(micros);
        // Sent in UTC; written with its offset so that it reads as the same instant.
        if (type == PGTypeOID::timestamptz) {
            // For a BC timestamp the offset goes before the marker, as in 0001-01-01 12:00:00+00
            // BC.
            auto bc = text.find(" BC");
            if (bc != std::string::npos)
                text.insert(bc, "+00");
            else
                text += "+00";
        }
        return text;
    }
    case 1186: // interval
        if (b.size() != 16) return std::nullopt;
        // Sixteen bytes: microseconds, then days, then months.
        return intervalText(get64(b, 0), static_cast<std::int32_t>(get32(b, 8)),
                            static_cast<std::int32_t>(get32(b, 12)));
    case PGTypeOID::uuid: {
        if (b.size() != 16) return std::nullopt;
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (std::size_t k = 0; k < 16; ++k) {
            // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex grouping.
            if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
            out += hex[std::uint8_t(b[k]) >> 4];
            out += hex[std::uint8_t(b[k]) & 15];
        }
        return out;
    }
    case PGTypeOID::numeric:
        return numericText(b);
    default:
        return std::nullopt;
    }
}

// An element as it stands in an array's text: quoted unless plainly safe.
std::string arrayElement(const std::string& value) {
    // Empty text and any spelling of null are quoted, or they would read back as an empty element
    // or NULL; so is text holding a quote, backslash, comma, brace or any of the listed
    // whitespace.
    bool plain = !value.empty() && text::toLowerASCII(value) != "null";
    for (char c : value)
        if (c == '"' || c == '\\' || c == ',' || c == '{' || c == '}' || c == ' ' || c == '\t' ||
            c == '\n')
            plain = false;
    if (plain) return value;
    // Quoting puts a backslash before each double quote and backslash; a,b becomes "a,b".
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::optional<std::string> arrayText(std::string_view b) {
    // Header: dimension count, a flags word at bytes 4..7 that is not read, the element type OID,
    // then a size and a lower bound per dimension, of which only the size is used.
    if (b.size() < 12) return std::nullopt;
    auto dimensions = static_cast<std::int32_t>(get32(b, 0));
    auto elementType = static_cast<std::int32_t>(get32(b, 8));
    if (dimensions == 0) return "{}";
    // At most six dimensions, and the bytes must hold all their headers.
    if (dimensions < 0 || dimensions > 6 || b.size() < 12 + 8 * std::size_t(dimensions))
        return std::nullopt;
    std::vector<std::int64_t> sizes;
    std::int64_t total = 1;
    for (std::int32_t d = 0; d < dimensions; ++d) {
        auto size = static_cast<std::int32_t>(get32(b, 12 + 8 * std::size_t(d)));
        if (size < 0) return std::nullopt;
        sizes.push_back(size);
        total *= size;
        // Each element takes at least its 4-byte length, so a total beyond the byte count cannot
        // be met; stopping here also keeps the next total * size within int64.
        if (total > static_cast<std::int64_t>(b.size())) return std::nullopt;
    }
    std::size_t at = 12 + 8 * std::size_t(dimensions);
    std::vector<std::string> elements;
    for (std::int64_t k = 0; k < total; ++k) {
        if (at + 4 > b.size()) return std::nullopt;
        auto length = static_cast<std::int32_t>(get32(b, at));
        at += 4;
        // A negative length marks a NULL element, which carries no bytes.
        if (length < 0) {
            elements.emplace_back("NULL");
            continue;
        }
        if (at + std::size_t(length) > b.size()) return std::nullopt;
        // Elements are read as the header's element type; one that elementText cannot read fails
        // the whole array.
        auto element = elementText(b.substr(at, std::size_t(length)), elementType);
        if (!element) return std::nullopt;
        elements.push_back(arrayElement(*element));
        at += std::size_t(length);
    }
    // Bytes left after the last element make the value invalid.
    if (at != b.size()) return std::nullopt;
    // Nested braces, innermost dimension last.
    std::size_t next = 0;
    // Elements are in row-major order, so sizes {2, 3} with elements a..f give {{a,b,c},{d,e,f}};
    // next walks the elements once across the recursion.
    std::function<std::string(std::size_t)> level = [&](std::size_t d) {
        std::string out = "{";
        for (std::int64_t k = 0; k < sizes[d]; ++k) {
            if (k) out += ',';
            out += d + 1 == sizes.size() ? elements[next++] : level(d + 1);
        }
        return out + "}";
    };
    return level(0);
}

} // namespace

std::optional<double> floatValue(std::string_view b) {
    // Reinterprets the network-order bits as the platform's float or double; a float4 is widened
    // to double on return.
    if (b.size() == 4) {
        std::uint32_t bits = get32(b, 0);
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    if (b.size() == 8) {
        auto bits = static_cast<std::uint64_t>(get64(b, 0));
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    return std::nullopt;
}

// The scalar reader goes first; only types it gives nothing for are looked up in the catalog, and
// only array types that name an element type and use array_in are decoded as arrays.
std::optional<std::string> text(std::string_view bytes, std::int32_t type) {
    if (auto element = elementText(bytes, type)) return element;
    auto* row = findCatalogType(type);
    if (row && row->category == 'A' && row->elem != 0 && std::string_view(row->input) == "array_in")
        return arrayText(bytes);
    return std::nullopt;
}

} // namespace quillhaven::BinaryValues
