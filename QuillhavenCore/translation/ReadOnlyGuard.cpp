#include "translation/ReadOnlyGuard.h"

#include "model/ShellPragmas.h"
#include "support/SQLiteTokens.h"
#include "translation/PgParser.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace quillhaven {
namespace {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;
using sqlitetokens::Token;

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

// Statements SQLite runs that may change something; a statement SQLite cannot read at all
// (PostgreSQL's TABLE t, SHOW) runs nothing.
bool isWriteLead(std::string_view sql, const Token& token) {
    for (const char* word : {"create", "drop", "insert", "replace", "delete", "update", "vacuum",
                             "reindex", "analyze", "alter", "attach", "detach", "begin", "commit",
                             "end", "rollback", "savepoint", "release"})
        if (sqlitetokens::isWord(sql, token, word)) return true;
    return false;
}

// PRAGMA [schema.]name [(argument)]: one that only reports.
bool isReportingPragma(std::string_view sql, const std::vector<Token>& tokens) {
    std::size_t at = 1;
    if (tokens.size() > 3 && sqlitetokens::isPunctuation(sql, tokens[2], '.')) at = 3;
    if (at >= tokens.size() || tokens[at].kind != Token::Kind::word) return false;
    std::string name(sqlitetokens::inner(sql, tokens[at]));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const ShellPragmas::Rule* rule = ShellPragmas::find(name);
    if (!rule) return false;
    if (at + 1 == tokens.size()) return true;
    return rule->takesArgument && sqlitetokens::isPunctuation(sql, tokens[at + 1], '(');
}

// One statement as SQLite reads it: nothing in it may write.
bool statementReadsOnly(std::string_view sql, const std::vector<Token>& tokens) {
    std::size_t lead = 0;
    if (lead < tokens.size() && sqlitetokens::isWord(sql, tokens[lead], "explain")) {
        ++lead;
        if (lead + 1 < tokens.size() && sqlitetokens::isWord(sql, tokens[lead], "query") &&
            sqlitetokens::isWord(sql, tokens[lead + 1], "plan"))
            lead += 2;
    }
    if (lead >= tokens.size()) return true;
    if (sqlitetokens::isWord(sql, tokens[lead], "pragma"))
        return isReportingPragma(
            sql,
            std::vector<Token>(tokens.begin() + static_cast<std::ptrdiff_t>(lead), tokens.end()));
    if (isWriteLead(sql, tokens[lead])) return false;
    // WITH ... INSERT, UPDATE or DELETE: a write whatever it starts with.
    for (std::size_t k = lead; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (sqlitetokens::isWord(sql, t, "insert") || sqlitetokens::isWord(sql, t, "update") ||
            sqlitetokens::isWord(sql, t, "delete") || sqlitetokens::isWord(sql, t, "returning"))
            return false;
        if (sqlitetokens::isWord(sql, t, "replace") &&
            !(k + 1 < tokens.size() && sqlitetokens::isPunctuation(sql, tokens[k + 1], '(')))
            return false;
    }
    return true;
}

// The text as the sqlite3 shell will read it (comments that do not nest, statements cut at
// every ";"): whether every statement only reads. A CREATE TRIGGER, whose body holds ";",
// is a write whichever way it is cut.
bool sqliteReadsOnly(std::string_view sql) {
    std::vector<Token> statement;
    bool any = false, reads = true;
    auto end = [&] {
        if (statement.empty()) return;
        any = true;
        reads = reads && statementReadsOnly(sql, statement);
        statement.clear();
    };
    bool complete = sqlitetokens::scan(sql, [&](const Token& token) {
        if (token.kind == Token::Kind::space || token.kind == Token::Kind::comment) return;
        if (sqlitetokens::isPunctuation(sql, token, ';'))
            end();
        else
            statement.push_back(token);
    });
    end();
    return complete && any && reads;
}

} // namespace

bool isReadOnlyStatement(const std::string& sql) {
    try {
        // The shell's reading decides what runs; PostgreSQL's tree adds what only it shows
        // (SELECT INTO, FOR UPDATE, a data-modifying WITH).
        if (!sqliteReadsOnly(sql)) return false;
        auto parsed = pgparse::parse(sql);
        if (!parsed.ok()) {
            // Text PostgreSQL's grammar cannot read is SQLite's own: its reading above decides.
            auto ranges = pgparse::split(sql);
            if (!ranges) return true;
            for (const auto& r : *ranges) {
                std::string_view one = std::string_view(sql).substr(r.begin, r.end - r.begin);
                auto single = pgparse::parse(one);
                if (single.ok()) {
                    for (const auto* statement : single.statements())
                        if (!readsOnly(*statement)) return false;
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
