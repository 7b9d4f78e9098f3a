#include "translation/TranslationHooks.h"

#include "model/Backend.h"
#include "support/Error.h"
#include "translation/CatalogMirror.h"
#include "translation/CatalogQuery.h"
#include "translation/CopyCommand.h"
#include "translation/MirrorSchema.h"
#include "translation/ParameterTypes.h"
#include "translation/PgParser.h"
#include "translation/QueryInterceptor.h"
#include "translation/ReadOnlyGuard.h"
#include "translation/SQLRewriter.h"
#include "translation/SQLTranslator.h"
#include "translation/SessionCommands.h"

namespace quillhaven {
namespace {

// Stands in when a session has no backend: schema questions then answer no rows.
class NoBackend : public Backend {
public:
    void connect() override {}
    std::optional<QueryResult> execute(const std::string&) override { throw Error("No backend"); }
    void close() override {}
    bool isAlive() override { return false; }
};

// ROLLBACK [TO SAVEPOINT] undoes schema changes along with the rest.
bool undoesChanges(const std::string& sql) {
    auto parsed = pgparse::parse(sql);
    if (!parsed.ok()) return false;
    auto statements = parsed.statements();
    if (statements.size() != 1 || pgparse::kindOf(*statements[0]) != "TransactionStmt")
        return false;
    std::string kind = pgparse::bodyOf(*statements[0]).value("kind", "");
    return kind == "TRANS_STMT_ROLLBACK" || kind == "TRANS_STMT_ROLLBACK_TO";
}

StatementTranslation translateStatement(const std::string& sql, Backend* backend) {
    StatementTranslation out;
    if (backend && undoesChanges(sql)) forgetCatalog(*backend);
    try {
        MirrorSchema schema(backend);
        // What may be emitted is what the shell serving this database runs.
        auto target = SQLiteTarget::ofShell(backend ? backend->shellVersion() : 0);
        if (auto translated = SQLTranslator::translate(sql, schema, target)) {
            out.sql = std::move(translated->sql);
            out.resultTypes = std::move(translated->columns);
            out.countedAs = std::move(translated->countedAs);
            out.tag = std::move(translated->tag);
            return out;
        }
    } catch (const TranslationRefused& refused) {
        out.error = InterceptError{refused.sqlState(), refused.what()};
        return out;
    } catch (...) {
        // The schema could not be read: the statement runs as the rules below make it.
    }
    // What the translator does not take yet (other statement kinds, SQLite's own syntax).
    out.sql = rewriteForSQLite(sql);
    if (backend) out.resultTypes = resultColumnTypes(sql, *backend);
    return out;
}

} // namespace

StatementHooks sqliteTranslationHooks() {
    StatementHooks hooks{
        [](const std::string& sql, const std::shared_ptr<Backend>& backend) {
            if (backend) return QueryInterceptor::check(sql, *backend);
            NoBackend none;
            return QueryInterceptor::check(sql, none);
        },
        [](const std::string& sql) { return rewriteForSQLite(sql); },
        [](const std::string& sql) { return isReadOnlyStatement(sql); },
        [](const std::string& sql, const std::shared_ptr<Backend>& backend)
            -> std::optional<std::vector<std::optional<ColumnDef>>> {
            if (!backend) return std::nullopt;
            return resultColumnTypes(sql, *backend);
        },
        [](const std::string& sql, std::size_t count, const std::shared_ptr<Backend>& backend) {
            if (!backend) return std::vector<std::int32_t>(count, 0);
            return inferParameterTypes(sql, count, *backend);
        },
        {},
        {},
        {}};
    hooks.startupSetting = [](const std::string& name, const std::string& value) {
        try {
            return SessionCommands::applyStartupSetting(name, value);
        } catch (const std::exception& e) {
            return std::optional<InterceptError>(InterceptError{"XX000", e.what()});
        }
    };
    hooks.copy = [](const std::string& sql) { return readCopyStatement(sql); };
    hooks.translate = [](const std::string& sql, const std::shared_ptr<Backend>& backend) {
        return translateStatement(sql, backend.get());
    };
    return hooks;
}

} // namespace quillhaven
