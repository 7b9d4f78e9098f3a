#include "backends/ShellStatementGuard.h"

#include "support/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sqlite3.h>
#include <vector>

namespace quillhaven::ShellStatementGuard {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isIdentifierChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// One token of SQLite's lexical grammar, as far as this guard needs it.
struct Token {
    enum class Kind { word, quotedName, literal, punctuation } kind;
    std::string_view text; // a name without its quotes (doubled quotes left as they are)
};

// Splits SQL the way SQLite's tokenizer does and writes the single-line form alongside.
// Returns false when a literal, quoted name or block comment does not end.
bool lex(std::string_view sql, std::vector<Token>* tokens, std::string* oneLine) {
    auto emit = [&](std::size_t from, std::size_t to) {
        if (oneLine) oneLine->append(sql.substr(from, to - from));
    };
    std::size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        if (isSpace(c)) {
            if (oneLine) *oneLine += (c == '\n' || c == '\r') ? ' ' : c;
            ++i;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            i = sql.find('\n', i);
            if (i == std::string_view::npos) i = sql.size();
            if (oneLine) *oneLine += ' ';
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            std::size_t end = sql.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            i = end + 2;
            if (oneLine) *oneLine += ' ';
        } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
            char close = c == '[' ? ']' : c;
            std::size_t j = i + 1;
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
            if (tokens) {
                tokens->push_back({c == '\'' ? Token::Kind::literal : Token::Kind::quotedName,
                                   sql.substr(i + 1, j - i - 1)});
            }
            emit(i, j + 1);
            i = j + 1;
        } else if (isIdentifierChar(c)) {
            std::size_t j = i;
            while (j < sql.size() && isIdentifierChar(sql[j])) ++j;
            if (tokens) tokens->push_back({Token::Kind::word, sql.substr(i, j - i)});
            emit(i, j);
            i = j;
        } else {
            if (tokens) tokens->push_back({Token::Kind::punctuation, sql.substr(i, 1)});
            emit(i, i + 1);
            ++i;
        }
    }
    return true;
}

bool named(const Token& token, std::string_view name) {
    if (token.kind != Token::Kind::word && token.kind != Token::Kind::quotedName) return false;
    return token.text.size() == name.size() &&
           std::equal(name.begin(), name.end(), token.text.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

bool isPunctuation(const Token& token, char c) {
    return token.kind == Token::Kind::punctuation && token.text[0] == c;
}

// Functions and statements that end a sqlite3 shell running in safe mode (or read and write
// files on the remote machine where safe mode is missing).
constexpr std::array forbiddenFunctions{"readfile", "writefile",      "edit",
                                        "editfile", "load_extension", "fts3_tokenizer",
                                        "zipfile",  "zipfile_cds"};

// A name before "(" is a table or column list, not a call, after these words; "ON" only in
// CREATE INDEX (elsewhere it starts a join condition, where calls are common).
bool namesTableBefore(const std::vector<Token>& tokens, std::size_t statementStart, std::size_t i) {
    if (i <= statementStart) return false;
    const Token& before = tokens[i - 1];
    if (isPunctuation(before, '.')) return true;
    if (before.kind != Token::Kind::word) return false;
    for (const char* word : {"table", "into", "exists", "references", "view", "with", "recursive"})
        if (named(before, word)) return true;
    if (named(before, "on") && named(tokens[statementStart], "create"))
        for (std::size_t j = statementStart; j < i; ++j)
            if (tokens[j].kind == Token::Kind::word && named(tokens[j], "index")) return true;
    return false;
}

std::optional<std::string> forbiddenUse(const std::vector<Token>& tokens) {
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (isPunctuation(tokens[i], ';')) start = i + 1;
        if (!isPunctuation(tokens[i + 1], '(') || namesTableBefore(tokens, start, i)) continue;
        for (const char* name : forbiddenFunctions)
            if (named(tokens[i], name)) return std::string(name) + "()";
    }
    bool statementStart = true;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (isPunctuation(tokens[i], ';')) {
            statementStart = true;
            continue;
        }
        if (!statementStart || tokens[i].kind != Token::Kind::word) {
            statementStart = false;
            continue;
        }
        statementStart = false;
        std::size_t at = i;
        if (named(tokens[at], "explain")) {
            ++at;
            if (at + 1 < tokens.size() && named(tokens[at], "query") &&
                named(tokens[at + 1], "plan"))
                at += 2;
        }
        if (at >= tokens.size()) break;
        if (named(tokens[at], "attach") && tokens[at].kind == Token::Kind::word) return "ATTACH";
        if (named(tokens[at], "vacuum") && tokens[at].kind == Token::Kind::word) {
            for (std::size_t j = at + 1; j < tokens.size() && !isPunctuation(tokens[j], ';'); ++j)
                if (tokens[j].kind == Token::Kind::word && named(tokens[j], "into"))
                    return "VACUUM INTO";
        }
    }
    return std::nullopt;
}

