/*
 * Turns one control request into its answer against a ConnectionManager. handle calls
 * handleCommand, which reads "command" and dispatches. Field helpers check request members and
 * throw Refusal; handle turns a Refusal, or any std::exception, into {"ok": false, "error": text}.
 * Ids are matched against the manager's list in normalized form first and as written second.
 * describe builds each ENTRY from the record, its runtime state and any held synced change. Import
 * merges records into a working copy of the list before applying the differences to the manager.
 */
#include "runtime/ControlRequests.h"

#include "model/SQLiteVersion.h"
#include "runtime/ConnectionForm.h"
#include "runtime/ConnectionManager.h"
#include "runtime/SyncedChange.h"
#include "secrets/KeychainHelper.h"
#include "storage/SyncStore.h"
#include "support/Ports.h"
#include "support/UUID.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace quillhaven {

using nlohmann::json;

namespace {

// A request that cannot be carried out; its text is the answer's "error".
struct Refusal {
    std::string text;
};

// Returns a reference into the request. A missing key is refused with its name, for example
// missing "id".
const json& field(const json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end()) throw Refusal{std::string("missing \"") + key + "\""};
    return *it;
}

// An id is accepted only if it names a connection in the manager's current list. The form that
// matched is returned, because later lookups compare ids exactly.
std::string idField(const ConnectionManager& manager, const json& value) {
    if (!value.is_string()) throw Refusal{"a connection id must be a string"};
    auto id = uuid::normalized(value.get<std::string>());
    const auto& list = manager.connections();
    auto known = [&](const std::string& candidate) {
        return std::any_of(list.begin(), list.end(),
                           [&](const Connection& c) { return c.id == candidate; });
    };
    if (id && known(*id)) return *id;
    // Records written by other tools may carry a lower-case id.
    if (known(value.get<std::string>())) return value.get<std::string>();
    throw Refusal{"no connection with the id " + value.get<std::string>()};
}

// A linear search of the current list; an id that is no longer there is refused.
const Connection& recordOf(const ConnectionManager& manager, const std::string& id) {
    for (const auto& c : manager.connections())
        if (c.id == id) return c;
    throw Refusal{"no connection with the id " + id};
}

// A connection that never ran has no state entry and is described with a null state. The held
// change lives in a local optional that outlives the describe call.
json entry(ConnectionManager& manager, const std::string& id) {
    const auto& states = manager.states();
    auto state = states.find(id);
    auto held = manager.heldChange(id);
    return ControlRequests::describe(recordOf(manager, id),
                                     state == states.end() ? nullptr : state->second.get(),
                                     held ? &*held : nullptr);
}

// Parse errors from Connection::fromJSON become refusals with their text. An id that normalizes is
// stored normalized; otherwise it is kept as given for add or update to judge.
Connection recordField(const json& request) {
    const json& value = field(request, "connection");
    if (!value.is_object()) throw Refusal{"\"connection\" must be an object"};
    try {
        Connection record = Connection::fromJSON(value);
        record.id = uuid::normalized(record.id).value_or(record.id);
        return record;
    } catch (const std::exception& e) {
        throw Refusal{e.what()};
    }
}

// Every element goes through idField, so one unknown id refuses the whole request before any
// connection is started or stopped.
std::vector<std::string> idsField(const ConnectionManager& manager, const json& request) {
    const json& value = field(request, "ids");
    if (!value.is_array()) throw Refusal{"\"ids\" must be an array"};
    std::vector<std::string> ids;
    for (const auto& id : value) ids.push_back(idField(manager, id));
    return ids;
}

// The reported sync folder is the parent of the sync store's path, or JSON null when no store is
// set.
json syncFolderOf(const ConnectionManager& manager) {
    if (auto store = manager.syncStore()) return store->path().parent_path().string();
    return nullptr;
}

