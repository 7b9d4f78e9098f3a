#pragma once

// Server side of SCRAM-SHA-256 password authentication as PostgreSQL speaks it (RFC 5802 and
// RFC 7677, without channel binding). The password itself is kept only as its stored and
// server keys, derived once per server with a random salt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillhaven {

struct ScramVerifier {
    std::string salt; // raw bytes
    int iterations = 4096;
    std::string storedKey; // SHA-256(HMAC(SaltedPassword, "Client Key"))
    std::string serverKey; // HMAC(SaltedPassword, "Server Key")

    // A fresh random salt; throws std::runtime_error when the crypto library fails.
    static ScramVerifier fromPassword(std::string_view password, int iterations = 4096);
    static ScramVerifier fromPassword(std::string_view password, std::string salt, int iterations);
};

// One exchange: the client's first message, then its final message. Each step answers the
// text to send back, or nothing when the client's message is malformed or (final step)
// its proof is wrong.
class ScramAuthenticator {
public:
    explicit ScramAuthenticator(const ScramVerifier& verifier, std::string serverNonce = {});

    static constexpr const char* mechanism = "SCRAM-SHA-256";

    // client-first-message ("n,,n=,r=NONCE") -> server-first-message ("r=...,s=...,i=...").
    std::optional<std::string> receiveClientFirst(std::string_view message);
    // client-final-message ("c=biws,r=...,p=PROOF") -> server-final-message ("v=SIGNATURE").
    std::optional<std::string> receiveClientFinal(std::string_view message);

private:
    const ScramVerifier& verifier_;
    std::string serverNonce_;
    std::string gs2Header_;
    std::string clientFirstBare_;
    std::string serverFirst_;
    std::string nonce_;
};

// Equal length and content, in time independent of where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

} // namespace quillhaven
