#include "backends/PersistentShellBackend.h"

#include "backends/SQLiteJSONParser.h"
#include "backends/SessionState.h"
#include "backends/ShellStatementGuard.h"
#include "backends/TransactionControl.h"
#include "model/SQLiteVersion.h"
#include "support/Elapsed.h"
#include "support/Error.h"
#include "support/Text.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace quillhaven {
namespace {

using Clock = std::chrono::steady_clock;

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::string_view trimAscii(std::string_view s) {
    while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The shell counts lines from its start; the client's statement begins at its line 1.
std::string renumberLines(std::string errors, std::uint64_t firstLine) {
    static constexpr std::string_view near = "near line ";
    for (std::size_t at = 0; (at = errors.find(near, at)) != std::string::npos;) {
        at += near.size();
        std::size_t end = at;
        while (end < errors.size() && errors[end] >= '0' && errors[end] <= '9') ++end;
        if (end == at || end - at > 18 || end >= errors.size() || errors[end] != ':') continue;
        std::uint64_t line = std::stoull(errors.substr(at, end - at));
        if (line < firstLine) continue;
        std::string relative = std::to_string(line - firstLine + 1);
        errors.replace(at, end - at, relative);
        at += relative.size();
    }
    return errors;
}

constexpr const char* abortedText =
    "current transaction is aborted, commands ignored until end of transaction block";
constexpr const char* canceledText = "canceling statement due to user request";

using Tokens = std::vector<std::vector<std::string>>;

// Whether a statement of sql (its tokens) may write to the database.
bool mayWrite(const Tokens& statements) {
    static constexpr std::string_view writing[] = {"insert", "update", "delete", "replace",
                                                   "create", "drop",   "alter",  "reindex",
                                                   "vacuum", "analyze"};
    for (const auto& tokens : statements) {
        if (tokens.empty()) continue;
        // WITH ... INSERT and the like: any writing word counts.
        std::size_t last = tokens[0] == "with" ? tokens.size() : 1;
        for (std::size_t k = 0; k < last; ++k)
            for (auto word : writing)
                if (tokens[k] == word) return true;
    }
    return false;
}

// Whether a statement of sql (its tokens) may change the schema: its version moves with
// every CREATE, DROP and ALTER, and ANALYZE, VACUUM and REINDEX may touch it too.
bool mayChangeSchema(const Tokens& statements) {
    static constexpr std::string_view changing[] = {"create",  "drop",   "alter",
                                                    "reindex", "vacuum", "analyze"};
    for (const auto& tokens : statements)
        if (!tokens.empty())
            for (auto word : changing)
                if (tokens[0] == word) return true;
    return false;
}

// Errors that tell the schema is not what the mirror of it says: another program changed it.
bool showsSchemaMoved(std::string_view errors) {
    for (std::string_view sign : {"no such table", "no such column", "has no column named",
                                  "no such index", "no such view", "database schema has changed"})
        if (errors.find(sign) != std::string_view::npos) return true;
    return false;
}

// BEGIN [DEFERRED] [TRANSACTION [name]]: a BEGIN that takes no lock in SQLite.
bool isDeferredBegin(std::string_view sql) {
    auto statements = TransactionControl::tokensOf(sql);
    if (statements.size() != 1) return false;
    for (const auto& token : statements[0])
        if (token == "immediate" || token == "exclusive") return false;
    return true;
}

} // namespace

// A client session's statements. Outside a transaction each takes any free shell; a
// statement that may begin or end one is followed by asking the shell where it stands, so
// the session keeps exactly the shell that holds its transaction. A statement that leaves
// state of the session's own on its shell (temporary objects, connection settings) keeps
// that shell with the session until it ends, and the shell is then stopped rather than
// handed on: the next user gets a fresh one.
class PersistentShellBackend::ShellSession : public BackendSession {
public:
    // ownsState: a client's session, whose temporary objects and settings keep its shell.
    // The backend's own statements (execute() without a session: checks, tests) leave the
    // shell as they found it or not, as their caller decides.
    ShellSession(PersistentShellBackend& owner, bool ownsState)
        : owner_(owner), ownsState_(ownsState) {}
    ~ShellSession() override {
        endTransaction();
        endWriterTurn();
        if (Slot* slot = std::exchange(pinned_, nullptr)) {
            try {
                owner_.closeLocked(*slot);
            } catch (...) {
            }
            owner_.giveBack(*slot);
        }
    }

    std::optional<QueryResult> execute(const std::string& sql) override {
        std::optional<QueryResult> result;
        run(sql, [&](Slot& slot) { result = owner_.executeLocked(slot, sql); });
        return result;
    }
    void executeStreaming(const std::string& sql, ResultSink& sink) override {
        run(sql, [&](Slot& slot) { owner_.executeStreamingLocked(slot, sql, sink); });
    }
    std::optional<QueryResult> lookup(const std::string& sql) override {
        return lookupOnShell(sql, false);
    }
    std::optional<QueryResult> lookupAfterFailure(const std::string& sql) override {
        return lookupOnShell(sql, true);
    }
    std::optional<QueryResult> lookupOnShell(const std::string& sql, bool afterFailure) {
        if (!pinned_) return execute(sql);
        if (status_ == TransactionStatus::failed && !(afterFailure && transactionOpen_))
            throw Error(abortedText);
        // On the session's own shell: a transaction never waits for another one, and sees
        // its own schema changes. The lookup's failure is not the client's statement's, so
        // the transaction goes on unless the shell itself ended it.
        Slot& slot = *pinned_;
        slot.keepsState = owned_ || (transactionOpen_ && !beginPending_);
        try {
            return owner_.executeLocked(slot, sql);
        } catch (...) {
            auto error = std::current_exception();
            try {
                if (transactionOpen_ && !beginPending_ && slot.connected &&
                    !owner_.probeTransactionLocked(slot)) {
                    transactionOpen_ = false;
                    status_ = TransactionStatus::failed;
                    releaseUnlessOwned();
                }
            } catch (...) {
            }
            std::rethrow_exception(error);
        }
    }
    TransactionStatus transactionStatus() const override { return status_; }
    void failTransaction() override {
        if (status_ == TransactionStatus::inTransaction) status_ = TransactionStatus::failed;
    }
    void cancel() override {
        // The shell gives up the statement and ends, with any transaction it held; the
        // lock keeps the signal from reaching a shell this session has handed on.
        std::lock_guard lock(runningMutex_);
        if (!running_) return;
        cancelled_ = true;
        running_->shell.interrupt();
    }

private:
    using Verb = TransactionControl::Verb;

