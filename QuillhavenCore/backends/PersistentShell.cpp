#include "backends/PersistentShell.h"

#include "model/ResultLimits.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>

namespace quillhaven {
namespace {

using Clock = ShellTransport::Clock;

std::string randomSentinel() {
    std::random_device random;
    std::string s = "<<<QUERY_DONE_SENTINEL_";
    char hex[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
        s += hex;
    }
    return s + ">>>";
}

} // namespace

PersistentShell::PersistentShell(std::chrono::duration<double> timeout)
    : timeout_(timeout), sentinel_(randomSentinel()),
      // The marker on the error output first: a shell writes its error output at once and
      // its output at the next line, so once the sentinel line has come through a pipe the
      // marker is there already, and both ends are read in the same wake-up.
      endOfAnswer_("." + sentinel_ + "\n.print " + sentinel_ + "\n") {}

PersistentShell::~PersistentShell() {
    stop();
}

void PersistentShell::start(std::unique_ptr<ShellTransport> transport) {
    stop();
    std::lock_guard lock(transportMutex_);
    transport_ = std::move(transport);
    linesSent_ = 0;
}

bool PersistentShell::isRunning() {
    return transport_ && transport_->isRunning();
}

bool PersistentShell::send(std::string_view input) {
    if (!transport_) return false;
    linesSent_ += static_cast<std::uint64_t>(std::count(input.begin(), input.end(), '\n'));
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_);
    return transport_->write(input, deadline);
}

std::string PersistentShell::readUntilSentinel() {
    std::string answer;
    bool anyLine = false;
    readUntilSentinel([&](std::string_view line) {
        // Every line is kept, valid UTF-8 or not: the parser mends raw blob bytes.
        if (anyLine) answer += '\n';
        answer.append(line);
        anyLine = true;
    });
    return answer;
}

void PersistentShell::readUntilSentinel(const std::function<void(std::string_view line)>& onLine) {
    using Kind = ReadFailure::Kind;
    if (!transport_) throw ReadFailure(Kind::sessionDead, "No stdout handle");
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_);
    extension_ = {};
    const ResultLimits limits = ResultLimits::current();
    // The read buffer and one parsed copy of the row it holds count against the memory of
    // every session's results.
    ResultReservation reservation;
    // Set when a row passed a limit: the rest of the answer is read and dropped, so the shell
    // is in step for the next statement, and the statement then fails with it.
    std::optional<ResultLimitExceeded> refusal;
    bool droppingLine = false; // the rest of the refused row's line goes as it arrives
    // Consumed lines are dropped from the front now and then, not after each line: memory
    // stays bounded by this much plus one read while a long answer streams through.
    constexpr std::size_t compactAfter = 1 << 20;

    std::size_t consumed = 0; // lines are taken from the front without moving the rest
    std::size_t searchFrom = 0;
    auto dropHeld = [&] {
        stdoutBuffer_.clear();
        releaseLargeBuffer();
        consumed = searchFrom = 0;
    };
    try {
        for (;;) {
            std::size_t end = stdoutBuffer_.find('\n', searchFrom);
            if (end == std::string::npos) {
                if (droppingLine) {
                    dropHeld();
                } else if (consumed >= compactAfter) {
                    stdoutBuffer_.erase(0, consumed);
                    consumed = 0;
                }
                searchFrom = stdoutBuffer_.size();
                std::size_t pending = stdoutBuffer_.size() - consumed;
                if (!droppingLine && !refusal) {
                    // Refused before the read that would pass the limit: that read could
                    // double the buffer, and the copy alone would hold the row twice over.
                    constexpr std::size_t oneRead = 64 * 1024;
                    if (pending + std::min(oneRead, limits.maxRowSize / 2) > limits.maxRowSize)
                        refusal = ResultLimitExceeded::rowTooLarge(limits.maxRowSize);
                    else if (!reservation.hold(stdoutBuffer_.capacity() + pending))
                        refusal = ResultLimitExceeded::memoryExhausted(limits.memoryLimit);
                    if (refusal) {
                        droppingLine = true;
                        dropHeld();
                        reservation.release();
                    }
                }
                deadline += std::exchange(extension_, {});
                if (Clock::now() >= deadline) break;
                auto r = transport_->readOutputOrError(stdoutBuffer_, errors_, deadline);
                if (r == ChildProcess::ReadResult::endOfFile ||
                    r == ChildProcess::ReadResult::failed)
                    throw ReadFailure(Kind::sessionDead, "Unexpected EOF on stdout");
                continue;
            }
            if (droppingLine) {
                consumed = searchFrom = end + 1;
                droppingLine = false;
                continue;
            }
            std::string_view line(stdoutBuffer_.data() + consumed, end - consumed);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            consumed = searchFrom = end + 1;
            if (line == sentinel_) {
                stdoutBuffer_.erase(0, consumed);
                consumed = 0;
                releaseLargeBuffer();
                // The shell wrote any error before the marker on its error output.
                awaitErrorMarker(deadline);
                if (refusal) throw *refusal;
                return;
            }
            if (!refusal) onLine(line);
        }
    } catch (...) {
        stdoutBuffer_.erase(0, consumed);
        releaseLargeBuffer();
        throw;
    }
    stdoutBuffer_.erase(0, consumed);
    releaseLargeBuffer();
    long seconds = static_cast<long>(timeout_.count());
    throw ReadFailure(Kind::timeout,
                      "Timed out waiting for sentinel after " + std::to_string(seconds) + "s");
}

