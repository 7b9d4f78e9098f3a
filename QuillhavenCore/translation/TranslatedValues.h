#pragma once

// Values the translator works out while translating: constants folded as PostgreSQL would
// compute them, so that SQLite only ever sees the answer.

#include "support/JsonbText.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillhaven::translated {

// A LIKE pattern as the GLOB pattern that matches the same texts (GLOB is case-sensitive,
// as LIKE is in PostgreSQL); `escape` is LIKE's escape character, if any.
std::string likeToGlob(std::string_view pattern, const std::optional<std::string>& escape);

// PostgreSQL's boolean input ("t", "yes", "on", "1" ...); nothing when it is not one.
std::optional<bool> parseBoolean(std::string_view text);

// An interval literal ("1 day", "2 hours 30 minutes", "1 year 2 mons", "01:30:00").
struct Interval {
    std::int64_t months = 0;
    std::int64_t days = 0;
    std::int64_t micros = 0;
};
std::optional<Interval> parseInterval(std::string_view text);
// The interval as PostgreSQL writes it ("1 year 2 mons 3 days 04:05:06").
std::string intervalText(const Interval& interval);
// SQLite date modifiers that add (or, negated, subtract) the interval: ", '+1 months', ...".
std::string intervalModifiers(const Interval& interval, bool negate);

// A decimal constant as text ("10", "-2.50"), divided as PostgreSQL's numeric divides:
// its result scale and rounding. Nothing when the numbers are beyond what is computed here.
std::optional<std::string> numericQuotient(std::string_view dividend, std::string_view divisor);

// A JSON text as jsonb writes it back (keys ordered by length then bytes, the last of a
// repeated key kept, ", " and ": " between items); nothing when the text is not JSON.
std::optional<std::string> jsonbText(std::string_view json);
// PostgreSQL's jsonb || jsonb of two jsonb texts: objects merged at the top level, arrays
// concatenated, a scalar taken as a one-element array.
std::optional<std::string> jsonbConcatenation(std::string_view left, std::string_view right);
// jsonb_pretty's text of a JSON text.
using quillhaven::jsonbPretty;

} // namespace quillhaven::translated
