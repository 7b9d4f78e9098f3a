// End to end: a client that stops reading a large result, or leaves in the middle of it,
// does not keep the database locked: once it has taken nothing for the read timeout (or at
// once when it leaves) its statement's shell is stopped and another client's write goes in.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

TEST(AbandonedStatement, ReleasesItsLocksWhenItsClientStopsReadingOrLeaves) {
    TempDir dir;
    std::string db = dir / "big.db";
    auto made = run("sqlite3 '" + db +
                    "' \"CREATE TABLE big (id INTEGER PRIMARY KEY, note TEXT); "
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                    "300000) INSERT INTO big (note) SELECT printf('note %08d with some text to "
                    "make the row longer', i) FROM n;\"");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    unsigned short port = freePort();
    ServeProcess serve({"serve", "--read-timeout", "3", "--port", std::to_string(port), db});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();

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
        run("sqlite3 '" + db + "' \"SELECT count(*) FROM big WHERE note = 'written'\"").output,
        "2\n");
    EXPECT_FALSE(serve.exited()) << serve.output();
}

} // namespace
