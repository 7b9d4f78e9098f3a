#pragma once

#include <optional>
#include <string>

namespace quillhaven::cli {

// Whether a person can be asked: a controlling terminal can be opened.
bool hasTerminal();

// Asks on the controlling terminal (with echo) and reads one line; nothing without one.
std::optional<std::string> askOnTerminal(const std::string& prompt);

// The same with echo off, for a password or passphrase.
std::optional<std::string> promptPassword(const std::string& prompt);

// The text with every control character (C0, DEL, C1) written as an escape (\n, \x1b,
// \u009b), so that a name from the synced folder cannot drive the terminal it is printed on.
std::string printable(const std::string& text);

// Puts a filter in front of standard output and error that escapes control characters as
// printable() does, except line feeds and tabs; for the life of the program.
void escapeControlsOnOutput();

// Columns a UTF-8 text takes in a table (one per code point).
std::size_t displayWidth(const std::string& text);

} // namespace quillhaven::cli
