#include "runtime/ConnectionManager.h"

#include "backends/FlyBackend.h"
#include "backends/SSHBackend.h"
#include "frontend/ProxyServer.h"
#include "model/Backend.h"
#include "runtime/ManagerAttachment.h"
#include "runtime/SyncedChange.h"
#include "runtime/WakeWatcher.h"
#include "secrets/KeychainHelper.h"
#include "storage/SyncStore.h"
#include "storage/UserDefaults.h"
#include "support/Error.h"
#include "support/FileDescriptor.h"
#include "support/Files.h"
#include "support/Logger.h"
#include "support/MainQueue.h"
#include "support/Ports.h"
#include "support/Text.h"
#include "support/UUID.h"
#include "translation/TranslationHooks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quillhaven {

namespace {

// One line per statement to the file named by QUERY_LOG. O_APPEND makes every line land
// whole at the end even when several sessions log at once. Failures are ignored.
void appendToQueryLog(const std::string& name, std::uint16_t port, const std::string& sql) {
    const char* path = std::getenv("QUERY_LOG");
    if (!path || !*path) return;
    std::string line = "[" + text::formatNow("%Y-%m-%dT%H:%M:%SZ") + "] [" + name + ":" +
                       std::to_string(port) + "] " + sql + "\n";
    // One write, so that the line is not split between other sessions' lines. The statements
    // carry their values: a new file is the user's alone (an existing one keeps its mode).
    FileDescriptor log(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (log) log.write(line.data(), line.size());
}

void resetState(ConnectionState& state, ConnectionStatus status) {
    state.setStatus(status);
    state.setErrorMessage(std::nullopt);
    state.setConnectedClients(0);
    state.setQueryCount(0);
    state.setWriteHeldSince(std::nullopt);
}

const Logger& logger() {
    static const Logger instance("ConnectionManager");
    return instance;
}

// The text first: whoever reacts to the status change (a notification) finds it in place.
void fail(ConnectionState& state, const std::string& message) {
    state.setErrorMessage(message);
    state.setStatus(ConnectionStatus::error);
}

} // namespace

struct ConnectionManager::PendingStart {
    std::uint64_t generation = 0;
    bool cancelled = false; // main thread only
};

namespace {

// The reason a start failed. A backend's text that already says which step of SSH failed is
// shown as it is, rather than as "SSH connect failed: SSH connection failed: ..."; so is a
// failure on the server after SSH worked (no sqlite3, no file, a file not readable), which
// the prefix would blame on SSH.
std::string startFailureText(const std::exception& e) {
    std::string text = e.what();
    auto* ssh = dynamic_cast<const SSHBackendError*>(&e);
    if (text.starts_with("SSH ") || (ssh && ssh->kind() == SSHBackendErrorKind::remoteStart))
        return text;
    return "SSH connect failed: " + text;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Construction

ConnectionManager::ConnectionManager(Options options)
    : mainQueue_(std::move(options.mainQueue)), defaults_(std::move(options.defaults)),
      backendFactory_(std::move(options.backendFactory)),
      hooks_(options.hooks ? *options.hooks : sqliteTranslationHooks()),
      deleteCredentials_(std::move(options.deleteCredentials)),
      loadListenPassword_(std::move(options.loadListenPassword)),
      healthCheckInterval_(options.healthCheckInterval), portIsFree_(std::move(options.portIsFree)),
      initialSyncStore_(std::move(options.syncStore)),
      discoverSyncStore_(options.discoverSyncStore), watchWake_(options.watchWake) {
    reconnectFirst_ = options.reconnectFirst;
    reconnectCeiling_ = options.reconnectCeiling;
    if (!portIsFree_) portIsFree_ = &ports::isFree;
    if (!defaults_) defaults_ = std::make_shared<UserDefaults>();
    if (!backendFactory_) backendFactory_ = &ConnectionManager::makeBackend;
    if (!deleteCredentials_)
        deleteCredentials_ = [](const std::string& id) { KeychainHelper::deleteCredentials(id); };
    if (!loadListenPassword_)
        loadListenPassword_ = [](const std::string& id) {
            return KeychainHelper::loadListenPassword(id);
        };
}

std::shared_ptr<ConnectionManager> ConnectionManager::create(Options options) {
    std::shared_ptr<ConnectionManager> self(new ConnectionManager(std::move(options)));
    self->own();
    return self;
}

void ConnectionManager::own() {
    auto syncStore = std::move(initialSyncStore_);
    setReconnectOnStartup(defaults_->boolean(reconnectSettingKey).value_or(false));
    if (!syncStore && discoverSyncStore_) {
        if (auto folder = SyncStore::configuredFolder(*defaults_))
            syncStore = SyncStore::open(*folder, mainQueue_);
    }
    attachSyncStore(std::move(syncStore));
    // Before the list: loading it uploads it, with the held changes as they arrived.
    loadHeldChanges();
    loadConnections();
    mergeFromSyncFolder();
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    if (watchWake_)
        wakeWatcher_ = std::make_unique<WakeWatcher>([weak, queue = mainQueue_] {
            queue->post([weak] {
                if (auto manager = weak.lock()) manager->retryNow();
            });
        });
    writersTimer_ = mainQueue_->scheduleRepeating(std::chrono::seconds(1), [weak] {
        if (auto manager = weak.lock()) manager->watchWriters();
    });
    healthCheckTimer_ = mainQueue_->scheduleRepeating(healthCheckInterval_, [weak] {
        if (auto manager = weak.lock()) manager->checkConnectionHealth();
    });
}

ConnectionManager::~ConnectionManager() {
    // The timer would find no manager anyway; cancelling keeps the loop from waking for it.
    if (healthCheckTimer_) healthCheckTimer_->cancel();
    if (writersTimer_) writersTimer_->cancel();
    for (auto& [id, reconnect] : reconnects_)
        if (reconnect.timer) reconnect.timer->cancel();
}

void ConnectionManager::attachSyncStore(std::shared_ptr<SyncStore> store) {
    syncStore_ = std::move(store);
    if (!syncStore_) return;
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    syncStore_->setChangeHandler([weak] {
        if (auto manager = weak.lock()) manager->mergeFromSyncFolder();
    });
}

void ConnectionManager::setSyncFolder(const std::optional<std::filesystem::path>& folder) {
    if (attachment_) {
        forward({{"command", "setSyncFolder"},
                 {"path", folder ? nlohmann::json(folder->string()) : nlohmann::json(nullptr)}});
        return;
    }
    if (folder)
        defaults_->setString(SyncStore::folderSettingKey, folder->string());
    else
        defaults_->remove(SyncStore::folderSettingKey);
    if (syncStore_) syncStore_->setChangeHandler(nullptr);
    attachSyncStore(folder ? SyncStore::open(*folder, mainQueue_) : nullptr);
    mergeFromSyncFolder();
    // A folder chosen now carries this machine's list (and its removals) from the start,
    // rather than only after the next edit.
    if (syncStore_) {
        saveDeletedIds(loadDeletedIds());
        saveConnections();
    }
}

std::shared_ptr<Backend> ConnectionManager::makeBackend(const Connection& c) {
    const double timeout = statementTimeoutLimits.clamp(c.statementTimeoutSeconds);
    // No pool size given: as many shells as suit the target.
    const ShellPoolSettings pool{
        c.poolSize ? poolSizeLimits.clamp(c.poolSize) : 0,
        static_cast<double>(busyTimeoutLimits.clamp(c.busyTimeoutSeconds))};
    if (c.type == ConnectionType::ssh && (c.sshAgent || c.sshIdentityFile)) {
        SSHCredentials credentials = SSHCredentials::agent();
        if (!c.sshAgent) {
            // Read anew at every start, so a replaced key file is picked up.
            auto bytes = files::readGiven(*c.sshIdentityFile);
            if (!bytes)
                throw std::runtime_error("cannot read the identity file " + *c.sshIdentityFile +
                                         ": " + std::strerror(errno));
            credentials = SSHCredentials::privateKey(std::move(*bytes));
        }
        return std::make_shared<SSHBackend>(*c.sshHostname, c.sshPort.value_or(22), *c.sshUsername,
                                            std::move(credentials), c.dbPath, timeout, c.readOnly,
                                            pool, c.sshRemoteSqlite.value_or(""));
    }
    if (c.type == ConnectionType::ssh) {
        SSHAuthMethod method = *c.sshAuthMethod;
        std::string id = c.id;
        auto load = [method, id]() {
            return method == SSHAuthMethod::password ? KeychainHelper::loadPassword(id)
                                                     : KeychainHelper::loadSSHKey(id);
        };
        return std::make_shared<SSHBackend>(*c.sshHostname, c.sshPort.value_or(22), *c.sshUsername,
                                            SSHCredentials::stored(method, id, load), c.dbPath,
                                            timeout, c.readOnly, pool,
                                            c.sshRemoteSqlite.value_or(""));
    }
    return std::make_shared<FlyBackend>(*c.flyApp, c.dbPath, timeout, c.readOnly, pool);
}

// ---------------------------------------------------------------------------------------
// Observable fields

void ConnectionManager::setConnections(std::vector<Connection> list) {
    if (attachment_) {
        // The owner has no request for a whole list: each difference is asked of it.
        for (const auto& record : list) {
            auto old = std::find_if(connections_.begin(), connections_.end(),
                                    [&](const Connection& c) { return c.id == record.id; });
            if (old == connections_.end())
                forward({{"command", "add"}, {"connection", record.toJSON()}});
            else if (!(*old == record))
                forward({{"command", "update"}, {"connection", record.toJSON()}});
        }
        for (const auto& old : std::vector<Connection>(connections_))
            if (std::none_of(list.begin(), list.end(),
                             [&](const Connection& c) { return c.id == old.id; }))
                forward({{"command", "remove"}, {"id", old.id}});
        return;
    }
    connections_ = std::move(list);
    changed.emit();
    if (!isMerging_) saveConnections();
}

void ConnectionManager::modifyConnections(
    const std::function<void(std::vector<Connection>&)>& change) {
    auto list = connections_;
    change(list);
    setConnections(std::move(list));
}

void ConnectionManager::setReconnectOnStartup(bool on) {
    if (attachment_) {
        forward({{"command", "setReconnectOnStartup"}, {"on", on}});
        return;
    }
    reconnectOnStartup_ = on;
    changed.emit();
    defaults_->setBoolean(reconnectSettingKey, on);
}

// ---------------------------------------------------------------------------------------
// Editing the list

void ConnectionManager::addConnection(const Connection& connection) {
    if (attachment_) {
        forward({{"command", "add"}, {"connection", connection.toJSON()}});
        return;
    }
    // The fresh state is in place before the list's observers hear of the record: what they
    // subscribe to then is the state the connection goes on to use.
    states_[connection.id] = std::make_shared<ConnectionState>();
    modifyConnections([&](auto& list) { list.push_back(connection); });
}

void ConnectionManager::addConnection() {
    Connection record;
    record.id = uuid::make();
    record.name = "New Connection";
    record.type = ConnectionType::fly;
    record.localPort = nextAvailablePort();
    record.flyApp = "";
    record.readOnly = false;
    addConnection(record);
}

void ConnectionManager::updateConnection(const Connection& connection) {
    if (attachment_) {
        forward({{"command", "update"}, {"connection", connection.toJSON()}});
        return;
    }
    bool wasRunning = servers_.count(connection.id) > 0;
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const Connection& c) { return c.id == connection.id; });
    if (it != connections_.end()) {
        // What the user sets here settles the same fields of a held change: the user chose.
        if (auto held = heldChanges_.find(connection.id); held != heldChanges_.end())
            held->second = SyncedChange::withEditsFrom(held->second, *it, connection);
        auto index = it - connections_.begin();
        modifyConnections([&](auto& list) { list[index] = connection; });
        saveHeldChanges();
    }
    if (wasRunning) {
        stopConnection(connection.id);
        startConnection(connection.id);
    }
}

void ConnectionManager::removeConnection(const std::string& id) {
    if (attachment_) {
        forward({{"command", "remove"}, {"id", id}});
        return;
    }
    stopConnection(id);
    deleteCredentials_(id);
    auto deleted = loadDeletedIds();
    if (auto canonical = uuid::normalized(id)) deleted.insert(*canonical);
    // The tombstone goes out before the shorter list, so that no machine can see the list
    // without the record and then bring the record back from its own copy.
    saveDeletedIds(deleted);
    modifyConnections([&](auto& list) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const Connection& c) { return c.id == id; }),
                   list.end());
    });
    states_.erase(id);
    servers_.erase(id);
    if (heldChanges_.count(id)) saveHeldChanges();
}