    template <class Work> void run(const std::string& sql, Work&& work) {
        auto single = ShellStatementGuard::singleLineSQL(sql);
        std::string_view text = single ? *single : std::string_view(sql);
        auto verbs = TransactionControl::verbsOf(text);
        bool one = verbs.size() == 1;
        if (status_ == TransactionStatus::failed) {
            // As PostgreSQL: only the end of the transaction, or a return to a savepoint,
            // is heard; COMMIT ends it as ROLLBACK does.
            if (one && (verbs[0] == Verb::rollback || verbs[0] == Verb::commit)) {
                endTransaction();
                return;
            }
            if (!(one && verbs[0] == Verb::rollbackTo && transactionOpen_))
                throw Error(abortedText);
        }
        // As PostgreSQL (which only warns): COMMIT or ROLLBACK with no transaction, and
        // BEGIN inside one, change nothing and succeed.
        if (one && !transactionOpen_ && status_ == TransactionStatus::idle &&
            (verbs[0] == Verb::commit || verbs[0] == Verb::rollback))
            return;
        if (one && transactionOpen_ && verbs[0] == Verb::begin) return;
        if (one && verbs[0] == Verb::begin && status_ == TransactionStatus::idle &&
            isDeferredBegin(text)) {
            // SQLite's deferred BEGIN takes no lock, so it goes to the shell with the
            // transaction's first statement: the look-ups made before that statement (its
            // types, the schema) run outside the transaction and hold no lock for its
            // length, which would turn another writer's wait into a deadlock error. The
            // shell is the transaction's from now on: nothing of it waits for one.
            if (!pinned_) pinned_ = &leaseShell();
            transactionOpen_ = beginPending_ = true;
            status_ = TransactionStatus::inTransaction;
            return;
        }
        if (beginPending_ && one && (verbs[0] == Verb::commit || verbs[0] == Verb::rollback)) {
            endTransaction(); // nothing was begun in the shell
            return;
        }
        // A shell is known to have stopped once a read met the end of its output, or a
        // write found its input closed (sendLocked): no statement asks the system first.
        if (beginPending_ && !owned_ && pinned_ && !pinned_->connected) {
            // Nothing of the transaction ran there yet: any other shell does as well.
            owner_.giveBack(*std::exchange(pinned_, nullptr));
            pinned_ = &leaseShell();
        }
        if (pinned_ && !pinned_->connected) shellStopped();
        // A statement refused before it is sent leaves nothing behind.
        const bool claims = ownsState_ && SessionState::claimsShell(text) &&
                            !ShellStatementGuard::check(sql).refusal;
        // Before the shell is taken: nothing of this statement ran yet.
        const bool holdsNoLock = !transactionOpen_ || beginPending_;
        if (std::exchange(beginPending_, false)) {
            try {
                // Nothing of the transaction is on the shell yet: a shell found stopped is
                // started again for it.
                pinned_->keepsState = owned_;
                owner_.executeLocked(*pinned_, "BEGIN");
            } catch (const ShellGone&) {
                shellStopped();
            } catch (...) {
                transactionOpen_ = false;
                status_ = TransactionStatus::failed;
                if (!pinned_->connected) owned_ = false;
                releaseUnlessOwned();
                throw;
            }
        }
        Slot& slot = pinned_ ? *pinned_ : leaseShell();
        const Tokens tokens = TransactionControl::tokensOf(text);
        const bool schemaStatement = mayChangeSchema(tokens);
        if (!writerTurn_ && mayWrite(tokens)) {
            // After the shell is taken, so the session whose turn it is never waits for one.
            try {
                if (holdsNoLock) {
                    owner_.awaitWriterTurn(this);
                    writerTurn_ = true;
                } else {
                    writerTurn_ = owner_.tryWriterTurn(this);
                }
            } catch (...) {
                if (!pinned_) owner_.giveBack(slot);
                throw;
            }
        }
        bool wasInTransaction = status_ != TransactionStatus::idle;
        {
            std::lock_guard lock(runningMutex_);
            running_ = &slot;
            cancelled_ = false;
        }
        // A shell that holds the session's transaction or state is never replaced unnoticed.
        slot.keepsState = &slot == pinned_ && (owned_ || transactionOpen_);
        std::exception_ptr error;
        bool gone = false;
        try {
            work(slot);
        } catch (const ShellGone&) {
            gone = true;
        } catch (...) {
            error = std::current_exception();
        }
        bool cancelled;
        {
            std::lock_guard lock(runningMutex_);
            running_ = nullptr;
            cancelled = cancelled_;
        }
        if (gone) shellStopped();
        if (cancelled && !error && slot.connected) {
            // The interrupt came as the statement finished: the shell still got it and
            // would end at its next input, so it is replaced now. Outside a transaction
            // the statement stands; inside one the transaction goes with the shell, and the
            // statement is reported cancelled so that nothing runs outside it unnoticed.
            owner_.closeLocked(slot);
            if (wasInTransaction || TransactionControl::mayChangeTransaction(verbs))
                error = std::make_exception_ptr(Error(canceledText));
        }
        if (cancelled && error) {
            owner_.logger_.info("Statement canceled: sql=%s", text::shortenForLog(sql));
            error = std::make_exception_ptr(Error(canceledText));
        }
        bool inTransaction;
        try {
            if (!slot.connected) {
                // The shell ended, and any transaction with it.
                inTransaction = false;
            } else if (!TransactionControl::mayChangeTransaction(verbs)) {
                // An error may have ended the transaction (SQLite rolls back on some).
                inTransaction = transactionOpen_ && (!error || owner_.probeTransactionLocked(slot));
            } else if (!error && one && verbs[0] == Verb::begin) {
                inTransaction = true;
            } else if (!error && one && (verbs[0] == Verb::commit || verbs[0] == Verb::rollback)) {
                inTransaction = false;
            } else {
                inTransaction = owner_.probeTransactionLocked(slot);
            }
        } catch (...) {
            inTransaction = false;
            if (!error) error = std::current_exception();
            if (slot.connected) owner_.closeLocked(slot); // its state is unknown: start afresh
        }
        // Even a failed statement may have made its part (one of several statements).
        if (claims && slot.connected) owned_ = true;
        if (!slot.connected) owned_ = false;
        pinned_ = &slot;
        transactionOpen_ = inTransaction;
        if (inTransaction) {
            status_ = error ? TransactionStatus::failed : TransactionStatus::inTransaction;
        } else {
            endWriterTurn();
            releaseUnlessOwned();
            // A transaction that ended by an error still waits for the client's ROLLBACK,
            // so that what the client sends next never runs outside it unasked.
            status_ =
                error && wasInTransaction ? TransactionStatus::failed : TransactionStatus::idle;
        }
        // What the schema's readers count on: a change counts once made, and again when
        // its transaction ends (committed for all, or undone) or returns to a savepoint.
        if (schemaStatement) {
            owner_.schemaMayHaveChanged();
            if (inTransaction) schemaInTransaction_ = true;
        } else if (schemaInTransaction_ &&
                   (!inTransaction || (one && verbs[0] == Verb::rollbackTo))) {
            owner_.schemaMayHaveChanged();
        }
        if (!inTransaction) schemaInTransaction_ = false;
        if (error) std::rethrow_exception(error);
    }

