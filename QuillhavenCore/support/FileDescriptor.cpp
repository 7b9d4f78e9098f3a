/*
 * Implements the byte-moving helpers and the owning descriptor declared in the header. writeAll
 * and sendAll share one loop that keeps handing the unwritten rest to a write or a send until it
 * is gone. readToEnd gathers reads in 64 KiB steps until a zero-byte read. FileDescriptor holds at
 * most one descriptor, giving it up through release or closing it through reset or close. Every
 * read, write and send goes through retryInterrupted, so EINTR never reaches the caller as a
 * failure.
 */
#include "support/FileDescriptor.h"

#include <sys/socket.h>
#include <unistd.h>

namespace quillhaven {

namespace {

// Hands `data` to `put` (a write or a send) until all of it is taken; a call that takes
// nothing fails with `stalled`.
template <typename Put> bool putAll(std::string_view data, int stalled, Put put) {
    while (!data.empty()) {
        ssize_t n = retryInterrupted([&] { return put(data); });
        if (n < 0) return false;
        // A zero return would otherwise loop forever on the same bytes, and it leaves errno unset,
        // so the caller's chosen code (EIO for a file, EPIPE for a socket) is stored for it to
        // report.
        if (n == 0) {
            errno = stalled;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool writeAll(int fd, std::string_view data) {
    return putAll(data, EIO,
                  [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

bool sendAll(int fd, std::string_view data) {
    return putAll(data, EPIPE, [fd](std::string_view rest) {
        return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    });
}

std::optional<std::string> readToEnd(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = retryInterrupted([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int FileDescriptor::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset(int fd) {
    close();
    fd_ = fd;
}

bool FileDescriptor::close() {
    if (fd_ < 0) return true;
    int result = ::close(fd_);
    // fd_ is cleared before the result is judged, so even a failed close leaves nothing behind for
    // the destructor or a later reset to close again.
    fd_ = -1;
    return result == 0 || errno == EINTR;
}

ssize_t FileDescriptor::read(void* buffer, std::size_t size) const {
    return retryInterrupted([&] { return ::read(fd_, buffer, size); });
}

ssize_t FileDescriptor::write(const void* buffer, std::size_t size) const {
    return retryInterrupted([&] { return ::write(fd_, buffer, size); });
}

} // namespace quillhaven
