#include "translation/SQLRewriter.h"

#include "support/Text.h"
#include "translation/PgParser.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillhaven {
namespace {

// The statement's words in lower case, split at white space and commas, without the
// semicolons that end it.
std::vector<std::string> wordsOf(const std::string& sql) {
    std::string t = text::toLowerASCII(sql);
    std::vector<std::string> words;
    std::string word;
    for (char c : t) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == ',' ||
            c == ';') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            continue;
        }
        word += c;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// PostgreSQL's transaction modes that SQLite has anyway: every transaction is serializable
// and may write.
bool onlyCompatibleModes(std::span<const std::string> w) {
    for (std::size_t k = 0; k < w.size();) {
        if (k + 2 < w.size() && w[k] == "isolation" && w[k + 1] == "level") {
            k += 2;
            if (w[k] == "read" || w[k] == "repeatable")
                k += 2;
            else if (w[k] == "serializable")
                k += 1;
            else
                return false;
            continue;
        }
        if (k + 1 < w.size() && w[k] == "read" && w[k + 1] == "write") {
            k += 2;
            continue;
        }
        if (w[k] == "deferrable") {
            ++k;
            continue;
        }
        if (k + 1 < w.size() && w[k] == "not" && w[k + 1] == "deferrable") {
            k += 2;
            continue;
        }
        return false;
    }
    return true;
}

// BEGIN, START TRANSACTION, COMMIT, END, ROLLBACK and ABORT in PostgreSQL's spellings, as
// SQLite spells them; nothing for any other statement.
std::optional<std::string> transactionStatement(const std::string& sql) {
    if (sql.find_first_of("'\"/-") != std::string::npos) return std::nullopt;
    auto words = wordsOf(sql);
    if (words.empty()) return std::nullopt;
    std::span<const std::string> rest = std::span(words).subspan(1);
    auto noise = [](const std::string& word) { return word == "transaction" || word == "work"; };
    if (words[0] == "begin" ||
        (words[0] == "start" && rest.size() >= 1 && rest[0] == "transaction")) {
        std::string spelling = "BEGIN";
        if (words[0] == "start") {
            rest = rest.subspan(1);
        } else if (!rest.empty() &&
                   (rest[0] == "deferred" || rest[0] == "immediate" || rest[0] == "exclusive")) {
            spelling += " " + text::toUpperASCII(rest[0]);
            rest = rest.subspan(1);
            if (!rest.empty() && rest[0] == "transaction") rest = rest.subspan(1);
            if (rest.empty()) return spelling;
            return std::nullopt;
        } else if (!rest.empty() && noise(rest[0])) {
            rest = rest.subspan(1);
        }
        if (onlyCompatibleModes(rest)) return spelling;
        return std::nullopt;
    }
    bool commit = words[0] == "commit" || words[0] == "end";
    bool rollback = words[0] == "rollback" || words[0] == "abort";
    if (!commit && !rollback) return std::nullopt;
    if (!rest.empty() && noise(rest[0])) rest = rest.subspan(1);
    if (rest.size() == 3 && rest[0] == "and" && rest[1] == "no" && rest[2] == "chain")
        rest = rest.subspan(3);
    if (!rest.empty()) return std::nullopt;
    return commit ? "COMMIT" : "ROLLBACK";
}

// The rules on PostgreSQL's own tokens, for text its grammar reads: literals (E'' and $$
// strings too), quoted names and comments are single tokens, so no rule reaches inside them.
class TokenRewrite {
public:
    TokenRewrite(const std::string& sql, std::vector<pgparse::Token> tokens)
        : sql_(sql), tokens_(std::move(tokens)) {
        // Comments are kept in the text but are not neighbours of anything.
        std::erase_if(tokens_, [](const pgparse::Token& t) {
            return t.kind == pgparse::Token::Kind::comment;
        });
    }

