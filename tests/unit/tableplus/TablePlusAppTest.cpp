/*
 * Tests the helper's three checks on a program named tableplus: whether an executable regular file
 * of that name sits in an absolute PATH folder, whether a live process of that name exists
 * (zombies excluded), and how opening it starts it. Each test gets a temporary bin folder put on
 * PATH through ScopedEnv, and fake programs are written or copied into it. A machine that has
 * /opt/tableplus/tableplus skips the suite.
 */
#include "PlistFiles.h"
#include "TestSupport.h"
#include "integrations/TablePlusHelper.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tp;
namespace helper = quillhaven::TablePlusHelper;

extern char** environ;

namespace {

// Waits up to five seconds for `condition`.
template <class F> bool eventually(F&& condition) {
    // 500 polls 10 ms apart give the five-second limit. The condition is checked before each
    // sleep, so a condition that is already true returns at once.
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

char processState(pid_t pid) {
    // The state letter follows the command name, which is wrapped in parentheses and may itself
    // hold ')', so the last ')' is searched. In "12 (tableplus) Z 1" it sits at index 13, which
    // puts the state 'Z' at 15; '?' means no ')' was found or nothing follows it.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class TablePlusApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (fs::exists("/opt/tableplus/tableplus"))
            GTEST_SKIP() << "a real TablePlus is installed here";
        fs::create_directories(bin);
        // The relative entry comes first so the first test can show it is skipped; /usr/bin and
        // /bin keep sh, mv and pwd findable for the fake scripts.
        env.set("PATH", "relative/bin:" + bin.string() + ":/usr/bin:/bin");
    }

    void install(const std::string& script, fs::perms perms = fs::perms::owner_all) {
        writeFile(bin / "tableplus", script);
        fs::permissions(bin / "tableplus", perms);
    }

    testsupport::TempDir tmp;
    // Built from tmp, which is declared above it and so constructed first.
    fs::path bin = tmp.path() / "bin";
    ScopedEnv env;
};

TEST_F(TablePlusApp, InstalledMeansAnExecutableOnThePath) {
    EXPECT_FALSE(helper::isTablePlusInstalled());

    // The file is present but lacks execute permission.
    install("#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(helper::isTablePlusInstalled()) << "not executable";

    fs::remove(bin / "tableplus");
    fs::create_directories(bin / "tableplus");
    EXPECT_FALSE(helper::isTablePlusInstalled()) << "a folder";

    fs::remove(bin / "tableplus");
    install("#!/bin/sh\n");
    EXPECT_TRUE(helper::isTablePlusInstalled());

    // Relative PATH entries depend on the current folder and are not searched.
    fs::remove(bin / "tableplus");
    fs::create_directories(tmp.path() / "relative" / "bin");
    // A working executable under the relative entry, reachable only once the current folder is
    // tmp.
    fs::copy_file("/bin/true", tmp.path() / "relative" / "bin" / "tableplus");
    fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    EXPECT_FALSE(helper::isTablePlusInstalled());
    // Restored after an EXPECT rather than an ASSERT, so a failed check still returns to the
    // original folder.
    fs::current_path(cwd);
}

TEST_F(TablePlusApp, RunningMeansALiveProcessNamedTablePlus) {
    // Copying sleep under the name tableplus gives a real process with that image name, alive for
    // 30 seconds unless killed.
    fs::copy_file("/bin/sleep", bin / "tableplus");
    std::string program = (bin / "tableplus").string();
    char name[] = "tableplus", seconds[] = "30";
    char* argv[] = {name, seconds, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);

    EXPECT_TRUE(helper::isTablePlusRunning());

    ::kill(pid, SIGKILL);
    // Killed but not yet reaped, the child stays a zombie ('Z' in its stat) until the waitpid
    // below.
    ASSERT_TRUE(eventually([&] { return processState(pid) == 'Z'; }));
    EXPECT_FALSE(helper::isTablePlusRunning()) << "a zombie is not running";
    ::waitpid(pid, nullptr, 0);
    // Once reaped, its /proc entry is gone.
    EXPECT_FALSE(helper::isTablePlusRunning());
}

TEST_F(TablePlusApp, OpenStartsItDetachedWithoutArguments) {
    const fs::path marker = tmp.path() / "started";
    // The marker path reaches the script through the environment. The script writes a .tmp file
    // and then renames it, so the poll below never reads a half-written report.
    env.set("TP_MARKER", marker.string());
    // Reports its argument count, its session and its working folder once running.
    install("#!/bin/sh\n"
            "read -r _ _ _ _ _ session _ < /proc/$$/stat\n"
            "echo \"$# $session $(pwd)\" > \"$TP_MARKER.tmp\"\n"
            "mv \"$TP_MARKER.tmp\" \"$TP_MARKER\"\n");
    // HOME is tmp, and the reported working folder is expected to equal it.
    env.set("HOME", tmp.path().string());

    helper::openTablePlus();

    errno = 0;
    // With pid -1 and WNOHANG, waitpid fails with ECHILD only when this process has no children at
    // all, running or exited, so opening must leave nothing for the caller to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours is left to reap";
    EXPECT_EQ(errno, ECHILD);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));
    std::istringstream report(readFile(marker));
    int arguments = -1;
    pid_t session = 0;
    std::string folder;
    report >> arguments >> session >> folder;
    EXPECT_EQ(arguments, 0);
    // A session id that differs from the test's own shows the program was started in a new
    // session.
    EXPECT_NE(session, ::getsid(0)) << "a session of its own";
    EXPECT_EQ(folder, tmp.path().string());
}

} // namespace