std::optional<Connection> ConnectionManager::heldChange(const std::string& id) const {
    auto held = heldChanges_.find(id);
    if (held == heldChanges_.end()) return std::nullopt;
    return held->second;
}

bool ConnectionManager::acceptHeldChange(const std::string& id) {
    if (attachment_) return forward({{"command", "acceptChange"}, {"id", id}}).has_value();
    auto held = heldChanges_.find(id);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const Connection& c) { return c.id == id; });
    if (held == heldChanges_.end() || it == connections_.end()) return false;
    Connection adopted = SyncedChange::adoptHeld(*it, held->second);
    heldChanges_.erase(held);
    updateConnection(adopted);
    saveHeldChanges();
    return true;
}

bool ConnectionManager::rejectHeldChange(const std::string& id) {
    if (attachment_) return forward({{"command", "rejectChange"}, {"id", id}}).has_value();
    if (!heldChanges_.erase(id)) return false;
    saveHeldChanges();
    // The synced folder gets this machine's record back, so other machines see the change
    // undone too.
    saveConnections();
    changed.emit();
    return true;
}

// ---------------------------------------------------------------------------------------
// Starting and stopping

std::shared_ptr<ConnectionState> ConnectionManager::stateForConnection(const std::string& id) {
    auto& state = states_[id];
    if (!state) state = std::make_shared<ConnectionState>();
    return state;
}

