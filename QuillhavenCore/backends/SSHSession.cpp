/*
 * Wraps libssh for the SSH backend. `SSHSession::open` creates a non-blocking session, connects,
 * checks the host key against two known_hosts files (recording it on first contact) and
 * authenticates by password, key or agent. Between SSH_AGAIN retries it polls the socket until a
 * Deadline passes. `run()` executes one command on a new exec channel, writes its input, sends
 * EOF, collects stdout and stderr, and then waits for the exit status. Deadline turns seconds into
 * a steady-clock point that every wait loop checks. SSHPrivateKey and SSHAuth carry the
 * credentials into `open()`, and failures surface as SSHClientError with a kind.
 */
#include "backends/SSHSession.h"

#include "support/FileDescriptor.h"
#include "support/Paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quillhaven {
namespace {

using Kind = SSHClientError::Kind;

// libssh asks for a passphrase through this; keys are used without one, and declining here
// keeps OpenSSL from prompting on a terminal for an encrypted PEM key.
int refusePassphrase(const char*, char*, size_t, int, int, void*) {
    // Returning -1 declines the request, so an encrypted key fails to import instead of waiting
    // for input.
    return -1;
}

// libssh may report an empty string; the fallback then names the step that failed.
std::string errorText(ssh_session session, const char* fallback) {
    const char* text = ssh_get_error(session);
    return text && *text ? text : fallback;
}

// Frees a session on every early exit from open().
struct SessionGuard {
    ssh_session session;
    // Disconnects before freeing so the server sees an orderly close.
    ~SessionGuard() {
        if (!session) return;
        if (ssh_is_connected(session)) ssh_disconnect(session);
        ssh_free(session);
    }
};

// Used by `run()`, so the channel is closed and freed on return as well as on every throw.
struct ChannelGuard {
    ssh_channel channel;
    ~ChannelGuard() {
        if (!channel) return;
        if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
        ssh_channel_free(channel);
    }
};

} // namespace

// A denied request counts as the session limit only while the connection is still up; a dropped
// connection is reported as a plain channel error.
bool channelRefused(ssh_session_struct* session) {
    return ssh_get_error_code(session) == SSH_REQUEST_DENIED && ssh_is_connected(session);
}

std::string refusedText(ssh_session_struct* session) {
    return "The server refused to open another session channel on this connection (its limit "
           "of sessions per connection, MaxSessions in sshd_config): " +
           errorText(session, "open failed");
}

// Zero or negative seconds clamp to now, so `Deadline::after(-3)` has already passed.
Deadline Deadline::after(double seconds) {
    Deadline d;
    d.at_ = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    return d;
}

bool Deadline::passed() const {
    return std::chrono::steady_clock::now() >= at_;
}

// Milliseconds left, capped and never negative: 150 ms left with cap 20 gives 20, 7 left gives 7,
// and a passed deadline gives 0.
int Deadline::remainingMs(int cap) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    at_ - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    return left < cap ? static_cast<int>(left) : cap;
}

SSHPrivateKey SSHPrivateKey::parse(const std::string& text) {
    ssh_key raw = nullptr;
    // The whole key file text is imported. A null key despite SSH_OK is treated as failure too.
    if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, refusePassphrase, nullptr, &raw) !=
            SSH_OK ||
        !raw) {
        throw SSHClientError(Kind::key, "The private key could not be read: it is encrypted with a "
                                        "passphrase or not in a supported format");
    }
    SSHPrivateKey key;
    // `ssh_key_free` is the deleter, so copies of SSHPrivateKey share one libssh key, freed with
    // the last copy.
    key.key_.reset(raw, ssh_key_free);
    switch (ssh_key_type(raw)) {
    case SSH_KEYTYPE_ED25519:
        key.type_ = Type::ed25519;
        break;
    case SSH_KEYTYPE_RSA:
        key.type_ = Type::rsa;
        break;
    case SSH_KEYTYPE_ECDSA_P256:
        key.type_ = Type::ecdsaP256;
        break;
    case SSH_KEYTYPE_ECDSA_P384:
        key.type_ = Type::ecdsaP384;
        break;
    case SSH_KEYTYPE_ECDSA_P521:
        key.type_ = Type::ecdsaP521;
        break;
    default:
        key.type_ = Type::other;
        break;
    }
    return key;
}

std::string SSHPrivateKey::typeName() const {
    // `ssh_key_type_to_char` may give null, which becomes "unknown".
    const char* name = ssh_key_type_to_char(ssh_key_type(key_.get()));
    return name ? name : "unknown";
}

SSHAuth SSHAuth::withPassword(std::string password) {
    SSHAuth auth;
    auth.kind = Kind::password;
    auth.password = std::move(password);
    return auth;
}

SSHAuth SSHAuth::withKey(SSHPrivateKey key) {
    SSHAuth auth;
    auth.kind = Kind::key;
    // Shared so copies of SSHAuth refer to the same parsed key.
    auth.key = std::make_shared<SSHPrivateKey>(std::move(key));
    return auth;
}

