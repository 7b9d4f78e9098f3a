#include "support/FileDescriptor.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using namespace quillhaven;
using namespace std::chrono_literals;

namespace {

std::pair<FileDescriptor, FileDescriptor> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileDescriptor, ClosesOnceWhereverOwnershipEndsUp) {
    auto [reader, writer] = makePipe();
    int fd = reader.get();
    FileDescriptor moved(std::move(reader));
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(moved.get(), fd);

    FileDescriptor assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(isOpen(fd));
    assigned = FileDescriptor(); // the old descriptor goes with the assignment
    EXPECT_FALSE(isOpen(fd));

    int kept = writer.release();
    { FileDescriptor gone(std::move(writer)); }
    EXPECT_TRUE(isOpen(kept)) << "a released descriptor is the caller's";
    ::close(kept);
}

// A signal whose handler does not restart system calls arrives while the reader waits and
// while the writer is blocked on a full pipe: every byte still arrives, in order.
TEST(FileDescriptor, ReadsAndWritesAcrossInterruptingSignals) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: read and write fail with EINTR
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    auto [reader, writer] = makePipe();
    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);

    std::atomic<bool> writeDone{false};
    bool written = false;
    std::thread writing([&, w = std::move(writer)]() mutable {
        written = w.writeAll(payload);
        w.close();
        writeDone = true;
    });
    pthread_t writingThread = writing.native_handle();
    pthread_t readingThread = ::pthread_self();
    std::atomic<bool> stop{false};
    std::thread interrupting([&] {
        while (!stop) {
            ::pthread_kill(readingThread, SIGUSR1);
            if (!writeDone) ::pthread_kill(writingThread, SIGUSR1);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(20ms); // the writer fills the pipe and blocks
    auto received = reader.readToEnd();
    stop = true;
    interrupting.join();
    writing.join();
    std::this_thread::sleep_for(10ms); // a signal still on its way meets the harmless handler
    ::sigaction(SIGUSR1, &old, nullptr);

    EXPECT_TRUE(written);
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == payload) << received->size() << " bytes";
}

TEST(FileDescriptor, ReportsFailuresWithErrno) {
    auto [reader, writer] = makePipe();
    reader.close();
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(writer.writeAll("x"));
    EXPECT_EQ(errno, EPIPE);
    FileDescriptor none;
    EXPECT_FALSE(none.readToEnd());
    EXPECT_EQ(errno, EBADF);
}

} // namespace
