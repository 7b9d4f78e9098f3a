#include "translation/TranslationHooks.h"

#include "model/Backend.h"
#include "support/Error.h"
#include "support/Text.h"
#include "translation/CatalogMirror.h"
#include "translation/CatalogQuery.h"
#include "translation/CopyCommand.h"
#include "translation/IntegrityErrors.h"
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
    // Any attempt to run a query through this backend throws.
    std::optional<QueryResult> execute(const std::string&) override { throw Error("No backend"); }
    void close() override {}
    bool isAlive() override { return false; }
};

// ROLLBACK [TO SAVEPOINT] undoes schema changes along with the rest.
bool undoesChanges(const std::string& sql) {
    // Parses with PostgreSQL's grammar. A parse failure counts as not undoing anything.
    auto parsed = pgparse::parse(sql);
    if (!parsed.ok()) return false;
    auto statements = parsed.statements();
    // Only a text holding exactly one transaction statement can qualify, so a ROLLBACK batched
    // with other statements does not.
    if (statements.size() != 1 || pgparse::kindOf(*statements[0]) != "TransactionStmt")
        return false;
    std::string kind = pgparse::bodyOf(*statements[0]).value("kind", "");
    return kind == "TRANS_STMT_ROLLBACK" || kind == "TRANS_STMT_ROLLBACK_TO";
}

// Returns either translated SQL with its result types, count and tag, or an error. The backend may
// be null.
StatementTranslation translateStatement(const std::string& sql, Backend* backend) {
    StatementTranslation out;
    // forgetCatalog runs before MirrorSchema is built, so the mirror's reads for this statement
    // come after the rollback.
    if (backend && undoesChanges(sql)) forgetCatalog(*backend);
    MirrorSchema schema(backend);
    try {
        // What may be emitted is what the shell serving this database runs.
        auto target = SQLiteTarget::ofShell(backend ? backend->shellVersion() : 0);
        // An empty result means the translator does not handle this statement, and control falls
        // through to the rewrite rules.
        if (auto translated = SQLTranslator::translate(sql, schema, target)) {
            out.sql = std::move(translated->sql);
            out.resultTypes = std::move(translated->columns);
            out.countedAs = std::move(translated->countedAs);
            out.tag = std::move(translated->tag);
            return out;
        }
    } catch (const TranslationRefused& refused) {
        // A refusal becomes an error with PostgreSQL's SQLSTATE and message, and no SQL is run.
        out.error = InterceptError{refused.sqlState(), refused.what()};
        return out;
    } catch (...) {
        // The schema could not be read: the statement runs as the rules below make it.
    }
    // What the translator does not take yet (other statement kinds, SQLite's own syntax).
    out.sql = rewriteForSQLite(sql);
    // Result types are looked up only with a backend and when the mirror reports it was read.
    if (backend && !schema.unread()) out.resultTypes = resultColumnTypes(sql, *backend);
    return out;
}

// PostgreSQL's syntax error, with its position, for a text neither SQLite nor PostgreSQL's
// grammar reads (text only SQLite reads runs as it stands, so it never gets here).
std::optional<InterceptError> syntaxError(const std::string& sql, const std::string& message) {
    // Matches SQLite's syntax-style messages case-insensitively. Other failures get no syntax
    // error here.
    std::string m = text::toLowerASCII(message);
    if (m.find("syntax error") == std::string::npos &&
        m.find("incomplete input") == std::string::npos &&
        m.find("unrecognized token") == std::string::npos &&
        m.find("unterminated") == std::string::npos &&
        m.find("statement is incomplete") == std::string::npos)
        return std::nullopt;
    // If PostgreSQL's grammar accepts the text, the failure is not a syntax error and nothing is
    // returned.
    auto parsed = pgparse::parse(sql);
    if (!parsed.error) return std::nullopt;
    // 42601 is PostgreSQL's syntax_error SQLSTATE. The position comes from the parser's cursor.
    InterceptError error{"42601", parsed.error->message};
    error.fields.position = parsed.error->cursor;
    return error;
}

} // namespace

StatementHooks sqliteTranslationHooks() {
    // The first five hooks are filled by position. The four empty slots are assigned by name
    // below.
    StatementHooks hooks{
        [](const std::string& sql, const std::shared_ptr<Backend>& backend) {
            if (backend) return QueryInterceptor::check(sql, *backend);
            // A NoBackend lives on the stack for this one call, so catalog queries still get an
            // answer without a server.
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
            // Without a backend every parameter is given type 0, which leaves its type
            // unspecified.
            if (!backend) return std::vector<std::int32_t>(count, 0);
            return inferParameterTypes(sql, count, *backend);
        },
        {},
        {},
        {},
        {}};
    // An exception while applying a setting becomes an XX000 error instead of escaping the hook.
    hooks.startupSetting = [](const std::string& name, const std::string& value) {
        try {
            return SessionCommands::applyStartupSetting(name, value);
        } catch (const std::exception& e) {
            return std::optional<InterceptError>(InterceptError{"XX000", e.what()});
        }
    };
    hooks.copy = [](const std::string& sql) { return readCopyStatement(sql); };
    hooks.explainFailure = [](const std::string& sql, const std::string& message,
                              const std::shared_ptr<Backend>& backend) {
        // An integrity error found by the backend takes precedence over the syntax check.
        if (backend)
            if (auto error = integrityError(sql, message, *backend)) return error;
        return syntaxError(sql, message);
    };
    hooks.translate = [](const std::string& sql, const std::shared_ptr<Backend>& backend) {
        // Passes a raw pointer, which is null when the session has no backend.
        return translateStatement(sql, backend.get());
    };
    return hooks;
}

} // namespace quillhaven
