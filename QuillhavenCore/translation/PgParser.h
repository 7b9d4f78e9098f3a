#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven::pgparse {

// PostgreSQL's own grammar (libpg_query, the PostgreSQL 15 parser). It informs: text it
// cannot parse (SQLite-only syntax) is reported, never changed.

struct ParseError {
    std::string message;
    std::size_t position = 0; // byte offset of the fault, 0 when unknown
    std::size_t cursor = 0;   // PostgreSQL's 1-based character position of it, 0 when unknown
};

// The statements' parse trees (`stmts[].stmt`, each node with its byte `location`), or why
// the text is not PostgreSQL.
struct Parsed {
    nlohmann::json tree;
    std::optional<ParseError> error;

    bool ok() const { return !error; }
    // The statements' nodes ({"SelectStmt": {...}} and the like), in order.
    std::vector<const nlohmann::json*> statements() const;
};
Parsed parse(std::string_view sql);
// Whether PostgreSQL's grammar reads the text, without building its tree (cheaper than parse
// for a large statement).
bool parses(std::string_view sql);

// One token of the scanner: its byte range and what it is.
struct Token {
    enum class Kind {
        keyword,
        identifier,
        quotedIdentifier,
        string,
        number,
        param,
        op,
        comment,
        other
    };
    Kind kind;
    std::size_t begin;
    std::size_t end;
};
// The tokens of the text, comments included; nothing when the scanner fails (an unterminated
// quote or comment).
std::optional<std::vector<Token>> scan(std::string_view sql);

// The byte ranges of the statements in the text, comments and white space between them
// left out; an empty statement (";;") is skipped. Nothing when the scanner fails.
struct Range {
    std::size_t begin;
    std::size_t end;
};
std::optional<std::vector<Range>> split(std::string_view sql);

// The node's kind and body: {"SelectStmt": {...}} gives "SelectStmt" and the object.
std::string_view kindOf(const nlohmann::json& node);
const nlohmann::json& bodyOf(const nlohmann::json& node);

} // namespace quillhaven::pgparse
