#pragma once

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quillhaven {

// Runs a system call again while a signal interrupts it (-1 with EINTR) and answers what it
// finally returned. A call whose arguments must change between tries (a poll's remaining
// time) computes them inside `call`.
template <typename Call> auto retryInterrupted(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) return result;
    }
}

// Writes all of `data` across short writes and interruptions; false with errno on failure.
bool writeAll(int fd, std::string_view data);
// The same over a socket with MSG_NOSIGNAL: a vanished peer is an error, never a SIGPIPE.
bool sendAll(int fd, std::string_view data);
// Everything until end of file; nothing with errno on failure.
std::optional<std::string> readToEnd(int fd);

// Owns one open file descriptor and closes it when it goes. Move-only.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    // Keeps errno, so that a failure reported just before the descriptor goes stays readable.
    ~FileDescriptor() {
        int saved = errno;
        close();
        errno = saved;
    }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the current descriptor (if any) and owns `fd` instead.
    void reset(int fd = -1);
    // Closes now. False with errno when the close reported an error (for a file just written:
    // the data may not have reached it). Never retried: on Linux the descriptor is gone even
    // when close is interrupted, and a retry could close another thread's new descriptor.
    bool close();

    // One read or write, retried when interrupted; otherwise as ::read and ::write.
    ssize_t read(void* buffer, std::size_t size) const;
    ssize_t write(const void* buffer, std::size_t size) const;
    bool writeAll(std::string_view data) const { return quillhaven::writeAll(fd_, data); }
    std::optional<std::string> readToEnd() const { return quillhaven::readToEnd(fd_); }

private:
    int fd_ = -1;
};

} // namespace quillhaven
