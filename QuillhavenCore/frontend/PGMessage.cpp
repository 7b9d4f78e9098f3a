/*
 * Turns rows, column lists and session events into PostgreSQL v3 backend messages held in
 * std::string buffers. Payload builders such as buildRowDescription and buildErrorResponse return
 * unframed bytes that buildMessage then prefixes with the type byte and length. DataRow frames are
 * written straight into the caller's buffer: a placeholder length is written first and patched
 * once the row's bytes are known. Text-format cells go through appendCell (or appendFlatDataRow
 * for a RowBatch), and binary-format cells go through appendBinaryCell, chosen by the column's
 * type OID. checkEncodable and encodableAsIs apply the same per-cell size bounds the renderers
 * use, so oversized results are rejected before any byte of them is written.
 */
#include "frontend/PGMessage.h"

#include "frontend/PGError.h"
#include "support/Text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace quillhaven {

// Each factory pairs a Kind with its description text, so callers can branch on kind() without
// parsing the message.
PGMessageError PGMessageError::invalidMessageLength(std::uint32_t length) {
    return {Kind::invalidMessageLength, "Invalid message length: " + std::to_string(length)};
}
PGMessageError PGMessageError::startupMessageTooShort(std::uint32_t length) {
    return {Kind::startupMessageTooShort, "Startup message too short: " + std::to_string(length)};
}
PGMessageError PGMessageError::readFailed(const std::string& systemText) {
    return {Kind::readFailed, "Read failed: " + systemText};
}
PGMessageError PGMessageError::writeFailed(const std::string& systemText) {
    return {Kind::writeFailed, "Write failed: " + systemText};
}
PGMessageError PGMessageError::connectionClosed() {
    return {Kind::connectionClosed, "Connection closed"};
}
PGMessageError PGMessageError::resultTooLarge(const std::string& reason) {
    return {Kind::resultTooLarge, "Result too large: " + reason};
}

namespace PGMessage {
namespace {

// Writes the value big-endian; the char casts keep only the low byte of each shift, so 0x1234
// becomes the bytes 0x12 0x34.
void put16(std::string& out, std::uint16_t v) {
    char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 2);
}

void put32(std::string& out, std::uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out.append(b, 4);
}

// Overwrites four bytes already in out, used to fill a length slot after the frame's body is
// known; at + 3 must already be inside out.
void patch32(std::string& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<char>(v >> 24);
    out[at + 1] = static_cast<char>(v >> 16);
    out[at + 2] = static_cast<char>(v >> 8);
    out[at + 3] = static_cast<char>(v);
}

void putCString(std::string& out, std::string_view s) {
    out.append(s);
    out.push_back('\0');
}

// As PostgreSQL writes a float8: the shortest text that reads back as the same value (2.0 is
// "2", 0.1 is "0.1", 0.1 + 0.2 keeps all its digits), and its own words for the values that
// are not finite. buffer holds at least 40 bytes.
std::string_view float8Text(double value, char* buffer) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // With no format argument, to_chars gives the shortest round-trip text in whichever of fixed
    // or scientific notation is shorter, so 7e10 comes out as "7e+10" and 0.0001 as "1e-04".
    auto r = std::to_chars(buffer, buffer + 40, value);
    std::string_view text(buffer, static_cast<std::size_t>(r.ptr - buffer));
    // PostgreSQL writes exponents only below 1e-4 and from 1e15 on: 7e10 is "70000000000",
    // 0.0001 is "0.0001".
    if (auto e = text.find('e'); e != std::string_view::npos) {
        int exponent = 0;
        // from_chars accepts no leading '+', so a "+" after the 'e' is skipped and only a '-' is
        // left for it to read.
        std::size_t digits = e + 1 + (text[e + 1] == '+' ? 1 : 0);
        std::from_chars(text.data() + digits, text.data() + text.size(), exponent);
        // For 7e10 the exponent is 10, so the value is rewritten in fixed notation as
        // "70000000000"; for 1e15 the exponent is 15, so "1e+15" stays as it is.
        if (exponent >= -4 && exponent < 15) {
            r = std::to_chars(buffer, buffer + 40, value, std::chars_format::fixed);
            text = std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer));
        }
    }
    return text;
}

