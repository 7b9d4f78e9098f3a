#include "translation/SchemaTranslator.h"

#include "TestSupport.h"
#include "TranslationTestSupport.h"
#include "translation/QueryInterceptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace st = quillhaven::SchemaTranslator;

namespace {

TEST(SchemaTranslatorTypes, MapDeclaredTypesToOIDsAndNames) {
    struct Case {
        const char* declared;
        std::int32_t oid;
        const char* name;
    } cases[] = {
        {"varchar(255)", 25, "text"},
        {"INTEGER", 23, "int4"},
        {"DOUBLE PRECISION", 701, "float8"},
        {"DATETIME", 1114, "timestamp"},
        {"", 25, "text"},
        {"  bigint\t", 20, "int8"},
        {"UNSIGNED BIG INT", 23, "int4"},
        {"BIGINT UNSIGNED", 20, "int8"},                 // the longer key wins
        {"TIMESTAMP WITH TIME ZONE", 1114, "timestamp"}, // not DATE, not TIME...
        {"DECIMAL(10, 2)", 1700, "numeric"},
        {"NATIVE CHARACTER (70)", 25, "text"},
        {"blob", 17, "bytea"},
        {"Bool", 16, "bool"},
        {"date", 1082, "date"},
        {"JSON", 25, "text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.declared);
        EXPECT_EQ(st::sqliteTypeToOID(c.declared), c.oid);
        EXPECT_EQ(quillhaven::pgTypeName(st::sqliteTypeToOID(c.declared)), c.name);
    }
    EXPECT_EQ(quillhaven::pgTypeName(700), "float4");
    EXPECT_EQ(quillhaven::pgTypeName(1043), "varchar");
    // The name pg_type answers give for the OID, so the two never disagree.
    EXPECT_EQ(quillhaven::pgTypeName(2950), "uuid");
    EXPECT_EQ(quillhaven::pgTypeName(600), "text"); // a type the system never reports
}

TEST(SchemaTranslatorNames, QuoteIdentifierDoublesQuotes) {
    EXPECT_EQ(st::quoteIdentifier("orders"), "\"orders\"");
    EXPECT_EQ(st::quoteIdentifier("we\"ird)"), "\"we\"\"ird)\"");
}

// A table name taken from a catalog query must not end a statement and start one of its
// own.
TEST(SchemaTranslatorInjection, TableNameCannotRunAWrite) {
    auto backend = translationtest::shopBackend();
    const char* injected = "'x); DELETE FROM orders; --'";
    for (const char* query :
         {"SELECT * FROM information_schema.columns WHERE table_name = ",
          "SELECT * FROM information_schema.key_column_usage WHERE table_name = ",
          "SELECT * FROM pg_attribute a, pg_class c WHERE c.relname = "}) {
        std::string sql = std::string(query) + injected;
        auto answer = quillhaven::QueryInterceptor::check(sql, *backend);
        ASSERT_TRUE(answer) << sql;
        EXPECT_EQ(answer->commandTag, "SELECT 0");
    }
    auto count = backend->execute("SELECT count(*) FROM orders");
    EXPECT_EQ(translationtest::render(count->rows.at(0)), "2");
    // The name never reaches the backend: the catalog is read with fixed statements.
    for (const auto& statement : backend->executed)
        EXPECT_EQ(statement.find("DELETE"), std::string::npos) << statement;
}

} // namespace
