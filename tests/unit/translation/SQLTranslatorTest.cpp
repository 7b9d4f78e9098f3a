// The translator's SQL, run on a real SQLite database, gives PostgreSQL 15's answers: the
// values as psql prints them, the result columns' names and types, or PostgreSQL's error.

#include "translation/SQLTranslator.h"

#include "InProcessSQLiteBackend.h"
#include "frontend/FailureText.h"
#include "translation/MirrorSchema.h"
#include "translation/TranslatedExpression.h"

#include <charconv>
#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

// The rows PostgreSQL 15 was asked about.
const char* const schema = R"(
    CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, score INTEGER,
                        created_at TIMESTAMP, amount NUMERIC(10,2), active BOOLEAN);
    INSERT INTO users VALUES (1, 'Ann', 10, '2023-11-02 08:15:00', 12.5, 1),
                             (2, 'bob', NULL, '2024-10-25 06:15:00', 60, 0),
                             (3, 'Cy', 5, '2023-11-02 10:15:00', NULL, 1);
    CREATE TABLE loose (a, b TEXT);
    INSERT INTO loose VALUES (7, 'x');
)";

// One recorded PostgreSQL outcome, in the form ask builds from the translated run so that the two
// can be compared field by field.
struct Answer {
    std::string rows;       // psql -At: rows on lines, cells joined by '|'
    // Each entry is name:type, with types named by typeName. A column whose type has no entry in
    // typeName shows its numeric OID instead.
    std::string columns;    // "name:type name:type", types as PostgreSQL names them
    // Defaulted empty so that brace-initialised expectations written with two fields mean "no
    // error expected".
    std::string error = {}; // SQLSTATE, when PostgreSQL answers with an error
};

// Maps a PostgreSQL type OID to the short name PostgreSQL uses for it. Any OID not listed falls
// through to its decimal digits, which is why some expected column strings read like
// "varchar:1043".
std::string typeName(std::int32_t oid) {
    switch (oid) {
    case 16:
        return "bool";
    case 20:
        return "int8";
    case 23:
        return "int4";
    case 25:
        return "text";
    case 701:
        return "float8";
    case 1082:
        return "date";
    case 1083:
        return "time";
    case 1114:
        return "timestamp";
    case 1184:
        return "timestamptz";
    case 1186:
        return "interval";
    case 1700:
        return "numeric";
    case 2206:
        return "regtype";
    case 3802:
        return "jsonb";
    }
    return std::to_string(oid);
}

// The fixture owns db. Its ask method is the one path from a PostgreSQL statement to a comparable
// Answer, and cellText does the per-cell rendering for it.
class SQLTranslatorTest : public ::testing::Test {
protected:
    // Google Test builds a new fixture for every TEST_F, so each test starts with its own db
    // member seeded with the users and loose rows, and tables a test creates do not carry over to
    // the next test.
    SQLTranslatorTest() { db.execute(schema); }

    // Translates one statement, runs it on db and renders the outcome in the same shape as the
    // recorded PostgreSQL answer. A refusal, an untranslatable statement and an execution failure
    // each return early with only error set, so rows and columns stay empty for them.
    Answer ask(const std::string& sql) {
        // Starts with every field empty. An empty error means success, which is what every
        // expected Answer that gives no SQLSTATE holds by default.
        Answer answer;
        // Built on each call over the same db, so statements run earlier in the test, such as
        // CREATE TABLE t, are what it is built over.
        MirrorSchema source(&db);
        std::optional<SQLTranslator::Translation> t;
        // A refusal arrives as a thrown TranslationRefused rather than an empty result, and its
        // SQLSTATE is what the error cases compare against.
        try {
            t = SQLTranslator::translate(sql, source);
        } catch (const TranslationRefused& refused) {
            answer.error = refused.sqlState();
            return answer;
        }
        if (!t) {
            answer.error = "not translated";
            return answer;
        }
        // Stays empty when db.execute returns no result set; the rows loop below is then skipped.
        std::optional<QueryResult> result;
        try {
            // Runs the translated text, not the original statement. Any runtime failure, such as a
            // division by zero that the translated SQL raises, is caught as std::exception just
            // below.
            result = db.execute(t->sql);
        } catch (const std::exception& e) {
            // FailureText maps the SQLite-side failure to the SQLSTATE that PostgreSQL would
            // report, so "SELECT 1/0" compares as "22012" like a refusal would.
            answer.error = FailureText::describe(e).sqlState;
            return answer;
        }
        // Column names and types come from the translation, not from SQLite, and are joined by
        // single spaces. An entry with no known column prints a bare "?" with no name, so the
        // loose table gives "? b:text" for its untyped column a.
        if (t->columns)
            for (const auto& c : *t->columns)
                answer.columns += (answer.columns.empty() ? "" : " ") +
                                  (c ? c->name + ":" + typeName(c->typeOID) : "?");
        // Checked after the columns are filled, so a statement without a result set still reports
        // its column list.
        if (!result) return answer;
        // Reproduces psql -At layout: rows separated by newlines with none after the last row, and
        // cells separated by '|'. Three single-cell rows therefore read "Cy\nAnn\nbob".
        for (const auto& row : result->rows) {
            if (!answer.rows.empty()) answer.rows += '\n';
            for (std::size_t k = 0; k < row.size(); ++k) {
                // The separator goes before every cell but the first, so a row of three cells gets
                // exactly two bars.
                if (k) answer.rows += '|';
                // Each condition protects the next one. The columns list may be missing or shorter
                // than the row, and an entry may be null, and each of these falls back to printing
                // the cell as a plain integer. Type OID 16 is the one typeName names "bool".
                bool isBool = t->columns && k < t->columns->size() && (*t->columns)[k] &&
                              (*t->columns)[k]->typeOID == 16;
                // The cell is rendered by its stored alternative, not by the declared column type.
                // Only the bool flag crosses over from the column list.
                answer.rows += cellText(row[k], isBool);
            }
        }
        return answer;
    }

