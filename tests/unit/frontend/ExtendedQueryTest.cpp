/*
 * Tests ClientConnection's extended-query pieces. substituteParams writes bound values into SQL
 * text, and extractAndSubstituteParams reads a Bind payload and returns a Portal holding either
 * the rewritten SQL or an error. splitNullTerminated splits zero-terminated texts. Whole message
 * flows run through a SessionHarness over an in-process SQLite backend. Flow tests send messages
 * built by wire and compare the tokens read back up to the ready token. The read-only test also
 * checks that a refusal waits for Sync and that the backend ran nothing.
 */
#include "SessionHarness.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace quillhaven;
using testsupport::InProcessSQLiteBackend;
using testsupport::ScriptedBackend;
using testsupport::SessionHarness;
using Tokens = std::vector<std::string>;
using Values = std::vector<std::optional<std::string>>;
using namespace std::string_literals;

namespace {

// The Bind payload of wire::bind, without its frame.
std::string bindPayload(const Values& values, const std::vector<std::uint16_t>& formats = {}) {
    // wire::bind returns a framed message; dropping 5 bytes removes the type byte and four-byte
    // length, leaving the payload that extractAndSubstituteParams takes.
    return wire::bind(values, formats).substr(5);
}

} // namespace

// A $n is replaced only outside quoted strings, quoted identifiers, line comments, nested block
// comments and dollar-quoted bodies. A value is single-quoted with its quotes doubled, a missing
// value is written bare as NULL, and a number that names no supplied value is left as written.
TEST(ExtendedQuery, SubstitutesParametersOutsideLiteralsAndComments) {
    struct Case {
        std::string sql;
        Values values;
        std::string expected;
    } cases[] = {
        {"SELECT * FROM t WHERE a = $1 AND b = $2",
         {"x'y", std::nullopt},
         "SELECT * FROM t WHERE a = 'x''y' AND b = NULL"},
        {"SELECT $1", {"42"}, "SELECT '42'"},
        {"SELECT 'a::b', '$1'", {"v"}, "SELECT 'a::b', '$1'"},
        {"SELECT 'it''s $1', $1", {"v"}, "SELECT 'it''s $1', 'v'"},
        {"SELECT E'\\'$1', $1", {"v"}, "SELECT E'\\'$1', 'v'"},
        {"SELECT \"$1\" FROM t WHERE x = $1", {"v"}, "SELECT \"$1\" FROM t WHERE x = 'v'"},
        {"SELECT $1 -- $1\n, $1", {"v"}, "SELECT 'v' -- $1\n, 'v'"},
        {"SELECT /* $1 /* nested $1 */ still $1 */ $1",
         {"v"},
         "SELECT /* $1 /* nested $1 */ still $1 */ 'v'"},
        {"SELECT $$ $1 $$, $tag$ $1 $tag$, $1", {"v"}, "SELECT $$ $1 $$, $tag$ $1 $tag$, 'v'"},
        {"SELECT $1, $10",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"},
         "SELECT '1', 'ten'"},
        {"SELECT $1", {"NULL"}, "SELECT 'NULL'"},            // a text that reads NULL stays a text
        {"SELECT $2, $1", {"$2", "b"}, "SELECT 'b', '$2'"},  // values are not searched again
        {"SELECT $3, $0, a$1", {"v"}, "SELECT $3, $0, a$1"}, // no such parameter / identifier
        {"SELECT 'unterminated $1", {"v"}, "SELECT 'unterminated $1"},
    };
    // Each value is placed once, left to right, so "$2" inside a value is not replaced again.
    for (const auto& c : cases)
        EXPECT_EQ(ClientConnection::substituteParams(c.sql, c.values), c.expected) << c.sql;
}

