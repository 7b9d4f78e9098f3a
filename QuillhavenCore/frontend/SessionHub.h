#pragma once

// The sessions of one server as they see one another: pg_cancel_backend and
// pg_terminate_backend by process id, the notifications of LISTEN/NOTIFY, and the rows of
// pg_stat_activity. Each session joins with its process id and an event descriptor that wakes
// it while it waits for its client.

#include "model/SessionContext.h"
#include "support/FileDescriptor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quillhaven {

class SessionHub {
public:
    // What the hub holds of one session; the session keeps it while it lives.
    class Member {
    public:
        Member();
        // Readable while something waits for the session (a notification, a terminate).
        int wakeDescriptor() const { return wake_.get(); }
        // Clears the wake-up and takes what arrived.
        std::vector<Notification> takeNotifications();
        bool terminateRequested() const { return terminate_.load(); }
        void setActivity(SessionActivity activity);

    private:
        friend class SessionHub;
        void wake();
        FileDescriptor wake_;
        std::atomic<bool> terminate_{false};
        std::mutex mutex_;
        std::vector<Notification> inbox_;
        SessionActivity activity_;
        const SessionContext* context_ = nullptr;
        std::function<void()> cancel_;
    };

    std::shared_ptr<Member> join(std::int32_t pid, const SessionContext& context,
                                 std::function<void()> cancel);
    void leave(std::int32_t pid);

    // Cancels the statement of the session (terminate: and ends it); false when none has pid.
    bool signal(std::int32_t pid, bool terminate);
    // Delivers to every session listening on each channel, the sender included.
    void publish(const std::vector<Notification>& notifications);
    std::vector<SessionActivity> activity();

private:
    std::mutex mutex_;
    std::map<std::int32_t, std::shared_ptr<Member>> members_;
};

} // namespace quillhaven
