// The read-only guard decides by the parse tree: reads in any spelling pass, writes in any
// spelling (including ones that start like a read) are refused, and text PostgreSQL's grammar
// cannot read is refused unless it is a reporting PRAGMA.

#include "translation/ReadOnlyGuard.h"

#include <gtest/gtest.h>

namespace {

struct GuardCase {
    const char* sql;
    bool read;
};

void PrintTo(const GuardCase& c, std::ostream* os) {
    *os << c.sql;
}

class ReadOnlyGuard : public testing::TestWithParam<GuardCase> {};

TEST_P(ReadOnlyGuard, TellsReadsFromWrites) {
    EXPECT_EQ(quillhaven::isReadOnlyStatement(GetParam().sql), GetParam().read);
}

const GuardCase guardCases[] = {
    {"SELECT * FROM t", true},
    {"  -- a comment first\n/* and another */ select 1", true},
    {"WITH x AS (SELECT 1) SELECT * FROM x", true},
    {"VALUES (1), (2)", true},
    {"TABLE t", true},
    {"(SELECT 1) UNION (SELECT 2)", true},
    {"SHOW search_path", true},
    {"EXPLAIN SELECT * FROM t", true},
    {"SELECT 1; SELECT 2", true},
    {"PRAGMA table_info(t)", true},
    {"pragma main.index_list('t')", true},
    // Writes, also the ones that begin like a read.
    {"WITH gone AS (DELETE FROM t RETURNING *) SELECT * FROM gone", false},
    {"SELECT * INTO copy FROM t", false},
    {"SELECT * FROM t FOR UPDATE", false},
    {"EXPLAIN ANALYZE DELETE FROM t", false},
    {"SELECT 1; DELETE FROM t", false},
    {"CREATE TEMP TABLE x (a int)", false},
    {"INSERT INTO t VALUES (1)", false},
    {"PRAGMA user_version = 3", false},
    {"PRAGMA journal_mode", false},
    {"PRAGMA table_info(t); DELETE FROM t", false},
    {"INSERT OR REPLACE INTO t VALUES (1)", false},
    {"ATTACH DATABASE 'x.db' AS x", false},
    {"", false},
    {"SELECT 'unterminated", false},
};

INSTANTIATE_TEST_SUITE_P(Statements, ReadOnlyGuard, testing::ValuesIn(guardCases));

} // namespace
