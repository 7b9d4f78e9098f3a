/*
 * Checks CopyDecoder against input that is fed whole and also one byte at a time, and checks
 * CopyEncoder against exact COPY TO output. csv() builds the comma-separated statement that the
 * cases start from. decode feeds input in pieces of a chosen size, calls finish, and collects each
 * record's fields and line. A PGError becomes one string that carries the decoder's line at the
 * moment of failure. Each decoder case runs at both piece sizes against one set of expectations,
 * so the result must not depend on where the input was split.
 */
#include "frontend/CopyFormat.h"

#include "frontend/PGError.h"

#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

using Fields = std::vector<std::optional<std::string>>;

CopyStatement csv() {
    CopyStatement copy;
    copy.format = CopyStatement::Format::csv;
    copy.delimiter = ',';
    // An empty null string makes an empty unquoted field read as NULL, as with the trailing comma
    // in the first csv case, while a quoted "" stays an empty text.
    copy.null = "";
    return copy;
}

struct Decoded {
    std::vector<Fields> rows;
    std::vector<std::size_t> lines;
    std::string error; // "SQLSTATE message @line"
};

// The records of the input, given whole or a byte at a time (CopyData splits a record
// anywhere; the result must not depend on where).
Decoded decode(const CopyStatement& copy, const std::string& input, std::size_t piece) {
    Decoded out;
    // The decoder is given column names "a" and "b", which the FORCE_NULL and FORCE_NOT_NULL lists
    // name.
    CopyDecoder decoder(copy, {"a", "b"});
    std::vector<CopyRecord> records;
    try {
        // With piece set above the input size, substr hands over the whole input in one feed. With
        // piece 1, each feed gets one byte.
        for (std::size_t at = 0; at < input.size(); at += piece)
            decoder.feed(std::string_view(input).substr(at, piece), records);
        // finish must run so that a last line with no line feed, such as "1\t2", still produces
        // its record.
        decoder.finish(records);
    } catch (const PGError& e) {
        out.error = e.sqlState() + " " + e.what() + " @" + std::to_string(decoder.line());
    }
    for (auto& r : records) {
        out.rows.push_back(r.fields);
        out.lines.push_back(r.line);
    }
    return out;
}

} // namespace

