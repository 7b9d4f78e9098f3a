// Starting, serving, stopping and watching real connections: the manager drives real SSH
// backends against a private sshd and real local servers, and psql talks to them.

#include "InProcessSQLiteBackend.h"
#include "ManagerTestSupport.h"
#include "Outage.h"
#include "SSHServer.h"
#include "backends/FlyBackend.h"
#include "backends/PersistentShellBackend.h"
#include "backends/SSHBackend.h"
#include "secrets/KeychainHelper.h"
#include "support/Text.h"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

using namespace quillhaven;
using namespace testsupport;
using namespace std::chrono_literals;
using sshtest::SSHEnvironment;

// gtest takes ownership of the SSHEnvironment and runs its set-up before any test, so one private
// sshd is shared by every test in this binary; the static initializer registers it before `main`
// runs the tests.
static ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SSHEnvironment);

namespace {

// Every test reaches the same server through this, so ports, users and database directories all
// come from the one instance the environment started.
sshtest::SSHServer& sshd() {
    return SSHEnvironment::server();
}

// Builds a password-authenticated SSH record aimed at the private sshd on loopback, with a fresh
// id and a free local port. As a side effect it stores the test password in the keyring under that
// id, so a caller that wants a wrong or missing secret must overwrite or delete it afterwards, as
// the start-failure test does.
Connection sshRecord(const std::string& name, const std::string& dbPath) {
    Connection c;
    c.id = uuid::make();
    c.name = name;
    c.type = ConnectionType::ssh;
    c.dbPath = dbPath;
    c.localPort = freePort();
    c.sshHostname = "127.0.0.1";
    c.sshPort = sshd().port();
    c.sshUsername = sshtest::user;
    c.sshAuthMethod = SSHAuthMethod::password;
    KeychainHelper::savePassword(sshtest::password, c.id);
    return c;
}

Connection flyStandInRecord(const std::string& name, const std::string& dbPath) {
    auto c = flyRecord(name, freePort());
    c.dbPath = dbPath;
    return c;
}

// `-X` skips any psqlrc and `-At` prints bare, unaligned tuples, so one column of one row comes
// back as, for example, "one\n". PGCONNECT_TIMEOUT and `timeout 30` bound a server that never
// answers. The SQL is shell-quoted because the whole command goes through a shell, as the leading
// variable assignment shows.
CommandResult psql(std::uint16_t port, const std::string& sql) {
    return run("PGCONNECT_TIMEOUT=5 timeout 30 psql -X -At -h 127.0.0.1 -U tester -d db -p " +
               std::to_string(port) + " -c " + text::shellQuote(sql));
}

bool portAccepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A missing or unreadable file yields an empty vector, because the stream fails and `getline`
// never succeeds. Callers that use `.at(0)` therefore rely on the file already existing.
std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each test gets its own temp directory, event loop and Machine, with the defaults file inside
// that directory, so recorded active connections never leak between tests.
class Runtime : public ::testing::Test {
protected:
    TempDir dir;
    // Declared before `m` so the loop outlives the Machine: members are destroyed in reverse
    // order, and TearDown also resets `m` first.
    std::shared_ptr<EventLoop> loop = EventLoop::create();
    std::unique_ptr<Machine> m;
    std::string db;

