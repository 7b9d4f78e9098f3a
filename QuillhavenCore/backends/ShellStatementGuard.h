#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillhaven::ShellStatementGuard {

// What to write to a sqlite3 shell that reads its commands from a pipe, for one statement.
struct ShellInput {
    std::string text;                   // the statement ended by ";" and a line feed
    std::optional<std::string> refusal; // why the statement must not be sent at all
};

// The shell reads its input line by line: a line that starts with "." or "#" while no SQL
// is pending is one of its own commands (file access, tracing, output modes), and text that
// is only white space and comments does not count as pending. So the statement is rewritten
// to a form that can only be SQL: comments become spaces and every line break outside a
// string literal or quoted name becomes a space, so the only line breaks left are inside
// literals, where the shell is always mid-statement. Statements the shell would read
// otherwise (a line meant as a shell command, an unterminated literal, comment or trigger
// body) and statements that make a shell in safe mode exit (file functions, extensions,
// ATTACH, VACUUM INTO) are refused before anything is sent.
ShellInput check(std::string_view sql);

// The statement with comments and line breaks outside literals turned into spaces; nothing
// when a literal, quoted name or comment is not terminated.
std::optional<std::string> singleLineSQL(std::string_view sql);

} // namespace quillhaven::ShellStatementGuard
