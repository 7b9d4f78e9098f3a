/*
 * Builds a description of a CLI11 command tree and renders it as bash, zsh and fish completion
 * scripts and as a roff manual page. describeProgram walks the app and its subcommands, skips
 * members whose group is empty, and sorts options from positional arguments. It classifies each
 * value into a ValueKind from the validator text in its type name and from a placeholder. The four
 * generators read only that ProgramDoc and turn each kind into a shell's completion action or a
 * manual entry. All three scripts list saved connections through the same list --json pipeline.
 */
#include "CommandDocs.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace quillhaven::cli {

namespace {

std::string upper(std::string text) {
    // Casting to unsigned char keeps bytes above 127 out of toupper's negative, undefined range.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    // Empty pieces are dropped, so "a,,b" and "a,b," both give ["a", "b"], and an empty text gives
    // no parts.
    while (std::getline(in, part, separator))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

bool isWord(const std::string& text) {
    // Only lower-case letters and dashes count. So "on" and "auto" are literal words, "PORT" and
    // "NAME" are placeholders, and the empty string is neither.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || c == '-';
    });
}

// The literal words among "a|b|PORT" (the upper-case parts name a kind of value).
std::vector<std::string> literalWords(const std::string& alternatives) {
    std::vector<std::string> words;
    // For "PORT|auto" this keeps ["auto"]; for "N" it keeps nothing.
    for (const auto& part : split(alternatives, '|'))
        if (isWord(part)) words.push_back(part);
    return words;
}

// How a value is completed, from what the parser knows of it: its validators' descriptions
// ("{ssh,fly}", "FILE", "PORT|auto") and an argument's placeholder ("NAME|ID", "on|off").
void classify(ArgumentDoc& doc, const std::string& typeName, const std::string& placeholder) {
    // Type names have the form "BASE:checks". Without a colon, base is the whole name and checks
    // is empty.
    auto colon = typeName.find(':');
    std::string base = typeName.substr(0, colon);
    std::string checks = colon == std::string::npos ? "" : typeName.substr(colon + 1);
    auto open = checks.find('{');
    // The closing brace is searched from the opening one onward, so a '}' that appears before the
    // '{' is not matched.
    auto close = checks.find('}', open == std::string::npos ? 0 : open);
    // A braced set takes priority over everything else. "{ssh,fly}" gives the words ssh and fly
    // and the placeholder "ssh|fly", and the function returns here.
    if (open != std::string::npos && close != std::string::npos) {
        doc.kind = ValueKind::words;
        doc.words = split(checks.substr(open + 1, close - open - 1), ',');
        std::string joined;
        for (const auto& w : doc.words) joined += (joined.empty() ? "" : "|") + w;
        doc.placeholder = joined;
        return;
    }
    // A FILE base or a FILE validator means file completion even when a placeholder was given, and
    // the placeholder is forced to FILE.
    if (base == "FILE" || checks.find("FILE") != std::string::npos) {
        doc.kind = ValueKind::file;
        doc.placeholder = "FILE";
        return;
    }
    // The fixed placeholder names map to kinds: NAME|ID is a saved connection, FILE or TARGET is a
    // file, PATH is a directory, and COMMAND is a subcommand.
    if (placeholder == "NAME|ID") {
        doc.kind = ValueKind::connection;
    } else if (placeholder == "FILE" || placeholder == "TARGET") {
        doc.kind = ValueKind::file;
    } else if (placeholder == "PATH") {
        doc.kind = ValueKind::directory;
    } else if (placeholder == "COMMAND") {
        doc.kind = ValueKind::command;
    } else if (auto words = literalWords(checks.empty() ? placeholder : checks); !words.empty()) {
        doc.kind = ValueKind::words;
        doc.words = words;
    } else {
        doc.kind = ValueKind::free;
    }
    doc.placeholder = placeholder;
}

