#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace quillhaven {

// Tells when a server that went away is worth trying at once rather than at the end of a
// backoff: the machine woke from sleep (logind's PrepareForSleep) or its network came up
// (NetworkManager's state), both read from the system bus. Without a system bus, logind or
// NetworkManager it simply never calls. The callback runs on the watcher's own thread.
class WakeWatcher {
public:
    explicit WakeWatcher(std::function<void()> onWake);
    ~WakeWatcher();
    WakeWatcher(const WakeWatcher&) = delete;
    WakeWatcher& operator=(const WakeWatcher&) = delete;

private:
    void run();

    std::function<void()> onWake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace quillhaven
