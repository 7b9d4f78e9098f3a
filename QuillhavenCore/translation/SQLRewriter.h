#pragma once

#include <string>

namespace quillhaven {

// Turns PostgreSQL-flavoured SQL into SQLite SQL: spells BEGIN, START TRANSACTION (with
// modes SQLite has anyway), COMMIT, END, ROLLBACK and ABORT as SQLite does, drops the public
// schema prefix and :: casts (the whole type name), turns a lone DEFAULT value into NULL,
// CREATE TABLE ... AS TABLE into AS SELECT * FROM, unwraps quote_ident(x), renames string_agg,
// ILIKE and now() and writes true and false as 1 and 0. The rules act on PostgreSQL's own
// tokens: string literals, quoted identifiers (except "public" as a schema prefix) and
// comments come back as written. Text PostgreSQL's grammar cannot read (SQLite's own
// syntax), and a statement no rule touches, come back unchanged, byte for byte. Never
// throws.
std::string rewriteForSQLite(const std::string& sql);

} // namespace quillhaven
