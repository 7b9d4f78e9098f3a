/*
 * Runs the server side of a SCRAM-SHA-256 exchange and derives the verifier it checks against.
 * fromPassword turns a password into a salt, an iteration count and two keys, and a
 * ScramAuthenticator then answers the client's first message with its combined nonce, salt and
 * count. It answers the final message with the server signature once the proof checks out. The
 * authenticator keeps the gs2 header, the client-first-bare text and its own server-first message
 * between the two steps, since both the binding check and the signed AuthMessage need them.
 */
#include "frontend/ScramAuthenticator.h"

#include "support/Base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdexcept>
#include <vector>

namespace quillhaven {
namespace {

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    // RAND_bytes takes an int length, so count must fit in one; any failure throws rather than
    // returning weak bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("random source failed");
    return bytes;
}

std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length))
        throw std::runtime_error("HMAC failed");
    // For SHA-256 the length is 32, so every key and signature built here is 32 bytes.
    return {reinterpret_cast<char*>(out), length};
}

std::string sha256(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return {reinterpret_cast<char*>(out), sizeof out};
}

// The value of attribute `name` ("r" in "r=abc") at the start of `part`.
std::optional<std::string_view> attribute(std::string_view part, char name) {
    // "r=abc" gives "abc", "r=" gives an empty view, and "r" or "x=abc" give nothing.
    if (part.size() < 2 || part[0] != name || part[1] != '=') return std::nullopt;
    return part.substr(2);
}

// Splits at commas.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        // Empty fields are kept, so "a,,b" gives "a", "", "b" and an empty text gives one empty
        // field.
        out.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

bool isPrintableNonce(std::string_view nonce) {
    if (nonce.empty()) return false;
    for (unsigned char c : nonce)
        if (c < 0x21 || c > 0x7E || c == ',') return false;
    return true;
}

} // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ScramVerifier ScramVerifier::fromPassword(std::string_view password, int iterations) {
    // A 16-byte salt, drawn fresh on each call, so two verifiers for the same password differ.
    return fromPassword(password, randomBytes(16), iterations);
}

ScramVerifier ScramVerifier::fromPassword(std::string_view password, std::string salt,
                                          int iterations) {
    unsigned char salted[SHA256_DIGEST_LENGTH];
    // PBKDF2-HMAC-SHA256 with a 32-byte output is SCRAM's SaltedPassword.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof salted,
                          salted) != 1)
        throw std::runtime_error("PBKDF2 failed");
    std::string saltedPassword(reinterpret_cast<char*>(salted), sizeof salted);
    // Both copies of SaltedPassword are wiped once the two keys have been derived from it.
    OPENSSL_cleanse(salted, sizeof salted);
    ScramVerifier verifier;
    verifier.salt = std::move(salt);
    verifier.iterations = iterations;
    verifier.storedKey = sha256(hmac(saltedPassword, "Client Key"));
    verifier.serverKey = hmac(saltedPassword, "Server Key");
    OPENSSL_cleanse(saltedPassword.data(), saltedPassword.size());
    return verifier;
}

// verifier_ is held by reference, so the verifier must outlive this authenticator.
ScramAuthenticator::ScramAuthenticator(const ScramVerifier& verifier, std::string serverNonce)
    : verifier_(verifier), serverNonce_(std::move(serverNonce)) {
    // 18 random bytes encode to exactly 24 base64 characters, with no padding.
    if (serverNonce_.empty()) serverNonce_ = base64::encode(randomBytes(18));
}

std::optional<std::string> ScramAuthenticator::receiveClientFirst(std::string_view message) {
    // gs2-header: "n,," (no channel binding) or "y,," (client could bind, thinks we cannot).
    // "p=..." asks for channel binding, which is not offered; an authzid is not supported.
    if (message.size() < 3 || (message[0] != 'n' && message[0] != 'y') || message[1] != ',' ||
        message[2] != ',')
        return std::nullopt;
    gs2Header_ = std::string(message.substr(0, 3));
    clientFirstBare_ = std::string(message.substr(3));
    auto parts = fields(clientFirstBare_);
    // n=USER (libpq sends it empty: the startup packet names the user), r=NONCE, extensions.
    if (parts.size() < 2 || !attribute(parts[0], 'n')) return std::nullopt;
    auto clientNonce = attribute(parts[1], 'r');
    if (!clientNonce || !isPrintableNonce(*clientNonce)) return std::nullopt;
    // The client's nonce comes first, so receiveClientFinal can demand the client echo this whole
    // string.
    nonce_ = std::string(*clientNonce) + serverNonce_;
    serverFirst_ = "r=" + nonce_ + ",s=" + base64::encode(verifier_.salt) +
                   ",i=" + std::to_string(verifier_.iterations);
    return serverFirst_;
}

std::optional<std::string> ScramAuthenticator::receiveClientFinal(std::string_view message) {
    // A final message that arrives before a successful first step is refused.
    if (serverFirst_.empty()) return std::nullopt;
    // The proof is the last attribute, and rfind finds it even if an earlier attribute contains
    // ",p=".
    auto proofAt = message.rfind(",p=");
    if (proofAt == std::string_view::npos) return std::nullopt;
    std::string_view withoutProof = message.substr(0, proofAt);
    auto parts = fields(withoutProof);
    if (parts.size() < 2) return std::nullopt;
    auto binding = attribute(parts[0], 'c');
    auto nonce = attribute(parts[1], 'r');
    if (!binding || !nonce) return std::nullopt;
    auto bindingBytes = base64::decode(*binding);
    // The c= value must decode to the same gs2 header received in the first message.
    if (!bindingBytes || *bindingBytes != gs2Header_) return std::nullopt;
    if (!constantTimeEqual(*nonce, nonce_)) return std::nullopt;
    auto proof = base64::decode(message.substr(proofAt + 3));
    if (!proof || proof->size() != verifier_.storedKey.size()) return std::nullopt;

    // AuthMessage is client-first-bare, server-first and client-final-without-proof, joined by
    // commas.
    std::string authMessage =
        clientFirstBare_ + "," + serverFirst_ + "," + std::string(withoutProof);
    std::string clientSignature = hmac(verifier_.storedKey, authMessage);
    std::string clientKey(proof->size(), '\0');
    for (std::size_t i = 0; i < clientKey.size(); ++i)
        clientKey[i] = static_cast<char>((*proof)[i] ^ clientSignature[i]);
    if (!constantTimeEqual(sha256(clientKey), verifier_.storedKey)) return std::nullopt;
    return "v=" + base64::encode(hmac(verifier_.serverKey, authMessage));
}

} // namespace quillhaven
