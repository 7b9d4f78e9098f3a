#pragma once

#include "backends/PersistentShellBackend.h"
#include "support/Error.h"

#include <string>

namespace quillhaven {

enum class FlyBackendErrorKind {
    connectionFailed, // "Connection failed: " + text
    sessionDead,      // "Session dead: " + text
    timeout,          // "Timeout: " + text
    sqliteError,      // "SQLite error: " + text
    statementRefused, // "Statement refused: " + text
};

class FlyBackendError : public KindedError<FlyBackendErrorKind> {
public:
    FlyBackendError(Kind kind, const std::string& text);
};

// The Backend for Fly.io: long-lived `fly ssh console -a APP -C CMD` children (a pool)
// whose remote command is an interactive sqlite3 shell on dbPath. The shell runs in safe mode
// where it has one, opens the file read-only for a read-only connection, and never creates
// a missing file. Log category "FlyBackend".
class FlyBackend : public PersistentShellBackend {
public:
    static constexpr const char* installHint = "https://fly.io/docs/flyctl/install/";

    FlyBackend(std::string app, std::string dbPath, double timeout = 30, bool readOnly = false,
               ShellPoolSettings pool = {});

    // Shells kept when the settings name no number: each is a `fly` process with a
    // connection of its own.
    static constexpr std::size_t automaticShells = 8;

    const std::string& app() const { return app_; }
    const std::string& dbPath() const { return dbPath_; }

    // The command run on the application's machine.
    static std::string remoteCommand(const std::string& dbPath, bool readOnly);
    // Drops the tool's own lines ("Connecting to ...", "Warning: ...") and blank lines.
    static std::string filterFlyMessages(std::string_view text);

protected:
    std::unique_ptr<ShellTransport> openShell() override;
    void logConnecting() const override;
    std::string filterErrors(std::string_view errors) const override;
    [[noreturn]] void fail(Failure kind, const std::string& text) const override;

private:
    const std::string app_;
    const std::string dbPath_;
    const bool readOnly_;
};

} // namespace quillhaven