    void SetUp() override {
        REQUIRE_SSH_SERVER();
        ASSERT_TRUE(std::getenv("QUILLHAVEN_TEST_KEYRING")) << "run through with-keyring.sh";
        // `fly` is the stand-in that runs the remote command on this machine.
        ::setenv("QUILLHAVEN_FLY_PATH", QUILLHAVEN_FIXTURES, 1);
        db = sshd().makeDatabase(
            "runtime-" + uuid::make() + ".db",
            "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t VALUES (1, 'one');");
        launch();
    }
    // Stopping everything before the Machine goes away closes listeners and backends while the
    // manager still exists. Draining the loop then runs any reports posted during the stop. The
    // variables set by individual tests are cleared because all tests share one process
    // environment.
    void TearDown() override {
        if (m) {
            m->manager->stopAll();
            m.reset();
        }
        loop->drain();
        for (const char* name :
             {"QUILLHAVEN_FLY_PATH", "FLY_STANDIN_FAIL", "FLY_STANDIN_PIDFILE", "QUERY_LOG"})
            ::unsetenv(name);
    }
    // A local database for connections through the Fly.io stand-in.
    std::string localDatabase() {
        // The row text 'fly one' differs from the sshd database's 'one', so an answer shows which
        // database served it. EXPECT is used instead of ASSERT because gtest's ASSERT macros only
        // work in functions returning void.
        std::string path = dir / ("local-" + uuid::make() + ".db");
        auto r = run("sqlite3 " + path +
                     " \"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t "
                     "VALUES (1, 'fly one');\"");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return path;
    }
    // The first call builds the Machine with no sync folder; the third argument is where the
    // planted-target test passes one. Later calls relaunch the existing Machine, so a test wanting
    // other options calls this again after SetUp has already launched with defaults.
    void launch(ConnectionManager::Options options = {}) {
        if (m)
            m->launch(std::move(options));
        else
            m = std::make_unique<Machine>(loop, dir.path() / "defaults.json", std::nullopt,
                                          std::move(options));
    }
    // Valid only while `m` holds a manager; RunningConnectionsComeBackAtTheNextLaunch resets the
    // manager and relaunches before using this again.
    ConnectionManager& manager() { return *m->manager; }
    // Dereferences without a check, so use it only for ids already added to the manager.
    ConnectionState& state(const std::string& id) { return *manager().stateForConnection(id); }
    // Pumps the loop until the status matches and returns whatever `waitFor` returns, so a false
    // result means it gave up waiting.
    bool waitForStatus(const std::string& id, ConnectionStatus status) {
        return waitFor(*loop, [&] { return state(id).status() == status; });
    }
    // The "(none)" fallback tells a key that was never written apart from one written as an empty
    // list. StopWhileConnectingCancelsTheStart expects the former, while the stop and port-in-use
    // tests expect the latter.
    std::vector<std::string> activeRecord() {
        return KeyValueFile(m->defaultsPath)
            .stringArray(ConnectionManager::activeConnectionsKey)
            .value_or(std::vector<std::string>{"(none)"});
    }
};

} // namespace

// The log path does not exist yet, so the first statement must create it.
TEST_F(Runtime, StartServePsqlAndStop) {
    std::string queryLog = dir / "logs-not-yet.txt";
    ::setenv("QUERY_LOG", queryLog.c_str(), 1);
    auto record = sshRecord("Prod DB", db);
    manager().addConnection(record);
    manager().startConnection(record.id);
    // The status moves to connecting synchronously, before the loop has run at all.
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::connecting);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected))
        << state(record.id).errorMessage().value_or("");
    // The active list is written once the connection is up, holding only this id.
    EXPECT_EQ(activeRecord(), std::vector<std::string>{record.id});

    // Starting again while connected changes nothing.
    manager().startConnection(record.id);
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::connected);

    auto first = psql(record.localPort, "SELECT name FROM t WHERE id = 1");
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(first.output, "one\n");
    auto second = psql(record.localPort, "SELECT count(*) FROM t");
    EXPECT_EQ(second.output, "1\n");
    // Query counts arrive through the loop, so the test waits rather than reading the count at
    // once.
    ASSERT_TRUE(waitFor(*loop, [&] { return state(record.id).queryCount() >= 2; }));

    // The log file was created by the first statement and appended to by the next.
    auto lines = linesOf(queryLog);
    ASSERT_GE(lines.size(), 2u);
    // Expects a UTC timestamp, then "name:port" in brackets, then the statement, e.g. "[…] [Prod
    // DB:54321] SELECT name FROM t WHERE id = 1". Capture 1 is the port.
    std::regex shape(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] \[Prod DB:(\d+)\] (.*))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
    EXPECT_EQ(match[1], std::to_string(record.localPort));
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.ends_with("] SELECT name FROM t WHERE id = 1");
                           }),
              lines.end());
    ::unsetenv("QUERY_LOG");

    // Stopping also resets the query count to 0 and closes the listener before returning.
    manager().stopConnection(record.id);
    // Settled at once, before the server's report arrives.
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::stopped);
    EXPECT_EQ(state(record.id).queryCount(), 0);
    EXPECT_FALSE(portAccepts(record.localPort));
    // Rewriting the active list happens later through the loop; the status must still read stopped
    // after the server's own report lands.
    ASSERT_TRUE(waitFor(*loop, [&] { return activeRecord().empty(); }));
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::stopped);
}

// The edited copy moves to a new port and turns on read-only, so both the old port closing and the
// write being refused show that the new record is in force.
TEST_F(Runtime, EditingARunningConnectionRestartsItWithTheNewRecord) {
    auto record = sshRecord("edit me", db);
    manager().addConnection(record);
    manager().startConnection(record.id);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected));

    auto edited = record;
    edited.localPort = freePort();
    edited.readOnly = true;
    manager().updateConnection(edited);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected))
        << state(record.id).errorMessage().value_or("");
    // Late reports of the old server do not disturb the new one.
    loop->runUntil([] { return false; }, 200ms);
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::connected);
    EXPECT_FALSE(portAccepts(record.localPort));
    EXPECT_EQ(psql(edited.localPort, "SELECT name FROM t").output, "one\n");
    auto write = psql(edited.localPort, "INSERT INTO t VALUES (2, 'two')");
    // A nonzero exit shows the read-only flag reached the server.
    EXPECT_NE(write.exitCode, 0) << write.output;
}

