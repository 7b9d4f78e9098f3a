#pragma once

// The extended protocol's statement and parameter messages: Parse and Bind read field by
// field, parameters turned into SQLite literals of their type, and those literals put in
// place of $1, $2, ... outside literals, quoted identifiers and comments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven {

struct ParseMessage {
    std::string name;
    std::string sql;
    std::vector<std::int32_t> parameterTypes; // 0 = left to the server
    // Throws PGError: 08P01 for a malformed message, 22021 for text that is not UTF-8.
    static ParseMessage read(std::string_view payload);
};

struct BindMessage {
    std::string portal;
    std::string statement;
    std::vector<std::int16_t> parameterFormats;
    std::vector<std::optional<std::string>> values; // absent = NULL
    std::vector<std::int16_t> resultFormats;
    // Throws PGError 08P01 (fatal) for a malformed message.
    static BindMessage read(std::string_view payload);
};

namespace BindParameters {

// The highest $n the statement refers to outside literals and comments; 0 for none.
std::size_t highestParameter(std::string_view sql);

// The type each of the first `count` parameters is cast to in the text ($1::int is int4),
// 0 where it is not cast.
std::vector<std::int32_t> castTypes(std::string_view sql, std::size_t count);

// One SQLite literal per value: NULL, integers and reals unquoted, booleans 1/0, bytea as
// X'..', everything else a quoted string. Read by the declared type (types[k], 0 = none)
// and the value's format code. Throws PGError as PostgreSQL answers such a Bind: a count
// that does not match (08P01), an unknown format code (22023), text that is not UTF-8
// (22021), a value its type cannot read (22P02, 22003).
std::vector<std::string> literals(const BindMessage& bind, const std::vector<std::int32_t>& types,
                                  std::size_t required);

// sql with each $k replaced by literals[k-1] in one pass; a $k without a literal stays.
std::string substitute(std::string_view sql, const std::vector<std::string>& literals);

std::string quoteLiteral(std::string_view value);

} // namespace BindParameters

// A type as PostgreSQL's messages spell it ("integer", "double precision"), not its typname.
std::string typeWords(std::int32_t oid);

namespace SQLText {
// When a literal, quoted identifier, comment or dollar quote starts at `at`, the index
// one past its end (the end of sql when it is not closed); 0 otherwise.
std::size_t endOfQuotedOrComment(std::string_view sql, std::size_t at);
} // namespace SQLText

} // namespace quillhaven
