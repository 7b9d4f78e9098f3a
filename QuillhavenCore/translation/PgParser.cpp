/*
 * Wraps libpg_query's C API. parse turns SQL into a JSON tree held by Parsed, and parses only
 * checks the grammar. scan maps the protobuf scan result to Token kinds, and split cuts the text
 * at semicolon tokens. Each wrapper copies the view into a std::string so the library gets a
 * terminated string, and each frees the library's result on its return paths. kindOf and bodyOf
 * read the single-key node shape the tree uses.
 */
#include "translation/PgParser.h"

#include <memory>
#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

namespace quillhaven::pgparse {

std::vector<const nlohmann::json*> Parsed::statements() const {
    std::vector<const nlohmann::json*> result;
    // A tree left null by a parse error, or one without stmts, gives no statements.
    if (!tree.is_object() || !tree.contains("stmts")) return result;
    for (const auto& entry : tree["stmts"])
        if (entry.contains("stmt")) result.push_back(&entry["stmt"]);
    return result;
}

Parsed parse(std::string_view sql) {
    std::string text(sql); // the parser needs a terminated string
    PgQueryParseResult result = pg_query_parse(text.c_str());
    // The guard frees the library's result on every return, including the error return.
    std::unique_ptr<PgQueryParseResult, void (*)(PgQueryParseResult*)> guard(
        &result, [](PgQueryParseResult* r) { pg_query_free_parse_result(*r); });
    Parsed parsed;
    if (result.error) {
        int pos = result.error->cursorpos;
        // cursorpos is 1-based. A cursorpos of 8 gives position 7 and cursor 8, and a cursorpos of
        // 0 leaves both 0.
        parsed.error = ParseError{result.error->message ? result.error->message : "syntax error",
                                  pos > 0 ? static_cast<std::size_t>(pos - 1) : 0,
                                  pos > 0 ? static_cast<std::size_t>(pos) : 0};
        return parsed;
    }
    // Parsed without exceptions: an unreadable tree becomes a discarded value, which is then
    // reported as an error at position 0.
    parsed.tree = nlohmann::json::parse(result.parse_tree, nullptr, false);
    if (parsed.tree.is_discarded()) parsed.error = ParseError{"unreadable parse tree", 0};
    return parsed;
}

bool parses(std::string_view sql) {
    std::string text(sql);
    // Checks the grammar statement by statement without building a tree.
    PgQuerySplitResult result = pg_query_split_with_parser(text.c_str());
    bool ok = !result.error;
    pg_query_free_split_result(result);
    return ok;
}

std::optional<std::vector<Token>> scan(std::string_view sql) {
    std::string text(sql);
    PgQueryScanResult result = pg_query_scan(text.c_str());
    std::unique_ptr<PgQueryScanResult, void (*)(PgQueryScanResult*)> guard(
        &result, [](PgQueryScanResult* r) { pg_query_free_scan_result(*r); });
    if (result.error) return std::nullopt;
    // Decodes the protobuf bytes, and null means decoding failed.
    PgQuery__ScanResult* unpacked = pg_query__scan_result__unpack(
        nullptr, result.pbuf.len, reinterpret_cast<const uint8_t*>(result.pbuf.data));
    if (!unpacked) return std::nullopt;
    std::vector<Token> tokens;
    tokens.reserve(unpacked->n_tokens);
    for (std::size_t i = 0; i < unpacked->n_tokens; ++i) {
        const PgQuery__ScanToken* t = unpacked->tokens[i];
        Token token{Token::Kind::other, static_cast<std::size_t>(t->start),
                    static_cast<std::size_t>(t->end)};
        // Any word the grammar lists as a keyword, of any reserve level, is marked keyword even
        // where it serves as a name.
        if (t->keyword_kind != PG_QUERY__KEYWORD_KIND__NO_KEYWORD) {
            token.kind = Token::Kind::keyword;
        } else {
            switch (t->token) {
            case PG_QUERY__TOKEN__IDENT:
            case PG_QUERY__TOKEN__UIDENT:
                // A quoted identifier is told apart by the double quote at its first byte.
                token.kind = token.begin < text.size() && text[token.begin] == '"'
                                 ? Token::Kind::quotedIdentifier
                                 : Token::Kind::identifier;
                break;
            case PG_QUERY__TOKEN__SCONST:
            case PG_QUERY__TOKEN__USCONST:
            case PG_QUERY__TOKEN__BCONST:
            case PG_QUERY__TOKEN__XCONST:
                token.kind = Token::Kind::string;
                break;
            case PG_QUERY__TOKEN__ICONST:
            case PG_QUERY__TOKEN__FCONST:
                token.kind = Token::Kind::number;
                break;
            case PG_QUERY__TOKEN__PARAM:
                token.kind = Token::Kind::param;
                break;
            case PG_QUERY__TOKEN__SQL_COMMENT:
            case PG_QUERY__TOKEN__C_COMMENT:
                token.kind = Token::Kind::comment;
                break;
            case PG_QUERY__TOKEN__Op:
            case PG_QUERY__TOKEN__TYPECAST:
            case PG_QUERY__TOKEN__LESS_EQUALS:
            case PG_QUERY__TOKEN__GREATER_EQUALS:
            case PG_QUERY__TOKEN__NOT_EQUALS:
                token.kind = Token::Kind::op;
                break;
            default:
                break;
            }
        }
        tokens.push_back(token);
    }
    // Frees the decoded copy, while the guard frees the raw result.
    pg_query__scan_result__free_unpacked(unpacked, nullptr);
    return tokens;
}

std::optional<std::vector<Range>> split(std::string_view sql) {
    // The scanner's tokens tell literals, quoted names and comments apart, so a semicolon
    // token always ends a statement (the library's own splitter misreads SQLite-only text).
    auto tokens = scan(sql);
    if (!tokens) return std::nullopt;
    std::vector<Range> ranges;
    // first holds npos while no statement is open, and last is the end of the latest token kept.
    std::size_t first = std::string_view::npos, last = 0;
    auto close = [&] {
        if (first != std::string_view::npos) ranges.push_back({first, last});
        first = std::string_view::npos;
    };
    for (const auto& t : *tokens) {
        // Comments neither open a statement nor extend one, so "SELECT 1; -- note" gives a single
        // range.
        if (t.kind == Token::Kind::comment) continue;
        // A one-byte ';' token closes the open statement. "a;;b" gives [0,1) and [3,4), because
        // closing with nothing open adds no range.
        if (t.end == t.begin + 1 && sql[t.begin] == ';') {
            close();
            continue;
        }
        if (first == std::string_view::npos) first = t.begin;
        last = t.end;
    }
    // Closes a final statement that has no semicolon after it.
    close();
    return ranges;
}

std::string_view kindOf(const nlohmann::json& node) {
    // A non-object or empty node has no kind. Otherwise the view points at the node's first key
    // and lives as long as the node.
    if (!node.is_object() || node.empty()) return {};
    return node.begin().key();
}

const nlohmann::json& bodyOf(const nlohmann::json& node) {
    // The shared empty object is static, so the returned reference stays valid.
    static const nlohmann::json none = nlohmann::json::object();
    if (!node.is_object() || node.empty()) return none;
    return node.begin().value();
}

} // namespace quillhaven::pgparse
