/*
 * Implements the SSH side of the persistent-shell backend. It builds the authentication from the
 * configured credentials, then opens one SSH connection under `sessionMutex_` and reopens it when
 * it has died. Each pooled sqlite3 shell starts on its own exec channel of that shared connection.
 * After every shell start, what the launch learned about the remote sqlite3 is stored under the
 * same mutex, logged only when it differs from the previous start, and later added to
 * write-permission errors. SSH client and launch failures are turned into SSHBackendError kinds,
 * whose message prefixes come from the table below. `connect()` and `close()` drop the cached
 * connection, so the next shell opens a new one.
 */
#include "backends/SSHBackend.h"

#include "backends/SQLiteShellCommand.h"
#include "support/Elapsed.h"
#include "support/Text.h"
#include "support/UUID.h"

#include <chrono>

namespace quillhaven {
namespace {

using Kind = SSHBackendError::Kind;
using Clock = std::chrono::steady_clock;

// Each error kind and the text put before its message, handed to KindedError by the constructor.
// `remoteStart` has an empty prefix, so the launch's own explanation stands alone.
constexpr SSHBackendError::Prefix sshPrefixes[] = {
    {Kind::connectionFailed, "SSH connection failed: "},
    {Kind::authenticationFailed, "SSH authentication failed: "},
    {Kind::commandFailed, "Command failed: "},
    {Kind::timeout, "Timeout: "},
    {Kind::sessionDead, "Session dead: "},
    {Kind::sqliteError, "SQLite error: "},
    {Kind::statementRefused, "Statement refused: "},
    {Kind::remoteStart, ""},
};

// Truncates toward zero for the timeout message: 7.9 gives "7" and 0.5 gives "0".
std::string wholeSeconds(double seconds) {
    return std::to_string(static_cast<long>(seconds));
}

// A connection id is shown the way it is stored everywhere: canonical upper case.
std::string shownId(const std::string& id) {
    // When `normalized` yields nothing, such as for an id that is not a UUID, the id is shown
    // exactly as given.
    return uuid::normalized(id).value_or(id);
}

} // namespace

SSHBackendError::SSHBackendError(Kind kind, const std::string& text)
    : KindedError(kind, text, sshPrefixes) {}

SSHCredentials SSHCredentials::stored(SSHAuthMethod method, std::string connectionId,
                                      SecretLoader load) {
    SSHCredentials c;
    // Only the password method maps to the stored-password source; every other method is read as a
    // stored key.
    c.source_ = method == SSHAuthMethod::password ? Source::storedPassword : Source::storedKey;
    c.connectionId_ = std::move(connectionId);
    c.load_ = std::move(load);
    return c;
}

SSHCredentials SSHCredentials::password(std::string password) {
    SSHCredentials c;
    c.source_ = Source::password;
    c.secret_ = std::move(password);
    return c;
}

SSHCredentials SSHCredentials::privateKey(std::string keyFileBytes) {
    SSHCredentials c;
    c.source_ = Source::privateKey;
    c.secret_ = std::move(keyFileBytes);
    return c;
}

SSHCredentials SSHCredentials::agent() {
    // Default members: source agent, with no id, secret or loader.
    return SSHCredentials{};
}

SSHBackend::SSHBackend(std::string hostname, std::uint16_t port, std::string username,
                       SSHCredentials credentials, std::string dbPath, double timeout,
                       bool readOnly, ShellPoolSettings pool, std::string remoteSqlite)
    : PersistentShellBackend(
          "SSHBackend", timeout,
          {"Restarting remote sqlite3 shell", "Remote sqlite3 shell ready in %ldms"}, pool,
          automaticShells),
      hostname_(std::move(hostname)), port_(port), username_(std::move(username)),
      credentials_(std::move(credentials)), dbPath_(std::move(dbPath)), readOnly_(readOnly),
      remoteSqlite_(std::move(remoteSqlite)) {}

// The shells (and with the last of them the connection) stop with the base class.
SSHBackend::~SSHBackend() = default;

void SSHBackend::connect() {
    {
        std::lock_guard lock(sessionMutex_);
        // Only this backend's reference is released; the next `liveSession()` then sees no session
        // and opens a new connection.
        session_.reset();
    }
    // The lock is released first because `liveSession()` takes the same non-recursive mutex, so a
    // shell started from the base class here would otherwise block forever.
    PersistentShellBackend::connect();
}

void SSHBackend::close() {
    // Shells are stopped before the connection pointer is let go.
    PersistentShellBackend::close();
    std::lock_guard lock(sessionMutex_);
    session_.reset();
}

// Agent and plain-password credentials return at once. The stored and in-memory key sources fall
// out of the switch into the shared key checks below. Stored secrets are loaded on each call, so
// the loader runs every time a connection is opened.
SSHAuth SSHBackend::buildAuthMethod() const {
    std::string keyText;
    switch (credentials_.source()) {
    case SSHCredentials::Source::agent:
        return SSHAuth::withAgent();
    case SSHCredentials::Source::password:
        return SSHAuth::withPassword(credentials_.secret());
    case SSHCredentials::Source::storedPassword: {
        auto password = credentials_.loadStored();
        if (!password) {
            throw SSHBackendError(Kind::authenticationFailed,
                                  "No password found in Keychain for connection " +
                                      shownId(credentials_.connectionId()));
        }
        return SSHAuth::withPassword(*password);
    }
    case SSHCredentials::Source::storedKey: {
        auto key = credentials_.loadStored();
        if (!key) {
            throw SSHBackendError(Kind::authenticationFailed,
                                  "No SSH key found in Keychain for connection " +
                                      shownId(credentials_.connectionId()));
        }
        keyText = std::move(*key);
        break;
    }
    case SSHCredentials::Source::privateKey:
        keyText = credentials_.secret();
        break;
    }
    // Key text that is not UTF-8 is refused before it reaches the key reader.
    if (!text::isValidUTF8(keyText)) {
        throw SSHBackendError(Kind::authenticationFailed, "SSH key data is not valid UTF-8");
    }
    // A key that cannot be read fails with the key reader's own error.
    SSHPrivateKey key = SSHPrivateKey::parse(keyText);
    // A key that libssh reads but that is not ED25519, RSA or one of the three ECDSA curves is
    // refused, with its type named.
    if (key.type() == SSHPrivateKey::Type::other) {
        throw SSHBackendError(Kind::authenticationFailed,
                              "Unsupported SSH key type: " + key.typeName());
    }
    return SSHAuth::withKey(std::move(key));
}

// The whole check-and-open runs under `sessionMutex_`. Shells starting at the same time therefore
// wait for, and then share, a single new connection instead of each opening one.
std::shared_ptr<SSHSharedSession> SSHBackend::liveSession() {
    std::lock_guard lock(sessionMutex_);
    if (session_ && session_->isConnected()) return session_;
    // `hadSession_` only changes the log line: a second or later opening is reported as a
    // reconnect.
    if (hadSession_) logger().info("Reconnecting SSH session");
    session_.reset();
    logger().info("Establishing SSH connection: host=%s:%hu user=%s db=%s", hostname_,
                  static_cast<unsigned short>(port_), username_, dbPath_);
    auto start = Clock::now();
    // Auth is built before the deadline is taken, so loading a stored secret does not count
    // against the timeout.
    SSHAuth auth = buildAuthMethod();

    Deadline deadline = Deadline::after(timeoutSeconds());
    std::unique_ptr<SSHSession> session;
    try {
        session = SSHSession::open({hostname_, port_, username_}, auth, deadline);
    } catch (const SSHClientError& e) {
        // A timeout is rewritten with the configured seconds, e.g. "timed out after 15s"; every
        // other client error keeps its own text.
        if (e.kind() == SSHClientError::Kind::timeout) {
            // The kind's prefix already says "SSH connection failed".
            throw SSHBackendError(Kind::connectionFailed,
                                  "timed out after " + wholeSeconds(timeoutSeconds()) + "s");
        }
        throw SSHBackendError(Kind::connectionFailed, e.what());
    }
    // The session's ownership moves into the shared wrapper that the channels are opened on.
    session_ = std::make_shared<SSHSharedSession>(std::move(session));
    hadSession_ = true;
    logger().info("SSH connection established in %ldms", millisecondsSince(start));
    return session_;
}

// Returns a copy taken under the lock, so callers never read `facts_` while a shell start is
// replacing it.
std::optional<RemoteShellFacts> SSHBackend::remoteShell() const {
    std::lock_guard lock(sessionMutex_);
    return facts_;
}

std::optional<ShellReport> SSHBackend::shellReport() const {
    auto facts = remoteShell();
    if (!facts) return std::nullopt;
    // Warnings start empty and receive up to two entries, safety first, then write.
    ShellReport report{facts->sqlitePath, facts->version, facts->safeMode, {}};
    if (auto warning = facts->safetyWarning()) report.warnings.push_back(*warning);
    if (auto warning = facts->writeWarning()) report.warnings.push_back(*warning);
    return report;
}

std::unique_ptr<ShellTransport> SSHBackend::openShell() {
    auto session = liveSession();
    // Same seconds-to-time-point conversion as `Deadline::after`, but without clamping a negative
    // timeout.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeoutSeconds()));
    // One channel per shell and nothing else: a server that allows a single session per
    // connection must never see a second one asked for while the first starts.
    RemoteShellLaunch launch(hostname_, remoteSqlite_, dbPath_, readOnly_);
    std::unique_ptr<ShellTransport> channel;
    try {
        channel = SSHShellChannel::open(session, launch.command(), deadline);
    } catch (const SSHClientError& e) {
        // A refused channel leaves as its own exception type, kept apart from connection failures.
        if (e.kind() == SSHClientError::Kind::refused) throw ShellRefused(e.what());
        throw SSHBackendError(Kind::connectionFailed,
                              std::string("Starting the remote shell: ") + e.what());
    }
    RemoteShellLaunch::Started started;
    try {
        started = launch.await(std::move(channel), deadline);
    } catch (const RemoteStartError& e) {
        // A launch failure keeps its text under the prefix-less `remoteStart` kind; any other
        // Error while awaiting the shell is reported as a timeout.
        throw SSHBackendError(Kind::remoteStart, e.what());
    } catch (const Error& e) {
        throw SSHBackendError(Kind::timeout, e.what());
    }
    const auto& facts = started.facts;
    bool changed;
    {
        std::lock_guard lock(sessionMutex_);
        // On the first start `facts_` is empty, so `changed` is true. Later it is true only when
        // path, version, safe mode or write warning differ.
        changed = !facts_ || facts_->sqlitePath != facts.sqlitePath ||
                  facts_->version != facts.version || facts_->safeMode != facts.safeMode ||
                  facts_->writeWarning() != facts.writeWarning();
        // Replaced even when unchanged, so `facts_` always reflects the latest start.
        facts_ = facts;
    }
    if (changed) {
        // Said once per finding, not for every shell of the pool.
        logger().info("Remote sqlite3: path=%s version=%s safe=%d", facts.sqlitePath,
                      facts.version.empty() ? std::string("unknown") : facts.version,
                      facts.safeMode ? 1 : 0);
        if (auto warning = facts.safetyWarning()) logger().error("Warning: %s", *warning);
        if (auto warning = facts.writeWarning()) logger().error("Warning: %s", *warning);
    }
    return std::move(started.transport);
}

void SSHBackend::logConnecting() const {
    logger().info("Starting remote sqlite3 shell: host=%s:%hu db=%s readonly=%d", hostname_,
                  static_cast<unsigned short>(port_), dbPath_, readOnly_ ? 1 : 0);
}

// After line filtering and prefix stripping, the write warning is appended only for the two
// messages SQLite gives for write or open failures, and only once a shell start has recorded
// facts.
std::string SSHBackend::filterErrors(std::string_view errors) const {
    std::string text = sqliteshell::withoutLinePrefix(filterLines(errors));
    // SQLite blames the database when it is the folder (no journal can be made there) or
    // the file's permissions that stop a write: say which.
    if (text.find("attempt to write a readonly database") != std::string::npos ||
        text.find("unable to open database file") != std::string::npos) {
        std::lock_guard lock(sessionMutex_);
        if (facts_)
            if (auto warning = facts_->writeWarning()) text += " (" + *warning + ")";
    }
    return text;
}

// Example: with errors "sqlite3: command not found" and readError "channel closed", the errors
// text is returned. With no errors, the read error is returned.
std::string SSHBackend::startFailureText(const std::string& readError,
                                         const std::string& errors) const {
    // The remote shell's own words ("unable to open database ...", "sqlite3: command not
    // found") say more than a closed channel.
    return errors.empty() ? readError : errors;
}

// Hands the failure kind and text to `throwAs` with SSHBackendError as the type; declared
// noreturn, so it never returns to the caller.
void SSHBackend::fail(Failure kind, const std::string& text) const {
    throwAs<SSHBackendError>(kind, text);
}

} // namespace quillhaven
