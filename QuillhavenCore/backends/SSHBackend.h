#pragma once

#include "backends/SSHSession.h"
#include "model/Backend.h"
#include "model/Connection.h"
#include "support/Error.h"
#include "support/Logger.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillhaven {

enum class SSHBackendErrorKind {
    connectionFailed,     // "SSH connection failed: " + text
    authenticationFailed, // "SSH authentication failed: " + text
    commandFailed,        // "Command failed: " + text
    timeout,              // "Timeout: " + text
    sessionDead,          // "Session dead: " + text
    sqliteError,          // "SQLite error: " + text
    statementRefused      // "Statement refused: " + text: it would reach the shell as something
                          // other than SQL
};

class SSHBackendError : public KindedError<SSHBackendErrorKind> {
public:
    SSHBackendError(Kind kind, const std::string& text);
};

// Where an SSHBackend finds its secret when it connects.
class SSHCredentials {
public:
    enum class Source { storedPassword, storedKey, password, privateKey, agent };

    // A saved connection's password or private key. Whoever builds the backend hands in
    // `load`, which reads the secret from the store; it runs when the backend connects, on
    // that thread, and answers nothing when there is no such secret.
    using SecretLoader = std::function<std::optional<std::string>()>;
    static SSHCredentials stored(SSHAuthMethod method, std::string connectionId, SecretLoader load);
    // A secret that does not come from the store (ad-hoc targets of the command line).
    static SSHCredentials password(std::string password);
    static SSHCredentials privateKey(std::string keyFileBytes);
    static SSHCredentials agent();

    Source source() const { return source_; }
    const std::string& connectionId() const { return connectionId_; }
    const std::string& secret() const { return secret_; }
    // The stored secret, or nothing when the store has none.
    std::optional<std::string> loadStored() const { return load_ ? load_() : std::nullopt; }

private:
    Source source_ = Source::agent;
    std::string connectionId_;
    std::string secret_;
    SecretLoader load_;
};

// Runs every statement as one remote `sqlite3 -json` on its own exec channel of one
// authenticated SSH connection. Every operation holds the backend's mutex for its whole run
// and does its SSH work on the calling thread, bounded by `timeout` (5 seconds for close).
class SSHBackend : public Backend {
public:
    // A saved connection (a stored secret) or any target with a secret given directly (key
    // file bytes, the ssh-agent, a password).
    SSHBackend(std::string hostname, std::uint16_t port, std::string username,
               SSHCredentials credentials, std::string dbPath, double timeout,
               bool readOnly = false);
    ~SSHBackend() override;

    void connect() override;
    std::optional<QueryResult> execute(const std::string& sql) override;
    void close() override;
    bool isAlive() override;
    // Each statement runs in a shell of its own, so no transaction can span two: BEGIN,
    // COMMIT and ROLLBACK alone are answered without running, as autocommit.
    std::unique_ptr<BackendSession> openSession() override;

private:
    void connectLocked();
    std::optional<QueryResult> executeLocked(const std::string& sql);
    void closeLocked();
    SSHAuth buildAuthMethod() const;
    std::string statementCommand(const std::string& body) const;

    const std::string hostname_;
    const std::uint16_t port_;
    const std::string username_;
    const SSHCredentials credentials_;
    const std::string dbPath_;
    const double timeout_;
    const bool readOnly_;

    std::mutex mutex_;
    std::unique_ptr<SSHSession> session_;
    std::optional<SSHAuth> cachedAuth_;
    bool connected_ = false;
    bool safeMode_ = false; // the remote sqlite3 understands -safe
    Logger logger_{"SSHBackend"};
};

} // namespace quillhaven
