#pragma once

#include "support/Logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace quillhaven {

// The sessions of one server by the process id and secret key each sent in BackendKeyData,
// so that a CancelRequest (which arrives on a connection of its own, unauthenticated)
// reaches the right one. Every session gets a process id of its own (a counter) and a
// random 32-bit secret; cancel requests beyond a small rate are dropped, so that the
// secrets cannot be guessed by trying them one after another.
class CancelRegistry {
public:
    struct Key {
        std::int32_t processId = 0;
        std::int32_t secret = 0;
    };
    enum class Outcome { cancelled, noSession, dropped };

    // A new key for the session; `cancel` runs for a matching request.
    Key add(std::function<void()> cancel);
    // Once this returns, the session's function is not running and never runs again.
    void remove(std::int32_t processId);
    // Runs the function of the session with both the process id and the secret.
    Outcome cancel(std::int32_t processId, std::int32_t secret);

    // Requests over this rate (a burst of `burst` allowed) are dropped.
    static constexpr double requestsPerSecond = 10;
    static constexpr double burst = 20;

private:
    using Clock = std::chrono::steady_clock;
    struct Session {
        std::int32_t secret;
        std::function<void()> cancel;
    };
    bool takeToken();

    std::mutex mutex_;
    std::unordered_map<std::int32_t, Session> sessions_;
    std::int32_t lastProcessId_ = 0;
    double tokens_ = burst;
    Clock::time_point refilled_ = Clock::now();
    bool droppingReported_ = false;
    Logger logger_{"ClientConnection"};
};

} // namespace quillhaven
