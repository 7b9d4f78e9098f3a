#pragma once

// jsonb's text form: a JSON text as PostgreSQL's jsonb writes it back. Keys ordered by
// length, then bytes, the last of a repeated key kept; ", " and ": " between items; numbers
// as numeric writes them (1.50 stays 1.50, 1e3 is 1000); strings with jsonb's escapes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillhaven {

struct JsonbValue {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    std::string scalar; // number digits, a string's text (decoded), "true"/"false"
    std::vector<std::pair<std::string, JsonbValue>> members; // object, in jsonb's order
    std::vector<JsonbValue> items;                           // array
};

// The value of a JSON text, keys in jsonb's order; nothing when it is not JSON or holds what
// jsonb refuses (\u0000, a lone surrogate).
std::optional<JsonbValue> readJsonb(std::string_view text);
// Keys back in jsonb's order after members were added or replaced.
void sortJsonbMembers(JsonbValue& value);
std::string writeJsonb(const JsonbValue& value);
// The text jsonb gives a JSON text; nothing when it is not JSON.
std::optional<std::string> jsonbNormalised(std::string_view text);
// jsonb_pretty: one item a line, four spaces a level.
std::optional<std::string> jsonbPretty(std::string_view text);

} // namespace quillhaven
