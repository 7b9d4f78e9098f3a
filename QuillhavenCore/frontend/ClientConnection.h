#pragma once

// One PostgreSQL client session on one accepted socket: the startup exchange, then the
// message loop with the simple and extended query protocols, until the client leaves or
// the socket fails. Runs entirely on the thread that calls handle().

#include "frontend/ColumnTyping.h"
#include "frontend/PGError.h"
#include "frontend/ServerSecurity.h"
#include "frontend/SessionHub.h"
#include "model/Backend.h"
#include "model/ResultLimits.h"
#include "model/SessionContext.h"
#include "model/SessionIdentity.h"
#include "model/StatementHooks.h"
#include "support/Logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;

namespace quillhaven {

struct PreparedCommand;

class ClientConnection {
public:
    using QueryLogCallback = std::function<void(const std::string&)>;

    // Takes ownership of socketFD: it is closed exactly once, when handle() returns (or
    // when the object goes if handle() never ran).
    ClientConnection(int socketFD, std::shared_ptr<Backend> backend, bool readOnly,
                     QueryLogCallback queryLogCallback,
                     StatementHooks hooks = StatementHooks::passthrough(),
                     SessionSettings settings = {});
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Runs the whole session. Throws PGMessageError only when the startup exchange fails;
    // the socket is closed in every case.
    void handle();

    // Wakes a blocked read or write from another thread (the server's stop()). Does
    // nothing once the session has closed its descriptor, so a reused number is never hit.
    void shutdownSocket();

    int socketFD() const { return socketFD_; }

    // The read-only test and the command tag of a statement without a result set.
    static bool isReadQuery(std::string_view sql);
    static std::string classifyDMLTag(std::string_view sql);

    // Texts up to each zero byte, valid UTF-8 only, at most maxParts of them.
    static std::vector<std::string> splitNullTerminated(std::string_view bytes,
                                                        std::size_t maxParts);
    // What a Bind makes of the statement: its text with the parameters put in as SQL
    // literals of their types (literals, quoted identifiers and comments of the text are left
    // alone), or why the parameters cannot be used, as the client is told.
    struct Portal {
        std::string sql;
        std::optional<std::string> error;
        bool operator==(const Portal&) const = default;
    };
    // paramTypes: the type OIDs the client declared in Parse.
    static Portal extractAndSubstituteParams(std::string_view payload, std::string_view sql,
                                             const std::vector<std::int32_t>& paramTypes = {});
    // $k becomes values[k-1] as a quoted SQL string, or NULL when absent.
    static std::string substituteParams(std::string_view sql,
                                        const std::vector<std::optional<std::string>>& values);

private:
    // Flushes what writeRaw holds first (see flushBeforeReading).
    std::string readExact(std::size_t count);
    // The rest of a message after its type byte: the length, refused past the size limit
    // (54000, the session ends), then the body.
    std::string readMessageBody();
    // Queues bytes for the client; they go out before the session waits for the client.
    void writeRaw(std::string_view bytes);
    void flushOutput();
    // Flushes unless the client has already sent more to read.
    void flushBeforeReading();
    void sendAll(std::string_view bytes);
    void closeSocket();
    // One read or write on the socket, through TLS once it is set up; as recv/send.
    long receiveSome(char* buffer, std::size_t count);
    long sendSome(const char* bytes, std::size_t count);
    // Up to count bytes the client has already sent, left unread; nothing with TLS.
    std::optional<std::string> peekReceived(std::size_t count);
    // Waits until the socket is readable; throws readFailed when the deadline passes first.
    void waitReadable();
    void startTls();
    void authenticate(const std::string& user);
    void sendFatal(const std::string& code, const std::string& message);
    // A message during authentication: type and payload, at most maxPayload bytes.
    std::pair<char, std::string> readAuthMessage(std::size_t maxPayload);

    struct StartupMessage {
        std::uint32_t version = 0;
        std::map<std::string, std::string> parameters;
        std::int32_t cancelProcess = 0, cancelKey = 0; // of a CancelRequest
    };
    StartupMessage readStartupMessage();
    bool performStartup(); // false: the session ends (cancel request)
    void messageLoop();
    // Answers one message; false when the session ends.
    bool dispatch(char type, std::string& payload);
    // dispatch without its error handling: throws what answering the message threw.
    bool handleMessage(char type, std::string& payload);

    // A named or unnamed prepared statement.
    struct PreparedStatement {
        std::string sql;
        std::vector<std::int32_t> parameterTypes; // as declared, 0 = not declared
        std::size_t parameterCount = 0;
        // The schema's types for its result columns, asked once (outer nothing: not yet).
        std::optional<std::optional<DeclaredTypes>> resultTypes;
        std::vector<std::string> typeNames; // as an SQL PREPARE wrote them
    };
    // A result run ahead of Execute (by a Describe or a row limit), sent from where the
    // last Execute stopped.
    struct HeldResult {
        std::vector<ColumnDef> columns;
        bool hasColumns = false;
        std::vector<Row> rows;
        std::string tag; // empty: "SELECT n" with the rows of each Execute
        std::size_t sent = 0;
        ResultReservation reservation; // the rows' memory, until the portal goes
    };
    struct OpenPortal {
        std::string sql;                          // parameters in place
        std::optional<DeclaredTypes> resultTypes; // as its statement's
        std::vector<std::int16_t> resultFormats;
        bool described = false;
        bool done = false;
        bool returnedRows = false;    // a result set, so running it again returns no more rows
        bool executeAnswered = false; // its Execute, already waiting, was answered with Describe
        std::optional<HeldResult> held;
    };

