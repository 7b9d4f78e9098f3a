// Cancel requests arrive unauthenticated on a connection of their own: only the exact key of
// a session cancels it, and guessing keys quickly gets nowhere.

#include "frontend/CancelRegistry.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace quillhaven;
using Outcome = CancelRegistry::Outcome;

TEST(CancelRegistry, EverySessionHasItsOwnProcessIdAndSecret) {
    CancelRegistry registry;
    std::set<std::int32_t> ids, secrets;
    for (int i = 0; i < 100; ++i) {
        auto key = registry.add([] {});
        EXPECT_GT(key.processId, 0);
        ids.insert(key.processId);
        secrets.insert(key.secret);
    }
    EXPECT_EQ(ids.size(), 100u);
    // Random 32-bit secrets: a repeat among 100 would be a one-in-a-million event.
    EXPECT_EQ(secrets.size(), 100u);
}

TEST(CancelRegistry, OnlyTheExactKeyCancels) {
    CancelRegistry registry;
    int firstCancelled = 0, secondCancelled = 0;
    auto first = registry.add([&] { ++firstCancelled; });
    auto second = registry.add([&] { ++secondCancelled; });
    struct Case {
        const char* what;
        std::int32_t processId, secret;
        Outcome outcome;
    } cases[] = {
        {"first's id, second's secret", first.processId, second.secret, Outcome::noSession},
        {"second's id, first's secret", second.processId, first.secret, Outcome::noSession},
        {"secret one off", first.processId, first.secret ^ 1, Outcome::noSession},
        {"unknown id", second.processId + 1000, second.secret, Outcome::noSession},
        {"exact key", first.processId, first.secret, Outcome::cancelled},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registry.cancel(c.processId, c.secret), c.outcome) << c.what;
    EXPECT_EQ(firstCancelled, 1);
    EXPECT_EQ(secondCancelled, 0);

    registry.remove(first.processId);
    EXPECT_EQ(registry.cancel(first.processId, first.secret), Outcome::noSession);
    EXPECT_EQ(firstCancelled, 1);
}

TEST(CancelRegistry, RequestsBeyondTheRateAreDroppedAndReportedOnce) {
    testsupport::LogCapture log;
    CancelRegistry registry;
    int cancelled = 0;
    auto key = registry.add([&] { ++cancelled; });
    // A guesser's burst uses up the allowance...
    int answered = 0;
    for (int i = 0; i < 1000; ++i)
        if (registry.cancel(key.processId, key.secret ^ (i + 1)) != Outcome::dropped) ++answered;
    EXPECT_LE(answered, static_cast<int>(CancelRegistry::burst) + 2);
    // ...so right after it even the right key is dropped rather than tried.
    EXPECT_EQ(registry.cancel(key.processId, key.secret), Outcome::dropped);
    EXPECT_EQ(cancelled, 0);
    int reports = 0;
    for (const auto& r : log.records())
        if (r.revealed.find("Cancel requests arrive faster than") != std::string::npos) ++reports;
    EXPECT_EQ(reports, 1);
    // The allowance comes back with time.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(registry.cancel(key.processId, key.secret), Outcome::cancelled);
    EXPECT_EQ(cancelled, 1);
}
