/*
 * Hands out a process id and random secret per session and runs that session's cancel function
 * only when a request presents both. Each public method holds mutex_, and cancel spends a token
 * from a bucket (refilled at requestsPerSecond, capped at burst) before any lookup.
 */
#include "frontend/CancelRegistry.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <random>

namespace quillhaven {

namespace {

std::int32_t randomSecret() {
    std::uint32_t secret = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&secret), sizeof secret) != 1)
        secret = std::random_device{}();
    return static_cast<std::int32_t>(secret);
}

} // namespace

CancelRegistry::Key CancelRegistry::add(std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    Key key;
    // Positive like an operating system's process id; a number still in use is skipped.
    do {
        // Counts on from the last id and wraps to 1 after INT32_MAX, so 0 is never handed out.
        lastProcessId_ = lastProcessId_ == INT32_MAX ? 1 : lastProcessId_ + 1;
    } while (sessions_.count(lastProcessId_));
    key.processId = lastProcessId_;
    key.secret = randomSecret();
    sessions_[key.processId] = Session{key.secret, std::move(cancel)};
    return key;
}

void CancelRegistry::remove(std::int32_t processId) {
    std::lock_guard lock(mutex_);
    sessions_.erase(processId);
}

bool CancelRegistry::takeToken() {
    auto now = Clock::now();
    std::chrono::duration<double> elapsed = now - refilled_;
    refilled_ = now;
    // Called with mutex_ held. Example: 2.5 tokens plus 0.35 s at 10 a second gives 6.
    tokens_ = std::min(burst, tokens_ + elapsed.count() * requestsPerSecond);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

CancelRegistry::Outcome CancelRegistry::cancel(std::int32_t processId, std::int32_t secret) {
    // Called under the lock: the session cannot end while its function runs.
    std::lock_guard lock(mutex_);
    if (!takeToken()) {
        // Logs once per run of drops; a granted token clears the flag.
        if (!droppingReported_)
            logger_.error("Cancel requests arrive faster than %d a second; the extra ones are "
                          "dropped",
                          static_cast<int>(requestsPerSecond));
        droppingReported_ = true;
        return Outcome::dropped;
    }
    droppingReported_ = false;
    auto found = sessions_.find(processId);
    if (found == sessions_.end() ||
        CRYPTO_memcmp(&found->second.secret, &secret, sizeof secret) != 0)
        return Outcome::noSession;
    found->second.cancel();
    return Outcome::cancelled;
}

} // namespace quillhaven
