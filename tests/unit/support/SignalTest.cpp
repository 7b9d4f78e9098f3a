/*
 * Tests the observer signal. connect returns a Subscription that disconnects when it is destroyed
 * or asked to. The weak-pointer overload drops its observer once the owner dies. emit copes with
 * observers that disconnect themselves or others, or connect new ones, during a call.
 * observerCount shows that dropped entries are really removed.
 */
#include "support/Signal.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace quillhaven;

TEST(Signal, TokenDisconnectsOnDestructionAndExplicitly) {
    Signal<int> signal;
    std::vector<std::string> calls;
    Subscription kept = signal.connect([&](int v) { calls.push_back("a" + std::to_string(v)); });
    {
        Subscription scoped =
            signal.connect([&](int v) { calls.push_back("b" + std::to_string(v)); });
        signal.emit(1);
    }
    signal.emit(2);
    kept.disconnect();
    signal.emit(3);
    // b1 appears but b2 does not, because destroying the scoped token disconnected it before the
    // second emit.
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "a2"}));
    EXPECT_EQ(signal.observerCount(), 0u);
}

TEST(Signal, WeakObserverIsCalledWhileItsOwnerLivesAndThenDropped) {
    struct View {
        int refreshes = 0;
    };
    Signal<> signal;
    auto view = std::make_shared<View>();
    signal.connect(std::weak_ptr<View>(view), [](View& v) { ++v.refreshes; });
    signal.emit();
    signal.emit();
    EXPECT_EQ(view->refreshes, 2);
    // Only the local shared_ptr owns the view, so the signal holds it weakly.
    EXPECT_EQ(view.use_count(), 1); // the signal does not keep the view alive

    view.reset();
    signal.emit(); // must not touch the freed view
    EXPECT_EQ(signal.observerCount(), 0u);
}

TEST(Signal, ObserversMayDisconnectAndConnectDuringAnEmission) {
    Signal<> signal;
    std::vector<std::string> calls;
    Subscription second;
    Subscription added;
    Subscription first = signal.connect([&] {
        calls.push_back("first");
        second.disconnect(); // a later observer removed mid-emission is not called
        added = signal.connect([&] { calls.push_back("added"); });
    });
    second = signal.connect([&] { calls.push_back("second"); });
    Subscription self;
    self = signal.connect([&] {
        calls.push_back("self");
        self.disconnect();
    });

    signal.emit();
    // second was removed before its turn came, and added, connected during the emission, waits for
    // the next one; self ran once before disconnecting itself.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "self"}));
    calls.clear();
    first.disconnect();
    signal.emit();
    // Only added is left: first was disconnected by hand and self removed itself.
    EXPECT_EQ(calls, (std::vector<std::string>{"added"}));
}

TEST(Signal, TokenOutlivingTheSignalIsHarmless) {
    Subscription token;
    {
        Signal<int> signal;
        token = signal.connect([](int) {});
    }
    token.disconnect();
    EXPECT_FALSE(token.connected());
}
