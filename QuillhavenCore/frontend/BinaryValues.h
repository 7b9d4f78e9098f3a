#pragma once

// PostgreSQL's binary forms of the types drivers send in binary, read back into the text
// PostgreSQL prints for them ("2024-01-15", "1.50", "{1,NULL,3}"), so that a binary parameter
// goes the same way as the same value sent as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillhaven::BinaryValues {

// The value's text; nothing when the type has no binary form read here or the bytes are not
// one of its values.
std::optional<std::string> text(std::string_view bytes, std::int32_t type);

// A float4 (4 bytes) or float8 (8 bytes) in network order; nothing for any other length.
std::optional<double> floatValue(std::string_view bytes);

} // namespace quillhaven::BinaryValues
