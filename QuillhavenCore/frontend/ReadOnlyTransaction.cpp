#include "frontend/ReadOnlyTransaction.h"

#include "frontend/ClientConnection.h"
#include "support/Text.h"

#include <cctype>
#include <vector>

namespace quillhaven::ReadOnlyTransaction {
namespace {

// The words of the statement in lower case; modes may be separated by commas. Nothing
// when the text has literals, quoted names or comments: no BEGIN needs them.
std::optional<std::vector<std::string>> wordsOf(std::string_view sql) {
    std::vector<std::string> words;
    std::string word;
    for (char c : sql) {
        if (c == '\'' || c == '"' || c == '-' || c == '/' || c == '$') return std::nullopt;
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            continue;
        }
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

} // namespace

std::optional<std::string> beginWithoutMode(std::string_view sql) {
    auto words = wordsOf(sql);
    if (!words || words->empty()) return std::nullopt;
    const auto& w = *words;
    std::size_t modes = 0;
    if (w[0] == "begin")
        modes = w.size() > 1 && (w[1] == "transaction" || w[1] == "work") ? 2 : 1;
    else if (w[0] == "start" && w.size() > 1 && w[1] == "transaction")
        modes = 2;
    else
        return std::nullopt;
    // SQLite's own spelling, so the other modes are left for the rewrite to judge.
    std::string kept = "BEGIN";
    bool readOnly = false;
    for (std::size_t k = modes; k < w.size(); ++k) {
        if (w[k] == "read" && k + 1 < w.size() && (w[k + 1] == "only" || w[k + 1] == "write")) {
            // "ISOLATION LEVEL READ COMMITTED" keeps its READ; only the access mode goes.
            if (w[k + 1] == "write") return std::nullopt;
            readOnly = true;
            ++k;
            continue;
        }
        kept += " " + text::toUpperASCII(w[k]);
    }
    if (!readOnly) return std::nullopt;
    return kept;
}

std::string refusal(std::string_view sql) {
    std::string tag = ClientConnection::classifyDMLTag(sql);
    // The row counts of INSERT, UPDATE and DELETE tags are not part of the command's name.
    if (auto space = tag.find(' ');
        space != std::string::npos && std::isdigit(static_cast<unsigned char>(tag.back())))
        tag.resize(space);
    if (tag == "OK") {
        std::string_view trimmed = text::trimWhitespaceView(sql);
        std::size_t end = 0;
        while (end < trimmed.size() && std::isalpha(static_cast<unsigned char>(trimmed[end])))
            ++end;
        tag = text::toUpperASCII(trimmed.substr(0, end));
    }
    return "cannot execute " + tag + " in a read-only transaction";
}

} // namespace quillhaven::ReadOnlyTransaction
