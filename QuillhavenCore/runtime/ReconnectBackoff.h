#pragma once

#include <chrono>

namespace quillhaven {

// How long to wait before each try to reach a server that went away: short at first, so a
// blip is over in a second, then doubling up to a ceiling, so a long outage costs the
// server one try every half minute.
class ReconnectBackoff {
public:
    static constexpr std::chrono::milliseconds defaultFirst{1000};
    static constexpr std::chrono::milliseconds defaultCeiling{30000};

    explicit ReconnectBackoff(std::chrono::milliseconds first = defaultFirst,
                              std::chrono::milliseconds ceiling = defaultCeiling)
        : first_(first), ceiling_(ceiling < first ? first : ceiling), next_(first_) {}

    // The wait before the next try; each call doubles the one after, up to the ceiling.
    std::chrono::milliseconds next() {
        auto delay = next_;
        next_ = next_ >= ceiling_ / 2 ? ceiling_ : next_ * 2;
        return delay;
    }
    // The server answered: the next outage starts from the first wait again.
    void reset() { next_ = first_; }

private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds ceiling_;
    std::chrono::milliseconds next_;
};

} // namespace quillhaven
