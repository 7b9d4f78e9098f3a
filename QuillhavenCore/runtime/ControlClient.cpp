#include "runtime/ControlClient.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillhaven {

std::optional<ControlClient> ControlClient::connect(const std::filesystem::path& socketPath) {
    sockaddr_un addr{};
    if (socketPath.string().size() >= sizeof addr.sun_path) return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return ControlClient(fd);
}

ControlClient::ControlClient(ControlClient&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ControlClient::~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
}

nlohmann::json ControlClient::request(const nlohmann::json& request,
                                      std::chrono::milliseconds timeout) {
    if (fd_ < 0) throw ControlClientError("not connected to the control socket");
    std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw ControlClientError(std::string("cannot send to the control socket: ") +
                                     std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    char chunk[8192];
    for (;;) {
        auto newline = answer.find('\n');
        if (newline != std::string::npos) {
            auto parsed = nlohmann::json::parse(answer.substr(0, newline), nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object())
                throw ControlClientError("the control socket answered something that is not JSON");
            return parsed;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw ControlClientError("the control socket did not answer in time");
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ControlClientError("the control socket closed before answering");
        answer.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace quillhaven