    // The pinned shell stopped between statements and took the transaction, or the
    // session's temporary objects and settings, with it: what follows must not run without
    // them unnoticed.
    [[noreturn]] void shellStopped() {
        if (std::exchange(schemaInTransaction_, false)) owner_.schemaMayHaveChanged();
        bool hadTransaction = transactionOpen_;
        transactionOpen_ = owned_ = beginPending_ = false;
        endWriterTurn();
        owner_.giveBack(*std::exchange(pinned_, nullptr));
        if (hadTransaction) {
            status_ = TransactionStatus::failed;
            throw Error(std::string(abortedText) + " (its shell stopped)");
        }
        throw Error("the session's temporary objects and settings are gone: its shell "
                    "stopped");
    }

    void endWriterTurn() noexcept {
        if (std::exchange(writerTurn_, false)) owner_.endWriterTurn(this);
    }

    // Outside a transaction a shell goes back to the pool, unless it holds the session's
    // own state.
    void releaseUnlessOwned() {
        if (owned_ || !pinned_) return;
        owner_.giveBack(*std::exchange(pinned_, nullptr));
    }

    // Rolls back the open transaction and returns a shell the session does not own; a
    // shell that cannot roll back is stopped, which ends its transaction too.
    void endTransaction() noexcept {
        status_ = TransactionStatus::idle;
        if (std::exchange(schemaInTransaction_, false)) owner_.schemaMayHaveChanged();
        Slot* slot = pinned_;
        if (!slot) return;
        // A BEGIN not sent yet left nothing to undo.
        bool begun = !std::exchange(beginPending_, false);
        if (std::exchange(transactionOpen_, false) && begun) {
            try {
                slot->keepsState = true; // a fresh shell has nothing to roll back
                owner_.executeLocked(*slot, "ROLLBACK");
                if (owner_.probeTransactionLocked(*slot)) owner_.closeLocked(*slot);
            } catch (...) {
                try {
                    owner_.closeLocked(*slot);
                } catch (...) {
                }
            }
        }
        if (!slot->connected) owned_ = false;
        endWriterTurn();
        releaseUnlessOwned();
    }

    // A running shell for this session. Waits that follow one another with no shell won in
    // between (the look-ups a client's statement makes before it runs, then the statement)
    // share one deadline: the client hears of busy shells after the statement timeout, not
    // after a multiple of it.
    Slot& leaseShell() {
        auto now = Clock::now();
        if (!busyDeadline_ || now - lastBusy_ > std::chrono::seconds(1))
            busyDeadline_ = now + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(owner_.timeoutSeconds_));
        try {
            Slot& slot = owner_.leaseRunning(*busyDeadline_);
            busyDeadline_.reset();
            return slot;
        } catch (...) {
            if (Clock::now() >= *busyDeadline_)
                lastBusy_ = Clock::now();
            else
                busyDeadline_.reset(); // a failed start, not a wait
            throw;
        }
    }

    PersistentShellBackend& owner_;
    const bool ownsState_;
    std::optional<Clock::time_point> busyDeadline_; // of the waits in a row for a shell
    Clock::time_point lastBusy_;                    // when the latest of them gave up
    Slot* pinned_ = nullptr;           // the shell of the open transaction, or the session's own
    bool transactionOpen_ = false;     // pinned_ holds the session's transaction
    bool beginPending_ = false;        // ... whose BEGIN goes with its first statement
    bool writerTurn_ = false;          // the backend's turn to write is this session's
    bool owned_ = false;               // pinned_ holds the session's own state: kept till the end
    bool schemaInTransaction_ = false; // the open transaction changed the schema
    TransactionStatus status_ = TransactionStatus::idle;
    std::mutex runningMutex_;
    Slot* running_ = nullptr; // the shell of the statement in progress
    bool cancelled_ = false;
};

