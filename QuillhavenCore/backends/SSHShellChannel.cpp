#include "backends/SSHShellChannel.h"

#include <algorithm>
#include <cerrno>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillhaven {
namespace {

using Kind = SSHClientError::Kind;
using Clock = SSHSharedSession::Clock;

// A cap on each wait, so a deadline is noticed even when nothing arrives.
constexpr auto watchSlice = std::chrono::milliseconds(100);
// How long an interrupted shell may take to end before its channel is closed under it.
constexpr auto interruptGrace = std::chrono::seconds(2);

std::string errorText(ssh_session session, const char* fallback) {
    const char* text = ssh_get_error(session);
    return text && *text ? text : fallback;
}

int millisecondsUntil(Clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, watchSlice.count()));
}

} // namespace

SSHSharedSession::SSHSharedSession(std::unique_ptr<SSHSession> session)
    : session_(std::move(session)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SSHSharedSession::~SSHSharedSession() {
    session_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool SSHSharedSession::socketReadable() const {
    int fd = ssh_get_fd(session_->handle());
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

void SSHSharedSession::announce() {
    ++generation_;
    activity_.notify_all();
    if (watching_ && wakeFd_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
}

bool SSHSharedSession::until(const std::function<bool(ssh_session_struct*)>& step,
                             Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ssh_session s = session_->handle();
    for (;;) {
        // Bytes on the socket now are read by libssh during the step, perhaps for another
        // channel: its waiter must look again.
        bool arrived = socketReadable();
        bool done = step(s);
        if (arrived) announce();
        if (done) return true;
        if (Clock::now() >= deadline) return false;
        std::uint64_t seen = generation_;
        if (!watching_) {
            watching_ = true;
            int fd = ssh_get_fd(s);
            short events = POLLIN;
            if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
            int wait = millisecondsUntil(deadline);
            lock.unlock();
            pollfd p[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
            if (fd >= 0) {
                ::poll(p, 2, wait);
            } else {
                ::poll(p + 1, 1, std::min(wait, 2));
            }
            if (p[1].revents) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
            }
            lock.lock();
            watching_ = false;
            activity_.notify_all(); // another waiter takes over the watch
        } else {
            auto until = std::min(deadline, Clock::now() + watchSlice);
            activity_.wait_until(lock, until, [&] { return generation_ != seen || !watching_; });
        }
    }
}

void SSHSharedSession::with(const std::function<void(ssh_session_struct*)>& fn) {
    std::lock_guard lock(mutex_);
    bool arrived = socketReadable();
    fn(session_->handle());
    if (arrived) announce();
}

bool SSHSharedSession::isConnected() {
    std::lock_guard lock(mutex_);
    return session_->isConnected();
}

std::unique_ptr<SSHShellChannel> SSHShellChannel::open(std::shared_ptr<SSHSharedSession> session,
                                                       const std::string& command,
                                                       Clock::time_point deadline) {
    ssh_channel channel = nullptr;
    std::string failure;
    bool refused = false;
    int stage = 0; // 0 new, 1 opened, 2 command started
    bool done = session->until(
        [&](ssh_session s) {
            if (!channel) {
                channel = ssh_channel_new(s);
                if (!channel) {
                    failure = errorText(s, "Could not open a channel");
                    return true;
                }
            }
            int rc = stage == 0 ? ssh_channel_open_session(channel)
                                : ssh_channel_request_exec(channel, command.c_str());
            if (rc == SSH_AGAIN) return false;
            if (rc != SSH_OK) {
                refused = stage == 0 && channelRefused(s);
                failure = refused      ? refusedText(s)
                          : stage == 0 ? errorText(s, "Could not open a channel")
                                       : errorText(s, "The server refused to run the command");
                return true;
            }
            return ++stage == 2;
        },
        deadline);
    if (done && failure.empty()) {
        return std::unique_ptr<SSHShellChannel>(new SSHShellChannel(std::move(session), channel));
    }
    if (channel)
        session->with([&](ssh_session) {
            if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
            ssh_channel_free(channel);
        });
    if (!done) throw SSHClientError(Kind::timeout, "Starting the remote shell took too long");
    throw SSHClientError(refused ? Kind::refused : Kind::channel, failure);
}

SSHShellChannel::~SSHShellChannel() {
    close();
}

bool SSHShellChannel::write(std::string_view data, Clock::time_point deadline) {
    if (!channel_) return false;
    bool failed = false;
    bool done = session_->until(
        [&](ssh_session s) {
            while (!data.empty()) {
                int n = ssh_channel_write(
                    channel_, data.data(),
                    static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), 1 << 16)));
                if (n == SSH_ERROR) {
                    failed = true;
                    return true;
                }
                if (n == 0) return false; // the remote window is full: wait for it to grow
                data.remove_prefix(static_cast<std::size_t>(n));
            }
            ssh_blocking_flush(s, 0);
            return true;
        },
        deadline);
    return done && !failed;
}

ShellTransport::ReadResult SSHShellChannel::readOutputOrError(std::string& output,
                                                              std::string& error,
                                                              Clock::time_point deadline) {
    if (!channel_) return ReadResult::failed;
    ReadResult result = ReadResult::timedOut;
    session_->until(
        [&](ssh_session s) {
            char buffer[1 << 16];
            bool got = false;
            for (int stream : {1, 0}) {
                int n = ssh_channel_read_nonblocking(channel_, buffer, sizeof buffer, stream);
                if (n > 0) {
                    (stream ? error : output).append(buffer, static_cast<std::size_t>(n));
                    got = true;
                } else if (n == SSH_ERROR) {
                    result = ReadResult::failed;
                    return true;
                }
            }
            if (got) {
                result = ReadResult::data;
                return true;
            }
            if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) {
                result = ReadResult::endOfFile;
                return true;
            }
            if (!ssh_is_connected(s)) {
                result = ReadResult::failed;
                return true;
            }
            if (interruptedAt_ && Clock::now() - *interruptedAt_ > interruptGrace) {
                ssh_channel_request_send_signal(channel_, "KILL");
                ssh_channel_close(channel_);
                result = ReadResult::endOfFile;
                return true;
            }
            return false;
        },
        deadline);
    return result;
}

