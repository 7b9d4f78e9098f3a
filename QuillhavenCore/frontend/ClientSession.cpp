// The session after the startup: the message loop with its skip-until-Sync state, the
// simple query, and the extended protocol's prepared statements and portals by name.

#include "frontend/BindParameters.h"
#include "frontend/ClientConnection.h"
#include "frontend/ColumnTyping.h"
#include "frontend/CopyOutWriter.h"
#include "frontend/FailureText.h"
#include "frontend/MessageReader.h"
#include "frontend/PGError.h"
#include "frontend/PGMessage.h"
#include "frontend/PreparedCommand.h"
#include "frontend/ReadOnlyTransaction.h"
#include "frontend/ResultWriter.h"
#include "frontend/StatementSplitter.h"
#include "model/SessionBackend.h"
#include "support/Elapsed.h"
#include "support/SQLiteTokens.h"
#include "support/Text.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <openssl/ssl.h>
#include <poll.h>
#include <thread>

namespace quillhaven {
namespace {

constexpr const char* readOnlyMessage =
    "Read-only mode is enabled. Only SELECT queries are allowed.";

std::uint32_t get32(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

std::string shortSQL(const std::string& sql) {
    return text::shortenForLog(sql);
}

// The character whose code point is the byte's value, as UTF-8 (0xE9 is "é").
std::string characterOf(unsigned char byte) {
    if (byte < 0x80) return std::string(1, static_cast<char>(byte));
    return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

// The log texts of the two protocols, which run statements the same way.
struct StatementTexts {
    const char* intercepted;
    const char* blocked;
    const char* executed;
    const char* command;
    const char* failed;
};
constexpr StatementTexts simpleTexts{
    "Query intercepted: %s (%ldms)", "Read-only mode blocked query: %s",
    "Query executed: %s, %ld rows (%ldms)", "Command executed: %s (%ldms)",
    "Backend execute error: %s, sql: %s"};
constexpr StatementTexts extendedTexts{
    "Intercepted extended query: %s (%ldms)", "Read-only mode blocked extended query: %s",
    "Extended query executed: %s, %ld rows (%ldms)", "Extended command executed: %s (%ldms)",
    "Extended query error: %s, sql: %s"};

// Failures of the socket itself: nothing more can be said to this client.
bool isSocketFailure(const std::exception& e) {
    auto* wire = dynamic_cast<const PGMessageError*>(&e);
    return wire && wire->kind() != PGMessageError::Kind::resultTooLarge &&
           wire->kind() != PGMessageError::Kind::invalidMessageLength;
}

// Collects a whole result for a portal that answers Describe or a row limit.
class HoldingSink : public ResultSink {
public:
    void columns(const std::vector<ColumnDef>& columns) override {
        PGMessage::checkEncodable(columns, {});
        columns_ = columns;
        hasColumns_ = true;
    }
    void rows(const std::vector<Row>& rows) override {
        PGMessage::checkEncodable(columns_, rows);
        // A held result counts against the memory of all results, as a row being read does.
        for (const auto& row : rows) {
            bytes_ += sizeof(Row) + row.size() * sizeof(Cell);
            for (const auto& cell : row) {
                if (auto* text = cell ? std::get_if<std::string>(&*cell) : nullptr)
                    bytes_ += text->size();
                else if (auto* blob = cell ? std::get_if<Blob>(&*cell) : nullptr)
                    bytes_ += blob->bytes.size();
            }
        }
        if (!reservation_.hold(bytes_))
            throw ResultLimitExceeded::memoryExhausted(ResultLimits::current().memoryLimit);
        rows_.insert(rows_.end(), rows.begin(), rows.end());
    }
    bool hasColumns() const { return hasColumns_; }
    std::size_t rowCount() const { return rows_.size(); }

    std::vector<ColumnDef> columns_;
    std::vector<Row> rows_;
    bool hasColumns_ = false;
    ResultReservation reservation_;
    std::size_t bytes_ = 0;
};

// Statements whose columns a subquery probe can name without running them.
// Whether every column of a result has a known name and type.
bool fullyTyped(const std::vector<std::optional<ColumnDef>>& columns) {
    return std::all_of(columns.begin(), columns.end(),
                       [](const std::optional<ColumnDef>& c) { return c.has_value(); });
}

bool isProbeable(std::string_view rewritten) {
    std::string s = text::toLowerASCII(text::trimWhitespace(rewritten).substr(0, 8));
    for (const char* prefix : {"select", "with", "values"})
        if (text::startsWith(s, prefix)) return true;
    return false;
}

// The column that carries SQLite's count of changed rows back with the statement itself.
constexpr const char* changesColumn = "quillhaven changed rows";

// INSERT, UPDATE or DELETE when sql is one such statement, whose changed rows SQLite counts.
std::string countedVerb(std::string_view sql) {
    std::string head = text::toUpperASCII(text::trimWhitespace(sql).substr(0, 7));
    for (const char* verb : {"INSERT", "UPDATE", "DELETE"})
        if (text::startsWith(head, verb)) return verb;
    return {};
}

// Whether the word appears outside literals, quoted identifiers and comments.
bool hasWord(std::string_view sql, std::string_view lowerWord) {
    for (std::size_t i = 0; i < sql.size();) {
        if (std::size_t end = SQLText::endOfQuotedOrComment(sql, i)) {
            i = end;
            continue;
        }
        bool starts =
            i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_');
        if (starts && i + lowerWord.size() <= sql.size() &&
            text::toLowerASCII(sql.substr(i, lowerWord.size())) == lowerWord) {
            std::size_t after = i + lowerWord.size();
            if (after == sql.size() ||
                !(std::isalnum(static_cast<unsigned char>(sql[after])) || sql[after] == '_'))
                return true;
        }
        ++i;
    }
    return false;
}

// Whether the shell reads exactly one statement in the text: nothing follows a ";" but
// space and comments, which SQLite does not nest.
bool isOneStatement(std::string_view sql) {
    bool ended = false, more = false;
    bool complete = sqlitetokens::scan(sql, [&](const sqlitetokens::Token& token) {
        using Kind = sqlitetokens::Token::Kind;
        if (token.kind == Kind::space || token.kind == Kind::comment) return;
        if (ended) more = true;
        if (sqlitetokens::isPunctuation(sql, token, ';')) ended = true;
    });
    return complete && !more;
}

// Whether the text holds no statement at all: only blanks, comments and semicolons.
bool isEmptyQuery(std::string_view sql) {
    bool empty = true;
    bool complete = sqlitetokens::scan(sql, [&](const sqlitetokens::Token& token) {
        using Kind = sqlitetokens::Token::Kind;
        if (token.kind == Kind::space || token.kind == Kind::comment) return;
        if (!sqlitetokens::isPunctuation(sql, token, ';')) empty = false;
    });
    return complete && empty;
}

// BEGIN, COMMIT, ROLLBACK and savepoints, as SQLite spells them.
bool isTransactionControl(std::string_view sql) {
    std::string head = text::toLowerASCII(text::trimWhitespace(sql).substr(0, 10));
    std::size_t end = 0;
    while (end < head.size() && std::isalpha(static_cast<unsigned char>(head[end]))) ++end;
    head.resize(end);
    for (const char* word : {"begin", "commit", "end", "rollback", "savepoint", "release"})
        if (head == word) return true;
    return false;
}

std::string verbTag(const std::string& verb, std::size_t count) {
    return (verb == "INSERT" ? "INSERT 0 " : verb + " ") + std::to_string(count);
}

// Passes a statement's result on, except the count of changed rows that follows it.
// How a statement stopped by a cancel fails (BackendSession::cancel).
constexpr std::string_view canceledPrefix = "canceling statement due to user request";

class ChangesSink : public ResultSink {
public:
    explicit ChangesSink(ResultSink& inner) : inner_(inner) {}
    void columns(const std::vector<ColumnDef>& columns) override {
        counting_ = columns.size() == 1 && columns[0].name == changesColumn;
        if (!counting_) inner_.columns(columns);
    }
    void rows(const std::vector<Row>& rows) override {
        if (!counting_) return inner_.rows(rows);
        if (!rows.empty() && !rows[0].empty() && rows[0][0] &&
            std::holds_alternative<std::int64_t>(*rows[0][0]))
            changes = static_cast<std::size_t>(std::get<std::int64_t>(*rows[0][0]));
    }
    std::optional<std::size_t> changes;

private:
    ResultSink& inner_;
    bool counting_ = false;
};

} // namespace

// ---- message loop ----

void ClientConnection::messageLoop() {
    for (;;) {
        char type;
        std::string payload;
        // Idle between messages is fine, except inside a transaction, which holds a shell
        // and perhaps a lock that other clients wait for.
        bool idleLimited = session_ && session_->transactionStatus() != TransactionStatus::idle &&
                           settings_.idleInTransactionTimeout.count() > 0;
        if (idleLimited)
            readDeadline_ = std::chrono::steady_clock::now() + settings_.idleInTransactionTimeout;
        try {
            if (!waitForClient()) return;
            type = readExact(1)[0];
        } catch (const std::exception& e) {
            if (idleLimited && std::chrono::steady_clock::now() >= *readDeadline_) {
                logger_.info("Session idle in transaction for %ldms, ending it",
                             static_cast<long>(settings_.idleInTransactionTimeout.count()));
                try {
                    sendFatal("25P03", "terminating connection due to idle-in-transaction timeout");
                } catch (const std::exception&) {
                }
            } else {
                logger_.debug("Connection closed: %s", e.what());
            }
            return;
        }
        try {
            // A started message must arrive in time.
            readDeadline_ = std::chrono::steady_clock::now() + settings_.readTimeout;
            payload = readMessageBody();
            readDeadline_.reset();
        } catch (const std::exception& e) {
            logger_.debug("Connection closed: %s", e.what());
            return;
        }
        if (!dispatch(type, payload)) return;
        if (hubMember_ && hubMember_->terminateRequested()) {
            endIfTerminated();
            return;
        }
    }
}

void ClientConnection::endIfTerminated() {
    logger_.info("Session terminated by pg_terminate_backend");
    try {
        writeRaw(PGMessage::buildMessage(
            'E', PGMessage::buildErrorResponse(
                     "FATAL", "terminating connection due to administrator command", "57P01")));
        flushOutput();
    } catch (const std::exception&) {
    }
}

bool ClientConnection::waitForClient() {
    flushBeforeReading();
    if (!hubMember_ || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    for (;;) {
        pollfd watched[2] = {{socketFD_, POLLIN, 0}, {hubMember_->wakeDescriptor(), POLLIN, 0}};
        int timeout = -1;
        if (readDeadline_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *readDeadline_ - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
        }
        int n = ::poll(watched, 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || watched[0].revents != 0) return true; // readExact tells what happened
        if (hubMember_->terminateRequested()) {
            endIfTerminated();
            return false;
        }
        // An idle session passes notifications on as they come.
        std::string messages = pendingMessages();
        if (!messages.empty()) {
            writeRaw(messages);
            flushOutput();
        }
    }
}

bool ClientConnection::dispatch(char type, std::string& payload) {
    const auto typeByte = static_cast<unsigned char>(type);
    // After an error in the extended protocol everything up to Sync is dropped, so that a
    // statement sent after a failed one in the same batch never runs.
    if (skippingUntilSync_ && type != 'S' && type != 'X') return true;
    try {
        bool goOn = handleMessage(type, payload);
        // The answer leaves now, so a client that is gone is noticed here.
        if (goOn) flushBeforeReading();
        return goOn;
    } catch (const std::exception& e) {
        if (isSocketFailure(e)) {
            logger_.error("Error handling message type %hhu: %s", typeByte, e.what());
            try {
                writeError(e.what());
                writeRaw(readyForQuery());
                flushOutput();
            } catch (const std::exception&) {
                logger_.error("Failed to send error response, closing connection");
                return false;
            }
            return true;
        }
        auto* pg = dynamic_cast<const PGError*>(&e);
        try {
            ClientFailure failure = FailureText::describe(e);
            writeError(failure.message, failure.sqlState, pg && pg->fatal(), failure.context,
                       failure.fields);
            if (pg && pg->fatal()) {
                logger_.info("Protocol violation, closing connection: %s", e.what());
                return false;
            }
            if (type == 'Q' || type == 'F' || type == 'S')
                writeRaw(readyForQuery());
            else
                skippingUntilSync_ = true;
            flushBeforeReading();
        } catch (const std::exception&) {
            logger_.error("Failed to send error response, closing connection");
            return false;
        }
        return true;
    }
}

bool ClientConnection::handleMessage(char type, std::string& payload) {
    const auto typeByte = static_cast<unsigned char>(type);
    switch (type) {
    case 'Q':
        handleSimpleQuery(std::move(payload));
        return true;
    case 'P':
        handleParse(payload);
        return true;
    case 'B':
        handleBind(payload);
        return true;
    case 'D':
        handleDescribe(payload);
        return true;
    case 'E':
        handleExecute(payload);
        return true;
    case 'C':
        handleClose(payload);
        return true;
    case 'H':
        flushOutput(); // the client asks for every answer so far, whatever it sends next
        return true;
    case 'S':
        MessageReader(payload).expectEnd();
        skippingUntilSync_ = false;
        // Outside a transaction block Sync ends the implicit transaction, and every portal
        // with it; inside one the named portals live on until its end.
        if (!session_ || session_->transactionStatus() == TransactionStatus::idle)
            portals_.clear();
        else
            portals_.erase("");
        writeRaw(readyForQuery());
        return true;
    case 'X':
        logger_.info("Client disconnected (Terminate)");
        return false;
    case 'd':
    case 'c':
    case 'f':
        return true; // copy messages outside a copy are ignored, as PostgreSQL does
    case 'F':
        writeError("function call protocol is not supported", "0A000");
        writeRaw(readyForQuery());
        return true;
    default:
        logger_.debug("Unknown message type: %hhu (%s)", typeByte, characterOf(typeByte));
        throw PGError::protocolViolation("invalid frontend message type " +
                                         std::to_string(typeByte));
    }
}

// ---- statements ----

std::string ClientConnection::readyForQuery() {
    auto status = session_ ? session_->transactionStatus() : TransactionStatus::idle;
    return pendingMessages() + PGMessage::buildReadyForQuery(static_cast<char>(status));
}

std::string ClientConnection::pendingMessages() {
    std::string out;
    for (const auto& [name, value] : context_.takeChanges())
        for (const auto& [reported, byDefault] : PGStartup::startupParameters)
            if (text::toLowerASCII(name) == text::toLowerASCII(reported))
                out += PGStartup::buildParameterStatus(reported, value ? *value : byDefault);
    if (hubMember_)
        for (const auto& n : hubMember_->takeNotifications())
            out += PGStartup::buildNotification(n.pid, n.channel, n.payload);
    return out;
}

void ClientConnection::settleStatement(TransactionStatus before, bool committed) {
    auto after = session_ ? session_->transactionStatus() : TransactionStatus::idle;
    if (before == TransactionStatus::idle && after != TransactionStatus::idle)
        context_.beginTransaction();
    if (before != TransactionStatus::idle && after == TransactionStatus::idle)
        context_.endTransaction(committed);
    if (after != TransactionStatus::idle) return;
    // Notifications leave when their transaction commits, and not at all when it rolls back.
    auto sent = context_.takeNotifications();
    if (committed && settings_.hub) settings_.hub->publish(sent);
}

std::optional<InterceptResult> ClientConnection::intercept(const std::string& sql) {
    // A hook that breaks its promise not to throw must not take the session down.
    try {
        SessionIdentity::Scope identity(identity_);
        SessionContext::Use context(&context_);
        if (hooks_.check) return hooks_.check(sql, lookups_);
    } catch (...) {
    }
    return std::nullopt;
}

std::string ClientConnection::rewrite(const std::string& sql) {
    try {
        if (hooks_.rewrite) return hooks_.rewrite(sql);
    } catch (...) {
    }
    return sql;
}

const StatementTranslation& ClientConnection::translate(const std::string& sql) {
    if (lastTranslation_ && lastTranslation_->first == sql) return lastTranslation_->second;
    StatementTranslation t;
    if (hooks_.translate) {
        try {
            // Schema reads run on the session's own shell, inside its transaction.
            SessionContext::Use context(&context_);
            t = hooks_.translate(sql, lookups_ ? lookups_ : backend_);
        } catch (...) {
            t = StatementTranslation{sql, std::nullopt, std::nullopt, {}, {}};
        }
    } else {
        t.sql = rewrite(sql);
    }
    lastTranslation_.emplace(sql, std::move(t));
    return lastTranslation_->second;
}

void ClientConnection::writeError(const std::string& message, const std::string& sqlState,
                                  bool fatal, const std::string& context,
                                  const ErrorFields& fields) {
    writeRaw(PGMessage::buildMessage('E', PGMessage::buildErrorResponse(fatal ? "FATAL" : "ERROR",
                                                                        message, sqlState, context,
                                                                        fields)));
}

std::optional<PGError> ClientConnection::explainFailure(const std::string& sql,
                                                        const std::exception& failure) {
    // The database's integrity and syntax errors: PostgreSQL names the constraint and the key,
    // and where its grammar stopped.
    if (!hooks_.explainFailure || dynamic_cast<const PGError*>(&failure)) return std::nullopt;
    std::string state = FailureText::sqlStateOf(failure.what());
    // (An unterminated quote is refused before it reaches the database: 42501.)
    if (!state.starts_with("23") && state != "42601" && state != "42501") return std::nullopt;
    try {
        SessionIdentity::Scope identity(identity_);
        SessionContext::Use context(&context_);
        // Where the failed statement ran: its transaction is still open in the database.
        std::shared_ptr<Backend> lookups = backend_;
        if (session_) lookups = std::make_shared<SessionBackend>(*backend_, *session_, true);
        auto error =
            hooks_.explainFailure(sql, FailureText::withoutShellFraming(failure.what()), lookups);
        if (!error) return std::nullopt;
        return PGError(error->sqlState, error->message).withFields(error->fields);
    } catch (...) {
        return std::nullopt;
    }
}

void ClientConnection::writeInterceptResult(const InterceptResult& result) {
    ResultWriter writer([this](std::string_view bytes) { writeRaw(bytes); });
    if (!result.columns.empty()) {
        writer.columns(result.columns);
        writer.rows(result.rows);
    }
    writer.finish(result.commandTag);
}

std::optional<std::vector<ColumnDef>> ClientConnection::probeColumns(const std::string& rewritten) {
    if (!isProbeable(rewritten)) return std::nullopt;
    std::string inner = text::trimWhitespace(rewritten);
    while (!inner.empty() && inner.back() == ';')
        inner = text::trimWhitespace(std::string_view(inner).substr(0, inner.size() - 1));
    // The probe runs the text: only a text that does nothing but read may be run for it.
    if (hooks_.isReadOnly && !hooks_.isReadOnly(inner)) return std::nullopt;
    // A join that can never match: one row of NULLs that names every column of the query,
    // whatever it would have read or computed.
    try {
        auto result =
            session_->execute("SELECT x.* FROM (SELECT 1) LEFT JOIN (" + inner + ") AS x ON 0");
        if (result) return result->columns;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<DeclaredTypes> ClientConnection::declaredResultTypes(const std::string& sql,
                                                                   const std::string& rewritten) {
    if (!hooks_.resultTypes || !isProbeable(rewritten)) return std::nullopt;
    try {
        return hooks_.resultTypes(sql, lookups_);
    } catch (...) {
        return std::nullopt;
    }
}

const std::optional<DeclaredTypes>&
ClientConnection::statementResultTypes(PreparedStatement& statement) {
    if (!statement.resultTypes) {
        // Asked with every parameter NULL: a cast keeps its type, the rest reads columns.
        std::vector<std::string> nulls(statement.parameterCount, "NULL");
        std::string sql = BindParameters::substitute(statement.sql, nulls);
        const StatementTranslation& t = translate(sql);
        if (!hooks_.translate)
            statement.resultTypes = declaredResultTypes(sql, t.sql);
        else
            statement.resultTypes = t.error ? std::nullopt : t.resultTypes;
    }
    return *statement.resultTypes;
}

namespace {

// A statement_timeout as SHOW prints it ("300ms", "3s", "1min"), in milliseconds.
long long timeoutMilliseconds(const std::optional<std::string>& shown) {
    if (!shown) return 0;
    std::size_t digits = 0;
    while (digits < shown->size() && std::isdigit(static_cast<unsigned char>((*shown)[digits])))
        ++digits;
    if (digits == 0) return 0;
    long long n = std::stoll(shown->substr(0, digits));
    std::string unit = shown->substr(digits);
    if (unit == "s") return n * 1000;
    if (unit == "min") return n * 60000;
    if (unit == "h") return n * 3600000;
    if (unit == "d") return n * 86400000;
    return n;
}

// Cancels the session's statement when it runs past its time.
class StatementTimer {
public:
    StatementTimer(long long milliseconds, std::function<void()> cancel) {
        if (milliseconds <= 0) return;
        thread_ = std::thread([this, milliseconds, cancel = std::move(cancel)] {
            std::unique_lock lock(mutex_);
            if (!done_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return finished_; })) {
                fired_ = true;
                cancel();
            }
        });
    }
    ~StatementTimer() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }
    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false, fired_ = false;
    std::thread thread_;
};

} // namespace

template <class Sink>
std::string ClientConnection::runStatement(const std::string& sql, Sink& sink, bool extended,
                                           const std::optional<DeclaredTypes>* resultTypes) {
    auto before = session_ ? session_->transactionStatus() : TransactionStatus::idle;
    context_.inTransactionBlock = before != TransactionStatus::idle;
    const bool wasFailed = before == TransactionStatus::failed;
    reportActivity("active", sql);
    struct Idle {
        ClientConnection* self;
        const std::string& sql;
        ~Idle() {
            auto status =
                self->session_ ? self->session_->transactionStatus() : TransactionStatus::idle;
            self->reportActivity(status == TransactionStatus::idle ? "idle"
                                 : status == TransactionStatus::failed
                                     ? "idle in transaction (aborted)"
                                     : "idle in transaction",
                                 sql);
        }
    } idle{this, sql};
    std::string tag;
    try {
        StatementTimer timer(timeoutMilliseconds(context_.setting("statement_timeout")),
                             [this] { session_->cancel(); });
        try {
            tag = runStatementOnce(sql, sink, extended, resultTypes);
        } catch (const std::exception& e) {
            // Only the statement the timer stopped: a failure of its own stays what it is.
            if (timer.fired() &&
                std::string_view(e.what()).find(canceledPrefix) != std::string_view::npos)
                throw PGError("57014", "canceling statement due to statement timeout");
            throw;
        }
    } catch (const std::exception&) {
        settleStatement(before, false);
        if (hubMember_ && hubMember_->terminateRequested())
            throw PGError("57P01", "terminating connection due to administrator command", true);
        throw;
    }
    settleStatement(before, !wasFailed && tag != "ROLLBACK");
    if (hubMember_ && hubMember_->terminateRequested())
        throw PGError("57P01", "terminating connection due to administrator command", true);
    return tag;
}

template <class Sink>
std::string ClientConnection::runStatementOnce(const std::string& sql, Sink& sink, bool extended,
                                               const std::optional<DeclaredTypes>* resultTypes) {
    const StatementTexts& texts = extended ? extendedTexts : simpleTexts;
    auto start = std::chrono::steady_clock::now();
    if (auto copy = copyStatement(sql)) return runCopy(*copy, extended);
    if (auto command = PreparedCommand::read(sql)) {
        if (command->kind != PreparedCommand::Kind::execute) return prepareOrDeallocate(*command);
        return runStatementOnce(executeText(*command), sink, extended, nullptr);
    }
    if (auto result = intercept(sql)) {
        if (result->error) throw PGError(result->error->sqlState, result->error->message);
        if (!result->columns.empty()) {
            sink.columns(result->columns);
            sink.rows(result->rows);
        }
        long ms = millisecondsSince(start);
        if (extended)
            logger_.debug(texts.intercepted, shortSQL(sql), ms);
        else
            logger_.info(texts.intercepted, shortSQL(sql), ms);
        return result->commandTag;
    }
    // SQLite has no read-only transactions: the BEGIN runs without the mode, and this
    // session refuses the transaction's writes itself.
    auto readOnlyBegin = ReadOnlyTransaction::beginWithoutMode(sql);
    // Translated once; the kept translation does not outlive the statement, whose run may
    // change the schema the next one is translated against.
    StatementTranslation translation = translate(readOnlyBegin ? *readOnlyBegin : sql);
    lastTranslation_.reset();
    if (translation.error) throw PGError(translation.error->sqlState, translation.error->message);
    std::string rewritten = std::move(translation.sql);
    auto status = [&] {
        return session_ ? session_->transactionStatus() : TransactionStatus::idle;
    };
    if (status() == TransactionStatus::idle) inReadOnlyTransaction_ = false;
    auto isWrite = [&] {
        // Transaction control changes no data, and a read-only shell cannot write inside one;
        // but only when it is all the text holds, as the shell reads it.
        if (isTransactionControl(rewritten) && isOneStatement(rewritten)) return false;
        // Judged as sent (the shell's reading) and as written (PostgreSQL's).
        if (hooks_.isReadOnly) return !(hooks_.isReadOnly(sql) && hooks_.isReadOnly(rewritten));
        return !ClientConnection::isReadQuery(rewritten);
    };
    if (readOnly_ && isWrite()) {
        logger_.info(texts.blocked, shortSQL(sql));
        throw PGError("25006", readOnlyMessage);
    }
    auto readOnlySetting = [&] {
        auto mode = context_.setting("transaction_read_only");
        if (!mode) mode = context_.setting("default_transaction_read_only");
        return mode == "on";
    };
    if ((inReadOnlyTransaction_ || readOnlySetting()) && isWrite()) {
        // As in PostgreSQL, the refused statement fails its transaction.
        if (status() != TransactionStatus::idle) session_->failTransaction();
        throw PGError("25006", ReadOnlyTransaction::refusal(sql));
    }
    const bool startsReadOnly = readOnlyBegin && status() == TransactionStatus::idle;
    const std::string fixedTag = translation.tag;
    const std::string verb = !fixedTag.empty()               ? std::string()
                             : translation.countedAs.empty() ? countedVerb(rewritten)
                                                             : translation.countedAs;
    std::optional<std::size_t> changes;
    const bool wasFailed = session_ && session_->transactionStatus() == TransactionStatus::failed;
    // The schema's types go first; the values decide where it says nothing.
    std::optional<DeclaredTypes> declared;
    if (resultTypes)
        declared = *resultTypes;
    else if (!hooks_.translate)
        declared = declaredResultTypes(sql, rewritten);
    else
        declared = std::move(translation.resultTypes);
    ColumnTyping typing(sink, declared);
    try {
        // Rows go to the client while the backend still reads them; an error after some of
        // them is answered after those rows (clients accept an error mid-result).
        if (!verb.empty() && !hasWord(rewritten, "returning") &&
            (!translation.countedAs.empty() || StatementSplitter::split(rewritten).size() == 1)) {
            // SQLite counts the rows the statement changed; asked in the same round trip,
            // so no other statement can come between.
            std::string statement = text::trimWhitespace(rewritten);
            while (!statement.empty() && statement.back() == ';')
                statement = text::trimWhitespace(
                    std::string_view(statement).substr(0, statement.size() - 1));
            ChangesSink counting(typing);
            const bool autocommit = status() == TransactionStatus::idle;
            try {
                // On a line of its own: a line comment ending the statement must not swallow it.
                session_->executeStreaming(
                    statement + "\n;SELECT changes() AS \"" + changesColumn + "\"", counting);
            } catch (const std::exception& e) {
                // A cancel that came once the statement had finished (its count was printed,
                // so it committed on its own) stopped nothing: the client is told it was done,
                // so it does not run it again.
                if (!(autocommit && counting.changes && status() == TransactionStatus::idle &&
                      std::string_view(e.what()).find(canceledPrefix) != std::string_view::npos))
                    throw;
                logger_.info("Cancel came after the statement finished: %s", shortSQL(sql));
            }
            changes = counting.changes;
        } else {
            session_->executeStreaming(rewritten, typing);
        }
        typing.finish();
        if (!sink.hasColumns() && !verb.empty() && declared && fullyTyped(*declared)) {
            // INSERT ... RETURNING that returned nothing still has its columns.
            std::vector<ColumnDef> columns;
            for (const auto& c : *declared) columns.push_back(*c);
            sink.columns(columns);
        }
        if (!sink.hasColumns() && verb.empty()) {
            // The shell prints nothing for a query without rows; its columns are still owed.
            if (auto columns = probeColumns(rewritten))
                sink.columns(ColumnTyping::declare(std::move(*columns), declared));
        }
    } catch (const std::exception& e) {
        if (!isSocketFailure(e))
            logger_.error(texts.failed, e.what(), text::shortenForLog(sql, 200));
        if (auto explained = explainFailure(sql, e)) throw *explained;
        throw;
    }
    if (startsReadOnly && status() != TransactionStatus::idle) inReadOnlyTransaction_ = true;
    long ms = millisecondsSince(start);
    if (sink.hasColumns()) {
        logger_.info(texts.executed, shortSQL(sql), static_cast<long>(sink.rowCount()), ms);
        // INSERT ... RETURNING and the like are tagged by their verb and the rows returned.
        return verb.empty() ? "SELECT " + std::to_string(sink.rowCount())
                            : verbTag(verb, sink.rowCount());
    }
    logger_.info(texts.command, shortSQL(sql), ms);
    if (changes) return verbTag(verb, *changes);
    if (!fixedTag.empty()) return fixedTag;
    std::string tag = ClientConnection::classifyDMLTag(sql);
    // A failed transaction is rolled back whichever way it ends, and said so.
    if (wasFailed && tag == "COMMIT") return "ROLLBACK";
    return tag;
}

void ClientConnection::handleSimpleQuery(std::string payload) {
    // A simple query ends the unnamed statement and portal, as in PostgreSQL.
    statements_.erase("");
    portals_.erase("");
    // Trimmed in place: a large statement is held once here, not twice.
    std::string sql = std::move(payload);
    std::size_t first = 0, last = sql.size();
    while (first < last && sql[first] == '\0') ++first;
    while (last > first && sql[last - 1] == '\0') --last;
    std::string_view inner = std::string_view(sql).substr(first, last - first);
    requireUTF8(inner);
    std::string_view trimmed = text::trimWhitespaceView(inner);
    std::size_t from = static_cast<std::size_t>(trimmed.data() - sql.data());
    sql.resize(from + trimmed.size());
    sql.erase(0, from);
    if (isEmptyQuery(sql)) {
        writeRaw(PGMessage::buildEmptyMessage('I'));
        writeRaw(readyForQuery());
        return;
    }
    if (queryLogCallback_) queryLogCallback_(sql);
    // Each statement of the text gets its own answer; the first failure ends the text.
    std::vector<std::string> statements = StatementSplitter::split(sql);
    if (statements.size() <= 1) statements = {std::move(sql)};
    // Several statements outside a transaction block run as one implicit transaction, as in
    // PostgreSQL: a failure undoes the statements before it. A text that controls
    // transactions itself is run as it stands.
    bool implicit = statements.size() > 1 && session_ &&
                    session_->transactionStatus() == TransactionStatus::idle &&
                    std::none_of(statements.begin(), statements.end(),
                                 [](const std::string& s) { return isTransactionControl(s); });
    if (implicit) {
        try {
            session_->execute("BEGIN");
        } catch (const std::exception& e) {
            logger_.info("Implicit transaction not begun: %s", e.what());
            implicit = false;
        }
    }
    bool failed = false;
    for (const auto& statement : statements) {
        ResultWriter writer([this](std::string_view bytes) { writeRaw(bytes); });
        try {
            writer.finish(runStatement(statement, writer, false));
        } catch (const std::exception& e) {
            if (isSocketFailure(e)) throw;
            if (auto* pg = dynamic_cast<const PGError*>(&e); pg && pg->fatal()) throw;
            ClientFailure failure = FailureText::describe(e);
            writeError(failure.message, failure.sqlState, false, failure.context, failure.fields);
            failed = true;
            break;
        }
    }
    if (implicit) {
        try {
            session_->execute(failed ? "ROLLBACK" : "COMMIT");
        } catch (const std::exception& e) {
            if (!failed) {
                ClientFailure failure = FailureText::describe(e);
                writeError(failure.message, failure.sqlState);
            }
            try {
                if (session_->transactionStatus() != TransactionStatus::idle)
                    session_->execute("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
    }
    writeRaw(readyForQuery());
}

// ---- extended protocol ----

void ClientConnection::handleParse(std::string_view payload) {
    ParseMessage message = ParseMessage::read(payload);
    if (!message.name.empty() && statements_.count(message.name))
        throw PGError("42P05", "prepared statement \"" + message.name + "\" already exists");
    if (queryLogCallback_) queryLogCallback_(message.sql);
    if (StatementSplitter::split(message.sql).size() > 1)
        throw PGError("42601", "cannot insert multiple commands into a prepared statement");
    std::size_t count =
        std::max(message.parameterTypes.size(), BindParameters::highestParameter(message.sql));
    // Types the client left open are taken from casts in the text, as PostgreSQL infers
    // them; the client is told them by Describe and may send values in their binary form.
    message.parameterTypes.resize(count, 0);
    auto casts = BindParameters::castTypes(message.sql, count);
    for (std::size_t k = 0; k < count; ++k)
        if (message.parameterTypes[k] == 0) message.parameterTypes[k] = casts[k];
    // The rest from where they stand, as PostgreSQL infers them: `WHERE id = $1` takes the
    // column's type, so the value is written as a literal that compares like with like.
    if (hooks_.parameterTypes &&
        std::find(message.parameterTypes.begin(), message.parameterTypes.end(), 0) !=
            message.parameterTypes.end()) {
        std::vector<std::int32_t> inferred;
        try {
            inferred = hooks_.parameterTypes(message.sql, count, lookups_);
        } catch (...) {
        }
        for (std::size_t k = 0; k < count && k < inferred.size(); ++k)
            if (message.parameterTypes[k] == 0) message.parameterTypes[k] = inferred[k];
    }
    PreparedStatement prepared{
        std::move(message.sql), std::move(message.parameterTypes), count, std::nullopt, {}};
    // A type that does not exist is refused at Parse, as PostgreSQL refuses it; other
    // failures may depend on the values and wait for Execute.
    if (hooks_.translate) {
        std::vector<std::string> nulls(count, "NULL");
        const StatementTranslation& t = translate(BindParameters::substitute(prepared.sql, nulls));
        if (t.error && t.error->sqlState == "42704") throw PGError("42704", t.error->message);
    }
    statements_[message.name] = std::move(prepared);
    writeRaw(PGMessage::buildEmptyMessage('1'));
}

namespace {
[[noreturn]] void noSuchStatement(const std::string& name) {
    throw PGError("26000", name.empty() ? std::string("unnamed prepared statement does not exist")
                                        : "prepared statement \"" + name + "\" does not exist");
}
[[noreturn]] void noSuchPortal(const std::string& name) {
    throw PGError("34000", "portal \"" + name + "\" does not exist");
}
} // namespace

void ClientConnection::handleBind(std::string_view payload) {
    BindMessage message = BindMessage::read(payload);
    auto statement = statements_.find(message.statement);
    if (statement == statements_.end()) noSuchStatement(message.statement);
    if (!message.portal.empty() && portals_.count(message.portal))
        throw PGError("42P03", "cursor \"" + message.portal + "\" already exists");
    auto literals = BindParameters::literals(message, statement->second.parameterTypes,
                                             statement->second.parameterCount);
    for (auto format : message.resultFormats)
        if (format != 0 && format != 1)
            throw PGError("22023", "unsupported format code: " + std::to_string(format));
    OpenPortal portal;
    portal.sql = BindParameters::substitute(statement->second.sql, literals);
    portal.resultTypes = statementResultTypes(statement->second);
    portal.resultFormats = std::move(message.resultFormats);
    portals_[message.portal] = std::move(portal);
    writeRaw(PGMessage::buildEmptyMessage('2'));
}

bool ClientConnection::executeFollows(const std::string& portal) {
    const std::size_t size = 1 + 4 + portal.size() + 1 + 4;
    auto next = peekReceived(size);
    if (!next || next->size() < size) return false;
    return (*next)[0] == 'E' && get32(*next, 1) == size - 1 &&
           next->compare(5, portal.size(), portal) == 0 && (*next)[5 + portal.size()] == '\0' &&
           get32(*next, 6 + portal.size()) == 0;
}

void ClientConnection::runIntoPortal(OpenPortal& portal) {
    HoldingSink sink;
    HeldResult held;
    std::string tag = runStatement(portal.sql, sink, true, &portal.resultTypes);
    held.hasColumns = sink.hasColumns();
    held.columns = std::move(sink.columns_);
    held.rows = std::move(sink.rows_);
    held.reservation = std::move(sink.reservation_);
    // A counted SELECT tag is recounted for each Execute; any other tag stands as given.
    if (!(held.hasColumns && tag == "SELECT " + std::to_string(held.rows.size()))) held.tag = tag;
    portal.held = std::move(held);
}

void ClientConnection::handleDescribe(std::string_view payload) {
    MessageReader reader(payload);
    char kind = static_cast<char>(reader.byte());
    std::string name(reader.cstring());
    reader.expectEnd();
    auto describeColumns = [&](const std::vector<ColumnDef>& columns, bool hasColumns) {
        if (hasColumns)
            writeRaw(PGMessage::buildMessage('T', PGMessage::buildRowDescription(columns)));
        else
            writeRaw(PGMessage::buildEmptyMessage('n'));
    };
    if (kind == 'S') {
        auto statement = statements_.find(name);
        if (statement == statements_.end()) noSuchStatement(name);
        PreparedStatement& s = statement->second;
        // Types the client left open are described as text: values sent as text are read
        // by what they compare with.
        std::vector<std::int32_t> types(s.parameterCount, PGTypeOID::text);
        for (std::size_t k = 0; k < s.parameterTypes.size(); ++k)
            if (s.parameterTypes[k] != 0) types[k] = s.parameterTypes[k];
        writeRaw(PGMessage::buildMessage('t', PGMessage::buildParameterDescription(types)));
        // Described with every parameter NULL, and never by running the statement.
        std::vector<std::string> nulls(s.parameterCount, "NULL");
        std::string sql = BindParameters::substitute(s.sql, nulls);
        if (isEmptyQuery(sql)) {
            writeRaw(PGMessage::buildEmptyMessage('n'));
            return;
        }
        if (copyStatement(sql)) return describeColumns({}, false);
        if (auto result = intercept(sql)) {
            if (result->error) throw PGError(result->error->sqlState, result->error->message);
            describeColumns(result->columns, !result->columns.empty());
            return;
        }
        const StatementTranslation& t = translate(sql);
        if (t.error) throw PGError(t.error->sqlState, t.error->message);
        auto columns = probeColumns(t.sql);
        if (!columns && t.resultTypes && fullyTyped(*t.resultTypes)) {
            // A statement that cannot be probed (INSERT ... RETURNING): the translator's columns.
            columns.emplace();
            for (const auto& c : *t.resultTypes) columns->push_back(*c);
        }
        if (columns)
            columns =
                ColumnTyping::declare(std::move(*columns), statementResultTypes(statement->second));
        describeColumns(columns ? *columns : std::vector<ColumnDef>{}, columns.has_value());
        return;
    }
    if (kind != 'P')
        throw PGError("08P01", "invalid DESCRIBE message subtype " +
                                   std::to_string(static_cast<unsigned char>(kind)));
    auto portal = portals_.find(name);
    if (portal == portals_.end()) noSuchPortal(name);
    OpenPortal& open = portal->second;
    if (isEmptyQuery(open.sql)) {
        writeRaw(PGMessage::buildEmptyMessage('n'));
        return;
    }
    if (copyStatement(open.sql)) return writeRaw(PGMessage::buildEmptyMessage('n'));
    if (!open.held && !open.done && executeFollows(name)) {
        // Drivers send Describe and Execute together: both are answered while the rows
        // stream, so a large result is never held here.
        open.done = open.described = open.executeAnswered = true;
        ResultWriter writer([this](std::string_view bytes) { writeRaw(bytes); }, true,
                            open.resultFormats);
        std::string tag = runStatement(open.sql, writer, true, &open.resultTypes);
        open.returnedRows = writer.hasColumns();
        if (!writer.hasColumns()) writeRaw(PGMessage::buildEmptyMessage('n'));
        writer.finish(tag);
        return;
    }
    // The columns of a portal are those of its run: it runs now and Execute sends its rows.
    if (!portal->second.held && !portal->second.done) runIntoPortal(portal->second);
    portal->second.described = true;
    if (portal->second.held && portal->second.held->hasColumns)
        writeRaw(PGMessage::buildMessage(
            'T', PGMessage::buildRowDescription(
                     portal->second.held->columns,
                     ResultWriter::formatsFor(portal->second.held->columns,
                                              portal->second.resultFormats))));
    else
        writeRaw(PGMessage::buildEmptyMessage('n'));
}

void ClientConnection::writeHeld(HeldResult& held, std::size_t maxRows,
                                 const std::vector<std::int16_t>& formats) {
    ResultWriter writer([this](std::string_view bytes) { writeRaw(bytes); }, false, formats);
    if (held.hasColumns) writer.columns(held.columns);
    std::size_t left = held.rows.size() - held.sent;
    std::size_t count = maxRows == 0 ? left : std::min(left, maxRows);
    if (count > 0) {
        // The rows go out in slices so that no second copy of a large result is made.
        constexpr std::size_t slice = 1000;
        for (std::size_t done = 0; done < count; done += slice) {
            std::size_t n = std::min(slice, count - done);
            auto begin = held.rows.begin() + static_cast<std::ptrdiff_t>(held.sent + done);
            writer.rows(
                std::vector<Row>(std::make_move_iterator(begin),
                                 std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(n))));
        }
        held.sent += count;
    }
    if (maxRows != 0 && count == maxRows && held.sent < held.rows.size()) {
        writer.suspend();
        return;
    }
    writer.finish(held.tag.empty() ? "SELECT " + std::to_string(count) : held.tag);
}

void ClientConnection::handleExecute(std::string_view payload) {
    MessageReader reader(payload);
    std::string name(reader.cstring());
    std::int32_t maxRows = reader.int32();
    reader.expectEnd();
    auto found = portals_.find(name);
    if (found == portals_.end()) noSuchPortal(name);
    OpenPortal& portal = found->second;
    if (isEmptyQuery(portal.sql)) {
        writeRaw(PGMessage::buildEmptyMessage('I'));
        return;
    }
    if (portal.executeAnswered && maxRows <= 0) {
        portal.executeAnswered = false;
        return;
    }
    portal.executeAnswered = false;
    std::size_t limit = maxRows > 0 ? static_cast<std::size_t>(maxRows) : 0;
    if (portal.done && !portal.held) {
        if (!portal.returnedRows) throw PGError("55000", "portal \"" + name + "\" cannot be run");
        writeRaw(PGMessage::buildCommandComplete("SELECT 0"));
        return;
    }
    // COPY streams whatever the limit: its data is not rows a portal hands out.
    if (!portal.held && (limit == 0 || copyStatement(portal.sql))) {
        // Streamed: the rows go out while the backend reads them.
        portal.done = true;
        ResultWriter writer([this](std::string_view bytes) { writeRaw(bytes); },
                            /*sendDescription=*/false, portal.resultFormats);
        writer.finish(runStatement(portal.sql, writer, true, &portal.resultTypes));
        portal.returnedRows = writer.hasColumns();
        return;
    }
    if (!portal.held) runIntoPortal(portal);
    portal.done = true;
    writeHeld(*portal.held, limit, portal.resultFormats);
}

void ClientConnection::handleClose(std::string_view payload) {
    MessageReader reader(payload);
    char kind = static_cast<char>(reader.byte());
    std::string name(reader.cstring());
    reader.expectEnd();
    if (kind == 'S')
        statements_.erase(name);
    else if (kind == 'P')
        portals_.erase(name);
    else
        throw PGError("08P01", "invalid CLOSE message subtype " +
                                   std::to_string(static_cast<unsigned char>(kind)));
    writeRaw(PGMessage::buildEmptyMessage('3'));
}

// ---- helpers kept for callers that work on one Bind at a time ----

std::vector<std::string> ClientConnection::splitNullTerminated(std::string_view bytes,
                                                               std::size_t maxParts) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size() && parts.size() < maxParts; ++i) {
        if (bytes[i] != '\0') continue;
        std::string_view part = bytes.substr(start, i - start);
        if (text::isValidUTF8(part)) parts.emplace_back(part);
        start = i + 1;
    }
    return parts;
}

ClientConnection::Portal
ClientConnection::extractAndSubstituteParams(std::string_view payload, std::string_view sql,
                                             const std::vector<std::int32_t>& paramTypes) {
    try {
        BindMessage message = BindMessage::read(payload);
        std::size_t required = std::max(paramTypes.size(), BindParameters::highestParameter(sql));
        auto literals = BindParameters::literals(message, paramTypes, required);
        return {BindParameters::substitute(sql, literals), std::nullopt};
    } catch (const PGError& e) {
        return {std::string(sql), e.what()};
    }
}

std::string
ClientConnection::substituteParams(std::string_view sql,
                                   const std::vector<std::optional<std::string>>& values) {
    std::vector<std::string> literals;
    for (const auto& v : values) literals.push_back(v ? BindParameters::quoteLiteral(*v) : "NULL");
    return BindParameters::substitute(sql, literals);
}

// ---- classification ----

namespace {

// The statement's first word in upper case ("" when it starts with anything else).
std::string firstWord(std::string_view sql) {
    std::size_t start = 0;
    while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql[start]))) ++start;
    std::size_t end = start;
    while (end < sql.size() &&
           (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_'))
        ++end;
    return text::toUpperASCII(sql.substr(start, end - start));
}

} // namespace

bool ClientConnection::isReadQuery(std::string_view sql) {
    // A whole first word: "selectivity" is not a SELECT.
    std::string word = firstWord(sql);
    for (const char* verb : {"SELECT", "PRAGMA", "EXPLAIN", "SHOW"})
        if (word == verb) return true;
    return false;
}

std::string ClientConnection::classifyDMLTag(std::string_view sql) {
    static const std::pair<const char*, const char*> rules[] = {
        {"INSERT", "INSERT 0 1"},   {"UPDATE", "UPDATE 1"},         {"DELETE", "DELETE 1"},
        {"CREATE", "CREATE TABLE"}, {"DROP", "DROP TABLE"},         {"ALTER", "ALTER TABLE"},
        {"BEGIN", "BEGIN"},         {"START TRANSACTION", "BEGIN"}, {"COMMIT", "COMMIT"},
        {"END", "COMMIT"},          {"ROLLBACK", "ROLLBACK"},       {"ABORT", "ROLLBACK"},
        {"SAVEPOINT", "SAVEPOINT"}, {"RELEASE", "RELEASE"},
    };
    std::string s = text::toUpperASCII(text::trimWhitespace(sql));
    // CREATE, DROP and ALTER name their object, as PostgreSQL's tags do ("CREATE INDEX").
    for (const char* verb : {"CREATE", "DROP", "ALTER"}) {
        if (!text::startsWith(s, verb)) continue;
        std::vector<std::string> words;
        for (std::size_t at = 0; at < s.size() && words.size() < 5;) {
            std::size_t end = at;
            while (end < s.size() &&
                   (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_'))
                ++end;
            if (end > at) words.emplace_back(s.substr(at, end - at));
            at = std::max(end, at + 1);
        }
        for (std::size_t k = 1; k < words.size(); ++k) {
            const std::string& w = words[k];
            if (w == "TABLE" || w == "INDEX" || w == "VIEW" || w == "TRIGGER")
                return std::string(verb) + " " + w;
            // Words that may come between the verb and its object.
            if (w != "TEMP" && w != "TEMPORARY" && w != "UNIQUE" && w != "VIRTUAL" && w != "OR" &&
                w != "REPLACE" && w != "IF" && w != "NOT" && w != "EXISTS")
                break;
        }
    }
    for (const char* maintenance : {"VACUUM", "ANALYZE", "REINDEX"})
        if (s == maintenance || text::startsWith(s, std::string(maintenance) + " "))
            return maintenance;
    for (const auto& [prefix, tag] : rules)
        if (text::startsWith(s, prefix)) return tag;
    return "OK";
}

// COPY TO runs its query as any other statement, into its own writer (ClientCopy.cpp).
template std::string
ClientConnection::runStatement<CopyOutWriter>(const std::string&, CopyOutWriter&, bool,
                                              const std::optional<DeclaredTypes>*);

} // namespace quillhaven