bool ConnectionManager::isCurrent(const std::string& id, std::uint64_t generation) const {
    auto it = generations_.find(id);
    return it != generations_.end() && it->second == generation;
}

void ConnectionManager::startConnection(const std::string& id) {
    if (attachment_) {
        forward({{"command", "start"}, {"ids", nlohmann::json::array({id})}});
        return;
    }
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const Connection& c) { return c.id == id; });
    if (it == connections_.end()) return;
    Connection record = *it;
    auto state = stateForConnection(id);
    if (isRunning(state->status())) return;
    resetState(*state, ConnectionStatus::connecting);

    if (record.type == ConnectionType::ssh) {
        if (!record.sshHostname || !record.sshUsername || !record.sshAuthMethod)
            return fail(*state, "SSH connection details are incomplete");
    } else if (!record.flyApp) {
        return fail(*state, "Fly.io app name is missing");
    }
    std::shared_ptr<Backend> backend;
    try {
        backend = backendFactory_(record);
    } catch (const std::exception& e) {
        return fail(*state, startFailureText(e));
    }

    auto pending = std::make_shared<PendingStart>();
    pending->generation = ++generations_[id];
    pendingStarts_[id] = pending;

    std::weak_ptr<ConnectionManager> weakSelf = weak_from_this();
    std::weak_ptr<ConnectionState> weakState = state;
    auto queue = mainQueue_;
    std::thread([weakSelf, weakState, queue, backend, record, pending] {
        try {
            backend->connect();
        } catch (const std::exception& e) {
            std::string message = startFailureText(e);
            queue->post([weakSelf, weakState, pending, message, id = record.id] {
                // A stop issued meanwhile already settled the state.
                if (pending->cancelled) return;
                if (auto self = weakSelf.lock()) self->pendingStarts_.erase(id);
                if (auto state = weakState.lock()) fail(*state, message);
            });
            return;
        }
        queue->post([weakSelf, backend, record, pending] {
            auto self = weakSelf.lock();
            if (!self || pending->cancelled) {
                // Stopped (or the manager went away) while connecting: the server is
                // never started and the connected backend is not left open.
                backend->close();
                return;
            }
            self->finishStart(record, backend, pending);
        });
    }).detach();
}

