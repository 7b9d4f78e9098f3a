// End to end: a client that stops reading a large result, or leaves in the middle of it,
// does not keep the database locked: once it has taken nothing for the read timeout (or at
// once when it leaves) its statement's shell is stopped and another client's write goes in.

#include "AbandonedStatement.h"

#include "ServeProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

TEST(AbandonedStatement, ReleasesItsLocksWhenItsClientStopsReadingOrLeaves) {
    TempDir dir;
    std::string db = dir / "big.db";
    auto made = run("sqlite3 '" + db + "' \"" + abandonedStatementSchema + "\"");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    unsigned short port = freePort();
    ServeProcess serve({"serve", "--read-timeout", "3", "--port", std::to_string(port), db});
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();

    expectAbandonedStatementsReleaseLocks(port, db);
    EXPECT_FALSE(serve.exited()) << serve.output();
}

} // namespace
