#pragma once

#include "backends/ShellTransport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillhaven {

// One long-lived interactive sqlite3 shell driven through its standard streams (pipes to a
// local child or a relay, or an SSH channel). Each answer is framed by the sentinel word on
// the shell's error output, where the shell complains of it as an unknown command, and then
// by a sentinel line it prints with ".print": a relay may forward the two streams in any
// order, and an answer is whole only once both ends have arrived. The sentinel is
// random per shell, so no statement or stored value can forge the end of an answer. Not
// thread-safe (its owner serialises calls) except interrupt().
class PersistentShell {
public:
    // A failed wait for the sentinel.
    class ReadFailure : public std::runtime_error {
    public:
        enum class Kind { sessionDead, timeout };
        ReadFailure(Kind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
        const Kind kind;
    };

    explicit PersistentShell(std::chrono::duration<double> timeout);
    ~PersistentShell(); // stops the child
    PersistentShell(const PersistentShell&) = delete;
    PersistentShell& operator=(const PersistentShell&) = delete;

    const std::string& sentinel() const { return sentinel_; }
    // The input that follows every statement: it makes the shell mark the end of its answer.
    const std::string& endOfAnswer() const { return endOfAnswer_; }
    std::chrono::duration<double> timeout() const { return timeout_; }

    // Takes over a started shell (stopping the one before).
    void start(std::unique_ptr<ShellTransport> transport);
    bool isStarted() const { return transport_ != nullptr; }
    bool isRunning();

    // Writes to the shell's input within the timeout. False when there is no child or it
    // stopped reading.
    bool send(std::string_view input);
    // Lines written to this shell since it started: the shell numbers its input lines so,
    // and names them in its errors.
    std::uint64_t linesSent() const { return linesSent_; }
    // The lines before the next sentinel line, joined with line feeds (carriage returns at
    // line ends dropped). Throws ReadFailure; bytes already read stay buffered.
    std::string readUntilSentinel();
    // The same lines handed over one by one as they arrive, within the same timeout; bytes
    // already read and not handed over stay buffered when it throws. A row longer than
    // ResultLimits::maxRowSize (less one read of 64 KiB, which could double the buffer), or
    // one whose bytes would pass the memory of all results, is
    // not handed over: the rest of the answer is read and dropped, and ResultLimitExceeded
    // thrown, with the shell ready for the next statement.
    void readUntilSentinel(const std::function<void(std::string_view line)>& onLine);
    // Moves the deadline of the read in progress later by this much: called from onLine for
    // time spent handing rows on (a slow client), so the timeout covers the shell's work only.
    void extendDeadline(std::chrono::steady_clock::duration spent) { extension_ += spent; }
    // Error output gathered since the last call (or discardErrors), including what the
    // child wrote before the sentinel.
    std::string takeErrors();
    void discardErrors();
    // The error output of the answer just read, without asking the stream for more: the
    // end marker came after all of it, so a read of the stream would only cost a call.
    std::string takeAnswerErrors();

    // From any thread: the shell abandons the statement and, reading from a pipe, ends.
    void interrupt();

    // ".quit", closes the streams, and ends the shell (forcibly if it lingers).
    void stop();

private:
    // Reads until the error output holds the end marker, which is then removed from it.
    void awaitErrorMarker(ShellTransport::Clock::time_point deadline);
    void releaseLargeBuffer();

    std::chrono::duration<double> timeout_;
    std::string sentinel_;
    std::string endOfAnswer_;
    std::uint64_t linesSent_ = 0;
    std::mutex transportMutex_; // held while the transport is swapped and for interrupt()
    std::unique_ptr<ShellTransport> transport_;
    std::string stdoutBuffer_; // bytes read but not yet consumed as whole lines
    std::string errors_;
    std::chrono::steady_clock::duration extension_{}; // not yet added to the read's deadline
};

} // namespace quillhaven