void ConnectionManager::finishStart(const Connection& record,
                                    const std::shared_ptr<Backend>& backend,
                                    const std::shared_ptr<PendingStart>& pending) {
    const std::string id = record.id;
    pendingStarts_.erase(id);
    std::weak_ptr<ConnectionManager> weakSelf = weak_from_this();
    std::weak_ptr<ConnectionState> weakState = stateForConnection(id);
    stateForConnection(id)->setRemoteShell(backend->shellReport());
    auto queue = mainQueue_;
    auto generation = pending->generation;

    auto queryLog = [weakState, queue, name = record.name,
                     port = record.localPort](const std::string& sql) {
        queue->post([weakState] {
            if (auto state = weakState.lock()) state->setQueryCount(state->queryCount() + 1);
        });
        appendToQueryLog(name, port, sql);
    };

    auto status = [weakSelf, weakState, queue, id, generation](const ProxyServerStatus& report) {
        queue->post([weakSelf, weakState, id, generation, report] {
            auto state = weakState.lock();
            if (!state) return;
            auto self = weakSelf.lock();
            if (self && !self->isCurrent(id, generation)) return;
            bool saveActive = true;
            switch (report.kind) {
            case ProxyServerStatus::Kind::listening:
                state->setStatus(ConnectionStatus::connected);
                break;
            case ProxyServerStatus::Kind::stopped:
                state->setStatus(ConnectionStatus::stopped);
                break;
            case ProxyServerStatus::Kind::error:
                fail(*state, report.text);
                break;
            case ProxyServerStatus::Kind::clientConnected:
            case ProxyServerStatus::Kind::clientDisconnected:
                state->setConnectedClients(report.count);
                saveActive = false;
                break;
            }
            if (saveActive && self) self->saveActiveConnections();
        });
    };

    ProxyServerOptions serverOptions;
    serverOptions.idleInTransactionTimeout = std::chrono::seconds(
        idleInTransactionTimeoutLimits.clamp(record.idleInTransactionTimeoutSeconds));
    if (record.listenAddress) serverOptions.listenAddresses = {*record.listenAddress};
    serverOptions.tlsCertificatePath = record.tlsCertificatePath.value_or("");
    serverOptions.tlsKeyPath = record.tlsKeyPath.value_or("");
    // A saved password is asked of every client; beyond loopback the server insists on one.
    if (auto password = loadListenPassword_(id); password && !password->empty())
        serverOptions.password = *password;
    auto server = std::make_shared<ProxyServer>(record.localPort, backend, record.readOnly,
                                                queryLog, status, hooks_, serverOptions);
    // A backend left connected by an earlier start whose server could not listen.
    if (auto old = backends_.find(id); old != backends_.end() && old->second != backend)
        old->second->close();
    servers_[id] = server;
    backends_[id] = backend;
    if (auto state = weakState.lock()) state->setShellVersion(backend->shellVersion());
    try {
        server->start();
    } catch (const std::exception& e) {
        // Posted, so that it lands after the server's own error report and remains.
        std::string message = e.what();
        auto* system = dynamic_cast<const std::system_error*>(&e);
        if (system && system->code().value() == EADDRINUSE)
            message = ports::inUseText(record.localPort); // as the server reported it
        queue->post([weakSelf, weakState, id, generation, message] {
            auto self = weakSelf.lock();
            if (self && !self->isCurrent(id, generation)) return;
            if (auto state = weakState.lock()) fail(*state, message);
        });
    }
}

