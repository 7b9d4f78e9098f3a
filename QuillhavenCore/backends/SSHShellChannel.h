#pragma once

// Long-lived sqlite3 shells on the channels of one SSH connection, each used by its own
// thread. libssh is not thread-safe, so every call on the session happens under one lock;
// a thread that waits for its channel never holds that lock. One waiter at a time watches
// the socket for all of them, and what it reads for another channel is handed to that
// channel's waiter, which alone is woken.

#include "backends/SSHSession.h"
#include "backends/ShellTransport.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct ssh_channel_struct;

namespace quillhaven {

class SSHSharedSession {
public:
    using Clock = std::chrono::steady_clock;

    // A thread waiting in until(), woken only for what concerns it: what arrives for its
    // channel (see tell()), or the watch of the socket handed on to it. Guarded by the
    // session's lock.
    struct Waiter {
        std::condition_variable wake;
        bool told = false;       // something arrived for it since its last step
        bool socketRead = false; // its last watch found the socket readable: the step reads it
        bool anyArrival = false; // no channel tells it: any arrival may concern it
    };

    explicit SSHSharedSession(std::unique_ptr<SSHSession> session);
    ~SSHSharedSession();
    SSHSharedSession(const SSHSharedSession&) = delete;
    SSHSharedSession& operator=(const SSHSharedSession&) = delete;

    // Runs step under the session's lock, again after anything arrives that concerns the
    // waiter, until it answers true (then true) or the deadline passes (then false). A step
    // never blocks: it makes the non-blocking libssh calls it needs and says whether it is
    // done; after a watch that found the socket readable (waiter.socketRead) the step's own
    // libssh calls read it. Without a waiter of a channel, any arrival wakes the caller.
    bool until(const std::function<bool(ssh_session_struct*)>& step, Clock::time_point deadline,
               Waiter* waiter = nullptr);
    // Runs fn under the session's lock once.
    void with(const std::function<void(ssh_session_struct*)>& fn);
    // False once the transport has closed.
    bool isConnected();
    // From a libssh callback (the lock held): something arrived for the waiter's channel.
    void tell(Waiter& waiter);
    // From a step (the lock held): whether a thread watches the socket now, so that what
    // arrives is read without being asked for.
    bool isWatched() const { return watcher_ != nullptr; }

private:
    void handOverWatch(); // the watcher leaves: the first follower takes the watch

    std::unique_ptr<SSHSession> session_;
    std::mutex mutex_;
    Waiter* watcher_ = nullptr;      // the one waiter in poll() on the socket
    Waiter* handedTo_ = nullptr;     // the follower that is to take the watch next
    std::vector<Waiter*> followers_; // waiters asleep on their own condition
    int wakeFd_ = -1;                // wakes the watcher when another thread read its data
};

// A sqlite3 shell (or any command) running on an exec channel, its stdin, stdout and stderr
// the channel's streams.
class SSHShellChannel : public ShellTransport {
public:
    // Opens the channel and starts the command; throws SSHClientError.
    static std::unique_ptr<SSHShellChannel> open(std::shared_ptr<SSHSharedSession> session,
                                                 const std::string& command,
                                                 Clock::time_point deadline);
    ~SSHShellChannel() override;

    bool write(std::string_view data, Clock::time_point deadline) override;
    ReadResult readOutputOrError(std::string& output, std::string& error,
                                 Clock::time_point deadline) override;
    void drainError(std::string& into) override;
    bool isRunning() override;
    // The channel's signal request; OpenSSH passes it to the command's process group. A
    // server that ignores it gets the channel closed under a read that still waits a while
    // later, so the shell counts as ended either way.
    void interrupt() override;
    void close() override;

    struct Inbox; // what has arrived for the channel, handed over by whoever read it

private:
    SSHShellChannel(std::shared_ptr<SSHSharedSession> session, ssh_channel_struct* channel,
                    std::unique_ptr<Inbox> inbox);
    // Moves what libssh still holds for the channel into the inbox (no socket read).
    void takeBacklog();

    std::shared_ptr<SSHSharedSession> session_;      // outlives the channel
    ssh_channel_struct* channel_;                    // used under the session's lock only
    std::unique_ptr<Inbox> inbox_;                   // under the session's lock
    std::optional<Clock::time_point> interruptedAt_; // under the session's lock
};

} // namespace quillhaven
