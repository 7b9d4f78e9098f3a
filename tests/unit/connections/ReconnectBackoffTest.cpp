/*
 * Checks that ReconnectBackoff hands out waits that double from a first value up to a ceiling, and
 * that reset() starts again from the first wait; the default pair gives 1000 ms first and 30000 ms
 * as the ceiling.
 */
#include "runtime/ReconnectBackoff.h"

#include <gtest/gtest.h>
#include <vector>

using namespace quillhaven;
using std::chrono::milliseconds;

namespace {
// Calls next() count times and returns the waits in milliseconds, advancing the backoff's state as
// it goes.
std::vector<long> waits(ReconnectBackoff& backoff, int count) {
    std::vector<long> out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<long>(backoff.next().count()));
    return out;
}
} // namespace

TEST(ReconnectBackoff, DoublesFromTheFirstWaitAndStaysAtTheCeiling) {
    struct Case {
        milliseconds first, ceiling;
        std::vector<long> expected;
    };
    // Worked example: with 300 and 1000, the third wait would double 600 to 1200 and is clamped to
    // 1000; with the defaults, 16000 doubles to 32000 and is clamped to 30000.
    const Case cases[] = {
        {ReconnectBackoff::defaultFirst,
         ReconnectBackoff::defaultCeiling,
         {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
        // A ceiling that is not a power-of-two multiple is reached, not overshot.
        {milliseconds(300), milliseconds(1000), {300, 600, 1000, 1000}},
        // A ceiling below the first wait is no ceiling to wait under.
        {milliseconds(500), milliseconds(100), {500, 500, 500}},
    };
    for (const auto& c : cases) {
        ReconnectBackoff backoff(c.first, c.ceiling);
        EXPECT_EQ(waits(backoff, static_cast<int>(c.expected.size())), c.expected)
            << c.first.count() << "/" << c.ceiling.count();
    }
}

TEST(ReconnectBackoff, ResetStartsTheNextOutageFromTheFirstWait) {
    ReconnectBackoff backoff;
    waits(backoff, 10);
    backoff.reset();
    EXPECT_EQ(waits(backoff, 3), (std::vector<long>{1000, 2000, 4000}));
}