void ConnectionManager::stopConnection(const std::string& id) {
    if (attachment_) {
        forward({{"command", "stop"}, {"ids", nlohmann::json::array({id})}});
        return;
    }
    if (auto pending = pendingStarts_.find(id); pending != pendingStarts_.end()) {
        pending->second->cancelled = true;
        pendingStarts_.erase(pending);
    }
    if (auto server = servers_.find(id); server != servers_.end()) {
        auto stopping = server->second;
        servers_.erase(server);
        stopping->stop();
    }
    if (auto backend = backends_.find(id); backend != backends_.end()) {
        auto closing = backend->second;
        backends_.erase(backend);
        closing->close();
    }
    if (auto reconnect = reconnects_.find(id); reconnect != reconnects_.end()) {
        if (reconnect->second.timer) reconnect->second.timer->cancel();
        reconnects_.erase(reconnect);
    }
    if (auto state = states_.find(id); state != states_.end())
        resetState(*state->second, ConnectionStatus::stopped);
}

void ConnectionManager::startAll() {
    for (const auto& record : std::vector<Connection>(connections_)) {
        auto status = stateForConnection(record.id)->status();
        if (status == ConnectionStatus::stopped || status == ConnectionStatus::error)
            startConnection(record.id);
    }
}

void ConnectionManager::stopAll() {
    for (const auto& record : std::vector<Connection>(connections_)) stopConnection(record.id);
}

