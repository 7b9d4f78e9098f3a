#include "frontend/ClientConnection.h"

#include "frontend/CancelRegistry.h"
#include "frontend/PGMessage.h"
#include "model/SessionBackend.h"
#include "support/Elapsed.h"
#include "support/FileDescriptor.h"
#include "support/Text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <random>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace quillhaven {
namespace {

constexpr std::uint32_t sslRequestCode = 80877103;
constexpr std::uint32_t cancelRequestCode = 80877102;
constexpr std::uint32_t gssEncRequestCode = 80877104;
// Longer startup packets are refused, as PostgreSQL does: no client sends them, and reading
// one would mean holding that much memory for a stranger.
constexpr std::uint32_t maxStartupLength = 10000;
// SASL messages are a few hundred bytes; PostgreSQL allows authentication tokens this long.
constexpr std::size_t maxAuthLength = 65535;

std::string systemText(int error) {
    return std::generic_category().message(error);
}

std::uint32_t get32(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// Now as pg_stat_activity shows its times, in UTC.
std::string timestampNow() {
    auto now = std::chrono::system_clock::now();
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%06lld+00", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(micros % 1000000));
    return out;
}

std::int32_t randomSecretKey() {
    std::uint32_t key = 0;
    if (getrandom(&key, sizeof key, 0) != sizeof key) key = std::random_device{}();
    return static_cast<std::int32_t>(key);
}

} // namespace

ClientConnection::ClientConnection(int socketFD, std::shared_ptr<Backend> backend, bool readOnly,
                                   QueryLogCallback queryLogCallback, StatementHooks hooks,
                                   SessionSettings settings)
    : socketFD_(socketFD), backend_(std::move(backend)),
      queryLogCallback_(std::move(queryLogCallback)), readOnly_(readOnly), hooks_(std::move(hooks)),
      settings_(std::move(settings)) {
    if (backend_) session_ = backend_->openSession();
    if (session_) lookups_ = std::make_shared<SessionBackend>(*backend_, *session_);
}

ClientConnection::~ClientConnection() {
    closeSocket();
    unregisterCancel();
    lookups_.reset();
    session_.reset(); // an open transaction is rolled back before the shell is reused
}

void ClientConnection::closeSocket() {
    std::lock_guard lock(socketMutex_);
    if (socketClosed_) return;
    socketClosed_ = true;
    if (ssl_) {
        SSL_shutdown(ssl_); // best effort close_notify; the peer may be gone
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ::close(socketFD_);
}

void ClientConnection::shutdownSocket() {
    std::lock_guard lock(socketMutex_);
    if (!socketClosed_) ::shutdown(socketFD_, SHUT_RDWR);
}

// ---- socket ----

long ClientConnection::receiveSome(char* buffer, std::size_t count) {
    if (!ssl_) return ::recv(socketFD_, buffer, count, 0);
    std::size_t got = 0;
    int result = SSL_read_ex(ssl_, buffer, count, &got);
    if (result == 1) return static_cast<long>(got);
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_SYSCALL && errno == 0) return 0; // closed without close_notify
    if (error != SSL_ERROR_SYSCALL) errno = EPROTO;
    return -1;
}

std::optional<std::string> ClientConnection::peekReceived(std::size_t count) {
    if (ssl_) return std::nullopt;
    std::string bytes(count, '\0');
    long got = ::recv(socketFD_, bytes.data(), count, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

long ClientConnection::sendSome(const char* bytes, std::size_t count) {
    if (!ssl_) return ::send(socketFD_, bytes, count, MSG_NOSIGNAL);
    std::size_t sent = 0;
    int result = SSL_write_ex(ssl_, bytes, count, &sent);
    if (result == 1) return static_cast<long>(sent);
    if (SSL_get_error(ssl_, result) != SSL_ERROR_SYSCALL || errno == 0) errno = EPIPE;
    return -1;
}

void ClientConnection::waitReadable() {
    if (!readDeadline_ || (ssl_ && SSL_pending(ssl_) > 0)) return;
    pollfd watched{socketFD_, POLLIN, 0};
    int n = retryInterrupted([&] {
        // Rounded up: a deadline less than a millisecond away has not passed yet.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*readDeadline_ -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        return ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    });
    if (n < 0) throw PGMessageError::readFailed(systemText(errno));
    if (n == 0) throw PGMessageError::readFailed(systemText(ETIMEDOUT));
}

std::string ClientConnection::readMessageBody() {
    std::string bytes = readExact(4);
    std::uint32_t length = 0;
    for (unsigned char c : bytes) length = (length << 8) | c;
    if (length < 4) throw PGMessageError::invalidMessageLength(length);
    if (length - 4 > settings_.maxMessageSize) {
        logger_.info("Message of %u bytes refused, the limit is %u bytes", length - 4,
                     settings_.maxMessageSize);
        try {
            sendFatal("54000", "invalid message length");
        } catch (const std::exception&) {
        }
        throw PGMessageError::invalidMessageLength(length);
    }
    return readExact(length - 4);
}

std::string ClientConnection::readExact(std::size_t count) {
    flushBeforeReading();
    std::string buffer;
    // Grow with what actually arrives, so an announced length costs nothing until sent.
    buffer.resize(std::min<std::size_t>(count, 64 * 1024));
    std::size_t filled = 0;
    while (filled < count) {
        if (filled == buffer.size()) buffer.resize(std::min(count, buffer.size() * 2));
        waitReadable();
        long n = retryInterrupted(
            [&] { return receiveSome(buffer.data() + filled, buffer.size() - filled); });
        if (n < 0) throw PGMessageError::readFailed(systemText(errno));
        if (n == 0) throw PGMessageError::connectionClosed();
        filled += static_cast<std::size_t>(n);
    }
    return buffer;
}

void ClientConnection::writeRaw(std::string_view bytes) {
    // Small messages wait until the session would block reading, so that an answer goes
    // out in one send and wakes its client once; large ones go at once, without a copy.
    constexpr std::size_t held = 8 * 1024;
    if (bytes.size() >= held) {
        flushOutput();
        return sendAll(bytes);
    }
    output_.append(bytes);
    if (output_.size() >= held) flushOutput();
}

void ClientConnection::flushOutput() {
    if (output_.empty()) return;
    std::string bytes = std::exchange(output_, {});
    sendAll(bytes);
}

void ClientConnection::flushBeforeReading() {
    if (output_.empty()) return;
    // A client that has already sent its next message (a pipeline) gets the answers to
    // all of them together.
    if (ssl_ && SSL_pending(ssl_) > 0) return;
    pollfd watched{socketFD_, POLLIN, 0};
    if (::poll(&watched, 1, 0) > 0 && watched.revents == POLLIN) return;
    flushOutput();
}

void ClientConnection::sendAll(std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL: a vanished client is an error here, never a SIGPIPE for the process.
        long n = retryInterrupted(
            [&] { return sendSome(bytes.data() + written, bytes.size() - written); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw PGMessageError::writeFailed("the client took nothing for " +
                                              std::to_string(settings_.readTimeout.count() / 1000) +
                                              " s");
        if (n < 0) throw PGMessageError::writeFailed(systemText(errno));
        if (n == 0) throw PGMessageError::connectionClosed();
        written += static_cast<std::size_t>(n);
    }
}

// ---- startup ----

ClientConnection::StartupMessage ClientConnection::readStartupMessage() {
    std::uint32_t length = get32(readExact(4), 0);
    if (length < 8) throw PGMessageError::startupMessageTooShort(length);
    if (length > maxStartupLength) throw PGMessageError::invalidMessageLength(length);
    std::string body = readExact(length - 4);

    StartupMessage message;
    message.version = get32(body, 0);
    if (message.version == cancelRequestCode && body.size() >= 12) {
        message.cancelProcess = static_cast<std::int32_t>(get32(body, 4));
        message.cancelKey = static_cast<std::int32_t>(get32(body, 8));
        return message;
    }
    std::size_t offset = 4;
    while (offset < body.size()) {
        auto name = PGMessage::readCString(body, offset);
        if (!name || name->empty()) break;
        offset += name->size() + 1;
        auto value = PGMessage::readCString(body, offset);
        if (!value) break;
        offset += value->size() + 1;
        message.parameters[*name] = *value;
    }
    return message;
}

void ClientConnection::sendFatal(const std::string& code, const std::string& message) {
    writeRaw(PGMessage::buildMessage('E', PGMessage::buildErrorResponse("FATAL", message, code)));
}

void ClientConnection::startTls() {
    flushOutput(); // the "S" goes out in the clear, before the handshake
    SSL* ssl = SSL_new(settings_.tls->get());
    if (!ssl || SSL_set_fd(ssl, socketFD_) != 1) {
        if (ssl) SSL_free(ssl);
        throw PGMessageError::readFailed("TLS setup failed: " + openSSLErrorText());
    }
    for (;;) {
        ERR_clear_error();
        int result = SSL_accept(ssl);
        if (result == 1) break;
        int error = SSL_get_error(ssl, result);
        // The handshake is bound by the startup deadline like every other startup read.
        if (error == SSL_ERROR_WANT_READ) {
            waitReadable();
            continue;
        }
        std::string reason =
            error == SSL_ERROR_SYSCALL && errno == 0 ? "connection closed" : openSSLErrorText();
        SSL_free(ssl);
        throw PGMessageError::readFailed("TLS handshake failed: " + reason);
    }
    std::lock_guard lock(socketMutex_);
    ssl_ = ssl;
}

std::pair<char, std::string> ClientConnection::readAuthMessage(std::size_t maxPayload) {
    char type = readExact(1)[0];
    std::uint32_t length = get32(readExact(4), 0);
    if (length < 4 || length - 4 > maxPayload) throw PGMessageError::invalidMessageLength(length);
    return {type, readExact(length - 4)};
}

void ClientConnection::authenticate(const std::string& user) {
    auto refuse = [&] {
        logger_.info("Password authentication failed for user %s", user);
        sendFatal("28P01", "password authentication failed for user \"" + user + "\"");
        throw PGMessageError::readFailed("password authentication failed");
    };
    auto authentication = [](std::uint32_t code, std::string_view data) {
        std::string payload = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
        payload.append(data);
        return PGMessage::buildMessage('R', payload);
    };
    // AuthenticationSASL with the one mechanism offered.
    writeRaw(authentication(10, std::string(ScramAuthenticator::mechanism) + '\0' + '\0'));
    ScramAuthenticator scram(*settings_.verifier);

    // SASLInitialResponse: mechanism, length of the client's first message, the message.
    auto [type, initial] = readAuthMessage(maxAuthLength);
    if (type != 'p') refuse();
    std::size_t nameEnd = initial.find('\0');
    if (nameEnd == std::string::npos ||
        initial.substr(0, nameEnd) != ScramAuthenticator::mechanism || initial.size() < nameEnd + 5)
        refuse();
    std::uint32_t firstLength = get32(initial, nameEnd + 1);
    std::string_view clientFirst = std::string_view(initial).substr(nameEnd + 5);
    if (firstLength != clientFirst.size()) refuse();
    auto serverFirst = scram.receiveClientFirst(clientFirst);
    if (!serverFirst) refuse();
    writeRaw(authentication(11, *serverFirst)); // AuthenticationSASLContinue

    auto [finalType, clientFinal] = readAuthMessage(maxAuthLength); // SASLResponse
    if (finalType != 'p') refuse();
    auto serverFinal = scram.receiveClientFinal(clientFinal);
    if (!serverFinal) refuse();
    writeRaw(authentication(12, *serverFinal)); // AuthenticationSASLFinal
}

bool ClientConnection::performStartup() {
    // The whole exchange, TLS and password included, must be over within the read timeout.
    readDeadline_ = std::chrono::steady_clock::now() + settings_.readTimeout;
    StartupMessage message = readStartupMessage();
    // A client may ask for GSSAPI encryption and then, refused, for TLS (or the other way
    // round); each is answered once, as PostgreSQL does.
    bool sslAnswered = false, gssAnswered = false;
    for (;;) {
        if (message.version == sslRequestCode && !sslAnswered) {
            sslAnswered = true;
            if (settings_.tls && !settings_.tooManyClients) {
                writeRaw("S");
                startTls();
            } else {
                writeRaw("N");
            }
        } else if (message.version == gssEncRequestCode && !gssAnswered && !ssl_) {
            gssAnswered = true;
            writeRaw("N");
        } else {
            break;
        }
        message = readStartupMessage();
    }
    if (message.version == cancelRequestCode) {
        // Answered by closing the connection, whether a session had the key or not.
        bool found = settings_.cancels &&
                     settings_.cancels->cancel(message.cancelProcess, message.cancelKey) ==
                         CancelRegistry::Outcome::cancelled;
        if (found)
            logger_.info("Cancel request for a running session");
        else
            logger_.debug("Received cancel request, ignoring");
        return false;
    }
    if (settings_.tooManyClients) {
        sendFatal("53300", "sorry, too many clients already");
        return false;
    }
    auto parameter = [&](const char* name) {
        auto it = message.parameters.find(name);
        return it == message.parameters.end() ? std::string("unknown") : it->second;
    };
    logger_.info("Client connected: protocol %u.%u, user=%s, database=%s",
                 static_cast<unsigned>(message.version >> 16),
                 static_cast<unsigned>(message.version & 0xFFFF), parameter("user"),
                 parameter("database"));
    if (auto user = message.parameters.find("user"); user != message.parameters.end())
        identity_.user = user->second;
    // PostgreSQL's rule: without a database, the one named like the user.
    auto database = message.parameters.find("database");
    identity_.database = database != message.parameters.end() && !database->second.empty()
                             ? database->second
                             : identity_.user;
    if (settings_.verifier) {
        auto user = message.parameters.find("user");
        authenticate(user == message.parameters.end() ? std::string() : user->second);
    }
    if (!applyStartupParameters(message.parameters)) return false;
    // buildStartupResponse begins with AuthenticationOk.
    CancelRegistry::Key key;
    thread_ = std::this_thread::get_id();
    if (settings_.cancels && session_) {
        key = settings_.cancels->add([this] { session_->cancel(); });
        cancelKey_ = key.processId;
        if (settings_.hub)
            hubMember_ = settings_.hub->join(key.processId, context_, [this] {
                // A session ending itself has no statement running to stop.
                if (std::this_thread::get_id() != thread_) session_->cancel();
            });
    } else {
        // Nothing can be cancelled; the numbers only have to look like a key.
        key = {0, randomSecretKey()};
    }
    context_.processId = key.processId;
    backendStart_ = timestampNow();
    reportActivity("idle", "");
    if (auto hub = settings_.hub) {
        context_.services.signal = [hub](std::int32_t pid, bool terminate) {
            return hub->signal(pid, terminate);
        };
        context_.services.activity = [hub] { return hub->activity(); };
    }
    std::vector<std::pair<std::string, std::string>> reported;
    for (const auto& [name, value] : PGStartup::startupParameters) {
        auto set = context_.setting(name);
        reported.emplace_back(name, set ? *set
                                    : std::string_view(name) == "session_authorization"
                                        ? identity_.user
                                        : std::string(value));
    }
    context_.takeChanges(); // told by the startup answer
    writeRaw(PGStartup::buildStartupResponse(key.processId, key.secret, reported));
    readDeadline_.reset();
    return true;
}

namespace {

// `options` as PostgreSQL reads it: words split at blanks (a backslash keeps the next
// character), each "-c name=value", "-cname=value" or "--name=value".
std::vector<std::pair<std::string, std::string>> commandLineSettings(std::string_view options) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < options.size(); ++i) {
        char c = options[i];
        if (c == '\\' && i + 1 < options.size()) {
            word += options[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(std::exchange(word, {}));
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    std::vector<std::pair<std::string, std::string>> settings;
    for (std::size_t k = 0; k < words.size(); ++k) {
        std::string setting;
        if (words[k] == "-c" && k + 1 < words.size())
            setting = words[++k];
        else if (words[k].starts_with("-c"))
            setting = words[k].substr(2);
        else if (words[k].starts_with("--"))
            setting = words[k].substr(2);
        else
            continue;
        auto equals = setting.find('=');
        if (equals == std::string::npos) continue;
        std::string name = setting.substr(0, equals);
        std::replace(name.begin(), name.end(), '-', '_');
        settings.emplace_back(name, setting.substr(equals + 1));
    }
    return settings;
}

} // namespace

bool ClientConnection::applyStartupParameters(const std::map<std::string, std::string>& given) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& [name, value] : given) {
        if (name == "user" || name == "database" || name == "replication") continue;
        if (name == "options") {
            for (auto& setting : commandLineSettings(value)) settings.push_back(setting);
            continue;
        }
        // Protocol extensions ("_pq_.name") are not settings.
        if (name.starts_with("_pq_.")) continue;
        settings.emplace_back(name, value);
    }
    SessionContext::Use use(&context_);
    SessionIdentity::Scope identity(identity_);
    for (const auto& [name, value] : settings) {
        std::optional<InterceptError> refused;
        try {
            if (hooks_.startupSetting)
                refused = hooks_.startupSetting(name, value);
            else
                context_.setStartup(name, value);
        } catch (const std::exception& e) {
            refused = InterceptError{"XX000", e.what()};
        }
        if (refused) {
            logger_.info("Startup setting %s refused: %s", name, refused->message);
            sendFatal(refused->sqlState, refused->message);
            return false;
        }
    }
    return true;
}

void ClientConnection::handle() {
    // A client that takes none of an answer for this long has stopped reading or is gone:
    // the send fails, the session ends, and the statement feeding it stops with its locks
    // instead of waiting on it for good.
    auto stall = std::chrono::duration_cast<std::chrono::microseconds>(settings_.readTimeout);
    timeval limit{static_cast<time_t>(stall.count() / 1000000),
                  static_cast<suseconds_t>(stall.count() % 1000000)};
    ::setsockopt(socketFD_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    struct CloseOnExit {
        ClientConnection* self;
        ~CloseOnExit() {
            // A last answer (a FATAL error) still goes out; a client that is gone is not.
            try {
                self->flushOutput();
            } catch (const std::exception&) {
            }
            self->closeSocket();
        }
    } closeOnExit{this};

    if (!performStartup()) return;
    messageLoop();
    // A client that left inside a transaction: its writes are undone now, not when the
    // object goes.
    unregisterCancel();
    lookups_.reset();
    session_.reset();
}

void ClientConnection::reportActivity(const char* state, const std::string& query) {
    if (!hubMember_) return;
    SessionActivity activity;
    activity.user = identity_.user;
    activity.database = identity_.database;
    activity.applicationName = context_.setting("application_name").value_or("");
    activity.state = state;
    activity.query = query.substr(0, 1024); // as track_activity_query_size keeps it
    activity.backendStart = backendStart_;
    activity.stateChange = timestampNow();
    hubMember_->setActivity(std::move(activity));
}

void ClientConnection::unregisterCancel() {
    if (cancelKey_ && settings_.hub) settings_.hub->leave(*cancelKey_);
    hubMember_.reset();
    if (cancelKey_ && settings_.cancels) settings_.cancels->remove(*cancelKey_);
    cancelKey_.reset();
}

} // namespace quillhaven
