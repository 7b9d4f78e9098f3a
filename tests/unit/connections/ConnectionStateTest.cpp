/*
 * Checks the per-connection observable state: it starts stopped, with no error message and zero
 * counters. Each setter then emits changed() with the property it assigned, synchronously on the
 * calling thread and after the new value is stored, even when the value is equal to the old one.
 * ConnectionStatus also converts to text and back without loss, and parsing is case-sensitive.
 */
#include "runtime/ConnectionState.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

using namespace quillhaven;
using Property = ConnectionState::Property;

TEST(ConnectionState, StartsStoppedWithoutErrorAndWithZeroCounters) {
    ConnectionState state;
    EXPECT_EQ(state.status(), ConnectionStatus::stopped);
    EXPECT_EQ(state.errorMessage(), std::nullopt);
    EXPECT_EQ(state.connectedClients(), 0);
    EXPECT_EQ(state.queryCount(), 0);
}

TEST(ConnectionState, EveryAssignmentNotifiesOnTheAssigningThreadWithTheNewValue) {
    auto state = std::make_shared<ConnectionState>();
    std::vector<Property> seen;
    std::vector<std::string> statuses;
    // The handler compares against the test thread's id, showing that notification runs inside the
    // setter's thread.
    auto observerThread = std::this_thread::get_id();
    Subscription token = state->changed().connect([&](Property p) {
        EXPECT_EQ(std::this_thread::get_id(), observerThread);
        seen.push_back(p);
        // Reading the status inside the handler shows that the new value is already stored when
        // the notification fires.
        statuses.emplace_back(toString(state->status()));
    });

    state->setStatus(ConnectionStatus::connecting);
    state->setErrorMessage(std::nullopt); // equal value: still an assignment
    state->setStatus(ConnectionStatus::error);
    state->setErrorMessage("Connection lost");
    state->setConnectedClients(2);
    state->setQueryCount(41);

    // Six assignments yield six notifications, in call order.
    EXPECT_EQ(seen, (std::vector<Property>{Property::status, Property::errorMessage,
                                           Property::status, Property::errorMessage,
                                           Property::connectedClients, Property::queryCount}));
    EXPECT_EQ(statuses.front(), "connecting");
    // The first notification, from the connecting assignment, saw connecting; the last one sees
    // error, the final status set.
    EXPECT_EQ(statuses.back(), "error");
    EXPECT_EQ(state->errorMessage(), "Connection lost");
    EXPECT_EQ(state->connectedClients(), 2);
    EXPECT_EQ(state->queryCount(), 41);
}

TEST(ConnectionState, StatusTextValues) {
    for (auto s :
         {ConnectionStatus::stopped, ConnectionStatus::connecting, ConnectionStatus::connected,
          ConnectionStatus::reconnecting, ConnectionStatus::error})
        EXPECT_EQ(connectionStatusFromString(toString(s)), s);
    EXPECT_EQ(toString(ConnectionStatus::reconnecting), "reconnecting");
    EXPECT_EQ(toString(ConnectionStatus::connected), "connected");
    // Parsing is case-sensitive: a capitalised name gives nullopt.
    EXPECT_EQ(connectionStatusFromString("Connected"), std::nullopt);
}
