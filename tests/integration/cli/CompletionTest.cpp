// The bash completion offers what the program itself accepts: every command, and for each
// command every flag its help lists.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>

using namespace testsupport;

namespace {

const std::string script =
    std::string(QUILLHAVEN_FIXTURES) + "/../../tools/completion/quillhaven-cli.bash";

// What the completion offers for the words typed so far (the last one being completed).
std::set<std::string> offered(const std::string& words) {
    auto result = run("bash -c 'source \"" + script + "\"; COMP_WORDS=(" + words +
                      "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quillhaven_cli; printf \"%s\\n\" "
                      "\"${COMPREPLY[@]}\"'");
    std::set<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

// The commands of the program's help, or the flags of one command's help.
std::set<std::string> fromHelp(const std::string& args, const std::regex& pattern) {
    auto help = run(cliPath() + " " + args);
    std::set<std::string> found;
    std::istringstream in(help.output);
    std::smatch match;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, match, pattern)) found.insert(match[1]);
    return found;
}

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
    ASSERT_GT(names.size(), 10u);
    std::set<std::string> first = offered("quillhaven-cli \"\"");
    for (const auto& name : names) EXPECT_TRUE(first.count(name)) << name;
    for (const char* flag : {"--help", "--version"}) EXPECT_TRUE(first.count(flag)) << flag;

    const std::regex flag(R"(^\s+(?:-\w,)?(--[a-z][a-z-]*))");
    for (const auto& name : names) {
        auto expected = fromHelp(name + " --help", flag);
        ASSERT_TRUE(expected.count("--help")) << name;
        EXPECT_EQ(offered("quillhaven-cli " + name + " --"), expected) << name;
    }
    // help completes a command; serve's port takes "auto".
    EXPECT_EQ(offered("quillhaven-cli help \"\""), names);
    EXPECT_TRUE(offered("quillhaven-cli serve --port \"\"").count("auto"));
}
