// A client that reads its result slowly holds only its own shell, and the statement timeout
// counts the shell's work, not the client's reading.

#include "ServerHarness.h"
#include "backends/LocalBackend.h"

#include <gtest/gtest.h>
#include <thread>

using namespace quillhaven;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int bigRows = 200000; // some 15 MB of DataRows: far more than the socket buffers

struct SlowReaders : ::testing::Test {
    void SetUp() override {
        auto r = run("sqlite3 '" + db +
                     "' \"CREATE TABLE big (id INTEGER PRIMARY KEY, note TEXT); "
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(bigRows) +
                     ") INSERT INTO big SELECT i, printf('note %08d with some text to "
                     "make the row longer', i) FROM n;\"");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // A statement timeout far shorter than the time the slow client takes.
        backend = std::make_shared<LocalBackend>(db, false, 1.0);
        backend->connect();
        server = std::make_unique<ServerHarness>(backend);
    }

    TempDir dir;
    std::string db = dir / "big.db";
    std::shared_ptr<LocalBackend> backend;
    std::unique_ptr<ServerHarness> server;
};

TEST_F(SlowReaders, DelayNoOneElseAndGetTheirWholeResultPastTheTimeout) {
    auto slow = server->connect();
    ASSERT_TRUE(slow->startup());
    slow->send(wire::query("SELECT * FROM big ORDER BY id"));
    auto sent = Clock::now();
    std::this_thread::sleep_for(500ms); // the server is now blocked writing to it

    for (int i = 0; i < 3; ++i) {
        auto other = server->connect();
        auto start = Clock::now();
        ASSERT_TRUE(other->startup());
        other->send(wire::query("SELECT 1"));
        EXPECT_EQ(other->untilReady(),
                  (std::vector<std::string>{"T[1]", "D[1]", "C SELECT 1", "Z"}));
        // Loose: the point is that it does not wait for the slow reader at all.
        EXPECT_LT(Clock::now() - start, 2s) << "client " << i;
    }

    // The slow client starts reading only well after the statement timeout.
    std::this_thread::sleep_until(sent + 2500ms);
    int rows = 0;
    std::vector<std::string> rest;
    while (auto m = slow->readMessage()) {
        if (m->type == 'D') {
            ++rows;
            if (rows == bigRows) rest.push_back(wire::token(*m));
            continue;
        }
        rest.push_back(wire::token(*m));
        if (m->type == 'Z') break;
    }
    EXPECT_EQ(rows, bigRows);
    EXPECT_EQ(rest,
              (std::vector<std::string>{
                  "T[id,note]", "D[200000,note 00200000 with some text to make the row longer]",
                  "C SELECT 200000", "Z"}));
}

TEST_F(SlowReaders, AnEndlessStatementStillTimesOut) {
    auto client = server->connect();
    ASSERT_TRUE(client->startup());
    auto start = Clock::now();
    client->send(wire::query(
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r"));
    auto tokens = client->untilReady();
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_NE(tokens[0].find("timed out"), std::string::npos) << tokens[0];
    EXPECT_NE(tokens[0].find("[57014]"), std::string::npos) << tokens[0];
    EXPECT_LT(Clock::now() - start, 4s);
    // The next statement gets a fresh shell.
    client->send(wire::query("SELECT count(*) AS n FROM big"));
    EXPECT_EQ(client->untilReady(),
              (std::vector<std::string>{"T[n]", "D[200000]", "C SELECT 1", "Z"}));
}

} // namespace
