#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quillhaven::cli {

// What a value of an option or argument can be completed with.
enum class ValueKind { none, free, connection, file, directory, command, words };

struct ArgumentDoc {
    std::vector<std::string> names; // "--json", "-y"; for an argument its placeholder
    std::string description;
    bool takesValue = false;
    bool repeats = false;
    ValueKind kind = ValueKind::none;
    std::vector<std::string> words; // with ValueKind::words
    std::string placeholder;        // "FILE", "N", "on|off" as the help names the value
};

struct CommandDoc {
    std::string name;
    std::string description;
    std::string footer;
    std::vector<ArgumentDoc> options;
    std::vector<ArgumentDoc> arguments;
};

struct ProgramDoc {
    std::string name;
    std::string description;
    std::string version;
    std::vector<ArgumentDoc> options;
    std::vector<CommandDoc> commands;
};

// The program's commands, options and arguments as the parser defines them, so that the
// completions and the manual page cannot drift from what the program accepts.
ProgramDoc describeProgram(const CLI::App& app, const std::string& version);

std::string bashCompletion(const ProgramDoc& program);
std::string zshCompletion(const ProgramDoc& program);
std::string fishCompletion(const ProgramDoc& program);
// quillhaven-cli(1) in man(7) markup.
std::string manPage(const ProgramDoc& program);

} // namespace quillhaven::cli
