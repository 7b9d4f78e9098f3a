#pragma once

// A client that stops reading a large result, or leaves in the middle of it, through `serve`
// on any target: once it has taken nothing for the read timeout (or at once when it leaves)
// its statement's shell is stopped and another client's write goes in.

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <string>

namespace testsupport {

// 300,000 rows: far more than a client reads before it stops.
inline const std::string abandonedStatementSchema =
    "CREATE TABLE big (id INTEGER PRIMARY KEY, note TEXT); "
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
    "300000) INSERT INTO big (note) SELECT printf('note %08d with some text to "
    "make the row longer', i) FROM n;";

// Runs both ways of abandoning a statement against a server started with --read-timeout 3
// on port, and checks that each time another client's write reached the file at dbPath.
inline void expectAbandonedStatementsReleaseLocks(unsigned short port, const std::string& dbPath) {
    // Seconds from the stop until a write succeeds: the read timeout, then the busy wait of
    // a write that was already waiting.
    const std::pair<const char*, double> cases[] = {{"stop", 3 + 5 + 3}, {"leave", 5 + 3}};
    for (const auto& [mode, within] : cases) {
        auto r =
            run("timeout 120 /usr/bin/python3 " QUILLHAVEN_FIXTURES "/clients/stalled_reader.py " +
                std::to_string(port) + " " + mode);
        ASSERT_EQ(r.exitCode, 0) << mode << "\n" << r.output;
        ASSERT_NE(r.output, "no write\n") << mode;
        EXPECT_LT(std::stod(r.output), within) << mode << ": " << r.output;
    }
    EXPECT_EQ(
        run("sqlite3 '" + dbPath + "' \"SELECT count(*) FROM big WHERE note = 'written'\"").output,
        "2\n");
}

} // namespace testsupport
