#pragma once

#include "runtime/ConnectionManager.h"
#include "support/Signal.h"

#include <filesystem>
#include <memory>

namespace quillhaven {

class ControlServer;

// The one manager of a user's connections, as a front end (the tray application) gets it:
// when no other process owns the connections this process does, and serves the control
// socket so that the others attach to it; when one does (a daemon, `start --foreground`,
// another panel), this process follows and drives that one's connections through the
// socket and leaves them running when it ends. When that owner ends, this process takes
// the connections over and serves the socket itself.
//
// Usage, on the main thread:
//     auto shared = SharedManager::open(options);
//     context->manager = shared->manager();
//     shared->control().setShowHandler(...);
class SharedManager {
public:
    static std::unique_ptr<SharedManager>
    open(ConnectionManager::Options options,
         std::filesystem::path socketPath = defaultSocketPath());
    ~SharedManager();
    SharedManager(const SharedManager&) = delete;
    SharedManager& operator=(const SharedManager&) = delete;

    const std::shared_ptr<ConnectionManager>& manager() const { return manager_; }
    // The control server of this process: serving while this process owns the connections.
    ControlServer& control() const { return *control_; }
    // Whether the connections are this process's: it started first or took over.
    bool ownsConnections() const { return !manager_->isAttached(); }
    // Why this process could not serve the control socket although it owns the connections
    // (empty when it serves it, or follows another owner).
    const std::string& controlError() const { return controlError_; }

private:
    SharedManager() = default;
    static std::filesystem::path defaultSocketPath();
    void takeOverWhenOwnerEnds();

    std::shared_ptr<ConnectionManager> manager_;
    std::shared_ptr<ControlServer> control_;
    std::string controlError_;
    Subscription ownerWatch_;
};

} // namespace quillhaven
