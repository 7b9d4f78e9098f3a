#include "backends/ShellStatementGuard.h"

#include "backends/ShellAllowList.h"
#include "model/ShellPragmas.h"
#include "support/SQLiteTokens.h"
#include "support/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sqlite3.h>
#include <utility>
#include <vector>

namespace quillhaven::ShellStatementGuard {
namespace {

using sqlitetokens::isPunctuation;
using sqlitetokens::isSpace;
using sqlitetokens::isWord;
using sqlitetokens::named;
using sqlitetokens::Token;

std::string lowerName(std::string_view sql, const Token& token) {
    std::string name(sqlitetokens::inner(sql, token));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

bool isNameToken(const Token& token) {
    return token.kind == Token::Kind::word || token.kind == Token::Kind::quotedName;
}

// Bytes the shell's line reading may not pass on as they are: it drops a carriage return
// before a line feed, and a terminal in between would act on the other controls. Tab and
// line feed arrive unchanged.
bool isFragile(char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n') || u == 0x7f;
}

// A string literal holding fragile bytes, written as an expression that yields exactly its
// text: the plain runs stay quoted, the rest (line feeds too, so the whole stays on one
// line) is spelled with char(), all in parentheses so that it stands wherever SQLite accepts
// an expression (a DEFAULT needs them).
void spellLiteral(std::string_view quoted, std::string& out) {
    auto isFragile = [](char c) { return c == '\n' || ShellStatementGuard::isFragile(c); };
    std::string_view text = quoted.substr(1, quoted.size() - 2);
    out += '(';
    bool first = true;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!first) out += "||";
        first = false;
        std::size_t j = i;
        if (isFragile(text[i])) {
            out += "char(";
            for (; j < text.size() && isFragile(text[j]); ++j) {
                if (j > i) out += ',';
                out += std::to_string(static_cast<unsigned char>(text[j]));
            }
            out += ')';
        } else {
            while (j < text.size() && !isFragile(text[j])) ++j;
            out += '\'';
            out.append(text.substr(i, j - i)); // a doubled quote never holds a fragile byte
            out += '\'';
        }
        i = j;
    }
    if (first) out += "''";
    out += ')';
}

// Splits SQL the way SQLite's tokenizer does, hands each token other than space and
// comments to onToken and writes the single-line form to oneLine (literals with fragile
// bytes spelled out when `spell`). Returns false when a literal, quoted name or block
// comment does not end.
template <class OnToken>
bool lex(std::string_view sql, OnToken&& onToken, std::string& oneLine, bool spell) {
    return sqlitetokens::scan(sql, [&](const Token& token) {
        std::string_view text = sql.substr(token.begin, token.end - token.begin);
        switch (token.kind) {
        case Token::Kind::space:
            for (char c : text) oneLine += (c == '\n' || c == '\r') ? ' ' : c;
            return;
        case Token::Kind::comment:
            oneLine += ' ';
            return;
        case Token::Kind::literal:
            if (spell && std::any_of(text.begin(), text.end(), isFragile)) {
                spellLiteral(text, oneLine);
                break;
            }
            oneLine.append(text);
            break;
        default:
            oneLine.append(text);
        }
        onToken(token);
    });
}

bool isKeyword(std::string_view sql, const Token& token) {
    if (token.kind != Token::Kind::word) return false;
    return sqlite3_keyword_check(sql.data() + token.begin,
                                 static_cast<int>(token.end - token.begin)) != 0;
}

// Keywords that are also the names of functions: "replace(" and "like(" are calls.
bool isCallableKeyword(std::string_view sql, const Token& token) {
    for (const char* name : {"replace", "like", "glob", "regexp", "match", "if"})
        if (isWord(sql, token, name)) return true;
    return false;
}

// Follows a statement's tokens and finds the first use of something not allowed through
// the shell: a function or table-valued function not on the allow-list, a table the shell
// makes up from files, a PRAGMA that is not listed or that sets, a virtual table module not
// listed, ATTACH, VACUUM INTO. A name followed by "(" is a call unless what comes before
// makes it a table, column list, type or CTE name; each name is judged when the token after
// it is known.
class UseCheck {
public:
    explicit UseCheck(std::string_view sql) : sql_(sql) {}

    std::optional<std::string> found;

    void feed(const Token& token) {
        if (found) return;
        judgeHeld(&token);
        if (found) return;
        advance(token);
    }

