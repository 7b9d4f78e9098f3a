#include "runtime/ControlServer.h"

#include "runtime/ConnectionManager.h"
#include "runtime/ControlRequests.h"
#include "support/FileDescriptor.h"
#include "support/MainQueue.h"
#include "support/Paths.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillhaven {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A request line longer than this is refused and the client is let go.
constexpr std::size_t maxRequestBytes = 4u << 20;
// Far deeper than any request (an import is three levels), far shallower than what copying
// or printing a parsed value recursively can survive.
constexpr std::size_t maxRequestDepth = 64;

// Whether arrays and objects nest deeper than `limit` (brackets inside strings do not count).
// Checked before parsing: a value nested hundreds of thousands of levels deep exhausts the
// stack of whatever walks it recursively.
bool nestsDeeperThan(const std::string& text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}
// A client that starts a line and then goes quiet is let go after this.
constexpr int idleTimeoutMs = 60000;
// How long a request may wait for the main queue.
constexpr auto handleTimeout = std::chrono::seconds(60);
constexpr std::size_t maxClients = 32;

std::string systemError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

std::string errorLine(const std::string& text) {
    return json{{"ok", false}, {"error", text}}.dump() + "\n";
}

// True when something accepts connections on the socket right now.
bool isLive(const fs::path& path) {
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

} // namespace

fs::path ControlServer::defaultSocketPath() {
    return paths::runtimeFolder() / "control.sock";
}

std::shared_ptr<ControlServer> ControlServer::create(std::shared_ptr<ConnectionManager> manager,
                                                     std::shared_ptr<MainQueue> mainQueue,
                                                     fs::path socketPath) {
    return std::shared_ptr<ControlServer>(
        new ControlServer(std::move(manager), std::move(mainQueue), std::move(socketPath)));
}

ControlServer::ControlServer(std::shared_ptr<ConnectionManager> manager,
                             std::shared_ptr<MainQueue> mainQueue, fs::path socketPath)
    : manager_(manager), mainQueue_(std::move(mainQueue)), socketPath_(std::move(socketPath)),
      showHandler_(std::make_shared<std::function<void()>>()) {}

ControlServer::~ControlServer() {
    stop();
}

void ControlServer::setShowHandler(std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    std::lock_guard lock(clientsMutex_);
    showHandler_ = shared;
}

void ControlServer::start() {
    if (listen_) return;
    const fs::path folder = socketPath_.parent_path();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw ControlServerError(ControlServerError::Kind::failed,
                                 systemError("cannot create " + folder.string(), errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw ControlServerError(ControlServerError::Kind::failed,
                                 folder.string() + " is not a folder of this user");
    // Only the user may reach the socket, whatever umask the process runs with.
    if ((st.st_mode & 0777) != 0700) ::chmod(folder.c_str(), 0700);

    // The lock is what says "a manager runs": it goes with its process, even after SIGKILL.
    fs::path lockPath = socketPath_;
    lockPath += ".lock";
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock)
        throw ControlServerError(ControlServerError::Kind::failed,
                                 systemError("cannot open " + lockPath.string(), errno));
    // A command line that loaded the list itself holds the lock for a moment only; a live
    // socket means another owner.
    bool locked = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(locked = ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) && !isLive(socketPath_) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!locked || isLive(socketPath_))
        throw ControlServerError(ControlServerError::Kind::alreadyRunning,
                                 "Quillhaven is already running for this user (control socket " +
                                     socketPath_.string() + ")");

    FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.string().size() >= sizeof addr.sun_path)
        throw ControlServerError(ControlServerError::Kind::failed,
                                 "the socket path " + socketPath_.string() + " is too long");
    std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
    // Left by a process that died without removing it (we hold the lock, so it is dead).
    ::unlink(socketPath_.c_str());
    mode_t oldMask = ::umask(0177);
    int bound = ::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bindError = errno;
    ::umask(oldMask);
    if (bound != 0 || ::listen(listening.get(), 16) != 0) {
        int error = bound != 0 ? bindError : errno;
        throw ControlServerError(ControlServerError::Kind::failed,
                                 systemError("cannot listen on " + socketPath_.string(), error));
    }
    ::chmod(socketPath_.c_str(), 0600);
    int stopPipe[2];
    if (::pipe2(stopPipe, O_CLOEXEC) != 0)
        throw ControlServerError(ControlServerError::Kind::failed, systemError("pipe", errno));
    stopRead_.reset(stopPipe[0]);
    stopWrite_.reset(stopPipe[1]);
    listen_ = std::move(listening);
    lock_ = std::move(lock);
    stopping_ = false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ControlServer::stop() {
    if (!listen_) return;
    stopping_ = true;
    stopWrite_.write("x", 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::unique_lock lock(clientsMutex_);
        for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
        // A client waiting for the main queue gives up after handleTimeout at the latest.
        clientsDone_.wait_for(lock, handleTimeout + std::chrono::seconds(5),
                              [&] { return busy_.empty(); });
    }
    // Removed while the lock is still held, so no next owner can have bound it yet.
    ::unlink(socketPath_.c_str());
    listen_.close();
    stopRead_.close();
    stopWrite_.close();
    lock_.close(); // releases the lock
}

void ControlServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (retryInterrupted([&] { return ::poll(fds, 2, -1); }) < 0) return;
        if (fds[1].revents || stopping_) return;
        int client = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;

        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::getuid()) {
            sendAll(client, errorLine("permission denied: the control socket serves only its "
                                      "owner's processes"));
            ::close(client);
            continue;
        }
        std::lock_guard lock(clientsMutex_);
        if (busy_.size() >= maxClients) {
            sendAll(client, errorLine("too many control clients at once; try again"));
            ::close(client);
            continue;
        }
        clientFds_.insert(client);
        // stop() waits for every client thread, so `this` outlives them.
        std::thread worker([this, client] { serveClient(client); });
        busy_.insert(worker.get_id());
        worker.detach();
    }
}

void ControlServer::serveClient(int fd) {
    std::string buffer;
    char chunk[8192];
    bool open = true;
    while (open && !stopping_) {
        std::size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            if (!sendAll(fd, answer(line))) {
                open = false;
                break;
            }
        }
        if (!open) break;
        if (buffer.size() > maxRequestBytes) {
            sendAll(fd, errorLine("request too long"));
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (retryInterrupted([&] { return ::poll(&p, 1, idleTimeoutMs); }) <= 0) break;
        ssize_t n = retryInterrupted([&] { return ::recv(fd, chunk, sizeof chunk, 0); });
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(clientsMutex_);
    clientFds_.erase(fd);
    ::close(fd);
    busy_.erase(std::this_thread::get_id());
    clientsDone_.notify_all();
}

std::string ControlServer::answer(const std::string& line) {
    if (nestsDeeperThan(line, maxRequestDepth))
        return errorLine("malformed request: nested more than " + std::to_string(maxRequestDepth) +
                         " levels deep");
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded()) return errorLine("malformed request: not a JSON object");
    if (!request.is_object()) return errorLine("malformed request: not a JSON object");

    std::shared_ptr<std::function<void()>> show;
    {
        std::lock_guard lock(clientsMutex_);
        show = showHandler_;
    }
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    std::weak_ptr<ConnectionManager> weakManager = manager_;
    mainQueue_->post([weakManager, request, promise, show] {
        std::string reply;
        auto command = request.find("command");
        if (command != request.end() && *command == "show") {
            if (*show) (*show)();
            reply = json{{"ok", true}}.dump();
        } else if (auto manager = weakManager.lock()) {
            reply = ControlRequests::handle(*manager, request)
                        .dump(-1, ' ', false, json::error_handler_t::replace);
        } else {
            reply = json{{"ok", false}, {"error", "the connection manager has shut down"}}.dump();
        }
        promise->set_value(reply + "\n");
    });
    auto deadline = std::chrono::steady_clock::now() + handleTimeout;
    while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (stopping_ || std::chrono::steady_clock::now() > deadline)
            return errorLine("the connection manager did not answer in time");
    }
    return future.get();
}

} // namespace quillhaven