// Writes one cell (length and bytes, or -1) without building an intermediate string for
// the kinds that render to a few characters.
void appendCell(std::string& out, const Cell& cell) {
    // An empty cell is SQL NULL, which the wire format sends as length -1 with no bytes after it.
    if (!cell) {
        put32(out, 0xFFFFFFFFu);
        return;
    }
    if (const Blob* blob = std::get_if<Blob>(&*cell)) {
        // bytea's text form: \x and two lower-case hex digits per byte.
        static constexpr char digits[] = "0123456789abcdef";
        // The length counts the two-character "\x" prefix plus two hex digits per byte, so a
        // 3-byte blob is sent as 8 bytes.
        put32(out, static_cast<std::uint32_t>(2 + 2 * blob->bytes.size()));
        out += "\\x";
        for (unsigned char byte : blob->bytes) {
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 15]);
        }
        return;
    }
    // Large enough for any int64 and for any text float8Text returns.
    char buffer[40];
    std::string_view text;
    // The case numbers follow the alternative order of the cell's variant: 0 is std::string, 1 is
    // bool and 2 is int64_t. Blobs have already returned, and any other index is read as a double.
    switch (cell->index()) {
    case 0:
        text = std::get<std::string>(*cell);
        break;
    case 1:
        text = std::get<bool>(*cell) ? "t" : "f";
        break;
    case 2: {
        auto r = std::to_chars(buffer, buffer + sizeof buffer, std::get<std::int64_t>(*cell));
        text = std::string_view(buffer, r.ptr - buffer);
        break;
    }
    default:
        text = float8Text(std::get<double>(*cell), buffer);
        break;
    }
    // The length is written only after text is known, because the integer and real forms are
    // rendered into buffer first.
    put32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Writes a DataRow payload without its frame: the 16-bit cell count, then each cell's length and
// bytes.
void appendDataRow(std::string& out, const Row& values) {
    put16(out, static_cast<std::uint16_t>(values.size()));
    for (const auto& cell : values) appendCell(out, cell);
}

// Used only to reserve capacity. Each cell costs 4 length bytes plus its text or hex size; other
// non-null kinds are counted as 24 bytes, and NULL adds only its 4-byte length.
std::size_t estimatedRowSize(const Row& values) {
    std::size_t n = 2;
    for (const auto& cell : values) {
        n += 4;
        if (cell && cell->index() == 0)
            n += std::get<std::string>(*cell).size();
        else if (const Blob* blob = cell ? std::get_if<Blob>(&*cell) : nullptr)
            n += 2 + 2 * blob->bytes.size();
        else if (cell)
            n += 24;
    }
    return n;
}

// Bytes of a rendered cell, exact for text and an upper bound for the other kinds.
std::size_t renderedSizeBound(const Cell& cell) {
    // A NULL cell adds no bytes beyond its length field, which checkEncodable counts separately.
    if (!cell) return 0;
    if (cell->index() == 0) return std::get<std::string>(*cell).size();
    if (const Blob* blob = std::get_if<Blob>(&*cell)) return 2 + 2 * blob->bytes.size();
    return 24;
}

