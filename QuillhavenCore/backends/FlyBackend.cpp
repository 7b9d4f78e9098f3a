/*
 * Runs a pool of fly ssh console children, each driving a remote sqlite3 shell on the app's
 * database, on top of PersistentShellBackend. openShell finds the fly binary and launches one
 * child with remoteCommand as its -C argument; the base class calls logConnecting, filterErrors
 * and fail at the matching points. Errors come out as FlyBackendError, whose prefix table maps
 * each kind to the text that opens its message.
 */
#include "backends/FlyBackend.h"

#include "backends/ProcessHelper.h"
#include "backends/SQLiteShellCommand.h"
#include "support/Text.h"

namespace quillhaven {
namespace {

using FlyKind = FlyBackendError::Kind;
// Each entry pairs a kind with the prefix that KindedError puts before the message, such as
// "Timeout: " before the text of a timeout.
constexpr FlyBackendError::Prefix flyPrefixes[] = {
    {FlyKind::connectionFailed, "Connection failed: "},
    {FlyKind::sessionDead, "Session dead: "},
    {FlyKind::timeout, "Timeout: "},
    {FlyKind::sqliteError, "SQLite error: "},
    {FlyKind::statementRefused, "Statement refused: "},
};

// A line counts as the tool's own when it contains "Connecting to" anywhere or starts with
// "Warning:".
bool isFlyChatter(std::string_view line) {
    return line.find("Connecting to") != std::string_view::npos || line.starts_with("Warning:");
}

} // namespace

FlyBackendError::FlyBackendError(Kind kind, const std::string& text)
    : KindedError(kind, text, flyPrefixes) {}

FlyBackend::FlyBackend(std::string app, std::string dbPath, double timeout, bool readOnly,
                       ShellPoolSettings pool)
    : PersistentShellBackend(
          "FlyBackend", timeout,
          {"Reconnecting persistent SSH session", "Persistent SSH session established in %ldms"},
          pool, automaticShells),
      app_(std::move(app)), dbPath_(std::move(dbPath)), readOnly_(readOnly) {}

std::string FlyBackend::remoteCommand(const std::string& dbPath, bool readOnly) {
    // Safe mode (sqlite3 3.37 and later) where the remote shell knows it; the path is
    // quoted so that spaces or shell characters in it stay part of the path.
    std::string uri = text::shellQuote(sqliteshell::databaseURI(dbPath, readOnly));
    // The -version probe picks safe mode only when that sqlite3 accepts -safe; exec replaces sh,
    // so the session talks to sqlite3 itself.
    std::string script = "if sqlite3 -safe -version >/dev/null 2>&1; then exec sqlite3 -safe " +
                         uri + "; else exec sqlite3 " + uri + "; fi";
    // Quoted once more because fly receives the whole command as the single argument after -C.
    return "sh -c " + text::shellQuote(script);
}

std::string FlyBackend::filterFlyMessages(std::string_view text) {
    return filterLines(text, isFlyChatter);
}

std::unique_ptr<ShellTransport> FlyBackend::openShell() {
    auto fly = ProcessHelper::findBinary("fly");
    // fail throws, so a missing binary never reaches the launch below.
    if (!fly)
        fail(Failure::connectionFailed,
             std::string("'fly' CLI not found. Install from ") + installHint);
    ChildProcess::Options options;
    options.program = *fly;
    options.arguments = {"ssh", "console", "-a", app_, "-C", remoteCommand(dbPath_, readOnly_)};
    options.environment = ProcessHelper::expandedEnvironment();
    return ShellTransport::launch(options);
}

void FlyBackend::logConnecting() const {
    logger().info("Establishing persistent SSH session: app=%s db=%s", app_, dbPath_);
}

std::string FlyBackend::filterErrors(std::string_view errors) const {
    return filterFlyMessages(errors);
}

void FlyBackend::fail(Failure kind, const std::string& text) const {
    throwAs<FlyBackendError>(kind, text);
}

} // namespace quillhaven
