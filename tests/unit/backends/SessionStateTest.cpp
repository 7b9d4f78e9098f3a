// Which statements leave state on their shell that belongs to their session alone.

#include "backends/SessionState.h"

#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

// Checks SessionState::claimsShell against statements that leave state only their own session can
// see, and against look-alikes that must not be taken for them.
TEST(SessionState, TemporaryObjectsAndConnectionSettingsClaimTheShell) {
    const std::pair<const char*, bool> cases[] = {
        {"CREATE TEMP TABLE t (a)", true},
        {"create temporary view v as select 1", true},
        {"CREATE TABLE temp.t (a)", true},
        {"CREATE TABLE \"TEMP\".t (a)", true},
        {"CREATE TABLE [temp] . t (a)", true},
        {"CREATE TEMP TRIGGER g BEFORE INSERT ON t BEGIN SELECT 1; END", true},
        {"CREATE INDEX temp.i ON t (a)", true},
        {"SELECT 1; CREATE TEMP TABLE t (a)", true},
        {"PRAGMA query_only = ON", true},
        {"PRAGMA main.locking_mode=EXCLUSIVE", true},
        {"pragma hard_heap_limit(1000)", true},
        {"PRAGMA \"foreign_keys\" = 1", true},
        // Reading a setting, looking at a table, and names that only look alike.
        {"PRAGMA foreign_keys", false},
        {"PRAGMA table_info(t)", false},
        {"PRAGMA main.index_list('t')", false},
        {"CREATE TABLE t (note TEXT DEFAULT 'temp')", false},
        {"CREATE TABLE t (a) -- temp", false},
        {"CREATE TABLE t (a) /* TEMPORARY */", false},
        {"SELECT * FROM temp.t", false},
        {"INSERT INTO t VALUES ('PRAGMA query_only = ON')", false},
        {"CREATE TABLE t (x BLOB DEFAULT x'74656d70')", false},
    };
    // Streaming sql into the failure names the case that broke, since all cases run in this one
    // test.
    for (const auto& [sql, claims] : cases)
        EXPECT_EQ(SessionState::claimsShell(sql), claims) << sql;
}

} // namespace
