/*
 * Checks readCopyStatement against a table of COPY statements. Each statement is parsed, and every
 * field of the result is compared with the expected value. A refused option does not make the
 * parse fail: the statement still comes back, with its error set and the other fields at their
 * defaults. Text that is not a single COPY statement gives no value.
 */
#include "translation/CopyCommand.h"

#include <gtest/gtest.h>

using namespace quillhaven;

// COPY as psql's \copy, pg_dump and drivers send it, old and new option spellings alike.
TEST(CopyCommand, ReadsWhatCopyAsksForAndRefusesWhatPostgresRefuses) {
    using Format = CopyStatement::Format;
    // One expected parse. The text-mode defaults are '\t' and "\\N"; CSV changes them to ',' and
    // an empty null string, as the first case shows.
    struct Case {
        const char* sql;
        std::string table, query;
        std::vector<std::string> columns;
        // from is true for FROM and false for TO. serverFile is set when a quoted file name stands
        // where STDIN or STDOUT would.
        bool from, serverFile;
        Format format;
        char delimiter;
        std::string null;
        bool header;
        std::string error; // "SQLSTATE message"
    };
    // Even the error cases list the text defaults, so the test also checks that a refused option
    // does not alter the other fields.
    const Case cases[] = {
        {"COPY  items TO STDOUT CSV HEADER",
         "items",
         "",
         {},
         false,
         false,
         Format::csv,
         ',',
         "",
         true,
         ""},
        {"COPY public.items (id, name) TO stdout;",
         "items",
         "",
         {"id", "name"},
         false,
         false,
         Format::text,
         '\t',
         "\\N",
         false,
         ""},
        {"copy (SELECT a, (b) FROM t WHERE c = ')') to stdout with (format binary)",
         "",
         "SELECT a, (b) FROM t WHERE c = ')'",
         {},
         false,
         false,
         Format::binary,
         '\t',
         "\\N",
         false,
         ""},
        {"COPY items FROM STDIN WITH (FORMAT csv, DELIMITER ';', NULL 'NULL', HEADER true)",
         "items",
         "",
         {},
         true,
         false,
         Format::csv,
         ';',
         "NULL",
         true,
         ""},
        {"COPY items FROM '/etc/passwd'",
         "items",
         "",
         {},
         true,
         true,
         Format::text,
         '\t',
         "\\N",
         false,
         ""},
        {"COPY items TO STDOUT (FORMAT xml)",
         "items",
         "",
         {},
         false,
         false,
         Format::text,
         '\t',
         "\\N",
         false,
         "42601 COPY format \"xml\" not recognized"},
        {"COPY items TO STDOUT (DELIMITER '||')",
         "items",
         "",
         {},
         false,
         false,
         Format::text,
         '\t',
         "\\N",
         false,
         "0A000 COPY delimiter must be a single one-byte character"},
        {"COPY items TO STDOUT (QUOTE '''')",
         "items",
         "",
         {},
         false,
         false,
         Format::text,
         '\t',
         "\\N",
         false,
         "0A000 COPY quote available only in CSV mode"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure below with the SQL of the case being checked.
        SCOPED_TRACE(c.sql);
        auto copy = readCopyStatement(c.sql);
        // ASSERT_TRUE returns from the whole test function, so a case that fails to parse ends the
        // loop.
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(copy->table, c.table);
        EXPECT_EQ(copy->query, c.query);
        EXPECT_EQ(copy->columns, c.columns);
        EXPECT_EQ(copy->from, c.from);
        EXPECT_EQ(copy->serverFile, c.serverFile);
        EXPECT_EQ(copy->format, c.format);
        EXPECT_EQ(copy->delimiter, c.delimiter);
        EXPECT_EQ(copy->null, c.null);
        EXPECT_EQ(copy->header, c.header);
        // The optional error is flattened to "SQLSTATE message", or to an empty string when
        // absent, so a single comparison covers both outcomes.
        EXPECT_EQ(copy->error ? copy->error->sqlState + " " + copy->error->message : "", c.error);
    }
    for (const char* other : {"SELECT 1", "copyright", "COPY items TO STDOUT; SELECT 1"})
        EXPECT_FALSE(readCopyStatement(other).has_value()) << other;
}
