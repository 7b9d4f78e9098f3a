#pragma once

#include "backends/PersistentShellBackend.h"
#include "support/Error.h"

#include <mutex>
#include <string>

namespace quillhaven {

enum class LocalBackendErrorKind {
    connectionFailed, // "Local database unavailable: " + text
    sessionDead,      // "Local sqlite3 shell stopped: " + text
    timeout,          // "Local sqlite3 shell timed out: " + text
    sqliteError,      // "SQLite error: " + text
    statementRefused, // "Statement refused: " + text
};

class LocalBackendError : public KindedError<LocalBackendErrorKind> {
public:
    LocalBackendError(Kind kind, const std::string& text);
};

// A Backend on a database file of this machine: a pool of interactive `sqlite3` shells (found on
// PATH) kept running on the file, driven like the Fly.io shell. Safe mode where the shell has
// it, read-only opening for a read-only connection, and a missing file is an error.
// Log category "LocalBackend".
class LocalBackend : public PersistentShellBackend {
public:
    explicit LocalBackend(std::string path, bool readOnly = false, double timeout = 30,
                          ShellPoolSettings pool = {});

    // Shells kept when the settings name no number: a local shell is a small process, so
    // every client of a busy server can have its own.
    static constexpr std::size_t automaticShells = 64;

    const std::string& path() const { return path_; }

protected:
    std::unique_ptr<ShellTransport> openShell() override;
    void logConnecting() const override;
    std::string startFailureText(const std::string& readError,
                                 const std::string& errors) const override;
    [[noreturn]] void fail(Failure kind, const std::string& text) const override;

private:
    const std::string path_;
    const bool readOnly_;
    std::once_flag safeModeAsked_;
    bool safeMode_ = false;
};

} // namespace quillhaven