TEST(ExtendedQuery, ReadsBindPayloads) {
    const std::string sql = "SELECT $1, $2";
    using Portal = ClientConnection::Portal;
    // Builds a Portal that carries the rewritten SQL and no error.
    auto ok = [](std::string text) { return Portal{std::move(text), std::nullopt}; };
    std::string fewer = bindPayload({"a", "b"});
    // 2 is the width of the result-format count and 5 is the second value's four-byte length plus
    // its one byte, so the payload still announces two values but carries one.
    fewer.resize(fewer.size() - 2 - 5); // drop the result formats and the second value
    std::string negative = bindPayload({"a", "b"});
    // The search finds the second value's length by the bytes that precede "b", and overwrites
    // that length so the payload announces a negative length.
    negative.replace(negative.find("\x00\x00\x00\x01"
                                   "b"s),
                     4, "\xFF\xFF\xFF\xFE"s);
    struct Case {
        const char* what;
        std::string payload;
        std::vector<std::int32_t> types; // as declared in Parse
        // In the error cases, sql stays the statement as written, with no substitution.
        Portal expected;
    } cases[] = {
        {"text values", bindPayload({"a", "b"}), {}, ok("SELECT 'a', 'b'")},
        {"with format codes", bindPayload({"a", "b"}, {0, 0}), {}, ok("SELECT 'a', 'b'")},
        // Malformed messages are refused whole, with PostgreSQL's words.
        {"fewer values than announced",
         fewer,
         {},
         Portal{sql, "insufficient data left in message"}},
        {"negative length other than -1", negative, {}, Portal{sql, "invalid message format"}},
        {"shorter than its counts",
         "\0\0\0"s,
         {},
         Portal{sql, "insufficient data left in message"}},
        {"no statement name end", "portal\0stmt"s, {}, Portal{sql, "invalid string in message"}},
        {"format code but no value count",
         "\0\0\0\x01"s,
         {},
         Portal{sql, "insufficient data left in message"}},
        {"text that is not UTF-8",
         bindPayload({"\xFF", "b"}),
         {},
         Portal{sql, "invalid byte sequence for encoding \"UTF8\": 0xff"}},
        {"fewer values than the statement uses",
         bindPayload({"a"}),
         {},
         Portal{sql, "bind message supplies 1 parameters, but prepared statement \"\" requires 2"}},
        {"format code 2",
         bindPayload({"a", "b"}, {2}),
         {},
         Portal{sql, "unsupported format code: 2"}},
        {"three format codes for two values",
         bindPayload({"a", "b"}, {0, 0, 0}),
         {},
         Portal{sql, "bind message has 3 parameter formats but 2 parameters"}},
        // Text values are read by their declared type: numbers unquoted, so they compare
        // as numbers.
        {"declared int4 and float8",
         bindPayload({" 42 ", "-2.5e3"}),
         {23, 701},
         ok("SELECT 42, (-2.5e3)")},
        {"declared bool and bytea",
         bindPayload({"yes", "\\x00ff"}),
         {16, 17},
         ok("SELECT 1, X'00FF'")},
        {"int4 that is not a number",
         bindPayload({"abc", "1"}),
         {23, 23},
         Portal{sql, "invalid input syntax for type integer: \"abc\""}},
        {"int4 out of range",
         bindPayload({"3000000000", "1"}),
         {23, 23},
         Portal{sql, "value \"3000000000\" is out of range for type integer"}},
        // Binary values are read by their declared type.
        {"binary int2 and int4",
         bindPayload({"\xFF\xFE"s, "\0\0\x01\0"s}, {1}),
         {21, 23},
         ok("SELECT (-2), 256")},
        {"binary int8 and bool",
         bindPayload({"\0\0\0\0\0\0\0\x2A"s, "\x01"s}, {1}),
         {20, 16},
         ok("SELECT 42, 1")},
        {"binary float8, text format text",
         bindPayload({"\x40\x04\0\0\0\0\0\0"s, "x"}, {1, 0}),
         {701, 25},
         ok("SELECT 2.5, 'x'")},
        {"binary bytea and text",
         bindPayload({"\x00\xFF"s, "it's"}, {1}),
         {17, 25},
         ok("SELECT X'00FF', 'it''s'")},
        {"binary numeric",
         bindPayload({"\0\x01"s, "x"}, {1, 0}),
         {1700, 25},
         Portal{sql, "Parameter $1 is sent in binary format with type OID 1700, which is not "
                     "supported"}},
        // Bytes, as PostgreSQL reads a binary value of no declared type.
        {"binary without a declared type",
         bindPayload({"\0\0\0\x04"s, "x"}, {1, 0}),
         {},
         Portal{"SELECT X'00000004', 'x'", std::nullopt}},
        {"zero byte in a text value",
         bindPayload({"a", "b\0c"s}),
         {},
         Portal{sql, "invalid byte sequence for encoding \"UTF8\": 0x00"}},
    };
    for (const auto& c : cases) {
        // On failure, the returned Portal keeps the statement unsubstituted next to the error
        // text, which is why the error cases expect sql unchanged.
        auto portal = ClientConnection::extractAndSubstituteParams(c.payload, sql, c.types);
        EXPECT_EQ(portal.sql, c.expected.sql) << c.what;
        EXPECT_EQ(portal.error, c.expected.error) << c.what;
    }
}

TEST(ExtendedQuery, SplitsZeroTerminatedTexts) {
    using Parts = std::vector<std::string>;
    // Extra trailing zero bytes beyond the two texts asked for are ignored, and an empty first
    // text is kept as "".
    EXPECT_EQ(ClientConnection::splitNullTerminated("s1\0SELECT 1\0\0\0"s, 2),
              (Parts{"s1", "SELECT 1"}));
    EXPECT_EQ(ClientConnection::splitNullTerminated("\0SELECT 1\0"s, 2), (Parts{"", "SELECT 1"}));
    // Only "a" comes back: neither the leading non-UTF-8 text nor the unterminated "b" appears,
    // and empty input gives no parts.
    EXPECT_EQ(ClientConnection::splitNullTerminated("\xFF\0a\0b"s, 2), (Parts{"a"}));
    EXPECT_EQ(ClientConnection::splitNullTerminated("", 2), Parts{});
}

