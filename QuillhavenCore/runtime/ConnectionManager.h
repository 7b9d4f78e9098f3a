#pragma once

#include "model/Connection.h"
#include "model/StatementHooks.h"
#include "runtime/ConnectionState.h"
#include "runtime/ReconnectBackoff.h"
#include "support/Signal.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillhaven {

class Backend;
class MainQueue;
class ManagerAttachment;
class ProxyServer;
class RepeatingTimer;
class SyncStore;
class UserDefaults;
class WakeWatcher;

// Owns the user's connections while the program runs: the saved list (kept in the user
// defaults and the shared store, merged with what other machines wrote), one state per
// connection, and the backend and local server of every running connection. Every
// operation runs on the main queue; the manager has no locks.
class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
    static constexpr const char* storageKey = "com.brackwell.quillhaven.connections";
    static constexpr const char* deletedIdsKey = "com.brackwell.quillhaven.deleted-ids";
    static constexpr const char* reconnectSettingKey =
        "com.brackwell.quillhaven.reconnect-on-startup";
    static constexpr const char* activeConnectionsKey =
        "com.brackwell.quillhaven.active-connections";
    // Synced changes to where a connection goes, waiting for this machine's confirmation: the
    // synced copies as a connection list, in the user defaults only.
    static constexpr const char* heldChangesKey = "com.brackwell.quillhaven.held-changes";
    static constexpr const char* connectionLostMessage =
        "Connection lost — the remote server may have shut down or rebooted.";
    // Written after connectionLostMessage and the reason while the connection tries again.
    static constexpr const char* reconnectingSuffix = "Trying again until it answers.";

    // Builds the (not yet connected) backend of a record whose details are complete.
    using BackendFactory = std::function<std::shared_ptr<Backend>(const Connection&)>;

    struct Options {
        std::shared_ptr<MainQueue> mainQueue; // required
        // Default: the user's own defaults file.
        std::shared_ptr<UserDefaults> defaults;
        // The shared store; when absent and discoverSyncStore is true, the folder from
        // SyncStore::configuredFolder is opened (none configured = no shared store).
        std::shared_ptr<SyncStore> syncStore;
        bool discoverSyncStore = true;
        // Default: SSHBackend or FlyBackend with a 30-second timeout.
        BackendFactory backendFactory;
        // Default: the SQLite translation rules.
        std::optional<StatementHooks> hooks;
        // Default: the keyring.
        std::function<void(const std::string& id)> deleteCredentials;
        // Default: the keyring's listen password of the connection.
        std::function<std::optional<std::string>(const std::string& id)> loadListenPassword;
        std::chrono::milliseconds healthCheckInterval{10000};
        // The waits between tries to reach a server that went away.
        std::chrono::milliseconds reconnectFirst = ReconnectBackoff::defaultFirst;
        std::chrono::milliseconds reconnectCeiling = ReconnectBackoff::defaultCeiling;
        // Try lost connections at once when the machine wakes or its network comes up.
        bool watchWake = true;
        // Whether a local port is free on this machine now. Default: ports::isFree.
        std::function<bool(std::uint16_t port)> portIsFree;
    };

    // Loads the saved list, merges it with the shared store and starts the health check.
    static std::shared_ptr<ConnectionManager> create(Options options);
    // A manager that shows and drives the connections another process of the user owns
    // (its control socket at socketPath): the list and the states follow that owner's, and
    // every change is asked of it. Nothing when no process serves the socket. Ending this
    // manager leaves the owner's connections as they are.
    static std::shared_ptr<ConnectionManager> attach(Options options,
                                                     const std::filesystem::path& socketPath);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Emitted after every assignment of the list or of the reconnect setting.
    Signal<> changed;

    // Whether another process owns the connections (attach) and which one.
    bool isAttached() const { return attachment_ != nullptr; }
    int ownerPid() const;
    // Emitted once when the owner stops answering; the connections shown keep their last
    // known state until takeOver or until a new owner answers on the same socket.
    Signal<> ownerLost;
    // Stops following the owner and becomes the owner: the saved list is loaded here and
    // the connections start and stop in this process from now on.
    void takeOver();

    const std::vector<Connection>& connections() const { return connections_; }
    void setConnections(std::vector<Connection> list);
    void modifyConnections(const std::function<void(std::vector<Connection>&)>& change);

    const std::map<std::string, std::shared_ptr<ConnectionState>>& states() const {
        return states_;
    }

    bool reconnectOnStartup() const { return reconnectOnStartup_; }
    void setReconnectOnStartup(bool on);

    void addConnection(const Connection& connection);
    void addConnection();
    void updateConnection(const Connection& connection);
    void removeConnection(const std::string& id);
    void startConnection(const std::string& id);
    void stopConnection(const std::string& id);
    void startAll();
    void stopAll();
    // Every connection waiting to reach its server again tries now rather than at the end of
    // its wait: the machine woke up or its network changed.
    void retryNow();
    void saveActiveConnections();
    void reconnectPreviouslyActive();
    std::shared_ptr<ConnectionState> stateForConnection(const std::string& id);
    std::shared_ptr<ConnectionState> stateFor(const Connection& connection) {
        return stateForConnection(connection.id);
    }
    // The first port from 5432 upward that no saved connection uses and no program listens
    // on now (below 5432 when every one above is taken); 0 when there is none.
    std::uint16_t nextAvailablePort() const;
    // The ids removed here or on another machine; records with them never come back.
    std::set<std::string> deletedIds() const { return loadDeletedIds(); }

    // The synced copy of a record whose change to where it goes (SyncedChange.h) waits for
    // the user; until it is accepted, connections() keeps the record confirmed here and
    // that is what starts, tests and lists.
    std::optional<Connection> heldChange(const std::string& id) const;
    // Accepting takes over the held fields (and restarts a running connection); rejecting
    // keeps this machine's record and writes it back to the synced folder. false when the
    // id has no held change.
    bool acceptHeldChange(const std::string& id);
    bool rejectHeldChange(const std::string& id);

    // The shared store in use, if any; switching the folder merges what it holds. An
    // attached manager has no store of its own: syncFolder() says the owner's folder.
    std::shared_ptr<SyncStore> syncStore() const { return syncStore_; }
    std::optional<std::filesystem::path> syncFolder() const;
    void setSyncFolder(const std::optional<std::filesystem::path>& folder);

    // The standard backend of a record: SSHBackend or FlyBackend.
    static std::shared_ptr<Backend> makeBackend(const Connection& connection);