// Writes a flat batch's row into out at its end, room for the bound being made first: one
// growth of out per row, the cells then written through a pointer.
void appendFlatDataRow(std::string& out, const RowBatch& batch, std::size_t row) {
    static constexpr char digits[] = "0123456789abcdef";
    const std::size_t width = batch.width();
    // The 7 bytes are the type byte, the 4-byte frame length and the 2-byte cell count. For a
    // single text cell "ab" the bound is 7 + 4 + 2 = 13, which is exactly what gets written.
    std::size_t bound = 7;
    for (std::size_t c = 0; c < width; ++c) {
        const RowBatch::Cell& cell = batch.cell(row, c);
        bound += 4 + (cell.kind == RowBatch::Kind::text   ? cell.size
                      : cell.kind == RowBatch::Kind::blob ? 2 + 2 * cell.size
                                                          : 24);
    }
    const std::size_t start = out.size();
    // The buffer is grown once to the bound and written through p, and the resize at the end trims
    // whatever the bound overestimated.
    out.resize(start + bound);
    char* p = out.data() + start;
    auto at32 = [](char* to, std::uint32_t v) {
        to[0] = static_cast<char>(v >> 24);
        to[1] = static_cast<char>(v >> 16);
        to[2] = static_cast<char>(v >> 8);
        to[3] = static_cast<char>(v);
    };
    *p = 'D';
    // The five bytes skipped are the type byte and the length slot, which is patched once end is
    // known.
    p += 5; // the length, known at the end
    p[0] = static_cast<char>(width >> 8);
    p[1] = static_cast<char>(width);
    p += 2;
    for (std::size_t c = 0; c < width; ++c) {
        const RowBatch::Cell& cell = batch.cell(row, c);
        // Each cell's length slot is remembered here and filled in after its bytes are written, so
        // variable-width integer and real text need no second pass.
        char* length = p;
        p += 4;
        switch (cell.kind) {
        case RowBatch::Kind::null:
            // A NULL cell writes -1 and skips the length patch below, so no bytes follow its slot.
            at32(length, 0xFFFFFFFFu);
            continue;
        case RowBatch::Kind::text:
            std::memcpy(p, batch.bytesOf(cell).data(), cell.size);
            p += cell.size;
            break;
        case RowBatch::Kind::blob: {
            // bytea's text form: \x and two lower-case hex digits per byte.
            *p++ = '\\';
            *p++ = 'x';
            for (unsigned char byte : batch.bytesOf(cell)) {
                *p++ = digits[byte >> 4];
                *p++ = digits[byte & 15];
            }
            break;
        }
        case RowBatch::Kind::boolean:
            *p++ = cell.integer ? 't' : 'f';
            break;
        case RowBatch::Kind::integer:
            // The 24 bytes reserved for this cell in the bound are enough for any int64 text.
            p = std::to_chars(p, p + 24, cell.integer).ptr;
            break;
        case RowBatch::Kind::real: {
            char buffer[40];
            std::string_view text = float8Text(cell.real, buffer);
            std::memcpy(p, text.data(), text.size());
            p += text.size();
            break;
        }
        }
        // The cell's length is the distance from the end of its slot to p; for "ab" that is 2.
        at32(length, static_cast<std::uint32_t>(p - length - 4));
    }
    const std::size_t end = static_cast<std::size_t>(p - out.data());
    // The frame length counts itself but not the type byte: the 13-byte example frame gets length
    // 12.
    at32(out.data() + start + 1, static_cast<std::uint32_t>(end - start - 1));
    out.resize(end);
}

} // namespace

std::string buildMessage(char type, std::string_view payload) {
    // maxFramePayload leaves room for the 4 bytes the length counts itself, so payload.size() + 4
    // always fits in 32 bits here.
    if (payload.size() > maxFramePayload)
        throw PGMessageError::resultTooLarge("a message of 4 GiB or more");
    std::string out;
    out.reserve(payload.size() + 5);
    out.push_back(type);
    put32(out, static_cast<std::uint32_t>(payload.size() + 4));
    out.append(payload);
    return out;
}

std::string buildAuthenticationOk() {
    std::string out;
    // The payload is the single int32 0; buildStartupResponse frames it with 'R'.
    put32(out, 0);
    return out;
}

std::string buildBackendKeyData(std::int32_t pid, std::int32_t secretKey) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(pid));
    put32(out, static_cast<std::uint32_t>(secretKey));
    return out;
}

std::string buildRowDescription(const std::vector<ColumnDef>& columns,
                                const std::vector<std::int16_t>& formats) {
    std::string out;
    // The cast wraps above 65535; checkEncodable rejects that many columns before a description is
    // built.
    put16(out, static_cast<std::uint16_t>(columns.size()));
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const auto& c = columns[k];
        putCString(out, c.name);
        put32(out, 0); // table OID
        put16(out, 0); // column attribute number
        put32(out, static_cast<std::uint32_t>(c.typeOID));
        // A typeSize of 0 is sent as -1 (0xFFFF on the wire), the size PostgreSQL reports for
        // variable-length types.
        put16(out, static_cast<std::uint16_t>(c.typeSize == 0 ? -1 : c.typeSize));
        put32(out, static_cast<std::uint32_t>(c.typeModifier));
        // Columns beyond the formats vector, or every column when formats is empty, are announced
        // as text (0).
        put16(out, static_cast<std::uint16_t>(k < formats.size() ? formats[k] : 0));
    }
    return out;
}

