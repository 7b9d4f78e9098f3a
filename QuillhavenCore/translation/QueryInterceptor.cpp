#include "translation/QueryInterceptor.h"

#include "model/Backend.h"
#include "model/PgServerVersion.h"
#include "model/SessionIdentity.h"
#include "support/Logger.h"
#include "support/Text.h"
#include "translation/Answers.h"
#include "translation/CatalogMirror.h"
#include "translation/CatalogQuery.h"
#include "translation/PgParser.h"
#include "translation/PsqlDescribe.h"
#include "translation/SQLSegmenter.h"
#include "translation/ServerSettings.h"
#include "translation/SessionCommands.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace quillhaven::QueryInterceptor {
namespace {

using namespace answers;

const Logger& logger() {
    static const Logger instance("QueryInterceptor");
    return instance;
}

InterceptResult tagOnly(std::string tag) {
    return InterceptResult{{}, {}, std::move(tag)};
}
// One text column with one text row.
InterceptResult single(std::string_view name, std::string_view value,
                       std::int32_t type = PGTypeOID::text) {
    return InterceptResult{{column(name, type)}, {{textCell(value)}}, "SELECT 1"};
}

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

InterceptResult handleShow(std::string_view statement) {
    std::string_view name = trimChars(trimChars(statement.substr(5), " \t"), "\"'");
    if (name == "all") {
        InterceptResult result{{column("name", PGTypeOID::text), column("setting", PGTypeOID::text),
                                column("description", PGTypeOID::text)},
                               {},
                               ""};
        for (const auto& setting : serverSettings)
            if (setting.shownByShowAll)
                result.rows.push_back({textCell(text::toLowerASCII(setting.name)),
                                       textCell(shownSetting(setting.name)->value), textCell("")});
        result.commandTag = "SHOW";
        return result;
    }
    auto shownAs = [](std::string_view column, std::string_view value) {
        InterceptResult answer = single(column, value);
        answer.commandTag = "SHOW";
        return answer;
    };
    // The column is named by the setting's own spelling: SHOW timezone answers "TimeZone".
    if (auto shown = shownSetting(name)) return shownAs(shown->name, shown->value);
    // A custom (dotted) setting nobody set reads as empty; anything else is unknown here as it
    // is to PostgreSQL.
    if (name.find('.') != std::string_view::npos) return shownAs(name, "");
    logger().debug("Unknown SHOW parameter: %s", std::string(name));
    InterceptResult answer;
    answer.error = InterceptError{"42704", "unrecognized configuration parameter \"" +
                                               std::string(name) + "\""};
    return answer;
}

bool startsWithAny(std::string_view t, std::initializer_list<std::string_view> words) {
    for (auto word : words)
        if (t.starts_with(word) &&
            (t.size() == word.size() || !std::isalnum(static_cast<unsigned char>(t[word.size()]))))
            return true;
    return false;
}

// Session commands: decided by how the whole statement reads.
std::optional<InterceptResult> sessionCommand(std::string_view t) {
    using text::startsWith;
    if (startsWith(t, "set ")) return tagOnly("SET");
    if (t == "discard all") return tagOnly("DISCARD ALL");
    if (startsWith(t, "reset ")) return tagOnly("RESET");
    if (startsWith(t, "show ")) return handleShow(t);
    if (startsWith(t, "listen ") || startsWith(t, "unlisten ")) return tagOnly("LISTEN");
    if (startsWith(t, "notify ")) return tagOnly("NOTIFY");
    if (startsWith(t, "deallocate ")) return tagOnly("DEALLOCATE");
    // pg_dump locks what it dumps; a SQLite transaction already reads one unchanging state.
    if (startsWith(t, "lock ")) return tagOnly("LOCK TABLE");
    // SQLite has nowhere to keep a comment, and one kept for a session only would be lost
    // without a word: the tool is told plainly instead.
    if (startsWith(t, "comment on ")) {
        InterceptResult answer;
        answer.error =
            InterceptError{"0A000", "COMMENT is not supported: SQLite keeps no comments"};
        return answer;
    }
    return std::nullopt;
}

// The fixed answers to the server's own functions (version(), current_user and the like).
std::optional<InterceptResult> sessionFunction(std::string_view code) {
    const auto& who = SessionIdentity::current();
    if (contains(code, "version()")) return single("version", pgversion::versionText);
    // Names of schemas, roles and databases are of type name, as PostgreSQL returns them.
    if (contains(code, "current_schema") && !contains(code, "pg_catalog"))
        return single("current_schema", "public", PGTypeOID::name);
    if (contains(code, "current_user") || contains(code, "current_role"))
        return single("current_user", who.user, PGTypeOID::name);
    if (contains(code, "session_user")) return single("session_user", who.user, PGTypeOID::name);
    if (contains(code, "current_database"))
        return single("current_database", who.database, PGTypeOID::name);
    if (contains(code, "pg_is_in_recovery"))
        return InterceptResult{
            {column("pg_is_in_recovery", PGTypeOID::boolean)}, {{textCell("f")}}, "SELECT 1"};
    if (contains(code, "inet_server")) return single("inet_server_addr", "127.0.0.1");
    return std::nullopt;
}

// Every catalog test looks for a text that holds one of these ("information_schema" also
// when quoted), so a statement without any of them (most of the user's own) is passed on
// after a few fast scans.
bool mayBeCatalogQuery(std::string_view t) {
    static constexpr std::string_view anchors[] = {
        "pg_",          "current_", "version()",  "information_schema", "inet_server",
        "reltuples",    "::reg",    "set_config", "_privilege",         "format_type",
        "_description", "to_reg",   "txid_",      "session_user"};
    for (auto anchor : anchors)
        if (contains(t, anchor)) return true;
    return false;
}

// A catalog query run on the catalog mirror, so the client gets exactly the columns and rows
// it asked for.
struct Mirrored {
    enum class Outcome {
        answered,
        notCatalog,
        unparsed,
        sessionFunction,
        failed,
        noSchema
    } outcome;
    std::optional<InterceptResult> answer;
    std::string failure; // what is missing (failed), or why the schema is unread (noSchema)
};

// The schema behind the catalog could not be read.
struct SchemaUnread {
    std::string message;
};
// `unparsed` when PostgreSQL's grammar cannot read the statement (it is not PostgreSQL, so
// it goes to SQLite); `notCatalog` when the parse tree reads no catalog relation or function,
// whatever names the text mentions; `failed` when the catalog query cannot be translated or
// run on the mirror; `noSchema` when the database's schema cannot be read.
Mirrored mirroredCatalogQuery(const std::string& sql, Backend& backend) {
    using Outcome = Mirrored::Outcome;
    auto parsed = pgparse::parse(sql);
    if (!parsed.ok()) return {Outcome::unparsed, {}, {}};
    auto statements = parsed.statements();
    if (statements.size() != 1) return {Outcome::unparsed, {}, {}};
    // A lone call such as SELECT version() keeps its fixed answer.
    // Only the call itself: a call inside an expression (version() LIKE ...) is the
    // mirror's to evaluate.
    const auto& select = pgparse::bodyOf(*statements[0]);
    auto loneCall = [&] {
        if (!select.contains("targetList") || select["targetList"].size() != 1) return false;
        const auto& value = pgparse::bodyOf(select["targetList"][0])["val"];
        auto kind = pgparse::kindOf(value);
        if (kind == "SQLValueFunction") return true;
        return kind == "FuncCall" && !pgparse::bodyOf(value).contains("args");
    };
    if (pgparse::kindOf(*statements[0]) == "SelectStmt" && !select.contains("fromClause") &&
        loneCall() && sessionFunction(codeView(text::toLowerASCII(sql))))
        return {Outcome::sessionFunction, {}, {}};
    std::shared_ptr<CatalogMirror> mirror;
    auto loadMirror = [&] {
        if (!mirror) {
            try {
                mirror = catalogFor(backend);
            } catch (const std::exception& e) {
                throw SchemaUnread{e.what()};
            } catch (...) {
                throw SchemaUnread{"unknown failure"};
            }
        }
        return mirror;
    };
    try {
        bool catalog = CatalogQuery::readsCatalog(*statements[0], [&](const std::string& name) {
            return loadMirror()->hasUserRelation(name);
        });
        if (!catalog) return {Outcome::notCatalog, {}, {}};
        auto translation = CatalogQuery::translate(*statements[0], sql);
        logger().debug("Catalog query as the mirror runs it: %s", translation.sql);
        auto result = loadMirror()->run(translation.sql, translation.types);
        InterceptResult answer{std::move(result.columns), std::move(result.rows), ""};
        answer.commandTag = selectTag(answer.rows.size());
        return {Outcome::answered, std::move(answer), {}};
    } catch (const SchemaUnread& e) {
        return {Outcome::noSchema, {}, e.message};
    } catch (const CatalogQueryError& e) {
        // PostgreSQL's own refusal (an unknown setting, a function not offered here).
        InterceptResult answer;
        answer.error = InterceptError{e.sqlState(), e.what()};
        return {Outcome::answered, std::move(answer), {}};
    } catch (const std::exception& e) {
        return {Outcome::failed, {}, e.what()};
    } catch (...) {
        return {Outcome::failed, {}, "unknown failure"};
    }
}

// The answer to a catalog query the mirror cannot answer: SQLSTATE 0A000 naming what is
// missing, so the client never reads rows of a shape it did not ask for.
InterceptResult notSupported(const std::string& sql, const std::string& failure) {
    logger().info("Catalog query not answered (%s): %s", Logger::shown(failure), sql);
    std::string what = failure;
    const std::string prefix = "Catalog query not supported: ";
    if (what.starts_with(prefix)) what.erase(0, prefix.size());
    // SQLite's words for what the catalog lacks, in the catalog's terms.
    for (auto [sqlite, noun] :
         {std::pair<std::string_view, std::string_view>{"no such table: ", "relation "},
          {"no such function: ", "function "},
          {"no such column: ", "column "}})
        if (what.starts_with(sqlite))
            what = std::string(noun) + what.substr(sqlite.size()) + " is not in the catalog";
    InterceptResult answer;
    answer.error = InterceptError{"0A000", "catalog query not supported: " + what};
    return answer;
}

} // namespace

