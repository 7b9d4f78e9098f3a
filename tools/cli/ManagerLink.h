#pragma once

#include "support/FileDescriptor.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillhaven {
class ConnectionManager;
class ControlClient;
class EventLoop;
} // namespace quillhaven

namespace quillhaven::cli {

// A command that cannot be carried out: the text goes to standard error, the code is the
// exit code (1 failed, 2 usage).
struct CommandFailure : std::runtime_error {
    CommandFailure(const std::string& text, int code = 1) : std::runtime_error(text), code(code) {}
    int code;
};

// The saved connections as this command sees them: the running manager's, through its
// control socket (so the tray panel shows every change at once), or, when no manager runs,
// the list loaded in this process while it holds the manager lock (so no two processes
// write the defaults file at the same moment).
class ManagerLink {
public:
    static std::unique_ptr<ManagerLink> open();
    ~ManagerLink();

    bool isRemote() const { return client_ != nullptr; }
    // Sends one request (ControlRequests.h); throws CommandFailure with the answer's error.
    nlohmann::json call(const nlohmann::json& request);

    // The saved records with their state, as "list" answers them.
    nlohmann::json list();
    // The entry named by NAME or ID: an id, or a name matched case-insensitively. An unknown
    // or ambiguous name lists the candidates (CommandFailure, exit 1).
    nlohmann::json find(const std::string& nameOrId);

private:
    ManagerLink() = default;
    std::unique_ptr<ControlClient> client_;
    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<ConnectionManager> manager_;
    FileDescriptor lock_; // held while this process owns the saved list
};

// The entry among `entries` named by NAME or ID (see ManagerLink::find).
nlohmann::json findEntry(const nlohmann::json& entries, const std::string& nameOrId);

// Where a connection's database is: user@host:port:/path or app:/path.
std::string describeTarget(const nlohmann::json& entry);

// The command line a PostgreSQL client connects with.
std::string psqlCommand(const nlohmann::json& entry);

} // namespace quillhaven::cli
