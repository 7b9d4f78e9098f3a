#pragma once

#include "backends/PersistentShellBackend.h"
#include "backends/RemoteShellLaunch.h"
#include "backends/SSHSession.h"
#include "backends/SSHShellChannel.h"
#include "model/Connection.h"
#include "support/Error.h"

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
    statementRefused,     // "Statement refused: " + text: it would reach the shell as something
                          // other than SQL
    remoteStart           // the text alone: SSH worked, but sqlite3, the database file or the
                          // remote command did not (RemoteStartError says which)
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

// A pool of interactive remote `sqlite3` shells (PersistentShellBackend), each on an exec
// channel of one authenticated SSH connection that all of them share. The connection is
// opened with the first shell and opened again when it has died; a shell whose channel
// ended is started again on the next statement. Safe mode where the remote shell has it,
// read-only opening for a read-only connection, and a missing file is an error. Connecting
// and each statement are bounded by `timeout`. `remoteSqlite` names the sqlite3 to run on
// the server; empty: the one the login shell finds, else the one on the plain PATH. Log
// category "SSHBackend".
class SSHBackend : public PersistentShellBackend {
public:
    // A saved connection (a stored secret) or any target with a secret given directly (key
    // file bytes, the ssh-agent, a password).
    SSHBackend(std::string hostname, std::uint16_t port, std::string username,
               SSHCredentials credentials, std::string dbPath, double timeout,
               bool readOnly = false, ShellPoolSettings pool = {}, std::string remoteSqlite = {});

    // Shells kept when the settings name no number: one per channel, and sshd allows 10
    // channels per connection unless told otherwise (a server that allows fewer refuses
    // the next, and the pool stays at what it has).
    static constexpr std::size_t automaticShells = 10;
    ~SSHBackend() override;

    // Opens a new SSH connection for the shells it starts (those at work keep theirs).
    void connect() override;
    // Stops the shells and lets the SSH connection go with the last of them.
    void close() override;

    // What the latest shell start found on the server (which sqlite3, its version, -safe,
    // warnings); nothing before the first start.
    std::optional<RemoteShellFacts> remoteShell() const;
    std::optional<ShellReport> shellReport() const override;

protected:
    std::unique_ptr<ShellTransport> openShell() override;
    void logConnecting() const override;
    std::string filterErrors(std::string_view errors) const override;
    std::string startFailureText(const std::string& readError,
                                 const std::string& errors) const override;
    [[noreturn]] void fail(Failure kind, const std::string& text) const override;

private:
    // The live SSH connection, opened (again) when there is none.
    std::shared_ptr<SSHSharedSession> liveSession();
    SSHAuth buildAuthMethod() const;

    const std::string hostname_;
    const std::uint16_t port_;
    const std::string username_;
    const SSHCredentials credentials_;
    const std::string dbPath_;
    const bool readOnly_;
    const std::string remoteSqlite_;

    mutable std::mutex sessionMutex_; // held while the connection is looked at or opened
    std::shared_ptr<SSHSharedSession> session_;
    bool hadSession_ = false; // a connection was opened before: a new one is a reconnect
    std::optional<RemoteShellFacts> facts_; // under sessionMutex_
};

} // namespace quillhaven