// Each record fails at a different step. One targets a free port with no listener, one overwrites
// its saved password, one names a missing database file, one has an empty hostname, and one has
// its keyring item deleted. The missing-database message is expected to start with the host and
// port.
TEST_F(Runtime, StartFailuresCarryTheirTexts) {
    auto unreachable = sshRecord("nobody listens", db);
    unreachable.sshPort = freePort();
    auto wrongPassword = sshRecord("bad password", db);
    auto missingDb = sshRecord("missing db", sshd().dbDir() + "/does-not-exist.db");
    auto emptyHost = sshRecord("empty host", db);
    emptyHost.sshHostname = "";
    KeychainHelper::savePassword("wrong", wrongPassword.id);
    auto noKeyringItem = sshRecord("no secret stored", db);
    KeychainHelper::deleteCredentials(noKeyringItem.id);
    // `prefix` is what the error message must begin with; the check after it makes sure no step's
    // text is wrapped twice.
    struct Case {
        Connection record;
        const char* prefix;
    } cases[] = {
        {unreachable, "SSH connection failed: "},
        {wrongPassword, "SSH "},
        {missingDb, "127.0.0.1:"},
        {emptyHost, "SSH connection failed: "},
        {noKeyringItem, "SSH authentication failed: "},
    };
    for (const auto& c : cases) {
        manager().addConnection(c.record);
        manager().startConnection(c.record.id);
        ASSERT_TRUE(waitForStatus(c.record.id, ConnectionStatus::error)) << c.record.name;
        EXPECT_TRUE(state(c.record.id).errorMessage().value_or("").starts_with(c.prefix))
            << c.record.name << ": " << state(c.record.id).errorMessage().value_or("");
        // Each step of the failure is named once.
        EXPECT_EQ(state(c.record.id).errorMessage().value_or("").find("failed: SSH"),
                  std::string::npos)
            << *state(c.record.id).errorMessage();
        // A failed start must leave no listener behind.
        EXPECT_FALSE(portAccepts(c.record.localPort));
    }
    // A failed start can be retried once the cause is gone.
    auto fixed = cases[0].record;
    fixed.sshPort = sshd().port();
    manager().updateConnection(fixed);
    manager().startConnection(fixed.id);
    EXPECT_TRUE(waitForStatus(fixed.id, ConnectionStatus::connected));
}

// The blocker binds the record's port on every address and listens, so the manager's own listener
// cannot bind there.
TEST_F(Runtime, PortAlreadyTakenIsAnErrorAndStopStillCleansUp) {
    auto record = sshRecord("taken", db);
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(record.localPort);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    manager().addConnection(record);
    manager().startConnection(record.id);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::error));
    // The comment on this line already says why; the predicate never holds, so the loop simply
    // runs for 200 ms.
    loop->runUntil([] { return false; }, 200ms); // let every report land
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::error);
    // The blocker belongs to this test process, so the expected message names it by its /proc name
    // and pid, e.g. "Port 54321 is in use by ConnectionRuntimeTest (pid 4242)".
    std::ifstream comm("/proc/self/comm"); // the blocker is this process's
    std::string program;
    std::getline(comm, program);
    EXPECT_EQ(state(record.id).errorMessage(), "Port " + std::to_string(record.localPort) +
                                                   " is in use by " + program + " (pid " +
                                                   std::to_string(::getpid()) + ")");
    // The key is written but empty, unlike the "(none)" of a key never written.
    EXPECT_EQ(activeRecord(), std::vector<std::string>{});
    ::close(blocker);

    // With the port free again the connection starts normally.
    manager().startConnection(record.id);
    EXPECT_TRUE(waitForStatus(record.id, ConnectionStatus::connected))
        << state(record.id).errorMessage().value_or("");
}

// A 100 ms health-check interval lets several checks run within the 1.5 s window below.
TEST_F(Runtime, HealthCheckStartsADeadSessionAgain) {
    launch([] {
        ConnectionManager::Options o;
        o.healthCheckInterval = 100ms;
        return o;
    }());
    auto record = sshRecord("fragile", db);
    manager().addConnection(record);
    manager().startConnection(record.id);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected));
    std::vector<ConnectionStatus> seen;
    // Subscribing only after connected means any status change at all during the outage is
    // recorded.
    auto subscription = state(record.id).changed().connect([&](ConnectionState::Property p) {
        if (p == ConnectionState::Property::status) seen.push_back(state(record.id).status());
    });

    // All sessions die, but the listener stays open throughout.
    sshd().restart(); // every session of the server dies
    // The health check reconnects; the connection never leaves `connected`.
    loop->runUntil([] { return false; }, 1500ms);
    // An empty list proves the reconnect happened without a single status change.
    EXPECT_EQ(seen, std::vector<ConnectionStatus>{});
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::connected);
    EXPECT_TRUE(portAccepts(record.localPort));
    EXPECT_EQ(psql(record.localPort, "SELECT name FROM t WHERE id = 1").output, "one\n");
    EXPECT_EQ(activeRecord(), std::vector<std::string>{record.id});
}