// The name a value is shown under in the manual: "--local-port PORT", "--busy-timeout SECONDS".
std::string valuePlaceholder(const std::string& longName, const std::string& typeName,
                             const std::string& checks) {
    // A validator that lists alternatives, such as "PORT|auto", is shown exactly as written.
    if (auto bar = checks.find('|'); bar != std::string::npos) return checks;
    // The timeout test comes before the numeric one, so an integer "--busy-timeout" is still shown
    // as SECONDS.
    if (longName.ends_with("-timeout")) return "SECONDS";
    auto base = typeName.substr(0, typeName.find(':'));
    if (base == "INT" || base == "UINT" || base == "FLOAT") {
        // For example, an INT "--cache-size" becomes MB, and an INT "--workers" becomes N.
        if (longName.ends_with("-size") || longName.ends_with("-limit")) return "MB";
        return "N";
    }
    // Otherwise the last dash-separated word is upper-cased: a string "--local-port" gives PORT. A
    // name with no dash is upper-cased whole, so an empty long name gives an empty placeholder.
    auto dash = longName.find_last_of('-');
    return upper(dash == std::string::npos ? longName : longName.substr(dash + 1));
}

ArgumentDoc describeOption(const CLI::Option& option) {
    ArgumentDoc doc;
    doc.description = option.get_description();
    // repeats drives the "..." in the manual and the '*' position in zsh.
    doc.repeats = option.get_expected_max() > 1;
    std::string type = option.get_type_name();
    // A purely positional argument is listed under its own name, and that name also serves as the
    // placeholder handed to classify.
    if (option.get_positional() && !option.nonpositional()) {
        doc.takesValue = true;
        doc.names = {option.get_name(true)};
        classify(doc, type, option.get_name(true));
        return doc;
    }
    for (const auto& name : option.get_lnames()) doc.names.push_back("--" + name);
    for (const auto& name : option.get_snames()) doc.names.push_back("-" + name);
    // An option that expects no items is a plain flag and is returned with only its names,
    // description and repeats set.
    doc.takesValue = option.get_items_expected_max() > 0;
    if (!doc.takesValue) return doc;
    std::string longName = option.get_lnames().empty() ? "" : option.get_lnames().front();
    auto colon = type.find(':');
    std::string checks = colon == std::string::npos ? "" : type.substr(colon + 1);
    // The long name used for the placeholder is the first long name, if there is one.
    classify(doc, type, valuePlaceholder(longName, type, checks));
    if (doc.kind == ValueKind::free) doc.placeholder = valuePlaceholder(longName, type, checks);
    return doc;
}

void describeOptions(const CLI::App& app, std::vector<ArgumentDoc>& options,
                     std::vector<ArgumentDoc>& arguments) {
    for (const auto* option : app.get_options()) {
        // Options whose group is empty are hidden and produce no documentation. The others go to
        // options if they can be named on the command line, and to arguments otherwise.
        if (option->get_group().empty()) continue; // hidden
        auto doc = describeOption(*option);
        (option->nonpositional() ? options : arguments).push_back(std::move(doc));
    }
}

std::string joined(const std::vector<std::string>& words, const std::string& separator = " ") {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : separator) + w;
    return text;
}

std::vector<std::string> commandNames(const ProgramDoc& program) {
    std::vector<std::string> names;
    for (const auto& c : program.commands) names.push_back(c.name);
    return names;
}

// The names of saved connections, one per line, as every shell's completion reads them.
const char* namesPipeline =
    R"sh(quillhaven-cli list --json 2>/dev/null | sed -n 's/^    "name": "\(.*\)",\{0,1\}$/\1/p')sh";

// --- bash -----------------------------------------------------------------------------------

