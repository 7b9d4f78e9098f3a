// JSON, set-returning functions in FROM and in the target list, LATERAL, and the aggregates
// that collect values: the translator's SQL, run on a real SQLite database, gives the
// answers PostgreSQL 15 gives on the same rows (jsonb values shown as the wire shows them).

#include "InProcessSQLiteBackend.h"
#include "frontend/FailureText.h"
#include "support/JsonbText.h"
#include "translation/MirrorSchema.h"
#include "translation/SQLTranslator.h"

#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

const char* const schema = R"(
    CREATE TABLE docs (id INTEGER PRIMARY KEY, body JSONB, note JSON);
    INSERT INTO docs VALUES (1, '{"b": [1, 2.50], "a": {"k": "v"}, "n": null}', '{"x": 1}'),
                            (2, '["x", {"y": 1}, 3]', '[1, 2]'), (3, NULL, NULL);
    CREATE TABLE nums (id INTEGER PRIMARY KEY, n INTEGER);
    INSERT INTO nums VALUES (1, 2), (2, 0), (3, 3);
)";

struct Answer {
    std::string rows;    // psql -At: rows on lines, cells joined by '|'
    std::string columns; // "name:oid ..."
    std::string error;   // SQLSTATE
};

class JsonAndSetFunctionsTest : public ::testing::Test {
protected:
    JsonAndSetFunctionsTest() { db.execute(schema); }

    Answer ask(const std::string& sql, int version = 3040000) {
        Answer answer;
        MirrorSchema source(&db);
        std::optional<SQLTranslator::Translation> t;
        try {
            t = SQLTranslator::translate(sql, source,
                                         SQLiteTarget{SQLiteTarget::Kind::shell, version});
        } catch (const TranslationRefused& refused) {
            answer.error = refused.sqlState();
            return answer;
        }
        if (!t) {
            answer.error = "not translated";
            return answer;
        }
        std::optional<QueryResult> result;
        try {
            result = db.execute(t->sql);
        } catch (const std::exception& e) {
            answer.error = FailureText::describe(e).sqlState;
            return answer;
        }
        std::vector<std::int32_t> types;
        if (t->columns)
            for (const auto& c : *t->columns) {
                types.push_back(c ? c->typeOID : 0);
                answer.columns += (answer.columns.empty() ? "" : " ") +
                                  (c ? c->name + ":" + std::to_string(c->typeOID) : "?");
            }
        for (const auto& row : result ? result->rows : std::vector<Row>{}) {
            if (!answer.rows.empty()) answer.rows += '\n';
            for (std::size_t k = 0; k < row.size(); ++k) {
                std::int32_t type = k < types.size() ? types[k] : 0;
                answer.rows += (k ? "|" : "") + cellText(row[k], type);
            }
        }
        return answer;
    }

    static std::string cellText(const Cell& cell, std::int32_t type) {
        if (!cell) return "";
        if (auto* s = std::get_if<std::string>(&*cell)) {
            // As the result writer sends a jsonb.
            if (type == PGTypeOID::jsonb) return jsonbNormalised(*s).value_or("not JSON: " + *s);
            return *s;
        }
        if (auto* n = std::get_if<std::int64_t>(&*cell))
            return type == PGTypeOID::boolean ? (*n ? "t" : "f") : std::to_string(*n);
        return "?";
    }

    testsupport::InProcessSQLiteBackend db;
};

struct Case {
    const char* sql;
    const char* rows;
    const char* columns;
};