std::unique_ptr<BackendSession> PersistentShellBackend::openSession() {
    return std::make_unique<ShellSession>(*this, true);
}

bool PersistentShellBackend::probeTransactionLocked(Slot& slot) {
    // BEGIN fails only inside a transaction; where it succeeds, the empty transaction it
    // opened is ended again at once.
    slot.shell.takeAnswerErrors();
    slot.shell.send("BEGIN;\n" + slot.shell.endOfAnswer());
    try {
        slot.shell.readUntilSentinel();
    } catch (const PersistentShell::ReadFailure& failure) {
        readFailed(slot, failure, false);
    }
    if (!filterErrors(slot.shell.takeAnswerErrors()).empty()) return true;
    slot.shell.send("ROLLBACK;\n" + slot.shell.endOfAnswer());
    try {
        slot.shell.readUntilSentinel();
    } catch (const PersistentShell::ReadFailure& failure) {
        readFailed(slot, failure, false);
    }
    checkErrorsLocked(slot, "ROLLBACK");
    return false;
}

void PersistentShellBackend::awaitWriterTurn(const void* session) {
    std::unique_lock lock(writerMutex_);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeoutSeconds_));
    const std::uint64_t ticket = nextWriterTicket_++;
    writersWaiting_.push_back(ticket);
    auto leaveLine = [&] {
        writersWaiting_.erase(std::find(writersWaiting_.begin(), writersWaiting_.end(), ticket));
        writerFreed_.notify_all();
    };
    while (writer_ || writersWaiting_.front() != ticket) {
        if (writerFreed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            leaveLine();
            long seconds = static_cast<long>(timeoutSeconds_);
            raise(Failure::sqliteError, "database is locked: other clients' writes went on for " +
                                            std::to_string(seconds) + "s");
        }
    }
    writer_ = session;
    writerSince_ = std::chrono::steady_clock::now();
    leaveLine();
}

bool PersistentShellBackend::tryWriterTurn(const void* session) {
    std::lock_guard lock(writerMutex_);
    if (writer_ || !writersWaiting_.empty()) return false;
    writer_ = session;
    writerSince_ = std::chrono::steady_clock::now();
    return true;
}

std::optional<std::chrono::steady_clock::time_point> PersistentShellBackend::writeHeldSince() {
    std::lock_guard lock(writerMutex_);
    if (!writer_) return std::nullopt;
    return writerSince_;
}

void PersistentShellBackend::endWriterTurn(const void* session) {
    std::lock_guard lock(writerMutex_);
    if (writer_ != session) return;
    writer_ = nullptr;
    writerFreed_.notify_all();
}

PersistentShellBackend::PersistentShellBackend(const std::string& category, double timeoutSeconds,
                                               LogTexts texts, ShellPoolSettings pool,
                                               std::size_t automaticShells)
    : logger_(category), timeoutSeconds_(timeoutSeconds), texts_(texts), pool_(pool) {
    if (pool_.shells == 0) pool_.shells = std::max<std::size_t>(automaticShells, 1);
    ceiling_ = pool_.shells;
}

// The shells are stopped with their backend: a child left behind would outlive every user.
PersistentShellBackend::~PersistentShellBackend() = default;

PersistentShellBackend::Slot& PersistentShellBackend::lease(Clock::time_point deadline) {
    std::unique_lock lock(poolMutex_);
    // Waiters are served in the order they came: under load no client waits while later
    // ones are served.
    const std::uint64_t ticket = nextTicket_++;
    waiting_.push_back(ticket);
    auto leaveLine = [&] {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
        slotFreed_.notify_all(); // the next in line may be able to go now
    };
    for (;;) {
        // A shell that is already running first; a new one only when every shell is busy.
        Slot* free = nullptr;
        if (waiting_.front() == ticket) {
            for (auto& slot : slots_) {
                if (slot->leased) continue;
                if (slot->connected) {
                    free = slot.get();
                    break;
                }
                if (!free) free = slot.get();
            }
            if (!free && slots_.size() < ceiling_) {
                slots_.push_back(
                    std::make_unique<Slot>(std::chrono::duration<double>(timeoutSeconds_)));
                free = slots_.back().get();
            }
        }
        if (free) {
            free->leased = true;
            leaveLine();
            return *free;
        }
        if (slotFreed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            leaveLine();
            long seconds = static_cast<long>(timeoutSeconds_);
            raise(Failure::timeout, "every shell stayed busy for " + std::to_string(seconds) +
                                        "s (open transactions or long statements)");
        }
    }
}

PersistentShellBackend::Slot& PersistentShellBackend::leaseRunning(Clock::time_point deadline) {
    for (;;) {
        Slot& slot = lease(deadline); // a refused start waits on within the same deadline
        // A shell that ended since its last statement is restarted when the statement is
        // sent; asking it here as well would cost each statement another round on its lock.
        if (slot.connected) return slot;
        {
            std::lock_guard lock(poolMutex_);
            ++starting_;
        }
        std::exception_ptr error;
        std::string refusal;
        try {
            logger_.info(texts_.reconnecting);
            connectLocked(slot);
        } catch (const ShellRefused& e) {
            refusal = e.what();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(poolMutex_);
            --starting_;
            if (!error && refusal.empty()) slot.started = true;
        }
        slotFreed_.notify_all(); // a refused start waits for the others being started
        if (!error && refusal.empty()) return slot;
        if (error) {
            giveBack(slot);
            std::rethrow_exception(error);
        }
        if (!retireRefused(slot, refusal)) {
            giveBack(slot);
            raise(Failure::connectionFailed, "Starting the remote shell: " + refusal);
        }
    }
}

