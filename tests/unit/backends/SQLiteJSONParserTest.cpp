#include "backends/SQLiteJSONParser.h"

#include "SQLiteShells.h"
#include "TestSupport.h"
#include "support/Text.h"

#include <charconv>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

using namespace quillhaven;

namespace {

Cell txt(const char* s) {
    return CellValue(std::string(s));
}
Cell integer(std::int64_t i) {
    return CellValue(i);
}
Cell real(double d) {
    return CellValue(d);
}

std::vector<std::string> names(const QueryResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.columns) {
        EXPECT_EQ(c.typeOID, 25);
        EXPECT_EQ(c.typeSize, -1);
        out.push_back(c.name);
    }
    return out;
}

// What the real sqlite3 shell prints for a query in JSON mode.
std::string shellJSON(const std::string& sql) {
    testsupport::TempDir dir;
    std::string file = dir / "q.sql";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(sql.c_str(), f);
    std::fclose(f);
    auto r = testsupport::run("sqlite3 -json :memory: < " + file);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

} // namespace

TEST(SQLiteJSONParser, NoResultSet) {
    for (const char* out : {"", "\n", "  \r\n", "[]", "[ ]", "\n[\n]\n"})
        EXPECT_FALSE(SQLiteJSONParser::parse(out).has_value()) << out;
}

TEST(SQLiteJSONParser, RowsAndColumnsInShellOrder) {
    struct Case {
        const char* output;
        std::vector<std::string> columns;
        std::vector<Row> rows;
    } cases[] = {
        {R"([{"b":1,"a":"x"}])", {"b", "a"}, {{integer(1), txt("x")}}},
        {"[{\"a\":null},\n{\"a\":2.5}]\n", {"a"}, {{std::nullopt}, {real(2.5)}}},
        {R"([{"t":true,"f":false}])", {"t", "f"}, {{CellValue(true), CellValue(false)}}},
        // Repeated names stay separate columns, each with its own value.
        {R"([{"id":1,"id":2},{"id":3,"id":4}])",
         {"id", "id"},
         {{integer(1), integer(2)}, {integer(3), integer(4)}}},
        // Names the JSON text escapes keep their place and their decoded form.
        {R"([{"a\"b":1,"c\\d":2,"e":3}])",
         {"a\"b", "c\\d", "e"},
         {{integer(1), integer(2), integer(3)}}},
        // Rows whose keys come in another order or are missing still fill the right cells.
        {R"([{"a":1,"b":2},{"b":4,"a":3},{"b":5}])",
         {"a", "b"},
         {{integer(1), integer(2)}, {integer(3), integer(4)}, {std::nullopt, integer(5)}}},
        {R"([{"x":1.0,"y":1e20,"z":-0}])", {"x", "y", "z"}, {{real(1.0), real(1e20), integer(0)}}},
    };
    for (const auto& c : cases) {
        auto r = SQLiteJSONParser::parse(c.output);
        ASSERT_TRUE(r.has_value()) << c.output;
        EXPECT_EQ(names(*r), c.columns) << c.output;
        EXPECT_EQ(r->rows, c.rows) << c.output;
    }
}