// PostgreSQL 15's answers on the rows above (114 json, 3802 jsonb, 25 text, 23 int4,
// 16 bool, 1007 int4[], 1114 timestamp, 1184 timestamptz).
const Case cases[] = {
    // Operators.
    {"SELECT body->'b', body->'b'->>1, body->>'n', body#>'{a,k}', body#>>'{b,0}', body->'a' "
     "FROM docs WHERE id = 1",
     "[1, 2.50]|2.50||\"v\"|1|{\"k\": \"v\"}",
     "?column?:3802 ?column?:25 ?column?:25 ?column?:3802 ?column?:25 ?column?:3802"},
    {"SELECT body->1, body->5, body->>0, body#>'{1,y}' FROM docs WHERE id = 2", "{\"y\": 1}||x|1",
     "?column?:3802 ?column?:3802 ?column?:25 ?column?:3802"},
    {"SELECT note->'x', note->>'x' FROM docs ORDER BY id", "1|1\n|\n|", "?column?:114 ?column?:25"},
    {"SELECT id, body ? 'x', body ? 'a', body @> '{\"b\": [2.5]}', body @> '\"x\"', "
     "body @> '[{\"y\": 1}]', '[1, [2]]'::jsonb @> '[[2]]' FROM docs ORDER BY id",
     "1|f|t|t|f|f|t\n2|t|f|f|t|t|t\n3||||||t",
     "id:23 ?column?:16 ?column?:16 ?column?:16 ?column?:16 ?column?:16 ?column?:16"},
    {"SELECT body - 'n' FROM docs WHERE id = 1", "{\"a\": {\"k\": \"v\"}, \"b\": [1, 2.50]}",
     "?column?:3802"},
    {"SELECT body - 'x', body - 1 FROM docs WHERE id = 2", "[{\"y\": 1}, 3]|[\"x\", 3]",
     "?column?:3802 ?column?:3802"},
    {"SELECT body || '{\"c\": true}', '[1]'::jsonb || body, body || body FROM docs ORDER BY id",
     "{\"a\": {\"k\": \"v\"}, \"b\": [1, 2.50], \"c\": true, \"n\": null}|[1, {\"a\": {\"k\": "
     "\"v\"}, \"b\": [1, 2.50], \"n\": null}]|{\"a\": {\"k\": \"v\"}, \"b\": [1, 2.50], \"n\": "
     "null}\n[\"x\", {\"y\": 1}, 3, {\"c\": true}]|[1, \"x\", {\"y\": 1}, 3]|[\"x\", {\"y\": 1}, "
     "3, \"x\", {\"y\": 1}, 3]\n||",
     "?column?:3802 ?column?:3802 ?column?:3802"},
    // Functions.
    {"SELECT jsonb_typeof(body), jsonb_array_length(body), jsonb_typeof(body->1), "
     "json_typeof(note) FROM docs WHERE id = 2",
     "array|3|object|array",
     "jsonb_typeof:25 jsonb_array_length:23 jsonb_typeof:25 json_typeof:25"},
    {"SELECT to_jsonb(n), jsonb_build_object('id', id, 'ok', n > 1), json_build_object('id', "
     "id), json_build_array(1, 'two', NULL), to_json('a\"b'::text) FROM nums WHERE id = 1",
     "2|{\"id\": 1, \"ok\": true}|{\"id\" : 1}|[1, \"two\", null]|\"a\\\"b\"",
     "to_jsonb:3802 jsonb_build_object:3802 json_build_object:114 json_build_array:114 "
     "to_json:114"},
    {"SELECT jsonb_strip_nulls(body), jsonb_set(body, '{a,k}', '\"w\"'), jsonb_set(body, "
     "'{c}', '1'), jsonb_set(body, '{c}', '1', false) FROM docs WHERE id = 1",
     "{\"a\": {\"k\": \"v\"}, \"b\": [1, 2.50]}|{\"a\": {\"k\": \"w\"}, \"b\": [1, 2.50], "
     "\"n\": null}|{\"a\": {\"k\": \"v\"}, \"b\": [1, 2.50], \"c\": 1, \"n\": null}|{\"a\": "
     "{\"k\": \"v\"}, \"b\": [1, 2.50], \"n\": null}",
     "jsonb_strip_nulls:3802 jsonb_set:3802 jsonb_set:3802 jsonb_set:3802"},
    {"SELECT jsonb_pretty('{\"a\": [1]}')", "{\n    \"a\": [\n        1\n    ]\n}",
     "jsonb_pretty:25"},
    // Aggregates that collect values; NULL for no rows.
    {"SELECT array_agg(n), json_agg(id), jsonb_agg(n) FROM nums", "{2,0,3}|[1, 2, 3]|[2, 0, 3]",
     "array_agg:1007 json_agg:114 jsonb_agg:3802"},
    {"SELECT array_agg(n), json_agg(id) FROM nums WHERE id > 5", "|",
     "array_agg:1007 json_agg:114"},
    // Series, named after the function, the alias or the column alias.
    {"SELECT * FROM generate_series(1, 10, 4)", "1\n5\n9", "generate_series:23"},
    {"SELECT g FROM generate_series(3, 1, -1) g", "3\n2\n1", "g:23"},
    {"SELECT * FROM generate_series(2, 1)", "", "generate_series:23"},
    {"SELECT * FROM generate_series(TIMESTAMP '2024-02-28', TIMESTAMP '2024-03-01 12:00', "
     "INTERVAL '1 day')",
     "2024-02-28 00:00:00\n2024-02-29 00:00:00\n2024-03-01 00:00:00", "generate_series:1114"},
    {"SELECT * FROM generate_series(DATE '2024-02-28', DATE '2024-03-01', INTERVAL '1 day')",
     "2024-02-28 00:00:00+00\n2024-02-29 00:00:00+00\n2024-03-01 00:00:00+00",
     "generate_series:1184"},
    {"SELECT generate_series(1, 3)", "1\n2\n3", "generate_series:23"},
    {"SELECT generate_subscripts(ARRAY['a', 'b'], 1)", "1\n2", "generate_subscripts:23"},
    // In the target list beside columns, and in FROM after a table: each row's own series.
    {"SELECT id, generate_series(1, n) AS k FROM nums ORDER BY 1, 2", "1|1\n1|2\n3|1\n3|2\n3|3",
     "id:23 k:23"},
    {"SELECT * FROM unnest(ARRAY[1, 2], ARRAY['a']) WITH ORDINALITY AS t(x, y, i)", "1|a|1\n2||2",
     "x:23 y:25 i:20"},
    {"SELECT d.id, e.value FROM docs d, jsonb_array_elements(d.body) e WHERE d.id = 2",
     "2|\"x\"\n2|{\"y\": 1}\n2|3", "id:23 value:3802"},
    {"SELECT value FROM json_array_elements_text('[\"a\", 1.50, null, true]')", "a\n1.50\n\ntrue",
     "value:25"},
    // jsonb's key order, not the text's.
    {"SELECT key, value FROM jsonb_each('{\"bb\": 1, \"a\": \"x\", \"c\": [1,2]}')",
     "a|\"x\"\nc|[1, 2]\nbb|1", "key:25 value:3802"},
    {"SELECT jsonb_object_keys(body) FROM docs WHERE id = 1", "a\nb\nn", "jsonb_object_keys:25"},
    {"SELECT * FROM upper('abc')", "ABC", "upper:25"},
    // ROLLUP, CUBE and GROUPING SETS: NULL where a grouping leaves the expression out.
    {"SELECT n > 1 AS big, count(*) FROM nums GROUP BY ROLLUP (n > 1) ORDER BY big", "f|1\nt|2\n|3",
     "big:16 count:20"},
    {"SELECT id % 2 AS odd, n, count(*) FROM nums GROUP BY GROUPING SETS ((id % 2), (n), ()) "
     "ORDER BY 1, 2",
     "0||1\n1||2\n|0|1\n|2|1\n|3|1\n||3", "odd:23 n:23 count:20"},
    {"SELECT id, n, sum(n) FROM nums GROUP BY CUBE (id, n) ORDER BY 1, 2",
     "1|2|2\n1||2\n2|0|0\n2||0\n3|3|3\n3||3\n|0|0\n|2|2\n|3|3\n||5", "id:23 n:23 sum:20"},
    // LATERAL subqueries of one row, or none.
    {"SELECT x FROM nums, LATERAL (SELECT n AS x) s", "2\n0\n3", "x:23"},
    {"SELECT n.id, s.c FROM nums n LEFT JOIN LATERAL (SELECT count(*) AS c FROM nums m WHERE "
     "m.n < n.n) s ON true ORDER BY n.id",
     "1|1\n2|0\n3|2", "id:23 c:20"},
    {"SELECT n.id, s.m FROM nums n, LATERAL (SELECT id AS m FROM nums WHERE n < n.n ORDER BY id "
     "LIMIT 1) s ORDER BY n.id",
     "1|2\n3|1", "id:23 m:23"},
    {"SELECT n.id, s.m FROM nums n LEFT JOIN LATERAL (SELECT id AS m FROM nums WHERE n < n.n "
     "ORDER BY id LIMIT 1) s ON s.m > 1 ORDER BY n.id",
     "1|2\n2|\n3|", "id:23 m:23"},
};