std::string bashAction(const ArgumentDoc& doc) {
    switch (doc.kind) {
    case ValueKind::connection:
        // Setting IFS to a newline keeps a connection name that contains spaces as one candidate.
        // The second assignment then escapes its spaces so the shell inserts it as one word.
        return "local IFS=$'\\n'; COMPREPLY=($(compgen -W \"$(_quillhaven_cli_names)\" -- "
               "\"$cur\")); COMPREPLY=(\"${COMPREPLY[@]// /\\\\ }\")";
    case ValueKind::file:
        return "COMPREPLY=($(compgen -f -- \"$cur\"))";
    case ValueKind::directory:
        return "COMPREPLY=($(compgen -d -- \"$cur\"))";
    case ValueKind::command:
        // $commands is a local variable of the generated _quillhaven_cli function, so this action
        // only works inside it.
        return "COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))";
    case ValueKind::words:
        return "COMPREPLY=($(compgen -W \"" + joined(doc.words) + "\" -- \"$cur\"))";
    case ValueKind::free:
    case ValueKind::none:
        return "COMPREPLY=()";
    }
    return "COMPREPLY=()";
}

// Case arms grouped by action, in the order the actions first appear.
std::string caseArms(const std::vector<std::pair<std::string, std::string>>& patternAction,
                     const std::string& indent = "    ") {
    // Patterns that share an action are merged into one arm, and arms keep the order in which
    // their action first appears. For example, ("a --f", X), ("b --k", Y), ("b --f", X) give "a
    // --f | b --f)" running X, and then "b --k)" running Y.
    std::vector<std::pair<std::string, std::vector<std::string>>> arms;
    for (const auto& [pattern, action] : patternAction) {
        auto found = std::find_if(arms.begin(), arms.end(),
                                  [&](const auto& arm) { return arm.first == action; });
        if (found == arms.end())
            arms.push_back({action, {pattern}});
        else
            found->second.push_back(pattern);
    }
    std::string text;
    for (const auto& [action, patterns] : arms)
        text += indent + joined(patterns, " | ") + ")\n" + indent + "    " + action + "\n" +
                indent + "    ;;\n";
    return text;
}

// --- zsh and fish quoting ------------------------------------------------------------------

