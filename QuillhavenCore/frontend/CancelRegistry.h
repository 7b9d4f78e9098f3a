#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace quillhaven {

// The sessions of one server by the secret key each sent in BackendKeyData, so that a
// CancelRequest (which arrives on a connection of its own) reaches the right one.
class CancelRegistry {
public:
    void add(std::int32_t key, std::function<void()> cancel);
    // Once this returns, the session's function is not running and never runs again.
    void remove(std::int32_t key);
    // Runs the session's function; false when no session has the key.
    bool cancel(std::int32_t key);

private:
    std::mutex mutex_;
    std::unordered_map<std::int32_t, std::function<void()>> sessions_;
};

} // namespace quillhaven
