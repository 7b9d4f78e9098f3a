/*
 * Holds the process's result limits and the total of bytes held by every ResultReservation. set()
 * copies memoryLimit into an atomic so that hold() can read it without taking the mutex; hold()
 * grows the shared total with a compare-and-swap loop and shrinks it with a plain subtraction.
 */
#include "model/ResultLimits.h"

#include <atomic>
#include <mutex>

namespace quillhaven {
namespace {

std::mutex limitsMutex;
ResultLimits limits;
std::atomic<std::size_t> heldBytes{0};
// Starts at the default 1 GiB, so reservations made before any set() are still bounded.
std::atomic<std::size_t> sharedMemoryLimit{ResultLimits{}.memoryLimit};

} // namespace

ResultLimits ResultLimits::current() {
    std::lock_guard lock(limitsMutex);
    return limits;
}

void ResultLimits::set(const ResultLimits& next) {
    std::lock_guard lock(limitsMutex);
    limits = next;
    sharedMemoryLimit = next.memoryLimit;
}

std::string ResultLimits::describeSize(std::size_t bytes) {
    constexpr std::size_t mb = std::size_t{1} << 20;
    // Whole mebibytes print as MB: 268435456 gives "256 MB", 1000 gives "1000 bytes", and 0 gives
    // "0 MB".
    if (bytes % mb == 0) return std::to_string(bytes / mb) + " MB";
    return std::to_string(bytes) + " bytes";
}

ResultLimitExceeded ResultLimitExceeded::rowTooLarge(std::size_t limit) {
    return ResultLimitExceeded("result row exceeds max_row_size (" +
                               ResultLimits::describeSize(limit) + ")");
}

ResultLimitExceeded ResultLimitExceeded::memoryExhausted(std::size_t limit) {
    return ResultLimitExceeded("results held by all sessions would exceed result_memory_limit (" +
                               ResultLimits::describeSize(limit) + ")");
}

bool ResultReservation::hold(std::size_t bytes) {
    // Shrinking never fails and needs no limit check.
    if (bytes <= held_) {
        heldBytes -= held_ - bytes;
        held_ = bytes;
        return true;
    }
    std::size_t more = bytes - held_;
    std::size_t limit = sharedMemoryLimit.load();
    std::size_t before = heldBytes.load();
    // On failure compare_exchange_weak reloads before, so the limit test runs again against the
    // latest total; with limit 1000, total 900 and 200 more, it returns false and changes nothing.
    do {
        if (before + more > limit) return false;
    } while (!heldBytes.compare_exchange_weak(before, before + more));
    held_ = bytes;
    return true;
}

std::size_t ResultReservation::heldByAll() {
    return heldBytes.load();
}

} // namespace quillhaven