std::string singleQuoted(const std::string& text) {
    std::string out = "'";
    // A quote closes the string, emits an escaped quote and reopens the string, so it's becomes
    // 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string zshDescription(const std::string& text) {
    std::string out;
    for (char c : text) {
        // zsh's _arguments reads brackets as the bounds of a description, so brackets and
        // backslashes inside the text are escaped.
        if (c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string zshAction(const ArgumentDoc& doc, const ProgramDoc& program) {
    switch (doc.kind) {
    case ValueKind::connection:
        return "_quillhaven_cli_names";
    case ValueKind::file:
        return "_files";
    case ValueKind::directory:
        return "_files -/";
    case ValueKind::command:
        // A parenthesised list is zsh's action for offering literal words.
        return "(" + joined(commandNames(program)) + ")";
    case ValueKind::words:
        return "(" + joined(doc.words) + ")";
    case ValueKind::free:
    case ValueKind::none:
        // A single space is the _arguments action for a value that has no completion.
        return " ";
    }
    return " ";
}

std::string fishQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Inside fish single quotes only the quote and the backslash need a backslash.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// --- roff ----------------------------------------------------------------------------------

std::string roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        // roff treats a line that starts with '.' or '\'' as a control line. \& is inserted before
        // such a character to keep the text literal.
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        // \e prints a backslash, and \- prints a minus sign, so the dashes in option names are not
        // typeset as hyphens.
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string roffUsage(const ArgumentDoc& doc) {
    // Only the first name is printed here; callers that want the other names append them. The name
    // is set in bold and the placeholder in italics.
    std::string text = "\\fB" + roff(doc.names.front()) + "\\fR";
    if (doc.takesValue && !doc.placeholder.empty())
        text += " \\fI" + roff(doc.placeholder) + "\\fR";
    return text;
}

} // namespace

ProgramDoc describeProgram(const CLI::App& app, const std::string& version) {
    ProgramDoc program;
    program.name = app.get_name();
    program.version = version;
    program.description = app.get_description();
    // A description that repeats the program's name, as "name: text", loses that prefix.
    std::string prefix = program.name + ": ";
    if (program.description.starts_with(prefix))
        program.description = program.description.substr(prefix.size());
    std::vector<ArgumentDoc> ignored;
    // Positional arguments of the top-level app are collected and then discarded.
    describeOptions(app, program.options, ignored);
    for (const auto* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (command->get_group().empty()) continue; // hidden
        CommandDoc doc;
        doc.name = command->get_name();
        doc.description = command->get_description();
        doc.footer = command->get_footer();
        describeOptions(*command, doc.options, doc.arguments);
        program.commands.push_back(std::move(doc));
    }
    return program;
}

std::string bashCompletion(const ProgramDoc& program) {
    // values is keyed "command previous-word" and completes option values. flags is keyed by
    // command and completes option names. arguments is keyed by command and completes the first
    // positional argument.
    std::vector<std::pair<std::string, std::string>> values, flags, arguments;
    for (const auto& command : program.commands) {
        std::vector<std::string> names;
        for (const auto& option : command.options) {
            names.insert(names.end(), option.names.begin(), option.names.end());
            if (!option.takesValue) continue;
            for (const auto& name : option.names)
                values.push_back(
                    {"\"" + command.name + " " + name + "\"", bashAction(option) + "; return"});
        }
        flags.push_back(
            {command.name, "COMPREPLY=($(compgen -W \"" + joined(names) + "\" -- \"$cur\"))"});
        // Only the first positional argument of a command gets a completion in bash.
        if (!command.arguments.empty())
            arguments.push_back({command.name, bashAction(command.arguments.front())});
    }
    std::string top;
    // Global option names are offered alongside the command names until a command is typed.
    for (const auto& option : program.options) top += " " + joined(option.names);

    std::string s;
    s += "# bash completion for " + program.name +
         ", made from the program's own command definitions.\n";
    s += "_quillhaven_cli_names() {\n    " + std::string(namesPipeline) + "\n}\n\n";
    // In the generated function, the command is the first word after the program name that does
    // not start with '-'. Once a command is found, a value after an option is completed first,
    // then option names if the current word starts with '-', and the first argument otherwise.
    s += "_quillhaven_cli() {\n"
         "    local cur prev command i\n"
         "    cur=${COMP_WORDS[COMP_CWORD]}\n"
         "    prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "    local commands=\"" +
         joined(commandNames(program)) +
         "\"\n"
         "    command=\"\"\n"
         "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "        case ${COMP_WORDS[i]} in\n"
         "        -*) ;;\n"
         "        *) command=${COMP_WORDS[i]}; break ;;\n"
         "        esac\n"
         "    done\n"
         "    if [[ -z $command ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$commands" +
         top +
         "\" -- \"$cur\"))\n"
         "        return\n"
         "    fi\n"
         "    case \"$command $prev\" in\n" +
         caseArms(values) +
         "    esac\n"
         "    if [[ $cur == -* ]]; then\n"
         "        case $command in\n" +
         caseArms(flags, "        ") +
         "        esac\n"
         "        return\n"
         "    fi\n"
         "    case $command in\n" +
         caseArms(arguments) + "    esac\n}\ncomplete -F _quillhaven_cli " + program.name + "\n";
    return s;
}

std::string zshCompletion(const ProgramDoc& program) {
    std::string s = "#compdef " + program.name + "\n# zsh completion for " + program.name +
                    ", made from the program's own command definitions.\n\n";
    // ${(f)...} splits the pipeline's output at newlines, so each saved name becomes one array
    // element.
    s += "_quillhaven_cli_names() {\n    local -a names\n    names=(${(f)\"$(" +
         std::string(namesPipeline) + ")\"})\n    compadd -a names\n}\n\n";
    // -C lets _arguments set $state: '1: :->command' handles the first word, and '*:: :->args' the
    // rest, where $line[1] is the chosen command.
    s += "_quillhaven_cli() {\n    local line state\n    _arguments -C \\\n";
    for (const auto& option : program.options)
        for (const auto& name : option.names)
            s += "        " +
                 singleQuoted("(- *)" + name + "[" + zshDescription(option.description) + "]") +
                 " \\\n";
    s += "        '1: :->command' \\\n        '*:: :->args'\n";
    s += "    case $state in\n    command)\n        local -a commands=(\n";
    for (const auto& command : program.commands)
        s += "            " + singleQuoted(command.name + ":" + command.description) + "\n";
    s += "        )\n        _describe -t commands command commands\n        ;;\n";
    s += "    args)\n        case $line[1] in\n";
    for (const auto& command : program.commands) {
        s += "        " + command.name + ")\n            _arguments";
        for (const auto& option : command.options)
            for (const auto& name : option.names) {
                std::string argument = name + "[" + zshDescription(option.description) + "]";
                // A value-taking option adds ":placeholder:action"; an empty placeholder is shown
                // as "value".
                if (option.takesValue)
                    argument += ":" + (option.placeholder.empty() ? "value" : option.placeholder) +
                                ":" + zshAction(option, program);
                s += " \\\n                " + singleQuoted(argument);
            }
        int position = 1;
        for (const auto& argument : command.arguments) {
            // A repeating argument takes '*' and uses no position. The others are numbered 1, 2
            // and so on, in order.
            std::string where = argument.repeats ? "*" : std::to_string(position++);
            s += " \\\n                " + singleQuoted(where + ":" + argument.names.front() + ":" +
                                                        zshAction(argument, program));
        }
        s += "\n            ;;\n";
    }
    s += "        esac\n        ;;\n    esac\n}\n\n_quillhaven_cli \"$@\"\n";
    return s;
}

std::string fishCompletion(const ProgramDoc& program) {
    const std::string c = "complete -c " + program.name;
    std::string s = "# fish completion for " + program.name +
                    ", made from the program's own command definitions.\n";
    s += "function __quillhaven_cli_names\n    " + std::string(namesPipeline) + "\nend\n\n";
    // -f turns off fish's default file completion for every line. File and directory values turn
    // it back on with -F.
    s += c + " -f\n";
    for (const auto& option : program.options)
        for (const auto& name : option.names)
            s += c + " -n __fish_use_subcommand " + (name.starts_with("--") ? "-l " : "-s ") +
                 name.substr(name.starts_with("--") ? 2 : 1) + " -d " +
                 fishQuoted(option.description) + "\n";
    for (const auto& command : program.commands)
        s += c + " -n __fish_use_subcommand -a " + command.name + " -d " +
             fishQuoted(command.description) + "\n";
    for (const auto& command : program.commands) {
        std::string when = " -n " + fishQuoted("__fish_seen_subcommand_from " + command.name);
        for (const auto& option : command.options) {
            std::string line = c + when;
            for (const auto& name : option.names)
                line += (name.starts_with("--") ? " -l " : " -s ") +
                        name.substr(name.starts_with("--") ? 2 : 1);
            if (option.takesValue) {
                // -r means the option requires a value, and -F allows files for it. -x requires a
                // value without offering files; for words, -a then supplies the candidates.
                if (option.kind == ValueKind::file || option.kind == ValueKind::directory)
                    line += " -r -F";
                else if (option.kind == ValueKind::words)
                    line += " -x -a " + fishQuoted(joined(option.words));
                else
                    line += " -x";
            }
            s += line + " -d " + fishQuoted(option.description) + "\n";
        }
        if (command.arguments.empty()) continue;
        // As in bash, only the first positional argument of a command is completed.
        const auto& argument = command.arguments.front();
        switch (argument.kind) {
        case ValueKind::connection:
            s += c + when + " -a '(__quillhaven_cli_names)'\n";
            break;
        case ValueKind::file:
        case ValueKind::directory:
            s += c + when + " -F\n";
            break;
        case ValueKind::command:
            s += c + when + " -a " + fishQuoted(joined(commandNames(program))) + "\n";
            break;
        case ValueKind::words:
            s += c + when + " -a " + fishQuoted(joined(argument.words)) + "\n";
            break;
        case ValueKind::free:
        case ValueKind::none:
            break;
        }
    }
    return s;
}

std::string manPage(const ProgramDoc& program) {
    std::string title = upper(program.name);
    // The .TH line gives the upper-cased title, section 1, an empty date, and the name with its
    // version as the source.
    std::string s = ".TH " + roff(title) + " 1 \"\" \"" +
                    roff(program.name + " " + program.version) + "\" \"User Commands\"\n";
    s += ".SH NAME\n" + roff(program.name) + " \\- " + roff(program.description) + "\n";
    s += ".SH SYNOPSIS\n.B " + roff(program.name) + "\n.I command\n.RI [ options ]\n.br\n.B " +
         roff(program.name) + "\n.B help\n.RI [ command ]\n.br\n.B " + roff(program.name) +
         "\n.B \\-\\-version\n";
    s += ".SH DESCRIPTION\n" + roff(program.name) +
         " keeps a list of saved connections, each a SQLite database on another machine (reached "
         "over SSH or through Fly.io) that is served on a local port to any PostgreSQL client: "
         "psql, database browsers, drivers. The connections run in one manager per user (the tray "
         "application or \\fBquillhaven\\-cli daemon\\fR); the commands here edit the list and "
         "drive that manager. \\fBserve\\fR serves one database in the foreground without saving "
         "anything.\n";
    s += ".SH COMMANDS\n";
    for (const auto& command : program.commands) {
        s += ".TP\n\\fB" + roff(command.name) + "\\fR";
        for (const auto& argument : command.arguments)
            s += " \\fI" + roff(argument.names.front()) + "\\fR" + (argument.repeats ? "..." : "");
        if (!command.options.empty()) s += " [\\fIoptions\\fR]";
        // The description gets a final period unless it already ends with one.
        s += "\n" + roff(command.description) + (command.description.ends_with('.') ? "\n" : ".\n");
        bool any = false;
        for (const auto& option : command.options) {
            // The help option is skipped, recognised by its first name only.
            if (option.names.front() == "--help") continue;
            // The .RS indent is opened by the first option or footer that is written. .RE closes
            // it only if one was opened, so commands with neither add no indentation.
            if (!any) s += ".RS\n";
            any = true;
            s += ".TP\n" + roffUsage(option);
            for (std::size_t i = 1; i < option.names.size(); ++i)
                s += ", \\fB" + roff(option.names[i]) + "\\fR";
            s += "\n" + roff(option.description) + "\n";
        }
        if (!command.footer.empty()) {
            if (!any) s += ".RS\n";
            any = true;
            s += ".PP\n" + roff(command.footer) + "\n";
        }
        if (any) s += ".RE\n";
    }
    s += ".SH OPTIONS\n";
    // Global options list only their first name, while command options above also list their other
    // names.
    for (const auto& option : program.options)
        s += ".TP\n" + roffUsage(option) + "\n" + roff(option.description) + "\n";
    s += ".SH EXIT STATUS\n0 when the command did what it was asked, 1 when it failed, 2 for a "
         "usage error.\n";
    s += ".SH ENVIRONMENT\n.TP\n.B QUILLHAVEN_SSH_PASSWORD\nThe SSH password for \\fBserve\\fR, "
         "instead of asking on the terminal.\n.TP\n.B QUILLHAVEN_LISTEN_PASSWORD\nA password "
         "clients must give to \\fBserve\\fR.\n.TP\n.B QUILLHAVEN_LOG_LEVEL\nHow much is "
         "logged: debug, info (the default), error or off.\n";
    s += ".SH FILES\n.TP\n.I ~/.config/quillhaven/defaults.json\nThe saved connections and "
         "settings (secrets are kept in the desktop keyring, not here).\n.TP\n"
         ".I ~/.local/share/quillhaven/known_hosts\nThe SSH host keys accepted so far.\n.TP\n"
         ".I $XDG_RUNTIME_DIR/quillhaven/control.sock\nThe manager's control socket.\n";
    s += ".SH SEE ALSO\n.BR quillhaven (1),\n.BR psql (1),\n.BR ssh (1),\n.BR sqlite3 (1)\n";
    return s;
}

} // namespace quillhaven::cli
