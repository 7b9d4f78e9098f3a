#pragma once

#include "backends/PersistentShell.h"
#include "model/Backend.h"
#include "support/Error.h"
#include "support/Logger.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillhaven {

// How many shells a connection keeps and how long each waits for another writer's lock.
struct ShellPoolSettings {
    // Started as they are needed, up to this many; 0: as many as suit the target
    // (the backend's automaticShells).
    std::size_t shells = 0;
    double busyTimeoutSeconds = 5.0; // a lock held longer fails the statement
};

// A Backend that keeps a small pool of sqlite3 shells running (PersistentShell) and sends
// each statement to one of them: switched to insert mode once, each statement followed by a
// sentinel, its error output taken as the statement's SQL error. A statement outside a
// transaction takes any free shell; a session's transaction keeps its shell until it ends.
// Subclasses say how a shell is started, how their errors read and what they log when
// connecting. A shell is used by one thread at a time; the pool's lock is never held while
// a shell works.
class PersistentShellBackend : public Backend {
public:
    ~PersistentShellBackend() override;

    // Starts one shell (restarting the free ones), so a broken database fails here.
    void connect() override;
    std::optional<QueryResult> execute(const std::string& sql) override;
    // Rows reach the sink in batches while the shell prints them; an answer that fits in
    // one batch, or that is not printed as one row per line, is read whole as execute()
    // reads it.
    void executeStreaming(const std::string& sql, ResultSink& sink) override;
    std::unique_ptr<BackendSession> openSession() override;
    void close() override;
    bool isAlive() override;
    std::optional<std::chrono::steady_clock::time_point> writeHeldSince() override;
    int shellVersion() const override { return shellVersion_.load(); }
    std::optional<std::uint64_t> schemaGeneration() const override {
        return schemaGeneration_.load();
    }

    // The pool size and busy timeout this backend was built with.
    const ShellPoolSettings& poolSettings() const { return pool_; }

protected:
    enum class Failure { connectionFailed, sessionDead, timeout, sqliteError, statementRefused };

    struct LogTexts {
        const char* reconnecting; // no arguments
        const char* established;  // one %ld: milliseconds
    };

    // pool.shells 0 takes automaticShells.
    PersistentShellBackend(const std::string& category, double timeoutSeconds, LogTexts texts,
                           ShellPoolSettings pool, std::size_t automaticShells);

    // Thrown by openShell when the far side declines one more shell while those already
    // running go on (a server's limit of channels per connection): the pool grows no further
    // and the statement waits for one of the running shells.
    class ShellRefused : public Error {
    public:
        using Error::Error;
    };

    // Starts a sqlite3 shell on the database (through whatever relays it); fails with
    // connectionFailed when it cannot be started, or ShellRefused.
    virtual std::unique_ptr<ShellTransport> openShell() = 0;
    virtual void logConnecting() const = 0;
    // The statement's error text once the relay's own chatter is removed.
    virtual std::string filterErrors(std::string_view errors) const;
    // The text of the connection failure when the shell ended or stalled while starting.
    virtual std::string startFailureText(const std::string& readError,
                                         const std::string& errors) const;
    [[noreturn]] virtual void fail(Failure kind, const std::string& text) const = 0;
    // Throws E with the case named like `kind`: the error types of the shell backends all
    // name these cases.
    template <class E> [[noreturn]] static void throwAs(Failure kind, const std::string& text) {
        using C = typename E::Kind;
        switch (kind) {
        case Failure::connectionFailed:
            throw E(C::connectionFailed, text);
        case Failure::timeout:
            throw E(C::timeout, text);
        case Failure::sqliteError:
            throw E(C::sqliteError, text);
        case Failure::statementRefused:
            throw E(C::statementRefused, text);
        case Failure::sessionDead:
            break;
        }
        throw E(C::sessionDead, text);
    }