    void handleSimpleQuery(std::string payload);
    void handleParse(std::string_view payload);
    void handleBind(std::string_view payload);
    void handleDescribe(std::string_view payload);
    void handleExecute(std::string_view payload);
    void handleClose(std::string_view payload);

    // Runs one statement through interception, rewrite, the read-only guard and the
    // backend, its result set into sink. Returns the CommandComplete tag. resultTypes: the
    // declared types of its result columns when already known (else asked here).
    template <class Sink>
    std::string runStatement(const std::string& sql, Sink& sink, bool extended,
                             const std::optional<DeclaredTypes>* resultTypes = nullptr);
    // The schema's types for a query's result columns; nothing for other statements.
    std::optional<DeclaredTypes> declaredResultTypes(const std::string& sql,
                                                     const std::string& rewritten);
    const std::optional<DeclaredTypes>& statementResultTypes(PreparedStatement& statement);
    void runIntoPortal(OpenPortal& portal);
    // Whether the client has already sent, as its next message, an Execute of this portal
    // without a row limit.
    bool executeFollows(const std::string& portal);
    // The columns a query would return, found without running it; nothing when unknown.
    std::optional<std::vector<ColumnDef>> probeColumns(const std::string& rewritten);
    void writeHeld(HeldResult& held, std::size_t maxRows, const std::vector<std::int16_t>& formats);
    void writeInterceptResult(const InterceptResult& result);
    // PostgreSQL's error for a statement the database refused, when the hooks can word it.
    std::optional<PGError> explainFailure(const std::string& sql, const std::exception& failure);
    void writeError(const std::string& message, const std::string& sqlState = "42000",
                    bool fatal = false, const std::string& context = {},
                    const ErrorFields& fields = {});

    // SQL PREPARE and DEALLOCATE, and the statement an EXECUTE runs (ClientPrepare.cpp): they
    // share their names with the protocol's prepared statements, as in PostgreSQL.
    std::string prepareOrDeallocate(const PreparedCommand& command);
    std::string executeText(const PreparedCommand& command);
    // COPY (ClientCopy.cpp): the statement when the text is one; its run, with the tag.
    std::optional<CopyStatement> copyStatement(const std::string& sql);
    std::string runCopy(const CopyStatement& copy, bool extended);
    std::string copyOut(const CopyStatement& copy, bool extended);
    std::string copyIn(const CopyStatement& copy);
    // The client's next message while it sends COPY data.
    std::pair<char, std::string> readCopyMessage();

    std::optional<InterceptResult> intercept(const std::string& sql);
    std::string rewrite(const std::string& sql);
    // The statement as the backend runs it (the last one is kept: Describe, Bind and Execute
    // of one statement translate it once).
    const StatementTranslation& translate(const std::string& sql);
    std::optional<std::pair<std::string, StatementTranslation>> lastTranslation_;
    // ReadyForQuery with the session's transaction status, after the ParameterStatus of
    // changed settings and the notifications that arrived.
    std::string readyForQuery();
    std::string pendingMessages();
    // The startup parameters and `options` as settings; false when one is refused (the
    // client has been told).
    bool applyStartupParameters(const std::map<std::string, std::string>& parameters);
    // Waits until the client sends something, passing on notifications meanwhile; false when
    // the session was terminated.
    bool waitForClient();
    void endIfTerminated();
    // What pg_stat_activity shows of this session.
    void reportActivity(const char* state, const std::string& query);
    // The transaction's start and end as settings and notifications see them.
    void settleStatement(TransactionStatus before, bool committed);
    template <class Sink>
    std::string runStatementOnce(const std::string& sql, Sink& sink, bool extended,
                                 const std::optional<DeclaredTypes>* resultTypes);

    const int socketFD_;
    std::string output_; // written by writeRaw, not yet sent
    std::shared_ptr<Backend> backend_;
    // The session's statements and its open transaction; ends (rolling back) before the
    // backend it came from.
    std::unique_ptr<BackendSession> session_;
    // The database as the hooks see it on the session's behalf: through session_.
    std::shared_ptr<Backend> lookups_;
    std::optional<std::int32_t> cancelKey_; // process id, while registered for CancelRequests
    void unregisterCancel();
    QueryLogCallback queryLogCallback_;
    bool readOnly_;
    bool inReadOnlyTransaction_ = false; // began READ ONLY and not ended since
    StatementHooks hooks_;
    SessionIdentity identity_; // from the startup packet
    SessionContext context_;   // its settings, listened channels and queued notifications
    std::shared_ptr<SessionHub::Member> hubMember_;
    std::thread::id thread_;
    std::string backendStart_, lastQuery_;
    std::map<std::string, PreparedStatement> statements_;
    std::map<std::string, OpenPortal> portals_;
    // After an error in the extended protocol, messages are skipped until Sync.
    bool skippingUntilSync_ = false;
    Logger logger_{"ClientConnection"};

    SessionSettings settings_;
    SSL* ssl_ = nullptr; // set once TLS is set up; used only by the session's thread
    // While set, reads must complete by then (a started message, the startup exchange).
    std::optional<std::chrono::steady_clock::time_point> readDeadline_;

    std::mutex socketMutex_; // guards socketClosed_ against shutdownSocket()
    bool socketClosed_ = false;
};

} // namespace quillhaven
