#pragma once

// SQLite's own reading of SQL text, as far as the guards need it: where literals, quoted
// names and comments begin and end. SQLite does not nest block comments, ends a line
// comment at a line feed, and knows no escapes in literals but the doubled quote, so a text
// PostgreSQL reads one way may be read another way here; whatever decides what a sqlite3
// shell will run must read the text this way.

#include <cctype>
#include <cstddef>
#include <string_view>

namespace quillhaven::sqlitetokens {

struct Token {
    enum class Kind {
        space,      // white space
        comment,    // "--" up to the line feed, or "/* ... */"
        word,       // keyword, name, number or parameter
        quotedName, // "name", `name` or [name]
        literal,    // 'text'
        blob,       // X'hex'
        punctuation // one character
    } kind;
    std::size_t begin, end; // offsets in the text, quotes included
};

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline bool isIdentifierChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// The text inside a quoted token's quotes (doubled quotes left as they are); a word as it is.
inline std::string_view inner(std::string_view sql, const Token& token) {
    switch (token.kind) {
    case Token::Kind::quotedName:
    case Token::Kind::literal:
        return sql.substr(token.begin + 1, token.end - token.begin - 2);
    case Token::Kind::blob:
        return sql.substr(token.begin + 2, token.end - token.begin - 3);
    default:
        return sql.substr(token.begin, token.end - token.begin);
    }
}

// Hands every token of sql to onToken, in order, covering the whole text. Returns false at
// a literal, quoted name or block comment that does not end (nothing is handed on for it).
// Linear, and holds no token list.
template <class OnToken> bool scan(std::string_view sql, OnToken&& onToken) {
    using Kind = Token::Kind;
    std::size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        std::size_t j = i + 1;
        Kind kind = Kind::punctuation;
        if (isSpace(c)) {
            while (j < sql.size() && isSpace(sql[j])) ++j;
            kind = Kind::space;
        } else if (c == '-' && j < sql.size() && sql[j] == '-') {
            j = sql.find('\n', i);
            if (j == std::string_view::npos) j = sql.size();
            kind = Kind::comment;
        } else if (c == '/' && j < sql.size() && sql[j] == '*') {
            std::size_t end = sql.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            j = end + 2;
            kind = Kind::comment;
        } else if (c == '\'' || c == '"' || c == '`' || c == '[' ||
                   ((c == 'x' || c == 'X') && j < sql.size() && sql[j] == '\'')) {
            bool blob = c == 'x' || c == 'X';
            std::size_t open = blob ? i + 1 : i;
            char close = c == '[' ? ']' : sql[open];
            j = open + 1;
            for (;;) {
                j = sql.find(close, j);
                if (j == std::string_view::npos) return false;
                // A doubled quote is one quote character inside; "[...]" has no escape.
                if (c != '[' && j + 1 < sql.size() && sql[j + 1] == close) {
                    j += 2;
                    continue;
                }
                break;
            }
            ++j;
            kind = blob ? Kind::blob : c == '\'' ? Kind::literal : Kind::quotedName;
        } else if (isIdentifierChar(c)) {
            while (j < sql.size() && isIdentifierChar(sql[j])) ++j;
            kind = Kind::word;
        }
        onToken(Token{kind, i, j});
        i = j;
    }
    return true;
}

// Whether the token is the word or quoted name `lowerName`, in any case of ASCII letters.
inline bool named(std::string_view sql, const Token& token, std::string_view lowerName) {
    if (token.kind != Token::Kind::word && token.kind != Token::Kind::quotedName) return false;
    std::string_view text = inner(sql, token);
    if (text.size() != lowerName.size()) return false;
    for (std::size_t k = 0; k < text.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(text[k])) != lowerName[k]) return false;
    return true;
}

inline bool isWord(std::string_view sql, const Token& token, std::string_view lowerName) {
    return token.kind == Token::Kind::word && named(sql, token, lowerName);
}

inline bool isPunctuation(std::string_view sql, const Token& token, char c) {
    return token.kind == Token::Kind::punctuation && sql[token.begin] == c;
}

} // namespace quillhaven::sqlitetokens