// Connections are added as a, b, c but started as c then a, so the recorded order can be told
// apart from the start order.
TEST_F(Runtime, RunningConnectionsComeBackAtTheNextLaunch) {
    auto a = sshRecord("a", db), b = sshRecord("b", db), c = sshRecord("c", db);
    manager().setReconnectOnStartup(true);
    for (const auto& r : {a, b, c}) manager().addConnection(r);
    manager().startConnection(c.id);
    manager().startConnection(a.id);
    ASSERT_TRUE(waitFor(*loop, [&] {
        return state(a.id).status() == ConnectionStatus::connected &&
               state(c.id).status() == ConnectionStatus::connected;
    }));
    // The record follows the connection-list order, not the order of the starts.
    EXPECT_EQ(activeRecord(), (std::vector<std::string>{a.id, c.id}));

    // Quitting records the running connections and stops nothing; here the servers are
    // stopped behind the record's back only to free their ports for the next launch.
    manager().saveActiveConnections();
    manager().stopAll();
    m->manager.reset();
    loop->drain();
    EXPECT_EQ(activeRecord(), (std::vector<std::string>{a.id, c.id}));
    // The rewritten record starts with c, then holds a malformed id and an unknown uuid before a.
    // Reconnecting must skip both junk entries and still start a before c.
    KeyValueFile(m->defaultsPath)
        .setStringArray(ConnectionManager::activeConnectionsKey,
                        {c.id, "not-a-uuid", uuid::make(), a.id});

    // Relaunches the same Machine with default options, building a fresh manager that reads the
    // defaults file.
    launch();
    std::vector<std::string> started;
    std::vector<Subscription> watching;
    for (const auto& r : {a, b, c})
        watching.push_back(state(r.id).changed().connect([&, id = r.id](auto p) {
            if (p == ConnectionState::Property::status &&
                state(id).status() == ConnectionStatus::connecting)
                started.push_back(id);
        }));
    // The reconnecting starts move to connecting synchronously, so `started` is complete before
    // the loop runs.
    manager().reconnectPreviouslyActive();
    EXPECT_EQ(started, (std::vector<std::string>{a.id, c.id})); // list order
    ASSERT_TRUE(waitFor(*loop, [&] {
        return state(a.id).status() == ConnectionStatus::connected &&
               state(c.id).status() == ConnectionStatus::connected;
    }));
    // b was never running, so it stays stopped.
    EXPECT_EQ(state(b.id).status(), ConnectionStatus::stopped);
    EXPECT_EQ(psql(c.localPort, "SELECT name FROM t").output, "one\n");
}

namespace {

// Holds connect() until released, to stop a connection while its backend is connecting.
class GatedBackend : public InProcessSQLiteBackend {
public:
    // The promise is released by the test thread while `connect` waits on the shared future.
    // `startConnection` returned while `connect` was still blocked, so `connect` runs on some
    // other thread; that is why the flags are atomic.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> connected{false};
    std::atomic<int> closed{0};
    void connect() override {
        opened.wait();
        connected = true;
    }
    // Counts the calls so the test can check that close happens exactly once.
    void close() override { ++closed; }
};

} // namespace

// The factory hands the manager this same backend, so the test can open the gate and watch the
// flags.
TEST_F(Runtime, StopWhileConnectingCancelsTheStart) {
    auto backend = std::make_shared<GatedBackend>();
    launch([backend] {
        ConnectionManager::Options o;
        o.backendFactory = [backend](const Connection&) { return backend; };
        return o;
    }());
    auto record = sshRecord("slow", db);
    manager().addConnection(record);
    manager().startConnection(record.id);
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::connecting);
    // Stopping during connecting settles as stopped at once, before `connect` has returned.
    manager().stopConnection(record.id);
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::stopped);

    backend->gate.set_value();
    // After the gate opens, `connect` completes, and the manager must close the now-unwanted
    // backend exactly once rather than serve it.
    ASSERT_TRUE(waitFor(*loop, [&] { return backend->closed.load() == 1; }));
    loop->runUntil([] { return false; }, 200ms);
    EXPECT_TRUE(backend->connected);
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::stopped);
    EXPECT_FALSE(portAccepts(record.localPort));
    // "(none)" means the active list was never written, because the connection never came up.
    EXPECT_EQ(activeRecord(), std::vector<std::string>{"(none)"});
}

