/*
 * Checks two static helpers of ReadOnlyTransaction against tables of SQL text. beginWithoutMode
 * turns a BEGIN or START TRANSACTION that carries READ ONLY into a plain BEGIN that keeps its
 * other options. refusal builds the error text for a command refused in a read-only transaction.
 */
#include "frontend/ReadOnlyTransaction.h"

#include <gtest/gtest.h>

using namespace quillhaven;

TEST(ReadOnlyTransaction, BeginsLoseOnlyTheirAccessMode) {
    struct Case {
        const char* sql;
        std::optional<std::string> begin;
    };
    // Only the first five inputs expect a rewrite, and WORK and TRANSACTION drop out of it. READ
    // ONLY followed by READ WRITE, the words inside a literal or a comment, and SET TRANSACTION
    // all expect nullopt.
    const Case cases[] = {
        {"BEGIN READ ONLY", "BEGIN"},
        {"begin transaction read only;", "BEGIN"},
        {"START TRANSACTION READ ONLY", "BEGIN"},
        {"BEGIN WORK ISOLATION LEVEL READ COMMITTED, READ ONLY",
         "BEGIN ISOLATION LEVEL READ COMMITTED"},
        {"start transaction read only, deferrable", "BEGIN DEFERRABLE"},
        {"BEGIN", std::nullopt},
        {"BEGIN READ WRITE", std::nullopt},
        {"BEGIN READ ONLY, READ WRITE", std::nullopt},
        {"START TRANSACTION ISOLATION LEVEL READ COMMITTED", std::nullopt},
        {"SELECT 'BEGIN READ ONLY'", std::nullopt},
        {"BEGIN /* READ ONLY */", std::nullopt},
        {"SET TRANSACTION READ ONLY", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadOnlyTransaction::beginWithoutMode(c.sql), c.begin) << c.sql;
}

TEST(ReadOnlyTransaction, RefusalsNameTheCommand) {
    // The command is named in upper case whatever the input's case, keeps a second keyword such as
    // TABLE or INDEX, and ignores leading spaces.
    const std::pair<const char*, const char*> cases[] = {
        {"INSERT INTO t VALUES (1)", "INSERT"},
        {"update t set a = 1", "UPDATE"},
        {"DELETE FROM t", "DELETE"},
        {"CREATE TABLE u (a)", "CREATE TABLE"},
        {"DROP INDEX i", "DROP INDEX"},
        {"  replace into t values (1)", "REPLACE"},
    };
    for (const auto& [sql, command] : cases)
        EXPECT_EQ(ReadOnlyTransaction::refusal(sql),
                  std::string("cannot execute ") + command + " in a read-only transaction")
            << sql;
}