private:
    explicit ConnectionManager(Options options);
    // What create does after construction: the saved list, the store, the timers.
    void own();
    // The owner's "list" answer becomes this manager's list and states.
    void applyOwnerList(const nlohmann::json& answer);
    // Asks the owner; a refusal is logged (the next list shows what the owner has).
    std::optional<nlohmann::json> forward(const nlohmann::json& request);
    void attachSyncStore(std::shared_ptr<SyncStore> store);

    void checkConnectionHealth();
    // Brings each running connection's state up to date with the client holding the turn
    // to write, if any.
    void watchWriters();
    // Starts a dead backend again off the main thread.
    void restart(const std::string& id, const std::shared_ptr<Backend>& backend);
    // After a restart: a connection that worked is connected (again); one that failed is
    // reconnecting with the reason and tries again after its backoff.
    void finishRestart(const std::string& id, const std::shared_ptr<Backend>& backend,
                       const std::string& failure);
    void scheduleRetry(const std::string& id);
    void retry(const std::string& id);
    void saveConnections();
    void loadConnections();
    void mergeFromSyncFolder();
    std::set<std::string> loadDeletedIds() const;
    void loadHeldChanges();
    void saveHeldChanges();
    void saveDeletedIds(const std::set<std::string>& ids);

    struct PendingStart;
    void finishStart(const Connection& record, const std::shared_ptr<Backend>& backend,
                     const std::shared_ptr<PendingStart>& pending);
    // Whether a report of the start numbered `generation` may still move the state.
    bool isCurrent(const std::string& id, std::uint64_t generation) const;

    std::vector<Connection> connections_;
    std::map<std::string, std::shared_ptr<ConnectionState>> states_;
    std::map<std::string, std::shared_ptr<ProxyServer>> servers_;
    std::map<std::string, std::shared_ptr<Backend>> backends_;
    std::shared_ptr<RepeatingTimer> healthCheckTimer_;
    std::shared_ptr<RepeatingTimer> writersTimer_;
    bool reconnectOnStartup_ = false;
    bool isMerging_ = false;
    std::map<std::string, Connection> heldChanges_;

    // Starts whose backend is still connecting, so that a stop can cancel them.
    std::map<std::string, std::shared_ptr<PendingStart>> pendingStarts_;
    // Bumped by every start: reports of an earlier server of the id no longer move the
    // state of a newer start.
    std::map<std::string, std::uint64_t> generations_;
    // Connections whose dead backend is being started again.
    std::set<std::string> restarting_;
    // Connections reconnecting: the wait before their next try and the timer ending it.
    struct Reconnect {
        ReconnectBackoff backoff;
        std::shared_ptr<RepeatingTimer> timer;
    };
    std::map<std::string, Reconnect> reconnects_;
    std::chrono::milliseconds reconnectFirst_;
    std::chrono::milliseconds reconnectCeiling_;
    std::unique_ptr<WakeWatcher> wakeWatcher_;

    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<SyncStore> syncStore_;
    BackendFactory backendFactory_;
    StatementHooks hooks_;
    std::function<void(const std::string&)> deleteCredentials_;
    std::function<std::optional<std::string>(const std::string&)> loadListenPassword_;
    std::chrono::milliseconds healthCheckInterval_;
    std::function<bool(std::uint16_t)> portIsFree_;

    // Set while another process owns the connections.
    std::unique_ptr<ManagerAttachment> attachment_;
    std::optional<std::filesystem::path> ownerSyncFolder_;
    std::shared_ptr<SyncStore> initialSyncStore_;
    bool discoverSyncStore_ = true;
    bool watchWake_ = true;
};

} // namespace quillhaven
