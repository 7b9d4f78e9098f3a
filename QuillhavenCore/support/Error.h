#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quillhaven {

// Base of every component's error type. what() is the description a user or a
// PostgreSQL client sees: the component's fixed prefix followed by the case's text.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error type with several cases, each with its own fixed prefix: kind() is the case,
// text() what follows the prefix in what(). A type lists every case with its prefix once.
template <class K> class KindedError : public Error {
public:
    using Kind = K;
    struct Prefix {
        K kind;
        const char* text;
    };

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

protected:
    template <std::size_t N>
    KindedError(K kind, const std::string& text, const Prefix (&prefixes)[N])
        : Error(prefixOf(kind, prefixes) + text), kind_(kind), text_(text) {}

private:
    template <std::size_t N> static std::string prefixOf(K kind, const Prefix (&prefixes)[N]) {
        for (const auto& prefix : prefixes)
            if (prefix.kind == kind) return prefix.text;
        return {};
    }

    K kind_;
    std::string text_;
};

} // namespace quillhaven
