#pragma once

// PostgreSQL's read-only transactions, which SQLite has no words for: the session runs the
// BEGIN without its READ ONLY mode and refuses writes itself until the transaction ends.

#include <optional>
#include <string>
#include <string_view>

namespace quillhaven::ReadOnlyTransaction {

// When sql is BEGIN or START TRANSACTION with READ ONLY among its modes, BEGIN with the
// other modes; nothing otherwise (also when READ WRITE is given too).
std::optional<std::string> beginWithoutMode(std::string_view sql);

// PostgreSQL's text for a write refused inside a read-only transaction, naming the
// statement's command ("cannot execute INSERT in a read-only transaction").
std::string refusal(std::string_view sql);

} // namespace quillhaven::ReadOnlyTransaction
