#pragma once

#include <nlohmann/json_fwd.hpp>

namespace quillhaven {

class ConnectionManager;
struct Connection;
class ConnectionState;

// The requests of the control socket, one JSON object per line, each answered by one
// object: {"ok": true, ...} or {"ok": false, "error": TEXT}. Handled on the main thread
// against the manager, by the control server or, with no manager running, by a command
// line that loaded the list itself.
//
//   {"command": "ping"}                          -> {"pid": N}
//   {"command": "list"}                          -> {"connections": [ENTRY...],
//                                                    "reconnectOnStartup": B, "syncFolder": P|null}
//   {"command": "add", "connection": RECORD}     -> {"connection": ENTRY}
//   {"command": "update", "connection": RECORD}  -> {"connection": ENTRY}
//   {"command": "remove", "id": ID}
//   {"command": "duplicate", "id": ID}           -> {"connection": ENTRY}
//   {"command": "start" | "stop", "ids": [ID...]}
//   {"command": "acceptChange" | "rejectChange", "id": ID}
//                                                -> {"connection": ENTRY}
//   {"command": "import", "connections": [RECORD...]}
//                         -> {"added": [NAME...], "replaced": [NAME...], "unchanged": [NAME...],
//                             "skipped": [TEXT...], "moved": [TEXT...]}
//      (a new record whose name another has is skipped; one whose port another has is
//      moved to a free port)
//   {"command": "setSyncFolder", "path": P|null} -> {"syncFolder": P|null}
//   {"command": "setReconnectOnStartup", "on": B}
//   {"command": "nextPort"}                      -> {"port": N}
//   {"command": "show"}                          (the owner brings its panel up, if it has one)
// RECORD is a saved connection's JSON form; ENTRY is RECORD plus "status", "errorMessage"
// (when there is one), "connectedClients", "queryCount", "writeHeldSeconds" (while a client's
// write transaction keeps other writers waiting: for how long) and, for a record whose synced
// change waits for confirmation, "heldChange": {"label": TEXT, "differences": [{"field": KEY,
// "label": TEXT, "here": VALUE, "synced": VALUE}...], "connection": RECORD}.
namespace ControlRequests {

// Never throws: a malformed or failing request is answered with ok false.
nlohmann::json handle(ConnectionManager& manager, const nlohmann::json& request);

// ENTRY above; state may be null (a connection that never ran), held null (no held change).
nlohmann::json describe(const Connection& connection, const ConnectionState* state,
                        const Connection* held = nullptr);

} // namespace ControlRequests
} // namespace quillhaven
