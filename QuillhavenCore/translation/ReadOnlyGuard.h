#pragma once

#include <string>

namespace quillhaven {

// Whether every statement in `sql` only reads, as PostgreSQL's parse tree tells it: SELECT,
// VALUES, TABLE, SHOW and EXPLAIN of those, without a data-modifying WITH, SELECT ... INTO or
// a locking clause (FOR UPDATE), and SQLite's PRAGMAs that only report. Text the grammar cannot
// read is not a query. Never throws.
bool isReadOnlyStatement(const std::string& sql);

} // namespace quillhaven
