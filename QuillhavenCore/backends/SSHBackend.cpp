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

constexpr SSHBackendError::Prefix sshPrefixes[] = {
    {Kind::connectionFailed, "SSH connection failed: "},
    {Kind::authenticationFailed, "SSH authentication failed: "},
    {Kind::commandFailed, "Command failed: "},
    {Kind::timeout, "Timeout: "},
    {Kind::sessionDead, "Session dead: "},
    {Kind::sqliteError, "SQLite error: "},
    {Kind::statementRefused, "Statement refused: "},
};

std::string wholeSeconds(double seconds) {
    return std::to_string(static_cast<long>(seconds));
}

// A connection id is shown the way it is stored everywhere: canonical upper case.
std::string shownId(const std::string& id) {
    return uuid::normalized(id).value_or(id);
}

} // namespace

SSHBackendError::SSHBackendError(Kind kind, const std::string& text)
    : KindedError(kind, text, sshPrefixes) {}

SSHCredentials SSHCredentials::stored(SSHAuthMethod method, std::string connectionId,
                                      SecretLoader load) {
    SSHCredentials c;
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
    return SSHCredentials{};
}

SSHBackend::SSHBackend(std::string hostname, std::uint16_t port, std::string username,
                       SSHCredentials credentials, std::string dbPath, double timeout,
                       bool readOnly, ShellPoolSettings pool)
    : PersistentShellBackend(
          "SSHBackend", timeout,
          {"Restarting remote sqlite3 shell", "Remote sqlite3 shell ready in %ldms"}, pool,
          automaticShells),
      hostname_(std::move(hostname)), port_(port), username_(std::move(username)),
      credentials_(std::move(credentials)), dbPath_(std::move(dbPath)), readOnly_(readOnly) {}

// The shells (and with the last of them the connection) stop with the base class.
SSHBackend::~SSHBackend() = default;

void SSHBackend::connect() {
    {
        std::lock_guard lock(sessionMutex_);
        session_.reset();
    }
    PersistentShellBackend::connect();
}

void SSHBackend::close() {
    PersistentShellBackend::close();
    std::lock_guard lock(sessionMutex_);
    session_.reset();
}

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
    if (!text::isValidUTF8(keyText)) {
        throw SSHBackendError(Kind::authenticationFailed, "SSH key data is not valid UTF-8");
    }
    // A key that cannot be read fails with the key reader's own error.
    SSHPrivateKey key = SSHPrivateKey::parse(keyText);
    if (key.type() == SSHPrivateKey::Type::other) {
        throw SSHBackendError(Kind::authenticationFailed,
                              "Unsupported SSH key type: " + key.typeName());
    }
    return SSHAuth::withKey(std::move(key));
}

std::shared_ptr<SSHSharedSession> SSHBackend::liveSession() {
    std::lock_guard lock(sessionMutex_);
    if (session_ && session_->isConnected()) return session_;
    if (hadSession_) logger().info("Reconnecting SSH session");
    session_.reset();
    logger().info("Establishing SSH connection: host=%s:%hu user=%s db=%s", hostname_,
                  static_cast<unsigned short>(port_), username_, dbPath_);
    auto start = Clock::now();
    SSHAuth auth = buildAuthMethod();

    Deadline deadline = Deadline::after(timeoutSeconds());
    std::unique_ptr<SSHSession> session;
    try {
        session = SSHSession::open({hostname_, port_, username_}, auth, deadline);
        // Asked once per connection, before its shells share it.
        auto version = session->run("sqlite3 -version", deadline);
        safeMode_ = version.exitStatus == 0 && sqliteshell::supportsSafeMode(version.out);
    } catch (const SSHClientError& e) {
        if (e.kind() == SSHClientError::Kind::timeout) {
            // The kind's prefix already says "SSH connection failed".
            throw SSHBackendError(Kind::connectionFailed,
                                  "timed out after " + wholeSeconds(timeoutSeconds()) + "s");
        }
        throw SSHBackendError(Kind::connectionFailed, e.what());
    }
    session_ = std::make_shared<SSHSharedSession>(std::move(session));
    hadSession_ = true;
    logger().info("SSH connection established in %ldms", millisecondsSince(start));
    return session_;
}

std::string SSHBackend::shellCommand(const std::string& dbPath, bool readOnly, bool safeMode) {
    // exec: the signal request reaches sqlite3 itself, the leader of the channel's group.
    std::string command = "exec sqlite3 ";
    if (safeMode) command += "-safe ";
    return command + text::shellQuote(sqliteshell::databaseURI(dbPath, readOnly));
}

std::unique_ptr<ShellTransport> SSHBackend::openShell() {
    auto session = liveSession();
    bool safeMode;
    {
        std::lock_guard lock(sessionMutex_);
        safeMode = safeMode_;
    }
    try {
        return SSHShellChannel::open(session, shellCommand(dbPath_, readOnly_, safeMode),
                                     Clock::now() +
                                         std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds())));
    } catch (const SSHClientError& e) {
        if (e.kind() == SSHClientError::Kind::refused) throw ShellRefused(e.what());
        throw SSHBackendError(Kind::connectionFailed,
                              std::string("Starting the remote shell: ") + e.what());
    }
}

void SSHBackend::logConnecting() const {
    logger().info("Starting remote sqlite3 shell: host=%s:%hu db=%s readonly=%d", hostname_,
                  static_cast<unsigned short>(port_), dbPath_, readOnly_ ? 1 : 0);
}

std::string SSHBackend::filterErrors(std::string_view errors) const {
    return sqliteshell::withoutLinePrefix(filterLines(errors));
}

std::string SSHBackend::startFailureText(const std::string& readError,
                                         const std::string& errors) const {
    // The remote shell's own words ("unable to open database ...", "sqlite3: command not
    // found") say more than a closed channel.
    return errors.empty() ? readError : errors;
}

void SSHBackend::fail(Failure kind, const std::string& text) const {
    throwAs<SSHBackendError>(kind, text);
}

} // namespace quillhaven
