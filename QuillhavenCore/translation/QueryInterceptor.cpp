#include "translation/QueryInterceptor.h"

#include "model/Backend.h"
#include "support/Logger.h"
#include "support/Text.h"
#include "translation/Answers.h"
#include "translation/CatalogMirror.h"
#include "translation/CatalogQuery.h"
#include "translation/PgParser.h"
#include "translation/PsqlDescribe.h"
#include "translation/SQLSegmenter.h"
#include "translation/SchemaTranslator.h"

#include <algorithm>
#include <array>
#include <span>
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

// SHOW answers, in the order SHOW ALL lists them ("all" itself is not listed).
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> showDefaults = {{
    {"server_version", "14.0"},
    {"server_encoding", "UTF8"},
    {"client_encoding", "UTF8"},
    {"standard_conforming_strings", "on"},
    {"integer_datetimes", "on"},
    {"timezone", "UTC"},
    {"datestyle", "ISO, MDY"},
    {"intervalstyle", "postgres"},
    {"max_identifier_length", "63"},
    {"search_path", "\"$user\", public"},
    {"transaction_isolation", "read committed"},
    {"lc_collate", "en_US.UTF-8"},
    {"lc_ctype", "en_US.UTF-8"},
    {"is_superuser", "on"},
    {"session_authorization", "sqlite"},
    {"default_transaction_isolation", "read committed"},
    {"all", ""},
}};

constexpr std::string_view pgCatalogPatterns[] = {
    "pg_catalog",
    "pg_namespace",
    "pg_extension",
    "pg_available_extensions",
    "pg_settings",
    "pg_database",
    "pg_tablespace",
    "pg_shdescription",
    "pg_roles",
    "pg_user",
    "pg_shadow",
    "pg_group",
    "pg_stat_activity",
    "pg_locks",
    "pg_prepared_xacts",
    "pg_cursors",
    "pg_stat_replication",
    "pg_replication_slots",
    "pg_publication",
    "pg_subscription",
    "pg_enum",
    "pg_range",
    "pg_collation",
    "pg_am",
    "pg_amop",
    "pg_amproc",
    "pg_opclass",
    "pg_opfamily",
    "pg_operator",
    "pg_aggregate",
    "pg_proc",
    "pg_language",
    "pg_cast",
    "pg_conversion",
    "pg_depend",
    "pg_description",
    "pg_inherits",
    "pg_trigger",
    "pg_rewrite",
};

InterceptResult tagOnly(std::string tag) {
    return InterceptResult{{}, {}, std::move(tag)};
}
// One text column with one text row.
InterceptResult single(std::string_view name, std::string_view value) {
    return InterceptResult{{column(name, PGTypeOID::text)}, {{textCell(value)}}, "SELECT 1"};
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
        for (const auto& [key, value] : showDefaults)
            if (key != "all") result.rows.push_back({textCell(key), textCell(value), textCell("")});
        result.commandTag = selectTag(result.rows.size());
        return result;
    }
    for (const auto& [key, value] : showDefaults)
        if (key == name) return single(name, value);
    logger().debug("Unknown SHOW parameter: %s", std::string(name));
    return single(name, "");
}

InterceptResult handlePgTypeQuery(std::string_view statement) {
    if ((contains(statement, "typname=") || contains(statement, "typname =")) &&
        (contains(statement, "geometry") || contains(statement, "geography")))
        return empty({column("oid", PGTypeOID::int4), column("typname", PGTypeOID::text)});
    InterceptResult result{
        {column("oid", PGTypeOID::int4), column("typname", PGTypeOID::text),
         column("typnamespace", PGTypeOID::int4), column("typtype", PGTypeOID::text),
         column("typcategory", PGTypeOID::text), column("typlen", PGTypeOID::int4),
         column("typelem", PGTypeOID::int4), column("typarray", PGTypeOID::int4),
         column("typinput", PGTypeOID::text), column("typoutput", PGTypeOID::text)},
        {},
        ""};
    // Every listed type is a base type ('b') of pg_catalog (11) with no element type.
    for (const auto& t : pgTypes) {
        if (!t.listedInPgType) continue;
        std::string name(t.name);
        result.rows.push_back({intCell(t.oid), textCell(name), intCell(11), textCell("b"),
                               textCell(t.category), intCell(t.size), intCell(0),
                               intCell(t.arrayOID), textCell(name + "in"), textCell(name + "out")});
    }
    result.commandTag = selectTag(result.rows.size());
    return result;
}