// A line the shell skips when no SQL is pending: white space, ";" and comments that end on
// the line.
bool isPlainWhite(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (isSpace(c) || c == ';') {
            ++i;
        } else if (line.substr(i, 2) == "--") {
            return true;
        } else if (line.substr(i, 2) == "/*") {
            auto end = line.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            i = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// "/" or "go" alone on a line ends the pending statement as ";" would.
bool isTerminatorLine(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i < line.size() && line[i] == '/') {
        ++i;
    } else if (i + 1 < line.size() && (line[i] == 'g' || line[i] == 'G') &&
               (line[i + 1] == 'o' || line[i + 1] == 'O')) {
        i += 2;
    } else {
        return false;
    }
    return isPlainWhite(line.substr(i));
}

// Pending text the shell forgets at the end of a line: white space and comments only (an
// unterminated block comment is still pending).
bool onlyWhiteAndComments(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isSpace(text[i])) continue;
        if (text.substr(i, 2) == "/*") {
            auto end = text.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            i = end + 1;
        } else if (text.substr(i, 2) == "--") {
            i = text.find('\n', i);
            if (i == std::string_view::npos) return true;
        } else {
            return false;
        }
    }
    return true;
}

bool complete(const std::string& sql) {
    return sqlite3_complete(sql.c_str()) != 0;
}

enum class Verdict { ok, dotCommand, incomplete };

// Follows the shell's reading of its input line by line and tells whether every line is
// read as SQL and nothing is left pending at the end.
Verdict followShell(std::string_view input) {
    std::string pending;
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (pending.empty()) {
            if (isPlainWhite(line)) continue;
            if (line.front() == '.' || line.front() == '#') return Verdict::dotCommand;
        }
        if (isTerminatorLine(line) && (pending.empty() || complete(pending + ";"))) line = ";";
        pending.append(line);
        pending += '\n';
        if (complete(pending) || onlyWhiteAndComments(pending)) pending.clear();
    }
    return pending.empty() ? Verdict::ok : Verdict::incomplete;
}

const char* const dotCommandRefusal =
    "a line starting with \".\" after a complete statement would run as a sqlite3 shell "
    "command, not as SQL";
const char* const incompleteRefusal =
    "the statement is incomplete (an unterminated string, quoted name, comment or trigger body)";

} // namespace

std::optional<std::string> singleLineSQL(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    if (!lex(sql, nullptr, &out)) return std::nullopt;
    return out;
}

ShellInput check(std::string_view sql) {
    ShellInput result;
    if (sql.find('\0') != std::string_view::npos) {
        result.refusal = "the statement contains a NUL character";
        return result;
    }
    // What the text was meant to do decides the message; the single-line form below is
    // what keeps the shell safe whatever this reading misses.
    if (followShell(text::prepareStatement(sql)) == Verdict::dotCommand) {
        result.refusal = dotCommandRefusal;
        return result;
    }
    std::vector<Token> tokens;
    std::string oneLine;
    oneLine.reserve(sql.size());
    if (!lex(sql, &tokens, &oneLine)) {
        result.refusal = incompleteRefusal;
        return result;
    }
    if (auto forbidden = forbiddenUse(tokens)) {
        result.refusal = *forbidden + " is not allowed through Quillhaven";
        return result;
    }
    result.text = text::prepareStatement(oneLine);
    switch (followShell(result.text)) {
    case Verdict::ok:
        break;
    case Verdict::dotCommand:
        result.refusal = dotCommandRefusal;
        break;
    case Verdict::incomplete:
        result.refusal = incompleteRefusal;
        break;
    }
    return result;
}

} // namespace quillhaven::ShellStatementGuard
