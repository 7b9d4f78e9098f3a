/*
 * Watches the system bus on a thread of its own and calls the stored callback when the machine
 * resumes or NetworkManager reports global connectivity. The constructor starts the thread, run
 * owns the bus and both match slots until it returns, and the destructor sets stopping_ and joins.
 * Both handlers receive a pointer to onWake_ as userdata.
 */
#include "runtime/WakeWatcher.h"

#include "support/Logger.h"

#include <cstdint>
#include <systemd/sd-bus.h>

namespace quillhaven {

namespace {

const Logger& logger() {
    static const Logger instance("WakeWatcher");
    return instance;
}

// NetworkManager's NM_STATE_CONNECTED_GLOBAL: the machine reaches the internet again.
constexpr std::uint32_t networkConnected = 70;

int onSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int goingToSleep = 0;
    // PrepareForSleep carries one boolean; only false, the resume, triggers the callback. An
    // unreadable message is ignored, and returning 0 keeps the match active.
    if (sd_bus_message_read(message, "b", &goingToSleep) < 0) return 0;
    if (!goingToSleep) {
        logger().info("The machine woke up; trying lost connections now");
        (*static_cast<std::function<void()>*>(userdata))();
    }
    return 0;
}

int onNetwork(sd_bus_message* message, void* userdata, sd_bus_error*) {
    std::uint32_t state = 0;
    if (sd_bus_message_read(message, "u", &state) < 0) return 0;
    // Every other state, including partial connectivity, is ignored.
    if (state == networkConnected) {
        logger().info("The network is up; trying lost connections now");
        (*static_cast<std::function<void()>*>(userdata))();
    }
    return 0;
}

} // namespace

WakeWatcher::WakeWatcher(std::function<void()> onWake) : onWake_(std::move(onWake)) {
    // onWake_ and stopping_ are declared before thread_, so both are set up before run starts.
    thread_ = std::thread([this] { run(); });
}

WakeWatcher::~WakeWatcher() {
    // run checks stopping_ after each wait of at most 250 ms, so join returns shortly after.
    stopping_ = true;
    thread_.join();
}

void WakeWatcher::run() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        logger().debug("No system bus: waking and network changes are not watched");
        return;
    }
    sd_bus_slot* sleep = nullptr;
    sd_bus_slot* network = nullptr;
    // Userdata points at onWake_, which outlives the thread because the destructor joins it first.
    sd_bus_match_signal(bus, &sleep, "org.freedesktop.login1", "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager", "PrepareForSleep", onSleep, &onWake_);
    sd_bus_match_signal(bus, &network, "org.freedesktop.NetworkManager",
                        "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                        "StateChanged", onNetwork, &onWake_);
    // A short wait bounds how long the destructor waits for the thread.
    while (!stopping_) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // A positive result means a message was handled and more may be queued, so it loops again
        // without waiting.
        if (r > 0) continue;
        // 250'000 is in microseconds, which is 250 ms.
        if (sd_bus_wait(bus, 250'000) < 0) break;
    }
    // The slots are released before the bus is closed, which removes both matches first.
    sd_bus_slot_unref(network);
    sd_bus_slot_unref(sleep);
    sd_bus_flush_close_unref(bus);
}

} // namespace quillhaven
