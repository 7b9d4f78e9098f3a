#include "frontend/ProxyServer.h"

#include "frontend/CancelRegistry.h"
#include "frontend/ClientConnection.h"
#include "frontend/SessionHub.h"
#include "support/FileDescriptor.h"
#include "support/Ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillhaven {
namespace {

std::string systemText(int error) {
    return std::generic_category().message(error);
}

} // namespace

ProxyServer::ProxyServer(std::uint16_t port, std::shared_ptr<Backend> backend, bool readOnly,
                         QueryLogCallback queryLogCallback, StatusCallback statusCallback,
                         StatementHooks hooks, ProxyServerOptions options)
    : port_(port), backend_(std::move(backend)), queryLogCallback_(std::move(queryLogCallback)),
      statusCallback_(std::move(statusCallback)), readOnly_(readOnly), hooks_(std::move(hooks)),
      options_(std::move(options)) {}

ProxyServer::~ProxyServer() {
    // The accept loop holds the server while it runs, so here it has ended (or never got
    // hold of the server); the last reference may be dropped on its own thread.
    if (acceptThread_.joinable()) {
        if (acceptThread_.get_id() == std::this_thread::get_id())
            acceptThread_.detach();
        else
            acceptThread_.join();
    }
    closeListeners();
}

void ProxyServer::closeListeners() {
    for (int fd : listenFDs_) ::close(fd);
    listenFDs_.clear();
    if (wakeFD_ >= 0) ::close(wakeFD_);
    wakeFD_ = -1;
}

void ProxyServer::report(const ProxyServerStatus& status) const {
    if (!statusCallback_) return;
    try {
        statusCallback_(status);
    } catch (...) {
        // A failing receiver must not take the accept loop or a session down with it.
    }
}

void ProxyServer::openListener(const std::string& address, bool optional) {
    std::string host = address == "localhost" ? "127.0.0.1" : address;
    sockaddr_storage storage{};
    socklen_t storageLength = 0;
    int family;
    if (in_addr v4{}; ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = family = AF_INET;
        a->sin_addr = v4;
        a->sin_port = htons(port_);
        storageLength = sizeof *a;
    } else if (in6_addr v6{}; ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = family = AF_INET6;
        a->sin6_addr = v6;
        a->sin6_port = htons(port_);
        storageLength = sizeof *a;
    } else {
        throw std::invalid_argument("Not an IP address to listen on: " + address);
    }

    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int error = errno;
        // A machine without IPv6 still serves the IPv4 loopback.
        if (optional && error == EAFNOSUPPORT) return;
        throw std::system_error(error, std::generic_category(), "Socket failed");
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "::" means IPv6 only; "0.0.0.0" is asked for separately.
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);

    // Bind and listen failures are logged and reported as well as thrown.
    auto fail = [&](const char* format, const char* what) {
        int error = errno;
        ::close(fd);
        if (optional && (error == EADDRNOTAVAIL || error == EAFNOSUPPORT)) return false;
        closeListeners();
        std::string text = systemText(error);
        logger_.error(format, Logger::shown(text)); // the system's words, nothing of the user's
        // Who holds the port is what the user needs to act on, not the system's words.
        report(ProxyServerStatus::error(error == EADDRINUSE ? ports::inUseText(port_)
                                                            : std::string(what) + ": " + text));
        throw std::system_error(error, std::generic_category(), what);
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), storageLength) < 0) {
        fail("Bind failed: %s", "Bind failed");
        return;
    }
    if (::listen(fd, 128) < 0) {
        fail("Listen failed: %s", "Listen failed");
        return;
    }
    listenFDs_.push_back(fd);
}

