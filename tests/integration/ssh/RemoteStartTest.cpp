// Starting the remote sqlite3 on servers as they really are: login shells that print
// banners and noise, a sqlite3 found only by a login shell or named by the connection,
// missing sqlite3, missing or foreign database files, folders without room for a journal,
// and a server that allows one session per connection.

#include "SSHServer.h"
#include "backends/SSHBackend.h"
#include "frontend/ProxyServer.h"
#include "runtime/ConnectionTester.h"
#include "translation/TranslationHooks.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using namespace quillhaven;
using namespace testsupport;
using namespace std::chrono_literals;
using sshtest::shellsOn;

namespace {

sshtest::SSHServer& server() {
    return sshtest::SSHEnvironment::server();
}

// The accounts of setup-shell-accounts: "sqtest-bash" and so on.
bool accountsReady() {
    static const bool ready = run(std::string(QUILLHAVEN_FIXTURES) + "/ssh/setup-shell-accounts " +
                                  sshtest::user + " " + sshtest::password)
                                  .exitCode == 0;
    return ready;
}

std::unique_ptr<SSHBackend> backendAs(const std::string& user, const std::string& db,
                                      std::string remoteSqlite = {}, bool readOnly = false,
                                      double timeout = 20, sshtest::SSHServer* on = nullptr) {
    sshtest::SSHServer& s = on ? *on : server();
    return std::make_unique<SSHBackend>("127.0.0.1", s.port(), user,
                                        SSHCredentials::password(sshtest::password), db, timeout,
                                        readOnly, ShellPoolSettings{}, std::move(remoteSqlite));
}

// A database anyone may read and write, in a folder anyone may write.
std::string openDatabase(const std::string& name) {
    std::string db = server().makeDatabase(name, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
    run("chmod 666 '" + db + "'");
    return db;
}

std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

std::string localVersion() {
    std::string v = run("sqlite3 -version").output;
    return v.substr(0, v.find(' '));
}

std::string commandLineOf(pid_t pid) {
    std::string line = sshtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : line)
        if (c == '\0') c = ' ';
    return line;
}

class RemoteStart : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SSH_SERVER();
        if (!accountsReady()) GTEST_SKIP() << "the shell accounts need root";
    }
};

// Banners on standard output and noise on standard error from every kind of login shell's
// start-up files neither stop the start nor cost the shell its -safe; a sqlite3 that only a
// login shell's PATH has is the one that runs.
TEST_F(RemoteStart, LoginShellsThatTalkStartSafeShells) {
    struct Case {
        const char* account;
        std::string sqlite;
    } cases[] = {
        {"bash", "/home/" + sshtest::user + "-bash/newer/bin/sqlite3"},
        {"zsh", "/usr/bin/sqlite3"},
        {"fish", "/usr/bin/sqlite3"},
        {"dash", "/usr/bin/sqlite3"},
        {"ash", "/usr/bin/sqlite3"},
        {"tcsh", "/usr/bin/sqlite3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        std::string db = openDatabase(std::string("talk-") + c.account + ".db");
        auto backend = backendAs(sshtest::user + "-" + c.account, db);
        ASSERT_EQ(failureOf([&] { backend->connect(); }), "(no failure)");
        auto rows = backend->execute("SELECT a + 41 AS n FROM t");
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->rows, std::vector<Row>{{Cell{std::int64_t(42)}}});
        auto facts = backend->remoteShell();
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->sqlitePath, c.sqlite);
        EXPECT_EQ(facts->version, localVersion());
        EXPECT_TRUE(facts->safeMode);
        EXPECT_EQ(facts->user, sshtest::user + "-" + c.account);
        auto shells = shellsOn(db);
        ASSERT_EQ(shells.size(), 1u);
        EXPECT_NE(commandLineOf(shells[0]).find(" -safe "), std::string::npos)
            << commandLineOf(shells[0]);
        backend->close();
    }
}

