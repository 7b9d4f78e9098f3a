#pragma once

// Long-lived sqlite3 shells on the channels of one SSH connection, each used by its own
// thread. libssh is not thread-safe, so every call on the session happens under one lock;
// a thread that waits for its channel never holds that lock, and one waiter at a time
// watches the socket for all of them.

#include "backends/SSHSession.h"
#include "backends/ShellTransport.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct ssh_channel_struct;

namespace quillhaven {

class SSHSharedSession {
public:
    using Clock = std::chrono::steady_clock;

    explicit SSHSharedSession(std::unique_ptr<SSHSession> session);
    ~SSHSharedSession();
    SSHSharedSession(const SSHSharedSession&) = delete;
    SSHSharedSession& operator=(const SSHSharedSession&) = delete;

    // Runs step under the session's lock, again after anything arrives on the socket, until
    // it answers true (then true) or the deadline passes (then false). A step never blocks:
    // it makes the non-blocking libssh calls it needs and says whether it is done.
    bool until(const std::function<bool(ssh_session_struct*)>& step, Clock::time_point deadline);
    // Runs fn under the session's lock once.
    void with(const std::function<void(ssh_session_struct*)>& fn);
    // False once the transport has closed.
    bool isConnected();

private:
    bool socketReadable() const;
    void announce(); // something arrived: every waiter looks at its channel again

    std::unique_ptr<SSHSession> session_;
    std::mutex mutex_;
    std::condition_variable activity_;
    std::uint64_t generation_ = 0; // counts arrivals
    bool watching_ = false;        // one waiter sits in poll() on the socket
    int wakeFd_ = -1;              // wakes that waiter when another thread read its data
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

private:
    SSHShellChannel(std::shared_ptr<SSHSharedSession> session, ssh_channel_struct* channel)
        : session_(std::move(session)), channel_(channel) {}

    std::shared_ptr<SSHSharedSession> session_;      // outlives the channel
    ssh_channel_struct* channel_;                    // used under the session's lock only
    std::optional<Clock::time_point> interruptedAt_; // under the session's lock
};

} // namespace quillhaven
