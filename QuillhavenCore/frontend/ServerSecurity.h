#pragma once

// Where a server listens, who may connect and how much a client may ask of it: the
// addresses, the password (SCRAM-SHA-256), the TLS certificate, and the per-client limits.

#include "frontend/ScramAuthenticator.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace quillhaven {

inline constexpr std::uint32_t defaultMaxMessageSize = 64u << 20;
inline constexpr std::chrono::milliseconds defaultReadTimeout{60'000};
inline constexpr std::size_t defaultMaxClients = 64;
inline constexpr std::chrono::milliseconds defaultIdleInTransactionTimeout{30'000};

struct ProxyServerOptions {
    // Numeric IPv4 or IPv6 addresses (or "localhost"); empty: 127.0.0.1 and ::1 only.
    std::vector<std::string> listenAddresses;
    // When present every client must give it; required when an address is not loopback.
    std::optional<std::string> password;
    // Both set: TLS is offered to clients that ask for it.
    std::string tlsCertificatePath;
    std::string tlsKeyPath;
    std::uint32_t maxMessageSize = defaultMaxMessageSize;
    // How long a started message (or the startup exchange) may take to arrive whole, and
    // how long a client may take nothing of an answer before it counts as gone.
    std::chrono::milliseconds readTimeout = defaultReadTimeout;
    std::size_t maxClients = defaultMaxClients;
    // How long a session may sit inside a transaction without sending anything before it
    // is ended (and the transaction rolled back); zero: no limit.
    std::chrono::milliseconds idleInTransactionTimeout = defaultIdleInTransactionTimeout;
};

// True for 127.0.0.0/8, ::1, IPv4-mapped loopback and "localhost".
bool isLoopbackAddress(const std::string& address);

// A server certificate and key loaded once and shared by the sessions.
class TlsContext {
public:
    // Throws std::runtime_error naming the file and OpenSSL's reason.
    static std::shared_ptr<TlsContext> load(const std::string& certificatePath,
                                            const std::string& keyPath);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return context_; }

private:
    explicit TlsContext(SSL_CTX* context) : context_(context) {}
    SSL_CTX* context_;
};

class CancelRegistry;
class SessionHub;

// What the server hands every session.
struct SessionSettings {
    std::uint32_t maxMessageSize = defaultMaxMessageSize;
    std::chrono::milliseconds readTimeout = defaultReadTimeout;
    std::chrono::milliseconds idleInTransactionTimeout = defaultIdleInTransactionTimeout;
    std::shared_ptr<const ScramVerifier> verifier; // absent: no password asked
    std::shared_ptr<TlsContext> tls;               // absent: SSL requests are refused
    bool tooManyClients = false;             // answer the startup with "too many clients" and end
    std::shared_ptr<CancelRegistry> cancels; // absent: CancelRequests are ignored
    // The server's sessions as they see one another; absent: each stands alone.
    std::shared_ptr<SessionHub> hub;
};

// The last OpenSSL error queued on this thread, as text ("unknown error" when none).
std::string openSSLErrorText();

} // namespace quillhaven