// Every type listed here is either encoded in appendBinaryCell or, for the text-like types, sent
// as its bytes through that function's default case.
bool hasBinaryForm(std::int32_t typeOID) {
    switch (typeOID) {
    case PGTypeOID::boolean:
    case PGTypeOID::bytea:
    case PGTypeOID::int2:
    case PGTypeOID::int4:
    case PGTypeOID::int8:
    case PGTypeOID::float4:
    case PGTypeOID::float8:
    case PGTypeOID::text:
    case PGTypeOID::varchar:
    case PGTypeOID::name:
    case PGTypeOID::bpchar:
    case PGTypeOID::oid:
    case PGTypeOID::date:
    case PGTypeOID::time:
    case PGTypeOID::timestamp:
    case PGTypeOID::timestamptz:
    case PGTypeOID::numeric:
    case PGTypeOID::uuid:
    case PGTypeOID::json:
    case PGTypeOID::jsonb:
        return true;
    default:
        return false;
    }
}

namespace {

// Raised as 22P02 (invalid_text_representation) so the client gets a SQL error rather than a fatal
// one.
[[noreturn]] void notReadable(std::string_view text, std::int32_t type) {
    throw PGError("22P02", "value \"" + std::string(text) + "\" cannot be sent as binary " +
                               std::string(pgTypeName(type)));
}

// Days from 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // March is treated as the first month, so January and February count toward the previous year
    // and leap days fall at the end of a year.
    y -= m <= 2;
    // Divides rounding toward negative infinity, so years before 0 land in the right 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 2000-01-01: y becomes 1999, era 4, yoe 399, doy 306, doe 146037, giving 4 *
    // 146097 + 146037 - 719468 = 10957, the value of postgresEpochDays.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t postgresEpochDays = 10957; // 2000-01-01 from 1970-01-01

// "HH:MM:SS[.ffffff]" from `at`, as microseconds; advances `at`.
std::optional<std::int64_t> clockMicros(std::string_view s, std::size_t& at) {
    int h = 0, m = 0, sec = 0, n = 0;
    // sscanf needs a zero-terminated string, so the remainder is copied out of the view first.
    std::string part(s.substr(at));
    // %n stores how many characters were read but is not counted in the return value, so fewer
    // than 3 means an hour, minute or second is missing.
    if (std::sscanf(part.c_str(), "%2d:%2d:%2d%n", &h, &m, &sec, &n) < 3) return std::nullopt;
    at += static_cast<std::size_t>(n);
    // For "12:30:05.25" this gives 45005 seconds as 45005000000 microseconds; the fraction loop
    // then adds 200000 and 50000, giving 45005250000.
    std::int64_t micros = ((h * 60LL + m) * 60 + sec) * 1000000;
    if (at < s.size() && s[at] == '.') {
        std::int64_t scale = 100000;
        // Digits after the sixth are still consumed but add nothing, because scale has already
        // reached 0.
        for (++at; at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])); ++at) {
            micros += (s[at] - '0') * scale;
            scale /= 10;
        }
    }
    return micros;
}

// Date and time texts as PostgreSQL's binary forms: days or microseconds from 2000-01-01.
void appendTemporal(std::string& out, std::string_view s, std::int32_t type) {
    auto put64 = [&](std::int64_t v) {
        auto u = static_cast<std::uint64_t>(v);
        put32(out, 8);
        put32(out, static_cast<std::uint32_t>(u >> 32));
        put32(out, static_cast<std::uint32_t>(u));
    };
    std::size_t at = 0;
    if (type == PGTypeOID::time) {
        auto micros = clockMicros(s, at);
        // A time value must be a clock and nothing else; any trailing character makes it
        // unreadable.
        if (!micros || at != s.size()) notReadable(s, type);
        put64(*micros);
        return;
    }
    int y = 0, mo = 0, d = 0, n = 0;
    std::string text(s);
    // The date must begin the text for every type other than time; n is the count of characters it
    // took up.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) < 3) notReadable(s, type);
    at = static_cast<std::size_t>(n);
    // Days are shifted from the 1970 epoch to PostgreSQL's 2000 epoch, so 2000-01-02 becomes 1.
    std::int64_t days =
        daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) - postgresEpochDays;
    if (type == PGTypeOID::date) {
        if (at != s.size()) notReadable(s, type);
        put32(out, 4);
        put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(days)));
        return;
    }
    std::int64_t micros = 0;
    // A space or 'T' introduces the clock; a timestamp with only a date keeps midnight (0
    // microseconds).
    if (at < s.size() && (s[at] == ' ' || s[at] == 'T')) {
        ++at;
        auto clock = clockMicros(s, at);
        if (!clock) notReadable(s, type);
        micros = *clock;
    }
    // A sign after the date or clock starts an offset, and everything after the sign is handed to
    // sscanf as its text.
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        // A time zone offset: +HH, +HH:MM, +HHMM.
        int sign = s[at] == '-' ? -1 : 1, oh = 0, om = 0;
        std::string zone(s.substr(at + 1));
        if (std::sscanf(zone.c_str(), "%2d:%2d", &oh, &om) < 1 &&
            std::sscanf(zone.c_str(), "%2d%2d", &oh, &om) < 1)
            notReadable(s, type);
        // Subtracting the offset moves the time to UTC: 00:00:01+01 becomes 1000000 - 3600000000 =
        // -3599000000 microseconds.
        micros -= sign * (oh * 3600LL + om * 60LL) * 1000000;
        at = s.size();
    } else if (at < s.size() && s[at] == 'Z') {
        ++at;
    }
    if (at != s.size()) notReadable(s, type);
    // Days times microseconds per day plus the clock; 2000-01-02 00:00:00 gives 86400000000.
    put64(days * 86400000000LL + micros);
}