TEST(ExtendedQuery, MessageFlows) {
    auto backend = std::make_shared<InProcessSQLiteBackend>();
    // One row with a quote inside a and NULL in b; the first case finds it by binding that text,
    // and the second cannot find it with = NULL.
    backend->execute("CREATE TABLE t(a TEXT, b TEXT); INSERT INTO t VALUES ('x''y', NULL)");
    SessionHarness h(backend);
    // Startup must succeed before any extended-query message is sent.
    ASSERT_TRUE(h.client->startup());
    struct Case {
        const char* what;
        std::string sent;
        Tokens answer;
    } cases[] = {
        {"select",
         wire::parse("SELECT a, b FROM t WHERE a = $1") + wire::bind({"x'y"}) +
             wire::describe('P') + wire::execute() + wire::sync(),
         {"1", "2", "T[a,b]", "D[x'y,NULL]", "C SELECT 1", "Z"}},
        {"NULL compared with =, no Describe: rows only, none here",
         wire::parse("SELECT a FROM t WHERE b = $1") + wire::bind({std::nullopt}) +
             wire::execute() + wire::sync(),
         {"1", "2", "C SELECT 0", "Z"}},
        {"unreadable binary parameter",
         wire::parse("SELECT $1::int4") + wire::bind({"\0\x01"s}, {1}) + wire::execute() +
             wire::sync(),
         {"1",
          "E Parameter $1 is sent in binary format with type OID 23, which is not supported "
          "[0A000]",
          "Z"}},
        {"execute twice: the second finds the rows all sent",
         wire::parse("SELECT count(*) AS n FROM t") + wire::bind({}) + wire::describe('P') +
             wire::execute() + wire::execute() + wire::sync(),
         {"1", "2", "T[n]", "D[1]", "C SELECT 1", "C SELECT 0", "Z"}},
        {"close forgets the portal",
         wire::parse("SELECT 1") + wire::bind({}) + wire::close('P') + wire::execute() +
             wire::sync(),
         {"1", "2", "3", "E portal \"\" does not exist [34000]", "Z"}},
        {"execute twice without Describe",
         wire::parse("SELECT count(*) AS n FROM t") + wire::bind({}) + wire::execute() +
             wire::execute() + wire::sync(),
         {"1", "2", "D[1]", "C SELECT 1", "C SELECT 0", "Z"}},
        {"a write runs once for each Bind",
         wire::parse("INSERT INTO t VALUES ('z', NULL)") + wire::bind({}) + wire::execute() +
             wire::execute() + wire::sync(),
         {"1", "2", "C INSERT 0 1", "E portal \"\" cannot be run [55000]", "Z"}},
    };
    // All cases share one session and table, and they run in order. The INSERT case comes last, so
    // the count cases still see one row.
    for (const auto& c : cases) {
        h.client->send(c.sent);
        // Without a Describe the answer has no T token, as the two no-Describe cases show.
        EXPECT_EQ(h.client->untilReady(), c.answer) << c.what;
    }
    // Parse tells the log about the statement, placeholders included.
    EXPECT_EQ(h.logged().at(0), "SELECT a, b FROM t WHERE a = $1");
}

// A refused statement in read-only mode reports its error at Execute, but the session sends
// nothing more until Sync arrives.
TEST(ExtendedQuery, ReadOnlyRefusalWaitsForSync) {
    testsupport::LogCapture logs;
    auto backend = std::make_shared<InProcessSQLiteBackend>();
    SessionHarness h(backend, /*readOnly=*/true);
    ASSERT_TRUE(h.client->startup());
    h.client->send(wire::parse("INSERT INTO t VALUES ($1)") + wire::bind({"1"}) + wire::execute());
    EXPECT_EQ(h.client->next(3),
              (Tokens{"1", "2",
                      "E Read-only mode is enabled. Only SELECT queries are allowed. [25006]"}));
    // The read after the error comes back empty, so no ready token was sent before Sync.
    EXPECT_EQ(h.client->read(1, 200), std::nullopt); // no ReadyForQuery yet
    h.client->send(wire::sync());
    EXPECT_EQ(h.client->untilReady(), Tokens{"Z"});
    // The INSERT never reached the backend.
    EXPECT_TRUE(backend->executed.empty());
    // The log shows the statement with the bound value already substituted.
    EXPECT_TRUE(logs.contains("ClientConnection",
                              "Read-only mode blocked extended query: INSERT INTO t VALUES ('1')"));
}
