/*
 * Reads big-endian integers, raw bytes and NUL-terminated strings from one message through a
 * cursor at_. Every read bounds-checks and advances the cursor, and expectEnd then requires the
 * whole message to have been consumed. requireUTF8 rejects invalid UTF-8 or any NUL byte and names
 * the offending bytes.
 */
#include "frontend/MessageReader.h"

#include "support/Text.h"

#include <cstdio>

namespace quillhaven {

std::string_view MessageReader::bytes(std::size_t count) {
    if (count > remaining()) throw PGError::protocolViolation("insufficient data left in message");
    // The view points into data_, so it is valid only as long as those bytes are.
    std::string_view out = data_.substr(at_, count);
    at_ += count;
    return out;
}

std::uint8_t MessageReader::byte() {
    return static_cast<std::uint8_t>(bytes(1)[0]);
}

std::int16_t MessageReader::int16() {
    auto b = bytes(2);
    return static_cast<std::int16_t>((std::uint8_t(b[0]) << 8) | std::uint8_t(b[1]));
}

std::int32_t MessageReader::int32() {
    auto b = bytes(4);
    return static_cast<std::int32_t>(
        (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
        (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint32_t(std::uint8_t(b[3])));
}

std::string_view MessageReader::cstring() {
    std::size_t end = data_.find('\0', at_);
    if (end == std::string_view::npos)
        throw PGError::protocolViolation("invalid string in message");
    std::string_view out = data_.substr(at_, end - at_);
    // Steps past the terminating NUL, which the returned view excludes.
    at_ = end + 1;
    return out;
}

void MessageReader::expectEnd() const {
    if (remaining() != 0) throw PGError::protocolViolation("invalid message format");
}

void requireUTF8(std::string_view bytes) {
    if (text::isValidUTF8(bytes) && bytes.find('\0') == std::string_view::npos) return;
    // Find the first byte where a valid sequence does not start, then name as many bytes as
    // its lead byte announces.
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The lead byte sets the expected length: 0xC0–0xDF give 2, 0xE0–0xEF give 3, 0xF0–0xF7
        // give 4, and anything else gives 1. Bytes 0xF8 and above take the three-byte branch first
        // and are reset below.
        std::size_t length = 1;
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead >= 0xF0 && lead < 0xF8)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        if (lead >= 0xF8) length = 1;
        std::size_t n = std::min(length, bytes.size() - i);
        // A NUL, an invalid piece or a multibyte sequence cut off by the end of input stops the
        // scan. Input ending in 0xe2 0x82 is reported as "0xe2 0x82".
        if (lead != 0 && text::isValidUTF8(bytes.substr(i, n)) && (lead < 0x80 || n == length)) {
            i += n;
            continue;
        }
        std::string named;
        for (std::size_t k = 0; k < n; ++k) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%s0x%02x", k ? " " : "",
                          static_cast<unsigned char>(bytes[i + k]));
            named += hex;
        }
        throw PGError("22021", "invalid byte sequence for encoding \"UTF8\": " + named);
    }
    // Reached only when every piece passes on its own but the check of the whole input failed.
    throw PGError("22021", "invalid byte sequence for encoding \"UTF8\"");
}

} // namespace quillhaven
