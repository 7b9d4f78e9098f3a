#pragma once

#include <string>

namespace quillhaven {

// Whether every statement in `sql` only reads, read both as the sqlite3 shell reads it (its
// comments do not nest, each ";" ends a statement: no statement may write, and a PRAGMA must
// only report) and, where PostgreSQL's grammar reads it, by its parse tree: SELECT, VALUES,
// TABLE, SHOW and EXPLAIN of those, without a data-modifying WITH, SELECT ... INTO or a
// locking clause (FOR UPDATE). Never throws.
bool isReadOnlyStatement(const std::string& sql);

} // namespace quillhaven