void PersistentShell::releaseLargeBuffer() {
    // A large row leaves a large buffer behind; the shell's next answers are mostly small.
    constexpr std::size_t keptCapacity = 4 << 20;
    if (stdoutBuffer_.capacity() > keptCapacity && stdoutBuffer_.size() < keptCapacity / 2)
        stdoutBuffer_.shrink_to_fit();
}

void PersistentShell::awaitErrorMarker(Clock::time_point deadline) {
    using Kind = ReadFailure::Kind;
    // Looked for in what the read of the sentinel brought first, then in what waits on the
    // error stream; only a relay that reorders the streams makes this wait.
    for (bool drained = false;; drained = true) {
        std::size_t at = errors_.find(sentinel_);
        if (at != std::string::npos) {
            // The shell's complaint about the unknown command, a line of its own.
            std::size_t begin = errors_.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            std::size_t end = errors_.find('\n', at);
            end = end == std::string::npos ? errors_.size() : end + 1;
            errors_.erase(begin, end - begin);
            return;
        }
        if (!drained) {
            transport_->drainError(errors_);
            continue;
        }
        if (Clock::now() >= deadline) break;
        auto r = transport_->readOutputOrError(stdoutBuffer_, errors_, deadline);
        if (r == ShellTransport::ReadResult::endOfFile || r == ShellTransport::ReadResult::failed)
            throw ReadFailure(Kind::sessionDead, "Unexpected EOF on stdout");
    }
    long seconds = static_cast<long>(timeout_.count());
    throw ReadFailure(Kind::timeout,
                      "Timed out waiting for sentinel after " + std::to_string(seconds) + "s");
}

std::string PersistentShell::takeErrors() {
    if (transport_) transport_->drainError(errors_);
    return std::exchange(errors_, {});
}

void PersistentShell::discardErrors() {
    takeErrors();
}

std::string PersistentShell::takeAnswerErrors() {
    return std::exchange(errors_, {});
}

void PersistentShell::interrupt() {
    std::lock_guard lock(transportMutex_);
    if (transport_) transport_->interrupt();
}

void PersistentShell::stop() {
    std::unique_ptr<ShellTransport> transport;
    {
        std::lock_guard lock(transportMutex_);
        transport = std::move(transport_);
    }
    if (transport) {
        transport->write(".quit\n", Clock::now() + std::chrono::seconds(1));
        transport->close();
    }
    stdoutBuffer_.clear();
    errors_.clear();
}

} // namespace quillhaven
