#include "translation/ReadOnlyGuard.h"

#include "translation/PgParser.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

namespace quillhaven {
namespace {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;

// Any statement node inside `node` that changes data (a data-modifying WITH, say).
bool containsWrite(const json& node) {
    if (node.is_array()) {
        for (const auto& item : node)
            if (containsWrite(item)) return true;
        return false;
    }
    if (!node.is_object()) return false;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string& key = it.key();
        if (key == "InsertStmt" || key == "UpdateStmt" || key == "DeleteStmt" || key == "MergeStmt")
            return true;
        if (key == "intoClause" || key == "lockingClause") return true;
        if (containsWrite(it.value())) return true;
    }
    return false;
}

bool readsOnly(const json& statement) {
    auto kind = kindOf(statement);
    const json& body = bodyOf(statement);
    if (kind == "SelectStmt") return !containsWrite(body);
    if (kind == "VariableShowStmt") return true;
    if (kind == "ExplainStmt") return body.contains("query") && readsOnly(body["query"]);
    return false;
}

// SQLite's PRAGMAs that report and change nothing when given no value.
bool isReportingPragma(std::string_view sql) {
    static const std::set<std::string, std::less<>> reporting = {
        "table_info",        "table_xinfo",     "index_list",     "index_info",    "index_xinfo",
        "foreign_key_list",  "database_list",   "schema_version", "user_version",  "page_count",
        "page_size",         "compile_options", "collation_list", "function_list", "pragma_list",
        "table_list",        "encoding",        "freelist_count", "data_version",  "application_id",
        "foreign_key_check", "integrity_check", "quick_check",
    };
    auto tokens = pgparse::scan(sql);
    if (!tokens) return false;
    std::vector<std::string> words;
    for (const auto& t : *tokens) {
        if (t.kind == pgparse::Token::Kind::comment) continue;
        words.emplace_back(sql.substr(t.begin, t.end - t.begin));
    }
    for (auto& w : words)
        std::transform(w.begin(), w.end(), w.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (words.size() < 2 || words[0] != "pragma") return false;
    if (std::find(words.begin(), words.end(), "=") != words.end()) return false;
    if (std::count(words.begin(), words.end(), ";") > 1) return false;
    // PRAGMA [schema.]name [(argument)]
    std::size_t at = 1;
    if (words.size() > 3 && words[2] == ".") at = 3;
    return reporting.contains(words[at]);
}

} // namespace

bool isReadOnlyStatement(const std::string& sql) {
    try {
        auto parsed = pgparse::parse(sql);
        if (!parsed.ok()) {
            auto ranges = pgparse::split(sql);
            if (!ranges || ranges->empty()) return false;
            for (const auto& r : *ranges) {
                std::string_view one = std::string_view(sql).substr(r.begin, r.end - r.begin);
                auto single = pgparse::parse(one);
                if (single.ok()) {
                    for (const auto* statement : single.statements())
                        if (!readsOnly(*statement)) return false;
                } else if (!isReportingPragma(one)) {
                    return false;
                }
            }
            return true;
        }
        auto statements = parsed.statements();
        if (statements.empty()) return false;
        for (const auto* statement : statements)
            if (!readsOnly(*statement)) return false;
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace quillhaven
