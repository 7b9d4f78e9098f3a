#pragma once

#include <string>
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

// The tokens of each statement of sql, in order: words lower-cased, a quoted name by its
// lower-cased text, a string or blob literal as "'", any other character on its own;
// comments and empty statements dropped.
std::vector<std::vector<std::string>> tokensOf(std::string_view sql);

} // namespace quillhaven::TransactionControl