// Copies each of the four keychain items that exists under `from` and skips the missing ones. An
// exception from a load or save ends the copy partway, and the caller cleans up.
void copySecrets(const std::string& from, const std::string& to) {
    if (auto password = KeychainHelper::loadPassword(from))
        KeychainHelper::savePassword(*password, to);
    if (auto key = KeychainHelper::loadSSHKey(from)) KeychainHelper::saveSSHKey(*key, to);
    if (auto passphrase = KeychainHelper::loadSSHKeyPassphrase(from))
        KeychainHelper::saveSSHKeyPassphrase(*passphrase, to);
    if (auto listen = KeychainHelper::loadListenPassword(from))
        KeychainHelper::saveListenPassword(*listen, to);
}

json importRecords(ConnectionManager& manager, const json& request) {
    const json& value = field(request, "connections");
    if (!value.is_array()) throw Refusal{"\"connections\" must be an array"};
    std::vector<Connection> incoming;
    try {
        // The array is serialized again and decoded by the same decoder used for stored lists.
        incoming = decodeConnectionList(value.dump());
    } catch (const std::exception& e) {
        // Nothing is imported from a list with one bad record, as when a stored list is read.
        throw Refusal{e.what()};
    }
    // Ids removed here or on another machine are never brought back by an import.
    const std::set<std::string> deleted = manager.deletedIds();

    json added = json::array(), replaced = json::array(), unchanged = json::array(),
         skipped = json::array(), moved = json::array();
    // Catches an id repeated within the import itself; only its first occurrence is processed.
    std::set<std::string> seen;
    // Replacements and additions go into this working copy first, so later records in the same
    // import see earlier ones when names and ports are checked.
    auto list = manager.connections();
    std::vector<Connection> newRecords;
    for (auto record : incoming) {
        record.id = uuid::normalized(record.id).value_or(record.id);
        if (!seen.insert(record.id).second) {
            skipped.push_back("\"" + record.name + "\": its id " + record.id +
                              " appears twice in the file; the first one was imported");
            continue;
        }
        if (deleted.count(record.id)) {
            skipped.push_back("\"" + record.name + "\": the connection " + record.id +
                              " was removed here or on another machine");
            continue;
        }
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const Connection& c) { return c.id == record.id; });
        // A record whose id already exists is replaced or left unchanged, without the name and
        // port checks that new records get.
        if (it != list.end()) {
            // The incoming copy wins, as a copy from another machine does in the merge.
            if (!(*it == record)) {
                *it = record;
                replaced.push_back(record.name);
            } else {
                unchanged.push_back(record.name);
            }
        } else {
            // A new record may not take a name or a port another connection has.
            auto sameName = std::find_if(list.begin(), list.end(), [&](const Connection& c) {
                // Names are compared by connectionNameKey, so two names with the same key collide
                // even when written differently.
                return connectionNameKey(c.name) == connectionNameKey(record.name);
            });
            if (sameName != list.end()) {
                skipped.push_back("\"" + record.name +
                                  "\": a connection with that name exists already");
                continue;
            }
            auto samePort = std::find_if(list.begin(), list.end(), [&](const Connection& c) {
                return c.localPort == record.localPort;
            });
            if (samePort != list.end()) {
                // The predicate is true for ports held in the working list, which includes records
                // added earlier in this import, with 5432 as the starting point.
                std::uint16_t port = ports::firstFree(5432, [&](std::uint16_t p) {
                    return std::any_of(list.begin(), list.end(),
                                       [&](const Connection& c) { return c.localPort == p; });
                });
                moved.push_back("\"" + record.name + "\": port " +
                                std::to_string(record.localPort) + " is used by \"" +
                                samePort->name + "\", so it listens on " + std::to_string(port));
                record.localPort = port;
            }
            list.push_back(record);
            newRecords.push_back(record);
            added.push_back(record.name);
        }
    }
    // Nothing reaches the manager when only unchanged or skipped records came in.
    if (!added.empty() || !replaced.empty()) {
        // Running connections whose record changed restart with it, as after an edit.
        for (const auto& record : list) {
            auto old = std::find_if(manager.connections().begin(), manager.connections().end(),
                                    [&](const Connection& c) { return c.id == record.id; });
            if (old != manager.connections().end() && !(*old == record))
                manager.updateConnection(record);
        }
        // New records are added after the updates, in file order.
        for (const auto& record : newRecords) manager.addConnection(record);
    }
    // added, replaced and unchanged hold names; skipped and moved hold explanations.
    return {{"ok", true},           {"added", added},
            {"replaced", replaced}, {"unchanged", unchanged},
            {"skipped", skipped},   {"moved", moved}};
}