    void finish() {
        if (found) return;
        judgeHeld(nullptr);
        endStatement();
    }

private:
    struct Level {
        bool inFrom = false;     // a FROM list: "," goes on to the next table
        bool inWith = false;     // a WITH list: "," goes on to the next CTE
        bool columnList = false; // CREATE TABLE's column definitions
    };

    bool word(const Token& t, const char* name) const { return isWord(sql_, t, name); }
    bool punct(const Token& t, char c) const { return isPunctuation(sql_, t, c); }
    const Token* back(std::size_t k) const { return k < count_ ? &recent_[k] : nullptr; }
    Level& level() { return levels_.back(); }

    void refuse(std::string what) {
        found = std::move(what) + " is not allowed through Quillhaven";
    }

    // Judges the last token seen as a name, now that the one after it (or the end) is known.
    void judgeHeld(const Token* next) {
        const Token* held = back(0);
        if (!held || pragma_) return;
        bool call = next && punct(*next, '(');
        if (held->kind == Token::Kind::literal) {
            // A literal stands for a name only in FROM (SQLite reads 'fsdir'('/') there).
            const Token* before = back(1);
            bool tablePosition =
                before && (word(*before, "from") || word(*before, "join") || punct(*before, '.') ||
                           (punct(*before, ',') && level().inFrom));
            if (call && !isCall()) return;
            if (call) {
                checkCall(*held);
            } else if (tablePosition && ShellAllowList::refusesTable(lowerName(sql_, *held))) {
                refuse(lowerName(sql_, *held));
            }
            return;
        }
        if (!isNameToken(*held)) return;
        const Token* before = back(1);
        if (virtual_ && before && word(*before, "using")) {
            if (!ShellAllowList::allowsModule(lowerName(sql_, *held)))
                refuse(lowerName(sql_, *held));
            return;
        }
        if (call) {
            if (isCall()) checkCall(*held);
            return;
        }
        if (mayNameTable(*held) && ShellAllowList::refusesTable(lowerName(sql_, *held)))
            refuse(lowerName(sql_, *held));
    }

    // Every refused table name starts with one of these letters: most words (numbers,
    // columns) are passed over without a copy.
    bool mayNameTable(const Token& token) const {
        std::string_view text = sqlitetokens::inner(sql_, token);
        if (text.size() < 5) return false;
        char first = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        return first == 'f' || first == 'p' || first == 's' || first == 'z';
    }

    void checkCall(const Token& name) {
        std::string lower = lowerName(sql_, name);
        if (!ShellAllowList::allowsFunction(lower)) refuse(lower + "()");
    }

    // Whether the held name, followed by "(", calls a function.
    bool isCall() {
        const Token& name = *back(0);
        // The word before the name, before "schema." when it is qualified.
        std::size_t at = 1;
        if (back(1) && punct(*back(1), '.')) at = 3;
        const Token* context = back(at);
        if (createTable_ && context && (word(*context, "table") || word(*context, "exists")))
            columnListNext_ = true;
        if (isKeyword(sql_, name) && !isCallableKeyword(sql_, name)) return false;
        if (!context) return true;
        if (punct(*context, ',')) return !level().inWith;           // the next CTE of a WITH list
        if (context->kind == Token::Kind::quotedName) return false; // a column's type
        if (context->kind != Token::Kind::word) return true;
        if (!isKeyword(sql_, *context)) return false; // a column's type: "a varchar(10)"
        for (const char* word :
             {"table", "into", "exists", "references", "view", "as", "recursive", "with"})
            if (named(sql_, *context, word)) return false;
        if (createIndex_ && word(*context, "on")) return false;
        // A column named by a keyword, then its type: "key varchar(10)".
        const Token* beforeContext = back(at + 1);
        if (beforeContext &&
            ((level().columnList && (punct(*beforeContext, '(') || punct(*beforeContext, ','))) ||
             word(*beforeContext, "column") || word(*beforeContext, "add")))
            return false;
        return true;
    }