InterceptResult handleReltuplesList(Backend& backend) {
    InterceptResult result =
        empty({column("owner", PGTypeOID::text), column("name", PGTypeOID::text),
               column("estimated_row", PGTypeOID::int8)});
    std::optional<QueryResult> tables;
    try {
        tables = backend.execute(SchemaTranslator::tableListQuery);
    } catch (...) {
        return result; // a listing without rows; the error is not the client's business
    }
    if (!tables) return result;
    for (const auto& row : tables->rows) {
        if (row.empty() || !row[0]) continue;
        result.rows.push_back(
            {textCell("sqlite"), textCell(SchemaTranslator::textualForm(row[0])), intCell(0)});
    }
    result.commandTag = selectTag(result.rows.size());
    return result;
}

InterceptResult handlePgNamespace() {
    return InterceptResult{
        {column("nspname", PGTypeOID::text)},
        {{textCell("pg_catalog")}, {textCell("public")}, {textCell("information_schema")}},
        selectTag(3)};
}

InterceptResult handlePgProc() {
    return empty({column("owner", PGTypeOID::text), column("oid", PGTypeOID::int4),
                  column("args", PGTypeOID::text), column("function_schema", PGTypeOID::text),
                  column("function_name", PGTypeOID::text),
                  column("function_type", PGTypeOID::text)});
}

InterceptResult handlePgConstraint() {
    return empty({column("conname", PGTypeOID::text), column("contype", PGTypeOID::text),
                  column("conrelid", PGTypeOID::int4), column("confrelid", PGTypeOID::int4),
                  column("conkey", PGTypeOID::text), column("confkey", PGTypeOID::text)});
}

bool isPgCatalogQuery(std::string_view statement) {
    for (auto pattern : pgCatalogPatterns)
        if (contains(statement, pattern)) return true;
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
    return std::nullopt;
}

// The fixed answers to the server's own functions (version(), current_user and the like).
std::optional<InterceptResult> sessionFunction(std::string_view code) {
    if (contains(code, "version()")) return single("version", "PostgreSQL 14.0 (sqlite-proxy)");
    if (contains(code, "current_schema") && !contains(code, "pg_catalog"))
        return single("current_schema", "public");
    if (contains(code, "current_user") || contains(code, "current_role"))
        return single("current_user", "sqlite");
    if (contains(code, "current_database")) return single("current_database", "sqlite");
    if (contains(code, "pg_is_in_recovery"))
        return InterceptResult{
            {column("pg_is_in_recovery", PGTypeOID::boolean)}, {{textCell("f")}}, "SELECT 1"};
    if (contains(code, "pg_backend_pid"))
        return InterceptResult{
            {column("pg_backend_pid", PGTypeOID::int4)}, {{textCell("1")}}, "SELECT 1"};
    if (contains(code, "inet_server")) return single("inet_server_addr", "127.0.0.1");
    return std::nullopt;
}

