#include "backends/SSHShellChannel.h"

#include <algorithm>
#include <cerrno>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace quillhaven {
namespace {

using Kind = SSHClientError::Kind;
using Clock = SSHSharedSession::Clock;
using Waiter = SSHSharedSession::Waiter;

// A cap on each wait, so a deadline is noticed even when nothing arrives.
constexpr auto watchSlice = std::chrono::milliseconds(100);
// How long an interrupted shell may take to end before its channel is closed under it.
constexpr auto interruptGrace = std::chrono::seconds(2);
// What a channel's inbox takes of each stream before its reader comes for it; the rest
// waits in libssh, which then stops widening the channel's window: memory stays bounded
// and a slow reader holds up only its own shell.
constexpr std::size_t inboxLimit = 256 * 1024;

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

void SSHSharedSession::tell(Waiter& waiter) {
    waiter.told = true;
    if (&waiter == watcher_) {
        // In poll() on the socket, which this read emptied.
        if (wakeFd_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
        }
    } else {
        waiter.wake.notify_one();
    }
}

void SSHSharedSession::handOverWatch() {
    if (watcher_ || followers_.empty()) return;
    handedTo_ = followers_.front();
    handedTo_->wake.notify_one();
}

bool SSHSharedSession::until(const std::function<bool(ssh_session_struct*)>& step,
                             Clock::time_point deadline, Waiter* waiter) {
    std::unique_lock lock(mutex_);
    Waiter own;
    own.anyArrival = true;
    Waiter& me = waiter ? *waiter : own;
    ssh_session s = session_->handle();
    for (;;) {
        me.told = false;
        bool done = step(s);
        me.socketRead = false;
        if (done || Clock::now() >= deadline) {
            if (handedTo_ == &me) handedTo_ = nullptr;
            handOverWatch(); // someone must go on watching for the others
            return done;
        }
        if (me.told) continue; // its step read something for itself
        if (!watcher_) {
            if (handedTo_ == &me) handedTo_ = nullptr;
            watcher_ = &me;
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
            watcher_ = nullptr;
            if (fd >= 0 && p[0].revents) {
                // The next step reads the socket; whatever it holds for other channels goes
                // to their waiters then. Waiters that no channel tells look for themselves.
                me.socketRead = true;
                for (Waiter* other : followers_)
                    if (other->anyArrival) tell(*other);
            }
        } else {
            followers_.push_back(&me);
            me.wake.wait_until(lock, std::min(deadline, Clock::now() + watchSlice),
                               [&] { return me.told || (!watcher_ && handedTo_ == &me); });
            followers_.erase(std::find(followers_.begin(), followers_.end(), &me));
        }
    }
}

void SSHSharedSession::with(const std::function<void(ssh_session_struct*)>& fn) {
    std::lock_guard lock(mutex_);
    fn(session_->handle());
}

bool SSHSharedSession::isConnected() {
    std::lock_guard lock(mutex_);
    return session_->isConnected();
}

// What arrived for one channel, put there by the libssh callbacks of whichever thread read
// the socket. Guarded by the session's lock.
struct SSHShellChannel::Inbox {
    SSHSharedSession* session = nullptr;
    SSHSharedSession::Waiter waiter;
    std::string out, err;
    bool outBacklog = false, errBacklog = false; // libssh holds more than the inbox took
    ssh_channel_callbacks_struct callbacks{};
};

namespace {

int onData(ssh_session, ssh_channel, void* data, std::uint32_t length, int isStderr, void* user) {
    auto& inbox = *static_cast<SSHShellChannel::Inbox*>(user);
    std::string& into = isStderr ? inbox.err : inbox.out;
    std::size_t take =
        into.size() >= inboxLimit ? 0 : std::min<std::size_t>(length, inboxLimit - into.size());
    into.append(static_cast<const char*>(data), take);
    (isStderr ? inbox.errBacklog : inbox.outBacklog) = take < length;
    inbox.session->tell(inbox.waiter);
    return static_cast<int>(take);
}

void onEnd(ssh_session, ssh_channel, void* user) {
    auto& inbox = *static_cast<SSHShellChannel::Inbox*>(user);
    inbox.session->tell(inbox.waiter);
}

void onExitStatus(ssh_session session, ssh_channel channel, int, void* user) {
    onEnd(session, channel, user);
}

void onExitSignal(ssh_session session, ssh_channel channel, const char*, int, const char*,
                  const char*, void* user) {
    onEnd(session, channel, user);
}

int onWindow(ssh_session session, ssh_channel channel, std::uint32_t, void* user) {
    onEnd(session, channel, user);
    return 0;
}

} // namespace

SSHShellChannel::SSHShellChannel(std::shared_ptr<SSHSharedSession> session,
                                 ssh_channel_struct* channel, std::unique_ptr<Inbox> inbox)
    : session_(std::move(session)), channel_(channel), inbox_(std::move(inbox)) {}

std::unique_ptr<SSHShellChannel> SSHShellChannel::open(std::shared_ptr<SSHSharedSession> session,
                                                       const std::string& command,
                                                       Clock::time_point deadline) {
    ssh_channel channel = nullptr;
    std::string failure;
    bool refused = false;
    int stage = 0; // 0 new, 1 opened, 2 command started
    // Told of the channel's data from its first byte on; the replies to opening it concern
    // no channel yet, so until then any arrival wakes this thread.
    auto inbox = std::make_unique<Inbox>();
    inbox->session = session.get();
    inbox->waiter.anyArrival = true;
    auto& callbacks = inbox->callbacks;
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = inbox.get();
    callbacks.channel_data_function = onData;
    callbacks.channel_eof_function = onEnd;
    callbacks.channel_close_function = onEnd;
    callbacks.channel_exit_status_function = onExitStatus;
    callbacks.channel_exit_signal_function = onExitSignal;
    callbacks.channel_write_wontblock_function = onWindow;
    bool done = session->until(
        [&](ssh_session s) {
            if (!channel) {
                channel = ssh_channel_new(s);
                if (!channel) {
                    failure = errorText(s, "Could not open a channel");
                    return true;
                }
                ssh_set_channel_callbacks(channel, &inbox->callbacks);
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
        deadline, &inbox->waiter);
    if (done && failure.empty()) {
        session->with([&](ssh_session) { inbox->waiter.anyArrival = false; });
        return std::unique_ptr<SSHShellChannel>(
            new SSHShellChannel(std::move(session), channel, std::move(inbox)));
    }
    if (channel)
        session->with([&](ssh_session) {
            ssh_remove_channel_callbacks(channel, &inbox->callbacks);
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
    bool first = true;
    bool done = session_->until(
        [&](ssh_session s) {
            if (std::exchange(first, false)) {
                // With no thread watching the socket, the end of a shell killed since its
                // last statement may still wait there: read now, so that a shell that has
                // ended is not sent a statement it cannot answer.
                if (!session_->isWatched() && ssh_channel_poll(channel_, 0) == SSH_ERROR) {
                    failed = true;
                    return true;
                }
                if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_)) {
                    failed = true;
                    return true;
                }
            }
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
        deadline, &inbox_->waiter);
    return done && !failed;
}

void SSHShellChannel::takeBacklog() {
    char buffer[1 << 16];
    for (int stream : {0, 1}) {
        bool& backlog = stream ? inbox_->errBacklog : inbox_->outBacklog;
        std::string& into = stream ? inbox_->err : inbox_->out;
        while (backlog && into.size() < inboxLimit) {
            // libssh holds bytes of this stream, so the read takes them without the socket.
            auto want = static_cast<std::uint32_t>(
                std::min<std::size_t>(sizeof buffer, inboxLimit - into.size()));
            int n = ssh_channel_read_nonblocking(channel_, buffer, want, stream);
            if (n <= 0) {
                backlog = false;
                break;
            }
            into.append(buffer, static_cast<std::size_t>(n));
            if (static_cast<std::uint32_t>(n) < want) backlog = false;
        }
    }
}

ShellTransport::ReadResult SSHShellChannel::readOutputOrError(std::string& output,
                                                              std::string& error,
                                                              Clock::time_point deadline) {
    if (!channel_) return ReadResult::failed;
    ReadResult result = ReadResult::timedOut;
    Inbox& inbox = *inbox_;
    auto handOver = [&] {
        if (inbox.outBacklog || inbox.errBacklog) takeBacklog();
        if (inbox.out.empty() && inbox.err.empty()) return false;
        // Taken whole: an empty buffer changes hands rather than being copied into.
        if (output.empty())
            output.swap(inbox.out);
        else
            output.append(inbox.out);
        inbox.out.clear();
        error.append(inbox.err);
        inbox.err.clear();
        result = ReadResult::data;
        return true;
    };
    session_->until(
        [&](ssh_session s) {
            if (handOver()) return true;
            if (inbox.waiter.socketRead) {
                // This thread watched the socket and found it readable: reading it hands
                // every channel its own data, this one's included.
                if (ssh_channel_poll(channel_, 0) == SSH_ERROR) {
                    result = ReadResult::failed;
                    return true;
                }
                if (handOver()) return true;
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
        deadline, &inbox.waiter);
    return result;
}

void SSHShellChannel::drainError(std::string& into) {
    if (!channel_) return;
    session_->with([&](ssh_session) {
        if (inbox_->errBacklog) takeBacklog();
        into.append(inbox_->err);
        inbox_->err.clear();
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
            inbox_->out.clear();
            inbox_->err.clear();
            inbox_->outBacklog = inbox_->errBacklog = false;
            return ssh_channel_get_exit_status(channel_) != -1 || ssh_channel_is_closed(channel_);
        },
        deadline, &inbox_->waiter);
    session_->with([&](ssh_session s) {
        if (ssh_is_connected(s) && ssh_channel_is_open(channel_)) {
            if (!ended) ssh_channel_request_send_signal(channel_, "KILL");
            ssh_channel_close(channel_);
            ssh_blocking_flush(s, 0);
        }
        ssh_remove_channel_callbacks(channel_, &inbox_->callbacks);
        ssh_channel_free(channel_);
    });
    channel_ = nullptr;
}

} // namespace quillhaven
