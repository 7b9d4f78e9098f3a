#pragma once

#include <string_view>
#include <vector>

namespace quillhaven::TransactionControl {

// What a statement does to the transaction of the shell it runs on, read from its leading
// words (SQLite's spellings).
enum class Verb { other, begin, commit, rollback, rollbackTo, savepoint, release };

// One verb per statement of sql, in order; empty statements are skipped. Semicolons inside
// literals, quoted names and comments do not end a statement.
std::vector<Verb> verbsOf(std::string_view sql);

// Whether any statement of sql may start or end a transaction.
bool mayChangeTransaction(const std::vector<Verb>& verbs);

} // namespace quillhaven::TransactionControl
