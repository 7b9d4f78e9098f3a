#pragma once

#include "backends/PersistentShellBackend.h"
#include "model/Backend.h"
#include "model/StatementHooks.h"
#include "runtime/ServeTarget.h"

#include <memory>
#include <optional>
#include <string>

namespace quillhaven::cli {

// The backend for a target; nothing is connected yet. Throws with a readable reason.
// pool: the shells of a local or Fly.io target.
std::shared_ptr<Backend> makeBackend(const ServeTarget& target, bool readOnly,
                                     const std::string& identityFile, ShellPoolSettings pool = {});

// Reads a line from the controlling terminal with echo off; nothing when there is none.
std::optional<std::string> promptPassword(const std::string& prompt);

// The statement rules every served connection applies.
StatementHooks translationHooks();

} // namespace quillhaven::cli