// The connection names the sqlite3 to run; one that is not there, or no sqlite3 anywhere
// on the server, is said as such, not as an SSH failure.
TEST_F(RemoteStart, TheSqlite3ToRunCanBeNamedAndItsAbsenceIsSaid) {
    std::string named = server().dbDir() + "/named-bin/sqlite3";
    run("mkdir -p '" + server().dbDir() + "/named-bin' && cp \"$(command -v sqlite3)\" '" + named +
        "' && chmod 755 '" + named + "'");
    std::string db = openDatabase("named.db");
    struct Case {
        std::string account, sqlite, expected; // expected: the path that runs, or the error
    } cases[] = {
        {sshtest::user, named, named},
        {sshtest::user + "-bash", named, named},
        {sshtest::user, "/opt/none/sqlite3",
         "sqlite3 is not installed at /opt/none/sqlite3 on 127.0.0.1 (install the sqlite3 "
         "package, or set its path)"},
        {sshtest::user + "-nosqlite", "",
         "sqlite3 is not installed on 127.0.0.1 (install the sqlite3 package, or set its path)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account + " " + c.sqlite);
        auto backend = backendAs(c.account, db, c.sqlite);
        std::string error = failureOf([&] {
            backend->connect();
            backend->execute("SELECT 1");
        });
        if (c.expected.starts_with("/")) {
            EXPECT_EQ(error, "(no failure)");
            ASSERT_TRUE(backend->remoteShell());
            EXPECT_EQ(backend->remoteShell()->sqlitePath, c.expected);
        } else {
            EXPECT_EQ(error, c.expected);
        }
    }
}

// What is wrong with the database file is said in its own words: missing, or another
// account's and not readable; SSH failed only when it did.
TEST_F(RemoteStart, DatabaseFileProblemsAreSaidAsSuch) {
    std::string missing = server().dbDir() + "/no-such.db";
    std::string foreign = server().dbDir() + "/foreign.db";
    run("sqlite3 '" + foreign + "' 'CREATE TABLE t(a)' && chmod 600 '" + foreign + "'");
    struct Case {
        std::string db;
        std::string password;
        std::string expected;
    } cases[] = {
        {missing, sshtest::password, "127.0.0.1:" + missing + " does not exist"},
        {foreign, sshtest::password,
         "127.0.0.1:" + foreign + " belongs to root and is not readable by " + sshtest::user},
        {foreign, "wrong",
         "SSH connection failed: The server did not accept the password for user " + sshtest::user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        SSHBackend backend("127.0.0.1", server().port(), sshtest::user,
                           SSHCredentials::password(c.password), c.db, 20);
        std::string error = failureOf([&] { backend.connect(); });
        EXPECT_EQ(error, c.expected);
    }
    EXPECT_FALSE(std::filesystem::exists(missing)); // nothing was created on the way
}

// The editor's test starts sqlite3 as the connection will: a talkative login shell passes,
// and a missing sqlite3 is said as such.
TEST_F(RemoteStart, TheEditorsTestStartsSqlite3AsTheConnectionDoes) {
    std::string db = openDatabase("tester.db");
    const std::string port = std::to_string(server().port());
    struct Case {
        std::string account;
        TestResult expected;
    } cases[] = {
        {sshtest::user + "-bash",
         {TestResult::Kind::success,
          "Connected to 127.0.0.1:" + port + " and queried " + db + " successfully. Tables: t"}},
        {sshtest::user + "-fish",
         {TestResult::Kind::success,
          "Connected to 127.0.0.1:" + port + " and queried " + db + " successfully. Tables: t"}},
        {sshtest::user + "-nosqlite",
         {TestResult::Kind::queryFailed, "sqlite3 is not installed on 127.0.0.1 (install the "
                                         "sqlite3 package, or set its path)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        EXPECT_EQ(ConnectionTester::testSSH("127.0.0.1", server().port(), c.account,
                                            sshtest::password, std::nullopt, db),
                  c.expected);
    }
}

// A writable connection on a file in a folder that takes no new files: start-up warns,
// and a write's error says that the journal is what SQLite could not make.
TEST_F(RemoteStart, AFolderWithoutRoomForTheJournalIsExplained) {
    std::string folder = server().dbDir() + "/locked-folder";
    std::string db = folder + "/app.db";
    run("mkdir -p '" + folder + "' && sqlite3 '" + db + "' 'CREATE TABLE t(a)' && chmod 666 '" +
        db + "' && chmod 755 '" + folder + "'");
    const std::string warning = "the folder " + folder + " is not writable by " + sshtest::user +
                                ", so SQLite cannot write its journal";
    {
        LogCapture log;
        auto backend = backendAs(sshtest::user, db);
        backend->connect();
        ASSERT_TRUE(backend->remoteShell());
        EXPECT_EQ(backend->remoteShell()->writeWarning(), warning);
        EXPECT_TRUE(log.contains("SSHBackend", "Warning: " + warning));
        auto rows = backend->execute("SELECT count(*) AS n FROM t"); // reads still work
        ASSERT_TRUE(rows);
        std::string error = failureOf([&] { backend->execute("INSERT INTO t VALUES (1)"); });
        EXPECT_NE(error.find("(" + warning + ")"), std::string::npos) << error;
    }
    auto readOnly = backendAs(sshtest::user, db, {}, true);
    readOnly->connect();
    ASSERT_TRUE(readOnly->remoteShell());
    EXPECT_EQ(readOnly->remoteShell()->writeWarning(), std::nullopt);
}

// A sqlite3 older than 3.37 runs without -safe, and says so.
TEST_F(RemoteStart, AShellWithoutSafeModeRunsWithAWarning) {
    // Reports an old version and otherwise is the real shell: what matters is the version
    // the server's sqlite3 gives, and that it is not handed a flag it would not know.
    std::string old = server().dbDir() + "/old-bin/sqlite3";
    run("mkdir -p '" + server().dbDir() +
        "/old-bin' && printf '%s\\n' '#!/bin/sh' "
        "'[ \"$1\" = -version ] && { echo \"3.31.1 2020-01-27 19:55:54 3bfa9cc9\"; exit 0; }' "
        "'[ \"$1\" = -safe ] && { echo \"sqlite3: Error: unknown option: -safe\" >&2; exit 1; }' "
        "'exec sqlite3 \"$@\"' > '" +
        old + "' && chmod 755 '" + old + "'");
    std::string db = openDatabase("old.db");
    LogCapture log;
    auto backend = backendAs(sshtest::user, db, old);
    ASSERT_EQ(failureOf([&] { backend->connect(); }), "(no failure)");
    auto facts = backend->remoteShell();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->version, "3.31.1");
    EXPECT_FALSE(facts->safeMode);
    ASSERT_TRUE(facts->safetyWarning());
    EXPECT_TRUE(log.contains("SSHBackend", "Warning: " + *facts->safetyWarning()));
    EXPECT_TRUE(backend->execute("SELECT 1 AS one"));
}

// With one session per connection allowed, every start succeeds (nothing else asks for a
// channel while the shell's starts), clients take turns in the order they came, and a
// client that waits for the only shell waits the statement timeout once.
TEST_F(RemoteStart, OneSessionPerConnectionServesClientsInTurn) {
    sshtest::SSHServer single(1);
    ASSERT_TRUE(single.available()) << single.skipReason();
    std::string db = single.makeDatabase("single.db", "CREATE TABLE t(a);");
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        auto backend = backendAs(sshtest::user, db, {}, false, 20, &single);
        EXPECT_EQ(failureOf([&] {
                      backend->connect();
                      backend->execute("INSERT INTO t VALUES (" + std::to_string(k) + ")");
                  }),
                  "(no failure)");
    }

    const double timeout = 3;
    auto backend = backendAs(sshtest::user, db, {}, false, timeout, &single);
    backend->connect();
    auto holder = backend->openSession();
    holder->execute("BEGIN");
    holder->execute("INSERT INTO t VALUES (100)");
    // Two clients come while the only shell is the holder's: they run in the order they came
    // once it is free.
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> clients;
    for (int c = 1; c <= 2; ++c) {
        clients.emplace_back([&, c] {
            auto session = backend->openSession();
            session->execute("INSERT INTO t VALUES (" + std::to_string(200 + c) + ")");
            std::lock_guard lock(orderMutex);
            order.push_back(c);
        });
        std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(700ms);
    holder->execute("COMMIT");
    for (auto& client : clients) client.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    holder->execute("BEGIN");
    holder->execute("INSERT INTO t VALUES (300)");
    auto start = std::chrono::steady_clock::now();
    std::string error = failureOf([&] { backend->execute("SELECT count(*) FROM t"); });
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(error, "Timeout: every shell stayed busy for 3s (open transactions or long "
                     "statements)");
    EXPECT_LT(waited, timeout + 1.5);

    // Through the server, where a client's statement first reads the schema: those reads
    // and the statement wait for the shell once between them.
    std::uint16_t port = freePort();
    auto proxy = std::make_shared<ProxyServer>(
        port, std::shared_ptr<Backend>(backend.get(), [](Backend*) {}), false, nullptr,
        [](const ProxyServerStatus&) {}, sqliteTranslationHooks());
    proxy->start();
    start = std::chrono::steady_clock::now();
    auto psql = run("timeout 60 psql -X -h 127.0.0.1 -p " + std::to_string(port) +
                    " -U any -d any -c 'SELECT count(*) FROM t'");
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(psql.output.find("every shell stayed busy for 3s"), std::string::npos) << psql.output;
    EXPECT_LT(waited, timeout + 1.5);

    holder->execute("ROLLBACK");
    proxy->stop(); // closes the backend
    EXPECT_EQ(run("sqlite3 '" + db + "' 'SELECT count(*) FROM t'").output, "13\n");
}

} // namespace