// What PostgreSQL reads from each input, whatever the CopyData boundaries.
TEST(CopyDecoder, ReadsRecordsAsPostgresDoesWhereverTheDataIsSplit) {
    CopyStatement text;
    CopyStatement csvHeader = csv();
    csvHeader.header = true;
    CopyStatement csvForced = csv();
    // Empty field b, unquoted, comes back as "" under FORCE_NOT_NULL, and quoted empty field a
    // comes back as NULL under FORCE_NULL.
    csvForced.forceNotNull = {"b"};
    csvForced.forceNull = {"a"};
    struct Case {
        const char* name;
        CopyStatement copy;
        std::string input;
        std::vector<Fields> rows;
        std::vector<std::size_t> lines;
        std::string error;
    };
    const Case cases[] = {
        {"text escapes and NULL",
         text,
         "a\\tb\\n\\\\c\t\\N\n\\101\\x42\\q\t\n",
         {{"a\tb\n\\c", std::nullopt}, {"ABq", ""}},
         {1, 2},
         ""},
        {"text CRLF lines, an escaped delimiter and the end marker",
         text,
         "x\\\ty\tz\r\n\\.\nignored\tafter\n",
         {{"x\ty", "z"}},
         {1},
         ""},
        {"text last line without its line feed", text, "1\t2", {{"1", "2"}}, {1}, ""},
        {"csv quotes, doubled quotes, line breaks inside quotes and NULL",
         csv(),
         "\"a,\"\"b\"\"\",\n\"multi\r\nline\",\"\"\nplain,x\n",
         {{"a,\"b\"", std::nullopt}, {"multi\r\nline", ""}, {"plain", "x"}},
         {1, 2, 3},
         ""},
        {"csv header skipped", csvHeader, "a,b\n1,2\n", {{"1", "2"}}, {2}, ""},
        {"csv FORCE_NOT_NULL and FORCE_NULL", csvForced, "\"\",\n", {{std::nullopt, ""}}, {1}, ""},
        {"csv unterminated quote",
         csv(),
         "1,2\n\"open,3\n",
         {{"1", "2"}},
         {1},
         "22P04 unterminated CSV quoted field @2"},
        {"binary: header, a row with NULL, the trailer",
         [] {
             // A default statement with only the format switched to binary.
             CopyStatement c;
             c.format = CopyStatement::Format::binary;
             return c;
         }(),
         std::string("PGCOPY\n\377\r\n\0", 11) + std::string(8, '\0') +
             std::string("\0\2\0\0\0\3abc\377\377\377\377", 13) + std::string("\377\377", 2),
         {{"abc", std::nullopt}},
         {1},
         ""},
        {"binary with a wrong signature",
         [] {
             CopyStatement c;
             c.format = CopyStatement::Format::binary;
             return c;
         }(),
         std::string(19, 'x'),
         {},
         {},
         "22P04 COPY file signature not recognized @1"},
    };
    for (const auto& c : cases) {
        // Size input.size()+1 gives one feed of everything, and size 1 gives one feed per byte.
        for (std::size_t piece : {c.input.size() + 1, std::size_t(1)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Decoded d = decode(c.copy, c.input, piece);
            EXPECT_EQ(d.rows, c.rows);
            EXPECT_EQ(d.lines, c.lines);
            EXPECT_EQ(d.error, c.error);
        }
    }
}

// Rows written as PostgreSQL 15's COPY TO writes them.
TEST(CopyEncoder, WritesRowsAsPostgresDoes) {
    // Two columns, an integer and a text, shared by every encoder case.
    const std::vector<ColumnDef> columns{{"id", PGTypeOID::int4, 4}, {"name", PGTypeOID::text, -1}};
    const std::vector<Row> rows{{Cell{std::int64_t{1}}, Cell{std::string("tab\tline\n\\")}},
                                {Cell{std::int64_t{2}}, std::nullopt},
                                {Cell{std::int64_t{3}}, Cell{std::string("a,\"b\"")}}};
    CopyStatement text;
    CopyStatement header = csv();
    header.header = true;
    CopyStatement forced = csv();
    // FORCE_QUOTE on id quotes the integers as well, which the plain csv cases leave bare.
    forced.forceQuote = {"id"};
    CopyStatement semicolon = csv();
    // The expected output shows the backslash doubled by the chosen escape, and a,"b" written
    // unquoted because it holds neither the delimiter nor the quote character.
    semicolon.delimiter = ';';
    semicolon.null = "NULL";
    semicolon.quote = '\'';
    semicolon.escape = '\\';
    struct Case {
        const char* name;
        CopyStatement copy;
        std::string written;
    };
    const Case cases[] = {
        {"text", text, "1\ttab\\tline\\n\\\\\n2\t\\N\n3\ta,\"b\"\n"},
        {"csv with a header", header, "id,name\n1,\"tab\tline\n\\\"\n2,\n3,\"a,\"\"b\"\"\"\n"},
        {"csv with FORCE_QUOTE", forced,
         "\"1\",\"tab\tline\n\\\"\n\"2\",\n\"3\",\"a,\"\"b\"\"\"\n"},
        {"csv with its own delimiter, NULL, quote and escape", semicolon,
         "1;'tab\tline\n\\\\'\n2;NULL\n3;a,\"b\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CopyEncoder encoder(c.copy);
        std::string out;
        // The calls run in the order begin, row for each row, end. With header set, begin writes
        // "id,name" before the first row.
        encoder.begin(columns, out);
        for (const auto& row : rows) encoder.row(row, out);
        encoder.end(out);
        EXPECT_EQ(out, c.written);
    }
}
