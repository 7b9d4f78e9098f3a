/*
 * Checks that FailureText::describe maps an Error's raw text to a PostgreSQL SQLSTATE and a
 * message. The message drops the sqlite3 shell's "Parse error/Runtime error near line N:" framing,
 * the echoed statement and caret after a line break, and a trailing " (code)". The state is chosen
 * by the failure's cause, such as a syntax error, a missing table or column, a constraint, a lock,
 * a read-only write, a refused statement, or an unreachable database. Any other cause maps to
 * XX000. A PGError passes through with its own state and words.
 */
#include "frontend/FailureText.h"

#include "frontend/PGError.h"
#include "support/Error.h"

#include <gtest/gtest.h>

using namespace quillhaven;

TEST(FailureText, SQLStateByCauseAndNoShellFraming) {
    struct Case {
        std::string raw;
        std::string state;
        std::string message;
    } cases[] = {
        // As the sqlite3 shell prints them after many statements on one long-lived shell.
        {"SQLite error: Parse error near line 13814: near \"SELEC\": syntax error\n  SELEC 1;\n  "
         "^--- error here",
         "42601", "SQLite error: near \"SELEC\": syntax error"},
        {"SQLite error: Parse error near line 2: no such table: nope", "42P01",
         "SQLite error: no such table: nope"},
        {"SQLite error: Parse error near line 9: no such column: nope\n  select nope;\n         "
         "^--- error here",
         "42703", "SQLite error: no such column: nope"},
        {"SQLite error: Runtime error near line 4: UNIQUE constraint failed: u.a (19)", "23505",
         "SQLite error: UNIQUE constraint failed: u.a"},
        {"SQLite error: Runtime error near line 1: FOREIGN KEY constraint failed (19)", "23503",
         "SQLite error: FOREIGN KEY constraint failed"},
        {"SQLite error: Runtime error near line 1: NOT NULL constraint failed: t.a (19)", "23502",
         "SQLite error: NOT NULL constraint failed: t.a"},
        {"SQLite error: Runtime error near line 1: CHECK constraint failed: a > 0 (19)", "23514",
         "SQLite error: CHECK constraint failed: a > 0"},
        {"SQLite error: Runtime error near line 1: database is locked (5)", "55P03",
         "SQLite error: database is locked"},
        {"SQLite error: Runtime error near line 1: attempt to write a readonly database (8)",
         "25006", "SQLite error: attempt to write a readonly database"},
        {"Statement refused: load_extension is not allowed", "42501",
         "Statement refused: load_extension is not allowed"},
        {"SQLite error: Runtime error near line 3: no such function: nope", "42883",
         "SQLite error: no such function: nope"},
        {"SQLite error: Runtime error near line 3: something odd (1)", "XX000",
         "SQLite error: something odd"},
        // The database cannot be reached: a lost connection, whatever words follow.
        {"SSH connection failed: connection refused", "08006",
         "SSH connection failed: connection refused"},
        {"Session dead: Reading response: channel closed (session will reconnect)", "08006",
         "Session dead: Reading response: channel closed (session will reconnect)"},
        {"Connection failed: Error: timed out waiting for the app", "08006",
         "Connection failed: Error: timed out waiting for the app"},
        // The words alone, inside another error, are that error's.
        {"SQLite error: Runtime error near line 1: ssh connection failed: x (1)", "XX000",
         "SQLite error: ssh connection failed: x"},
        // A value that merely reads like the framing is left as it is.
        {"SQLite error: no such table: near line 5", "42P01",
         "SQLite error: no such table: near line 5"},
    };
    for (const auto& c : cases) {
        // The raw text is wrapped in a plain Error, so describe must find the cause from the words
        // alone.
        auto failure = FailureText::describe(Error(c.raw));
        EXPECT_EQ(failure.sqlState, c.state) << c.raw;
        EXPECT_EQ(failure.message, c.message) << c.raw;
    }
    // Errors the session raises itself keep their own SQLSTATE and words.
    auto own = FailureText::describe(PGError("34000", "portal \"p\" does not exist"));
    EXPECT_EQ(own.sqlState, "34000");
    EXPECT_EQ(own.message, "portal \"p\" does not exist");
}
