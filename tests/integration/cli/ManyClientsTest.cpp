// End to end: many clients at once, as drivers behave by default, through `serve` on a local
// database: none fails, every acknowledged write is in the file; and a cancel never reports
// as cancelled a write that was made.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

struct ManyClients : ::testing::Test {
    void SetUp() override {
        auto r = run("sqlite3 '" + db +
                     "' \"CREATE TABLE events (id INTEGER PRIMARY KEY, client INT, seq INT); "
                     "CREATE TABLE notes (body TEXT);\"");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        serve = std::make_unique<ServeProcess>(
            std::vector<std::string>{"serve", "--port", std::to_string(port), db});
        ASSERT_TRUE(serve->waitForOutput("Connect with:")) << serve->output();
    }

    CommandResult fixture(const std::string& script, const std::string& args) const {
        return run("timeout 180 /usr/bin/python3 " QUILLHAVEN_FIXTURES "/clients/" + script + " " +
                   std::to_string(port) + " '" + db + "' " + args);
    }

    TempDir dir;
    std::string db = dir / "many.db";
    unsigned short port = freePort();
    std::unique_ptr<ServeProcess> serve;
};

// Every statement of a driver with default settings runs inside a transaction, and those
// with parameters need their types looked up: with 64 clients none waits for a shell held
// by another until it fails.
TEST_F(ManyClients, SixtyFourDriversWithDefaultsAllSucceed) {
    auto r = fixture("many_clients.py", "64 20");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("ops ")) << r.output;
    EXPECT_NE(r.output.find(" errors 0 missing 0\n"), std::string::npos) << r.output;
    EXPECT_FALSE(serve->exited()) << serve->output();
}

TEST_F(ManyClients, ACancelledInsertIsAbsentAndADoneOnePresent) {
    auto r = fixture("cancel_storm.py", "150");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    int done = 0, cancelled = 0, wrong = -1;
    ASSERT_EQ(
        std::sscanf(r.output.c_str(), "done %d cancelled %d wrong %d", &done, &cancelled, &wrong),
        3)
        << r.output;
    EXPECT_EQ(wrong, 0) << r.output;
    EXPECT_GT(cancelled, 0) << "no cancel met a running insert: " << r.output;
    EXPECT_GT(done, 0) << r.output;
}

} // namespace