    // A cell as the wire carries it in text form.
    static std::string cellText(const Cell& cell, bool isBool) {
        // A null cell prints as nothing, the way psql -At shows NULL. This is why "20||2|1" has an
        // empty middle cell.
        if (!cell) return "";
        // Text cells pass through unchanged, so whatever formatting the translated SQL produced,
        // for example "12.50" or "2023-11-02", reaches the comparison exactly.
        if (auto* s = std::get_if<std::string>(&*cell)) return *s;
        // An integer cell prints in decimal unless its column is bool. In that case any nonzero
        // value prints "t" and zero prints "f", so active = 1 for Ann shows as "t".
        if (auto* n = std::get_if<std::int64_t>(&*cell))
            return isBool ? (*n ? "t" : "f") : std::to_string(*n);
        // to_chars with no format argument writes the shortest digits that read back as the same
        // double. For example, 1000.0 becomes "1000", matching '1e3'::float8, and sqrt(2) becomes
        // "1.4142135623730951".
        if (auto* d = std::get_if<double>(&*cell)) {
            // Forty characters is more than the longest shortest-form double needs, sign and
            // exponent included.
            char buffer[40];
            // r.ptr marks the end of what was written, which is why the string is built from the
            // range and not from a terminator.
            auto r = std::to_chars(buffer, buffer + sizeof buffer, *d);
            return std::string(buffer, r.ptr);
        }
        // Any other alternative the cell can hold prints "?", which matches no recorded answer.
        return "?";
    }

    // The in-process SQLite database that every statement in a test runs against, both through ask
    // and through direct db.execute calls.
    testsupport::InProcessSQLiteBackend db;
};

// A statement and the Answer PostgreSQL 15 gave for it. Omitting the error field expects success.
struct Case {
    const char* sql;
    Answer postgres;
};

