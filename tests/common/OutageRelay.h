/*
 * Stands a loopback TCP relay between test clients and a server on the target port, so a test can
 * stage a network outage. One background thread owns the listener and every relayed socket pair,
 * polling them together with an eventfd. cut() and restore() never touch sockets: they post a
 * Request under the mutex, poke the eventfd and wait until the thread marks it handled. The kernel
 * picks the relay's port once, and every restore reuses it, so clients keep one address across
 * outages.
 */
#pragma once

// A loopback TCP relay in front of a server, to stand for the network between Quillhaven and
// it: while cut, every relayed connection is dropped and new ones are refused (nothing
// listens on the relay's port), as when a server reboots; restored, it relays again on the
// same port.

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

class OutageRelay {
public:
    // The eventfd must exist before the thread starts, since run() polls it first; listen(0) lets
    // the kernel choose the port that port_ then keeps.
    explicit OutageRelay(std::uint16_t target) : target_(target) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        listen(0);
        thread_ = std::thread([this] { run(); });
    }
    // done_ plus poke() wakes the poll at once instead of after its one-second timeout; closeAll()
    // runs only after join(), so no two threads touch peers_.
    ~OutageRelay() {
        done_ = true;
        poke();
        thread_.join();
        closeAll();
        ::close(wake_);
    }
    OutageRelay(const OutageRelay&) = delete;
    OutageRelay& operator=(const OutageRelay&) = delete;

    std::uint16_t port() const { return port_; }

    // Drops every relayed connection and refuses new ones until restore().
    void cut() { request(Request::cut); }
    void restore() { request(Request::restore); }

private:
    enum class Request { none, cut, restore };

    // Waits up to about five seconds (500 sleeps of 10 ms), releasing the lock while sleeping so
    // the relay thread can set handled_; clearing handled_ first keeps an earlier answer from
    // counting for this request.
    void request(Request r) {
        {
            std::lock_guard lock(mutex_);
            pending_ = r;
            handled_ = false;
        }
        poke();
        // The caller goes on once the relay is in the state asked for.
        std::unique_lock lock(mutex_);
        for (int i = 0; i < 500 && !handled_; ++i) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
        if (!handled_) throw std::runtime_error("relay did not answer");
    }
    void poke() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }

    // SO_REUSEADDR lets restore() bind again to the port cut() just closed; with port 0 the kernel
    // picks one, which getsockname() reads back.
    void listen(std::uint16_t port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = loopback(port);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("relay cannot listen");
        socklen_t size = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
    }
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }

    // Closing the listener is what makes new connections be refused; listener_ at -1 keeps run()
    // from polling it and lets restore listen again.
    void closeAll() {
        for (auto& [fd, peer] : peers_) ::close(fd);
        peers_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

    // Each client gets its own blocking connection to the target; if that fails the client is
    // closed at once and sees a dropped connection.
    void accept() {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(target_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        peers_[client] = server;
        peers_[server] = client;
    }

    // Moves what one side sent to the other; false when either side is done.
    bool forward(int from) {
        char buffer[65536];
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n <= 0) return false;
        int to = peers_.at(from);
        for (ssize_t sent = 0; sent < n;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE;
            // partial sends repeat until all n bytes are out.
            ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            sent += w;
        }
        return true;
    }
    void drop(int fd) {
        auto it = peers_.find(fd);
        if (it == peers_.end()) return;
        int peer = it->second;
        ::close(fd);
        ::close(peer);
        peers_.erase(fd);
        peers_.erase(peer);
    }

    void run() {
        while (!done_) {
            // The poll set is rebuilt every round because peers come and go; the eventfd is always
            // entry 0, so the loop below starts at 1.
            std::vector<pollfd> fds{{wake_, POLLIN, 0}};
            if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
            for (auto& [fd, peer] : peers_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
            if (fds[0].revents) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
                std::lock_guard lock(mutex_);
                if (pending_ == Request::cut) {
                    closeAll();
                } else if (pending_ == Request::restore && listener_ < 0) {
                    listen(port_);
                }
                pending_ = Request::none;
                handled_ = true;
                continue; // the descriptors polled may be gone
            }
            // A socket dropped earlier in this round, as the partner of another, is still in fds;
            // the peers_.count test skips it.
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                if (fds[i].fd == listener_) {
                    accept();
                } else if (peers_.count(fds[i].fd) && !forward(fds[i].fd)) {
                    drop(fds[i].fd);
                }
            }
        }
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    int wake_ = -1;
    std::map<int, int> peers_; // each relayed socket and its other side
    // Atomic because the destructor sets it while run() reads it without the lock.
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    Request pending_ = Request::none;
    bool handled_ = false;
    std::thread thread_;
};

} // namespace testsupport