void SSHShellChannel::drainError(std::string& into) {
    if (!channel_) return;
    session_->with([&](ssh_session) {
        char buffer[1 << 14];
        for (;;) {
            int n = ssh_channel_read_nonblocking(channel_, buffer, sizeof buffer, 1);
            if (n <= 0) break;
            into.append(buffer, static_cast<std::size_t>(n));
        }
    });
}

bool SSHShellChannel::isRunning() {
    if (!channel_) return false;
    bool running = false;
    session_->with([&](ssh_session s) {
        // Takes in what arrived meanwhile, so a shell that ended since is seen as ended.
        ssh_channel_poll(channel_, 0);
        running = ssh_is_connected(s) && ssh_channel_is_open(channel_) &&
                  !ssh_channel_is_eof(channel_) && ssh_channel_get_exit_status(channel_) == -1;
    });
    return running && session_->isConnected();
}

void SSHShellChannel::interrupt() {
    if (!channel_) return;
    session_->with([&](ssh_session s) {
        if (ssh_channel_is_open(channel_)) ssh_channel_request_send_signal(channel_, "INT");
        if (!interruptedAt_) interruptedAt_ = Clock::now();
        ssh_blocking_flush(s, 0);
    });
}

void SSHShellChannel::close() {
    if (!channel_) return;
    // End of input ends a shell between statements; one still at work is killed, so that
    // nothing keeps running on the remote machine for a channel no one reads.
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    bool eofSent = false;
    bool ended = session_->until(
        [&](ssh_session s) {
            if (!ssh_is_connected(s) || !ssh_channel_is_open(channel_)) return true;
            if (!eofSent) {
                ssh_channel_send_eof(channel_);
                eofSent = true;
            }
            char buffer[1 << 14];
            for (int stream : {1, 0})
                while (ssh_channel_read_nonblocking(channel_, buffer, sizeof buffer, stream) > 0) {
                }
            return ssh_channel_get_exit_status(channel_) != -1 || ssh_channel_is_closed(channel_);
        },
        deadline);
    session_->with([&](ssh_session s) {
        if (ssh_is_connected(s) && ssh_channel_is_open(channel_)) {
            if (!ended) ssh_channel_request_send_signal(channel_, "KILL");
            ssh_channel_close(channel_);
            ssh_blocking_flush(s, 0);
        }
        ssh_channel_free(channel_);
    });
    channel_ = nullptr;
}

} // namespace quillhaven