// PostgreSQL 15's answers on the rows above.
const Case valueCases[] = {
    // Names and types of expressions.
    {"SELECT count(*), max(id), 1 + 1 FROM users", {"3|3|2", "count:int8 max:int4 ?column?:int4"}},
    {"SELECT count(*) AS n, sum(score) FROM users", {"3|15", "n:int8 sum:int8"}},
    {"SELECT true, amount > 50 AS big FROM users WHERE id = 1", {"t|f", "?column?:bool big:bool"}},
    {"SELECT name, upper(name) FROM users WHERE id = 1", {"Ann|ANN", "name:text upper:text"}},
    {"SELECT 'abc', 1.50, 2.5 * 2",
     {"abc|1.50|5.0", "?column?:text ?column?:numeric ?column?:numeric"}},
    // Casts.
    {"SELECT 2.5::int, (-2.5)::int, 2.5::float8::int, 3.5::float8::int",
     {"3|-3|2|4", "int4:int4 int4:int4 int4:int4 int4:int4"}},
    {"SELECT created_at::date FROM users WHERE id = 1", {"2023-11-02", "created_at:date"}},
    {"SELECT '2023-11-02 08:15:00'::date", {"2023-11-02", "date:date"}},
    {"SELECT true::text, false::text", {"true|false", "text:text text:text"}},
    {"SELECT 10::numeric / 4, 1::numeric / 3",
     {"2.5000000000000000|0.33333333333333333333", "?column?:numeric ?column?:numeric"}},
    {"SELECT .5, '2024-03-01 10:20:30.123450'::timestamp, amount * score FROM users WHERE id = 1",
     {"0.5|2024-03-01 10:20:30.12345|125.00",
      "?column?:numeric timestamp:timestamp ?column?:numeric"}},
    {"SELECT '12:30'::time, '2024-01-15 10:00'::timestamp",
     {"12:30:00|2024-01-15 10:00:00", "time:time timestamp:timestamp"}},
    {"SELECT 12.345::numeric(5,2), 'abcdef'::varchar(3)",
     {"12.35|abc", "numeric:numeric varchar:1043"}},
    // Typed literals and date arithmetic.
    {"SELECT DATE '2024-01-15', TIMESTAMP '2024-01-15 10:30:00'",
     {"2024-01-15|2024-01-15 10:30:00", "date:date timestamp:timestamp"}},
    {"SELECT '2024-01-15'::date + 1, DATE '2024-03-01' - 1",
     {"2024-01-16|2024-02-29", "?column?:date ?column?:date"}},
    {"SELECT DATE '2024-03-01' - DATE '2024-01-01'", {"60", "?column?:int4"}},
    {"SELECT TIMESTAMP '2024-01-31 10:00:00' + INTERVAL '1 day 2 hours'",
     {"2024-02-01 12:00:00", "?column?:timestamp"}},
    {"SELECT DATE '2024-01-31' + INTERVAL '1 month', TIMESTAMP '2024-03-31 10:00' - INTERVAL '1 "
     "month', DATE '2024-02-29' + INTERVAL '1 year'",
     {"2024-02-29 00:00:00|2024-02-29 10:00:00|2025-02-28 00:00:00",
      "?column?:timestamp ?column?:timestamp ?column?:timestamp"}},
    {"SELECT max(created_at) - min(created_at) FROM users",
     {"357 days 22:00:00", "?column?:interval"}},
    {"SELECT TIMESTAMP '2024-01-01 10:00' - TIMESTAMP '2024-01-01 08:30'",
     {"01:30:00", "?column?:interval"}},
    // Division.
    {"SELECT 7 / 2, -7 / 2, 7 % 3", {"3|-3|1", "?column?:int4 ?column?:int4 ?column?:int4"}},
    // NULLs last going up, first going down.
    {"SELECT name FROM users ORDER BY score", {"Cy\nAnn\nbob", "name:text"}},
    {"SELECT name FROM users ORDER BY score DESC", {"bob\nAnn\nCy", "name:text"}},
    {"SELECT name FROM users ORDER BY score NULLS FIRST", {"bob\nCy\nAnn", "name:text"}},
    // LIKE is case-sensitive; ILIKE is not.
    {"SELECT count(*) FROM users WHERE name LIKE 'a%'", {"0", "count:int8"}},
    {"SELECT count(*) FROM users WHERE name ILIKE 'a%'", {"1", "count:int8"}},
    {"SELECT count(*) FROM users WHERE name LIKE 'A_n'", {"1", "count:int8"}},
    {"SELECT 'a*c' LIKE 'a*_', 'a%' LIKE 'a\\%', 'ab' LIKE 'a\\%'",
     {"t|t|f", "?column?:bool ?column?:bool ?column?:bool"}},
    // Strings.
    {"SELECT position('b' IN name) FROM users ORDER BY id", {"0\n1\n0", "position:int4"}},
    {"SELECT $$abc$$, E'a\\tb'", {"abc|a\tb", "?column?:text ?column?:text"}},
    {"SELECT chr(65), ascii('A'), concat('a', 1, true, NULL), concat_ws('-', 'a', NULL, 'b')",
     {"A|65|a1t|a-b", "chr:text ascii:int4 concat:text concat_ws:text"}},
    {"SELECT left('hello', 2), right('hello', 2), left('hello', -2), lpad('7', 3, '0'), rpad('ab', "
     "4)",
     {"he|lo|hel|007|ab  ", "left:text right:text left:text lpad:text rpad:text"}},
    {"SELECT repeat('ab', 3), substring('hello' FROM 2 FOR 3), trim('  x  ')",
     {"ababab|ell|x", "repeat:text substring:text btrim:text"}},
    {"SELECT greatest(1, NULL, 3), least(2, NULL)", {"3|2", "greatest:int4 least:int4"}},
    {"SELECT pg_typeof(1), pg_typeof(1.5), pg_typeof('a'::text)",
     {"integer|numeric|text", "pg_typeof:regtype pg_typeof:regtype pg_typeof:regtype"}},
    // Random numbers are in [0, 1).
    {"SELECT random() BETWEEN 0 AND 1, random() < 1", {"t|t", "?column?:bool ?column?:bool"}},
    // avg and division are compared with, or shown rounded to a scale.
    {"SELECT name FROM users WHERE score > (SELECT avg(score) FROM users)", {"Ann", "name:text"}},
    {"SELECT round(avg(score), 2), round(sum(amount) / 3, 1) FROM users",
     {"7.50|24.2", "round:numeric round:numeric"}},
    // jsonb.
    {"SELECT '{\"a\": \"x\", \"n\": 3, \"t\": true}'::json ->> 'a', "
     "'{\"n\": 3}'::json ->> 'n', '[true]'::json ->> 0, '{}'::json ->> 'z'",
     {"x|3|true|", "?column?:text ?column?:text ?column?:text ?column?:text"}},
    {"SELECT '{\"a\":1}'::jsonb || '{\"c\":2}'::jsonb", {"{\"a\": 1, \"c\": 2}", "?column?:jsonb"}},
    // Arrays: typed as PostgreSQL's, shown in its text form.
    {"SELECT ARRAY[1, 2, 3], ARRAY['a', NULL, 'with space', 'quote\"d', ''], ARRAY[true]",
     {"{1,2,3}|{a,NULL,\"with space\",\"quote\\\"d\",\"\"}|{t}",
      "array:1007 array:1009 array:1000"}},
    {"SELECT (ARRAY[10, 20, 30])[2], (ARRAY[10])[5], cardinality('{4,5}'::int[]), "
     "array_length(ARRAY['x'], 1)",
     {"20||2|1", "array:int4 array:int4 cardinality:int4 array_length:int4"}},
    {"SELECT name FROM users WHERE id = ANY(ARRAY[1, 3]) AND name = ANY('{Ann,bob,Cy}') "
     "ORDER BY id",
     {"Ann\nCy", "name:text"}},
    {"SELECT ARRAY[1, 2] || 3, 0 || ARRAY[1], array_remove(ARRAY[1, 2, 1], 1), "
     "ARRAY[1, 2, 3] @> ARRAY[2], ARRAY[1] && ARRAY[2], 5 = ALL(ARRAY[5, 5])",
     {"{1,2,3}|{0,1}|{2}|t|f|t",
      "?column?:1007 ?column?:1007 array_remove:1007 ?column?:bool ?column?:bool ?column?:bool"}},
    {"SELECT ARRAY(SELECT id FROM users WHERE active ORDER BY id DESC), "
     "array_to_string(ARRAY['a', NULL, 'b'], '-')",
     {"{3,1}|a-b", "array:1007 array_to_string:text"}},
    {"SELECT x FROM unnest(ARRAY['b', 'a']) AS x ORDER BY x", {"a\nb", "x:text"}},
    // Functions SQLite lacks, from its built-ins.
    {"SELECT floor(4.9), floor(-4.1), ceil(4.1), trunc(-3.7), floor(2.5::float8)",
     {"4|-5|5|-3|2", "floor:numeric floor:numeric ceil:numeric trunc:numeric floor:float8"}},
    {"SELECT split_part('a,b,c', ',', 3), split_part('a,b,c', ',', 5), split_part('a--b', '--', "
     "2), split_part(NULL, ',', 1)",
     {"c||b|", "split_part:text split_part:text split_part:text split_part:text"}},
    // DISTINCT ON keeps the first row of each group in the statement's order.
    {"SELECT DISTINCT ON (active) active, name, amount FROM users ORDER BY active, id DESC",
     {"f|bob|60.00\nt|Cy|", "active:bool name:text amount:numeric"}},
    // A column without a declared type is typed by its values.
    {"SELECT a, b FROM loose", {"7|x", "? b:text"}},
    // Queries with every clause.
    {"SELECT active, count(*) FROM users GROUP BY active HAVING count(*) > 0 ORDER BY active",
     {"f|1\nt|2", "active:bool count:int8"}},
    {"WITH s AS (SELECT id, score FROM users) SELECT id FROM s WHERE score IS NOT NULL "
     "ORDER BY id LIMIT ALL OFFSET 1",
     {"3", "id:int4"}},
    {"SELECT x, y FROM (VALUES (1, 'a'), (2, 'b')) AS v(x, y) ORDER BY x DESC FETCH FIRST 1 ROWS "
     "ONLY",
     {"2|b", "x:int4 y:text"}},
    {"SELECT id FROM users WHERE id IN (1, 3) UNION SELECT 2 ORDER BY 1", {"1\n2\n3", "id:int4"}},
    {"SELECT name, row_number() OVER (ORDER BY score) FROM users ORDER BY 2",
     {"Cy|1\nAnn|2\nbob|3", "name:text row_number:int8"}},
    {"SELECT u.name FROM users u WHERE EXISTS (SELECT 1 FROM users v WHERE v.score > u.score)",
     {"Cy", "name:text"}},
    {"SELECT CASE WHEN score > 5 THEN 'high' ELSE 'low' END FROM users WHERE id = 1",
     {"high", "case:text"}},
    {"SELECT name COLLATE \"C\" FROM users ORDER BY 1", {"Ann\nCy\nbob", "name:text"}},
};

