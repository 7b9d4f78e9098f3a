// What a client sees for the messages real drivers send, answered as PostgreSQL 15
// answers them (each expectation was checked against a real server).

#include "SessionHarness.h"
#include "TestSupport.h"
#include "model/ResultLimits.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

using namespace quillhaven;
using testsupport::InProcessSQLiteBackend;
using testsupport::SessionHarness;
using Tokens = std::vector<std::string>;
using namespace std::string_literals;

namespace {

// Backend for one case: an in-process SQLite database whose table t holds ids 1 to 3 named one,
// two and three, which is why rowsAfter defaults to "3".
std::shared_ptr<InProcessSQLiteBackend> threeRows() {
    auto backend = std::make_shared<InProcessSQLiteBackend>();
    backend->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
                     "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    return backend;
}

// Counts the rows of t straight through the backend, outside any session, so a case sees what was
// really written. The count is returned as text for comparison with rowsAfter.
std::string count(InProcessSQLiteBackend& backend) {
    auto result = backend.execute("SELECT count(*) FROM t");
    return std::to_string(std::get<std::int64_t>(*result->rows.at(0).at(0)));
}

} // namespace

// Each case sends its messages in one batch and compares the tokens the client reads back, one per
// backend message. 1, 2 and 3 stand for ParseComplete, BindComplete and CloseComplete. t[...] is a
// ParameterDescription of type OIDs, T[...] a RowDescription of column names and D[...] a DataRow.
// C is a CommandComplete tag, s is PortalSuspended and n is NoData. E is an ErrorResponse with its
// SQLSTATE in brackets, and Z is ReadyForQuery.
TEST(WireProtocol, AnswersLikePostgreSQL) {
    struct Case {
        const char* what;
        std::string sent;
        Tokens answer;
        // Cases that write override this: one DELETE leaves "2", DELETE of every row "0", and the
        // two-row INSERT "5". The Query whose SELECT fails keeps "3" because its earlier DELETE is
        // undone. The trigger case also keeps "3", since deleting id 1 fires an insert of id 9.
        std::string rowsAfter = "3"; // rows of t once answered: nothing written by accident
    } cases[] = {
        {"each named statement runs its own text",
         wire::parse("SELECT 1 AS a", "s1") + wire::parse("SELECT 2 AS a", "s2") +
             wire::bind({}, {}, "s1") + wire::execute() + wire::close('S', "s1") +
             wire::close('S', "s2") + wire::sync(),
         {"1", "1", "2", "D[1]", "C SELECT 1", "3", "3", "Z"}},
        {"a SELECT by id next to a DELETE by id reads and deletes nothing else",
         wire::parse("SELECT name FROM t WHERE id = $1", "sel") +
             wire::parse("DELETE FROM t WHERE id = $1", "del") + wire::bind({"2"}, {}, "sel") +
             wire::execute() + wire::bind({"3"}, {}, "del") + wire::execute() +
             wire::bind({"2"}, {}, "sel") + wire::execute() + wire::close('S', "sel") +
             wire::close('S', "del") + wire::sync(),
         {"1", "1", "2", "D[two]", "C SELECT 1", "2", "C DELETE 1", "2", "D[two]", "C SELECT 1",
          "3", "3", "Z"},
         "2"},
        {"the unnamed statement is replaced by the next Parse",
         wire::parse("SELECT 1 AS a") + wire::parse("SELECT 2 AS a") + wire::bind({}) +
             wire::execute() + wire::sync(),
         {"1", "1", "2", "D[2]", "C SELECT 1", "Z"}},
        {"a named statement cannot be parsed twice",
         wire::parse("SELECT 1", "dup") + wire::parse("SELECT 2", "dup") + wire::close('S', "dup") +
             wire::sync(),
         {"1", "E prepared statement \"dup\" already exists [42P05]", "Z"}},
        {"execute of an unknown portal",
         wire::execute("nope") + wire::sync(),
         {"E portal \"nope\" does not exist [34000]", "Z"}},
        {"execute without a bind",
         wire::execute() + wire::sync(),
         {"E portal \"\" does not exist [34000]", "Z"}},
        {"bind of an unknown statement",
         wire::bind({}, {}, "nope") + wire::sync(),
         {"E prepared statement \"nope\" does not exist [26000]", "Z"}},
        {"a closed statement is gone",
         wire::parse("SELECT 1", "gone") + wire::close('S', "gone") + wire::bind({}, {}, "gone") +
             wire::sync(),
         {"1", "3", "E prepared statement \"gone\" does not exist [26000]", "Z"}},
        {"describe statement: parameters and columns, nothing run",
         wire::parse("SELECT CAST($1 AS INTEGER) + $2 AS total, name FROM t", "d") +
             wire::describe('S', "d") + wire::close('S', "d") + wire::sync(),
         {"1", "t[25,25]", "T[total,name]", "3", "Z"}},
        {"describe statement: casts in the text and declared types name the parameters",
         wire::parse("SELECT $1::int + $2 AS a, $3::double precision AS b, $4 AS c", "d",
                     {0, 0, 0, 20}) +
             wire::describe('S', "d") + wire::close('S', "d") + wire::sync(),
         {"1", "t[23,25,701,20]", "n", "3", "Z"}},
        {"describe statement of a write: no data, and it does not run",
         wire::parse("DELETE FROM t WHERE id = $1", "w") + wire::describe('S', "w") +
             wire::close('S', "w") + wire::sync(),
         {"1", "t[25]", "n", "3", "Z"}},
        {"describe portal: the description before Execute's rows",
         wire::parse("SELECT id FROM t WHERE id < $1 ORDER BY id") + wire::bind({"3"}) +
             wire::describe('P') + wire::execute() + wire::sync(),
         {"1", "2", "T[id]", "D[1]", "D[2]", "C SELECT 2", "Z"}},
        {"describe portal, then something else before Execute: the rows wait for it",
         wire::parse("SELECT id FROM t ORDER BY id") + wire::bind({}, {}, "", "p") +
             wire::describe('P', "p") + wire::frame('H', "") + wire::execute("p") +
             wire::close('P', "p") + wire::sync(),
         {"1", "2", "T[id]", "D[1]", "D[2]", "D[3]", "C SELECT 3", "3", "Z"}},
        {"row limit: PortalSuspended, then the rest",
         wire::parse("SELECT id FROM t ORDER BY id") + wire::bind({}, {}, "", "p") +
             wire::execute("p", 1) + wire::execute("p", 1) + wire::execute("p", 5) +
             wire::close('P', "p") + wire::sync(),
         {"1", "2", "D[1]", "s", "D[2]", "s", "D[3]", "C SELECT 1", "3", "Z"}},
        {"outside a transaction block a named portal ends at Sync",
         wire::parse("SELECT id FROM t ORDER BY id") + wire::bind({}, {}, "", "p") + wire::sync() +
             wire::execute("p") + wire::sync(),
         {"1", "2", "Z", "E portal \"p\" does not exist [34000]", "Z"}},
        {"after an error everything up to Sync is skipped",
         wire::parse("SELECT nope FROM t") + wire::bind({}) + wire::execute() +
             wire::parse("INSERT INTO t VALUES (4, 'four')") + wire::bind({}) + wire::execute() +
             wire::sync(),
         {"1", "2", "E no such column: nope [42703]", "Z"}},
        {"the Sync after an error ends the skipping",
         wire::bind({}, {}, "nope") + wire::parse("SELECT 4 AS four") + wire::sync() +
             wire::parse("SELECT 5 AS five") + wire::bind({}) + wire::execute() + wire::sync(),
         {"E prepared statement \"nope\" does not exist [26000]", "Z", "1", "2", "D[5]",
          "C SELECT 1", "Z"}},
        {"flush and copy messages outside a copy answer nothing",
         wire::frame('H', "") + wire::frame('d', "abc") + wire::frame('c', "") + wire::sync(),
         {"Z"}},
        {"function call is refused",
         wire::frame('F', "\0\0\0\x01\0\0\0\0\0\0"s),
         {"E function call protocol is not supported [0A000]", "Z"}},
        {"a Parse that is not UTF-8",
         wire::parse("SELECT '\xC3\x28'") + wire::sync(),
         {"E invalid byte sequence for encoding \"UTF8\": 0xc3 0x28 [22021]", "Z"}},
        {"a text parameter that is not UTF-8",
         wire::parse("SELECT $1") + wire::bind({"\xFF"s}) + wire::sync(),
         {"1", "E invalid byte sequence for encoding \"UTF8\": 0xff [22021]", "Z"}},
        {"fewer parameters than the statement uses",
         wire::parse("SELECT $1, $2") + wire::bind({"a"}) + wire::sync(),
         {"1",
          "E bind message supplies 1 parameters, but prepared statement \"\" requires 2 [08P01]",
          "Z"}},
        {"an unknown format code",
         wire::parse("SELECT $1") + wire::bind({"a"}, {2}) + wire::sync(),
         {"1", "E unsupported format code: 2 [22023]", "Z"}},
        {"an unknown result format code",
         wire::parse("SELECT 1") + wire::bind({}, {}, "", "", {2}) + wire::sync(),
         {"1", "E unsupported format code: 2 [22023]", "Z"}},
        {"integer parameters compare as integers",
         wire::parse("SELECT name FROM t WHERE id = $1", "", {23}) + wire::bind({"3"}) +
             wire::execute() + wire::sync(),
         {"1", "2", "D[three]", "C SELECT 1", "Z"}},
        {"a SELECT without rows is still described",
         wire::query("SELECT id, name FROM t WHERE id > 99"),
         {"T[id,name]", "C SELECT 0", "Z"}},
        {"UPDATE of no rows",
         wire::query("UPDATE t SET name = 'x' WHERE id > 99"),
         {"C UPDATE 0", "Z"}},
        {"DELETE of every row", wire::query("DELETE FROM t"), {"C DELETE 3", "Z"}, "0"},
        {"INSERT ... RETURNING: the rows and the verb's tag",
         wire::query("INSERT INTO t VALUES (4, 'four'), (5, 'five') RETURNING id"),
         {"T[id]", "D[4]", "D[5]", "C INSERT 0 2", "Z"},
         "5"},
        {"two statements in one Query: two results",
         wire::query("SELECT 1 AS a; SELECT 2 AS b;"),
         {"T[a]", "D[1]", "C SELECT 1", "T[b]", "D[2]", "C SELECT 1", "Z"}},
        {"a Query stops at its first failing statement, and undoes the ones before it",
         wire::query("DELETE FROM t WHERE id = 1; SELECT nope FROM t; DELETE FROM t"),
         {"C DELETE 1", "E no such column: nope [42703]", "Z"}},
        {"a Query of several statements commits them together",
         wire::query("DELETE FROM t WHERE id = 1; DELETE FROM t WHERE id = 2"),
         {"C DELETE 1", "C DELETE 1", "Z"},
         "1"},
        {"semicolons inside literals and comments do not cut",
         wire::query("SELECT ';' AS a /* ; */; -- ;\n SELECT \"x;y\" FROM (SELECT 1 AS \"x;y\")"),
         {"T[a]", "D[;]", "C SELECT 1", "T[x;y]", "D[1]", "C SELECT 1", "Z"}},
        {"a trigger's body keeps its semicolons",
         wire::query("CREATE TRIGGER tr AFTER DELETE ON t BEGIN INSERT INTO t VALUES (9, 'nine'); "
                     "END; DELETE FROM t WHERE id = 1; SELECT count(*) AS n FROM t"),
         {"C CREATE TRIGGER", "C DELETE 1", "T[n]", "D[3]", "C SELECT 1", "Z"}},
        {"a Query after an extended error is skipped too",
         wire::bind({}, {}, "nope") + wire::query("DELETE FROM t") + wire::sync(),
         {"E prepared statement \"nope\" does not exist [26000]", "Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new database and session per case, so statements, portals and row changes never carry
        // over into the next case.
        auto backend = threeRows();
        SessionHarness h(backend);
        // ASSERT returns from the whole test, so the remaining cases would not run either.
        ASSERT_TRUE(h.client->startup());
        // All messages go out before anything is read, so the server meets them pipelined, as
        // drivers send them.
        h.client->send(c.sent);
        Tokens answer;
        // untilReady is called once per expected Z. A case with two Syncs, such as the one whose
        // portal ends at the first Sync, needs two reads to collect both answers.
        for (auto n = std::count(c.answer.begin(), c.answer.end(), "Z"); n > 0; --n) {
            auto more = h.client->untilReady();
            answer.insert(answer.end(), more.begin(), more.end());
        }
        EXPECT_EQ(answer, c.answer);
        // Checked after the answers, so this also catches writes from messages that should have
        // been skipped, such as the INSERT after an error.
        EXPECT_EQ(count(*backend), c.rowsAfter);
    }
}

// Each bad frame is followed by a Sync, yet only one ErrorResponse is expected and the peer
// closes. After a protocol violation the Sync is never answered.
TEST(WireProtocol, MalformedMessagesEndTheSessionWithProtocolViolation) {
    struct Case {
        const char* what;
        // In the longest case the Bind names the unnamed portal and statement, gives no format
        // codes and one parameter of 16 bytes, yet only 3 bytes follow.
        std::string sent;
        std::string answer;
    } cases[] = {
        {"Bind without a payload", wire::frame('B', ""), "E invalid string in message [08P01]"},
        {"Bind shorter than its counts", wire::frame('B', "\0\0\0\x01"s),
         "E insufficient data left in message [08P01]"},
        {"Parse without the end of its text", wire::frame('P', "\0SELECT 1"s),
         "E invalid string in message [08P01]"},
        {"Execute with bytes left over", wire::frame('E', "\0\0\0\0\0extra"s),
         "E invalid message format [08P01]"},
        {"a value longer than the message", wire::frame('B', "\0\0\0\0\0\x01\0\0\0\x10x\0\0"s),
         "E insufficient data left in message [08P01]"},
        {"password message outside authentication", wire::frame('p', "secret\0"s),
         "E invalid frontend message type 112 [08P01]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Captures log output during this case so the logged reason can be checked.
        testsupport::LogCapture logs;
        // An empty database suffices, because none of these frames reaches SQL.
        SessionHarness h(std::make_shared<InProcessSQLiteBackend>());
        ASSERT_TRUE(h.client->startup());
        h.client->send(c.sent + wire::sync());
        // next(1) takes exactly one token, the error, before the test checks that the connection
        // was closed.
        EXPECT_EQ(h.client->next(1), Tokens{c.answer});
        EXPECT_TRUE(h.client->closedByPeer());
        h.finish();
        // Cuts "E " and " [08P01]" from the expected token to get the bare message. For example,
        // "E invalid message format [08P01]" becomes "invalid message format", which the
        // ClientConnection log line must carry.
        std::string message = c.answer.substr(2, c.answer.size() - 2 - std::strlen(" [08P01]"));
        EXPECT_TRUE(logs.contains("ClientConnection",
                                  "Protocol violation, closing connection: " + message));
    }
}

namespace {

// "name:oid/format" for each column of a RowDescription.
std::vector<std::string> columnTypes(const wire::Message& m) {
    // Walks a RowDescription payload: an int16 field count, then for each field a NUL-ended name
    // followed by 18 fixed bytes. Those bytes are the table OID (4), column number (2), type OID
    // (4), type size (2), type modifier (4) and format code (2).
    std::vector<std::string> out;
    std::size_t at = 2;
    for (int i = 0; i < wire::get16(m.payload, 0); ++i) {
        std::size_t end = m.payload.find('\0', at);
        std::string name = m.payload.substr(at, end - at);
        at = end + 1;
        // The type OID follows the 4-byte table OID and the 2-byte column number, hence offset 6
        // past the name.
        auto oid = wire::get32(m.payload, at + 6);
        // Adding 4 for the OID, 2 for the size and 4 for the modifier to 6 puts the format code at
        // 16.
        auto format = wire::get16(m.payload, at + 16);
        out.push_back(name + ":" + std::to_string(oid) + "/" + std::to_string(format));
        at += 18;
    }
    return out;
}

// Cells of a DataRow as raw bytes ("NULL" for SQL NULL).
std::vector<std::string> rawCells(const wire::Message& m) {
    // DataRow payload: an int16 cell count, then for each cell an int32 length followed by that
    // many bytes.
    std::vector<std::string> out;
    std::size_t at = 2;
    for (int i = 0; i < wire::get16(m.payload, 0); ++i) {
        auto length = wire::get32(m.payload, at);
        at += 4;
        // A length of -1 marks NULL and has no bytes after it, so at stays where it is.
        if (length == 0xFFFFFFFFu) {
            out.push_back("NULL");
            continue;
        }
        out.push_back(m.payload.substr(at, length));
        at += length;
    }
    return out;
}

// Hands its rows over in the batches the test gives, as a shell read in parts would.
class BatchedBackend : public quillhaven::Backend {
public:
    // Serves the same columns and batches for any SQL. executeStreaming hands the sink the
    // columns, then each batch in its own rows call. By the time a later batch arrives the session
    // has already sent earlier rows, which the later-value tests rely on.
    BatchedBackend(std::vector<ColumnDef> columns, std::vector<std::vector<Row>> batches)
        : columns_(std::move(columns)), batches_(std::move(batches)) {}
    void connect() override {}
    void close() override {}
    bool isAlive() override { return true; }
    std::optional<QueryResult> execute(const std::string&) override {
        // Any SQL gets the columns with no rows.
        return QueryResult{columns_, {}};
    }
    void executeStreaming(const std::string&, ResultSink& sink) override {
        sink.columns(columns_);
        for (const auto& batch : batches_) sink.rows(batch);
    }

private:
    std::vector<ColumnDef> columns_;
    std::vector<std::vector<Row>> batches_;
};

} // namespace

// Result columns with no declared type are typed from their values: integers as 20, reals as 701,
// text and a lone NULL as 25, and blobs as 17 in hex. Where a column mixes kinds, integer with
// real gives 701 while its first row still shows 1. Anything mixed with text gives 25, and a blob
// then keeps its hex form.
TEST(WireProtocol, ColumnsAreTypedByTheirValues) {
    auto backend = std::make_shared<InProcessSQLiteBackend>();
    SessionHarness h(backend);
    ASSERT_TRUE(h.client->startup());
    struct Case {
        const char* sql;
        std::vector<std::string> types;
        std::vector<std::string> firstRow;
    } cases[] = {
        {"SELECT 3 AS i, 4.75 AS r, 'x' AS s, NULL AS n",
         {"i:20/0", "r:701/0", "s:25/0", "n:25/0"},
         {"3", "4.75", "x", "NULL"}},
        {"SELECT 1 AS m UNION ALL SELECT 2.5", {"m:701/0"}, {"1"}},
        {"SELECT 1 AS m UNION ALL SELECT 'two'", {"m:25/0"}, {"1"}},
        {"SELECT 0.1 + 0.2 AS r, 1e999 AS inf, -1e999 AS ninf",
         {"r:701/0", "inf:701/0", "ninf:701/0"},
         {"0.30000000000000004", "Infinity", "-Infinity"}},
        // Blobs are bytea in hex form; among text they keep that form.
        {"SELECT x'00ff41' AS b, x'' AS e, CAST('x' AS BLOB) AS c",
         {"b:17/0", "e:17/0", "c:17/0"},
         {"\\x00ff41", "\\x", "\\x78"}},
        {"SELECT x'0a' AS m UNION ALL SELECT 'two'", {"m:25/0"}, {"\\x0a"}},
    };
    // One session serves all cases. untilReady drains the CommandComplete and ReadyForQuery, so
    // the next case's first read is its RowDescription.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        h.client->send(wire::query(c.sql));
        auto description = h.client->readMessage();
        ASSERT_TRUE(description && description->type == 'T');
        EXPECT_EQ(columnTypes(*description), c.types);
        auto row = h.client->readMessage();
        ASSERT_TRUE(row && row->type == 'D');
        EXPECT_EQ(rawCells(*row), c.firstRow);
        h.client->untilReady();
    }
}

// The first batch's 1 types the column as bigint, and 2.0 is integral, so it still fits and goes
// out as 2. "three" cannot be a bigint, and since T and two D rows already went out, the statement
// ends with 42804 naming the column instead of retyping it.
TEST(WireProtocol, ALaterValueThatDoesNotFitEndsTheStatementNamingTheColumn) {
    using quillhaven::CellValue;
    auto backend = std::make_shared<BatchedBackend>(
        std::vector<ColumnDef>{{"n"}},
        std::vector<std::vector<Row>>{{{CellValue{std::int64_t{1}}}},
                                      {{CellValue{2.0}}}, // integral: still an integer
                                      {{CellValue{std::string("three")}}}});
    SessionHarness h(backend);
    ASSERT_TRUE(h.client->startup());
    h.client->send(wire::query("SELECT n FROM somewhere"));
    EXPECT_EQ(h.client->untilReady(),
              (Tokens{"T[n]", "D[1]", "D[2]",
                      "E column \"n\" holds a value that is not of type bigint in a later row; "
                      "cast it in the query to read it [42804]",
                      "Z"}));
}

// Result format codes are per column: 1, 1, 1, 0, 1. In binary, 258 is an 8-byte big-endian int8
// ending 01 02, 2.5 is the IEEE double 0x4004000000000000, 'é' is its UTF-8 bytes C3 A9 and the
// blob is its raw bytes 00 FF. Column t stays text "1".
TEST(WireProtocol, BinaryResultsWhereTheClientAsksForThem) {
    auto backend = std::make_shared<InProcessSQLiteBackend>();
    SessionHarness h(backend);
    ASSERT_TRUE(h.client->startup());
    h.client->send(wire::parse("SELECT 258 AS i, 2.5 AS r, 'é' AS s, 1 AS t, x'00ff' AS b") +
                   wire::bind({}, {}, "", "", {1, 1, 1, 0, 1}) + wire::describe('P') +
                   wire::execute() + wire::sync());
    // Reading ParseComplete and BindComplete as tokens leaves the raw RowDescription from Describe
    // next for readMessage.
    EXPECT_EQ(h.client->next(2), (Tokens{"1", "2"}));
    auto description = h.client->readMessage();
    ASSERT_TRUE(description);
    EXPECT_EQ(columnTypes(*description),
              (std::vector<std::string>{"i:20/1", "r:701/1", "s:25/1", "t:20/0", "b:17/1"}));
    auto row = h.client->readMessage();
    ASSERT_TRUE(row);
    EXPECT_EQ(rawCells(*row),
              (std::vector<std::string>{"\0\0\0\0\0\0\x01\x02"s, "\x40\x04\0\0\0\0\0\0"s,
                                        "\xC3\xA9", "1", "\0\xff"s}));
    EXPECT_EQ(h.client->untilReady(), (Tokens{"C SELECT 1", "Z"}));
}

// hooks.resultTypes supplies declared column types, which win where the values fit. In the BOOLEAN
// column 1 and 0 become t and f, text 'ab' in the BLOB column is sent as its bytes \x6162, and the
// DATE column reports 1082.
TEST(WireProtocol, ColumnsTakeTheirDeclaredTypesWhereTheValuesFit) {
    auto backend = std::make_shared<InProcessSQLiteBackend>();
    backend->execute("CREATE TABLE d(id INTEGER, ok BOOLEAN, data BLOB, day DATE);"
                     "INSERT INTO d VALUES (7, 1, x'00ff', '2024-01-02'), (8, 0, 'ab', NULL)");
    // The schema's answer as the translation layer gives it: one entry per column.
    int asked = 0;
    StatementHooks hooks = StatementHooks::passthrough();
    // Counts calls and answers only for SQL containing "FROM d", with one entry per column.
    // Elsewhere nullopt leaves typing to the values.
    hooks.resultTypes = [&asked](const std::string& sql, const std::shared_ptr<Backend>&)
        -> std::optional<std::vector<std::optional<ColumnDef>>> {
        ++asked;
        if (sql.find("FROM d") == std::string::npos) return std::nullopt;
        return std::vector<std::optional<ColumnDef>>{
            ColumnDef{"id", PGTypeOID::int4}, ColumnDef{"ok", PGTypeOID::boolean},
            ColumnDef{"data", PGTypeOID::bytea}, ColumnDef{"day", PGTypeOID::date}};
    };
    SessionHarness h(backend, false, hooks);
    ASSERT_TRUE(h.client->startup());
    struct Case {
        const char* sql;
        Tokens answer;
    } cases[] = {
        // 1 and 0 of a BOOLEAN column are t and f; text in a BLOB column is its bytes.
        {"SELECT * FROM d ORDER BY id",
         {"T[id,ok,data,day]", "D[7,t,\\x00ff,2024-01-02]", "D[8,f,\\x6162,NULL]", "C SELECT 2",
          "Z"}},
        {"SELECT * FROM d WHERE id > 100", {"T[id,ok,data,day]", "C SELECT 0", "Z"}},
        // Values the declared type cannot hold: the values decide instead.
        {"SELECT id * 1e10, 2, data, day FROM d WHERE id = 7",
         {"T[id * 1e10,2,data,day]", "D[70000000000,2,\\x00ff,2024-01-02]", "C SELECT 1", "Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        h.client->send(wire::query(c.sql));
        auto description = h.client->readMessage();
        ASSERT_TRUE(description && description->type == 'T');
        auto types = columnTypes(*description);
        // The 1e10 query gets the same four declared types, but 7 * 1e10 = 7e10 overflows int4, so
        // that column falls back to 701 and prints 70000000000. The literal 2 is not a boolean, so
        // it stays 20; data and day keep their declared types.
        if (std::string(c.sql).find("1e10") != std::string::npos)
            EXPECT_EQ(types, (std::vector<std::string>{"id * 1e10:701/0", "2:20/0", "data:17/0",
                                                       "day:1082/0"}));
        else
            EXPECT_EQ(types,
                      (std::vector<std::string>{"id:23/0", "ok:16/0", "data:17/0", "day:1082/0"}));
        // readMessage already consumed the RowDescription, so its expected token is put back in
        // front to compare the whole answer.
        Tokens rest = h.client->untilReady();
        rest.insert(rest.begin(), c.answer[0]);
        EXPECT_EQ(rest, c.answer);
    }

    // Described without running, with the same types; the schema is asked once per statement.
    asked = 0;
    // Describe of the statement returns the declared column types, and $1 has no implied type
    // here, so it is 25. The statement is then bound and executed twice, and asked staying 1
    // covers the Describe and both Executes.
    h.client->send(wire::parse("SELECT * FROM d WHERE id = $1", "byid") +
                   wire::describe('S', "byid") + wire::bind({"8"}, {}, "byid") + wire::execute() +
                   wire::bind({"7"}, {}, "byid") + wire::execute() + wire::sync());
    EXPECT_EQ(h.client->next(3), (Tokens{"1", "t[25]", "T[id,ok,data,day]"}));
    EXPECT_EQ(h.client->untilReady(), (Tokens{"2", "D[8,f,\\x6162,NULL]", "C SELECT 1", "2",
                                              "D[7,t,\\x00ff,2024-01-02]", "C SELECT 1", "Z"}));
    EXPECT_EQ(asked, 1);
}

// The column is declared boolean, so the 1 in the first batch goes out as t. "maybe" in the second
// batch cannot be a boolean, so after T and D[t] the statement ends with 42804 naming boolean.
TEST(WireProtocol, ALaterValueThatIsNotOfTheDeclaredTypeEndsTheStatement) {
    using quillhaven::CellValue;
    auto backend = std::make_shared<BatchedBackend>(
        std::vector<ColumnDef>{{"ok"}},
        std::vector<std::vector<Row>>{{{CellValue{std::int64_t{1}}}},
                                      {{CellValue{std::string("maybe")}}}});
    StatementHooks hooks = StatementHooks::passthrough();
    hooks.resultTypes = [](const std::string&, const std::shared_ptr<Backend>&) {
        return std::optional(
            std::vector<std::optional<ColumnDef>>{ColumnDef{"ok", PGTypeOID::boolean}});
    };
    SessionHarness h(backend, false, hooks);
    ASSERT_TRUE(h.client->startup());
    h.client->send(wire::query("SELECT ok FROM somewhere"));
    EXPECT_EQ(h.client->untilReady(),
              (Tokens{"T[ok]", "D[t]",
                      "E column \"ok\" holds a value that is not of type boolean in a later row; "
                      "cast it in the query to read it [42804]",
                      "Z"}));
}

// hooks.parameterTypes gives one OID per parameter: int4 for $1 and 0, meaning no type, for the
// rest, which Describe reports as 25.
TEST(WireProtocol, ParametersTakeTheTypesTheirPlaceImplies) {
    auto backend = threeRows();
    // Adds id 12 named '12', so a match by id shows up as D[12].
    backend->execute("INSERT INTO t VALUES (12, '12')");
    StatementHooks hooks = StatementHooks::passthrough();
    hooks.parameterTypes = [](const std::string&, std::size_t count,
                              const std::shared_ptr<Backend>&) {
        std::vector<std::int32_t> types(count, 0);
        if (count > 0) types[0] = PGTypeOID::int4; // as `id = $1` implies
        return types;
    };
    SessionHarness h(backend, false, hooks);
    ASSERT_TRUE(h.client->startup());
    // The value is written as an integer: it compares with integers, not with the text '12'.
    h.client->send(wire::parse("SELECT name FROM t WHERE id = $1 OR name = $2", "q") +
                   wire::describe('S', "q") + wire::bind({"12", "none"}, {}, "q") +
                   wire::execute() + wire::bind({"twelve", "none"}, {}, "q") + wire::execute() +
                   wire::sync());
    // "12" binds as an integer and finds row 12. "twelve" fails input as an integer with 22P02, so
    // its Execute sends no rows and the error leads straight to the Sync's Z.
    EXPECT_EQ(h.client->untilReady(),
              (Tokens{"1", "t[23,25]", "T[name]", "2", "D[12]", "C SELECT 1",
                      "E invalid input syntax for type integer: \"twelve\" [22P02]", "Z"}));
    // Types the client declares stand.
    h.client->send(wire::parse("SELECT $1 AS v", "", {25}) + wire::describe('S') + wire::sync());
    EXPECT_EQ(h.client->untilReady(), (Tokens{"1", "t[25]", "T[v]", "Z"}));
}

// The rows of a portal held for row-limited Executes count against the memory all results
// may take: past it the statement fails with 54000 naming the limit, while the same rows
// streamed to the client, which holds none of them, still go out; the session goes on.
TEST(WireProtocol, AHeldResultPastTheMemoryLimitFailsItsStatement) {
    using quillhaven::CellValue;
    using quillhaven::ResultLimits;
    // Limits are process-wide, so the current ones are saved here and set back at the end.
    const ResultLimits before = ResultLimits::current();
    ResultLimits small = before;
    // 1 << 20 is 1048576 bytes. The three 409600-byte rows total 1228800, more than the limit, and
    // the error names it as 1 MB.
    small.memoryLimit = 1 << 20;
    ResultLimits::set(small);
    Row large{CellValue{std::string(400 * 1024, 'x')}};
    auto backend = std::make_shared<BatchedBackend>(
        std::vector<ColumnDef>{{"v"}}, std::vector<std::vector<Row>>{{large}, {large}, {large}});
    SessionHarness h(backend);
    ASSERT_TRUE(h.client->startup());
    // Execute with a row limit of 1 on a named portal holds the result for later Executes. The
    // error arrives right after BindComplete, before any DataRow.
    h.client->send(wire::parse("SELECT v FROM t") + wire::bind({}, {}, "", "p") +
                   wire::execute("p", 1) + wire::sync());
    EXPECT_EQ(h.client->untilReady(),
              (Tokens{"1", "2",
                      "E results held by all sessions would exceed result_memory_limit (1 MB) "
                      "[54000]",
                      "Z"}));
    // The same SQL sent as a simple Query streams instead. T, three D, C and Z make six tokens,
    // with C SELECT 3 at index 4.
    h.client->send(wire::query("SELECT v FROM t"));
    auto streamed = h.client->untilReady();
    ASSERT_EQ(streamed.size(), 6u);
    EXPECT_EQ(streamed[4], "C SELECT 3");
    ResultLimits::set(before);
}