std::optional<InterceptResult> check(const std::string& sql, Backend& backend) {
    try {
        std::string t = text::toLowerASCII(text::trimWhitespace(sql));
        // "begin ;" reads as "begin": white space around a final semicolon goes with it.
        std::string_view test = trimChars(t, "; \t\r\n\v\f");
        if (test.size() != t.size()) t = std::string(test);
        // A session command is known by its first token: comments before it do not count.
        if (t.starts_with("--") || t.starts_with("/*"))
            if (auto tokens = pgparse::scan(t))
                for (const auto& token : *tokens)
                    if (token.kind != pgparse::Token::Kind::comment) {
                        t.erase(0, token.begin);
                        break;
                    }
        // SET, SHOW, LISTEN, NOTIFY and the session's own functions, read by PostgreSQL's
        // grammar; what it cannot read falls back to the first-word rules below.
        if (startsWithAny(t, {"set", "reset", "show", "listen", "unlisten", "notify"}) ||
            (startsWithAny(t, {"select"}) &&
             (contains(t, "pg_backend_pid") || contains(t, "_backend(") ||
              contains(t, "pg_notify"))))
            if (auto answer = SessionCommands::check(sql)) return answer;
        if (auto answer = sessionCommand(t)) return answer;
        if (!mayBeCatalogQuery(t)) return std::nullopt;
        auto mirrored = mirroredCatalogQuery(sql, backend);
        switch (mirrored.outcome) {
        case Mirrored::Outcome::answered:
            return mirrored.answer;
        case Mirrored::Outcome::notCatalog:
            return std::nullopt;
        case Mirrored::Outcome::sessionFunction:
            return sessionFunction(codeView(t));
        case Mirrored::Outcome::noSchema: {
            logger().info("Catalog query not answered, the schema could not be read (%s): %s",
                          Logger::shown(mirrored.failure), sql);
            InterceptResult answer;
            answer.error =
                InterceptError{"58000", "could not read the database schema: " + mirrored.failure};
            return answer;
        }
        case Mirrored::Outcome::unparsed:
        case Mirrored::Outcome::failed:
            break;
        }
        // psql's describe queries it reads by column position, answered from the schema.
        std::string code = codeView(t);
        if (auto answer = PsqlDescribe::check(code, sql, backend)) return answer;
        if (mirrored.outcome == Mirrored::Outcome::unparsed) return std::nullopt;
        return notSupported(sql, mirrored.failure);
    } catch (...) {
        // Only allocation can fail here (the handlers absorb backend errors); an answer
        // cannot be built, so the statement goes its ordinary way.
        return std::nullopt;
    }
}

} // namespace quillhaven::QueryInterceptor
