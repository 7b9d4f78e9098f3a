// The control socket of a running `quillhaven-cli daemon`: one owner per user, refusals of
// bad requests and strangers, and recovery from an owner that was killed.

#include "CliSupport.h"
#include "runtime/ConnectionManager.h"
#include "runtime/ControlServer.h"
#include "support/MainQueue.h"

#include <cstring>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

using clitest::cli;
using clitest::CliResult;
using nlohmann::json;

namespace {

// Taken from the server's own function, so the tests and the daemon agree on the path.
std::string socketPath() {
    return quillhaven::ControlServer::defaultSocketPath().string();
}

// Returns -1 when nothing accepts on path, as with a socket file left behind by a killed daemon.
// Paths too long for sun_path are cut short, and the zeroed addr keeps them terminated.
int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // A 20 s receive timeout makes recv in exchange fail instead of blocking forever when no
    // answer comes.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Sends raw bytes and reads `lines` answer lines (or until the peer closes).
std::vector<std::string> exchange(int fd, const std::string& bytes, std::size_t lines) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string received;
    char chunk[4096];
    // Reads until `lines` newlines have arrived, or until the peer closes, errors or times out.
    while (static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n')) < lines) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<std::string> result;
    std::size_t start = 0, end;
    // Only complete lines are returned: a trailing piece without '\n' is dropped, so an early
    // close yields fewer entries than asked.
    while ((end = received.find('\n', start)) != std::string::npos) {
        result.push_back(received.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test in this fixture is skipped unless this variable is set.
        if (!std::getenv("QUILLHAVEN_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring wrapper";
    }
};

TEST_F(ControlSocket, IsPrivateToItsOwnerAndOnlyOneManagerRuns) {
    clitest::Daemon daemon;
    ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.process().output();
    struct stat folder {
    }, socket{};
    ASSERT_EQ(::stat(quillhaven::ControlServer::defaultSocketPath().parent_path().c_str(), &folder),
              0);
    ASSERT_EQ(::stat(socketPath().c_str(), &socket), 0);
    // Only the owner may enter the folder or open the socket.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(socket.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));

    // A second daemon must give up with exit 1 within 30 s rather than take over the socket.
    CliResult second = cli({"daemon"}, "", std::chrono::seconds(30));
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
    // The first one is untouched.
    CliResult status = cli({"status", "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.json()["managerPid"], daemon.process().pid());
}

// The user unit's condition: it starts a daemon only where no manager (a tray panel, say)
// runs already, rather than failing and being restarted while that one runs.
TEST_F(ControlSocket, TheUserUnitStandsAsideWhileAManagerRuns) {
    std::ifstream unit(std::string(QUILLHAVEN_BINARY_DIR) + "/tools/quillhaven.service");
    ASSERT_TRUE(unit) << "no generated user unit";
    std::string condition;
    // Keeps the last ExecCondition= line; substr(14) drops that 14-character prefix.
    for (std::string line; std::getline(unit, line);)
        if (line.rfind("ExecCondition=", 0) == 0) condition = line.substr(14);
    // The unit names the installed program: this build's stands in for it.
    auto open = condition.find("! \"");
    ASSERT_NE(open, std::string::npos) << condition;
    auto close = condition.find('"', open + 3);
    ASSERT_NE(close, std::string::npos) << condition;
    condition.replace(open + 3, close - open - 3,
                      std::string(QUILLHAVEN_BINARY_DIR) + "/tools/quillhaven-cli");
    // std::system returns the shell's status: 0 means the unit would start.
    auto conditionExit = [&] { return std::system(condition.c_str()); };
    EXPECT_EQ(conditionExit(), 0);
    {
        clitest::Daemon daemon;
        ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.process().output();
        // Nonzero while this daemon runs; leaving the block ends it, and the condition passes
        // again.
        EXPECT_NE(conditionExit(), 0);
    }
    EXPECT_EQ(conditionExit(), 0);
}

TEST_F(ControlSocket, MalformedRequestsAreAnsweredWithAnErrorAndTheServerGoesOn) {
    clitest::Daemon daemon;
    ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.process().output();
    // Each pair is a request line and a piece of text its error must contain.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"this is not json", "malformed request"},
        {"[1, 2, 3]", "malformed request"},
        {"{\"no\": \"command\"}", "missing \"command\""},
        {"{\"command\": 7}", "\"command\" must be a string"},
        {"{\"command\": \"explode\"}", "unknown command"},
        {"{\"command\": \"start\", \"ids\": \"all\"}", "\"ids\" must be an array"},
        {"{\"command\": \"remove\", \"id\": \"6F1C2A30-0B7D-4E59-9A51-3C2D8E4F7A10\"}",
         "no connection with the id"},
        {"{\"command\": \"add\", \"connection\": {\"name\": \"x\"}}", "\"id\" is missing"},
        {"{\"command\": \"import\", \"connections\": [{\"id\": \"nope\", \"name\": \"x\", "
         "\"dbPath\": \"/d\", \"localPort\": 5432}]}",
         "Invalid connection data"},
        // 1.5 MB, well under the size limit, nested far deeper than any request.
        {"{\"command\": \"ping\", \"x\": " + std::string(300000, '[') + std::string(300000, ']') +
             "}",
         "nested more than 64 levels deep"},
    };
    // All cases share one connection, so each error answer must leave it open for the next
    // request.
    int fd = connectTo(socketPath());
    ASSERT_GE(fd, 0);
    for (const auto& [request, error] : cases) {
        auto answers = exchange(fd, request + "\n", 1);
        ASSERT_EQ(answers.size(), 1u) << request;
        json answer = json::parse(answers[0]);
        EXPECT_EQ(answer["ok"], false) << request;
        EXPECT_NE(answer.value("error", "").find(error), std::string::npos)
            << request << " -> " << answers[0];
    }
    // Two requests in one write get two answers, in order, on the same connection.
    auto both = exchange(fd, "{\"command\":\"ping\"}\n{\"command\":\"nextPort\"}\n", 2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(json::parse(both[0])["pid"], daemon.process().pid());
    EXPECT_EQ(json::parse(both[1])["port"], 5432);
    // Brackets inside a string are text, not nesting.
    auto quoted = exchange(
        fd, "{\"command\": \"ping\", \"x\": \"" + std::string(1000, '[') + "\\\"{\"}\n", 1);
    ASSERT_EQ(quoted.size(), 1u);
    EXPECT_EQ(json::parse(quoted[0])["pid"], daemon.process().pid()) << quoted[0];
    ::close(fd);

    // A line without end longer than the limit is refused and the client let go.
    int big = connectTo(socketPath());
    ASSERT_GE(big, 0);
    // 5 << 20 is 5 MiB with no newline, far over the size limit; the answer line must arrive
    // before the connection closes.
    auto refused = exchange(big, std::string(5u << 20, 'x'), 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("request too long"), std::string::npos);
    ::close(big);
    // The manager still answers a fresh client after letting go of the oversized one.
    EXPECT_EQ(cli({"status"}).exitCode, 0) << "the manager survived";
}

TEST_F(ControlSocket, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    clitest::Daemon daemon;
    ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.process().output();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    // The child reports through the pipe; exit codes 3, 4 and 5 tell which step failed, and the
    // parent requires 0.
    if (child == 0) {
        // Become "nobody", keeping only the power to pass the owner-only file modes, so
        // that the peer-credential check is what must refuse us.
        ::prctl(PR_SET_KEEPCAPS, 1);
        // The group is changed first, because after the uid is dropped setresgid would no longer
        // be allowed.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        // These two let the child through the 0700 folder and the 0600 socket, so the connect
        // succeeds and only the server's check on the peer's user can refuse it.
        unsigned bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].permitted = data[0].effective = bits;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(4);
        int fd = connectTo(socketPath());
        if (fd < 0) ::_exit(5);
        auto answers = exchange(fd, "{\"command\":\"list\"}\n", 1);
        std::string reply = answers.empty() ? "" : answers[0];
        (void)!::write(pipeFds[1], reply.data(), reply.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string reply;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0)
        reply.append(chunk, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // An empty reply, when the child got no answer, makes this parse throw.
    json answer = json::parse(reply);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_NE(answer.value("error", "").find("permission denied"), std::string::npos) << reply;
    // The refusal must carry no connection data.
    EXPECT_FALSE(answer.contains("connections"));
}

TEST_F(ControlSocket, ASocketLeftByAKilledDaemonIsReplacedByTheNextOne) {
    {
        clitest::Daemon first;
        ASSERT_TRUE(first.waitUntilRunning()) << first.process().output();
        // SIGKILL leaves the daemon no chance to remove its socket.
        first.process().signal(SIGKILL);
        ASSERT_TRUE(first.process().waitForExit(std::chrono::seconds(10)));
    }
    struct stat left {};
    ASSERT_EQ(::stat(socketPath().c_str(), &left), 0) << "the killed daemon leaves its socket";
    // The file remains but nothing listens, so connecting fails.
    EXPECT_EQ(connectTo(socketPath()), -1);

    // The next daemon must replace the stale socket instead of reporting "already running".
    clitest::Daemon next;
    ASSERT_TRUE(next.waitUntilRunning()) << next.process().output();
    CliResult status = cli({"status", "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(status.json()["managerPid"], next.process().pid());
}

TEST_F(ControlSocket, DaemonStopsCleanlyOnSigtermAndRemovesItsSocket) {
    clitest::Daemon daemon;
    ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.process().output();
    daemon.process().signal(SIGTERM);
    ASSERT_TRUE(daemon.process().waitForExit(std::chrono::seconds(20)));
    EXPECT_EQ(daemon.process().exitCode(), 0);
    struct stat gone {};
    // After SIGTERM the socket file must be gone.
    EXPECT_NE(::stat(socketPath().c_str(), &gone), 0);

    // With nobody running, start says how to get a manager, and stop has nothing to stop.
    ASSERT_EQ(cli({"add", "--type", "fly", "--name", "Blog", "--app", "b", "--db", "/d"}).exitCode,
              0);
    // The connection was stored without a manager; starting it then fails with exit 1, naming the
    // daemon command and its --foreground option.
    CliResult start = cli({"start", "Blog"});
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_NE(start.err.find("quillhaven-cli daemon"), std::string::npos) << start.err;
    EXPECT_NE(start.err.find("--foreground"), std::string::npos) << start.err;
}

TEST_F(ControlSocket, DaemonStatusAndStopFindTheManagerAndStopOnlyACommandLineOne) {
    const std::string none = "No Quillhaven manager is running.\n";
    // With no manager, status exits 1 while stop exits 0, both printing the same line.
    CliResult idle = cli({"daemon", "status"});
    EXPECT_EQ(idle.exitCode, 1);
    EXPECT_EQ(idle.out, none);
    CliResult nothingToStop = cli({"daemon", "stop"});
    EXPECT_EQ(nothingToStop.exitCode, 0);
    EXPECT_EQ(nothingToStop.out, none);

    clitest::Daemon daemon;
    ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.process().output();
    const std::string pid = std::to_string(daemon.process().pid());
    CliResult running = cli({"daemon", "status"});
    EXPECT_EQ(running.exitCode, 0) << running.err;
    EXPECT_EQ(running.out, "Quillhaven manager running: quillhaven-cli (pid " + pid + ")\n");
    CliResult stopped = cli({"daemon", "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Stopped the Quillhaven manager (pid " + pid + ").\n");
    ASSERT_TRUE(daemon.process().waitForExit(std::chrono::seconds(20)));
    // daemon stop asks over the socket, and the daemon ends with code 0, as it does on SIGTERM.
    EXPECT_EQ(daemon.process().exitCode(), 0) << "stopped as by SIGTERM";
    EXPECT_EQ(cli({"daemon", "status"}).out, none);

    // A manager of another program (here this test, as the tray application would be) is
    // left running, with the reason.
    auto loop = quillhaven::EventLoop::create();
    // An in-process manager and control server on this test's event loop, so the manager that
    // daemon stop finds is this test's process.
    quillhaven::ConnectionManager::Options options;
    options.mainQueue = loop;
    auto manager = quillhaven::ConnectionManager::create(std::move(options));
    auto server = quillhaven::ControlServer::create(manager, loop);
    server->start();
    // cli runs on another thread because this thread must run the loop that answers the request;
    // the empty post wakes the loop so runUntil checks the future again.
    auto refused = std::async(std::launch::async, [&loop] {
        CliResult result = cli({"daemon", "stop"});
        loop->post([] {}); // wakes the loop to see the answer
        return result;
    });
    // Runs the loop until the cli call finishes, for at most 60 s.
    loop->runUntil(
        [&] { return refused.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(60));
    CliResult other = refused.get();
    EXPECT_EQ(other.exitCode, 1);
    // The refusal names this test's pid and tells how to quit that manager.
    EXPECT_NE(other.err.find("(pid " + std::to_string(::getpid()) + "); quit it from its own menu"),
              std::string::npos)
        << other.err;
    server->stop();
}

} // namespace