TEST_F(Runtime, FlyConnectionServesThroughTheStandIn) {
    auto record = flyStandInRecord("fly local", localDatabase());
    manager().addConnection(record);
    manager().startConnection(record.id);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected))
        << state(record.id).errorMessage().value_or("");
    auto answer = psql(record.localPort, "SELECT name FROM t");
    EXPECT_EQ(answer.output, "fly one\n");
    // The server gets the SQLite translation rules: a catalog question is answered.
    auto catalog = psql(record.localPort, "SELECT current_database()");
    EXPECT_EQ(catalog.exitCode, 0) << catalog.output;
    manager().stopConnection(record.id);
    EXPECT_FALSE(portAccepts(record.localPort));
}

TEST_F(Runtime, FlyStartFailureShowsTheBackendsDescription) {
    ::setenv("FLY_STANDIN_FAIL", "Error: app not found", 1);
    auto record = flyStandInRecord("no such app", localDatabase());
    std::string description = "(no failure)";
    try {
        // Calling the backend directly captures its own failure text, which the manager's message
        // must carry after a fixed prefix.
        FlyBackend(*record.flyApp, record.dbPath, 10).connect();
    } catch (const std::exception& e) {
        description = e.what();
    }
    manager().addConnection(record);
    manager().startConnection(record.id);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::error));
    EXPECT_EQ(state(record.id).errorMessage(), "SSH connect failed: " + description);
}

// Short health-check and reconnect intervals let several restarts and retries happen within the
// waits below.
TEST_F(Runtime, HealthCheckRestartsAFlyChildThatEndedOrReconnectsWithTheReason) {
    launch([] {
        ConnectionManager::Options o;
        o.healthCheckInterval = 100ms;
        o.reconnectFirst = 100ms;
        o.reconnectCeiling = 400ms;
        return o;
    }());
    std::string pidFile = dir / "fly.pid";
    ::setenv("FLY_STANDIN_PIDFILE", pidFile.c_str(), 1);
    std::string database = localDatabase();
    auto record = flyStandInRecord("fly fragile", database);
    manager().addConnection(record);
    manager().startConnection(record.id);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected));

    // A SIGKILL ends the child without any clean shutdown.
    auto pid = std::stoi(linesOf(pidFile).at(0));
    ::kill(pid, SIGKILL);
    // Started again: a new child, the same connection.
    ASSERT_TRUE(waitFor(*loop, [&] {
        auto lines = linesOf(pidFile);
        return !lines.empty() && std::stoi(lines.at(0)) != pid;
    }));
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::connected);
    EXPECT_EQ(psql(record.localPort, "SELECT count(*) FROM t").output, "1\n");

    // When starting again fails, the connection says why and keeps trying; its listener
    // stays and stays saved as running.
    std::filesystem::rename(database, database + ".moved");
    ::kill(std::stoi(linesOf(pidFile).at(0)), SIGKILL);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::reconnecting));
    auto message = state(record.id).errorMessage().value_or("");
    // The lost-connection text comes first, then a space, then the backend's reason.
    EXPECT_TRUE(message.starts_with(std::string(ConnectionManager::connectionLostMessage) + " "))
        << message;
    // The backend's own connect failure follows.
    EXPECT_NE(message.find("Connection failed: "), std::string::npos) << message;
    // During reconnecting the listener stays open and the connection stays recorded as active.
    EXPECT_TRUE(portAccepts(record.localPort));
    EXPECT_EQ(activeRecord(), std::vector<std::string>{record.id});
    // Tries keep coming (a new child each) while it waits.
    auto tried = linesOf(pidFile).at(0);
    // A changing pid shows that retries keep starting new children while the database is missing.
    EXPECT_TRUE(waitFor(*loop, [&] { return linesOf(pidFile).at(0) != tried; }));
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::reconnecting);

    // Back without the user.
    std::filesystem::rename(database + ".moved", database);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected));
    // The error message is cleared once the connection is back.
    EXPECT_EQ(state(record.id).errorMessage(), std::nullopt);
    EXPECT_EQ(psql(record.localPort, "SELECT count(*) FROM t").output, "1\n");

    // Only the user stops it.
    manager().stopConnection(record.id);
    // Only an explicit stop ends the retries: the status is stopped at once and the port closes.
    EXPECT_EQ(state(record.id).status(), ConnectionStatus::stopped);
    EXPECT_FALSE(portAccepts(record.localPort));
}

