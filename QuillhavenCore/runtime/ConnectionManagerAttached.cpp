// A manager that follows the one another process owns (ConnectionManager::attach).

#include "model/SQLiteVersion.h"
#include "runtime/ConnectionManager.h"
#include "runtime/ManagerAttachment.h"
#include "storage/SyncStore.h"
#include "support/Logger.h"
#include "support/MainQueue.h"

#include <nlohmann/json.hpp>

namespace quillhaven {

using nlohmann::json;

namespace {

const Logger& logger() {
    static const Logger instance("ConnectionManager");
    return instance;
}

// Assigns only what differs: every assignment tells the views (and the notifications),
// and the owner's list arrives several times a second.
template <class T, class Set> void assignIfChanged(const T& current, const T& wanted, Set set) {
    if (!(current == wanted)) set(wanted);
}

// Copies one entry of the owner's list into a connection's state. A missing field falls back to a
// default: an absent or unknown status becomes stopped, counts become 0, and message, shell and
// write time become empty. Status is assigned last, so an observer reacting to it finds every
// other field already updated.
void follow(ConnectionState& state, const json& entry) {
    auto status = connectionStatusFromString(entry.value("status", std::string("stopped")))
                      .value_or(ConnectionStatus::stopped);
    std::optional<std::string> message;
    if (auto it = entry.find("errorMessage"); it != entry.end() && it->is_string())
        message = it->get<std::string>();
    // The text first: whoever reacts to the status finds it in place.
    assignIfChanged(state.errorMessage(), message, [&](auto v) { state.setErrorMessage(v); });
    assignIfChanged(state.connectedClients(), entry.value("connectedClients", std::int64_t(0)),
                    [&](auto v) { state.setConnectedClients(v); });
    assignIfChanged(state.queryCount(), entry.value("queryCount", std::int64_t(0)),
                    [&](auto v) { state.setQueryCount(v); });
    // SQLiteVersion::number is given an empty string when the entry has no sqliteVersion.
    assignIfChanged(state.shellVersion(),
                    SQLiteVersion::number(entry.value("sqliteVersion", std::string())),
                    [&](auto v) { state.setShellVersion(v); });
    std::optional<ShellReport> shell;
    if (auto it = entry.find("remoteShell"); it != entry.end() && it->is_object()) {
        ShellReport report;
        report.sqlitePath = it->value("sqlitePath", std::string());
        report.version = it->value("version", std::string());
        report.safeMode = it->value("safeMode", false);
        report.warnings = it->value("warnings", std::vector<std::string>());
        shell = std::move(report);
    }
    assignIfChanged(state.remoteShell(), shell, [&](auto v) { state.setRemoteShell(v); });
    // Only whether a write is held and, roughly, since when: the exact instant moves with
    // every answer.
    std::optional<ConnectionState::TimePoint> since;
    // The owner sends a duration, not a time point, so it is rebuilt against this process's clock.
    // For example, 1.5 seconds gives now minus 1500 ms. The cast truncates, so 1.2345 seconds
    // becomes 1234 ms.
    if (auto it = entry.find("writeHeldSeconds"); it != entry.end() && it->is_number())
        since = std::chrono::steady_clock::now() -
                std::chrono::milliseconds(static_cast<std::int64_t>(it->get<double>() * 1000));
    auto current = state.writeHeldSince();
    // A change counts only when a write starts or ends, or when the rebuilt time is more than 2 s
    // from the stored one. With the stored time T, a new time of T+1.2 s is kept quiet, while
    // T+2.5 s is assigned.
    bool moved =
        current.has_value() != since.has_value() || (current && since &&
                                                     (*current > *since + std::chrono::seconds(2) ||
                                                      *since > *current + std::chrono::seconds(2)));
    if (moved) state.setWriteHeldSince(since);
    assignIfChanged(state.status(), status, [&](auto v) { state.setStatus(v); });
}

} // namespace

std::shared_ptr<ConnectionManager> ConnectionManager::attach(Options options,
                                                             const std::filesystem::path& socket) {
    // The queue is copied here because options is moved into the constructor on the next line.
    auto queue = options.mainQueue;
    std::shared_ptr<ConnectionManager> self(new ConnectionManager(std::move(options)));
    // The callbacks hold only a weak pointer, so a pending poll neither keeps the manager alive
    // nor runs after it is destroyed.
    std::weak_ptr<ConnectionManager> weak = self;
    self->attachment_ = ManagerAttachment::connect(
        socket, queue,
        [weak](const json& answer) {
            // Checking attachment_ as well makes answers that arrive after takeOver, which resets
            // it, do nothing.
            if (auto manager = weak.lock(); manager && manager->attachment_)
                manager->applyOwnerList(answer);
        },
        [weak] {
            if (auto manager = weak.lock(); manager && manager->attachment_) {
                logger().info("The manager of the connections (pid %d) stopped answering",
                              manager->attachment_->ownerPid());
                manager->ownerLost.emit();
            }
        });
    // When the connection fails, the partly built manager is released here and the caller receives
    // null.
    if (!self->attachment_) return nullptr;
    // The first list is applied before returning, so the caller sees the owner's connections at
    // once rather than after the first poll.
    self->applyOwnerList(self->attachment_->firstList());
    return self;
}

int ConnectionManager::ownerPid() const {
    // Returns 0 when this manager is not attached.
    return attachment_ ? attachment_->ownerPid() : 0;
}

// While attached, this returns the folder the owner last reported, which may be empty. Otherwise
// it returns the directory holding the local sync store, if there is one.
std::optional<std::filesystem::path> ConnectionManager::syncFolder() const {
    if (attachment_) return ownerSyncFolder_;
    if (syncStore_) return syncStore_->path().parent_path();
    return std::nullopt;
}

void ConnectionManager::takeOver() {
    if (!attachment_) return;
    // Dropping the attachment first makes any later callback from it return without acting.
    attachment_.reset();
    ownerSyncFolder_.reset();
    // The connections ran in the owner, which is gone: none runs here yet.
    for (auto& [id, state] : states_) {
        // The message is cleared before the status, in the same order follow uses. Query count,
        // shell version and remote shell keep their last values.
        state->setErrorMessage(std::nullopt);
        state->setConnectedClients(0);
        state->setWriteHeldSince(std::nullopt);
        state->setStatus(ConnectionStatus::stopped);
    }
    own();
    changed.emit();
}

// Call this only while attached, because attachment_ is used without a check. ManagerRequestError
// is logged and yields nullopt, and this also happens when the follow-up list request fails after
// the command itself succeeded.
std::optional<json> ConnectionManager::forward(const json& request) {
    try {
        json answer = attachment_->request(request);
        // What the request changed shows at once rather than at the next poll.
        if (request.value("command", std::string()) != "list")
            applyOwnerList(attachment_->request({{"command", "list"}}));
        return answer;
    } catch (const ManagerRequestError& e) {
        logger().error("%s", Logger::shown(e.what()));
        return std::nullopt;
    }
}

void ConnectionManager::applyOwnerList(const json& answer) {
    std::vector<Connection> list;
    std::map<std::string, Connection> held;
    // An answer without "connections" counts as an empty list, so every state is dropped below.
    const json& entries = answer.contains("connections") ? answer["connections"] : json::array();
    for (const auto& entry : entries) {
        try {
            Connection record = Connection::fromJSON(entry);
            // States are updated for each readable entry, even when the list itself turns out
            // unchanged.
            follow(*stateForConnection(record.id), entry);
            if (auto change = entry.find("heldChange");
                change != entry.end() && change->contains("connection"))
                held[record.id] = Connection::fromJSON((*change)["connection"]);
            list.push_back(std::move(record));
        } catch (const std::exception& e) {
            logger().error("The manager listed a record that cannot be read: %s",
                           Logger::shown(e.what()));
        }
    }
    bool differs = !(list == connections_) || !(held == heldChanges_);
    bool reconnect = answer.value("reconnectOnStartup", false);
    differs |= reconnect != reconnectOnStartup_;
    std::optional<std::filesystem::path> folder;
    if (auto it = answer.find("syncFolder"); it != answer.end() && it->is_string())
        folder = it->get<std::string>();
    differs |= folder != ownerSyncFolder_;
    // States of ids missing from the new list are dropped before the early return, so this pruning
    // happens on every answer.
    for (auto it = states_.begin(); it != states_.end();)
        it = std::any_of(list.begin(), list.end(),
                         [&](const Connection& c) { return c.id == it->first; })
                 ? std::next(it)
                 : states_.erase(it);
    // Members are replaced and changed is emitted once, and only when the list, held changes,
    // reconnect flag or folder differ.
    if (!differs) return;
    connections_ = std::move(list);
    heldChanges_ = std::move(held);
    reconnectOnStartup_ = reconnect;
    ownerSyncFolder_ = std::move(folder);
    changed.emit();
}

} // namespace quillhaven
