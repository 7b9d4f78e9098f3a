#pragma once

#include "model/Backend.h"
#include "model/StatementHooks.h"
#include "runtime/ServeTarget.h"

#include <memory>
#include <optional>
#include <string>

namespace quillhaven::cli {

// The backend for a target; nothing is connected yet. Throws with a readable reason.
std::shared_ptr<Backend> makeBackend(const ServeTarget& target, bool readOnly,
                                     const std::string& identityFile);

// Reads a line from the controlling terminal with echo off; nothing when there is none.
std::optional<std::string> promptPassword(const std::string& prompt);

// The statement rules every served connection applies.
StatementHooks translationHooks();

} // namespace quillhaven::cli