// ---------------------------------------------------------------------------------------
// Running connections across launches

void ConnectionManager::saveActiveConnections() {
    // What runs is the owner's to record.
    if (attachment_) return;
    std::vector<std::string> ids;
    for (const auto& record : connections_) {
        auto state = states_.find(record.id);
        if (state == states_.end()) continue;
        auto status = state->second->status();
        if (isRunning(status)) ids.push_back(uuid::normalized(record.id).value_or(record.id));
    }
    defaults_->setStringArray(activeConnectionsKey, ids);
}

void ConnectionManager::reconnectPreviouslyActive() {
    if (attachment_) return;
    if (!reconnectOnStartup_) return;
    auto stored = defaults_->stringArray(activeConnectionsKey);
    if (!stored) return;
    std::set<std::string> ids;
    for (const auto& text : *stored)
        if (auto id = uuid::normalized(text)) ids.insert(*id);
    for (const auto& record : std::vector<Connection>(connections_)) {
        if (!ids.count(uuid::normalized(record.id).value_or(record.id))) continue;
        auto status = stateForConnection(record.id)->status();
        if (status == ConnectionStatus::stopped || status == ConnectionStatus::error)
            startConnection(record.id);
    }
}

std::uint16_t ConnectionManager::nextAvailablePort() const {
    if (attachment_) {
        auto answer = const_cast<ConnectionManager*>(this)->forward({{"command", "nextPort"}});
        return answer ? answer->value("port", std::uint16_t(0)) : std::uint16_t(0);
    }
    std::set<unsigned> used;
    for (const auto& record : connections_) used.insert(record.localPort);
    auto available = [&](unsigned port) {
        return !used.count(port) && portIsFree_(static_cast<std::uint16_t>(port));
    };
    for (unsigned port = 5432; port <= 65535; ++port)
        if (available(port)) return static_cast<std::uint16_t>(port);
    // Every port above 5432 is taken: fall back to the unprivileged ports below.
    for (unsigned port = 1024; port < 5432; ++port)
        if (available(port)) return static_cast<std::uint16_t>(port);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Health check

void ConnectionManager::checkConnectionHealth() {
    auto snapshot = backends_;
    for (const auto& [id, backend] : snapshot) {
        auto state = states_.find(id);
        if (state == states_.end() || restarting_.count(id)) continue;
        auto status = state->second->status();
        // A reconnecting connection tries on its own schedule, but one that a client's
        // statement brought back is connected now rather than at its next try.
        if (status == ConnectionStatus::reconnecting && backend->isAlive())
            finishRestart(id, backend, "");
        if (status != ConnectionStatus::connected || backend->isAlive()) continue;
        restart(id, backend);
    }
}

void ConnectionManager::watchWriters() {
    for (const auto& [id, backend] : backends_) {
        auto state = states_.find(id);
        if (state == states_.end()) continue;
        // Only a change is told, so the views are not woken every second for nothing.
        auto since = backend->writeHeldSince();
        if (since != state->second->writeHeldSince()) state->second->setWriteHeldSince(since);
    }
}

void ConnectionManager::restart(const std::string& id, const std::shared_ptr<Backend>& backend) {
    // A shell or SSH session that ended is started again (off the main thread: it may take
    // up to the backend's timeout); the clients keep their sessions meanwhile.
    restarting_.insert(id);
    std::weak_ptr<ConnectionManager> weakSelf = weak_from_this();
    auto queue = mainQueue_;
    std::thread([weakSelf, queue, backend, id] {
        std::string failure;
        try {
            backend->connect();
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "restart failed";
        }
        queue->post([weakSelf, backend, id, failure] {
            if (auto self = weakSelf.lock()) {
                self->finishRestart(id, backend, failure);
            } else {
                backend->close();
            }
        });
    }).detach();
}

void ConnectionManager::finishRestart(const std::string& id,
                                      const std::shared_ptr<Backend>& backend,
                                      const std::string& failure) {
    restarting_.erase(id);
    auto current = backends_.find(id);
    if (current == backends_.end() || current->second != backend) {
        // Stopped (or started anew) while restarting: the shell just opened is not kept.
        backend->close();
        return;
    }
    auto state = states_.find(id);
    if (state == states_.end()) return;
    ConnectionState& s = *state->second;
    auto name = std::find_if(connections_.begin(), connections_.end(),
                             [&](const Connection& c) { return c.id == id; });
    std::string shown = name == connections_.end() ? id : name->name;
    if (failure.empty()) {
        // The server's sqlite3 may have changed while it was away.
        s.setShellVersion(backend->shellVersion());
        s.setRemoteShell(backend->shellReport());
        if (s.status() == ConnectionStatus::reconnecting) {
            logger().info("%s: the server answers again; serving", Logger::Shown{shown});
            if (auto reconnect = reconnects_.find(id); reconnect != reconnects_.end()) {
                if (reconnect->second.timer) reconnect->second.timer->cancel();
                reconnects_.erase(reconnect);
            }
            s.setErrorMessage(std::nullopt);
            s.setStatus(ConnectionStatus::connected);
            saveActiveConnections();
        }
        return;
    }
    // The text first: whoever reacts to the status change (a notification) finds it there.
    // The reason is a sentence of its own before the suffix.
    bool ended =
        !failure.empty() && std::string_view(".!?").find(failure.back()) != std::string::npos;
    s.setErrorMessage(std::string(connectionLostMessage) + " " + failure + (ended ? " " : ". ") +
                      reconnectingSuffix);
    if (s.status() != ConnectionStatus::reconnecting) {
        logger().error("%s: connection lost (%s); trying again until it answers",
                       Logger::Shown{shown}, failure);
        s.setStatus(ConnectionStatus::reconnecting);
    }
    scheduleRetry(id);
}

void ConnectionManager::scheduleRetry(const std::string& id) {
    auto [entry, added] = reconnects_.try_emplace(
        id, Reconnect{ReconnectBackoff(reconnectFirst_, reconnectCeiling_), nullptr});
    Reconnect& reconnect = entry->second;
    if (reconnect.timer) reconnect.timer->cancel();
    std::weak_ptr<ConnectionManager> weakSelf = weak_from_this();
    // The queue has repeating timers only: this one ends itself at its first run.
    auto fired = std::make_shared<bool>(false);
    reconnect.timer =
        mainQueue_->scheduleRepeating(reconnect.backoff.next(), [weakSelf, id, fired] {
            if (*fired) return;
            *fired = true;
            if (auto self = weakSelf.lock()) self->retry(id);
        });
}

void ConnectionManager::retry(const std::string& id) {
    auto reconnect = reconnects_.find(id);
    if (reconnect == reconnects_.end()) return;
    if (reconnect->second.timer) reconnect->second.timer->cancel();
    reconnect->second.timer.reset();
    auto backend = backends_.find(id);
    auto state = states_.find(id);
    if (backend == backends_.end() || state == states_.end() ||
        state->second->status() != ConnectionStatus::reconnecting) {
        reconnects_.erase(reconnect);
        return;
    }
    if (restarting_.count(id)) return;
    // A client's statement may have brought the backend back already.
    if (backend->second->isAlive()) return finishRestart(id, backend->second, "");
    restart(id, backend->second);
}

void ConnectionManager::retryNow() {
    if (attachment_) return; // the owner watches the machine's wake-ups itself
    std::vector<std::string> waiting;
    for (const auto& [id, reconnect] : reconnects_) waiting.push_back(id);
    for (const auto& id : waiting) retry(id);
}

} // namespace quillhaven
