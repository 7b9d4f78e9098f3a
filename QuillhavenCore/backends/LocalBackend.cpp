/*
 * Runs a pool of local sqlite3 shells on one database file, on top of PersistentShellBackend.
 * openShell finds sqlite3 on PATH, asks once per backend whether it takes -safe, and launches it
 * on a URI built from the path and the read-only flag. Startup failures report the shell's own
 * error output when there is any, and every failure is thrown as a LocalBackendError whose kind
 * picks its prefix.
 */
#include "backends/LocalBackend.h"

#include "backends/SQLiteShellCommand.h"
#include "support/ChildProcess.h"

namespace quillhaven {
namespace {

using LocalKind = LocalBackendError::Kind;
// Each kind gets a prefix that names the local shell, so "Local sqlite3 shell timed out: " opens a
// timeout message.
constexpr LocalBackendError::Prefix localPrefixes[] = {
    {LocalKind::connectionFailed, "Local database unavailable: "},
    {LocalKind::sessionDead, "Local sqlite3 shell stopped: "},
    {LocalKind::timeout, "Local sqlite3 shell timed out: "},
    {LocalKind::sqliteError, "SQLite error: "},
    {LocalKind::statementRefused, "Statement refused: "},
};

// Whether this sqlite3 knows -safe (3.37 and later).
bool supportsSafeMode(const std::string& sqlite3) {
    // The probe reads nothing and prints nothing, so it cannot block on a pipe.
    ChildProcess::Options probe;
    probe.program = sqlite3;
    probe.arguments = {"-safe", "-version"};
    probe.standardInput = ChildProcess::Input::closed;
    probe.standardOutput = ChildProcess::Output::discard;
    probe.standardError = ChildProcess::Output::discard;
    try {
        auto child = ChildProcess::launch(probe);
        auto status = child->wait(ChildProcess::Clock::now() + std::chrono::seconds(10));
        // An empty status means the child did not end within 10 seconds; that, an abnormal end,
        // any non-zero exit or a launch error counts as no safe mode.
        return status && status->exitedNormally() && status->code == 0;
    } catch (const ChildProcessError&) {
        return false;
    }
}

} // namespace

LocalBackendError::LocalBackendError(Kind kind, const std::string& text)
    : KindedError(kind, text, localPrefixes) {}

LocalBackend::LocalBackend(std::string path, bool readOnly, double timeout, ShellPoolSettings pool)
    : PersistentShellBackend(
          "LocalBackend", timeout,
          {"Restarting local sqlite3 shell", "Local sqlite3 shell ready in %ldms"}, pool,
          automaticShells),
      path_(std::move(path)), readOnly_(readOnly) {}

std::unique_ptr<ShellTransport> LocalBackend::openShell() {
    auto sqlite3 = findOnPath("sqlite3");
    // fail throws, so the dereference below only runs once sqlite3 has been found.
    if (!sqlite3) fail(Failure::connectionFailed, "the sqlite3 program was not found on PATH");
    ChildProcess::Options options;
    options.program = *sqlite3;
    // Asked once per backend, whichever of its shells starts first.
    std::call_once(safeModeAsked_, [&] { safeMode_ = supportsSafeMode(*sqlite3); });
    if (safeMode_) options.arguments.push_back("-safe");
    options.arguments.push_back(sqliteshell::databaseURI(path_, readOnly_));
    return ShellTransport::launch(options);
}

void LocalBackend::logConnecting() const {
    logger().info("Starting local sqlite3 shell: db=%s readonly=%d", path_, readOnly_ ? 1 : 0);
}

// An empty error output falls back to the read error, while any shell output replaces it.
std::string LocalBackend::startFailureText(const std::string& readError,
                                           const std::string& errors) const {
    // The shell's own words ("unable to open database ...") say more than a closed pipe.
    return errors.empty() ? readError : errors;
}

void LocalBackend::fail(Failure kind, const std::string& text) const {
    throwAs<LocalBackendError>(kind, text);
}

} // namespace quillhaven
