/*
 * Keeps one Member per session, keyed by process id, behind the hub mutex. publish and signal
 * leave data in a member and wake it through its eventfd. The session polls wakeDescriptor, then
 * calls takeNotifications and terminateRequested. Wherever both locks are taken, the hub mutex
 * comes first and the member mutex second.
 */
#include "frontend/SessionHub.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillhaven {

// The descriptor is non-blocking, so reading it with nothing pending returns at once instead of
// waiting.
SessionHub::Member::Member() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void SessionHub::Member::wake() {
    // Each write adds 1 to the counter; several wakes before a read still leave it readable.
    std::uint64_t one = 1;
    if (wake_.get() >= 0) [[maybe_unused]]
        auto n = ::write(wake_.get(), &one, sizeof one);
}

std::vector<Notification> SessionHub::Member::takeNotifications() {
    std::uint64_t count = 0;
    if (wake_.get() >= 0) [[maybe_unused]]
        auto n = ::read(wake_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(inbox_, {});
}

void SessionHub::Member::setActivity(SessionActivity activity) {
    std::lock_guard lock(mutex_);
    activity_ = std::move(activity);
}

std::shared_ptr<SessionHub::Member>
SessionHub::join(std::int32_t pid, const SessionContext& context, std::function<void()> cancel) {
    auto member = std::make_shared<Member>();
    member->context_ = &context;
    member->cancel_ = std::move(cancel);
    std::lock_guard lock(mutex_);
    // A pid that is already present is replaced, and the earlier member loses its place in the
    // hub.
    members_[pid] = member;
    return member;
}

void SessionHub::leave(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    members_.erase(pid);
}

bool SessionHub::signal(std::int32_t pid, bool terminate) {
    // Under the lock: the session cannot leave (and its statement go) while it is signalled.
    std::lock_guard lock(mutex_);
    auto found = members_.find(pid);
    if (found == members_.end()) return false;
    Member& member = *found->second;
    if (terminate) member.terminate_ = true;
    // cancel_ runs while the hub mutex is held, so it must not call back into the hub.
    if (member.cancel_) member.cancel_();
    member.wake();
    return true;
}

void SessionHub::publish(const std::vector<Notification>& notifications) {
    if (notifications.empty()) return;
    std::lock_guard lock(mutex_);
    for (auto& [pid, member] : members_) {
        bool woken = false;
        for (const auto& n : notifications) {
            if (!member->context_->listensTo(n.channel)) continue;
            std::lock_guard inbox(member->mutex_);
            // One wake per member, however many of the notifications it took.
            member->inbox_.push_back(n);
            woken = true;
        }
        if (woken) member->wake();
    }
}

std::vector<SessionActivity> SessionHub::activity() {
    std::lock_guard lock(mutex_);
    std::vector<SessionActivity> rows;
    for (auto& [pid, member] : members_) {
        std::lock_guard row(member->mutex_);
        rows.push_back(member->activity_);
        // The pid is taken from the map key and overwrites whatever setActivity stored.
        rows.back().pid = pid;
    }
    return rows;
}

} // namespace quillhaven