json handleCommand(ConnectionManager& manager, const json& request) {
    if (!request.is_object()) throw Refusal{"a request must be a JSON object"};
    const json& commandValue = field(request, "command");
    if (!commandValue.is_string()) throw Refusal{"\"command\" must be a string"};
    const std::string command = commandValue.get<std::string>();
    json ok = {{"ok", true}};

    if (command == "ping") {
        // The pid tells the caller which process answered.
        ok["pid"] = ::getpid();
        return ok;
    }
    if (command == "list") {
        json list = json::array();
        // Entries follow the manager's list order.
        for (const auto& c : manager.connections()) list.push_back(entry(manager, c.id));
        ok["connections"] = list;
        ok["reconnectOnStartup"] = manager.reconnectOnStartup();
        ok["syncFolder"] = syncFolderOf(manager);
        return ok;
    }
    if (command == "add") {
        Connection record = recordField(request);
        // recordField already stored the normalized form, so this refuses only ids that do not
        // read as a UUID.
        if (!uuid::normalized(record.id)) throw Refusal{"the connection id is not a UUID"};
        for (const auto& c : manager.connections())
            if (c.id == record.id)
                throw Refusal{"a connection with the id " + record.id + " exists already"};
        manager.addConnection(record);
        ok["connection"] = entry(manager, record.id);
        return ok;
    }
    if (command == "update") {
        Connection record = recordField(request);
        // Resolving through idField refuses an unknown id instead of creating a record, and uses
        // the stored form of the id.
        record.id = idField(manager, json(record.id));
        manager.updateConnection(record);
        ok["connection"] = entry(manager, record.id);
        return ok;
    }
    if (command == "remove") {
        manager.removeConnection(idField(manager, field(request, "id")));
        return ok;
    }
    if (command == "duplicate") {
        // The copy gets a new id, a free name, the next port and the original's secrets under the
        // new id before it is added.
        Connection copy = recordOf(manager, idField(manager, field(request, "id")));
        std::string original = copy.id;
        copy.id = uuid::make();
        // A name of its own, so that the copy can be named on the command line.
        auto taken = [&](const std::string& name) {
            return std::any_of(manager.connections().begin(), manager.connections().end(),
                               [&](const Connection& c) {
                                   return connectionNameKey(c.name) == connectionNameKey(name);
                               });
        };
        std::string base = copy.name + " copy";
        copy.name = base;
        // For example, "Prod" becomes "Prod copy"; if that name is taken it becomes "Prod copy 2",
        // then "Prod copy 3", and so on.
        for (int n = 2; taken(copy.name); ++n) copy.name = base + " " + std::to_string(n);
        copy.localPort = manager.nextAvailablePort();
        try {
            copySecrets(original, copy.id);
        } catch (const std::exception& e) {
            // Secrets already saved under the new id are deleted and nothing is added, so a failed
            // copy leaves no half-made record.
            KeychainHelper::deleteCredentials(copy.id);
            KeychainHelper::deleteListenPassword(copy.id);
            throw Refusal{std::string("Failed to copy the secrets: ") + e.what()};
        }
        manager.addConnection(copy);
        ok["connection"] = entry(manager, copy.id);
        return ok;
    }
    if (command == "start" || command == "stop") {
        // Connections are started or stopped in the order given.
        for (const auto& id : idsField(manager, request)) {
            if (command == "start")
                manager.startConnection(id);
            else
                manager.stopConnection(id);
        }
        return ok;
    }
    if (command == "acceptChange" || command == "rejectChange") {
        std::string id = idField(manager, field(request, "id"));
        // Both calls return false when the connection has no held change, which is refused with
        // the connection's name.
        bool settled =
            command == "acceptChange" ? manager.acceptHeldChange(id) : manager.rejectHeldChange(id);
        if (!settled)
            throw Refusal{"\"" + recordOf(manager, id).name +
                          "\" has no change from another machine"};
        ok["connection"] = entry(manager, id);
        return ok;
    }
    if (command == "import") return importRecords(manager, request);
    if (command == "setSyncFolder") {
        const json& path = field(request, "path");
        // null clears the sync folder; an empty string or any other type is refused.
        if (path.is_null())
            manager.setSyncFolder(std::nullopt);
        else if (path.is_string() && !path.get<std::string>().empty())
            manager.setSyncFolder(std::filesystem::path(path.get<std::string>()));
        else
            throw Refusal{"\"path\" must be a folder or null"};
        // Reports the folder as the manager now has it.
        ok["syncFolder"] = syncFolderOf(manager);
        return ok;
    }
    if (command == "setReconnectOnStartup") {
        const json& on = field(request, "on");
        if (!on.is_boolean()) throw Refusal{"\"on\" must be true or false"};
        manager.setReconnectOnStartup(on.get<bool>());
        return ok;
    }
    if (command == "nextPort") {
        ok["port"] = manager.nextAvailablePort();
        return ok;
    }
    // Unknown commands are refused. This includes "show" when it reaches handle directly instead
    // of through the control server.
    throw Refusal{"unknown command \"" + command + "\""};
}

} // namespace