// The SSH server goes away for a while: the listener and the client stay, the state says
// reconnecting and why, and everything serves again once the server answers.
TEST_F(Runtime, AnSSHOutageIsSurvivedAndTheStatePassesThroughReconnecting) {
    // A 200 ms health check notices the relay's outage quickly.
    launch([] {
        ConnectionManager::Options o;
        o.healthCheckInterval = 200ms;
        return o;
    }());
    // The record goes through the relay instead of straight to sshd, so the relay can cut every
    // session on demand.
    OutageRelay relay(sshd().port());
    auto record = sshRecord("through a relay", db);
    record.sshPort = relay.port();
    manager().addConnection(record);
    std::vector<ConnectionStatus> seen;
    // Only changes are kept, so the sequence below is free of repeated entries.
    Subscription watch = state(record.id).changed().connect([&](auto property) {
        if (property != ConnectionState::Property::status) return;
        if (seen.empty() || seen.back() != state(record.id).status())
            seen.push_back(state(record.id).status());
    });
    manager().startConnection(record.id);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected))
        << state(record.id).errorMessage().value_or("");

    // The client runs on its own thread; the manager's loop runs here.
    auto client = std::async(std::launch::async, [&] {
        expectClientSurvivesOutage(record.localPort, relay, "SELECT name FROM t", "D[one]", 5s);
    });
    // Pump up to 30 s until the outage is noticed.
    ASSERT_TRUE(loop->runUntil(
        [&] { return state(record.id).status() == ConnectionStatus::reconnecting; }, 30s));
    EXPECT_NE(state(record.id).errorMessage().value_or("").find("SSH connection failed"),
              std::string::npos)
        << state(record.id).errorMessage().value_or("");
    // Keep the loop running while the client waits out the outage; waiting on the future here
    // instead would starve the manager.
    EXPECT_TRUE(
        loop->runUntil([&] { return client.wait_for(0s) == std::future_status::ready; }, 90s));
    // `get` rethrows anything the client's task threw, so a failed check inside it fails this
    // test.
    client.get();
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected));
    // The exact passage: one start, one loss, one recovery.
    EXPECT_EQ(seen, (std::vector<ConnectionStatus>{
                        ConnectionStatus::connecting, ConnectionStatus::connected,
                        ConnectionStatus::reconnecting, ConnectionStatus::connected}));
    EXPECT_EQ(psql(record.localPort, "SELECT name FROM t").output, "one\n");
}

TEST_F(Runtime, RemovingARunningConnectionStopsItAndDeletesItsSecrets) {
    auto record = sshRecord("doomed", db);
    // A key and passphrase are saved as well, so removal is checked against every kind of SSH
    // secret.
    KeychainHelper::saveSSHKey("key bytes", record.id);
    KeychainHelper::saveSSHKeyPassphrase("phrase", record.id);
    auto other = sshRecord("bystander", db);
    manager().addConnection(record);
    manager().addConnection(other);
    manager().startConnection(record.id);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected));

    // Removing a running connection stops it and closes its listener before returning.
    manager().removeConnection(record.id);
    EXPECT_FALSE(portAccepts(record.localPort));
    EXPECT_EQ(KeychainHelper::loadPassword(record.id), std::nullopt);
    EXPECT_EQ(KeychainHelper::loadSSHKey(record.id), std::nullopt);
    EXPECT_EQ(KeychainHelper::loadSSHKeyPassphrase(record.id), std::nullopt);
    // Another connection's secret must be untouched.
    EXPECT_EQ(KeychainHelper::loadPassword(other.id), sshtest::password);
    EXPECT_EQ(m->names(), std::vector<std::string>{"bystander"});
    EXPECT_EQ(manager().states().count(record.id), 0u);
    // The removed id is recorded under the deleted-ids key.
    EXPECT_EQ(KeyValueFile(m->defaultsPath).stringArray(ConnectionManager::deletedIdsKey),
              std::vector<std::string>{record.id});
    // The stopped server's late report finds no state and changes nothing.
    loop->runUntil([] { return false; }, 200ms);
    EXPECT_EQ(manager().states().count(record.id), 0u);
}