// Checks every value case against all three fields, streaming the statement into any failure
// message. A failure in one case does not stop the loop, because the checks are EXPECT and not
// ASSERT.
TEST_F(SQLTranslatorTest, AnswersAsPostgresAnswers) {
    for (const auto& c : valueCases) {
        Answer got = ask(c.sql);
        // The error is compared first. For a success case, a refusal shows up here as the
        // unexpected SQLSTATE, and rows and columns then fail alongside it as empty strings.
        EXPECT_EQ(got.error, c.postgres.error) << c.sql;
        EXPECT_EQ(got.rows, c.postgres.rows) << c.sql;
        EXPECT_EQ(got.columns, c.postgres.columns) << c.sql;
    }
}

// Numeric quotients and averages with PostgreSQL's digits (its scale of at least 16
// significant digits, rounded half away from zero), math, dates and intervals.
const Case dateAndMathCases[] = {
    {"SELECT avg(score), avg(amount) AS a, sum(amount) / 7 AS b, 1 / sum(amount) FROM users",
     {"7.5000000000000000|36.2500000000000000|10.3571428571428571|0.01379310344827586207",
      "avg:numeric a:numeric b:numeric ?column?:numeric"}},
    {"SELECT id, amount / 3 AS third, -amount / 8 FROM users ORDER BY third",
     {"1|4.1666666666666667|-1.5625000000000000\n2|20.0000000000000000|-7.5000000000000000\n3||",
      "id:int4 third:numeric ?column?:numeric"}},
    {"SELECT active, avg(score) FROM users GROUP BY active ORDER BY active",
     {"f|\nt|7.5000000000000000", "active:bool avg:numeric"}},
    {"SELECT score::numeric / 15 AS a, -score::numeric / 15 AS b, 0 * score::numeric / 7 AS c, "
     "score::numeric / 999999990 AS d FROM users WHERE id = 1",
     {"0.66666666666666666667|-0.66666666666666666667|0.00000000000000000000|"
      "0.000000010000000100000001",
      "a:numeric b:numeric c:numeric d:numeric"}},
    // Rounding up carries through the nines.
    {"SELECT 1 / amount::numeric(10,7) FROM (SELECT 1.0000001 AS amount) s",
     {"0.99999990000001000000", "?column?:numeric"}},
    {"SELECT mod(-7, 3), div(-7, 2), div(7.5, 2), mod(7.5, 2), sign(-2.5), sign(0), gcd(-12, 18), "
     "factorial(0)",
     {"-1|-3|3|1.5|-1|0|6|1",
      "mod:int4 div:numeric div:numeric mod:numeric sign:numeric sign:float8 gcd:int4 "
      "factorial:numeric"}},
    {"SELECT factorial(score), gcd(score, 15), lcm(score, 4), lcm(1071, -462) FROM users ORDER BY "
     "id",
     {"3628800|5|20|23562\n|||23562\n120|5|20|23562",
      "factorial:numeric gcd:int4 lcm:int4 lcm:int4"}},
    {"SELECT width_bucket(5, 0, 10, 4), width_bucket(10, 0, 10, 4), width_bucket(3, 10, 0, 5), "
     "5 # 3, ~5, round(1250, -2), round(-1250.5, -2)",
     {"3|5|4|6|-6|1300|-1300",
      "width_bucket:int4 width_bucket:int4 width_bucket:int4 ?column?:int4 ?column?:int4 "
      "round:numeric round:numeric"}},
    {"SELECT 2 ^ 10, sqrt(2), exp(1), ln(10), pi(), '1e3'::float8, '-Infinity'::float8 < -1e308",
     {"1024|1.4142135623730951|2.718281828459045|2.302585092994046|3.141592653589793|1000|t",
      "?column?:float8 sqrt:float8 exp:float8 ln:float8 pi:float8 float8:float8 ?column?:bool"}},
    {"SELECT make_date(2024, 2, 29), extract(quarter FROM DATE '2024-08-01'), extract(isodow FROM "
     "DATE '2024-03-03'), extract(epoch FROM TIMESTAMP '1969-12-31 23:59:59.5'), "
     "date_trunc('week', DATE '2024-03-03'), date_trunc('quarter', TIMESTAMP '2024-08-15 10:00')",
     {"2024-02-29|3|7|-0.500000|2024-02-26 00:00:00+00|2024-07-01 00:00:00",
      "make_date:date extract:numeric extract:numeric extract:numeric date_trunc:timestamptz "
      "date_trunc:timestamp"}},
    {"SELECT to_char(created_at, 'FMDD Month YYYY, Dy HH12:MI:SS pm \"Q\"Q DDD'), "
     "to_char(created_at, 'MONTH mon DAY YY') FROM users WHERE id = 1",
     {"2 November  2023, Thu 08:15:00 am Q4 306|NOVEMBER  nov THURSDAY  23",
      "to_char:text to_char:text"}},
    {"SELECT age(TIMESTAMP '2024-03-01 10:00', TIMESTAMP '2024-01-31 12:00'), age(DATE "
     "'2024-03-01', DATE '2024-03-01'), age(created_at, TIMESTAMP '2020-02-29 09:00') FROM users "
     "WHERE id = 1",
     {"1 mon 22:00:00|00:00:00|3 years 8 mons 1 day 23:15:00", "age:interval age:interval "
                                                               "age:interval"}},
    {"SELECT INTERVAL '1 day 2 hours' * 3, INTERVAL '6 hours' / 2, justify_hours(INTERVAL '-27 "
     "hours'), justify_interval(INTERVAL '1 mon -1 hour'), extract(hour FROM INTERVAL '1 day 5 "
     "hours'), TIME '23:30' + INTERVAL '2 hours'",
     {"3 days 06:00:00|03:00:00|-1 days -03:00:00|29 days 23:00:00|5|01:30:00",
      "?column?:interval ?column?:interval justify_hours:interval justify_interval:interval "
      "extract:numeric ?column?:time"}},
    {"SELECT (created_at - TIMESTAMP '2023-11-01 00:00') < INTERVAL '1 day 9 hours' FROM users "
     "ORDER BY id",
     {"t\nf\nf", "?column?:bool"}},
    {"SELECT '2024-03-01 10:20:30-05:30'::timestamptz, TIMESTAMPTZ '2024-03-31 10:20:30 UTC' - "
     "INTERVAL '1 month', created_at AT TIME ZONE 'UTC', to_timestamp(86400.5), "
     "to_date('2024/02/29', 'YYYY/MM/DD') FROM users WHERE id = 1",
     {"2024-03-01 15:50:30+00|2024-02-29 10:20:30+00|2023-11-02 08:15:00+00|1970-01-02 "
      "00:00:00.5+00|2024-02-29",
      "timestamptz:timestamptz ?column?:timestamptz timezone:timestamptz "
      "to_timestamp:timestamptz to_date:date"}},
    {"SELECT 'infinity'::date > DATE '2024-01-01', '-infinity'::timestamp < TIMESTAMP "
     "'1900-01-01', isfinite('infinity'::date), 'epoch'::timestamp",
     {"t|t|f|1970-01-01 00:00:00",
      "?column?:bool ?column?:bool isfinite:bool timestamp:timestamp"}},
};

