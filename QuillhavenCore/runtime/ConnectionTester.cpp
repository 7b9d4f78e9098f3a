/*
 * Runs the two connection checks the header declares. The SSH check picks agent, key or password
 * login, opens a session and starts sqlite3 read-only through RemoteShellLaunch. It sends one
 * query, reads until the shell ends, and maps each failure to a TestResult kind. Timeouts leave
 * performSSHTest as SSHClientError so that testSSH reports them once. The Fly check runs `fly ssh
 * console` as a child process with a read-only sqlite3 command, classifies the exit code and
 * output by matching text, and testFly retries it once after an sshFailed result.
 */
#include "runtime/ConnectionTester.h"

#include "backends/FlyBackend.h"
#include "backends/ProcessHelper.h"
#include "backends/RemoteShellLaunch.h"
#include "backends/SQLiteShellCommand.h"
#include "backends/SSHSession.h"
#include "backends/SSHShellChannel.h"
#include "support/ChildProcess.h"
#include "support/Text.h"

#include <thread>

namespace quillhaven::ConnectionTester {
namespace {

// Budget for the whole SSH test. testSSH turns it into one Deadline shared by opening the session,
// starting the shell, writing and reading.
constexpr double testSeconds = 30;

TestResult result(TestResult::Kind kind, std::string message) {
    return TestResult{kind, std::move(message)};
}

// A key that parses but has a type outside the supported ones is refused with a key-kind error,
// which performSSHTest reports as sshFailed.
SSHAuth buildKeyAuthMethod(const std::string& keyString) {
    SSHPrivateKey key = SSHPrivateKey::parse(keyString);
    if (key.type() == SSHPrivateKey::Type::other) {
        throw SSHClientError(SSHClientError::Kind::key, "Unsupported key type: " + key.typeName());
    }
    return SSHAuth::withKey(std::move(key));
}

// Throws SSHClientError only for a timeout; every other failure is a result.
TestResult performSSHTest(const std::string& hostname, std::uint16_t port,
                          const std::string& username, const std::optional<std::string>& password,
                          const std::optional<std::string>& keyData, const std::string& dbPath,
                          const std::string& remoteSqlite, bool useAgent,
                          const Deadline& deadline) {
    using Kind = TestResult::Kind;
    // The agent comes first, then a key whose bytes are valid UTF-8, then the password. A key with
    // invalid UTF-8 falls through to the password, and with neither the test fails before any
    // network work.
    SSHAuth auth;
    if (useAgent) {
        auth = SSHAuth::withAgent();
    } else if (keyData && text::isValidUTF8(*keyData)) {
        try {
            auth = buildKeyAuthMethod(*keyData);
        } catch (const Error& e) {
            return result(Kind::sshFailed, std::string("Failed to parse SSH key: ") + e.what());
        }
    } else if (password) {
        auth = SSHAuth::withPassword(*password);
    } else {
        return result(Kind::sshFailed, "No password or SSH key provided for authentication");
    }

    std::unique_ptr<SSHSession> session;
    try {
        // A non-timeout failure such as a refused connection or rejected login becomes sshFailed.
        // A timeout is rethrown so that testSSH answers with its timeout message.
        session = SSHSession::open({hostname, port, username}, auth, deadline);
    } catch (const SSHClientError& e) {
        if (e.kind() == SSHClientError::Kind::timeout) throw;
        return result(Kind::sshFailed, std::string("SSH connection failed: ") + e.what());
    }

    // Read-only: a test never writes, and a missing file is never created.
    RemoteShellLaunch launch(hostname, remoteSqlite, dbPath, true);
    // The session moves into a shared holder because the shell channel is opened from the shared
    // pointer.
    auto shared = std::make_shared<SSHSharedSession>(std::move(session));
    // Turns the Deadline's remaining budget into an absolute time on the transport clock. For
    // example, with 12000 ms left, every later step must finish by now plus 12 s.
    auto deadlineAt =
        ShellTransport::Clock::now() + std::chrono::milliseconds(deadline.remainingMs());
    std::unique_ptr<ShellTransport> shell;
    try {
        shell =
            launch.await(SSHShellChannel::open(shared, launch.command(), deadlineAt), deadlineAt)
                .transport;
    } catch (const SSHClientError& e) {
        if (e.kind() == SSHClientError::Kind::timeout) throw;
        return result(Kind::queryFailed, std::string("Command execution failed: ") + e.what());
    } catch (const RemoteStartError& e) {
        // Only a missing database file maps to dbNotFound; any other start error becomes
        // queryFailed with its own text.
        if (e.kind() == RemoteStartError::Kind::missingFile)
            return result(Kind::dbNotFound, "SSH connected but database not found at " + dbPath);
        return result(Kind::queryFailed, e.what());
    } catch (const Error& e) {
        // Any other error while starting is reported as a timeout, so testSSH answers with the
        // timeout message.
        throw SSHClientError(SSHClientError::Kind::timeout, e.what());
    }
    std::string out, err;
    // One query followed by .quit, so the shell exits after answering and the read loop ends at
    // end of stream. If the write fails, nothing is read and the result is queryFailed with "the
    // shell ended".
    bool sent = shell->write("SELECT name FROM sqlite_master LIMIT 1;\n.quit\n", deadlineAt);
    // Reads until the transport reports anything other than data; out and err accumulate across
    // reads.
    while (sent) {
        auto read = shell->readOutputOrError(out, err, deadlineAt);
        if (read == ShellTransport::ReadResult::timedOut)
            throw SSHClientError(SSHClientError::Kind::timeout, "The query took too long");
        if (read != ShellTransport::ReadResult::data) break;
    }
    // Picks up error text still pending after output ended, before the transport is closed.
    shell->drainError(err);
    shell->close();
    // Any text on stderr counts as failure even when tables were printed. It is repaired to valid
    // UTF-8 and trimmed first.
    if (std::string error = text::trimWhitespace(text::repairUTF8(err)); !error.empty() || !sent)
        return result(Kind::queryFailed,
                      "Database query failed: " + (error.empty() ? "the shell ended" : error));
    // LIMIT 1 means at most one table name. Empty output means a database without tables and is
    // shown as "(none)".
    std::string tables = text::trimWhitespace(text::repairUTF8(out));
    return result(Kind::success,
                  "Connected to " + hostname + ":" + std::to_string(port) + " and queried " +
                      dbPath + " successfully. Tables: " + (tables.empty() ? "(none)" : tables));
}

// Empty when the bytes are not valid UTF-8.
std::string decodedOrEmpty(const std::string& bytes) {
    // Output that is not valid UTF-8 is dropped rather than put into a message.
    return text::isValidUTF8(bytes) ? text::trimWhitespace(bytes) : std::string();
}

// The read-only URI is shell-quoted because the whole command runs through the remote console as
// one string.
TestResult runFlyTest(const std::string& app, const std::string& dbPath) {
    using Kind = TestResult::Kind;
    using Clock = ChildProcess::Clock;
    // Read-only URI: probing a path that does not exist must not create an empty database.
    std::string command =
        "sqlite3 " + text::shellQuote(sqliteshell::databaseURI(dbPath, true)) + " 'SELECT 1'";
    // A missing fly binary is reported as sshFailed, so testFly tries it a second time as well.
    auto fly = ProcessHelper::findBinary("fly");
    if (!fly) {
        return result(Kind::sshFailed,
                      std::string("'fly' CLI not found. Install from ") + FlyBackend::installHint);
    }
    ChildProcess::Options options;
    options.program = *fly;
    options.arguments = {"ssh", "console", "-a", app, "-C", command};
    options.environment = ProcessHelper::expandedEnvironment();
    options.standardInput = ChildProcess::Input::closed;
    options.standardOutput = ChildProcess::Output::collect;
    options.standardError = ChildProcess::Output::collect;
    std::unique_ptr<ChildProcess> child;
    try {
        child = ChildProcess::launch(options);
    } catch (const Error& e) {
        return result(Kind::sshFailed, std::string("Failed to launch fly CLI: ") + e.what());
    }

    // Waits up to 30 seconds; an empty status means the child had not exited by then.
    auto status = child->wait(Clock::now() + std::chrono::seconds(30));
    if (!status) {
        // The child is killed first, then the collectors get 2 s to hand over stderr. Non-empty
        // stderr replaces the startup hint in the message.
        child->terminateAndWait();
        child->waitForCollectors(Clock::now() + std::chrono::seconds(2));
        std::string err = decodedOrEmpty(child->takeCollectedError());
        return result(Kind::sshFailed,
                      "Connection timed out after 30 seconds. " +
                          (err.empty() ? "The server may be starting up — try again." : err));
    }
    // After a normal exit the collectors may still be reading the pipes, so they get up to 2 s.
    child->waitForCollectors(Clock::now() + std::chrono::seconds(2));
    std::string out = decodedOrEmpty(child->takeCollectedOutput());
    std::string err = decodedOrEmpty(child->takeCollectedError());

    // The lower-cased stderr and stdout are matched together. File-missing phrases mean
    // dbNotFound, text containing both "error" and "sql" means queryFailed, and anything else is
    // sshFailed with the exit code. For example, "Error: unable to open database file" is
    // dbNotFound because that check runs first.
    if (status->code != 0) {
        std::string both = text::toLowerASCII(err + " " + out);
        if (both.find("no such file") != std::string::npos ||
            both.find("unable to open database") != std::string::npos) {
            return result(Kind::dbNotFound,
                          "SSH connected but database not found at " + dbPath + ". Error: " + err);
        }
        if (both.find("error") != std::string::npos && both.find("sql") != std::string::npos) {
            return result(Kind::queryFailed, "Database found but query failed. Error: " + err);
        }
        return result(Kind::sshFailed, "fly ssh console failed (exit " +
                                           std::to_string(status->code) +
                                           "): " + (err.empty() ? out : err));
    }
    // Any '1' in the output counts as success; an exit of 0 without one is queryFailed.
    if (out.find('1') != std::string::npos) {
        return result(Kind::success,
                      "Connected to " + app + " and queried " + dbPath + " successfully");
    }
    return result(Kind::queryFailed, "Unexpected output from SELECT 1: " + out);
}

} // namespace

// Only sshFailed leads to the retry; dbNotFound and queryFailed from the first attempt are
// returned as they are. The worst case is about 30 + 5 + 30 seconds.
TestResult testFly(const std::string& app, const std::string& dbPath) {
    TestResult first = runFlyTest(app, dbPath);
    if (first.kind != TestResult::Kind::sshFailed) return first;
    // A stopped machine often wakes during the first attempt.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return runFlyTest(app, dbPath);
}

TestResult testSSH(const std::string& hostname, std::uint16_t port, const std::string& username,
                   const std::optional<std::string>& password,
                   const std::optional<std::string>& keyData, const std::string& dbPath,
                   const std::string& remoteSqlite, bool useAgent) {
    // The whole test shares one deadline, kept on this thread: nothing is left running.
    try {
        // The deadline starts here and covers every step of performSSHTest.
        return performSSHTest(hostname, port, username, password, keyData, dbPath, remoteSqlite,
                              useAgent, Deadline::after(testSeconds));
    } catch (const SSHClientError&) {
        // The fixed "30 seconds" in this message matches testSeconds.
        return result(TestResult::Kind::sshFailed, "SSH connection timed out after 30 seconds");
    }
}

} // namespace quillhaven::ConnectionTester