void ProxyServer::start() {
    if (started_.exchange(true))
        throw std::system_error(EALREADY, std::generic_category(), "Proxy server already started");

    std::vector<std::string> addresses = options_.listenAddresses;
    const bool loopbackDefault = addresses.empty();
    if (loopbackDefault) addresses = {"127.0.0.1", "::1"};
    for (const auto& address : addresses)
        if (!isLoopbackAddress(address) && (!options_.password || options_.password->empty()))
            throw std::invalid_argument("A password is required to listen on " + address);

    sessionSettings_.maxMessageSize = options_.maxMessageSize;
    sessionSettings_.readTimeout = options_.readTimeout;
    sessionSettings_.idleInTransactionTimeout = options_.idleInTransactionTimeout;
    sessionSettings_.cancels = std::make_shared<CancelRegistry>();
    sessionSettings_.hub = std::make_shared<SessionHub>();
    if (options_.password && !options_.password->empty())
        sessionSettings_.verifier =
            std::make_shared<ScramVerifier>(ScramVerifier::fromPassword(*options_.password));
    if (!options_.tlsCertificatePath.empty() || !options_.tlsKeyPath.empty()) {
        if (options_.tlsCertificatePath.empty() || options_.tlsKeyPath.empty())
            throw std::invalid_argument("TLS needs both a certificate and a key");
        try {
            sessionSettings_.tls =
                TlsContext::load(options_.tlsCertificatePath, options_.tlsKeyPath);
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(e.what());
        }
    }

    wakeFD_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFD_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd failed");
    // The IPv6 loopback of the default pair may be missing (no IPv6 on this machine).
    for (std::size_t i = 0; i < addresses.size(); ++i)
        openListener(addresses[i], loopbackDefault && i == 1);

    running_ = true;
    logger_.info("Proxy server listening on port %hu", port_);
    report(ProxyServerStatus::listening());

    std::weak_ptr<ProxyServer> weak = weak_from_this();
    std::thread loop([weak] {
        if (auto server = weak.lock()) server->acceptLoop();
    });
    std::lock_guard threadLock(acceptThreadMutex_);
    acceptThread_ = std::move(loop);
}

