#include "translation/SQLTranslator.h"

#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"

#include <map>
#include <sqlite3.h>

namespace quillhaven {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;

namespace translated {

[[noreturn]] void refuse(const std::string& message, const std::string& sqlState) {
    throw TranslationRefused(sqlState, message);
}

std::string quoteLiteral(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string quoteName(std::string_view name) {
    // Plain lower-case names that are not SQLite keywords stay bare, so that a name that
    // resolves to nothing is an error and never SQLite's double-quoted string literal.
    bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
    for (char c : name)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (plain && !sqlite3_keyword_check(name.data(), static_cast<int>(name.size())))
        return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string str(const json& node) {
    if (node.contains("String")) return node["String"].value("sval", "");
    return {};
}

} // namespace translated

namespace {
// Shells before 3.34 evaluate a function of constants once ahead of the statement, even
// inside a CASE branch no row reaches: there the raise must not be a constant.
thread_local bool raiseOutOfConstants = false;

struct RaiseFormFor {
    bool saved = raiseOutOfConstants;
    explicit RaiseFormFor(const SQLiteTarget& target) {
        raiseOutOfConstants = target.kind == SQLiteTarget::Kind::shell &&
                              !target.has(SQLiteVersion::lazyConstantFunctions);
    }
    ~RaiseFormFor() { raiseOutOfConstants = saved; }
    RaiseFormFor(const RaiseFormFor&) = delete;
    RaiseFormFor& operator=(const RaiseFormFor&) = delete;
};
} // namespace

std::string TranslatedFailure::raise(std::string_view sqlState, std::string_view message) {
    // json_extract fails on a path that does not start with '$' and names the path in its
    // message: the marker and PostgreSQL's words travel in SQLite's own error text.
    std::string path =
        translated::quoteLiteral("!" + std::string(sqlState) + "!" + std::string(message));
    if (raiseOutOfConstants) path += " || substr(random(), 1, 0)";
    return "json_extract('{}', " + path + ")";
}

namespace {

bool sqlStatementKind(std::string_view kind) {
    return kind == "SelectStmt" || kind == "InsertStmt" || kind == "UpdateStmt" ||
           kind == "DeleteStmt" || kind == "TransactionStmt" || kind == "CreateStmt" ||
           kind == "DropStmt" || kind == "CreateTableAsStmt" || kind == "TruncateStmt";
}

} // namespace

std::optional<SQLTranslator::Translation>
SQLTranslator::translate(std::string_view sql, SchemaSource& schema, const SQLiteTarget& target) {
    auto parsed = pgparse::parse(sql);
    if (!parsed.ok()) return std::nullopt;
    auto statements = parsed.statements();
    if (statements.size() != 1 || !sqlStatementKind(kindOf(*statements[0]))) return std::nullopt;
    translated::StatementGenerator generator(schema, target, sql);
    RaiseFormFor raiseForm(target);
    try {
        return generator.statement(*statements[0]);
    } catch (const translated::NotTaken&) {
        return std::nullopt;
    }
}

} // namespace quillhaven