// A decimal text as PostgreSQL's binary numeric: base-10000 digits, weight, sign, scale.
void appendNumeric(std::string& out, std::string_view s) {
    // A leading '-' or '+' is stripped, and only '-' is remembered as the sign.
    bool negative = !s.empty() && s[0] == '-';
    std::string_view body = s.substr(negative || (!s.empty() && s[0] == '+') ? 1 : 0);
    auto dot = body.find('.');
    std::string whole(body.substr(0, dot)), fraction;
    if (dot != std::string_view::npos) fraction = std::string(body.substr(dot + 1));
    // Text without any digit, such as "", "." or "-", and any non-digit besides the single dot are
    // rejected here.
    if ((whole + fraction).empty() ||
        (whole + fraction).find_first_not_of("0123456789") != std::string::npos)
        notReadable(s, PGTypeOID::numeric);
    // The display scale is the number of fraction digits as written, trailing zeros included, so
    // "1.50" keeps scale 2.
    int dscale = static_cast<int>(fraction.size());
    // The whole part is left-padded and the fraction right-padded to multiples of 4, so each group
    // of four decimal digits is one base-10000 digit; "12345" becomes "00012345".
    whole.insert(0, (4 - whole.size() % 4) % 4, '0');
    fraction.append((4 - fraction.size() % 4) % 4, '0');
    std::vector<std::uint16_t> digits;
    for (std::size_t k = 0; k < whole.size(); k += 4)
        digits.push_back(static_cast<std::uint16_t>(std::stoi(whole.substr(k, 4))));
    // weight is the power of 10000 of the first digit; for "-12345.678" the digits are 1, 2345,
    // 6780 with weight 1, meaning 1 * 10000 + 2345 + 6780 / 10000.
    int weight = static_cast<int>(digits.size()) - 1;
    for (std::size_t k = 0; k < fraction.size(); k += 4)
        digits.push_back(static_cast<std::uint16_t>(std::stoi(fraction.substr(k, 4))));
    std::size_t first = 0;
    // Each leading zero digit dropped lowers the weight by one, so the first digit kept still sits
    // at the right power of 10000.
    while (first < digits.size() && digits[first] == 0) {
        ++first;
        --weight;
    }
    while (digits.size() > first && digits.back() == 0) digits.pop_back();
    std::size_t count = digits.size() - first;
    // Zero has no digits and is sent with weight 0; "0.00" ends here with count 0 and dscale 2.
    if (count == 0) weight = 0;
    // The header is 8 bytes (ndigits, weight, sign, dscale) plus 2 per digit: 14 for the three
    // digits of "-12345.678".
    put32(out, static_cast<std::uint32_t>(8 + 2 * count));
    put16(out, static_cast<std::uint16_t>(count));
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(weight)));
    // 0x4000 marks a negative value; a negative zero has no digits and is sent as positive.
    put16(out, negative && count ? 0x4000 : 0x0000);
    put16(out, static_cast<std::uint16_t>(dscale));
    for (std::size_t k = first; k < digits.size(); ++k) put16(out, digits[k]);
}