SSHAuth SSHAuth::withAgent() {
    return SSHAuth{};
}

SSHKnownHosts SSHKnownHosts::current() {
    // The app's own file comes first and is where first-contact keys are written; the user's
    // `~/.ssh/known_hosts` is consulted as the second file.
    return {(paths::dataHome() / "quillhaven" / "known_hosts").string(),
            (paths::home() / ".ssh" / "known_hosts").string()};
}

std::unique_ptr<SSHSession> SSHSession::open(const SSHTarget& target, const SSHAuth& auth,
                                             const Deadline& deadline) {
    SessionGuard guard{ssh_new()};
    ssh_session s = guard.session;
    if (!s) throw SSHClientError(Kind::network, "Could not create an SSH session");

    SSHKnownHosts knownHosts = SSHKnownHosts::current();
    unsigned int port = target.port;
    bool processConfig = false;
    int noDelay = 1;
    // Rounded up by one second: 2500 ms left gives 2 + 1 = 3. libssh's own timeout thus never ends
    // before the deadline, which the loops enforce.
    long timeoutSeconds = deadline.remainingMs() / 1000 + 1;
    ssh_options_set(s, SSH_OPTIONS_HOST, target.hostname.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, target.username.c_str());
    // Never pick up ~/.ssh/config by accident: the saved connection says everything.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &noDelay);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.remembered.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.user.c_str());
    // Non-blocking, so connect and authentication return SSH_AGAIN and the loops below wait on the
    // socket against the deadline.
    ssh_set_blocking(s, 0);

    // From here the SSHSession destructor disconnects and frees `s` on every throw below.
    std::unique_ptr<SSHSession> session(new SSHSession(s));
    guard.session = nullptr; // owned by `session` from here on

    for (;;) {
        int rc = ssh_connect(s);
        if (rc == SSH_OK) break;
        if (rc != SSH_AGAIN) {
            throw SSHClientError(Kind::network,
                                 errorText(s, "Could not connect to the SSH server"));
        }
        // `waitForSocket` throws a timeout once the deadline has passed, which is what ends this
        // loop if the server never answers.
        session->waitForSocket(deadline, "Connecting");
    }

    switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
        break;
    // A recorded key that differs, or a key of another type recorded for the host, is refused.
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
        throw SSHClientError(
            Kind::hostKey,
            "The host key of " + target.hostname + ":" + std::to_string(target.port) +
                " has changed since it was first seen; refusing to connect, since someone "
                "may be intercepting the connection. If the server's key was changed on "
                "purpose, remove the old entry from " +
                knownHosts.remembered + " or " + knownHosts.user);
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
        // First contact: remember the key without asking.
        std::error_code ec;
        auto folder = std::filesystem::path(knownHosts.remembered).parent_path();
        // Errors creating the folder or setting it to owner-only (0700) go into `ec` and are not
        // raised.
        std::filesystem::create_directories(folder, ec);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
        ssh_session_update_known_hosts(s);
        break;
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        throw SSHClientError(Kind::hostKey,
                             errorText(s, "The server's host key could not be checked"));
    }

    // Retries the same method while it answers SSH_AUTH_AGAIN; any other non-success ends in a
    // throw.
    for (;;) {
        int rc = SSH_AUTH_ERROR;
        switch (auth.kind) {
        case SSHAuth::Kind::password:
            rc = ssh_userauth_password(s, nullptr, auth.password.c_str());
            break;
        case SSHAuth::Kind::key:
            rc = ssh_userauth_publickey(s, nullptr, auth.key->handle());
            break;
        case SSHAuth::Kind::agent:
            rc = ssh_userauth_agent(s, nullptr);
            break;
        }
        if (rc == SSH_AUTH_SUCCESS) break;
        if (rc == SSH_AUTH_AGAIN) {
            session->waitForSocket(deadline, "Authenticating");
            continue;
        }
        // An auth error after the connection has dropped is a network failure, not a rejected
        // credential.
        if (rc == SSH_AUTH_ERROR && !ssh_is_connected(s)) {
            throw SSHClientError(Kind::network,
                                 errorText(s, "The connection closed during authentication"));
        }
        const char* what = auth.kind == SSHAuth::Kind::password ? "the password"
                           : auth.kind == SSHAuth::Kind::key    ? "the private key"
                                                                : "any key of the ssh-agent";
        throw SSHClientError(Kind::authentication, std::string("The server did not accept ") +
                                                       what + " for user " + target.username);
    }
    return session;
}

SSHSession::~SSHSession() {
    disconnect();
    ssh_free(session_);
}

void SSHSession::disconnect() {
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
}