TEST_F(Runtime, ListenSettingsAndPasswordReachTheServer) {
    // Beyond loopback without a saved password: the start fails and nothing listens.
    auto open = flyStandInRecord("open without password", localDatabase());
    // Listening beyond loopback requires a listen password; none is saved for this record.
    open.listenAddress = "0.0.0.0";
    manager().addConnection(open);
    manager().startConnection(open.id);
    ASSERT_TRUE(waitForStatus(open.id, ConnectionStatus::error));
    EXPECT_EQ(state(open.id).errorMessage(), "A password is required to listen on 0.0.0.0");
    EXPECT_FALSE(portAccepts(open.localPort));

    // A saved listen password is asked of every client.
    auto guarded = flyStandInRecord("guarded", localDatabase());
    guarded.listenAddress = "127.0.0.1";
    // The listen password lives in the keyring under the record's id.
    KeychainHelper::saveListenPassword("keyring pw", guarded.id);
    manager().addConnection(guarded);
    manager().startConnection(guarded.id);
    ASSERT_TRUE(waitForStatus(guarded.id, ConnectionStatus::connected))
        << state(guarded.id).errorMessage().value_or("");
    // The nonexistent PGPASSFILE and `-w` stop psql from finding or prompting for a password, so
    // the server's demand surfaces as "no password supplied".
    auto without =
        run("PGPASSFILE=/nonexistent/pgpass PGCONNECT_TIMEOUT=5 timeout 20 psql -X -w "
            "-At -h 127.0.0.1 -p " +
            std::to_string(guarded.localPort) + " -U any -d any -c 'SELECT name FROM t'");
    EXPECT_NE(without.output.find("no password supplied"), std::string::npos) << without.output;
    // The same query with PGPASSWORD set must succeed; the user and database names are ignored.
    auto with = run("PGPASSWORD='keyring pw' PGCONNECT_TIMEOUT=5 timeout 20 psql -X -w -At -h "
                    "127.0.0.1 -p " +
                    std::to_string(guarded.localPort) + " -U any -d any -c 'SELECT name FROM t'");
    EXPECT_EQ(with.output, "fly one\n");
    // Removing the connection also deletes its listen password.
    manager().removeConnection(guarded.id);
    EXPECT_EQ(KeychainHelper::loadListenPassword(guarded.id), std::nullopt);
}

TEST_F(Runtime, PoolAndTimeoutSettingsReachTheBackendAndTheServer) {
    // The pool size and busy timeout are the backend's; unset ones are the defaults (for the
    // pool: as many shells as suit the target).
    auto tuned = flyStandInRecord("tuned", localDatabase());
    tuned.poolSize = 2;
    tuned.busyTimeoutSeconds = 0;
    // Builds a backend without starting it and reads back its pool settings; `makeBackend` is
    // static, so no running manager is involved.
    auto pool = [](const Connection& c) {
        auto backend =
            std::dynamic_pointer_cast<PersistentShellBackend>(ConnectionManager::makeBackend(c));
        return std::pair(backend->poolSettings().shells,
                         backend->poolSettings().busyTimeoutSeconds);
    };
    // An explicit busy timeout of 0 is kept as 0 rather than replaced by the default.
    EXPECT_EQ(pool(tuned), std::pair(std::size_t{2}, 0.0));
    // Unset fields fall back to the backend's automatic shell count and a 5-second busy timeout.
    EXPECT_EQ(pool(flyStandInRecord("plain", localDatabase())),
              std::pair(FlyBackend::automaticShells, 5.0));
    // The database path is never opened, since the backend is only built.
    auto overSSH = sshRecord("tuned over ssh", "/srv/x.db");
    overSSH.poolSize = 3;
    overSSH.busyTimeoutSeconds = 9;
    EXPECT_EQ(pool(overSSH), std::pair(std::size_t{3}, 9.0));

    // The statement timeout ends an endless statement; the idle-in-transaction timeout ends a
    // session left inside a transaction.
    tuned.statementTimeoutSeconds = 1;
    tuned.idleInTransactionTimeoutSeconds = 1;
    manager().addConnection(tuned);
    manager().startConnection(tuned.id);
    ASSERT_TRUE(waitForStatus(tuned.id, ConnectionStatus::connected))
        << state(tuned.id).errorMessage().value_or("");
    // The recursive query never ends, so only the 1-second statement timeout can stop it; "imeout"
    // matches either capitalization of the error.
    auto endless = psql(tuned.localPort, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                         "FROM c) SELECT count(*) FROM c");
    EXPECT_NE(endless.exitCode, 0);
    EXPECT_NE(endless.output.find("imeout"), std::string::npos) << endless.output;
    // `\!` makes psql run a 2.5 s shell sleep inside the open transaction, longer than the
    // 1-second idle timeout, so the following SELECT finds the session ended.
    auto idle =
        run("PGCONNECT_TIMEOUT=5 timeout 30 psql -X -At -h 127.0.0.1 -U t -d db -p " +
            std::to_string(tuned.localPort) + " -c 'BEGIN' -c '\\! sleep 2.5' -c 'SELECT 1'");
    EXPECT_NE(idle.output.find("idle-in-transaction timeout"), std::string::npos) << idle.output;
    manager().stopConnection(tuned.id);
}