TEST_F(JsonAndSetFunctionsTest, AnswersAsPostgresAnswers) {
    for (const auto& c : cases) {
        Answer got = ask(c.sql);
        EXPECT_EQ(got.error, "") << c.sql;
        EXPECT_EQ(got.rows, c.rows) << c.sql;
        EXPECT_EQ(got.columns, c.columns) << c.sql;
    }
}

// PostgreSQL's errors, and refusals where SQLite would answer otherwise.
const std::pair<const char*, const char*> errorCases[] = {
    {"SELECT * FROM generate_series(1, 3, 0)", "22023"},
    {"SELECT jsonb_array_length('{}')", "22023"},
    {"SELECT * FROM jsonb_array_elements('{\"a\": 1}')", "22023"},
    // Several rows from a LATERAL subquery; containment of a computed value.
    {"SELECT * FROM nums n, LATERAL (SELECT id FROM nums WHERE id > n.id) s", "0A000"},
    {"SELECT body @> body FROM docs", "0A000"},
    // ->> of an object is jsonb's text of it, which SQLite does not write.
    {"SELECT '{\"a\": {\"b\": 1}}'::jsonb ->> 'a'", "0A000"},
    {"SELECT * FROM generate_series(TIMESTAMP '2024-01-31', TIMESTAMP '2024-05-01', "
     "INTERVAL '1 month')",
     "0A000"},
    {"SELECT count(*), generate_series(1, 2) FROM nums", "0A000"},
    {"SELECT n + 1, count(*) FROM nums GROUP BY ROLLUP (n)", "0A000"},
};