    // The description an error of this kind and text would have.
    std::string describe(Failure kind, const std::string& text) const;
    const Logger& logger() const { return logger_; }
    double timeoutSeconds() const { return timeoutSeconds_; }
    // The lines of errors, each trimmed of spaces and tabs, without the blank ones and those
    // dropped by the predicate, joined with line feeds.
    static std::string filterLines(std::string_view errors,
                                   bool (*drop)(std::string_view line) = nullptr);

private:
    class ShellSession;
    struct Slot {
        explicit Slot(std::chrono::duration<double> timeout) : shell(timeout) {}
        PersistentShell shell;
        bool connected = false;
        bool leased = false;         // guarded by poolMutex_; the holder alone uses the shell
        bool stopOnReturn = false;   // close() came while it was leased
        bool started = false;        // guarded by poolMutex_: a shell ran here once
        std::uint64_t firstLine = 1; // the shell's number for the statement's first line
        // Set by its user before each statement: the shell holds a session's transaction or
        // state, so a shell found stopped is reported (ShellGone), not started again.
        bool keepsState = false;
    };
    // sendLocked found the shell stopped while it held a session's transaction or state.
    // An Error as well, for a caller that only reports it.
    class ShellGone : public Error {
    public:
        ShellGone() : Error("Reading response: the shell stopped (session will reconnect)") {}
    };
    // A free shell, waiting for one while all are leased; throws a timeout at the deadline
    // (the statement timeout after the wait began).
    Slot& lease(std::chrono::steady_clock::time_point deadline);
    // A free shell that runs: lease() and, where its shell is not running, start it. When
    // the far side refuses another shell while others run, this slot leaves the pool, the
    // pool remembers the ceiling and the wait goes on for one of the others.
    Slot& leaseRunning(std::chrono::steady_clock::time_point deadline);
    // After a refusal: whether another shell runs (the slot then left the pool).
    bool retireRefused(Slot& slot, const std::string& reason);
    void giveBack(Slot& slot);
    // Whether the shell is inside a transaction, asked of the shell itself: BEGIN fails
    // there. Throws as a statement does.
    bool probeTransactionLocked(Slot& slot);

    // The turn to write, one session at a time in the order they asked: SQLite lets
    // writers that wait for each other retry at random, so under load some wait past their
    // busy timeout while later ones go first. Waits up to the statement timeout; throws
    // then. A session that may already hold a read lock only takes a free turn (wait: it
    // would wait for a writer that waits for its lock).
    void awaitWriterTurn(const void* session);
    bool tryWriterTurn(const void* session);
    void endWriterTurn(const void* session);

    void connectLocked(Slot& slot);
    std::optional<QueryResult> executeLocked(Slot& slot, const std::string& sql);
    void executeStreamingLocked(Slot& slot, const std::string& sql, ResultSink& sink);
    // Refuses, reconnects when needed and sends the statement; returns when it was sent.
    // Throws ShellGone for a shell that stopped holding a session's state.
    std::chrono::steady_clock::time_point sendLocked(Slot& slot, const std::string& sql,
                                                     const std::string& shortSQL);
    // Raises the statement's SQL error when the shell reported one.
    void checkErrorsLocked(Slot& slot, const std::string& shortSQL);
    // The result of a whole answer, logged.
    std::optional<QueryResult> parseWhole(std::string_view answer, const std::string& shortSQL,
                                          std::chrono::steady_clock::time_point start,
                                          long queryMs) const;
    void closeLocked(Slot& slot);
    [[noreturn]] void raise(Failure kind, const std::string& text) const;
    [[noreturn]] void readFailed(Slot& slot, const PersistentShell::ReadFailure& failure,
                                 bool starting);

    // Reads the shell's answer to the start-up input, which ends with its sqlite_version().
    void learnVersion(std::string_view answer);

    void schemaMayHaveChanged() { ++schemaGeneration_; }

    Logger logger_;
    std::atomic<int> shellVersion_{0};
    std::atomic<std::uint64_t> schemaGeneration_{0};
    double timeoutSeconds_;
    LogTexts texts_;
    ShellPoolSettings pool_;
    std::mutex poolMutex_;
    std::condition_variable slotFreed_;
    std::vector<std::unique_ptr<Slot>> slots_; // grows up to ceiling_; shrinks only by refusals
    std::size_t ceiling_;                      // pool_.shells, or fewer once refused
    std::size_t starting_ = 0;                 // slots whose shell is being started
    std::uint64_t nextTicket_ = 0;             // lease() serves waiters in ticket order
    std::deque<std::uint64_t> waiting_;
    std::mutex writerMutex_;
    std::condition_variable writerFreed_;
    const void* writer_ = nullptr; // the session whose turn it is to write
    std::chrono::steady_clock::time_point writerSince_;
    std::uint64_t nextWriterTicket_ = 0;
    std::deque<std::uint64_t> writersWaiting_;
};

} // namespace quillhaven
