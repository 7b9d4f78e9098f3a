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

// Columns a UTF-8 text takes in a table (one per code point).
std::size_t displayWidth(const std::string& text);

} // namespace quillhaven::cli