// Same three-field comparison over the numeric, date and interval cases. Quotients there must
// carry PostgreSQL's exact digits: for example 12.5 / 3 is expected as "4.1666666666666667".
TEST_F(SQLTranslatorTest, DatesMathAndNumericQuotientsAsPostgres) {
    for (const auto& c : dateAndMathCases) {
        Answer got = ask(c.sql);
        EXPECT_EQ(got.error, c.postgres.error) << c.sql;
        EXPECT_EQ(got.rows, c.postgres.rows) << c.sql;
        EXPECT_EQ(got.columns, c.postgres.columns) << c.sql;
    }
}

// PostgreSQL's error, or a refusal where SQLite would answer something else.
const std::pair<const char*, const char*> errorCases[] = {
    {"SELECT 1/0", "22012"},
    {"SELECT score % 0 FROM users", "22012"},
    {"SELECT 1::numeric / 0", "22012"},
    {"SELECT '2.5'::int", "22P02"},
    {"SELECT 'maybe'::boolean", "22P02"},
    {"SELECT name::date FROM users", "22007"},
    {"SELECT 'x'::nosuchtype", "42704"},
    // Averages and quotients whose exact parts are unknown, or shown where added columns
    // would change the answer.
    {"SELECT DISTINCT avg(score) FROM users", "0A000"},
    {"SELECT a / 3 FROM (SELECT avg(score) AS a FROM users) s", "0A000"},
    {"SELECT avg(score), avg(amount) FROM users", "0A000"},
    {"SELECT score::numeric / 999999999 FROM users", "0A000"},
    // Dates, intervals and math PostgreSQL refuses, or that SQLite cannot compute exactly.
    {"SELECT make_date(2023, 2, 29)", "22008"},
    {"SELECT factorial(-1)", "22003"},
    {"SELECT sqrt(-1)", "2201F"},
    {"SELECT ln(0)", "2201E"},
    {"SELECT width_bucket(1, 2, 2, 3)", "2201G"},
    {"SELECT exp(1000)", "22003"},
    {"SELECT exp(-1000)", "22003"},
    {"SELECT power(10, 400)", "22003"},
    {"SELECT power(10, -400)", "22003"},
    {"SELECT cbrt(27)", "0A000"},
    {"SELECT 'NaN'::float8", "0A000"},
    {"SELECT power(2, 0.5)", "0A000"},
    {"SELECT log(2, 8)", "0A000"},
    {"SELECT to_char(TIMESTAMP '2024-01-01', 'IW')", "0A000"},
    {"SELECT age(DATE '2020-01-01', DATE '2024-01-01')", "0A000"},
    {"SELECT 'infinity'::date + 1", "0A000"},
    {"SELECT INTERVAL '1 day' * score FROM users", "0A000"},
    {"SELECT DISTINCT ON (active) name, name FROM users", "0A000"},
    {"SELECT split_part('a,b', ',', 0)", "22023"},
    // Arrays whose elements JSON would not keep as they are, or of more dimensions.
    {"SELECT ARRAY[1.50, 2]", "0A000"},
    {"SELECT ARRAY[[1, 2], [3, 4]]", "0A000"},
    {"SELECT '{1,x}'::int[]", "22P02"},
    {"SELECT 'ÉCOLE' ILIKE 'école'", "0A000"},
    {"SELECT lower(name) FROM (SELECT 'É' AS name) s", "0A000"},
    {"SELECT x FROM users, LATERAL (SELECT score AS x FROM users u WHERE u.id > users.id) s",
     "0A000"},
    {"SELECT '{\"a\":1}'::jsonb || name::jsonb FROM users", "0A000"},
    {"SELECT regexp_matches('a1b2', '\\d', 'g')", "0A000"},
    {"SELECT id, lead(amount, 1, 0) OVER (ORDER BY id) FROM users", "0A000"},
    {"SELECT concat()", "42883"},
    {"SELECT 2147483647::int + 1", "22003"},
    {"SELECT 9223372036854775807 + 1", "22003"},
    {"SELECT * FROM generate_series(1.5, 3)", "0A000"},
    {"SELECT '{\"a\": {\"b\": 1}}'::json ->> 'a'", "0A000"},
};

// Only the error field is compared. Each statement must end in the listed SQLSTATE, whether the
// translator refused it or SQLite failed while running the translated SQL.
TEST_F(SQLTranslatorTest, RefusesWhatSQLiteWouldAnswerOtherwise) {
    for (const auto& [sql, state] : errorCases) EXPECT_EQ(ask(sql).error, state) << sql;
}

