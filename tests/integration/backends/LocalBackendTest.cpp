/*
 * Tests LocalBackend, which runs statements on a local database file through a sqlite3 shell
 * child. The tests check results and column names, SQL errors that leave the shell running, a new
 * shell started by a statement after close or after the shell was killed, and serialisation of
 * calls from four threads. They also check that a missing file fails without being created in
 * either mode, that read-only mode refuses writes, that paths with quote and URI characters work,
 * and that isAlive answers while a long statement runs.
 */
#include "backends/LocalBackend.h"

#include "BackendTestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace quillhaven;
using namespace backendtest;
using namespace std::chrono_literals;

TEST(LocalBackend, RunsStatementsOnAFile) {
    testsupport::TempDir dir;
    auto db = makeDatabase(dir);
    LocalBackend backend(db);
    backend.connect();
    EXPECT_TRUE(backend.isAlive());
    // An INSERT returns no rows, so execute gives an empty result.
    EXPECT_FALSE(backend.execute("INSERT INTO users VALUES (3, 'cy')"));
    auto r = backend.execute("SELECT u.id, v.id, u.name FROM users u JOIN users v ON v.id = "
                             "u.id + 1 ORDER BY u.id");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->columns.size(), 3u);
    // Both joined columns keep the name "id"; duplicate names are not changed.
    EXPECT_EQ(r->columns[0].name, "id");
    EXPECT_EQ(r->columns[1].name, "id");
    EXPECT_EQ(r->rows, (std::vector<Row>{{integer(1), integer(2), txt("ada")},
                                         {integer(2), integer(3), txt("bob")}}));

    auto e =
        errorOf<LocalBackendError>([&] { backend.execute("INSERT INTO users VALUES (1, 'dup')"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), LocalBackendError::Kind::sqliteError);
    EXPECT_TRUE(std::string(e->what()).find("UNIQUE constraint failed: users.id") !=
                std::string::npos)
        << e->what();
    EXPECT_TRUE(backend.isAlive()); // an SQL error leaves the shell running

    backend.close();
    EXPECT_FALSE(backend.isAlive());
    // A statement after close starts a new shell.
    EXPECT_EQ(backend.execute("SELECT count(*) AS n FROM users")->rows[0][0], integer(3));
}

// Four threads run 25 statements each, 100 in all; every value t * 100 + i is distinct, so an
// answer handed to the wrong caller fails the check, and isAlive calls are mixed in between.
TEST(LocalBackend, ConcurrentCallersAreSerialised) {
    testsupport::TempDir dir;
    auto db = makeDatabase(dir);
    LocalBackend backend(db);
    backend.connect();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto r = backend.execute("SELECT " + std::to_string(t * 100 + i) + " AS v");
                if (r && r->rows[0][0] == integer(t * 100 + i)) ++good;
                backend.isAlive();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, 100);
}

TEST(LocalBackend, MissingFileIsAnErrorAndIsNotCreated) {
    testsupport::TempDir dir;
    std::string missing = dir / "nope.db";
    // The file must be missing in writable mode as well as read-only, and neither may create it.
    for (bool readOnly : {false, true}) {
        LocalBackend backend(missing, readOnly);
        auto e = errorOf<LocalBackendError>([&] { backend.connect(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), LocalBackendError::Kind::connectionFailed);
        EXPECT_TRUE(std::string(e->what()).find("unable to open database") != std::string::npos)
            << e->what();
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

TEST(LocalBackend, ReadOnlyConnectionCannotWrite) {
    testsupport::TempDir dir;
    auto db = makeDatabase(dir);
    LocalBackend backend(db, true);
    backend.connect();
    // The first statement succeeds and the DELETE fails; countUsers, through a separate sqlite3
    // shell, shows that no row was removed.
    auto e = errorOf<LocalBackendError>([&] { backend.execute("SELECT 1; DELETE FROM users"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), LocalBackendError::Kind::sqliteError);
    EXPECT_TRUE(std::string(e->what()).find("attempt to write a readonly database") !=
                std::string::npos)
        << e->what();
    EXPECT_EQ(countUsers(db), "2\n");
    EXPECT_EQ(backend.execute("SELECT count(*) AS n FROM users")->rows[0][0], integer(2));
}

TEST(LocalBackend, PathsWithShellAndURICharacters) {
    testsupport::TempDir dir;
    // The folder name holds a space, ?, #, % and a single quote, characters that shell quoting and
    // URI parsing treat specially.
    std::filesystem::create_directory(dir.path() / "a b?c#d%e'f");
    std::string db = (dir.path() / "a b?c#d%e'f" / "x.db").string();
    // Double quotes because the path holds a single quote.
    testsupport::run("sqlite3 \"" + db + "\" 'CREATE TABLE t(v); INSERT INTO t VALUES (42)'");
    LocalBackend backend(db, true);
    // There is no connect call here: the first execute starts the shell itself.
    EXPECT_EQ(backend.execute("SELECT v FROM t")->rows[0][0], integer(42));
}

TEST(LocalBackend, ShellThatEndedIsStartedAgainByTheNextStatement) {
    testsupport::TempDir dir;
    auto db = makeDatabase(dir);
    LocalBackend backend(db);
    backend.connect();
    // Only sqlite3 processes whose parent is this test process are killed.
    auto kill = testsupport::run("pkill -KILL -P " + std::to_string(::getpid()) + " -x sqlite3");
    ASSERT_EQ(kill.exitCode, 0) << kill.output;
    // Polls for up to two seconds for the backend to notice the shell ended.
    for (int i = 0; i < 200 && backend.isAlive(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(backend.isAlive());
    EXPECT_EQ(backend.execute("SELECT count(*) AS n FROM users")->rows[0][0], integer(2));
    EXPECT_TRUE(backend.isAlive());
}

TEST(LocalBackend, IsAliveDoesNotWaitForARunningStatement) {
    testsupport::TempDir dir;
    auto db = makeDatabase(dir);
    LocalBackend backend(db);
    backend.connect();
    // The recursive count to ten million keeps one statement running on another thread.
    std::thread slow([&] {
        backend.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE "
                        "x < 10000000) SELECT count(*) FROM c");
    });
    std::this_thread::sleep_for(200ms); // the statement is running by now
    auto start = std::chrono::steady_clock::now();
    // isAlive must answer without waiting for the statement that holds the shell.
    EXPECT_TRUE(backend.isAlive());
    // Loose bound: the statement itself takes seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    slow.join();
}