// Encodes one cell in the binary form of the column's type OID, converting between cell kinds
// where the kind differs from the column type.
void appendBinaryCell(std::string& out, const Cell& cell, std::int32_t type) {
    if (!cell) {
        put32(out, 0xFFFFFFFFu);
        return;
    }
    // Converts any kind to an integer: a bool is 0 or 1, a double is truncated and text is parsed
    // with stoll.
    auto integer = [&]() -> std::int64_t {
        if (auto* i = std::get_if<std::int64_t>(&*cell)) return *i;
        if (auto* b = std::get_if<bool>(&*cell)) return *b ? 1 : 0;
        if (auto* d = std::get_if<double>(&*cell)) return static_cast<std::int64_t>(*d);
        return std::stoll(std::get<std::string>(*cell));
    };
    auto real = [&]() -> double {
        if (auto* d = std::get_if<double>(&*cell)) return *d;
        if (auto* s = std::get_if<std::string>(&*cell)) return std::stod(*s);
        return static_cast<double>(integer());
    };
    switch (type) {
    case PGTypeOID::boolean: {
        // Text cells count as true only when they are exactly "t", the form appendCell writes;
        // other kinds are true when nonzero.
        bool value = std::holds_alternative<std::string>(*cell)
                         ? std::get<std::string>(*cell) == "t"
                         : integer() != 0;
        put32(out, 1);
        out.push_back(value ? 1 : 0);
        return;
    }
    case PGTypeOID::int2:
        put32(out, 2);
        // The cast keeps only the low 16 bits of the integer.
        put16(out, static_cast<std::uint16_t>(integer()));
        return;
    case PGTypeOID::int4:
    case PGTypeOID::oid:
        put32(out, 4);
        put32(out, static_cast<std::uint32_t>(integer()));
        return;
    case PGTypeOID::int8: {
        auto v = static_cast<std::uint64_t>(integer());
        put32(out, 8);
        put32(out, static_cast<std::uint32_t>(v >> 32));
        put32(out, static_cast<std::uint32_t>(v));
        return;
    }
    case PGTypeOID::float4: {
        // The float's IEEE bits are copied out and sent big-endian like any 32-bit integer.
        float f = static_cast<float>(real());
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put32(out, 4);
        put32(out, bits);
        return;
    }
    case PGTypeOID::float8: {
        double d = real();
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        put32(out, 8);
        put32(out, static_cast<std::uint32_t>(bits >> 32));
        put32(out, static_cast<std::uint32_t>(bits));
        return;
    }
    case PGTypeOID::bytea:
        // A blob is sent as its raw bytes; any other kind is sent as the text appendCell renders.
        if (const Blob* blob = std::get_if<Blob>(&*cell)) {
            put32(out, static_cast<std::uint32_t>(blob->bytes.size()));
            out += blob->bytes;
            return;
        }
        appendCell(out, cell);
        return;
    case PGTypeOID::date:
    case PGTypeOID::time:
    case PGTypeOID::timestamp:
    case PGTypeOID::timestamptz:
        // Only text cells can be parsed as dates and times; any other kind is rejected with "?" as
        // the value shown.
        if (auto* text = std::get_if<std::string>(&*cell)) return appendTemporal(out, *text, type);
        notReadable("?", type);
    case PGTypeOID::numeric: {
        if (auto* text = std::get_if<std::string>(&*cell)) return appendNumeric(out, *text);
        if (auto* i = std::get_if<std::int64_t>(&*cell))
            return appendNumeric(out, std::to_string(*i));
        double d = real();
        char buffer[64];
        // A double is spelled out in fixed notation so appendNumeric never sees an exponent.
        auto r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
        return appendNumeric(out,
                             std::string_view(buffer, static_cast<std::size_t>(r.ptr - buffer)));
    }
    case PGTypeOID::uuid: {
        // Hyphens are dropped wherever they stand. A non-text cell leaves hex empty, which the
        // length check rejects.
        std::string hex;
        if (auto* text = std::get_if<std::string>(&*cell))
            for (char c : *text)
                if (c != '-') hex += c;
        if (hex.size() != 32 ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            notReadable(hex, type);
        put32(out, 16);
        // Each pair of hex digits becomes one byte, giving the 16 bytes the 16-byte length
        // announces.
        for (std::size_t k = 0; k < 32; k += 2)
            out.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        return;
    }
    case PGTypeOID::jsonb:
        if (auto* text = std::get_if<std::string>(&*cell)) {
            // The length counts the version byte plus the JSON text.
            put32(out, static_cast<std::uint32_t>(text->size() + 1));
            out.push_back(1); // jsonb's binary form: a version byte, then the text
            out += *text;
            return;
        }
        appendCell(out, cell);
        return;
    default:
        // text, varchar, json: the bytes themselves; other kinds as their text.
        appendCell(out, cell);
        return;
    }
}

} // namespace