// Text functions SQLite lacks: built from its own functions, or worked out here when their
// arguments are constants (PostgreSQL 15's answers).
const Case textCases[] = {
    {"SELECT initcap('hello wORLD-foo 2x'), reverse('abc'), translate('12345', '143', 'ax')",
     {"Hello World-Foo 2x|cba|a2x5", "initcap:text reverse:text translate:text"}},
    {"SELECT initcap(name), reverse(name), translate(name, 'nA', 'N') FROM users ORDER BY id",
     {"Ann|nnA|NN\nBob|bob|bob\nCy|yC|Cy", "initcap:text reverse:text translate:text"}},
    {"SELECT reverse(NULL::text), translate('abc', NULL, 'x'), initcap('')",
     {"||", "reverse:text translate:text initcap:text"}},
    {"SELECT overlay('Txxxxas' PLACING 'hom' FROM 2 FOR 4), overlay('abc' PLACING 'Z' FROM 2), "
     "starts_with('Ann', 'A'), starts_with(name, 'b') FROM users WHERE id = 1",
     {"Thomas|aZc|t|f", "overlay:text overlay:text starts_with:bool starts_with:bool"}},
    {"SELECT quote_literal('O''Reilly'), quote_literal(E'a\\\\b'), quote_ident('Some Name'), "
     "quote_ident('select'), quote_ident('name'), quote_ident('left'), quote_ident('int')",
     {"'O''Reilly'|E'a\\\\b'|\"Some Name\"|\"select\"|name|\"left\"|\"int\"",
      "quote_literal:text quote_literal:text quote_ident:text quote_ident:text "
      "quote_ident:text quote_ident:text quote_ident:text"}},
    {"SELECT format('%s has %s points', name, score), format('%I.%L', 'my table', 'it''s'), "
     "format('%5s|%-5s|', 'a', 'b'), format('%2$s %1$s', 'x', 'y'), format('%L', NULL) "
     "FROM users WHERE id = 2",
     {"bob has  points|\"my table\".'it''s'|    a|b    ||y x|NULL",
      "format:text format:text format:text format:text format:text"}},
    {"SELECT md5('hello'), to_hex(255), to_hex(-1), to_hex(-1::bigint), num_nulls(1, NULL, "
     "NULL), num_nonnulls(1, NULL, 2)",
     {"5d41402abc4b2a76b9719d911017c592|ff|ffffffff|ffffffffffffffff|2|2",
      "md5:text to_hex:text to_hex:text to_hex:text num_nulls:int4 num_nonnulls:int4"}},
    {"SELECT encode('abc'::bytea, 'hex'), encode('abc'::bytea, 'base64'), "
     "encode(decode('616263', 'hex'), 'base64'), encode(decode('YWJj', 'base64'), 'hex')",
     {"616263|YWJj|YWJj|616263", "encode:text encode:text encode:text encode:text"}},
    {"SELECT 'abc' ~~ 'a%', 'abc' ~~* 'A%', 'abc' !~~ 'A%'",
     {"t|t|t", "?column?:bool ?column?:bool ?column?:bool"}},
    // Regular expressions over constants.
    {"SELECT regexp_replace('2024-03-01', '(\\d+)-(\\d+)-(\\d+)', '\\3/\\2/\\1'), "
     "regexp_replace('Hello World', 'o', '0'), regexp_replace('banana', 'a', '<\\&>', 'g'), "
     "regexp_count('banana', 'a')",
     {"01/03/2024|Hell0 World|b<a>n<a>n<a>|3",
      "regexp_replace:text regexp_replace:text regexp_replace:text regexp_count:int4"}},
    {"SELECT substring('order-2024-17' FROM '\\d+'), substring('key=val' FROM '=(\\w+)'), "
     "regexp_match('key=value', '(\\w+)=(\\w+)'), regexp_split_to_array('a b  c', '\\s+'), "
     "regexp_match('abc', 'x')",
     {"2024|val|{key,value}|{a,b,c}|",
      "substring:text substring:text regexp_match:1009 regexp_split_to_array:1009 "
      "regexp_match:1009"}},
    // Frames.
    {"SELECT id, sum(score) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW), "
     "last_value(id) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED "
     "FOLLOWING) FROM users ORDER BY id",
     {"1|10|3\n2|10|3\n3|5|3", "id:int4 sum:int8 last_value:int4"}},
};

// Three-field comparison for text functions. These must match whether they are built from SQLite
// functions over column values or computed during translation from constant arguments.
TEST_F(SQLTranslatorTest, TextFunctionsAnswerAsPostgresAnswers) {
    for (const auto& c : textCases) {
        Answer got = ask(c.sql);
        EXPECT_EQ(got.error, c.postgres.error) << c.sql;
        EXPECT_EQ(got.rows, c.postgres.rows) << c.sql;
        EXPECT_EQ(got.columns, c.postgres.columns) << c.sql;
    }
}

// What has no faithful form: refused, with PostgreSQL's SQLSTATE where it has one.
const std::pair<const char*, const char*> textErrorCases[] = {
    {"SELECT md5(name) FROM users", "0A000"},         // no md5 in the shell
    {"SELECT quote_ident(name) FROM users", "0A000"}, // keywords are known here only
    {"SELECT initcap('école')", "0A000"},
    {"SELECT format('%s %s', 'a')", "22023"},
    {"SELECT format('%I', NULL)", "22004"},
    {"SELECT format('%x', 1)", "22023"},
    {"SELECT overlay('abc' PLACING 'x' FROM 0)", "22011"},
    {"SELECT regexp_replace(name, 'a+', 'x') FROM users", "0A000"},
    {"SELECT regexp_match('ab', 'a|ab')", "0A000"}, // PostgreSQL takes the longest
    {"SELECT regexp_match('abab', '(ab)+')", "0A000"},
    {"SELECT 'a' ~ '\\y'", "0A000"},
    {"SELECT 'a' ~ '[[:alpha:]]'", "0A000"},
    {"SELECT 'a' ~ 'a*?'", "0A000"},
    {"SELECT 'a' ~ '(a'", "2201B"},
    {"SELECT name ~ name FROM users", "0A000"},
    {"SELECT id, sum(score) OVER (ORDER BY created_at RANGE BETWEEN INTERVAL '1 day' PRECEDING "
     "AND CURRENT ROW) FROM users",
     "0A000"},
    {"SELECT decode('6x', 'hex')", "22023"},
    {"TRUNCATE users CASCADE", "0A000"},
    {"TRUNCATE nosuchtable", "42P01"},
};

// Error-only comparison, as in the earlier refusal test, over text functions, regular expressions,
// window frames and TRUNCATE forms.
TEST_F(SQLTranslatorTest, RefusesTextFunctionsWithoutAFaithfulForm) {
    for (const auto& [sql, state] : textErrorCases) EXPECT_EQ(ask(sql).error, state) << sql;
}

