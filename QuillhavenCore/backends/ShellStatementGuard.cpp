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

// Splits SQL the way SQLite's tokenizer does, hands each token to onToken and writes the
// single-line form to oneLine. Returns false when a literal, quoted name or block comment
// does not end. Linear in the text and holds no token list, so a statement of any size
// costs one copy.
template <class OnToken> bool lex(std::string_view sql, OnToken&& onToken, std::string& oneLine) {
    auto emit = [&](std::size_t from, std::size_t to) {
        oneLine.append(sql.substr(from, to - from));
    };
    std::size_t i = 0;
    while (i < sql.size()) {
        char c = sql[i];
        if (isSpace(c)) {
            oneLine += (c == '\n' || c == '\r') ? ' ' : c;
            ++i;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            i = sql.find('\n', i);
            if (i == std::string_view::npos) i = sql.size();
            oneLine += ' ';
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            std::size_t end = sql.find("*/", i + 2);
            if (end == std::string_view::npos) return false;
            i = end + 2;
            oneLine += ' ';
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
            onToken(Token{c == '\'' ? Token::Kind::literal : Token::Kind::quotedName,
                          sql.substr(i + 1, j - i - 1)});
            emit(i, j + 1);
            i = j + 1;
        } else if (isIdentifierChar(c)) {
            std::size_t j = i;
            while (j < sql.size() && isIdentifierChar(sql[j])) ++j;
            onToken(Token{Token::Kind::word, sql.substr(i, j - i)});
            emit(i, j);
            i = j;
        } else {
            onToken(Token{Token::Kind::punctuation, sql.substr(i, 1)});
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

bool isWord(const Token& token, std::string_view name) {
    return token.kind == Token::Kind::word && named(token, name);
}

bool isPunctuation(const Token& token, char c) {
    return token.kind == Token::Kind::punctuation && token.text[0] == c;
}

// Functions and statements that end a sqlite3 shell running in safe mode (or read and write
// files on the remote machine where safe mode is missing).
constexpr std::array forbiddenFunctions{"readfile", "writefile",      "edit",
                                        "editfile", "load_extension", "fts3_tokenizer",
                                        "zipfile",  "zipfile_cds"};

// Watches the token stream for a forbidden function call, an ATTACH or a VACUUM INTO, one
// token at a time.
class ForbiddenUse {
public:
    std::optional<std::string> found;

    void feed(const Token& token) {
        if (found) return;
        if (candidate_ && isPunctuation(token, '(')) {
            found = std::string(candidate_) + "()";
            return;
        }
        candidate_ = nullptr;
        if (isPunctuation(token, ';')) {
            *this = ForbiddenUse();
            return;
        }
        if (token.kind == Token::Kind::word) {
            ++words_;
            if (!leadKnown_) {
                lead(token);
            } else if (vacuum_ && isWord(token, "into")) {
                found = "VACUUM INTO";
                return;
            }
            if (words_ == 1 && isWord(token, "create")) create_ = true;
            if (isWord(token, "index")) index_ = true;
        } else {
            leadKnown_ = true; // a statement that starts otherwise is no ATTACH or VACUUM
        }
        if (!namesTable())
            for (const char* name : forbiddenFunctions)
                if (named(token, name)) candidate_ = name;
        previous_ = token;
    }

private:
    // The statement's leading keyword, after EXPLAIN [QUERY PLAN].
    void lead(const Token& token) {
        if (words_ == 1 && isWord(token, "explain")) return;
        if (words_ == 2 && previous_ && isWord(*previous_, "explain") && isWord(token, "query"))
            return;
        if (words_ == 3 && previous_ && isWord(*previous_, "query") && isWord(token, "plan"))
            return;
        leadKnown_ = true;
        if (isWord(token, "attach")) found = "ATTACH";
        if (isWord(token, "vacuum")) vacuum_ = true;
    }

    // A name before "(" is a table or column list, not a call, after these words; "ON" only
    // in CREATE INDEX (elsewhere it starts a join condition, where calls are common).
    bool namesTable() const {
        if (!previous_) return false;
        if (isPunctuation(*previous_, '.')) return true;
        if (previous_->kind != Token::Kind::word) return false;
        for (const char* word :
             {"table", "into", "exists", "references", "view", "with", "recursive"})
            if (named(*previous_, word)) return true;
        return create_ && index_ && named(*previous_, "on");
    }

    const char* candidate_ = nullptr;
    std::optional<Token> previous_;
    int words_ = 0;
    bool leadKnown_ = false, vacuum_ = false, create_ = false, index_ = false;
};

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

// Reading the text as the shell would costs a sqlite3_complete() per line over everything
// pending: only small texts are read that way, and only to word the refusal of what was
// meant as a shell command. The single-line form is safe whatever its size.
constexpr std::size_t maxLineByLineReading = 64 << 10;

// Ends the statement with exactly one ";" and a line feed, in place (as prepareStatement).
void endStatement(std::string& text) {
    std::size_t first = 0;
    while (first < text.size() && isSpace(text[first])) ++first;
    text.erase(0, first);
    while (!text.empty() && (text.back() == ';' || text.back() == ' ' || text.back() == '\t' ||
                             text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    text += ";\n";
}

} // namespace

std::optional<std::string> singleLineSQL(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    if (!lex(
            sql, [](const Token&) {}, out))
        return std::nullopt;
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
    if (sql.size() <= maxLineByLineReading && followShell(sql) == Verdict::dotCommand) {
        result.refusal = dotCommandRefusal;
        return result;
    }
    ForbiddenUse forbidden;
    std::string& text = result.text;
    text.reserve(sql.size() + 2);
    if (!lex(
            sql, [&](const Token& token) { forbidden.feed(token); }, text)) {
        text.clear();
        result.refusal = incompleteRefusal;
        return result;
    }
    if (forbidden.found) {
        text.clear();
        result.refusal = *forbidden.found + " is not allowed through Quillhaven";
        return result;
    }
    endStatement(text);
    // Second wall. Every line break left is inside a literal, where the shell is always
    // mid-statement, so the shell reads the text as SQL when its first line does not start
    // a command and the whole is one complete statement list.
    if (text.front() == '.' || text.front() == '#') {
        result.refusal = dotCommandRefusal;
    } else if (!complete(text)) {
        result.refusal = incompleteRefusal;
    }
    if (result.refusal) text.clear();
    return result;
}

} // namespace quillhaven::ShellStatementGuard
