// The saved list of ConnectionManager: the user defaults, the shared store, the merge of
// the two and the record of deleted ids.

#include "runtime/ConnectionManager.h"
#include "runtime/SyncedChange.h"
#include "storage/SyncStore.h"
#include "storage/UserDefaults.h"
#include "support/Logger.h"
#include "support/SharedLibrary.h"
#include "support/UUID.h"

#include <algorithm>
#include <glib.h>

namespace quillhaven {

namespace {

const Logger& managerLogger() {
    static const Logger instance("ConnectionManager");
    return instance;
}

std::vector<Connection> firstOfEachId(const std::vector<Connection>& list) {
    std::set<std::string> seen;
    std::vector<Connection> unique;
    for (const auto& record : list)
        if (seen.insert(record.id).second) unique.push_back(record);
    return unique;
}

// GLib's normaliser, loaded at run time so that a program serving without the saved list
// does not need GLib; null where GLib is not installed.
struct Normalizer {
    decltype(&::g_utf8_normalize) normalize = nullptr;
    decltype(&::g_free) free = nullptr;
};

const Normalizer& normalizer() {
    static const Normalizer loaded = [] {
        SharedLibrary glib("libglib-2.0.so.0");
        Normalizer n;
        n.normalize = glib.symbol<std::remove_pointer_t<decltype(n.normalize)>>("g_utf8_normalize");
        n.free = glib.symbol<std::remove_pointer_t<decltype(n.free)>>("g_free");
        if (!n.normalize || !n.free) {
            managerLogger().error("Names sort by their bytes: %s", Logger::shown(glib.error()));
            return Normalizer{};
        }
        return n;
    }();
    return loaded;
}

// The name in NFC, so that a precomposed letter and the same letter written with a combining
// mark sort alike; a name that is not UTF-8 (or a machine without GLib) sorts by its bytes.
std::string sortKey(const std::string& name) {
    const Normalizer& glib = normalizer();
    if (!glib.normalize) return name;
    gchar* nfc = glib.normalize(name.data(), static_cast<gssize>(name.size()), G_NORMALIZE_NFC);
    if (!nfc) return name;
    std::string key(nfc);
    glib.free(nfc);
    return key;
}

void addUUIDs(std::set<std::string>& ids, const std::vector<std::string>& texts) {
    for (const auto& text : texts)
        if (auto id = uuid::normalized(text)) ids.insert(*id);
}

} // namespace

void ConnectionManager::saveConnections() {
    std::string bytes;
    try {
        bytes = encodeConnectionList(connections_);
    } catch (const std::exception& e) {
        managerLogger().error("Failed to save connections: %s", Logger::shown(e.what()));
        return;
    }
    defaults_->setBytes(storageKey, bytes);
    if (!syncStore_) return;
    // The synced folder keeps the held changes as they arrived, so that this machine neither
    // undoes another machine's edit before the user decided nor sees its own copy come back
    // as a new change.
    if (!heldChanges_.empty()) {
        std::vector<Connection> outgoing = connections_;
        for (auto& record : outgoing)
            if (auto held = heldChanges_.find(record.id); held != heldChanges_.end())
                record = SyncedChange::adoptHeld(record, held->second);
        try {
            bytes = encodeConnectionList(outgoing);
        } catch (const std::exception& e) {
            managerLogger().error("Failed to save connections: %s", Logger::shown(e.what()));
            return;
        }
    }
    syncStore_->setBytes(storageKey, bytes);
}

void ConnectionManager::loadHeldChanges() {
    heldChanges_.clear();
    auto bytes = defaults_->bytes(heldChangesKey);
    if (!bytes) return;
    try {
        for (auto& record : firstOfEachId(decodeConnectionList(*bytes)))
            heldChanges_.emplace(record.id, std::move(record));
    } catch (const std::exception& e) {
        // Nothing is adopted from a damaged record: the confirmed records stay in use.
        managerLogger().error("Failed to load held changes: %s", Logger::shown(e.what()));
    }
}

void ConnectionManager::saveHeldChanges() {
    // Only changes that still differ from a record in the list are worth keeping.
    for (auto it = heldChanges_.begin(); it != heldChanges_.end();) {
        auto local = std::find_if(connections_.begin(), connections_.end(),
                                  [&](const Connection& c) { return c.id == it->first; });
        if (local == connections_.end() ||
            SyncedChange::heldDifferences(*local, it->second).empty())
            it = heldChanges_.erase(it);
        else
            ++it;
    }
    if (heldChanges_.empty()) {
        if (defaults_->contains(heldChangesKey)) defaults_->remove(heldChangesKey);
        return;
    }
    std::vector<Connection> list;
    for (const auto& [id, record] : heldChanges_) list.push_back(record);
    try {
        defaults_->setBytes(heldChangesKey, encodeConnectionList(list));
    } catch (const std::exception& e) {
        managerLogger().error("Failed to save held changes: %s", Logger::shown(e.what()));
    }
}

void ConnectionManager::loadConnections() {
    auto bytes = defaults_->bytes(storageKey);
    if (!bytes) return;
    std::vector<Connection> list;
    try {
        list = decodeConnectionList(*bytes);
    } catch (const std::exception& e) {
        managerLogger().error("Failed to load connections: %s", Logger::shown(e.what()));
        return;
    }
    setConnections(firstOfEachId(list));
    for (const auto& record : connections_)
        states_[record.id] = std::make_shared<ConnectionState>();
}

void ConnectionManager::mergeFromSyncFolder() {
    if (!syncStore_) return;
    auto bytes = syncStore_->bytes(storageKey);
    if (!bytes) return;
    std::vector<Connection> shared;
    try {
        shared = firstOfEachId(decodeConnectionList(*bytes));
    } catch (const std::exception&) {
        return;
    }
    auto deleted = loadDeletedIds();
    auto isDeleted = [&](const std::string& id) {
        return deleted.count(uuid::normalized(id).value_or(id)) > 0;
    };

    // Local records first, then the synced folder's: its copy of a record replaces the local
    // one in place, records only the synced folder has come after. A copy that changes where
    // a known record goes is held (SyncedChange.h): the local record keeps those fields until
    // the user confirms. A record new here has no secrets here, so it merges as it is.
    std::vector<Connection> merged = firstOfEachId(connections_);
    for (const auto& record : shared) {
        if (isDeleted(record.id)) continue;
        auto it = std::find_if(merged.begin(), merged.end(),
                               [&](const Connection& c) { return c.id == record.id; });
        if (it == merged.end()) {
            merged.push_back(record);
        } else if (SyncedChange::heldDifferences(*it, record).empty()) {
            *it = record;
            heldChanges_.erase(record.id);
        } else {
            *it = SyncedChange::mergeHarmless(*it, record);
            heldChanges_[record.id] = record;
        }
    }
    merged.erase(std::remove_if(merged.begin(), merged.end(),
                                [&](const Connection& c) { return isDeleted(c.id); }),
                 merged.end());
    // UTF-8 byte order is code point order, so comparing the normalised bytes sorts by code
    // points, upper-case initials before lower-case ones.
    std::vector<std::pair<std::string, Connection>> keyed;
    keyed.reserve(merged.size());
    for (auto& record : merged) keyed.emplace_back(sortKey(record.name), std::move(record));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    merged.clear();
    for (auto& entry : keyed) merged.push_back(std::move(entry.second));

    isMerging_ = true;
    setConnections(std::move(merged));
    isMerging_ = false;
    saveHeldChanges();
    try {
        defaults_->setBytes(storageKey, encodeConnectionList(connections_));
    } catch (const std::exception&) {
    }
}

std::set<std::string> ConnectionManager::loadDeletedIds() const {
    std::set<std::string> ids;
    if (auto local = defaults_->stringArray(deletedIdsKey)) addUUIDs(ids, *local);
    // An array holding anything but strings is not trusted at all.
    if (syncStore_)
        if (auto shared = syncStore_->stringArray(deletedIdsKey)) addUUIDs(ids, *shared);
    return ids;
}

void ConnectionManager::saveDeletedIds(const std::set<std::string>& ids) {
    std::vector<std::string> list(ids.begin(), ids.end());
    defaults_->setStringArray(deletedIdsKey, list);
    if (syncStore_) syncStore_->setStringArray(deletedIdsKey, list);
}

} // namespace quillhaven
