#pragma once

#include "model/ShellReport.h"
#include "support/Signal.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillhaven {

// reconnecting: the server went away while running; the listener and the clients stay
// while the backend is retried, and the error message says why.
enum class ConnectionStatus { stopped, connecting, connected, reconnecting, error };

// Whether the connection's listener is up or coming up: only the user stops it then.
inline bool isRunning(ConnectionStatus status) {
    return status == ConnectionStatus::connecting || status == ConnectionStatus::connected ||
           status == ConnectionStatus::reconnecting;
}

std::string_view toString(ConnectionStatus status);
std::optional<ConnectionStatus> connectionStatusFromString(std::string_view text);

// The live state of one connection, shared by reference between the connection manager
// and the views (hold it in a std::shared_ptr). Read and assigned on the main thread only;
// every assignment, even of an equal value, tells the observers of `changed`, which run
// on the assigning thread before the setter returns.
class ConnectionState {
public:
    enum class Property {
        status,
        errorMessage,
        connectedClients,
        queryCount,
        writeHeldSince,
        shellVersion,
        remoteShell
    };
    using TimePoint = std::chrono::steady_clock::time_point;

    ConnectionState() = default;
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    ConnectionStatus status() const { return status_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    std::int64_t connectedClients() const { return connectedClients_; }
    std::int64_t queryCount() const { return queryCount_; }
    // Since when a client's write transaction keeps other writers of the file waiting.
    const std::optional<TimePoint>& writeHeldSince() const { return writeHeldSince_; }
    // The serving sqlite3 shell's version (Backend::shellVersion), 0 until it has said.
    int shellVersion() const { return shellVersion_; }

    void setStatus(ConnectionStatus status);
    void setErrorMessage(std::optional<std::string> message);
    void setConnectedClients(std::int64_t count);
    void setQueryCount(std::int64_t count);
    void setWriteHeldSince(std::optional<TimePoint> since);
    void setShellVersion(int version);
    // Which sqlite3 serves the running connection (SSH), as its start found it.
    const std::optional<ShellReport>& remoteShell() const { return remoteShell_; }
    void setRemoteShell(std::optional<ShellReport> report);

    // Called with the property that was just assigned.
    Signal<Property>& changed() { return changed_; }

private:
    ConnectionStatus status_ = ConnectionStatus::stopped;
    std::optional<std::string> errorMessage_;
    std::int64_t connectedClients_ = 0;
    std::int64_t queryCount_ = 0;
    std::optional<TimePoint> writeHeldSince_;
    int shellVersion_ = 0;
    std::optional<ShellReport> remoteShell_;
    Signal<Property> changed_;
};

} // namespace quillhaven
