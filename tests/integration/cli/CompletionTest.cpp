// The completions and the manual page, made from the program's definitions at build time,
// offer and describe what the program itself accepts: every command, and for each command
// every flag its help lists.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>

using namespace testsupport;

namespace {

// The build's tools/docs folder, which holds the generated completion scripts and manual pages.
const std::string docs = std::string(QUILLHAVEN_BINARY_DIR) + "/tools/docs/";
const std::string script = docs + "quillhaven-cli";

// What the completion offers for the words typed so far (the last one being completed).
std::set<std::string> offered(const std::string& words) {
    // Sources the bash script in a fresh shell and sets COMP_WORDS to the words given. COMP_CWORD
    // is set to the last index, so `quillhaven-cli ""` completes an empty second word. The
    // COMPREPLY entries are printed one per line. The words sit inside a single-quoted bash -c
    // argument.
    auto result = run("bash -c 'source \"" + script + "\"; COMP_WORDS=(" + words +
                      "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quillhaven_cli; printf \"%s\\n\" "
                      "\"${COMPREPLY[@]}\"'");
    // Blank lines are skipped, so an empty COMPREPLY gives an empty set.
    std::set<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

// The commands of the program's help, or the flags of one command's help.
std::set<std::string> fromHelp(const std::string& args, const std::regex& pattern) {
    // Runs the program with the given arguments and keeps the first capture group of every help
    // line that matches.
    auto help = run(cliPath() + " " + args);
    std::set<std::string> found;
    std::istringstream in(help.output);
    std::smatch match;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, match, pattern)) found.insert(match[1]);
    return found;
}

// Keeps each non-empty line's text up to its first tab, dropping the description after it.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) found.insert(line.substr(0, line.find('\t')));
    return found;
}

// Reads the command names from `help`: the first word of each line indented two spaces after
// "Subcommands:", stopping at the first line that is not indented.
std::set<std::string> commands() {
    std::set<std::string> names;
    auto help = run(cliPath() + " help");
    std::istringstream in(help.output);
    bool inList = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "Subcommands:") {
            inList = true;
        } else if (inList && line.starts_with("  ")) {
            std::istringstream words(line);
            std::string name;
            words >> name;
            names.insert(name);
        } else if (inList) {
            break;
        }
    }
    return names;
}

} // namespace

TEST(Completion, OffersEveryCommandAndEveryFlagOfEachCommand) {
    auto names = commands();
    // Fewer names would point to a broken parse of the help text rather than a short command list.
    ASSERT_GT(names.size(), 10u);
    std::set<std::string> first = offered("quillhaven-cli \"\"");
    for (const auto& name : names) EXPECT_TRUE(first.count(name)) << name;
    for (const char* flag : {"--help", "--version"}) EXPECT_TRUE(first.count(flag)) << flag;

    // Matches an indented help line with an optional short flag and comma, capturing the long
    // flag. For example "  -p, --port N" gives "--port".
    const std::regex flag(R"(^\s+(?:-\w,)?(--[a-z][a-z-]*))");
    for (const auto& name : names) {
        auto expected = fromHelp(name + " --help", flag);
        ASSERT_TRUE(expected.count("--help")) << name;
        // After "--" the completion must offer exactly the flags that command's help lists, with
        // none missing and none extra.
        EXPECT_EQ(offered("quillhaven-cli " + name + " --"), expected) << name;
    }
    // help completes a command; serve's port takes "auto".
    EXPECT_EQ(offered("quillhaven-cli help \"\""), names);
    EXPECT_TRUE(offered("quillhaven-cli serve --port \"\"").count("auto"));
}

TEST(Completion, BashCompletesValuesFromTheDefinitions) {
    // A value that is free text is not completed with flags or files.
    EXPECT_TRUE(offered("quillhaven-cli add --host \"\"").empty());
    EXPECT_EQ(offered("quillhaven-cli add --type \"\""), (std::set<std::string>{"fly", "ssh"}));
    EXPECT_EQ(offered("quillhaven-cli daemon \"\""), (std::set<std::string>{"status", "stop"}));
    // A file argument completes paths, so giving the docs folder must offer the bash script's full
    // path.
    EXPECT_TRUE(offered("quillhaven-cli export --file " + docs).count(script));
}

TEST(Completion, FishOffersCommandsFlagsAndValues) {
    if (run("command -v fish").exitCode != 0) GTEST_SKIP() << "fish is not installed";
    struct Case {
        std::string typed;
        std::set<std::string> expected;
    };
    std::vector<Case> cases = {
        {"quillhaven-cli he", {"help"}},
        {"quillhaven-cli add --ty", {"--type"}},
        {"quillhaven-cli add --type ", {"fly", "ssh"}},
        {"quillhaven-cli serve --port ", {"auto"}},
        {"quillhaven-cli list --j", {"--json"}},
        {"quillhaven-cli reconnect-on-startup ", {"on", "off"}},
    };
    for (const auto& c : cases) {
        // --no-config keeps the user's own setup out of the answer. complete -C prints the
        // candidates for the typed line.
        auto result = run("fish --no-config -c 'source \"" + docs +
                          "quillhaven-cli.fish\"; complete -C \"" + c.typed + "\"'");
        EXPECT_EQ(lines(result.output), c.expected) << c.typed;
    }
}

TEST(Completion, ZshScriptParsesAndNamesEveryCommand) {
    if (run("command -v zsh").exitCode != 0) GTEST_SKIP() << "zsh is not installed";
    // zsh -n parses the script without running it.
    auto check = run("zsh -n \"" + docs + "_quillhaven-cli\" 2>&1");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    auto text = run("cat \"" + docs + "_quillhaven-cli\"").output;
    for (const auto& name : commands())
        EXPECT_NE(text.find("'" + name + ":"), std::string::npos) << name;
}

TEST(ManualPage, RendersCleanlyAndDescribesEveryCommandAndFlag) {
    for (const char* page : {"quillhaven-cli.1", "quillhaven.1"}) {
        // groff's warnings (bad escapes, unknown macros) go to standard error.
        auto render =
            run("MANWIDTH=100 man --warnings=all -l \"" + docs + page + "\" 2>&1 >/dev/null");
        EXPECT_EQ(render.output, "") << page;
    }
    auto text =
        run("MANWIDTH=200 man -l \"" + docs + "quillhaven-cli.1\" 2>/dev/null | col -b").output;
    for (const auto& name : commands()) {
        // Each command must start a line at the seven-space indent.
        EXPECT_NE(text.find("\n       " + name), std::string::npos) << name;
        const std::regex flag(R"(^\s+(?:-\w,)?(--[a-z][a-z-]*))");
        for (const auto& f : fromHelp(name + " --help", flag))
            if (f != "--help") EXPECT_NE(text.find(f), std::string::npos) << name << " " << f;
    }
}
