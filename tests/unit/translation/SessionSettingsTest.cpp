// SET, RESET and SHOW against one session's context, as PostgreSQL 15 spells the values.

#include "TranslationTestSupport.h"
#include "model/SessionContext.h"
#include "translation/QueryInterceptor.h"

#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

// The value SHOW answers, or "error SQLSTATE message".
std::string run(const std::string& sql, Backend& backend) {
    // Each test installs a SessionContext::Use before calling run, so the SET and SHOW statements
    // here act on that test's context and on nothing shared between tests.
    auto answer = QueryInterceptor::check(sql, backend);
    // A null answer means the interceptor let the statement pass through. Returning a marker
    // string turns that into a readable mismatch in EXPECT_EQ instead of a dereference of an empty
    // answer.
    if (!answer) return "(not intercepted)";
    if (answer->error) return "error " + answer->error->sqlState + " " + answer->error->message;
    // A statement answered without rows, such as SET or RESET, reduces to its command tag. Only
    // answers with rows reach render, and only their first row is kept.
    if (answer->rows.empty()) return answer->commandTag;
    return translationtest::render(answer->rows[0]);
}

} // namespace

// The cases share one context and run in order, so a later case sees the settings left by the
// earlier ones. For example, RESET ALL must come after the statement_timeout cases for its
// expected '0' to mean anything. The shown values are traced as written: 3000 with no unit comes
// back as '3s', and 'utf-8' comes back as 'UTF8'.
TEST(SessionSettings, SetThenShowSpellsValuesAsPostgres) {
    auto backend = translationtest::shopBackend();
    struct Case {
        const char* set;
        const char* show;
        std::string shown;
    } cases[] = {
        {"SET statement_timeout = 3000", "SHOW statement_timeout", "'3s'"},
        {"SET statement_timeout TO '90s'", "SHOW statement_timeout", "'90s'"},
        {"SET statement_timeout = '1500ms'", "SHOW statement_timeout", "'1500ms'"},
        {"SET idle_in_transaction_session_timeout = '2min'",
         "SHOW idle_in_transaction_session_timeout", "'2min'"},
        {"SET default_transaction_read_only = true", "SHOW default_transaction_read_only", "'on'"},
        {"SET standard_conforming_strings TO off", "SHOW standard_conforming_strings", "'off'"},
        {"SET DateStyle = 'sql, dmy'", "SHOW datestyle", "'SQL, DMY'"},
        {"SET datestyle TO postgres", "SHOW DateStyle", "'Postgres, DMY'"},
        {"SET TIME ZONE 'utc'", "SHOW timezone", "'UTC'"},
        {"SET timezone = 'America/New_York'", "SHOW TIME ZONE", "'America/New_York'"},
        {"SET search_path TO \"Mixed\", public", "SHOW search_path", "'\"Mixed\", public'"},
        {"SET search_path = '\"$user\", public'", "SHOW search_path", "'\"$user\", public'"},
        {"SET default_transaction_isolation = 'SERIALIZABLE'", "SHOW default_transaction_isolation",
         "'serializable'"},
        {"SET application_name = 'päy'", "SHOW application_name", "'p??y'"},
        {"SET client_encoding = 'SQL_ASCII'", "SHOW client_encoding", "'SQL_ASCII'"},
        {"SET client_encoding = 'utf-8'", "SHOW client_encoding", "'UTF8'"},
        // Quotes inside the value, as asyncpg sends it at startup.
        {"SET client_encoding = \"'utf-8'\"", "SHOW client_encoding", "'UTF8'"},
        {"SET myapp.tenant = 'acme'", "SHOW myapp.tenant", "'acme'"},
        {"SELECT set_config('myapp.tenant', 'other', false)",
         "SELECT current_setting('myapp.tenant')", "'other'"},
        {"RESET ALL", "SHOW statement_timeout", "'0'"},
        {"SET client_encoding = 'LATIN1'", "SHOW client_encoding",
         "error 0A000 client_encoding \"LATIN1\" is not supported: this server speaks UTF8 only"},
        {"SET server_version = '16'", "SHOW server_version",
         "error 55P02 parameter \"server_version\" cannot be changed"},
        {"SET statement_timeout = 'soon'", "SHOW statement_timeout",
         "error 22023 invalid value for parameter \"statement_timeout\": \"soon\""},
        {"SET default_transaction_isolation = 'sometimes'", "SHOW statement_timeout",
         "error 22023 invalid value for parameter \"default_transaction_isolation\": "
         "\"sometimes\""},
        {"SET TRANSACTION READ ONLY", "SHOW transaction_read_only",
         "error 25P01 SET TRANSACTION can only be used in transaction blocks"},
    };
    // One context is installed for the whole loop rather than per case, which is why the order of
    // the cases above matters.
    SessionContext context;
    SessionContext::Use use(&context);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        // When the SET itself is refused, run returns the "error SQLSTATE message" text. The check
        // then compares that text and never runs the SHOW, so a case like 'soon' is judged only by
        // its 22023 message.
        std::string set = run(c.set, *backend);
        // A refused SET is the answer; otherwise the value SHOW then gives.
        EXPECT_EQ(set.starts_with("error") ? set : run(c.show, *backend), c.shown);
    }
}

// Walks one session through a transaction's life and reads both settings after every step. BEGIN
// and COMMIT are not sent as statements: the steps call beginTransaction and endTransaction
// directly and set inTransactionBlock themselves. SET LOCAL outside a block is expected to change
// nothing, and SET TRANSACTION lasts only until the commit.
TEST(SessionSettings, LocalAndRolledBackSettingsGoWithTheirTransaction) {
    auto backend = translationtest::shopBackend();
    SessionContext context;
    SessionContext::Use use(&context);
    // 'startup' is the value every later step falls back to after commit, rollback or RESET.
    // takeChanges is drained here, before any step runs.
    context.setStartup("search_path", "startup");
    context.takeChanges();
    struct Step {
        const char* what;
        std::function<void()> act;
        std::string searchPath, readOnly;
    } steps[] = {
        {"begin", [&] { context.beginTransaction(), context.inTransactionBlock = true; },
         "'startup'", "'off'"},
        {"SET LOCAL", [&] { run("SET LOCAL search_path TO local_one", *backend); }, "'local_one'",
         "'off'"},
        {"SET TRANSACTION", [&] { run("SET TRANSACTION READ ONLY", *backend); }, "'local_one'",
         "'on'"},
        {"commit", [&] { context.endTransaction(true), context.inTransactionBlock = false; },
         "'startup'", "'off'"},
        {"SET LOCAL outside a transaction", [&] { run("SET LOCAL search_path TO x", *backend); },
         "'startup'", "'off'"},
        {"begin and SET",
         [&] {
             // A plain, session-level SET inside a transaction. The rollback step that follows
             // expects 'startup', so this SET must be undone together with its transaction.
             context.beginTransaction();
             context.inTransactionBlock = true;
             run("SET search_path TO doomed", *backend);
         },
         "'doomed'", "'off'"},
        {"rollback", [&] { context.endTransaction(false), context.inTransactionBlock = false; },
         "'startup'", "'off'"},
        {"SET, then RESET to the startup value",
         [&] {
             // SET and RESET with no transaction open. RESET is expected to return to the value
             // given with setStartup, not to a built-in default.
             run("SET search_path TO session_one", *backend);
             run("RESET search_path", *backend);
         },
         "'startup'", "'off'"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(run("SHOW search_path", *backend), step.searchPath);
        EXPECT_EQ(run("SHOW transaction_read_only", *backend), step.readOnly);
    }
}
