// List operations and the start checks that need no backend.

#include "ManagerTestSupport.h"

#include <gtest/gtest.h>
#include <set>

using namespace quillhaven;
using namespace testsupport;

namespace {

// Each test gets a fresh temp dir, event loop and Machine with no sync folder. The options lambda
// runs at once, so the Machine receives options whose callbacks read this fixture's busyPorts and
// backendsBuilt. Members are initialised in declaration order, so dir, loop and both of those
// fields exist before m is built.
class Manager : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<EventLoop> loop = EventLoop::create();
    // The backend factory bumps this and then throws. A test that expects a start to fail before
    // any backend is built checks that it stays 0.
    int backendsBuilt = 0;
    std::set<std::uint16_t> busyPorts; // ports other programs listen on, as the manager sees it
    Machine m{loop, dir.path() / "defaults.json", std::nullopt, [this] {
                  ConnectionManager::Options o;
                  // A port counts as free unless the test put it in busyPorts. The lookup happens
                  // at call time, so changing busyPorts between calls takes effect at once.
                  o.portIsFree = [this](std::uint16_t port) { return !busyPorts.count(port); };
                  o.backendFactory = [this](const Connection&) -> std::shared_ptr<Backend> {
                      ++backendsBuilt;
                      throw Error("no backends in unit tests");
                  };
                  return o;
              }()};
    ConnectionManager& manager() { return *m.manager; }
};

} // namespace

TEST_F(Manager, AddWithoutRecordAppendsADefaultFlyConnection) {
    // The first record takes 5432, so the default record added next gets 5433, the first free
    // port.
    manager().addConnection(flyRecord("x", 5432));
    manager().addConnection();
    ASSERT_EQ(manager().connections().size(), 2u);
    const auto& added = manager().connections()[1];
    // The generated id is already in normalised form, so normalising it again changes nothing.
    EXPECT_EQ(uuid::normalized(added.id), added.id);
    EXPECT_EQ(added.name, "New Connection");
    EXPECT_EQ(added.type, ConnectionType::fly);
    EXPECT_EQ(added.dbPath, "");
    EXPECT_EQ(added.localPort, 5433);
    EXPECT_EQ(added.flyApp, "");
    EXPECT_FALSE(added.sshHostname || added.sshPort || added.sshUsername || added.sshAuthMethod ||
                 added.sshKeyDisplayPath);
    EXPECT_FALSE(added.readOnly);
    // Adding also registers a state for the new id.
    EXPECT_EQ(manager().states().count(added.id), 1u);
    // The stored list keeps insertion order: a record added without arguments is appended, not
    // sorted.
    EXPECT_EQ(m.storedNames(), (std::vector<std::string>{"x", "New Connection"}));
}

TEST_F(Manager, AddingReplacesAnyStateOfTheId) {
    auto record = flyRecord("x", 5432);
    // stateForConnection hands back a state even for an id that is not in the list yet, so a stale
    // error state can exist before the add.
    auto before = manager().stateForConnection(record.id);
    before->setStatus(ConnectionStatus::error);
    manager().addConnection(record);
    // The add installs a new state object, stopped, rather than reusing the old one.
    EXPECT_NE(manager().stateForConnection(record.id), before);
    EXPECT_EQ(manager().stateForConnection(record.id)->status(), ConnectionStatus::stopped);

    // Whoever hears of the new record and looks up its state then (a row, the tray menu,
    // the notifier) gets the state the connection goes on to use.
    auto other = flyRecord("y", 5433);
    std::shared_ptr<ConnectionState> seen;
    // Only the first lookup made during the changed signal is kept. Its matching the later lookup
    // shows that the new state is installed before changed fires.
    auto subscription = manager().changed.connect([&] {
        if (!seen) seen = manager().stateForConnection(other.id);
    });
    manager().addConnection(other);
    EXPECT_EQ(seen, manager().stateForConnection(other.id));
}

