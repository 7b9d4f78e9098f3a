#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace quillhaven::ports {

// Whether a server could listen on the loopback port now (IPv4; IPv6 too where the machine
// has it). Only a moment's answer: another program may take the port right after.
bool isFree(std::uint16_t port);

// The process listening on a TCP port, found through /proc/net/tcp{,6} and the sockets in
// /proc/*/fd; nothing when no listener is found or its process is not ours to look at.
struct Holder {
    std::string program;
    pid_t pid = 0;
};
std::optional<Holder> holder(std::uint16_t port);

// "Port N is in use by PROGRAM (pid P)", or "Port N is in use" when the holder is unknown.
std::string inUseText(std::uint16_t port);

// The first port from `from` upward (up to 65535) that `skip` does not refuse and that is free
// now; 0 when there is none.
template <typename Skip> std::uint16_t firstFree(std::uint16_t from, Skip skip) {
    for (unsigned port = from; port <= 65535; ++port)
        if (!skip(static_cast<std::uint16_t>(port)) && isFree(static_cast<std::uint16_t>(port)))
            return static_cast<std::uint16_t>(port);
    return 0;
}

} // namespace quillhaven::ports