void ProxyServer::acceptLoop() {
    std::vector<pollfd> watched;
    for (int fd : listenFDs_) watched.push_back({fd, POLLIN, 0});
    watched.push_back({wakeFD_, POLLIN, 0});
    while (running_) {
        for (auto& w : watched) w.revents = 0;
        if (retryInterrupted([&] { return ::poll(watched.data(), watched.size(), -1); }) < 0) break;
        if (!running_ || watched.back().revents) break; // stop() woke us
        for (std::size_t i = 0; i + 1 < watched.size() && running_; ++i) {
            if (!watched[i].revents) continue;
            int fd = retryInterrupted(
                [&] { return ::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC); });
            if (fd >= 0) {
                handleNewConnection(fd);
                continue;
            }
            int error = errno;
            if (!running_) break;
            if (error == EAGAIN || error == ECONNABORTED) continue;
            // Once per distinct error: at the descriptor limit accept fails at every turn.
            if (loggedAcceptErrors_.insert(error).second)
                logger_.error("Accept failed: %s (errno %d)", Logger::shown(systemText(error)),
                              error);
            // Out of descriptors or memory, accept fails again at once until a session ends:
            // pause briefly instead of spinning a core.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void ProxyServer::refuseClient(int fd, SessionSettings settings) {
    // Told why, as PostgreSQL does, by a short-lived session that reads the startup packet
    // first. Beyond another maxClients of those the client is simply closed.
    auto refusing = refusing_;
    if (refusing->fetch_add(1) >= static_cast<long>(options_.maxClients)) {
        --*refusing;
        ::close(fd);
        return;
    }
    logger_.info("Too many clients, refusing (fd=%d)", fd);
    settings.tooManyClients = true;
    auto session = std::make_shared<ClientConnection>(fd, backend_, readOnly_, nullptr, hooks_,
                                                      std::move(settings));
    try {
        std::thread([session, refusing]() mutable {
            try {
                session->handle();
            } catch (...) {
            }
            session.reset();
            --*refusing;
        }).detach();
    } catch (const std::system_error&) {
        --*refusing;
    }
}

void ProxyServer::handleNewConnection(int fd) {
    {
        std::lock_guard lock(connectionLock_);
        if (activeConnections_.size() >= options_.maxClients) {
            refuseClient(fd, sessionSettings_);
            return;
        }
    }
    logger_.info("New connection accepted (fd=%d)", fd);
    // Answers are a few small messages written one after another; with Nagle's algorithm
    // the later ones wait for the client's delayed ACK, some 40 ms per statement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto session = std::make_shared<ClientConnection>(fd, backend_, readOnly_, queryLogCallback_,
                                                      hooks_, sessionSettings_);
    long count;
    {
        std::lock_guard lock(connectionLock_);
        activeConnections_[session.get()] = session;
        count = static_cast<long>(activeConnections_.size());
    }
    report(ProxyServerStatus::clientConnected(count));

    // The session thread holds the session, and the server only weakly: a server dropped
    // after stop() must not wait for its clients.
    std::weak_ptr<ProxyServer> weak = weak_from_this();
    auto finish = [weak, fd](const ClientConnection* key,
                             const std::optional<std::string>& failure) {
        auto server = weak.lock();
        if (!server) return;
        if (failure) server->logger_.error("Connection handler error: %s", *failure);
        std::shared_ptr<ClientConnection> removed; // released outside the lock
        long remaining;
        {
            std::lock_guard lock(server->connectionLock_);
            auto it = server->activeConnections_.find(key);
            if (it != server->activeConnections_.end()) {
                removed = std::move(it->second);
                server->activeConnections_.erase(it);
            }
            remaining = static_cast<long>(server->activeConnections_.size());
        }
        server->report(ProxyServerStatus::clientDisconnected(remaining));
        server->logger_.info("Connection closed (fd=%d), %ld remaining", fd, remaining);
    };
    auto threads = sessionThreads_;
    {
        std::lock_guard lock(threads->mutex);
        ++threads->running;
    }
    try {
        std::thread([session, finish, threads]() mutable {
            std::optional<std::string> failure;
            try {
                session->handle();
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "Unknown error";
            }
            finish(session.get(), failure);
            session.reset();
            std::lock_guard lock(threads->mutex);
            --threads->running;
            threads->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread for this client: drop it like a session that failed at once.
        {
            std::lock_guard lock(threads->mutex);
            --threads->running;
        }
        const ClientConnection* key = session.get();
        session.reset();
        finish(key, std::string(e.what()));
    }
}

bool ProxyServer::waitForSessions(std::chrono::milliseconds timeout) {
    std::unique_lock lock(sessionThreads_->mutex);
    return sessionThreads_->finished.wait_for(lock, timeout,
                                              [this] { return sessionThreads_->running == 0; });
}

void ProxyServer::stop() noexcept {
    running_ = false;

    // Wake the loop, let it end, and only then close the listeners: the loop never sees a
    // number that may have been reused.
    if (wakeFD_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFD_, &one, sizeof one);
    }
    std::thread loop;
    {
        std::lock_guard threadLock(acceptThreadMutex_);
        loop = std::move(acceptThread_);
    }
    if (loop.joinable()) {
        // Called from a status report on the accept thread itself: the loop ends as soon
        // as the report returns, without touching the listener again.
        if (loop.get_id() == std::this_thread::get_id()) {
            loop.detach();
        } else {
            loop.join();
        }
    }
    closeListeners(); // a detached loop is this very thread and polls no more

    decltype(activeConnections_) sessions;
    {
        std::lock_guard lock(connectionLock_);
        sessions.swap(activeConnections_);
    }
    // Each session closes its own descriptor when its blocked read fails.
    for (auto& [key, session] : sessions) session->shutdownSocket();
    sessions.clear();

    try {
        backend_->close();
    } catch (...) {
    }
    report(ProxyServerStatus::stopped());
    logger_.info("Proxy server stopped");
}

} // namespace quillhaven