// TRUNCATE and DROP TABLE keep foreign keys as PostgreSQL does: a table others refer to goes
// only with them, and several tables go referring ones first.
TEST_F(SQLTranslatorTest, TruncateAndDropKeepForeignKeys) {
    db.execute("PRAGMA foreign_keys = ON; CREATE TABLE parent (id INTEGER PRIMARY KEY); "
               "CREATE TABLE child (p INTEGER REFERENCES parent (id)); "
               "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1)");
    // Truncating only the referenced table is refused outright, before anything runs.
    EXPECT_EQ(ask("TRUNCATE parent").error, "0A000");
    // Dropping only the referenced table gives 2BP01, the SQLSTATE PostgreSQL reports for a
    // dependent object.
    EXPECT_EQ(ask("DROP TABLE parent").error, "2BP01");
    // This part calls the translator directly, so that the statement tag can be inspected, which
    // ask does not expose.
    MirrorSchema source(&db);
    auto t = SQLTranslator::translate("TRUNCATE TABLE parent, child", source);
    ASSERT_TRUE(t);
    // The tag reports the statement kind as PostgreSQL would, even though two tables are named.
    EXPECT_EQ(t->tag, "TRUNCATE TABLE");
    // The translated SQL runs directly on db. It has to empty both tables in an order that the
    // enabled foreign key accepts.
    db.execute(t->sql);
    // Both counts are added in one query, so "0" proves that parent and child are both empty: 0 +
    // 0.
    EXPECT_EQ(ask("SELECT (SELECT count(*) FROM parent) + (SELECT count(*) FROM child)").rows, "0");
    // With child named first in the list, the drop succeeds, and an empty error confirms both
    // tables went without a dependency failure.
    EXPECT_EQ(ask("DROP TABLE child, parent").error, "");
}

// Patterns as the shell's REGEXP reads them: the same where both dialects agree.
TEST(SQLiteRegexTest, WritesPatternsBothDialectsReadAlike) {
    // Each case pairs a PostgreSQL pattern and its case-insensitive flag with the expected SQLite
    // REGEXP pattern and the expected ascii-only report.
    struct {
        const char* postgres;
        bool caseless;
        const char* sqlite;
        bool asciiOnly;
    } cases[] = {
        {"^a.c$", false, "^a.c$", false},
        {"(ab|cd){2,3}x+", false, "(ab|cd){2,3}x+", false},
        {"[^A-Z]\\.\\d", false, "[^A-Z]\\.\\d", true},
        {"Ab[A-F]", true, "ab[a-f]", false},
        {"\\W\\S", true, "\\W\\S", true},
        {"é.", false, "é.", false},
    };
    // For "Ab[A-F]" with caseless set, the expected output is lowercased to "ab[a-f]". Patterns
    // using \d, \W or \S are expected to come back unchanged but with asciiOnly raised.
    for (const auto& c : cases) {
        // asciiOnly is an out parameter, so it is reset before every call. Each case's expectation
        // then depends only on that call.
        bool asciiOnly = false;
        EXPECT_EQ(translated::sqliteRegex(c.postgres, c.caseless, asciiOnly), c.sqlite)
            << c.postgres;
        // Checked separately from the pattern, because the same pattern text may be expected with
        // either flag value.
        EXPECT_EQ(asciiOnly, c.asciiOnly) << c.postgres;
    }
}

// Writes: serial numbering, booleans stored as SQLite keeps them, upserts, RETURNING.
TEST_F(SQLTranslatorTest, WritesNumberRowsAndStoreValuesAsPostgresReadsThem) {
    // Each setup statement must succeed. The upsert hits id 1, the row numbered by serial for note
    // 'a', and rewrites its note to "again!".
    for (const char* sql : {
             "CREATE TABLE t (id serial PRIMARY KEY, flag boolean DEFAULT 'yes', note text)",
             "INSERT INTO t (note) VALUES ('a')",
             "INSERT INTO t (flag, note) VALUES ('f', 'b')",
             "INSERT INTO t (id, note) VALUES (1, 'again') ON CONFLICT (id) DO UPDATE SET "
             "note = excluded.note || '!'",
         })
        EXPECT_EQ(ask(sql).error, "") << sql;
    // Row 1 keeps its default flag 'yes', read back as t. Row 2 stored 'f' and reads f.
    EXPECT_EQ(ask("SELECT id, flag, note FROM t ORDER BY id").rows, "1|t|again!\n2|f|b");
    // Two rows already exist, so serial numbers the new row 3. Its flag comes from the default,
    // which is why RETURNING gives "3|t".
    Answer returned = ask("INSERT INTO t (note) VALUES ('c') RETURNING id, flag");
    EXPECT_EQ(returned.rows, "3|t");
    EXPECT_EQ(returned.columns, "id:int4 flag:bool");
    // 'no' is stored as a false boolean, and RETURNING reads it back as f.
    EXPECT_EQ(ask("UPDATE t SET flag = 'no' WHERE id = 3 RETURNING flag").rows, "f");
    // bob has users.id 2, so the join deletes t's row 2, and RETURNING t.id reports just that id.
    EXPECT_EQ(ask("DELETE FROM t USING users WHERE t.id = users.id AND users.name = 'bob' "
                  "RETURNING t.id")
                  .rows,
              "2");
    // A DROP naming a missing table fails with 42P01 as a whole.
    EXPECT_EQ(ask("DROP TABLE t, nosuch").error, "42P01");
    // The count of 2, rows 1 and 3, shows that the failed DROP left t in place.
    EXPECT_EQ(ask("SELECT count(*) FROM t").rows, "2");
    // Drops t in a statement of its own; the expected empty error means it succeeds.
    EXPECT_EQ(ask("DROP TABLE t").error, "");
}

