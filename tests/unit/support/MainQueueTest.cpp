/*
 * Checks the event loop. Work posted from any thread is queued and runs later, in order, on the
 * loop's own thread. runUntil turns the loop until a predicate holds or a timeout passes.
 * Repeating timers stop on cancel, and stop() called from another thread ends run() once.
 */
#include "support/MainQueue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace quillhaven;
using namespace std::chrono_literals;

TEST(EventLoop, RunsPostedWorkInOrderOnTheLoopThread) {
    auto loop = EventLoop::create();
    std::vector<int> seen;
    std::atomic<bool> onLoopThread{true};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            loop->post([&, i] {
                if (!loop->isMainThread()) onLoopThread = false;
                seen.push_back(i);
            });
    });
    poster.join();
    // isMainThread asked from a fresh thread must be false, which shows that the true answers
    // inside the posted work come from the loop thread itself.
    EXPECT_FALSE([&] {
        bool result = false;
        std::thread([&] { result = loop->isMainThread(); }).join();
        return result;
    }());
    ASSERT_TRUE(loop->runUntil([&] { return seen.size() == 100; }, 5s));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(onLoopThread);
}

TEST(EventLoop, PostedWorkNeverRunsInsidePost) {
    auto loop = EventLoop::create();
    bool ran = false;
    loop->post([&] { ran = true; });
    EXPECT_FALSE(ran);
    loop->drain();
    EXPECT_TRUE(ran);
}

TEST(EventLoop, RepeatingTimerFiresUntilCancelled) {
    auto loop = EventLoop::create();
    int ticks = 0;
    auto timer = loop->scheduleRepeating(10ms, [&] { ++ticks; });
    ASSERT_TRUE(loop->runUntil([&] { return ticks >= 3; }, 5s));
    timer->cancel();
    int atCancel = ticks;
    // Turns the loop for 60 ms, six timer periods, with a predicate that never holds, so a timer
    // that survived the cancel would have ticked.
    loop->runUntil([] { return false; }, 60ms);
    EXPECT_EQ(ticks, atCancel);
}

TEST(EventLoop, RunUntilGivesUpAtTheTimeout) {
    auto loop = EventLoop::create();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop->runUntil([] { return false; }, 50ms));
    auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows the timeout is honoured; the upper bound is loose enough for slow
    // machines.
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 2s);
}

TEST(EventLoop, StopFromAnotherThreadEndsRun) {
    auto loop = EventLoop::create();
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        loop->stop();
    });
    loop->run(); // returns only because of stop()
    stopper.join();
    // A consumed stop does not end the next run at once.
    bool ran = false;
    loop->post([&] { ran = true; });
    EXPECT_TRUE(loop->runUntil([&] { return ran; }, 1s));
}