TEST_F(Manager, UpdateReplacesInPlaceAndIgnoresUnknownIds) {
    auto a = flyRecord("a", 5432), b = flyRecord("b", 5433);
    manager().addConnection(a);
    manager().addConnection(b);
    int changes = 0;
    auto subscription = manager().changed.connect([&] { ++changes; });
    a.name = "a2";
    manager().updateConnection(a);
    EXPECT_EQ(m.names(), (std::vector<std::string>{"a2", "b"}));
    EXPECT_EQ(m.storedNames(), (std::vector<std::string>{"a2", "b"}));
    // An unknown id leaves the list alone and, as changes stays 1, emits no changed signal.
    manager().updateConnection(flyRecord("stranger", 6000));
    EXPECT_EQ(m.names(), (std::vector<std::string>{"a2", "b"}));
    EXPECT_EQ(changes, 1);
    // A stopped connection stays stopped after an edit.
    EXPECT_EQ(manager().stateForConnection(a.id)->status(), ConnectionStatus::stopped);
}

// Traces: with 5432 and 5434 saved, 5433 is the first gap. With only 6000 saved, 5432 is free.
// Port 80 lies below the start and is never considered. With 5432 and 5434 saved and 5433 and 5435
// busy, the answer is 5436.
TEST_F(Manager, NextAvailablePortFillsTheFirstGapFrom5432) {
    struct Case {
        std::vector<std::uint16_t> used;
        std::set<std::uint16_t> busy;
        std::uint16_t expected;
    } cases[] = {
        {{}, {}, 5432},
        {{5432, 5434}, {}, 5433},
        {{5433}, {}, 5432},
        {{5432, 5433, 80}, {}, 5434},
        {{6000}, {}, 5432},
        // A port another program listens on is skipped like a saved one.
        {{}, {5432}, 5433},
        {{5432, 5434}, {5433, 5435}, 5436},
    };
    for (const auto& c : cases) {
        // This is set before nextAvailablePort runs, because the fixture's portIsFree reads it on
        // each call.
        busyPorts = c.busy;
        std::vector<Connection> list;
        for (auto port : c.used) list.push_back(flyRecord("p" + std::to_string(port), port));
        // setConnections replaces the whole list, so ports from an earlier case do not carry over.
        manager().setConnections(list);
        EXPECT_EQ(manager().nextAvailablePort(), c.expected);
    }
    // Every port from 5432 up taken: the search goes on below 5432 instead of overflowing.
    std::vector<Connection> full;
    // The counter is unsigned so that port <= 65535 can become false. A uint16_t counter would
    // wrap to 0 and loop forever.
    for (unsigned port = 5432; port <= 65535; ++port)
        full.push_back(flyRecord("p", static_cast<std::uint16_t>(port)));
    // 1024 is saved as well, and the expected result is the port just after it.
    full.push_back(flyRecord("p", 1024));
    manager().setConnections(full);
    EXPECT_EQ(manager().nextAvailablePort(), 1025);
}

TEST_F(Manager, StartWithMissingDetailsFailsAtOnce) {
    // Builds a complete ssh record with password auth, then applies one edit that removes a single
    // required field.
    auto ssh = [](auto edit) {
        Connection c = flyRecord("s", 5432);
        c.type = ConnectionType::ssh;
        // The Fly app is cleared so that the record carries only ssh details.
        c.flyApp.reset();
        c.sshHostname = "host";
        c.sshUsername = "user";
        c.sshAuthMethod = SSHAuthMethod::password;
        edit(c);
        return c;
    };
    auto noApp = flyRecord("f", 5433);
    noApp.flyApp.reset();
    struct Case {
        Connection record;
        const char* message;
    } cases[] = {
        {ssh([](Connection& c) { c.sshHostname.reset(); }),
         "SSH connection details are incomplete"},
        {ssh([](Connection& c) { c.sshUsername.reset(); }),
         "SSH connection details are incomplete"},
        {ssh([](Connection& c) { c.sshAuthMethod.reset(); }),
         "SSH connection details are incomplete"},
        {noApp, "Fly.io app name is missing"},
    };
    for (const auto& c : cases) {
        manager().addConnection(c.record);
        auto state = manager().stateForConnection(c.record.id);
        std::vector<ConnectionStatus> seen;
        // Only status changes are collected, so the sequence shows each transition of the start
        // attempt.
        auto subscription = state->changed().connect([&](ConnectionState::Property p) {
            if (p == ConnectionState::Property::status) seen.push_back(state->status());
        });
        manager().startConnection(c.record.id);
        // The start reports connecting first, and the detail check then moves it to error.
        EXPECT_EQ(seen, (std::vector<ConnectionStatus>{ConnectionStatus::connecting,
                                                       ConnectionStatus::error}));
        EXPECT_EQ(state->errorMessage(), c.message);
        // Validation fails before the backend factory is reached.
        EXPECT_EQ(backendsBuilt, 0);
        // A failed start can be tried again.
        seen.clear();
        // Error does not block a retry: the second start again goes through connecting and error.
        manager().startConnection(c.record.id);
        EXPECT_EQ(seen.size(), 2u);
    }
}

