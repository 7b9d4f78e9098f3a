#pragma once

// SET, RESET, SHOW, LISTEN, UNLISTEN, NOTIFY and the server's session functions
// (pg_backend_pid, pg_cancel_backend, pg_terminate_backend, pg_notify), answered against the
// calling session's SessionContext as PostgreSQL keeps them.

#include "model/InterceptResult.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillhaven::SessionCommands {

// The answer when sql is one such statement; nothing otherwise.
std::optional<InterceptResult> check(const std::string& sql);

// A value as SHOW prints it after SET name TO value, or the error PostgreSQL gives.
struct Canonical {
    std::string value;
    std::optional<InterceptError> error;
};
Canonical canonicalValue(std::string_view name, std::string_view value);

// Applies a startup parameter or a `-c name=value` of `options`; the error when PostgreSQL
// would refuse the connection for it.
std::optional<InterceptError> applyStartupSetting(const std::string& name,
                                                  const std::string& value);

} // namespace quillhaven::SessionCommands