TEST(SQLiteJSONParser, ExtremeNumbersFromTheShell) {
    auto r = SQLiteJSONParser::parse(
        shellJSON("SELECT -9223372036854775807 - 1 AS lo, 9223372036854775807 AS hi, 9e999 AS inf, "
                  "-9e999 AS ninf, 0.1 AS tenth, 2.0 AS two, 1e308*10-1e308*10 AS nan;"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rows.size(), 1u);
    const auto& row = r->rows[0];
    EXPECT_EQ(row[0], integer(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(row[1], integer(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(row[2], real(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(row[3], real(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ(row[4], real(0.1));
    EXPECT_EQ(row[5], real(2.0));
    EXPECT_EQ(row[6], std::nullopt); // NaN is printed as null
}

TEST(SQLiteJSONParser, IntegersPastSixtyFourBitsBecomeReals) {
    auto r = SQLiteJSONParser::parse(
        R"([{"a":9223372036854775808,"b":123456789012345678901234567890,"c":-99999999999999999999}])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rows[0][0], real(9223372036854775808.0));
    EXPECT_EQ(r->rows[0][1], real(123456789012345678901234567890.0));
    EXPECT_EQ(r->rows[0][2], real(-99999999999999999999.0));
}

TEST(SQLiteJSONParser, InvalidUTF8FromBlobsIsRepairedNotDropped) {
    auto out = shellJSON("SELECT 1 AS n, x'41ff42' AS b, 'ok' AS t UNION ALL "
                         "SELECT 2, x'c328', 'ok2';");
    ASSERT_FALSE(text::isValidUTF8(out)); // the shell really prints the raw bytes
    auto r = SQLiteJSONParser::parse(out);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rows.size(), 2u);
    EXPECT_EQ(r->rows[0], (Row{integer(1),
                               txt("A\xEF\xBF\xBD"
                                   "B"),
                               txt("ok")}));
    EXPECT_EQ(r->rows[1], (Row{integer(2), txt("\xEF\xBF\xBD("), txt("ok2")}));
}

TEST(SQLiteJSONParser, ShellOutputWithDuplicateNamesAndEscapes) {
    auto out = shellJSON("CREATE TABLE a(id, v); INSERT INTO a VALUES (1, 'x\"y\n\\z');"
                         "CREATE TABLE b(id); INSERT INTO b VALUES (10);"
                         "SELECT a.id, b.id, a.v, NULL AS \"n\"\"q\" FROM a, b;");
    auto r = SQLiteJSONParser::parse(out);
    ASSERT_TRUE(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"id", "id", "v", "n\"q"}));
    EXPECT_EQ(r->rows[0], (Row{integer(1), integer(10), txt("x\"y\n\\z"), std::nullopt}));
}

TEST(SQLiteJSONParser, Errors) {
    std::string longObject = "{\"a\":\"" + std::string(300, 'z') + "\"}";
    struct Case {
        std::string output;
        SQLiteJSONParserError::Kind kind;
        std::string description; // empty: only the kind and a readable text are checked
    } cases[] = {
        {R"({"a":1})", SQLiteJSONParserError::Kind::unexpectedFormat,
         R"(JSON parse unexpected format: Expected JSON array of objects, got: {"a":1})"},
        {"[1,2]", SQLiteJSONParserError::Kind::unexpectedFormat,
         "JSON parse unexpected format: Expected JSON array of objects, got: [1,2]"},
        {R"([{"a":1},"x"])", SQLiteJSONParserError::Kind::unexpectedFormat, ""},
        {longObject, SQLiteJSONParserError::Kind::unexpectedFormat,
         "JSON parse unexpected format: Expected JSON array of objects, got: " +
             longObject.substr(0, 200) + "..."},
        {"Error: no such table: x", SQLiteJSONParserError::Kind::syntaxError, ""},
        {"[{\"a\":1}]\n[{\"b\":2}]", SQLiteJSONParserError::Kind::syntaxError, ""},
        {"[{\"a\":1},", SQLiteJSONParserError::Kind::syntaxError, ""},
        {"[{\"a\":1,}]", SQLiteJSONParserError::Kind::syntaxError, ""},
        {"[1, {", SQLiteJSONParserError::Kind::syntaxError, ""},
    };
    for (const auto& c : cases) {
        try {
            SQLiteJSONParser::parse(c.output);
            ADD_FAILURE() << "no error for " << c.output;
        } catch (const SQLiteJSONParserError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.output << " -> " << e.what();
            if (!c.description.empty()) {
                EXPECT_EQ(e.what(), c.description);
            }
            if (c.kind == SQLiteJSONParserError::Kind::syntaxError) {
                EXPECT_TRUE(text::startsWith(e.what(), "JSON syntax error: ")) << e.what();
            }
        }
    }
}

TEST(SQLiteJSONParser, PartsReadLikeTheWholeAnswer) {
    // Later parts take the first part's columns: repeated names, other key orders, big
    // integers and raw blob bytes come out as in one piece.
    std::vector<std::string> parts = {
        R"([{"id":1,"id":2,"v":"x"},{"id":3,"id":4,"v":null}])",
        R"([{"id":5,"id":6,"v":9223372036854775808}])",
        "[{\"v\":\"A\xff\",\"id\":7,\"id\":8}]",
    };
    std::string whole = R"([{"id":1,"id":2,"v":"x"},{"id":3,"id":4,"v":null},)"
                        R"({"id":5,"id":6,"v":9223372036854775808},)"
                        "{\"v\":\"A\xff\",\"id\":7,\"id\":8}]";
    auto expected = SQLiteJSONParser::parse(whole);
    ASSERT_TRUE(expected);
    ASSERT_EQ(expected->rows.size(), 4u);
    EXPECT_EQ(expected->rows[3], (Row{integer(7), integer(8), txt("A\xEF\xBF\xBD")}));

    SQLiteJSONParser::PartReader reader;
    EXPECT_FALSE(reader.hasColumns());
    std::vector<Row> rows;
    for (const auto& part : parts) {
        auto batch = reader.read(part);
        rows.insert(rows.end(), batch.begin(), batch.end());
    }
    EXPECT_TRUE(reader.hasColumns());
    EXPECT_EQ(reader.columns(), expected->columns);
    EXPECT_EQ(rows, expected->rows);
    EXPECT_THROW(reader.read("[{\"id\":1},"), SQLiteJSONParserError);
}

// A streamed answer is cut where a line ends in "}," and the cut is kept only when the part
// reads: a cut inside a string (a value holding a raw line feed and "},") or one that is not
// between objects is refused, and leaves the reader as it was.
TEST(SQLiteJSONParser, APartCutAnywhereButBetweenRowsIsRefused) {
    // As the stream makes them: the answer up to a line ending in "}," with that comma as "]".
    const char* refused[] = {
        "[{\"a\":\"x\n}]",          // inside a string holding a line feed
        "[{\"a\":\"\\\"}]",         // after an escaped quote, still inside the string
        "[{\"a\":1}]\n[{\"b\":2}]", // into a second array
        "[1,{\"a\":1}]",            // items that are not objects
        "Error\n[{\"a\":1}]",       // text before the array
    };
    for (const char* part : refused) {
        SQLiteJSONParser::PartReader reader;
        EXPECT_THROW(reader.read(part), SQLiteJSONParserError) << part;
        EXPECT_FALSE(reader.hasColumns()) << part;
    }
    SQLiteJSONParser::PartReader reader;
    EXPECT_EQ(reader.read("[{\"a\":\"x\\n},\"},\n{\"a\":2}]"),
              (std::vector<Row>{{txt("x\n},")}, {integer(2)}}));
}

// ---- insert mode: the shells' own output mode ----

namespace {

// What a real sqlite3 shell (the one on PATH unless named) prints for a statement in insert
// mode with headers.
std::string shellInsert(const std::string& sql, const std::string& program = "sqlite3") {
    testsupport::TempDir dir;
    std::string file = dir / "q.sql";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fputs((".headers on\n.mode insert\n" + sql).c_str(), f);
    std::fclose(f);
    auto r = testsupport::run(program + " :memory: < " + file);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

Cell blob(std::string bytes) {
    return CellValue(Blob{std::move(bytes)});
}

} // namespace

TEST(SQLiteInsertMode, EveryValueComesBackExactly) {
    using namespace std::string_literals;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* expression;
        Cell expected;
    } cases[] = {
        {"NULL", std::nullopt},
        {"''", txt("")},
        {"x''", blob("")},
        {"x'00ff41'", blob("\x00\xff\x41"s)},
        {"x'0a0d27'", blob("\n\r'")},
        // Text that looks like a blob, a NULL or a number stays text.
        {"'X''00'''", txt("X'00'")},
        {"'NULL'", txt("NULL")},
        {"'42'", txt("42")},
        {"9007199254740993", integer(9007199254740993)},
        {"-9223372036854775807 - 1", integer(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775807", integer(std::numeric_limits<std::int64_t>::max())},
        {"0.1 + 0.2", real(0.1 + 0.2)},
        {"2.0", real(2.0)},
        {"12500.0", real(12500.0)},
        {"123456.789012345", real(123456.789012345)},
        {"-0.000001", real(-0.000001)},
        {"0.1", real(0.1)},
        {"1e300", real(1e300)},
        {"-1.5e-300", real(-1.5e-300)},
        {"9e999", real(inf)},
        {"-9e999", real(-inf)},
        // Line breaks are kept off the shell's lines and come back, with text that holds
        // the shell's own escape words.
        {"'a' || char(10) || 'b'", txt("a\nb")},
        {"'a' || char(13) || char(10) || 'b\\n\\r'", txt("a\r\nb\\n\\r")},
        {"'it''s, (fine);'", txt("it's, (fine);")},
        {"'tab\there é'", txt("tab\there \xC3\xA9")},
        // Control characters with backslashes and the escapes' own words around them:
        // from 3.50 the shell writes such text as unistr('...').
        {"'C:\\dir\\' || char(10) || '\\u000a\\\\'", txt("C:\\dir\\\n\\u000a\\\\")},
        {"char(1, 9, 13, 27, 31, 127) || 'x'", txt("\x01\t\r\x1b\x1f\x7fx")},
        {"'\\' || char(0x1F600) || char(10) || 'é\\+00'", txt("\\\xF0\x9F\x98\x80\n\xC3\xA9\\+00")},
        {"'unistr(''a'')' || char(9)", txt("unistr('a')\t")},
        // Text that is not UTF-8 is repaired; the same bytes as a blob are kept.
        {"CAST(x'41ff42' AS TEXT)", txt("A\xEF\xBF\xBD"
                                        "B")},
        {"x'41ff42'", blob("A\xff"
                           "B")},
    };
    // Every shell version a server may run writes these its own way (replace(), unistr(), Inf).
    std::vector<std::pair<std::string, std::string>> shells{{"on PATH", "sqlite3"}};
    for (const auto& shell : testsupport::sqliteShells())
        shells.emplace_back(shell.version, shell.program());
    for (const auto& [version, program] : shells)
        for (const auto& c : cases) {
            SCOPED_TRACE("sqlite3 " + version);
            std::string out = shellInsert(
                "SELECT " + std::string(c.expression) + " AS v, 7 AS after;\n", program);
            auto r = SQLiteJSONParser::parse(out);
            ASSERT_TRUE(r) << c.expression;
            ASSERT_EQ(r->rows.size(), 1u) << c.expression;
            EXPECT_EQ(r->rows[0], (Row{c.expected, integer(7)})) << c.expression;
            // Read as a stream reads it, a line at a time: the first row, and a second one
            // matched on the first's columns.
            SQLiteJSONParser::PartReader reader;
            std::vector<Row> rows;
            std::string line = out.substr(0, out.find('\n'));
            reader.readRow(line, rows);
            reader.readRow(line, rows);
            EXPECT_EQ(rows, (std::vector<Row>(2, Row{c.expected, integer(7)}))) << c.expression;
            // Read again into a row that held other values, whose cells are reused.
            Row reused{txt("a longer text that was held before"), blob("\x01"), integer(3)};
            reader.readRowInto(line, reused);
            EXPECT_EQ(reused, (Row{c.expected, integer(7)})) << c.expression;
            // Read into a flat batch after a row it already holds.
            RowBatch batch(2);
            batch.addText("held before");
            batch.addNull();
            EXPECT_TRUE(reader.readRowInto(line, batch)) << c.expression;
            EXPECT_EQ(batch.toRows(), (std::vector<Row>{{txt("held before"), std::nullopt},
                                                        {c.expected, integer(7)}}))
                << c.expression;
        }
}

TEST(SQLiteInsertMode, ColumnNamesAndRowsFromTheShell) {
    auto out = shellInsert("CREATE TABLE t(id, v);"
                           "INSERT INTO t VALUES (1, 'x'), (2, x'01'), (3, NULL);"
                           "SELECT id, v, id AS id, 0 AS \"n\"\"q, (r)\", 1 AS \"select\", "
                           "2 AS \"\", 3 AS \"a\nb\" FROM t;");
    auto r = SQLiteJSONParser::parse(out);
    ASSERT_TRUE(r);
    EXPECT_EQ(names(*r),
              (std::vector<std::string>{"id", "v", "id", "n\"q, (r)", "select", "", "a\nb"}));
    ASSERT_EQ(r->rows.size(), 3u);
    EXPECT_EQ(r->rows[1][1], blob("\x01"));
    EXPECT_EQ(r->rows[2][1], std::nullopt);
    EXPECT_EQ(r->rows[2][0], integer(3));
}

TEST(SQLiteInsertMode, MalformedAnswersAndTwoResultSetsAreErrors) {
    for (std::string out : {
             std::string("INSERT INTO \"table\"(a) VALUES(1"),
             std::string("INSERT INTO \"table\"(a) VALUES(X'0');"),
             std::string("INSERT INTO \"table\"(a) VALUES('open);"),
             std::string("INSERT INTO \"table\"(a,b) VALUES(1);"),
             std::string("INSERT INTO \"table\"(a) VALUES(1);\nError: no such table"),
             std::string("INSERT INTO \"table\"(a) VALUES(unistr('a\\u00'));"),
             std::string("INSERT INTO \"table\"(a) VALUES(unistr('a\\x41'));"),
             std::string("INSERT INTO \"table\"(a) VALUES(unistr('a\\'));"),
             std::string("INSERT INTO \"table\"(a) VALUES(unistr('\\U00110000'));"),
             std::string("INSERT INTO \"table\"(a) VALUES(unistr('a');"),
             shellInsert("SELECT 1 AS a; SELECT 2 AS b;"),
         }) {
        EXPECT_THROW(SQLiteJSONParser::parse(out), SQLiteJSONParserError) << out;
    }
}

// Every escape SQLite's unistr() takes, as a shell could write it; the shells write only
// \\ and \u00XX today.
TEST(SQLiteInsertMode, UnistrEscapesReadAsSQLiteReadsThem) {
    struct Case {
        const char* literal;
        const char* expected;
    } cases[] = {
        {"unistr('a\\u000ab')", "a\nb"},
        {"unistr('\\\\u000a')", "\\u000a"},
        {"unistr('\\0041\\u00E9\\+01F600\\U0001F600')",
         "A\xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"unistr('it''s\\u0009')", "it's\t"},
        {"unistr('')", ""},
        {"replace(unistr('a\\u0009b'),'\\t',char(9))", "a\tb"},
    };
    for (const auto& c : cases) {
        auto r =
            SQLiteJSONParser::parse("INSERT INTO tab(v) VALUES(" + std::string(c.literal) + ");");
        ASSERT_TRUE(r) << c.literal;
        EXPECT_EQ(r->rows, (std::vector<Row>{{txt(c.expected)}})) << c.literal;
        // SQLite itself reads the literal the same way (its newest shell has unistr()).
        const auto& shells = testsupport::sqliteShells();
        if (shells.empty() || shells.back().number() < SQLiteVersion::unistrOutput) continue;
        std::string hex;
        for (unsigned char ch : std::string(c.expected)) {
            static const char* digits = "0123456789ABCDEF";
            hex += digits[ch >> 4];
            hex += digits[ch & 15];
        }
        EXPECT_EQ(shellInsert("SELECT hex(" + std::string(c.literal) + ") AS h;",
                              shells.back().program()),
                  "INSERT INTO tab(h) VALUES('" + hex + "');\n")
            << c.literal;
    }
}

TEST(SQLiteInsertMode, PartsCutOnlyBetweenRows) {
    // A name with a line break spans two lines of the answer, the first ending in ");": a
    // part cut there is refused, and the rows come out whole once the cut is right.
    std::string out = shellInsert("SELECT 1 AS \"a);\n);b\", 'x' AS c UNION ALL SELECT 2, x'ff' "
                                  "UNION ALL SELECT 3, 'y';");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 6u) << out;
    SQLiteJSONParser::PartReader reader;
    std::vector<Row> rows;
    std::string part;
    std::vector<bool> cuts;
    for (const auto& line : lines) {
        part += line + "\n";
        bool cut = false;
        if (line.size() >= 2 && line.substr(line.size() - 2) == ");") {
            try {
                auto batch = reader.read(part);
                rows.insert(rows.end(), batch.begin(), batch.end());
                part.clear();
                cut = true;
            } catch (const SQLiteJSONParserError&) {
            }
        }
        cuts.push_back(cut);
    }
    EXPECT_EQ(cuts, (std::vector<bool>{false, true, false, true, false, true}));
    EXPECT_EQ(rows,
              (std::vector<Row>{
                  {integer(1), txt("x")}, {integer(2), blob("\xff")}, {integer(3), txt("y")}}));
    EXPECT_EQ(reader.columns()[0].name, "a);\n);b");
}

TEST(SQLiteInsertMode, LinesReadOneAtATime) {
    // Rows after the first are matched on the first's column list; a line that is not a
    // whole row, or a row of another result set, is refused and the rows stay as they were.
    std::string first = "INSERT INTO \"table\"(a,\"b c\") VALUES(1,'x');";
    struct Case {
        std::string line;
        bool accepted;
    } cases[] = {
        {"INSERT INTO \"table\"(a,\"b c\") VALUES(2,X'ff');", true},
        {"INSERT INTO \"table\"(a,\"b c\") VALUES(3,NULL);", true},
        {"INSERT INTO \"table\"(a,\"b c\") VALUES(4,'open);", false},
        {"INSERT INTO \"table\"(a,\"b c\") VALUES(5);", false},
        {"INSERT INTO \"table\"(a) VALUES(6);", false},
        {"INSERT INTO \"table\"(a,\"b", false},
        {"Error: no such table", false},
    };
    for (const auto& c : cases) {
        SQLiteJSONParser::PartReader reader;
        std::vector<Row> rows;
        reader.readRow(first, rows);
        if (c.accepted) {
            reader.readRow(c.line, rows);
            EXPECT_EQ(rows.size(), 2u) << c.line;
        } else {
            EXPECT_THROW(reader.readRow(c.line, rows), SQLiteJSONParserError) << c.line;
            EXPECT_EQ(rows, (std::vector<Row>{{integer(1), txt("x")}})) << c.line;
        }
        // Into a flat batch: a refused line (not taken, or thrown out) leaves it as it was.
        RowBatch batch(2);
        batch.add(integer(1));
        batch.add(txt("x"));
        bool taken = false;
        try {
            taken = reader.readRowInto(c.line, batch);
        } catch (const SQLiteJSONParserError&) {
        }
        EXPECT_EQ(taken, c.accepted) << c.line;
        EXPECT_EQ(batch.rowCount(), c.accepted ? 2u : 1u) << c.line;
        EXPECT_EQ(batch.toRows()[0], (Row{integer(1), txt("x")})) << c.line;
    }
    // What is left after a cut at the last row is no rows, not an error.
    SQLiteJSONParser::PartReader reader;
    std::vector<Row> rows;
    reader.readRow(first, rows);
    EXPECT_TRUE(reader.read("\n").empty());
}

TEST(SQLiteInsertMode, RealsReadAsTheNearestDouble) {
    // Reals of every length and scale the shell prints, against the standard conversion.
    std::mt19937_64 random(42);
    std::string rows;
    std::vector<double> expected;
    for (int k = 0; k < 20000; ++k) {
        std::string digits = std::to_string(random() % 1000000000000000000ull);
        digits = digits.substr(0, 1 + random() % std::min<std::size_t>(17, digits.size()));
        std::size_t point = 1 + random() % digits.size();
        std::string token = (k % 3 ? "" : "-") + digits.substr(0, point) + "." +
                            (point < digits.size() ? digits.substr(point) : "0");
        double value = 0;
        std::from_chars(token.data() + (token[0] == '-'), token.data() + token.size(), value);
        expected.push_back(token[0] == '-' ? -value : value);
        rows += "INSERT INTO \"table\"(v) VALUES(" + token + ");\n";
    }
    auto r = SQLiteJSONParser::parse(rows);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rows.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
        ASSERT_EQ(r->rows[k][0], real(expected[k])) << k;
}
