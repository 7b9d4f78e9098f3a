/*
 * Checks PreparedCommand::read on PREPARE, EXECUTE and DEALLOCATE text. An unquoted name comes
 * back lowercased and a quoted one as written. parts holds the parenthesised types or arguments,
 * split only at top-level commas, never inside nested parentheses or quoted text. body holds the
 * statement after AS, without its trailing semicolon. DEALLOCATE ALL gives an empty name, and
 * other texts give no value.
 */
#include "frontend/PreparedCommand.h"

#include <gtest/gtest.h>

using namespace quillhaven;

TEST(PreparedCommand, ReadsPrepareExecuteAndDeallocateAsPostgresWritesThem) {
    using Kind = PreparedCommand::Kind;
    struct Case {
        const char* sql;
        Kind kind;
        std::string name;
        std::vector<std::string> parts;
        std::string body;
    };
    const Case cases[] = {
        {"PREPARE getColumnACLs(pg_catalog.oid) AS\n\tSELECT a FROM t WHERE x = $1",
         Kind::prepare,
         "getcolumnacls",
         {"pg_catalog.oid"},
         "SELECT a FROM t WHERE x = $1"},
        {"prepare \"Mixed\" as select 1;", Kind::prepare, "Mixed", {}, "select 1"},
        {"PREPARE two (int, numeric(10, 2)) AS SELECT $1, $2",
         Kind::prepare,
         "two",
         {"int", "numeric(10, 2)"},
         "SELECT $1, $2"},
        {"EXECUTE getColumnACLs('6100')", Kind::execute, "getcolumnacls", {"'6100'"}, ""},
        {"execute two(f(1, 2), 'a,)b');", Kind::execute, "two", {"f(1, 2)", "'a,)b'"}, ""},
        {"EXECUTE plain", Kind::execute, "plain", {}, ""},
        {"DEALLOCATE PREPARE two", Kind::deallocate, "two", {}, ""},
        {"deallocate all", Kind::deallocate, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto command = PreparedCommand::read(c.sql);
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->kind, c.kind);
        EXPECT_EQ(command->name, c.name);
        EXPECT_EQ(command->parts, c.parts);
        EXPECT_EQ(command->body, c.body);
    }
    // No value is given for PREPARE TRANSACTION, EXECUTE without a name, a word that only begins
    // with execute, a non-prepared statement, a PREPARE with nothing after AS, or text after
    // EXECUTE's argument list.
    for (const char* other : {"PREPARE TRANSACTION 'x'", "EXECUTE", "executed(1)", "SELECT 1",
                              "PREPARE p AS", "EXECUTE p(1) extra"})
        EXPECT_FALSE(PreparedCommand::read(other).has_value()) << other;
}
