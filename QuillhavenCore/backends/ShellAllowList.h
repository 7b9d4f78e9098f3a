#pragma once

#include <string_view>

// The functions, table-valued functions and virtual table modules a statement may use
// through a sqlite3 shell. The shell adds functions of its own to SQLite's (readfile,
// writefile, edit, fsdir, zipfile, sha3_query, which runs SQL held in a string), and a remote
// shell older than 3.37 has no safe mode to stop them: so only names known to be harmless
// pass, and everything else is refused before it is sent. Names are in lower case.
namespace quillhaven::ShellAllowList {

// A scalar, aggregate or window function, or a table-valued function such as json_each.
bool allowsFunction(std::string_view lowerName);

// A module of CREATE VIRTUAL TABLE ... USING.
bool allowsModule(std::string_view lowerName);

// A table the shell makes up out of files or raw pages (an eponymous virtual table, usable
// by name alone: `SELECT * FROM fsdir WHERE name = '/etc'`), or a PRAGMA's table that is not
// allowed; a database's own table of such a name is refused too.
bool refusesTable(std::string_view lowerName);

} // namespace quillhaven::ShellAllowList
