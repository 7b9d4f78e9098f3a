#pragma once

#include "backends/PersistentShellBackend.h"
#include "model/Backend.h"
#include "runtime/ServeTarget.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillhaven {

// Asks a person for the SSH password with the given prompt; nothing when nobody can answer.
using PasswordPrompt = std::function<std::optional<std::string>(const std::string& prompt)>;

// The backend for a target; nothing is connected yet. Throws with a readable reason.
// An SSH target uses identityFile, else the running ssh-agent, else $QUILLHAVEN_SSH_PASSWORD,
// else askPassword. pool: the shells of a local or Fly.io target. remoteSqlite: the sqlite3
// an SSH target runs (empty: the one the login shell finds).
std::shared_ptr<Backend> makeBackend(const ServeTarget& target, bool readOnly,
                                     const std::string& identityFile,
                                     const PasswordPrompt& askPassword, ShellPoolSettings pool = {},
                                     const std::string& remoteSqlite = {});

} // namespace quillhaven
