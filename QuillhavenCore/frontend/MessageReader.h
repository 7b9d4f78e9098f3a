#pragma once

// Reads the fields of one frontend message payload. Every length and offset is checked:
// reading past the end, a string without its terminator or bytes left over is a protocol
// violation (PGError 08P01, fatal), never an out-of-bounds read.

#include "frontend/PGError.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillhaven {

class MessageReader {
public:
    explicit MessageReader(std::string_view payload) : data_(payload) {}

    std::uint8_t byte();
    std::int16_t int16();
    std::int32_t int32();
    // The bytes up to the next zero byte, which is consumed.
    std::string_view cstring();
    std::string_view bytes(std::size_t count);
    // Fails when bytes are left over.
    void expectEnd() const;

    std::size_t remaining() const { return data_.size() - at_; }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

} // namespace quillhaven