TEST_F(Manager, StartOfAnUnknownIdDoesNothing) {
    manager().startConnection(uuid::make());
    // Starting an id with no record creates no state.
    EXPECT_TRUE(manager().states().empty());
}

TEST_F(Manager, StopResetsAnExistingStateAndCreatesNone) {
    auto record = flyRecord("x", 5432);
    manager().addConnection(record);
    auto state = manager().stateForConnection(record.id);
    state->setStatus(ConnectionStatus::error);
    state->setErrorMessage("old");
    state->setConnectedClients(3);
    state->setQueryCount(9);
    // Stop resets every field on the existing state object, the same pointer the test holds.
    manager().stopConnection(record.id);
    EXPECT_EQ(state->status(), ConnectionStatus::stopped);
    EXPECT_EQ(state->errorMessage(), std::nullopt);
    EXPECT_EQ(state->connectedClients(), 0);
    EXPECT_EQ(state->queryCount(), 0);
    auto other = uuid::make();
    // Unlike stateForConnection, stopping an unknown id registers no state.
    manager().stopConnection(other);
    EXPECT_EQ(manager().states().count(other), 0u);
}

TEST_F(Manager, SavedActiveConnectionsFollowListOrderAndStatus) {
    auto a = flyRecord("a", 5432), b = flyRecord("b", 5433), c = flyRecord("c", 5434);
    // The list order is c, a, b. The saved ids follow this order, not the order the statuses were
    // set.
    manager().setConnections({c, a, b});
    manager().stateForConnection(a.id)->setStatus(ConnectionStatus::connected);
    // Error does not count as active, so b is left out. Connected (a) and connecting (c) are
    // saved.
    manager().stateForConnection(b.id)->setStatus(ConnectionStatus::error);
    manager().stateForConnection(c.id)->setStatus(ConnectionStatus::connecting);
    manager().saveActiveConnections();
    EXPECT_EQ(KeyValueFile(m.defaultsPath).stringArray(ConnectionManager::activeConnectionsKey),
              (std::vector<std::string>{c.id, a.id}));
    manager().stateForConnection(a.id)->setStatus(ConnectionStatus::stopped);
    manager().stateForConnection(c.id)->setStatus(ConnectionStatus::stopped);
    // The key is rewritten as an empty array rather than left holding the earlier ids.
    manager().saveActiveConnections();
    EXPECT_EQ(KeyValueFile(m.defaultsPath).stringArray(ConnectionManager::activeConnectionsKey),
              std::vector<std::string>{});
}

TEST_F(Manager, ReconnectWithTheSettingOffStartsNothing) {
    auto a = flyRecord("a", 5432);
    manager().addConnection(a);
    KeyValueFile(m.defaultsPath).setStringArray(ConnectionManager::activeConnectionsKey, {a.id});
    // The reconnect setting starts off, so the saved active id is ignored and no backend is built.
    manager().reconnectPreviouslyActive();
    EXPECT_EQ(manager().stateForConnection(a.id)->status(), ConnectionStatus::stopped);
    EXPECT_EQ(backendsBuilt, 0);
}

TEST_F(Manager, RemoveDeletesSecretsAndForgetsTheState) {
    auto a = flyRecord("a", 5432), b = flyRecord("b", 5433);
    manager().addConnection(a);
    manager().addConnection(b);
    manager().removeConnection(a.id);
    // Removal deletes only the removed id's secrets.
    EXPECT_EQ(m.deletedSecrets, std::vector<std::string>{a.id});
    EXPECT_EQ(m.names(), std::vector<std::string>{"b"});
    EXPECT_EQ(manager().states().count(a.id), 0u);
    EXPECT_EQ(KeyValueFile(m.defaultsPath).stringArray(ConnectionManager::deletedIdsKey),
              std::vector<std::string>{a.id});
    // Tombstones only grow.
    manager().removeConnection(b.id);
    auto ids = KeyValueFile(m.defaultsPath).stringArray(ConnectionManager::deletedIdsKey);
    ASSERT_TRUE(ids);
    EXPECT_EQ(std::set<std::string>(ids->begin(), ids->end()), (std::set<std::string>{a.id, b.id}));
}