void appendDataRowMessage(std::string& out, const Row& values,
                          const std::vector<ColumnDef>& columns,
                          const std::vector<std::int16_t>& formats) {
    // start marks where this frame begins in out, which may already hold earlier frames.
    std::size_t start = out.size();
    out.push_back('D');
    // A placeholder for the frame length, overwritten once all cells are written.
    put32(out, 0);
    put16(out, static_cast<std::uint16_t>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k) {
        // A cell is encoded as binary only when its format is 1 and a column definition exists for
        // it; every other cell is sent as text.
        if (k < formats.size() && formats[k] == 1 && k < columns.size())
            appendBinaryCell(out, values[k], columns[k].typeOID);
        else
            appendCell(out, values[k]);
    }
    auto length = static_cast<std::uint32_t>(out.size() - start - 1);
    // The length is written big-endian into the four bytes after the 'D', counting itself but not
    // the type byte.
    for (int i = 0; i < 4; ++i) out[start + 1 + i] = static_cast<char>(length >> (24 - 8 * i));
}

std::string buildDataRow(const Row& values) {
    std::string out;
    // Returns only the DataRow payload; the framed variants below add the type byte and length.
    out.reserve(estimatedRowSize(values));
    appendDataRow(out, values);
    return out;
}

void appendDataRowMessage(std::string& out, const Row& values) {
    std::size_t start = out.size();
    // The 5 extra bytes are the type byte and the length placeholder.
    out.reserve(start + estimatedRowSize(values) + 5);
    out.push_back('D');
    put32(out, 0);
    appendDataRow(out, values);
    std::size_t length = out.size() - start - 1;
    if (length > 0xFFFFFFFFu) {
        // Only the partial frame is removed, so out keeps the complete frames written before it.
        out.resize(start);
        throw PGMessageError::resultTooLarge("a message of 4 GiB or more");
    }
    patch32(out, start + 1, static_cast<std::uint32_t>(length));
}

void appendDataRowMessage(std::string& out, const RowBatch& batch, std::size_t row) {
    appendFlatDataRow(out, batch, row);
}

bool encodableAsIs(const RowBatch& batch) {
    // Every cell, and every row, renders to at most twice the batch's bytes plus a few per
    // cell; below the limits that bound needs no look at each cell.
    std::size_t bound = 2 + 2 * batch.byteSize() + 28 * batch.width();
    // A single comparison against maxCellBytes also keeps the frame within maxFramePayload, since
    // maxCellBytes is the smaller of the two limits.
    return batch.width() <= maxFields && bound <= maxCellBytes;
}

std::string buildDataRowMessage(const Row& values) {
    std::string out;
    appendDataRowMessage(out, values);
    return out;
}

std::string buildErrorResponse(const std::string& severity, const std::string& message,
                               const std::string& sqlState, const std::string& context,
                               const ErrorFields& fields) {
    std::string out;
    auto field = [&out](char code, const std::string& value) {
        // Empty values are omitted entirely, and so is position 0.
        if (value.empty()) return;
        out.push_back(code);
        putCString(out, value);
    };
    field('S', severity);
    // 'V' carries the same severity unlocalized, next to 'S'.
    field('V', severity);
    field('M', message);
    field('C', sqlState);
    field('D', fields.detail);
    if (fields.position) field('P', std::to_string(fields.position));
    field('W', context);
    field('s', fields.schema);
    field('t', fields.table);
    field('c', fields.column);
    field('n', fields.constraint);
    // A zero byte after the last field ends the list.
    out.push_back('\0');
    return out;
}

std::string buildParameterDescription(const std::vector<std::int32_t>& paramOIDs) {
    std::string out;
    put16(out, static_cast<std::uint16_t>(paramOIDs.size()));
    for (auto oid : paramOIDs) put32(out, static_cast<std::uint32_t>(oid));
    return out;
}

