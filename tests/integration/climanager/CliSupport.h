/*
 * Gives tests a bounded run of the command-line program: cli writes the input into a temporary
 * directory, forks a child whose standard streams are redirected to files there, polls for its
 * exit every 20 ms and reads the captured output and error back with slurp. Daemon keeps one
 * long-running manager process alive for tests that need one, and waitUntilRunning must succeed
 * before the tests talk to it.
 */
#pragma once

// Runs `quillhaven-cli` as a child with given standard input, collecting its standard output
// and error apart, bounded in time.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace clitest {

struct CliResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    // Throws nlohmann's parse error when out is not a JSON document, so a test should check
    // exitCode first.
    nlohmann::json json() const { return nlohmann::json::parse(out); }
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// On timeout the child is killed with SIGKILL, so exitCode becomes 128 + 9 = 137 and err starts
// with "timed out".
inline CliResult cli(const std::vector<std::string>& args, const std::string& input = "",
                     std::chrono::seconds limit = std::chrono::seconds(90)) {
    testsupport::TempDir dir;
    std::string inPath = dir / "in", outPath = dir / "out", errPath = dir / "err";
    std::ofstream(inPath, std::ios::binary) << input;
    std::vector<std::string> argv = {testsupport::cliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    if (pid == 0) {
        // No controlling terminal: the commands must not wait for a person.
        ::setsid();
        int in = ::open(inPath.c_str(), O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> cargv;
        // In the forked copy, argv stays alive until execv replaces the image, so its buffers can
        // be handed over as-is.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    CliResult result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.err = "timed out\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A normal exit gives its status; a signal gives 128 plus the signal number.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(outPath);
    // Appending keeps the "timed out" line ahead of anything the child wrote.
    result.err += slurp(errPath);
    return result;
}

// `quillhaven-cli daemon`, stopped with SIGTERM when the object goes.
class Daemon {
public:
    Daemon()
        : process_(
              std::make_unique<testsupport::ServeProcess>(std::vector<std::string>{"daemon"})) {}
    // True once the manager's banner line appears in its output.
    bool waitUntilRunning() { return process_->waitForOutput("Quillhaven manager running"); }
    testsupport::ServeProcess& process() { return *process_; }

private:
    std::unique_ptr<testsupport::ServeProcess> process_;
};

} // namespace clitest