bool SSHSession::isConnected() {
    // `isConnected()` only trusts the live socket. A zero-timeout poll reports hangup or error; a
    // readable socket whose one-byte peek returns 0 means the peer closed cleanly. Pending data
    // leaves the session counted as live.
    if (!ssh_is_connected(session_)) return false;
    int fd = ssh_get_fd(session_);
    if (fd < 0) return false;
    // libssh learns of a closed transport only when it next reads; ask the socket instead.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (retryInterrupted([&] { return ::poll(&p, 1, 0); }) < 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) return false;
    if (p.revents & POLLIN) {
        char c;
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    }
    return true;
}

void SSHSession::waitForSocket(const Deadline& deadline, const char* what) {
    // Throws once the deadline has passed. Otherwise it waits at most 20 ms for the socket to
    // become readable, or sleeps up to 2 ms while libssh has no socket yet.
    if (deadline.passed()) {
        throw SSHClientError(Kind::timeout, std::string(what) + " took too long");
    }
    // A short cap keeps a pending write or a connect in progress moving without a busy loop.
    int wait = deadline.remainingMs(20);
    int fd = ssh_get_fd(session_);
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait > 2 ? 2 : wait));
        return;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, wait);
}

SSHSession::CommandOutput SSHSession::run(const std::string& command, const Deadline& deadline,
                                          std::string_view input) {
    ChannelGuard guard{ssh_channel_new(session_)};
    ssh_channel ch = guard.channel;
    if (!ch) throw SSHClientError(Kind::channel, errorText(session_, "Could not open a channel"));

    // Denial of the session request gets its own `refused` kind, with the sshd limit named in its
    // text.
    for (int rc; (rc = ssh_channel_open_session(ch)) != SSH_OK;) {
        if (rc != SSH_AGAIN) {
            if (channelRefused(session_))
                throw SSHClientError(Kind::refused, refusedText(session_));
            throw SSHClientError(Kind::channel, errorText(session_, "Could not open a channel"));
        }
        waitForSocket(deadline, "Opening a channel");
    }
    for (int rc; (rc = ssh_channel_request_exec(ch, command.c_str())) != SSH_OK;) {
        if (rc != SSH_AGAIN) {
            throw SSHClientError(Kind::channel,
                                 errorText(session_, "The server refused to run the command"));
        }
        waitForSocket(deadline, "Starting the command");
    }
    // The remote shell reads the whole script before it runs anything, so nothing needs
    // reading while the input is written.
    while (!input.empty()) {
        // Writes at most 64 KiB per call. A partial write drops only what was sent, and a
        // zero-byte write (window full) waits on the socket before retrying.
        int n = ssh_channel_write(
            ch, input.data(), static_cast<uint32_t>(std::min<std::size_t>(input.size(), 1 << 16)));
        if (n == SSH_ERROR) {
            throw SSHClientError(Kind::channel,
                                 errorText(session_, "Writing the command's input failed"));
        }
        input.remove_prefix(static_cast<std::size_t>(n));
        if (n == 0) waitForSocket(deadline, "Writing the command's input");
    }
    for (int rc; (rc = ssh_channel_send_eof(ch)) != SSH_OK;) {
        if (rc != SSH_AGAIN) {
            throw SSHClientError(Kind::channel,
                                 errorText(session_, "Writing the command's input failed"));
        }
        waitForSocket(deadline, "Writing the command's input");
    }

    CommandOutput result;
    char buffer[65536];
    for (;;) {
        bool got = false;
        // Stream 0 is stdout and 1 is stderr. Both are drained each round, and EOF is only checked
        // after a round that read nothing.
        for (int stream = 0; stream < 2; ++stream) {
            int n = ssh_channel_read_nonblocking(ch, buffer, sizeof buffer, stream);
            if (n > 0) {
                (stream ? result.err : result.out).append(buffer, static_cast<size_t>(n));
                got = true;
            } else if (n == SSH_ERROR) {
                throw SSHClientError(Kind::channel,
                                     errorText(session_, "Reading the command's output failed"));
            }
        }
        if (got) continue;
        if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) break;
        if (deadline.passed()) throw SSHClientError(Kind::timeout, "The command took too long");
        // Waits at most 100 ms for more data before the next round re-checks EOF and the deadline.
        if (ssh_channel_poll_timeout(ch, deadline.remainingMs(100), 0) == SSH_ERROR) {
            throw SSHClientError(Kind::channel,
                                 errorText(session_, "Reading the command's output failed"));
        }
    }
    // The exit status follows the end of output; a command killed by a signal has none.
    for (;;) {
        // -1 means no status yet. The loop ends when a status arrives, or when the channel closes
        // or the connection drops, which leaves -1.
        result.exitStatus = ssh_channel_get_exit_status(ch);
        if (result.exitStatus != -1 || ssh_channel_is_closed(ch) || !ssh_is_connected(session_))
            break;
        waitForSocket(deadline, "Waiting for the command's exit status");
    }
    return result;
}

} // namespace quillhaven