// Catalog queries. `code` is the statement with the contents of its string literals and
// comments set aside: a user's query that only mentions, say, 'pg_index' inside a string
// is the user's own and runs on the database. The refinements inside a matched test (a
// 'm' relkind, a typname filter) read the whole statement `t`, literals included.
std::optional<InterceptResult> catalogQuery(std::string_view t, std::string_view code,
                                            const std::string& sql, Backend& backend) {
    // psql's describe queries first: they mention pg_type, pg_class and the like, and psql
    // reads their answers by column position, so the generic answers below would not do.
    if (auto answer = PsqlDescribe::check(code, sql, backend)) return answer;
    if (auto answer = sessionFunction(code)) return answer;
    if (contains(code, "pg_type")) return handlePgTypeQuery(t);
    if (contains(code, "information_schema.tables") && !contains(code, "table_constraints") &&
        !contains(code, "key_column_usage"))
        return SchemaTranslator::handleTablesQuery(backend);
    if (contains(code, "information_schema.columns"))
        return SchemaTranslator::handleColumnsQuery(sql, backend);
    if (contains(code, "information_schema.table_constraints") ||
        contains(code, "information_schema.key_column_usage"))
        return SchemaTranslator::handleConstraintsQuery(sql, backend);
    if (contains(code, "pg_statio")) {
        if (contains(t, "relname as name") || contains(t, "proname as name"))
            return empty({column("name", PGTypeOID::text), column("comment", PGTypeOID::text),
                          column("total_size", PGTypeOID::int8),
                          column("data_size", PGTypeOID::int8),
                          column("index_size", PGTypeOID::int8)});
        return InterceptResult{
            {column("total_size", PGTypeOID::int8), column("data_size", PGTypeOID::int8),
             column("index_size", PGTypeOID::int8), column("comment", PGTypeOID::text)},
            {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
            "SELECT 1"};
    }
    if (contains(code, "pg_enum"))
        return empty({column("type_oid", PGTypeOID::int4), column("schema_name", PGTypeOID::text),
                      column("type_name", PGTypeOID::text),
                      column("type_define", PGTypeOID::text)});
    if (contains(code, "pg_proc") || contains(code, "pg_get_function")) return handlePgProc();
    if (contains(code, "reltuples")) {
        if (contains(t, "relowner") || contains(t, "estimated_row"))
            return handleReltuplesList(backend);
        return InterceptResult{{column("count", PGTypeOID::int8)}, {{textCell("0")}}, "SELECT 1"};
    }
    if (contains(code, "pg_attribute"))
        return SchemaTranslator::handlePgAttributeQuery(sql, backend);
    if (contains(code, "pg_class")) {
        if (contains(t, "'m'") && !contains(t, "'r'")) // a materialized-view listing
            return empty({column("table_name", PGTypeOID::text),
                          column("table_schema", PGTypeOID::text),
                          column("table_type", PGTypeOID::text)});
        return SchemaTranslator::handlePgClassQuery(backend);
    }
    if (contains(code, "pg_namespace")) return handlePgNamespace();
    if (contains(code, "pg_index"))
        return empty({column("indexrelid", PGTypeOID::int4), column("indrelid", PGTypeOID::int4),
                      column("indisprimary", PGTypeOID::boolean),
                      column("indisunique", PGTypeOID::boolean),
                      column("indkey", PGTypeOID::text)});
    if (contains(code, "pg_constraint")) return handlePgConstraint();
    if (contains(code, "pg_database"))
        return InterceptResult{
            {column("datname", PGTypeOID::text), column("oid", PGTypeOID::int4),
             column("datdba", PGTypeOID::int4), column("encoding", PGTypeOID::int4),
             column("datcollate", PGTypeOID::text), column("datctype", PGTypeOID::text)},
            {{textCell("sqlite"), intCell(16384), intCell(10), intCell(6), textCell("en_US.UTF-8"),
              textCell("en_US.UTF-8")}},
            "SELECT 1"};
    if (contains(code, "pg_stat_user_tables") || contains(code, "pg_stat_all_tables"))
        return empty({column("relname", PGTypeOID::text)});
    if (isPgCatalogQuery(code)) {
        logger().debug("Intercepting pg_catalog query with empty result: %s", std::string(t));
        return empty({column("result", PGTypeOID::text)});
    }
    return std::nullopt;
}

// Every catalog test looks for a text that holds one of these, so a statement without any
// of them (most of the user's own) is passed on after a few fast scans.
bool mayBeCatalogQuery(std::string_view t) {
    static constexpr std::string_view anchors[] = {
        "pg_", "current_", "version()", "information_schema.", "inet_server", "reltuples", "::reg"};
    for (auto anchor : anchors)
        if (contains(t, anchor)) return true;
    return false;
}

// A catalog query run on the catalog mirror, so the client gets exactly the columns and rows
// it asked for.
struct Mirrored {
    enum class Outcome { answered, notCatalog, unknown } outcome;
    std::optional<InterceptResult> answer;
};
// `unknown` when PostgreSQL's grammar cannot read the statement, or the catalog query cannot
// be translated or run yet (the fixed answers then still apply); `notCatalog` when the parse
// tree reads no catalog relation or function, whatever names the text mentions.
Mirrored mirroredCatalogQuery(const std::string& sql, Backend& backend) {
    using Outcome = Mirrored::Outcome;
    auto parsed = pgparse::parse(sql);
    if (!parsed.ok()) return {Outcome::unknown, {}};
    auto statements = parsed.statements();
    if (statements.size() != 1) return {Outcome::unknown, {}};
    // A lone call such as SELECT version() keeps its fixed answer.
    const auto& select = pgparse::bodyOf(*statements[0]);
    if (pgparse::kindOf(*statements[0]) == "SelectStmt" && !select.contains("fromClause") &&
        select.contains("targetList") && select["targetList"].size() == 1 &&
        sessionFunction(codeView(text::toLowerASCII(sql))))
        return {Outcome::unknown, {}};
    std::shared_ptr<CatalogMirror> mirror;
    auto loadMirror = [&] {
        if (!mirror) mirror = catalogFor(backend);
        return mirror;
    };
    try {
        bool catalog = CatalogQuery::readsCatalog(*statements[0], [&](const std::string& name) {
            return loadMirror()->hasUserRelation(name);
        });
        if (!catalog) return {Outcome::notCatalog, {}};
        auto translation = CatalogQuery::translate(*statements[0], sql);
        auto result = loadMirror()->run(translation.sql, translation.types);
        InterceptResult answer{std::move(result.columns), std::move(result.rows), ""};
        answer.commandTag = selectTag(answer.rows.size());
        return {Outcome::answered, std::move(answer)};
    } catch (const std::exception& e) {
        logger().info("Catalog query not answered from the catalog (%s): %s",
                      Logger::shown(e.what()), sql);
    } catch (...) {
        logger().info("Catalog query not answered from the catalog (%s): %s",
                      Logger::shown("unknown failure"), sql);
    }
    return {Outcome::unknown, {}};
}

} // namespace

std::optional<InterceptResult> check(const std::string& sql, Backend& backend) {
    try {
        std::string t = text::toLowerASCII(text::trimWhitespace(sql));
        // "begin ;" reads as "begin": white space around a final semicolon goes with it.
        std::string_view test = trimChars(t, "; \t\r\n\v\f");
        if (test.size() != t.size()) t = std::string(test);
        if (auto answer = sessionCommand(t)) return answer;
        if (!mayBeCatalogQuery(t)) return std::nullopt;
        auto mirrored = mirroredCatalogQuery(sql, backend);
        if (mirrored.outcome == Mirrored::Outcome::answered) return mirrored.answer;
        if (mirrored.outcome == Mirrored::Outcome::notCatalog) return std::nullopt;
        return catalogQuery(t, codeView(t), sql, backend);
    } catch (...) {
        // Only allocation can fail here (the handlers absorb backend errors); an answer
        // cannot be built, so the statement goes its ordinary way.
        return std::nullopt;
    }
}

} // namespace quillhaven::QueryInterceptor