bool PersistentShellBackend::retireRefused(Slot& slot, const std::string& reason) {
    std::unique_lock lock(poolMutex_);
    // Shells being started at this moment may be the ones that filled the server's limit:
    // their outcome decides whether any shell runs.
    slotFreed_.wait(lock, [&] { return starting_ == 0; });
    std::size_t running = 0;
    for (auto& other : slots_)
        if (other.get() != &slot && other->started) ++running;
    if (running == 0) return false;
    bool first = ceiling_ == pool_.shells;
    if (running < ceiling_) ceiling_ = running;
    if (first)
        logger_.info("Shell pool limited to %ld shells: the server refused another (%s)",
                     static_cast<long>(ceiling_), Logger::shown(reason));
    for (auto it = slots_.begin(); it != slots_.end(); ++it)
        if (it->get() == &slot) {
            slots_.erase(it); // a free slot nobody else holds
            break;
        }
    slotFreed_.notify_all();
    return true;
}

void PersistentShellBackend::giveBack(Slot& slot) {
    {
        std::lock_guard lock(poolMutex_);
        if (!slot.stopOnReturn) {
            slot.leased = false;
            slotFreed_.notify_all(); // the first in line takes it, whichever thread wakes
            return;
        }
    }
    // close() came while the shell was in use: it stops now, outside the pool's lock.
    closeLocked(slot);
    std::lock_guard lock(poolMutex_);
    slot.stopOnReturn = false;
    slot.leased = false;
    slotFreed_.notify_all();
}

void PersistentShellBackend::connect() {
    // The free shells are taken out of the pool, stopped and the first started again; the
    // others start when they are needed. Shells in use keep their statement or transaction.
    std::vector<Slot*> taken;
    {
        std::lock_guard lock(poolMutex_);
        for (auto& slot : slots_)
            if (!slot->leased) {
                slot->leased = true;
                taken.push_back(slot.get());
            }
        if (taken.empty() && slots_.size() < pool_.shells) {
            slots_.push_back(
                std::make_unique<Slot>(std::chrono::duration<double>(timeoutSeconds_)));
            slots_.back()->leased = true;
            taken.push_back(slots_.back().get());
        }
    }
    struct Returner {
        PersistentShellBackend& owner;
        std::vector<Slot*>& slots;
        ~Returner() {
            for (Slot* slot : slots) owner.giveBack(*slot);
        }
    } returner{*this, taken};
    for (std::size_t k = 1; k < taken.size(); ++k) closeLocked(*taken[k]);
    if (taken.empty()) return;
    try {
        connectLocked(*taken[0]);
    } catch (const ShellRefused& e) {
        // Its text says what the far side refused.
        raise(Failure::connectionFailed, e.what());
    } catch (const std::exception& e) {
        // Another client's shell at work may hold the database locked (BEGIN EXCLUSIVE), so
        // a new shell cannot open it now: the backend still serves, and this shell starts
        // again when a statement needs it.
        {
            std::lock_guard lock(poolMutex_);
            bool othersAtWork = std::any_of(slots_.begin(), slots_.end(), [&](const auto& s) {
                return s->leased && std::find(taken.begin(), taken.end(), s.get()) == taken.end();
            });
            if (!othersAtWork) throw;
        }
        logger_.info("A free shell did not start while other shells are at work; it starts "
                     "when a statement needs it (%s)",
                     Logger::shown(e.what()));
        return;
    }
    std::lock_guard lock(poolMutex_);
    taken[0]->started = true;
}

std::optional<QueryResult> PersistentShellBackend::execute(const std::string& sql) {
    ShellSession session(*this, false);
    return session.execute(sql);
}

void PersistentShellBackend::executeStreaming(const std::string& sql, ResultSink& sink) {
    ShellSession session(*this, false);
    session.executeStreaming(sql, sink);
}

void PersistentShellBackend::close() {
    std::vector<Slot*> taken;
    {
        std::lock_guard lock(poolMutex_);
        for (auto& slot : slots_) {
            if (slot->leased) {
                slot->stopOnReturn = true;
            } else {
                slot->leased = true;
                taken.push_back(slot.get());
            }
        }
    }
    for (Slot* slot : taken) {
        closeLocked(*slot);
        giveBack(*slot);
    }
}

bool PersistentShellBackend::isAlive() {
    // Shells at work are busy, not dead, and the caller (a health check) must not wait for
    // them; a free shell that stopped means the backend needs connecting again.
    std::lock_guard lock(poolMutex_);
    bool any = false;
    for (auto& slot : slots_) {
        if (slot->leased) {
            any = true;
            continue;
        }
        if (!slot->connected) continue;
        if (!slot->shell.isRunning()) return false;
        any = true;
    }
    return any;
}

std::string PersistentShellBackend::filterErrors(std::string_view errors) const {
    return filterLines(errors);
}

std::string PersistentShellBackend::startFailureText(const std::string& readError,
                                                     const std::string&) const {
    return "Waiting for init sentinel: " + readError;
}

void PersistentShellBackend::raise(Failure kind, const std::string& text) const {
    fail(kind, text);
    throw Error(text); // fail always throws; this only keeps the compiler sure of it
}

