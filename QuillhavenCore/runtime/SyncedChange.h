#pragma once

#include "model/Connection.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillhaven {

// What a copy of a saved record arriving from the synced folder may change on its own.
// Anyone who can write into that folder can edit the records in it, and the secrets of a
// record stay on this machine, keyed by its id: a copy that points the same id somewhere
// else would send them there. So a change to where a connection goes, to what it
// authenticates with, to who can reach it, or one that lifts read-only, is held until the
// user confirms it here; every other field (name, local port, pool, timeouts) merges.
namespace SyncedChange {

// The label the user sees next to a record with a held change.
inline constexpr const char* label = "changed on another machine";

// The JSON keys of the fields whose change is held.
const std::vector<std::string>& guardedKeys();
// What the user calls the field of a guarded key ("SSH port" for sshPort).
std::string fieldLabel(const std::string& key);

// One held difference: a field's JSON key with its value here and in the synced copy
// (null where the field is absent).
struct Difference {
    std::string key;
    nlohmann::json here;
    nlohmann::json synced;
};

// The differences between the record confirmed here and a synced copy of it that must be
// confirmed before they take effect. readOnly going from false to true makes the connection
// safer and is not among them.
std::vector<Difference> heldDifferences(const Connection& here, const Connection& synced);

// The synced copy with every held field kept at its value here.
Connection mergeHarmless(const Connection& here, const Connection& synced);

// The record here with the held fields of `synced` taken over (what confirming does).
Connection adoptHeld(const Connection& here, const Connection& synced);

// The held copy after the user edited the record here from `before` to `after`: every held
// field the user set here takes the user's value, so that only what the user left alone
// still waits (and what the user set is what goes to the synced folder).
Connection withEditsFrom(const Connection& synced, const Connection& before,
                         const Connection& after);

// "SSH port: 22 -> 2222" for every held difference, in field order.
std::vector<std::string> describe(const Connection& here, const Connection& synced);

} // namespace SyncedChange
} // namespace quillhaven