json ControlRequests::describe(const Connection& connection, const ConnectionState* state,
                               const Connection* held) {
    json object = connection.toJSON();
    if (held) {
        json differences = json::array();
        // One entry per differing field, with its key, its display label and the local and synced
        // values.
        for (const auto& d : SyncedChange::heldDifferences(connection, *held))
            differences.push_back({{"field", d.key},
                                   {"label", SyncedChange::fieldLabel(d.key)},
                                   {"here", d.here},
                                   {"synced", d.synced}});
        object["heldChange"] = {{"label", SyncedChange::label},
                                {"differences", differences},
                                {"connection", held->toJSON()}};
    }
    // A connection without state is reported as stopped, with zero clients and zero queries.
    object["status"] = std::string(toString(state ? state->status() : ConnectionStatus::stopped));
    if (state && state->errorMessage()) object["errorMessage"] = *state->errorMessage();
    object["connectedClients"] = state ? state->connectedClients() : 0;
    object["queryCount"] = state ? state->queryCount() : 0;
    // Seconds as a double, from the state's steady_clock time to the moment of this request.
    if (state && state->writeHeldSince())
        object["writeHeldSeconds"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                          *state->writeHeldSince())
                .count();
    // A version of 0 is treated as unknown and left out.
    if (state && state->shellVersion() > 0)
        object["sqliteVersion"] = SQLiteVersion::name(state->shellVersion());
    if (state && state->remoteShell()) {
        const ShellReport& shell = *state->remoteShell();
        object["remoteShell"] = {{"sqlitePath", shell.sqlitePath},
                                 {"version", shell.version},
                                 {"safeMode", shell.safeMode},
                                 {"warnings", shell.warnings}};
    }
    return object;
}

json ControlRequests::handle(ConnectionManager& manager, const json& request) {
    try {
        return handleCommand(manager, request);
    } catch (const Refusal& refusal) {
        return {{"ok", false}, {"error", refusal.text}};
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

} // namespace quillhaven