std::string buildCommandComplete(const std::string& tag) {
    // The tag and its terminating zero byte form the whole CommandComplete payload.
    std::string payload = tag;
    payload.push_back('\0');
    return buildMessage('C', payload);
}

std::string buildReadyForQuery(char status) {
    // ReadyForQuery's payload is the one transaction status byte.
    return buildMessage('Z', std::string(1, status));
}

std::string buildEmptyMessage(char type) {
    // The resulting frame is five bytes: the type and a length of 4.
    return buildMessage(type, {});
}

std::optional<std::string> renderCell(const Cell& cell) {
    if (!cell) return std::nullopt;
    std::string framed;
    appendCell(framed, cell);
    // appendCell writes the 4-byte length before the text, and substr(4) strips it off.
    return framed.substr(4);
}

void checkEncodable(const std::vector<ColumnDef>& columns, const std::vector<Row>& rows) {
    // Column counts are checked first because RowDescription and DataRow both carry them in 16
    // bits.
    if (columns.size() > maxFields) throw PGMessageError::resultTooLarge("more than 65535 columns");
    std::size_t description = 2;
    // Each column adds its name, a zero terminator and 18 bytes of fixed fields, the same layout
    // buildRowDescription writes.
    for (const auto& c : columns) description += c.name.size() + 19;
    if (description > maxFramePayload)
        throw PGMessageError::resultTooLarge("a message of 4 GiB or more");
    for (const auto& row : rows) {
        if (row.size() > maxFields)
            throw PGMessageError::resultTooLarge("a row of more than 65535 cells");
        std::size_t payload = 2;
        for (const auto& cell : row) {
            // Each cell is checked both against the signed 32-bit cell length and, through
            // payload, against the frame limit.
            std::size_t n = renderedSizeBound(cell);
            if (n > maxCellBytes) throw PGMessageError::resultTooLarge("a cell of 2 GiB or more");
            payload += 4 + n;
        }
        if (payload > maxFramePayload)
            throw PGMessageError::resultTooLarge("a message of 4 GiB or more");
    }
}

std::optional<std::string> readCString(std::string_view data, std::size_t offset) {
    // An offset at the end of the data returns nothing rather than an empty string.
    if (offset >= data.size()) return std::nullopt;
    std::string_view rest = data.substr(offset);
    std::size_t end = rest.find('\0');
    // Without a zero byte, the whole rest of data is taken as the string.
    std::string_view bytes = end == std::string_view::npos ? rest : rest.substr(0, end);
    if (!text::isValidUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
}

} // namespace PGMessage

namespace PGStartup {

std::string buildParameterStatus(std::string_view name, std::string_view value) {
    std::string payload;
    // ParameterStatus is the name and the value, each followed by a zero byte.
    payload.append(name).push_back('\0');
    payload.append(value).push_back('\0');
    return PGMessage::buildMessage('S', payload);
}

std::string buildNotification(std::int32_t pid, std::string_view channel,
                              std::string_view payload) {
    auto u = static_cast<std::uint32_t>(pid);
    // The pid goes first as four big-endian bytes, followed by the channel and the payload, each
    // zero-terminated.
    std::string body = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
    body.append(channel).push_back('\0');
    body.append(payload).push_back('\0');
    return PGMessage::buildMessage('A', body);
}

std::string buildStartupResponse(std::int32_t pid, std::int32_t secretKey) {
    std::vector<std::pair<std::string, std::string>> parameters;
    // The fixed defaults are copied into owned strings so both overloads build through the same
    // function.
    for (const auto& [name, value] : startupParameters) parameters.emplace_back(name, value);
    return buildStartupResponse(pid, secretKey, parameters);
}

std::string
buildStartupResponse(std::int32_t pid, std::int32_t secretKey,
                     const std::vector<std::pair<std::string, std::string>>& parameters) {
    // The frames are concatenated in the order a client expects after startup, ending with
    // ReadyForQuery in idle state ('I').
    std::string out = PGMessage::buildMessage('R', PGMessage::buildAuthenticationOk());
    for (const auto& [name, value] : parameters) out += buildParameterStatus(name, value);
    out += PGMessage::buildMessage('K', PGMessage::buildBackendKeyData(pid, secretKey));
    out += PGMessage::buildReadyForQuery();
    return out;
}

} // namespace PGStartup

} // namespace quillhaven