std::string PersistentShellBackend::describe(Failure kind, const std::string& text) const {
    try {
        fail(kind, text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return text;
}

std::string PersistentShellBackend::filterLines(std::string_view errors,
                                                bool (*drop)(std::string_view line)) {
    std::string out;
    std::size_t start = 0;
    while (start < errors.size()) {
        std::size_t end = errors.find('\n', start);
        if (end == std::string_view::npos) end = errors.size();
        std::string_view line = errors.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty() || (drop && drop(line))) continue;
        if (!out.empty()) out += '\n';
        out.append(line);
    }
    return out;
}

void PersistentShellBackend::readFailed(Slot& slot, const PersistentShell::ReadFailure& failure,
                                        bool starting) {
    Failure kind = failure.kind == PersistentShell::ReadFailure::Kind::timeout
                       ? Failure::timeout
                       : Failure::sessionDead;
    std::string description = describe(kind, failure.what());
    if (starting) {
        std::string errors = filterErrors(slot.shell.takeErrors());
        closeLocked(slot);
        raise(Failure::connectionFailed, startFailureText(description, errors));
    }
    slot.connected = false;
    raise(Failure::sessionDead, "Reading response: " + description + " (session will reconnect)");
}

void PersistentShellBackend::connectLocked(Slot& slot) {
    if (slot.connected) closeLocked(slot);
    logConnecting();
    auto start = Clock::now();

    slot.shell.start(openShell()); // ShellRefused goes to the caller as it is
    slot.connected = true;

    // The empty query opens the file now, so a missing or broken database fails the
    // connection instead of the first statement. The busy timeout lets a statement wait
    // out another writer's short lock instead of failing at once. Foreign keys are enforced,
    // as PostgreSQL enforces them; SQLite keeps that setting per connection, off by default.
    // The shell then says its version itself: nothing a login shell prints can pass for it.
    long busyMs = static_cast<long>(pool_.busyTimeoutSeconds * 1000);
    slot.shell.send(".timeout " + std::to_string(busyMs) +
                    "\n.headers on\n.mode insert\nPRAGMA foreign_keys=ON;\n"
                    "SELECT 1 FROM sqlite_master LIMIT 0;\nSELECT sqlite_version() AS v;\n" +
                    slot.shell.endOfAnswer());
    std::string answer;
    try {
        answer = slot.shell.readUntilSentinel();
    } catch (const PersistentShell::ReadFailure& failure) {
        readFailed(slot, failure, true);
    }
    std::string errors = filterErrors(slot.shell.takeErrors());
    if (!errors.empty()) {
        closeLocked(slot);
        raise(Failure::connectionFailed, errors);
    }
    learnVersion(answer);
    logger_.info(texts_.established, millisecondsSince(start));
}

void PersistentShellBackend::learnVersion(std::string_view answer) {
    int version = 0;
    try {
        auto result = SQLiteJSONParser::parse(answer);
        if (result && result->rows.size() == 1 && result->rows[0].size() == 1 &&
            result->rows[0][0] && std::holds_alternative<std::string>(*result->rows[0][0]))
            version = SQLiteVersion::number(std::get<std::string>(*result->rows[0][0]));
    } catch (const SQLiteJSONParserError&) {
    }
    if (version == 0) {
        logger_.error("The sqlite3 shell did not say its version: %s",
                      text::shortenForLog(std::string(answer), 200));
        return;
    }
    if (shellVersion_.exchange(version) != version)
        logger_.info("sqlite3 shell version %s", Logger::shown(SQLiteVersion::name(version)));
    if (version < SQLiteVersion::oldestSupported)
        logger_.error("sqlite3 %s is older than %s, the oldest this program is tested with",
                      Logger::shown(SQLiteVersion::name(version)),
                      Logger::shown(SQLiteVersion::name(SQLiteVersion::oldestSupported)));
}

Clock::time_point PersistentShellBackend::sendLocked(Slot& slot, const std::string& sql,
                                                     const std::string& shortSQL) {
    auto input = ShellStatementGuard::check(sql);
    if (input.refusal) {
        logger_.error("Statement refused: sql=%s reason=%s", shortSQL, *input.refusal);
        raise(Failure::statementRefused, *input.refusal);
    }
    auto reconnect = [&] {
        logger_.info(texts_.reconnecting);
        try {
            connectLocked(slot);
        } catch (const ShellRefused& e) {
            raise(Failure::connectionFailed, std::string("Starting the remote shell: ") + e.what());
        }
    };
    // A shell whose end a read already met is started again instead of failing this
    // statement.
    bool fresh = !slot.connected;
    if (fresh) reconnect();
    // The errors of the answer before were taken with it; nothing is asked of the stream.
    slot.shell.takeAnswerErrors();
    auto start = Clock::now();
    const std::string& end = slot.shell.endOfAnswer();
    for (;;) {
        slot.firstLine = slot.shell.linesSent() + 1;
        // Whether the statement's line may have reached the shell when a write fails.
        bool partly = false;
        bool written;
        if (input.text.size() < 64 * 1024) {
            // One write: the shell wakes once for the statement and its end.
            written = slot.shell.send(input.text + end);
        } else {
            // A large statement is not copied once more.
            partly = slot.shell.send(input.text);
            written = partly && slot.shell.send(end);
        }
        if (written) return start;
        // Only now is the shell asked whether it runs: one killed since its last statement
        // (or one that could not survive it) closed its input, and is started again when
        // nothing of this statement reached it and it held nothing of the session's.
        bool ended = !slot.shell.isRunning();
        closeLocked(slot);
        if (ended && slot.keepsState) throw ShellGone{};
        if (!ended || partly || fresh)
            raise(Failure::sessionDead, "Failed to write query (session will reconnect)");
        reconnect();
        fresh = true;
    }
}

void PersistentShellBackend::checkErrorsLocked(Slot& slot, const std::string& shortSQL) {
    std::string errors = filterErrors(renumberLines(slot.shell.takeAnswerErrors(), slot.firstLine));
    if (!errors.empty()) {
        if (showsSchemaMoved(errors)) schemaMayHaveChanged();
        logger_.error("Query stderr: sql=%s stderr=%s", shortSQL, errors);
        raise(Failure::sqliteError, errors);
    }
}

std::optional<QueryResult> PersistentShellBackend::parseWhole(std::string_view answer,
                                                              const std::string& shortSQL,
                                                              Clock::time_point start,
                                                              long queryMs) const {
    std::string_view trimmed = trimAscii(answer);
    if (trimmed.empty() || trimmed == "[]") {
        logger_.info("Execute: sql=%s ms=%ld result=empty", shortSQL, millisecondsSince(start));
        return std::nullopt;
    }
    auto parseStart = Clock::now();
    auto result = SQLiteJSONParser::parse(trimmed);
    long parseMs = millisecondsSince(parseStart);
    logger_.info("Execute: sql=%s query_ms=%ld parse_ms=%ld rows=%ld bytes=%ld", shortSQL, queryMs,
                 parseMs, result ? static_cast<long>(result->rows.size()) : 0L,
                 static_cast<long>(text::codePointCount(trimmed)));
    return result;
}

std::optional<QueryResult> PersistentShellBackend::executeLocked(Slot& slot,
                                                                 const std::string& sql) {
    std::string shortSQL = text::shortenForLog(sql);
    auto start = sendLocked(slot, sql, shortSQL);
    std::string answer;
    try {
        answer = slot.shell.readUntilSentinel();
    } catch (const PersistentShell::ReadFailure& failure) {
        readFailed(slot, failure, false);
    }
    long queryMs = millisecondsSince(start);
    checkErrorsLocked(slot, shortSQL);
    return parseWhole(answer, shortSQL, start, queryMs);
}

namespace {

// A batch is cut at the first row boundary after this many lines or bytes: small enough to
// keep memory flat, large enough that the per-batch work does not show.
constexpr std::size_t batchLines = 4096;
constexpr std::size_t batchBytes = 2 << 20;
// A line this long is a row with a large value.
constexpr std::size_t largeLine = 64 << 10;

// Ends the reading of an answer whose client cannot take it.
struct ClientGone {};

// The answer of one streamed statement as its lines arrive. In insert mode (the shells'
// own) each line is one row, parsed as it arrives straight from the shell's read buffer and
// gathered into a batch. Otherwise, or once a line is not a row by itself (a column name
// holding a line break), the lines are held as text: until the first batch is cut that is
// exactly what readUntilSentinel() would return, so a short or unusual answer is parsed
// whole; after that it holds the lines since the last cut (in JSON mode after "[").
struct AnswerStream {
    explicit AnswerStream(PersistentShell& shell) : shell(shell) {}
    PersistentShell& shell;
    bool started = false;
    bool direct = false; // rows are parsed line by line into batch
    // The rows parsed line by line, held flat; its room is reused from batch to batch.
    RowBatch batch;
    Row firstRow;              // the answer's first row, which names the columns
    std::size_t batchSize = 0; // bytes of the lines behind batch
    std::string held;
    bool anyLine = false;
    bool insertMode = false;
    std::size_t heldLines = 0;
    bool streaming = false;  // rows went to the sink
    bool sinkFailed = false; // the failure is the sink's: its client cannot take more
    std::size_t tryAfterLines = batchLines; // a failed cut waits for twice as many lines
    std::size_t tryAfterBytes = batchBytes;
    std::exception_ptr failure; // after rows went out; the rest of the answer is skipped
    SQLiteJSONParser::PartReader reader;
    long rows = 0;
    long bytes = 0;
    Clock::duration parseTime{};

    void append(std::string_view line) {
        // Insert mode (the shells' own) or JSON, told by the answer's first line.
        if (!anyLine && held.empty()) insertMode = !line.empty() && line.front() == 'I';
        if (anyLine) held += '\n';
        held.append(line);
        anyLine = true;
        ++heldLines;
    }

    // The rows of held (in JSON mode as one array); held then starts the next batch.
    std::vector<Row> takeBatch(bool last) {
        const bool json = !insertMode;
        std::size_t end = held.size();
        if (!last && json) {
            end = held.find_last_not_of(" \t\r\n");
            held[end] = ']'; // the comma after the batch's last row
            ++end;
        }
        auto parseStart = Clock::now();
        std::vector<Row> batch;
        try {
            batch = reader.read(std::string_view(held.data(), end));
        } catch (...) {
            if (!last && json) held[end - 1] = ',';
            throw;
        }
        parseTime += Clock::now() - parseStart;
        bytes += static_cast<long>(held.size());
        rows += static_cast<long>(batch.size());
        held.clear();
        if (json) held += '[';
        anyLine = false;
        heldLines = 0;
        return batch;
    }

    void give(ResultSink& sink, const std::vector<Row>& rows) {
        if (rows.empty()) return;
        hand(sink, [&] { sink.rows(rows); });
    }
    void give(ResultSink& sink, const RowBatch& rows) {
        if (rows.empty()) return;
        hand(sink, [&] { sink.rowBatch(rows); });
    }
    template <class Pass> void hand(ResultSink& sink, Pass pass) {
        // The sink writes to the client and blocks while it reads slowly; that time is the
        // client's, and the statement timeout only counts the shell's.
        auto handing = Clock::now();
        try {
            if (!streaming) sink.columns(reader.columns());
            streaming = true;
            pass();
        } catch (...) {
            sinkFailed = true;
            throw;
        }
        shell.extendDeadline(Clock::now() - handing);
    }

    // Rows that arrived whole before the shell ended, handed on ahead of the error: the
    // last of them may be a statement's count, which tells that it finished.
    void giveWhatArrived(ResultSink& sink) {
        if (failure) return;
        try {
            if (direct || streaming) {
                giveRest(sink);
            } else if (auto result = SQLiteJSONParser::parse(trimAscii(held))) {
                sink.columns(result->columns);
                sink.rows(result->rows);
            }
        } catch (...) {
        }
    }

    // The rows parsed line by line so far go out; their room is kept for the next batch.
    void giveParsed(ResultSink& sink) {
        rows += static_cast<long>(batch.rowCount());
        bytes += static_cast<long>(batchSize);
        batchSize = 0;
        give(sink, batch);
        batch.clear();
    }

    // Parses the line as a row of its own; false when it is not one.
    bool parseLine(std::string_view line, ResultSink& sink) {
        // A row holding a large value goes on alone, parsed once into its cells: copied
        // into a batch it could be copied out again by a sink that takes only rows.
        if (line.size() >= largeLine) {
            if (!batch.empty()) giveParsed(sink);
            try {
                reader.readRowInto(line, firstRow);
            } catch (const SQLiteJSONParserError&) {
                direct = false;
                return false;
            }
            rows += 1;
            bytes += static_cast<long>(line.size() + 1);
            std::vector<Row> alone(1);
            alone[0].swap(firstRow);
            give(sink, alone);
            return true;
        }
        try {
            // The batch takes the width of the columns, which the answer's first row names.
            if (batch.empty()) batch.reset(reader.columns().size());
            if (!reader.readRowInto(line, batch)) {
                // The answer's first row, or one that does not start as it did.
                reader.readRowInto(line, firstRow);
                if (batch.empty()) batch.reset(reader.columns().size());
                if (firstRow.size() != batch.width())
                    throw SQLiteJSONParserError(SQLiteJSONParserErrorKind::unexpectedFormat,
                                                "a row of another width");
                for (const Cell& cell : firstRow) batch.add(cell);
            }
        } catch (const SQLiteJSONParserError&) {
            direct = false;
            return false;
        }
        batchSize += line.size() + 1;
        if (batch.rowCount() >= batchLines || batchSize >= batchBytes) giveParsed(sink);
        return true;
    }

    void onLine(std::string_view line, ResultSink& sink) {
        if (failure) return;
        try {
            if (!started) {
                started = true;
                direct = !line.empty() && line.front() == 'I';
            }
            if (direct) {
                // Not timed: two clock reads a row would cost a fair share of the parse.
                if (parseLine(line, sink)) return;
                // What follows is read as text, after the rows parsed so far.
                if (!batch.empty()) giveParsed(sink);
            }
            append(line);
            if (heldLines < tryAfterLines && held.size() < tryAfterBytes) return;
            // The shell prints one row per line, each but the last ending in "},". The parser
            // proves a cut: one made inside a string (a value with a raw line break) leaves
            // that string open, and text that is not an array of objects is refused too.
            // Looking at every byte here instead cost more than the rest of the reading.
            // In insert mode each row is a statement ending in ");", and line breaks inside
            // text are escaped, so only a column name can hold one.
            std::string_view rowEnd = insertMode ? ");" : "},";
            if (line.size() < 2 || line.substr(line.size() - 2) != rowEnd) return;
            std::vector<Row> rows;
            try {
                rows = takeBatch(false);
            } catch (const SQLiteJSONParserError&) {
                // Not a row boundary, or not rows at all: the end of the answer decides.
                tryAfterLines = heldLines * 2;
                tryAfterBytes = held.size() * 2;
                return;
            }
            tryAfterLines = batchLines;
            tryAfterBytes = batchBytes;
            give(sink, rows);
        } catch (...) {
            // The shell's answer is still read to its end, so the next statement starts
            // in step; the failure is reported then. A client that cannot take the rows
            // (it left, or stopped reading) ends the reading instead.
            failure = std::current_exception();
            held.clear();
            batch.clear();
            if (sinkFailed) throw ClientGone{};
        }
    }

    // What is left after the last line: the parsed rows, or the held text's.
    void giveRest(ResultSink& sink) {
        if (direct)
            giveParsed(sink);
        else
            give(sink, takeBatch(true));
    }
};

} // namespace

void PersistentShellBackend::executeStreamingLocked(Slot& slot, const std::string& sql,
                                                    ResultSink& sink) {
    std::string shortSQL = text::shortenForLog(sql);
    auto start = sendLocked(slot, sql, shortSQL);
    AnswerStream stream(slot.shell);
    try {
        slot.shell.readUntilSentinel([&](std::string_view line) { stream.onLine(line, sink); });
    } catch (const PersistentShell::ReadFailure& failure) {
        if (failure.kind == PersistentShell::ReadFailure::Kind::sessionDead)
            stream.giveWhatArrived(sink);
        readFailed(slot, failure, false);
    } catch (const ClientGone&) {
        // Reading out an answer nobody takes would keep the statement, and the locks it
        // holds, for as long as the shell prints: the shell is stopped so they go now.
        logger_.info("Statement abandoned by its client; its shell stops: sql=%s", shortSQL);
        closeLocked(slot);
        std::rethrow_exception(stream.failure);
    }
    long queryMs = millisecondsSince(start);
    if (!stream.streaming && !stream.failure) {
        // Nothing went out yet: an error is answered alone, as for a whole answer.
        checkErrorsLocked(slot, shortSQL);
        if (!stream.direct) {
            if (auto result = parseWhole(stream.held, shortSQL, start, queryMs)) {
                sink.columns(result->columns);
                sink.rows(result->rows);
            }
            return;
        }
        if (stream.batch.empty()) {
            logger_.info("Execute: sql=%s ms=%ld result=empty", shortSQL, millisecondsSince(start));
            return;
        }
    }
    try {
        checkErrorsLocked(slot, shortSQL);
    } catch (...) {
        // The rows the shell printed before its error still go out, ahead of the error.
        if (!stream.failure) {
            try {
                stream.giveRest(sink);
            } catch (...) {
            }
        }
        throw;
    }
    if (stream.failure) std::rethrow_exception(stream.failure);
    stream.giveRest(sink);
    if (stream.direct) {
        logger_.info("Execute: sql=%s query_ms=%ld rows=%ld bytes=%ld", shortSQL, queryMs,
                     stream.rows, stream.bytes);
        return;
    }
    logger_.info(
        "Execute: sql=%s query_ms=%ld parse_ms=%ld rows=%ld bytes=%ld", shortSQL, queryMs,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(stream.parseTime).count()),
        stream.rows, stream.bytes);
}

void PersistentShellBackend::closeLocked(Slot& slot) {
    slot.connected = false;
    slot.shell.stop();
}

} // namespace quillhaven
