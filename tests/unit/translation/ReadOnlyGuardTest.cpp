// The read-only guard reads a text as the sqlite3 shell will and, where it can, by
// PostgreSQL's parse tree: reads in any spelling pass, writes in any spelling (including ones
// that start like a read, or that only SQLite's reading of comments and literals shows) are
// refused, and SQLite's own reads pass.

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
    // Read as the sqlite3 shell reads them: comments do not nest, E'' has no escapes, every
    // ";" ends a statement, and every statement is judged.
    {"SELECT 1 /* /* */ ; DELETE FROM t; -- */", false},
    {"SELECT 1 /* /* */ ; SELECT 2; -- */", true},
    {"SELECT E'\\'; DELETE FROM t; --'", false},
    {"BEGIN; DELETE FROM t", false},
    {"SAVEPOINT s; CREATE TEMP TABLE t (a)", false},
    {"WITH x AS (SELECT 1) DELETE FROM t", false},
    {"REPLACE INTO t VALUES (1)", false},
    {"PRAGMA user_version(7)", false},
    {"SELECT replace(a, 'b', 'c') AS \"delete\" FROM t", true},
    // SQLite's own reads that PostgreSQL's grammar cannot parse.
    {"SELECT * FROM t INDEXED BY i WHERE a GLOB 'x*'", true},
    {"SELECT [a] FROM t; PRAGMA table_xinfo(t)", true},
};

INSTANTIATE_TEST_SUITE_P(Statements, ReadOnlyGuard, testing::ValuesIn(guardCases));

} // namespace