    void advance(const Token& token) {
        if (punct(token, ';') && levels_.size() == 1) {
            endStatement();
            if (!found) *this = UseCheck(sql_);
            return;
        }
        if (pragma_) {
            if (pragmaTokens_.size() < 64)
                pragmaTokens_.push_back(token);
            else
                refuse("this PRAGMA");
        } else if (punct(token, '(')) {
            levels_.push_back(Level{false, false, std::exchange(columnListNext_, false)});
        } else if (punct(token, ')')) {
            if (levels_.size() > 1) levels_.pop_back();
        } else if (token.kind == Token::Kind::word) {
            lead(token);
            Level& l = level();
            if (word(token, "from") || word(token, "join")) l.inFrom = true;
            for (const char* word :
                 {"where", "group", "order", "having", "limit", "window", "union", "except",
                  "intersect", "on", "using", "set", "select", "values", "returning"})
                if (named(sql_, token, word)) l.inFrom = false;
            if (word(token, "with")) l.inWith = true;
            for (const char* word : {"select", "values", "insert", "update", "delete", "replace"})
                if (named(sql_, token, word)) l.inWith = false;
        }
        recent_[3] = recent_[2];
        recent_[2] = recent_[1];
        recent_[1] = recent_[0];
        recent_[0] = token;
        if (count_ < recent_.size()) ++count_;
    }

    // The statement's leading words, after EXPLAIN [QUERY PLAN].
    void lead(const Token& token) {
        ++words_;
        if (leadDone_) {
            if (vacuum_ && word(token, "into")) refuse("VACUUM INTO");
            if (create_ && words_ <= 4) {
                if (word(token, "index")) createIndex_ = true;
                if (word(token, "virtual")) virtual_ = true;
                if (word(token, "table") && !virtual_) createTable_ = true;
            }
            return;
        }
        if (explained_ == 0 && word(token, "explain")) {
            explained_ = 1;
            return;
        }
        if (explained_ == 1 && word(token, "query")) {
            explained_ = 2;
            return;
        }
        if (explained_ == 2 && word(token, "plan")) {
            explained_ = 3;
            return;
        }
        leadDone_ = true;
        words_ = 1;
        if (word(token, "attach")) refuse("ATTACH");
        if (word(token, "vacuum")) vacuum_ = true;
        if (word(token, "create")) create_ = true;
        if (word(token, "pragma")) pragma_ = true;
    }

    // PRAGMA [schema.]name [= value | (value)]
    void endStatement() {
        if (found || !pragma_) return;
        std::size_t at = 0;
        auto& t = pragmaTokens_;
        if (t.size() >= 2 && punct(t[1], '.')) at = 2;
        if (at >= t.size() || !isNameToken(t[at])) return; // SQLite reports the mistake
        std::string name = lowerName(sql_, t[at]);
        const ShellPragmas::Rule* rule = ShellPragmas::find(name);
        if (!rule) {
            refuse("PRAGMA " + name);
            return;
        }
        if (at + 1 >= t.size() || rule->settable) return;
        if (rule->takesArgument && punct(t[at + 1], '(')) return;
        refuse("setting PRAGMA " + name);
    }

    std::string_view sql_;
    std::array<Token, 4> recent_{}; // the last tokens, newest first
    std::size_t count_ = 0;
    std::vector<Level> levels_{Level{}};
    std::vector<Token> pragmaTokens_;
    int words_ = 0, explained_ = 0;
    bool leadDone_ = false, vacuum_ = false, create_ = false, createIndex_ = false,
         createTable_ = false, virtual_ = false, pragma_ = false, columnListNext_ = false;
};

// A quoted name the shell would receive changed: no expression can stand for a name.
bool holdsLostBytes(std::string_view sql, const Token& token) {
    return token.kind == Token::Kind::quotedName &&
           sqlitetokens::inner(sql, token).find("\r\n") != std::string_view::npos;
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
const char* const lostNameRefusal =
    "a quoted name holding a carriage return before a line feed cannot reach the sqlite3 "
    "shell unchanged";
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
            sql, [](const Token&) {}, out, false))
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
    UseCheck uses(sql);
    bool lostBytes = false;
    std::string& text = result.text;
    text.reserve(sql.size() + 2);
    if (!lex(
            sql,
            [&](const Token& token) {
                uses.feed(token);
                lostBytes = lostBytes || holdsLostBytes(sql, token);
            },
            text, true)) {
        text.clear();
        result.refusal = incompleteRefusal;
        return result;
    }
    uses.finish();
    if (uses.found || lostBytes) {
        text.clear();
        result.refusal = uses.found ? *uses.found : lostNameRefusal;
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
