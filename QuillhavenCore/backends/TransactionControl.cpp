/*
 * Splits SQL text into statements at each ";" that lies outside literals, quoted names and
 * comments, and reads each statement's leading words. verbsOf sorts each statement by its first
 * words into a transaction verb or other, and mayChangeTransaction tells whether any of them is
 * not other. tokensOf gives each statement as a list of lowercased words and names, one "'" per
 * literal, and single punctuation characters. skipQuoted is the scanner both share, and an
 * unterminated literal or comment runs to the end of the text.
 */
#include "backends/TransactionControl.h"

#include <cctype>
#include <string>

namespace quillhaven::TransactionControl {
namespace {

// Bytes from 0x80 up count as word characters, so a UTF-8 name stays one word.
bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// The end of the literal, quoted name or comment that starts at i, or i when none does.
std::size_t skipQuoted(std::string_view s, std::size_t i) {
    char c = s[i];
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
        std::size_t end = s.find('\n', i);
        return end == std::string_view::npos ? s.size() : end + 1;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        std::size_t end = s.find("*/", i + 2);
        return end == std::string_view::npos ? s.size() : end + 2;
    }
    // The closing character is the quote itself, "]" for "[", or NUL when nothing quoted starts at
    // i.
    char close = c == '\'' || c == '"' || c == '`' ? c : c == '[' ? ']' : '\0';
    if (!close) return i;
    for (std::size_t k = i + 1; k < s.size(); ++k) {
        if (s[k] != close) continue;
        // Only quotes double; inside brackets the first "]" ends the name.
        if (close != ']' && k + 1 < s.size() && s[k + 1] == close) {
            ++k; // a doubled quote stands for itself
            continue;
        }
        return k + 1;
    }
    return s.size();
}

Verb verbOf(const std::vector<std::string>& words) {
    if (words.empty()) return Verb::other;
    const std::string& first = words[0];
    if (first == "begin") return Verb::begin;
    if (first == "commit" || first == "end") return Verb::commit;
    if (first == "savepoint") return Verb::savepoint;
    if (first == "release") return Verb::release;
    if (first == "rollback") {
        // With k below 3 only the second and third words are looked at, so both "rollback to x"
        // and "rollback transaction to x" are rollbackTo.
        for (std::size_t k = 1; k < words.size() && k < 3; ++k)
            if (words[k] == "to") return Verb::rollbackTo;
        return Verb::rollback;
    }
    return Verb::other;
}

} // namespace

std::vector<Verb> verbsOf(std::string_view sql) {
    std::vector<Verb> verbs;
    std::vector<std::string> words; // the first few words of the current statement
    bool any = false;
    auto endStatement = [&] {
        if (any) verbs.push_back(verbOf(words));
        words.clear();
        any = false;
    };
    for (std::size_t i = 0; i < sql.size();) {
        char c = sql[i];
        if (c == ';') {
            endStatement();
            ++i;
            continue;
        }
        // An end past i with c being "-" or "/" can only be a comment, since a lone "-" or "/"
        // returns i.
        if (std::size_t end = skipQuoted(sql, i); end != i) {
            if (c != '-' && c != '/') any = true; // a comment alone is no statement
            // The empty word keeps its place, so a quoted "begin" or a "(" before begin makes
            // verbOf see no verb.
            words.emplace_back();                 // a quoted word is no keyword
            i = end;
            continue;
        }
        if (isWordChar(c)) {
            std::size_t end = i;
            while (end < sql.size() && isWordChar(sql[end])) ++end;
            // Three words are all verbOf needs; later words only mark the statement as non-empty.
            if (words.size() < 3) {
                std::string word(sql.substr(i, end - i));
                for (char& ch : word)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                words.push_back(std::move(word));
            }
            any = true;
            i = end;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c))) {
            any = true;
            if (words.size() < 3) words.emplace_back();
        }
        ++i;
    }
    endStatement();
    return verbs;
}

bool mayChangeTransaction(const std::vector<Verb>& verbs) {
    for (Verb verb : verbs)
        if (verb != Verb::other) return true;
    return false;
}

std::vector<std::vector<std::string>> tokensOf(std::string_view sql) {
    // Starts with one empty statement and opens a new one only after a non-empty one, so ";;" adds
    // nothing; the last empty one is dropped at the end.
    std::vector<std::vector<std::string>> statements(1);
    auto lower = [](std::string_view text) {
        std::string word(text);
        for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return word;
    };
    for (std::size_t i = 0; i < sql.size();) {
        char c = sql[i];
        if (c == ';') {
            if (!statements.back().empty()) statements.emplace_back();
            ++i;
            continue;
        }
        if (std::size_t end = skipQuoted(sql, i); end != i) {
            // A string literal becomes a lone "'", so its content never appears among the tokens.
            if (c == '\'') {
                statements.back().emplace_back("'");
            } else if (c != '-' && c != '/') {
                // The name inside its quotes, a doubled quote standing for itself.
                std::string name;
                char close = c == '[' ? ']' : c;
                // The closing quote is left out only when present; an unterminated name keeps
                // everything to the end.
                std::size_t last = end > i + 1 && sql[end - 1] == close ? end - 1 : end;
                for (std::size_t k = i + 1; k < last; ++k) {
                    name += sql[k];
                    // Skips the second of a doubled quote: "a""b" gives a"b.
                    if (sql[k] == close && close != ']' && k + 1 < last) ++k;
                }
                statements.back().push_back(lower(name));
            }
            i = end;
            continue;
        }
        if (isWordChar(c)) {
            std::size_t end = i;
            while (end < sql.size() && isWordChar(sql[end])) ++end;
            // A blob literal (x'..') is one literal, not the word x.
            if (end == i + 1 && (c == 'x' || c == 'X') && end < sql.size() && sql[end] == '\'') {
                statements.back().emplace_back("'");
                i = skipQuoted(sql, end);
                continue;
            }
            statements.back().push_back(lower(sql.substr(i, end - i)));
            i = end;
            continue;
        }
        // Each other non-space character is a token of its own, such as "=" or "(".
        if (!std::isspace(static_cast<unsigned char>(c))) statements.back().emplace_back(1, c);
        ++i;
    }
    if (statements.back().empty()) statements.pop_back();
    return statements;
}

} // namespace quillhaven::TransactionControl
