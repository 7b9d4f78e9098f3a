#pragma once

#include "model/QueryResult.h"
#include "model/ResultSink.h"
#include "model/ShellReport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillhaven {

// Where a client session stands, as ReadyForQuery reports it: outside a transaction, inside
// one, or inside one that failed and only waits for its end.
enum class TransactionStatus : char { idle = 'I', inTransaction = 'T', failed = 'E' };

// One client session's way to the database. Statements outside a transaction may run on any
// of the backend's shells; a transaction keeps the shell it began on until it ends, so its
// writes are seen and undone as one. Used by one thread at a time; the backend that opened
// it must outlive it. Going away inside a transaction rolls that transaction back.
class BackendSession {
public:
    virtual ~BackendSession() = default;
    virtual std::optional<QueryResult> execute(const std::string& sql) = 0;
    virtual void executeStreaming(const std::string& sql, ResultSink& sink) = 0;
    virtual TransactionStatus transactionStatus() const { return TransactionStatus::idle; }
    // Marks the open transaction failed, as an error of one of its statements does, for a
    // statement the caller refused itself: from now on only its end is heard.
    virtual void failTransaction() {}
    // Stops the statement running now, from any thread: it then fails with a text that
    // begins "canceling statement due to user request". Does nothing between statements.
    virtual void cancel() {}
    // A read the session makes for itself (the schema, a statement's types): inside a
    // transaction it runs where the transaction runs, so it never waits for another shell,
    // and its failure does not fail the transaction. This one runs it as execute() does.
    virtual std::optional<QueryResult> lookup(const std::string& sql) { return execute(sql); }
    // A lookup made to word the error of the statement that just failed: the transaction
    // that statement failed is still open in the database (SQLite undid only the statement),
    // so it reads there rather than being refused as the client's next statement would be.
    virtual std::optional<QueryResult> lookupAfterFailure(const std::string& sql) {
        return lookup(sql);
    }
};

// What every remote database offers. Implementations are shared by every session of a
// server and by the connection manager; each serialises its own remote work, so callers
// never lock. Failures are thrown as a subclass of quillhaven::Error whose what() is the
// readable sentence a client receives.
class Backend {
public:
    virtual ~Backend() = default;

    virtual void connect() = 0;
    // A result set, or nothing when the statement printed no rows.
    virtual std::optional<QueryResult> execute(const std::string& sql) = 0;
    // The same statement with its result handed over in batches as it arrives; returns once
    // the statement is finished. When it throws after rows were given, those rows stand
    // and the error belongs after them. This one reads the whole result with execute().
    virtual void executeStreaming(const std::string& sql, ResultSink& sink) {
        auto result = execute(sql);
        if (!result) return;
        sink.columns(result->columns);
        sink.rows(result->rows);
    }
    // A handle for one client session. This one passes every statement to the backend,
    // which keeps no transaction for it.
    virtual std::unique_ptr<BackendSession> openSession();
    // Never fails.
    virtual void close() = 0;
    virtual bool isAlive() = 0;
    // Since when one client's writing (its write transaction) keeps every other writer of
    // the file waiting, an application using the same file included; nothing when none is.
    virtual std::optional<std::chrono::steady_clock::time_point> writeHeldSince() {
        return std::nullopt;
    }
    // The version of the sqlite3 shell serving this database as SQLITE_VERSION_NUMBER
    // (3045001 for 3.45.1; see SQLiteVersion), learnt from the shell itself when it started;
    // 0 while no shell has started or when the database is not reached through one.
    virtual int shellVersion() const { return 0; }
    // A count that moves whenever the schema may have changed as far as this backend can
    // tell: a statement that changes it ran, a transaction that did ended, an error showed a
    // table or column the schema lacks. A schema read while the count holds needs no look at
    // the database's version; nothing where the backend keeps no count.
    virtual std::optional<std::uint64_t> schemaGeneration() const { return std::nullopt; }
    // The sqlite3 that serves the database, once a start has found out; nothing where the
    // backend cannot tell.
    virtual std::optional<ShellReport> shellReport() const { return std::nullopt; }

    // Unique for the life of the process: a cache kept per backend must not take a new
    // backend that happens to reuse a freed one's address for the old one.
    std::uint64_t instanceId() const { return instanceId_; }

protected:
    Backend() = default;
    // Another way to the same database (one session's view of it) keeps its instance, so
    // it shares the caches kept for it.
    struct SameDatabase {
        std::uint64_t instanceId;
    };
    explicit Backend(SameDatabase same) : instanceId_(same.instanceId) {}

private:
    static inline std::atomic<std::uint64_t> nextInstanceId_{1};
    const std::uint64_t instanceId_ = nextInstanceId_++;
};

namespace detail {
class PassThroughSession : public BackendSession {
public:
    explicit PassThroughSession(Backend& backend) : backend_(backend) {}
    std::optional<QueryResult> execute(const std::string& sql) override {
        return backend_.execute(sql);
    }
    void executeStreaming(const std::string& sql, ResultSink& sink) override {
        backend_.executeStreaming(sql, sink);
    }

private:
    Backend& backend_;
};
} // namespace detail

inline std::unique_ptr<BackendSession> Backend::openSession() {
    return std::make_unique<detail::PassThroughSession>(*this);
}

} // namespace quillhaven
