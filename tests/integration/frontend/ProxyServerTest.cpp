/*
 * Drives a proxy server through ServerHarness, which starts it on a port with a backend and
 * records each status it reports, and talks to it with wire-level clients. Each test then checks
 * three things together: the ordered status reports, the log lines the server wrote, and how its
 * socket behaves. The clientConnected and clientDisconnected statuses carry the number of clients
 * still open, so two connects followed by one departure read 1, 2, then 1.
 */
#include "ServerHarness.h"

#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace quillhaven;
using testsupport::InProcessSQLiteBackend;
using testsupport::ScriptedBackend;
using testsupport::ServerHarness;
using Status = ProxyServerStatus;
using Tokens = std::vector<std::string>;

TEST(ProxyServer, ASecondServerOnABusyPortNamesWhoHoldsIt) {
    testsupport::TestLog logs;
    ServerHarness first(std::make_shared<InProcessSQLiteBackend>());
    testsupport::StatusRecorder recorder;
    // The second server asks for the port the first already holds, so binding must fail; its
    // status callback forwards every report into recorder so the single error report can be
    // checked after start() throws.
    auto second =
        std::make_shared<ProxyServer>(first.port, std::make_shared<InProcessSQLiteBackend>(), false,
                                      nullptr, [&recorder](const Status& s) { recorder(s); });
    // start() is expected to throw a system_error carrying EADDRINUSE; reaching FAIL means the
    // bind went through.
    try {
        second->start();
        FAIL() << "start() succeeded on a busy port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
    }
    auto statuses = recorder.statuses();
    ASSERT_EQ(statuses.size(), 1u);
    // The first server is this process.
    std::ifstream comm("/proc/self/comm");
    std::string program;
    std::getline(comm, program);
    EXPECT_EQ(statuses[0], Status::error("Port " + std::to_string(first.port) + " is in use by " +
                                         program + " (pid " + std::to_string(::getpid()) + ")"));
    EXPECT_TRUE(logs.contains("ProxyServer", "Bind failed: Address already in use"));
    // The failed second start leaves the first server listening.
    EXPECT_TRUE(first.recorder->waitFor(Status::listening()));
}

TEST(ProxyServer, ReportsClientsComingAndGoing) {
    testsupport::TestLog logs;
    ServerHarness h(std::make_shared<InProcessSQLiteBackend>());
    auto a = h.connect();
    ASSERT_TRUE(h.recorder->waitFor(Status::clientConnected(1)));
    auto b = h.connect();
    ASSERT_TRUE(h.recorder->waitFor(Status::clientConnected(2)));
    ASSERT_TRUE(a->startup());
    ASSERT_TRUE(b->startup());
    // A frame of type 'X' with an empty payload is the protocol's Terminate, so only client a
    // leaves and the count drops from 2 to 1.
    a->send(wire::frame('X', ""));
    ASSERT_TRUE(h.recorder->waitFor(Status::clientDisconnected(1)));
    EXPECT_EQ(h.recorder->statuses(),
              (std::vector<Status>{Status::listening(), Status::clientConnected(1),
                                   Status::clientConnected(2), Status::clientDisconnected(1)}));
    EXPECT_TRUE(
        logs.contains("ProxyServer", "Proxy server listening on port " + std::to_string(h.port)));

    // The other client is unaffected.
    b->send(wire::query("SELECT 1 AS one"));
    // Row description, one data row, command completion and ready-for-query show b's session still
    // answers normally.
    EXPECT_EQ(b->untilReady(), (Tokens{"T[one]", "D[1]", "C SELECT 1", "Z"}));
}

TEST(ProxyServer, StopEndsLiveSessionsAndClosesThePort) {
    testsupport::TestLog logs;
    // Every statement yields an empty result; this test only needs sessions to be live, not to
    // return data.
    auto backend = std::make_shared<ScriptedBackend>(
        [](const std::string&) { return std::optional<QueryResult>(); });
    ServerHarness h(backend);
    auto a = h.connect();
    auto b = h.connect();
    ASSERT_TRUE(a->startup());
    ASSERT_TRUE(b->startup());
    ASSERT_TRUE(h.recorder->waitFor(Status::clientConnected(2)));

    // Stopping must close both client sockets, report stopped exactly once and close the backend
    // exactly once, all checked below.
    h.server->stop();
    EXPECT_TRUE(a->closedByPeer());
    EXPECT_TRUE(b->closedByPeer());
    ASSERT_TRUE(h.recorder->waitFor(Status::clientDisconnected(0), 2));
    EXPECT_TRUE(h.server->waitForSessions(std::chrono::seconds(5)));
    auto statuses = h.recorder->statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), Status::stopped()), 1);
    EXPECT_EQ(backend->closes(), 1);
    EXPECT_TRUE(logs.contains("ProxyServer", "Proxy server stopped"));

    // With the listener closed, a new connection is refused; errno is read straight after
    // tcpConnect returns -1 so nothing overwrites it.
    EXPECT_EQ(testsupport::tcpConnect(h.port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    h.server.reset();
}

TEST(ProxyServer, AClientThatLeavesBeforeStartupIsLoggedAndRemoved) {
    testsupport::TestLog logs;
    ServerHarness h(std::make_shared<InProcessSQLiteBackend>());
    // The client closes without sending a startup packet, so the handler fails reading it and the
    // count falls to 0.
    h.connect()->close();
    ASSERT_TRUE(h.recorder->waitFor(Status::clientDisconnected(0)));
    EXPECT_TRUE(logs.contains("ProxyServer", "Connection handler error: Connection closed"));
    EXPECT_TRUE(logs.waitFor([](const LogRecord& r) {
        // The file descriptor number varies, so only the start and end of the message are matched.
        return r.category == "ProxyServer" && r.revealed.starts_with("Connection closed (fd=") &&
               r.revealed.ends_with("), 0 remaining");
    }));
}

TEST(ProxyServer, ASessionOutlivesItsDroppedServerSafely) {
    // A statement is still running when the server is stopped and dropped: the session
    // winds down on its own thread and touches neither the server nor its socket number.
    testsupport::TestLog logs;
    // entered tells the test the backend is inside the statement; release holds it there until the
    // server is gone.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    auto backend = std::make_shared<ScriptedBackend>([&](const std::string&) {
        entered.set_value();
        released.wait();
        return std::optional<QueryResult>();
    });
    auto h = std::make_unique<ServerHarness>(backend);
    auto recorder = h->recorder;
    auto client = h->connect();
    ASSERT_TRUE(client->startup());
    client->send(wire::query("UPDATE t SET a = 1"));
    // Waiting here guarantees the statement is running before the server is stopped.
    entered.get_future().wait();
    h->server->stop();
    std::weak_ptr<ProxyServer> weak = h->server;
    h->server.reset();
    // An expired weak pointer shows the still-running session keeps no strong reference to the
    // server.
    EXPECT_TRUE(weak.expired());
    release.set_value();
    EXPECT_TRUE(client->closedByPeer());
    // The session finds its socket shut down, gives up and ends with no server to tell.
    EXPECT_TRUE(logs.waitFor([](const LogRecord& r) {
        return r.revealed == "Failed to send error response, closing connection";
    }));
    auto statuses = recorder->statuses();
    // No disconnect status appears, because the session ended after its server was dropped.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), Status::clientDisconnected(0)), 0);
}