    std::string run() {
        for (std::size_t k = 0; k < tokens_.size(); ++k) {
            if (cast(k) || schemaPrefix(k) || defaultValue(k) || asTable(k) || quoteIdent(k))
                continue;
            renamed(k);
        }
        std::string out;
        std::size_t copied = 0;
        std::sort(edits_.begin(), edits_.end(),
                  [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
        for (const auto& e : edits_) {
            if (e.begin < copied) continue; // overlapping edits: the first one stands
            out.append(sql_, copied, e.begin - copied);
            out += e.text;
            copied = e.end;
        }
        out.append(sql_, copied);
        return out;
    }

private:
    struct Edit {
        std::size_t begin, end;
        std::string text;
    };

    std::string_view textOf(std::size_t k) const {
        const auto& t = tokens_[k];
        return std::string_view(sql_).substr(t.begin, t.end - t.begin);
    }
    std::string lowerOf(std::size_t k) const { return text::toLowerASCII(textOf(k)); }
    bool is(std::size_t k, std::string_view lower) const {
        return k < tokens_.size() && tokens_[k].kind != pgparse::Token::Kind::string &&
               tokens_[k].kind != pgparse::Token::Kind::quotedIdentifier && lowerOf(k) == lower;
    }
    bool isWord(std::size_t k) const {
        using Kind = pgparse::Token::Kind;
        return k < tokens_.size() &&
               (tokens_[k].kind == Kind::identifier || tokens_[k].kind == Kind::keyword ||
                tokens_[k].kind == Kind::quotedIdentifier);
    }
    // The token after a bracket that `k` opens ("(" or "["), or the end when it is unclosed.
    std::size_t afterClosing(std::size_t k) const {
        std::string_view open = textOf(k), close = open == "(" ? ")" : "]";
        int depth = 0;
        for (std::size_t j = k; j < tokens_.size(); ++j) {
            if (textOf(j) == open) ++depth;
            if (textOf(j) == close && --depth == 0) return j + 1;
        }
        return tokens_.size();
    }
    void replace(std::size_t first, std::size_t last, std::string text) {
        edits_.push_back({tokens_[first].begin, tokens_[last].end, std::move(text)});
    }
    // The white space after token `k` up to the next token, as one edit with the tokens.
    std::size_t nextBegin(std::size_t k) const {
        return k + 1 < tokens_.size() ? tokens_[k + 1].begin : tokens_[k].end;
    }

    // public.name and "public".name lose the schema, the dot and the space around it.
    bool schemaPrefix(std::size_t k) {
        bool quoted = tokens_[k].kind == pgparse::Token::Kind::quotedIdentifier;
        if (!(quoted ? textOf(k) == "\"public\"" : is(k, "public")) || !is(k + 1, ".") ||
            k + 2 >= tokens_.size())
            return false;
        edits_.push_back({tokens_[k].begin, tokens_[k + 2].begin, ""});
        return true;
    }

    // x::type loses the two colons and the whole type name: several words (double
    // precision, timestamp with time zone), a schema, a modifier in brackets, array marks.
    bool cast(std::size_t& k) {
        if (textOf(k) != "::" || !isWord(k + 1)) return false;
        std::size_t j = k + 1;
        std::string first = lowerOf(j);
        ++j;
        if (is(j, ".") && isWord(j + 1)) {
            first = lowerOf(j + 1);
            j += 2;
        }
        if (first == "double" && is(j, "precision")) ++j;
        if ((first == "character" || first == "char" || first == "bit" || first == "national") &&
            is(j, "varying"))
            ++j;
        if (first == "national" && (is(j, "character") || is(j, "char"))) {
            ++j;
            if (is(j, "varying")) ++j;
        }
        if ((first == "timestamp" || first == "time") && (is(j, "with") || is(j, "without")) &&
            is(j + 1, "time") && is(j + 2, "zone"))
            j += 3;
        if (is(j, "(")) j = afterClosing(j);
        while (is(j, "[")) j = afterClosing(j);
        edits_.push_back({tokens_[k].begin, tokens_[j - 1].end, ""});
        k = j - 1;
        return true;
    }

    // DEFAULT alone between "(" or "," and "," or ")" is the value NULL.
    bool defaultValue(std::size_t k) {
        if (!is(k, "default") || k == 0 || !(is(k - 1, "(") || is(k - 1, ",")) ||
            !(is(k + 1, ",") || is(k + 1, ")")))
            return false;
        edits_.push_back({tokens_[k - 1].end, tokens_[k + 1].begin, " NULL"});
        return true;
    }

    // CREATE TABLE t2 AS TABLE t1 reads t1 whole.
    bool asTable(std::size_t k) {
        if (!is(k, "as") || !is(k + 1, "table") || k + 2 >= tokens_.size()) return false;
        edits_.push_back({tokens_[k].begin, tokens_[k + 2].begin, "AS SELECT * FROM "});
        return true;
    }

    // quote_ident(x) is x.
    bool quoteIdent(std::size_t k) {
        if (!is(k, "quote_ident") || !is(k + 1, "(")) return false;
        std::size_t after = afterClosing(k + 1);
        if (after > tokens_.size() || !is(after - 1, ")") || after - 1 == k + 1) return false;
        edits_.push_back({tokens_[k].begin, tokens_[k + 1].end, ""});
        edits_.push_back({tokens_[after - 1].begin, tokens_[after - 1].end, ""});
        return true;
    }

    // PostgreSQL's names SQLite spells otherwise: string_agg, ILIKE (SQLite's LIKE ignores
    // the case of ASCII letters), now(), true and false (numbers in any SQLite version).
    bool renamed(std::size_t k) {
        using Kind = pgparse::Token::Kind;
        auto kind = tokens_[k].kind;
        if (kind != Kind::identifier && kind != Kind::keyword) return false;
        std::string word = lowerOf(k);
        bool upper = !textOf(k).empty() && std::isupper(static_cast<unsigned char>(textOf(k)[0]));
        if (word == "string_agg" && is(k + 1, "(")) {
            replace(k, k, upper ? "GROUP_CONCAT" : "group_concat");
            return true;
        }
        if (word == "ilike" && kind == Kind::keyword) {
            replace(k, k, upper ? "LIKE" : "like");
            return true;
        }
        if (word == "now" && is(k + 1, "(") && is(k + 2, ")")) {
            replace(k, k + 2, "CURRENT_TIMESTAMP");
            return true;
        }
        if ((word == "true" || word == "false") && kind == Kind::keyword) {
            replace(k, k, word == "true" ? "1" : "0");
            return true;
        }
        return false;
    }

    const std::string& sql_;
    std::vector<pgparse::Token> tokens_;
    std::vector<Edit> edits_;
};

// Whether any rule could apply: each needs one of these texts (in any letter case), so a
// statement without them, most of the user's own, skips the parser.
bool mayNeedRewrite(std::string_view sql) {
    static constexpr std::string_view needles[] = {"::",          "public",     "default", "table",
                                                   "quote_ident", "string_agg", "ilike",   "now",
                                                   "true",        "false"};
    std::string lower = text::toLowerASCII(sql);
    for (auto needle : needles)
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

std::string rewrite(const std::string& sql) {
    if (auto statement = transactionStatement(sql)) return *statement;
    // Text PostgreSQL's grammar reads is rewritten on its tokens; anything else is SQLite's
    // own syntax and passes as written.
    if (!mayNeedRewrite(sql)) return sql;
    if (!pgparse::parses(sql)) return sql;
    auto tokens = pgparse::scan(sql);
    if (!tokens) return sql;
    return TokenRewrite(sql, std::move(*tokens)).run();
}

} // namespace

std::string rewriteForSQLite(const std::string& sql) {
    try {
        return rewrite(sql);
    } catch (...) {
        // A rule that cannot run leaves the statement as the client wrote it.
        return sql;
    }
}

} // namespace quillhaven