// Values written into a column take its declared form: lengths checked, char(n) shown
// padded, numeric(p,s) rounded, literals read as the column's type; RETURNING shows them so.
TEST_F(SQLTranslatorTest, WrittenValuesTakeTheColumnsDeclaredForm) {
    // Sets up column types whose declared form the writes below must respect: a length limit,
    // blank padding, a numeric scale, timestamp and boolean.
    ASSERT_EQ(ask("CREATE TABLE f (code varchar(3), c char(3), price numeric(8,2), ts timestamp, "
                  "ok boolean)")
                  .error,
              "");
    // A write statement with its recorded PostgreSQL Answer, like Case but local to this test.
    struct Write {
        const char* sql;
        Answer postgres;
    };
    // Run in order, each against the state the earlier ones left. Both over-long inserts fail, so
    // the third insert is the only row that the SELECT and UPDATE see.
    const Write writes[] = {
        {"INSERT INTO f (code) VALUES ('abcd')", {"", "", "22001"}},
        {"INSERT INTO f (c) VALUES ('abcd')", {"", "", "22001"}},
        // Spaces past the length are dropped, as PostgreSQL drops them.
        {"INSERT INTO f VALUES ('ab  ', 'ab', 3.14159, '2024-08-01', 'yes') "
         "RETURNING code, c, price, ts, ok",
         {"ab |ab |3.14|2024-08-01 00:00:00|t",
          "code:1043 c:1042 price:numeric ts:timestamp ok:bool"}},
        {"SELECT c, length(c), price, price * 2 FROM f",
         {"ab |2|3.14|6.28", "c:1042 length:int4 price:numeric ?column?:numeric"}},
        {"UPDATE f SET price = 2.125, code = 'xyz' RETURNING *",
         {"xyz|ab |2.13|2024-08-01 00:00:00|t",
          "code:1043 c:1042 price:numeric ts:timestamp ok:bool"}},
    };
    // The same three-field comparison as the table-driven tests. The varchar and char columns
    // print their numeric OIDs because typeName has no names for them.
    for (const auto& w : writes) {
        Answer got = ask(w.sql);
        EXPECT_EQ(got.error, w.postgres.error) << w.sql;
        EXPECT_EQ(got.rows, w.postgres.rows) << w.sql;
        EXPECT_EQ(got.columns, w.postgres.columns) << w.sql;
    }
    // A computed value too long for the column fails when it is written.
    EXPECT_EQ(ask("UPDATE f SET code = code || 'long'").error, "22001");
    // Drops f; the expected empty error means the drop succeeds.
    EXPECT_EQ(ask("DROP TABLE f").error, "");
}

// A join's merged columns come first in *, as PostgreSQL orders them; CREATE TABLE AS keeps
// the query's types and counts its rows.
TEST_F(SQLTranslatorTest, JoinsAndCreateTableAsKeepPostgresColumns) {
    // pets has an id column like users, so USING (id) has a shared column to merge.
    ASSERT_EQ(ask("CREATE TABLE pets (kind text, id integer)").error, "");
    ASSERT_EQ(ask("INSERT INTO pets VALUES ('cat', 1)").error, "");
    // The merged id comes first, then the remaining pets columns, then the remaining users
    // columns. Ann's amount of 12.5 prints "12.50" at its declared scale of 2.
    Answer joined = ask("SELECT * FROM pets JOIN users USING (id)");
    EXPECT_EQ(joined.rows, "1|cat|Ann|10|2023-11-02 08:15:00|12.50|t");
    EXPECT_EQ(joined.columns, "id:int4 kind:text name:text score:int4 created_at:timestamp "
                              "amount:numeric active:bool");
    // id is the only column name the two tables share, so NATURAL LEFT JOIN merges the same column
    // and must list the same columns as the USING join.
    EXPECT_EQ(ask("SELECT * FROM pets NATURAL LEFT JOIN users").columns, joined.columns);

    // Called directly so that countedAs can be checked, which ask does not expose.
    MirrorSchema source(&db);
    auto t = SQLTranslator::translate(
        "CREATE TABLE rich AS SELECT id, amount, active FROM users WHERE score > 1", source);
    ASSERT_TRUE(t);
    // The row count is reported as a SELECT count, matching the query that fills the new table.
    EXPECT_EQ(t->countedAs, "SELECT");
    // Executed directly on db, so the new table exists for the ask calls that follow.
    db.execute(t->sql);
    Answer copied = ask("SELECT * FROM rich ORDER BY id");
    // bob's NULL score fails score > 1, leaving ids 1 and 3. Cy's NULL amount prints as an empty
    // cell.
    EXPECT_EQ(copied.rows, "1|12.50|t\n3||t");
    EXPECT_EQ(copied.columns, "id:int4 amount:numeric active:bool");
}

// None of these statements is a SELECT the translator handles as PostgreSQL would, so each must
// come back as an empty optional rather than as a thrown refusal.
TEST_F(SQLTranslatorTest, LeavesWhatPostgresGrammarRejectsAndOtherStatementKinds) {
    MirrorSchema source(&db);
    for (const char* sql : {"SELECT * FROM users LIMIT 1, 2", "PRAGMA table_info(users)",
                            "CREATE INDEX i ON users (name)", "SELECT 1; SELECT 2",
                            // A function neither knows: the shell's allow-list decides.
                            "SELECT nosuchfunction(1)"})
        EXPECT_FALSE(SQLTranslator::translate(sql, source)) << sql;
}

// Before 3.30 the NULL order is spelled without NULLS LAST; the answer is the same.
TEST_F(SQLTranslatorTest, OlderShellsGetOlderSpellings) {
    // The translator is given an older shell target, so it must choose spellings that such a shell
    // accepts.
    MirrorSchema source(&db);
    // A shell target with an explicit version number. The translator uses this number to decide
    // which SQLite spellings are available.
    SQLiteTarget old{SQLiteTarget::Kind::shell, 3022000};
    // Descending order in PostgreSQL puts NULLs first. With the older spelling, bob, whose score
    // is NULL, must still come first.
    auto t = SQLTranslator::translate("SELECT name FROM users ORDER BY score DESC", source, old);
    ASSERT_TRUE(t);
    auto rows = db.execute(t->sql);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->rows.size(), 3u);
    // Only the first row is checked, since it is the one the NULL ordering decides.
    EXPECT_EQ(std::get<std::string>(*rows->rows[0][0]), "bob");
    // RETURNING has no form for this target, so translation throws TranslationRefused instead of
    // returning an empty optional.
    EXPECT_THROW(
        SQLTranslator::translate("INSERT INTO users (id) VALUES (9) RETURNING id", source, old),
        TranslationRefused);
}

} // namespace