TEST_F(JsonAndSetFunctionsTest, RefusesOrFailsAsPostgresFails) {
    for (const auto& [sql, state] : errorCases) EXPECT_EQ(ask(sql).error, state) << sql;
}

// ORDER BY inside an aggregate needs 3.44; before it the statement is refused, after it the
// values come in that order.
TEST_F(JsonAndSetFunctionsTest, OrderedAggregatesFollowTheShellVersion) {
    const char* sql = "SELECT array_agg(n ORDER BY n DESC), json_agg(id ORDER BY n) FROM nums";
    EXPECT_EQ(ask(sql, 3043000).error, "0A000");
    if (db.execute("SELECT sqlite_version() >= '3.44'")->rows[0][0] == Cell(std::int64_t{1})) {
        Answer got = ask(sql, 3044000);
        EXPECT_EQ(got.rows, "{3,2,0}|[2, 1, 3]");
    }
}

// Shells before 3.31 drop the left rows of a LEFT JOIN that a table-valued function gives
// nothing for: a LATERAL subquery's row is read otherwise there, a function is refused.
TEST_F(JsonAndSetFunctionsTest, LeftJoinsKeepTheirRowsOnOlderShells) {
    Answer got = ask("SELECT n.id, s.m FROM nums n LEFT JOIN LATERAL (SELECT id AS m FROM nums "
                     "WHERE n < n.n ORDER BY id LIMIT 1) s ON true ORDER BY n.id",
                     3024000);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.rows, "1|2\n2|\n3|1");
    EXPECT_EQ(ask("SELECT n.id, g FROM nums n LEFT JOIN generate_series(1, n.n) g ON true", 3024000)
                  .error,
              "0A000");
    EXPECT_EQ(ask("SELECT n.id, g FROM nums n LEFT JOIN generate_series(1, n.n) g ON true "
                  "ORDER BY 1, 2")
                  .rows,
              "1|1\n1|2\n2|\n3|1\n3|2\n3|3");
}

// What the wire sends for a jsonb: jsonb's key order and spacing, numbers as numeric writes
// them, strings with jsonb's escapes; text that is not JSON is left alone.
TEST(JsonbText, NormalisesAsJsonbWrites) {
    const std::pair<const char*, const char*> texts[] = {
        {R"({"user": 1, "plan": "free", "tags": ["web","mobile"]})",
         R"({"plan": "free", "tags": ["web", "mobile"], "user": 1})"},
        {R"({"a":1,"a":2,"bb":{"z":null,"y":1.50}})", R"({"a": 2, "bb": {"y": 1.50, "z": null}})"},
        {R"([1e3, 1.5E-2, -2e0, 0.10e1])", R"([1000, 0.015, -2, 1.0])"},
        {R"("\u00e9\/\n\u0001")", "\"\xc3\xa9/\\n\\u0001\""},
        {R"({"é": 1, "z": 2})", "{\"z\": 2, \"\xc3\xa9\": 1}"},
    };
    for (const auto& [in, out] : texts) EXPECT_EQ(jsonbNormalised(in).value_or("?"), out) << in;
    for (const char* bad : {"{", "[1,]", "01", "\"\\u0000\"", "{'a': 1}"})
        EXPECT_FALSE(jsonbNormalised(bad)) << bad;
    EXPECT_EQ(jsonbPretty("{}").value_or("?"), "{\n}");
}

} // namespace