namespace {

// A TCP listener that only counts who connected (and hangs up on them at once).
class ConnectionCounter {
public:
    // SOCK_CLOEXEC keeps the socket out of any child this process starts, and SO_REUSEADDR eases
    // rebinding. The port is chosen by the caller.
    ConnectionCounter(const char* address, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        addr.sin_port = htons(port);
        // True only if both `bind` and `listen` succeed; the test asserts on it before relying on
        // the counter.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(fd_, 8) == 0;
        // The 50 ms poll timeout means `stop_` is checked at least that often, so the destructor's
        // join returns promptly.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) continue;
                ++count_;
                ::close(client);
            }
        });
    }
    // Joining before closing keeps the thread from polling a closed descriptor.
    ~ConnectionCounter() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool bound() const { return bound_; }
    int count() const { return count_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

} // namespace

// Someone who can write to the synced folder points a saved password connection at a host
// or port of their choosing: nothing reaches it until the user accepts the change here.
TEST_F(Runtime, APlantedTargetIsNeverContactedBeforeItIsConfirmed) {
    struct Case {
        const char* what;
        const char* address; // where the planted target listens
        bool samePort;       // the sshd's port on another address, or another port
    } cases[] = {
        {"port", "127.0.0.1", false},
        {"host", "127.0.0.2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own defaults file and sync folder, so the two cases do not see each
        // other's records.
        Machine synced(loop, dir.path() / (std::string(c.what) + "-defaults.json"),
                       dir.path() / (std::string(c.what) + "-Sync"));
        std::uint16_t plantedPort = c.samePort ? sshd().port() : freePort();
        ConnectionCounter planted(c.address, plantedPort);
        ASSERT_TRUE(planted.bound());

        auto record = sshRecord("saved", db);
        synced.manager->addConnection(record);
        auto moved = record;
        moved.sshHostname = c.address;
        moved.sshPort = plantedPort;
        // Writing the synced store directly plays the part of an outside edit that moves the
        // record to the planted target.
        KeyValueFile(*synced.syncFolder / SyncStore::fileName)
            .setBytes(ConnectionManager::storageKey, encodeConnectionList({moved}));
        // The manager must notice the file change and hold the edit instead of applying it.
        ASSERT_TRUE(waitFor(*loop, [&] { return bool(synced.manager->heldChange(record.id)); }));

        // Started before confirming: the old target serves, the new one hears nothing.
        synced.manager->startConnection(record.id);
        auto& state = *synced.manager->stateForConnection(record.id);
        ASSERT_TRUE(waitFor(*loop, [&] { return state.status() == ConnectionStatus::connected; }))
            << state.errorMessage().value_or("");
        EXPECT_EQ(psql(record.localPort, "SELECT name FROM t WHERE id = 1").output, "one\n");
        synced.manager->stopConnection(record.id);
        // Nothing reached the planted listener.
        EXPECT_EQ(planted.count(), 0);

        // Accepted: now (and only now) the start goes there.
        ASSERT_TRUE(synced.manager->acceptHeldChange(record.id));
        synced.manager->startConnection(record.id);
        // The counter hangs up at once, so the start fails, but only after at least one contact.
        ASSERT_TRUE(waitFor(*loop, [&] { return state.status() == ConnectionStatus::error; }));
        EXPECT_GE(planted.count(), 1);
        // The Machine is local to the loop body, so it is stopped here, and its keyring item is
        // deleted before the next case.
        synced.manager->stopAll();
        KeychainHelper::deleteCredentials(record.id);
    }
}

TEST_F(Runtime, QueryLogIsCreatedForItsOwnerOnlyAndAnExistingOneKeepsItsMode) {
    struct Case {
        std::optional<mode_t> existing;
        // A new log must be created owner-only (0600); an existing file keeps its mode, here 0640.
        mode_t expected;
    } cases[] = {{std::nullopt, 0600}, {0640, 0640}};
    auto record = flyStandInRecord("logged", localDatabase());
    manager().addConnection(record);
    manager().startConnection(record.id);
    ASSERT_TRUE(waitForStatus(record.id, ConnectionStatus::connected))
        << state(record.id).errorMessage().value_or("");
    for (const auto& c : cases) {
        std::string log = dir / ("query-" + uuid::make() + ".log");
        if (c.existing) {
            // Creates the file empty, then sets its mode before the server ever writes to it.
            std::ofstream(log) << "";
            ::chmod(log.c_str(), *c.existing);
        }
        ::setenv("QUERY_LOG", log.c_str(), 1);
        ASSERT_EQ(psql(record.localPort, "SELECT 'secret literal'").output, "secret literal\n");
        struct stat st {};
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        // Masking with 0777 drops the file-type bits from `st_mode`.
        EXPECT_EQ(st.st_mode & 0777, c.expected);
        // The statement is logged as sent, literal included.
        EXPECT_NE(linesOf(log).at(0).find("secret literal"), std::string::npos);
    }
}
