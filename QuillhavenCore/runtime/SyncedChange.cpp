/*
 * Decides which differences between a connection record here and its synced copy must wait for
 * confirmation, and builds the records that result. All of it works on the records' JSON forms,
 * and every result is rebuilt through Connection::fromJSON. heldKeys is the one filter shared by
 * heldDifferences, mergeHarmless, adoptHeld and describe. mergeHarmless starts from the synced
 * copy and puts back the held fields from here; adoptHeld starts from here and takes the held
 * fields from the synced copy. withEditsFrom walks guardedKeys directly instead.
 */
#include "runtime/SyncedChange.h"

#include <map>

namespace quillhaven::SyncedChange {

using nlohmann::json;

namespace {

// A missing key gives a null json, so an absent field and an explicit null compare equal
// everywhere below.
json valueOf(const json& object, const std::string& key) {
    auto it = object.find(key);
    return it == object.end() ? json() : *it;
}

// Puts `value` under `key`, or removes the key for null (an absent optional field).
void assign(json& object, const std::string& key, const json& value) {
    if (value.is_null())
        object.erase(key);
    else
        object[key] = value;
}

bool liftsReadOnly(const std::string& key, const json& here, const json& synced) {
    // Every key but readOnly passes. readOnly counts only when it is true here and not true in the
    // synced copy. Example: here true, synced absent gives held; here false, synced true gives not
    // held.
    return key != "readOnly" || (here == true && synced != true);
}

// Keys come back in guardedKeys order; the result is empty when no guarded field differs.
std::vector<std::string> heldKeys(const json& here, const json& synced) {
    std::vector<std::string> keys;
    for (const auto& key : guardedKeys()) {
        json a = valueOf(here, key), b = valueOf(synced, key);
        if (a != b && liftsReadOnly(key, a, b)) keys.push_back(key);
    }
    return keys;
}

std::string shown(const json& value) {
    if (value.is_null()) return "(none)";
    if (value.is_string()) return value.get<std::string>();
    // Non-strings are dumped as compact one-line JSON, so 2222 reads "2222" and true reads "true".
    // The replace handler keeps invalid UTF-8 from throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

const std::vector<std::string>& guardedKeys() {
    // Where the statements go (type, host, port, user, app, path), what is sent to get
    // there (auth method, identity file, agent), what runs there (the sqlite3 path), who may
    // connect here (listen address, TLS) and whether writes are allowed.
    static const std::vector<std::string> keys = {
        "type",          "sshHostname",        "sshPort",         "sshUsername", "flyApp",
        "dbPath",        "sshAuthMethod",      "sshIdentityFile", "sshAgent",    "sshRemoteSqlite",
        "listenAddress", "tlsCertificatePath", "tlsKeyPath",      "readOnly"};
    return keys;
}

std::string fieldLabel(const std::string& key) {
    static const std::map<std::string, std::string> labels = {
        {"type", "Type"},
        {"sshHostname", "Host"},
        {"sshPort", "SSH port"},
        {"sshUsername", "User"},
        {"flyApp", "Fly.io app"},
        {"dbPath", "Database"},
        {"sshAuthMethod", "Authentication"},
        {"sshIdentityFile", "Identity file"},
        {"sshAgent", "ssh-agent"},
        {"sshRemoteSqlite", "sqlite3 path on the server"},
        {"listenAddress", "Listen address"},
        {"tlsCertificatePath", "TLS certificate"},
        {"tlsKeyPath", "TLS key"},
        {"readOnly", "Read-only"}};
    auto it = labels.find(key);
    // A key without a label is shown as the raw key.
    return it == labels.end() ? key : it->second;
}

std::vector<Difference> heldDifferences(const Connection& here, const Connection& synced) {
    json a = here.toJSON(), b = synced.toJSON();
    std::vector<Difference> differences;
    for (const auto& key : heldKeys(a, b))
        differences.push_back({key, valueOf(a, key), valueOf(b, key)});
    return differences;
}

Connection mergeHarmless(const Connection& here, const Connection& synced) {
    json a = here.toJSON(), merged = synced.toJSON();
    // Every field not held comes from the synced copy. A held field absent here is erased, not
    // left at the synced value.
    for (const auto& key : heldKeys(a, merged)) assign(merged, key, valueOf(a, key));
    return Connection::fromJSON(merged);
}

Connection adoptHeld(const Connection& here, const Connection& synced) {
    json adopted = here.toJSON(), b = synced.toJSON();
    // The mirror of mergeHarmless: only held fields move, and everything else stays as it is here.
    for (const auto& key : heldKeys(adopted, b)) assign(adopted, key, valueOf(b, key));
    return Connection::fromJSON(adopted);
}

Connection withEditsFrom(const Connection& synced, const Connection& before,
                         const Connection& after) {
    json held = synced.toJSON(), b = before.toJSON(), a = after.toJSON();
    // This compares before with after, not here with synced, and covers every guarded key,
    // including readOnly in either direction. Example: before sshPort 22, after 2222, synced 2200
    // gives 2222. Guarded fields the user left unchanged keep the synced value.
    for (const auto& key : guardedKeys())
        if (valueOf(b, key) != valueOf(a, key)) assign(held, key, valueOf(a, key));
    return Connection::fromJSON(held);
}

std::vector<std::string> describe(const Connection& here, const Connection& synced) {
    std::vector<std::string> lines;
    for (const auto& d : heldDifferences(here, synced))
        lines.push_back(fieldLabel(d.key) + ": " + shown(d.here) + " -> " + shown(d.synced));
    return lines;
}

} // namespace quillhaven::SyncedChange
