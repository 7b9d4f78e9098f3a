/*
 * Client end of the control socket. connect opens a Unix stream socket to the given path. request
 * writes one JSON object as a single newline-terminated line, reads until the first newline of the
 * answer and parses that line as the reply. Bytes after that newline are discarded, and nothing
 * but the socket is kept between requests.
 */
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
    // A path that does not fit sun_path with its terminating NUL is refused rather than truncated.
    if (socketPath.string().size() >= sizeof addr.sun_path) return std::nullopt;
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    // Any connect failure gives nullopt, including a leftover socket file with no listener.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::nullopt;
    return ControlClient(std::move(fd));
}

nlohmann::json ControlClient::request(const nlohmann::json& request,
                                      std::chrono::milliseconds timeout) {
    if (!fd_) throw ControlClientError("not connected to the control socket");
    // No indentation keeps the request on one line. Invalid UTF-8 in strings is replaced instead
    // of throwing.
    std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    if (!sendAll(fd_.get(), line))
        throw ControlClientError(std::string("cannot send to the control socket: ") +
                                 std::strerror(errno));
    // The timeout covers only waiting for the answer, not sending.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    char chunk[8192];
    for (;;) {
        auto newline = answer.find('\n');
        if (newline != std::string::npos) {
            // Only the first line is parsed; an answer that is not a JSON object is refused even
            // when it parses.
            auto parsed = nlohmann::json::parse(answer.substr(0, newline), nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object())
                throw ControlClientError("the control socket answered something that is not JSON");
            return parsed;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw ControlClientError("the control socket did not answer in time");
        pollfd p{fd_.get(), POLLIN, 0};
        // A poll timeout or error loops back, and the remaining-time check then throws once the
        // deadline has passed.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue; // the deadline decides
        ssize_t n = retryInterrupted([&] { return ::recv(fd_.get(), chunk, sizeof chunk, 0); });
        // A recv of 0 means the server closed the socket before sending a full line.
        if (n <= 0) throw ControlClientError("the control socket closed before answering");
        answer.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace quillhaven
