#pragma once

#include "support/Error.h"

#include <cstddef>
#include <string>

namespace quillhaven {

// How much memory results may take. Both limits belong to the process: every connection it
// serves shares one machine's memory.
struct ResultLimits {
    // The largest row a shell may print for one statement (its text as printed, so a blob
    // counts twice, as hex). A longer row fails its statement.
    std::size_t maxRowSize = std::size_t{256} << 20;
    // The bytes held for results at once, by every session together.
    std::size_t memoryLimit = std::size_t{1} << 30;

    static ResultLimits current();
    static void set(const ResultLimits& limits);

    // "256 MB": how a limit is named in its error.
    static std::string describeSize(std::size_t bytes);
};

// A result larger than a limit allows: the client is answered with "program limit
// exceeded" (54000), and the session goes on.
class ResultLimitExceeded : public Error {
public:
    using Error::Error;
    static ResultLimitExceeded rowTooLarge(std::size_t limit);
    static ResultLimitExceeded memoryExhausted(std::size_t limit);
};

// The bytes a statement holds for its result, counted against ResultLimits::memoryLimit
// together with every other statement's. A statement that would pass the limit fails at
// once rather than wait: it already holds memory, and two large statements waiting for each
// other's would never go on. Releases what it holds when it goes away. One thread at a time.
// A rough count is enough: it bounds the large holdings (a long row, a held result), not
// every byte.
class ResultReservation {
public:
    ResultReservation() = default;
    ~ResultReservation() { release(); }
    ResultReservation(ResultReservation&& other) noexcept : held_(other.held_) { other.held_ = 0; }
    ResultReservation& operator=(ResultReservation&& other) noexcept {
        if (this != &other) {
            release();
            held_ = other.held_;
            other.held_ = 0;
        }
        return *this;
    }

    // Holds this many bytes in all (more or fewer than before). False, holding what it held,
    // when the growth would pass the limit.
    bool hold(std::size_t bytes);
    void release() { hold(0); }
    std::size_t held() const { return held_; }

    // Bytes held by every reservation of the process.
    static std::size_t heldByAll();

private:
    std::size_t held_ = 0;
};

} // namespace quillhaven
