/*
 * Recognises PREPARE, EXECUTE and DEALLOCATE text without running it. Reader is a cursor over the
 * SQL that skips whitespace and comments before each token. read tries the three grammars in turn
 * on one cursor. A failed Reader step leaves the cursor where it was, apart from the skipped
 * space. Copies of a Reader serve as lookahead: one is advanced and assigned back only when an
 * optional word matched.
 */
#include "frontend/PreparedCommand.h"

#include "frontend/BindParameters.h"
#include "support/Text.h"

#include <cctype>

namespace quillhaven {
namespace {

// Bytes of 0x80 and above count as word bytes, so UTF-8 letters stay inside a word.
bool isWordByte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

class Reader {
public:
    explicit Reader(std::string_view sql) : s_(sql) {}

    void space() {
        for (;;) {
            while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
            // Comments are skipped through SQLText::endOfQuotedOrComment; an end that does not
            // move past the cursor stops the skip, so the loop cannot stall.
            if (s_.substr(at_, 2) == "--" || s_.substr(at_, 2) == "/*") {
                std::size_t end = SQLText::endOfQuotedOrComment(s_, at_);
                if (end <= at_) return;
                at_ = end;
                continue;
            }
            return;
        }
    }
    // The next word when it is `word` (any case), consumed.
    bool keyword(std::string_view word) {
        space();
        std::size_t end = at_;
        while (end < s_.size() && isWordByte(s_[end])) ++end;
        // The whole word is compared, so "prepared" never matches "prepare"; `word` must be given
        // in lower case.
        if (text::toLowerASCII(s_.substr(at_, end - at_)) != word) return false;
        at_ = end;
        return true;
    }
    // An identifier: folded to lower case, or as quoted.
    std::optional<std::string> name() {
        space();
        if (at_ < s_.size() && s_[at_] == '"') {
            std::string out;
            for (std::size_t i = at_ + 1; i < s_.size(); ++i) {
                if (s_[i] != '"') {
                    out += s_[i];
                    continue;
                }
                // A doubled quote inside a quoted name stands for one quote: "a""b" gives a"b.
                if (i + 1 < s_.size() && s_[i + 1] == '"') {
                    out += '"';
                    ++i;
                    continue;
                }
                at_ = i + 1;
                return out;
            }
            // An unclosed quote yields nothing and leaves the cursor on the quote.
            return std::nullopt;
        }
        std::size_t end = at_;
        while (end < s_.size() && isWordByte(s_[end])) ++end;
        // An empty word, or one starting with a digit, is not a name.
        if (end == at_ || std::isdigit(static_cast<unsigned char>(s_[at_]))) return std::nullopt;
        std::string out = text::toLowerASCII(s_.substr(at_, end - at_));
        at_ = end;
        return out;
    }
    bool punctuation(char c) {
        space();
        if (at_ >= s_.size() || s_[at_] != c) return false;
        ++at_;
        return true;
    }
    // A parenthesised list split at its top-level commas (the "(" already read); nothing
    // when it does not close.
    std::optional<std::vector<std::string>> list() {
        std::vector<std::string> items;
        int depth = 0;
        std::size_t start = at_;
        for (std::size_t i = at_; i < s_.size();) {
            // Quoted text and comments are skipped whole, so a comma or parenthesis inside them
            // neither splits nor nests.
            if (std::size_t end = SQLText::endOfQuotedOrComment(s_, i)) {
                i = end;
                continue;
            }
            char c = s_[i];
            if (c == '(') ++depth;
            if ((c == ',' && depth == 0) || (c == ')' && depth == 0)) {
                std::string item = text::trimWhitespace(s_.substr(start, i - start));
                // An empty item is kept unless it would be the only one: "()" gives no items,
                // while "(a,)" gives "a" and "".
                if (!item.empty() || c == ',' || !items.empty()) items.push_back(item);
                start = i + 1;
                if (c == ')') {
                    at_ = i + 1;
                    return items;
                }
            } else if (c == ')') {
                --depth;
            }
            ++i;
        }
        return std::nullopt;
    }
    std::string rest() {
        space();
        std::string out = text::trimWhitespace(s_.substr(at_));
        // Trailing semicolons and the spaces between them go: "SELECT 1 ; ;" gives "SELECT 1".
        while (!out.empty() && out.back() == ';')
            out = text::trimWhitespace(out.substr(0, out.size() - 1));
        at_ = s_.size();
        return out;
    }
    bool atEnd() {
        space();
        while (at_ < s_.size() && s_[at_] == ';') {
            ++at_;
            space();
        }
        return at_ >= s_.size();
    }

private:
    std::string_view s_;
    std::size_t at_ = 0;
};

} // namespace

std::optional<PreparedCommand> PreparedCommand::read(std::string_view sql) {
    Reader r(sql);
    PreparedCommand command;
    if (r.keyword("prepare")) {
        command.kind = Kind::prepare;
        // PREPARE TRANSACTION is another statement altogether.
        Reader probe(sql);
        probe.keyword("prepare");
        if (probe.keyword("transaction")) return std::nullopt;
        auto name = r.name();
        if (!name) return std::nullopt;
        command.name = *name;
        if (r.punctuation('(')) {
            auto types = r.list();
            if (!types) return std::nullopt;
            command.parts = std::move(*types);
        }
        if (!r.keyword("as")) return std::nullopt;
        command.body = r.rest();
        // PREPARE with nothing after AS is not accepted.
        if (command.body.empty()) return std::nullopt;
        return command;
    }
    if (r.keyword("execute")) {
        command.kind = Kind::execute;
        auto name = r.name();
        if (!name) return std::nullopt;
        command.name = *name;
        if (r.punctuation('(')) {
            auto arguments = r.list();
            if (!arguments) return std::nullopt;
            command.parts = std::move(*arguments);
        }
        // Only semicolons may follow EXECUTE's name or arguments.
        if (!r.atEnd()) return std::nullopt;
        return command;
    }
    if (r.keyword("deallocate")) {
        command.kind = Kind::deallocate;
        // PREPARE after DEALLOCATE is optional and consumed only when present.
        Reader probe = r;
        if (probe.keyword("prepare")) r = probe;
        // ALL counts only as the last word; a quoted "all" fails keyword and is read as a name.
        Reader all = r;
        if (all.keyword("all") && all.atEnd()) return command;
        auto name = r.name();
        if (!name || !r.atEnd()) return std::nullopt;
        command.name = *name;
        return command;
    }
    return std::nullopt;
}

} // namespace quillhaven
