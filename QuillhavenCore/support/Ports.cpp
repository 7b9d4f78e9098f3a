/*
 * Checks loopback ports and names the process that holds one. isFree tries a real bind on IPv4 and
 * on IPv6 and needs both to succeed. holder reads the kernel's TCP tables under /proc for a
 * listener on the port, then looks through every process's open descriptors for that listener's
 * socket inode, and reads the program name from comm. inUseText turns that result into a message.
 */
#include "support/Ports.h"

#include "support/FileDescriptor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace quillhaven::ports {

namespace {

// Binds without listening, with SO_REUSEADDR as the server does, so a port left in TIME_WAIT
// by an earlier server counts as free, just as it is for the server.
bool canBind(int family, std::uint16_t port) {
    FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return family == AF_INET6; // no IPv6 here: only IPv4 matters
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // IPV6_V6ONLY is set before this bind, so it tests ::1 alone and the IPv4 answer comes only
    // from the AF_INET check.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    // A machine with no IPv6 loopback address, or no IPv6 support, counts as free here. Any other
    // failure, such as the port being taken, counts as not free.
    return errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
}

// The socket inode of a listener on `port` in one of /proc/net/tcp and tcp6.
std::optional<std::string> listeningInode(const char* table, std::uint16_t port) {
    // A table that cannot be opened reads no lines and yields nothing.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        // The local address ends in the port in hex after the last colon. For example,
        // "0100007F:1F90" gives strtoul("1F90", 16) = 8080.
        auto colon = local.rfind(':');
        if (colon == std::string::npos || state != "0A") continue; // 0A: LISTEN
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        if (inode != "0") return inode;
    }
    return std::nullopt;
}

std::optional<pid_t> processWithSocket(const std::string& inode) {
    // For inode 12345 this is "socket:[12345]", the text readlink gives for a descriptor that
    // holds that socket.
    const std::string wanted = "socket:[" + inode + "]";
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return std::nullopt;
    while (auto* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        // Only wholly numeric, positive names are process folders. Entries such as "self" stop at
        // a letter and are skipped.
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdFolder.c_str()), ::closedir);
        if (!fds) continue; // another user's process
        while (auto* fd = ::readdir(fds.get())) {
            char target[64];
            std::string link = fdFolder + "/" + fd->d_name;
            ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            // readlink writes no terminator, so the lengths must be equal as well. Otherwise
            // "socket:[1234]" could match the start of "socket:[12345]".
            if (length > 0 && wanted.compare(0, wanted.size(), target, length) == 0 &&
                static_cast<std::size_t>(length) == wanted.size())
                return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

} // namespace

bool isFree(std::uint16_t port) {
    return canBind(AF_INET, port) && canBind(AF_INET6, port);
}

std::optional<Holder> holder(std::uint16_t port) {
    // If a listener is found in tcp but its process or name cannot be read, tcp6 is still tried.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto inode = listeningInode(table, port);
        if (!inode) continue;
        auto pid = processWithSocket(*inode);
        if (!pid) continue;
        std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
        std::string program;
        std::getline(comm, program);
        // An empty or unreadable comm file skips this table, not the whole search.
        if (program.empty()) continue;
        return Holder{program, *pid};
    }
    return std::nullopt;
}

std::string inUseText(std::uint16_t port) {
    std::string text = "Port " + std::to_string(port) + " is in use";
    // With no holder found, port 5432 gives just "Port 5432 is in use".
    if (auto found = holder(port))
        text += " by " + found->program + " (pid " + std::to_string(found->pid) + ")";
    return text;
}

} // namespace quillhaven::ports
