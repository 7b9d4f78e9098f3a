#pragma once

// What a client is told about a failed statement: the SQLSTATE of its cause and the
// message without the sqlite3 shell's own framing (its line counter, the echoed statement
// and the caret line under it, the numeric result code).

#include "model/InterceptResult.h"

#include <exception>
#include <string>
#include <string_view>

namespace quillhaven {

struct ClientFailure {
    std::string sqlState;
    std::string message;
    std::string context; // the ErrorResponse's CONTEXT; empty for none
    ErrorFields fields = {};
};

namespace FailureText {

ClientFailure describe(const std::exception& failure);
std::string withoutShellFraming(std::string_view message);
std::string sqlStateOf(std::string_view message);

} // namespace FailureText
} // namespace quillhaven
