// Waking from sleep and the network coming up, as the system bus tells them: a private bus
// daemon stands in for the system bus, and this test owns the names of logind and
// NetworkManager on it and sends their signals.

#include "runtime/WakeWatcher.h"

#include "PrivateBus.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <thread>

using namespace quillhaven;

namespace {

// One connection to the private bus that may own a well-known name and send signals.
class BusPeer {
public:
    BusPeer(const std::string& address, const char* name) {
        if (sd_bus_new(&bus_) < 0) return;
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        if (sd_bus_start(bus_) < 0) {
            bus_ = sd_bus_unref(bus_);
            return;
        }
        if (name) sd_bus_request_name(bus_, name, 0);
    }
    ~BusPeer() { sd_bus_flush_close_unref(bus_); }
    bool connected() const { return bus_ != nullptr; }

    void sleepSignal(bool goingToSleep) {
        sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForSleep", "b", goingToSleep ? 1 : 0);
        sd_bus_flush(bus_);
    }
    void networkSignal(std::uint32_t state) {
        sd_bus_emit_signal(bus_, "/org/freedesktop/NetworkManager",
                           "org.freedesktop.NetworkManager", "StateChanged", "u", state);
        sd_bus_flush(bus_);
    }

private:
    sd_bus* bus_ = nullptr;
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(WakeWatcher, CallsOnWakingAndOnTheNetworkComingUpAndOnNothingElse) {
    testsupport::PrivateBus bus("system");
    ASSERT_TRUE(bus.running());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    BusPeer logind(bus.address(), "org.freedesktop.login1");
    BusPeer network(bus.address(), "org.freedesktop.NetworkManager");
    BusPeer impostor(bus.address(), nullptr);
    ASSERT_TRUE(logind.connected() && network.connected() && impostor.connected());

    std::atomic<int> wakes{0};
    WakeWatcher watcher([&] { ++wakes; });
    // The watcher subscribes on its own thread: a wake-up that arrives says it listens.
    ASSERT_TRUE(waitFor(
        [&] {
            logind.sleepSignal(false);
            return wakes > 0;
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(waitFor([&] { return wakes > 0; }, std::chrono::seconds(1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // late repeats arrive
    wakes = 0;

    // Each case is followed by a wake-up that counts once, so what the case did is known
    // as soon as that one has arrived.
    struct Case {
        const char* what;
        std::function<void()> send;
        int counted;
    } cases[] = {
        {"waking from sleep", [&] { logind.sleepSignal(false); }, 1},
        {"going to sleep", [&] { logind.sleepSignal(true); }, 0},
        {"the network fully up", [&] { network.networkSignal(70); }, 1},
        {"the network only local", [&] { network.networkSignal(50); }, 0},
        {"the network going down", [&] { network.networkSignal(20); }, 0},
        {"a peer that is not logind", [&] { BusPeer(bus.address(), nullptr).sleepSignal(false); },
         0},
    };
    for (const auto& k : cases) {
        wakes = 0;
        k.send();
        logind.sleepSignal(false);
        ASSERT_TRUE(waitFor([&] { return wakes >= k.counted + 1; }, std::chrono::seconds(10)))
            << k.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(wakes, k.counted + 1) << k.what;
    }
}

} // namespace
