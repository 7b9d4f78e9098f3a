#pragma once

#include "support/ChildProcess.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quillhaven {

// The standard streams of one running sqlite3 shell: the pipes of a local child (the shell
// itself, or a tool that relays one), or the input, output and error output of an SSH
// channel. Used by one thread at a time, except interrupt(), which may come from another
// thread while a read waits.
class ShellTransport {
public:
    using Clock = std::chrono::steady_clock;
    using ReadResult = ChildProcess::ReadResult;

    virtual ~ShellTransport() = default;

    // Writes all of data before the deadline. False when the shell stopped reading or the
    // deadline passed.
    virtual bool write(std::string_view data, Clock::time_point deadline) = 0;
    // Waits for either output stream until the deadline and appends what arrives; the result
    // is about standard output (data when anything arrived on either stream).
    virtual ReadResult readOutputOrError(std::string& output, std::string& error,
                                         Clock::time_point deadline) = 0;
    // Appends the error output that has arrived, without waiting.
    virtual void drainError(std::string& into) = 0;
    virtual bool isRunning() = 0;
    // The shell abandons its statement and, reading from a pipe, ends.
    virtual void interrupt() = 0;
    // Closes the streams and ends the shell, forcibly when it lingers.
    virtual void close() = 0;

    // A local child on pipes; the launch error propagates.
    static std::unique_ptr<ShellTransport> launch(ChildProcess::Options options);
};

} // namespace quillhaven
