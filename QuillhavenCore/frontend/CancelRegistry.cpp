#include "frontend/CancelRegistry.h"

namespace quillhaven {

void CancelRegistry::add(std::int32_t key, std::function<void()> cancel) {
    std::lock_guard lock(mutex_);
    sessions_[key] = std::move(cancel);
}

void CancelRegistry::remove(std::int32_t key) {
    std::lock_guard lock(mutex_);
    sessions_.erase(key);
}

bool CancelRegistry::cancel(std::int32_t key) {
    // Called under the lock: the session cannot end while its function runs.
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return false;
    found->second();
    return true;
}

} // namespace quillhaven
