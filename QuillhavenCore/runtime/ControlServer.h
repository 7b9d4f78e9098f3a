#pragma once

#include "support/Error.h"
#include "support/FileDescriptor.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quillhaven {

class ConnectionManager;
class MainQueue;

// Starting the control server failed. alreadyRunning: another live process of this user
// serves the socket (it owns the running connections).
class ControlServerError : public Error {
public:
    enum class Kind { alreadyRunning, failed };
    ControlServerError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The one control socket of the process that owns the running connections (the tray
// application, or `quillhaven-cli daemon`): line-delimited JSON requests from the user's
// other processes, answered one line each (see ControlRequests.h for the requests).
//
// Usage, on the main thread of the owning process:
//     auto server = ControlServer::create(manager, mainQueue);
//     server->start();   // throws ControlServerError (alreadyRunning: show the other one)
//     ...
//     server->stop();    // also done by the destructor
// Requests are read on the server's own threads and handled on the main queue, so they see
// and change the manager exactly as the panel does; the main queue must keep running.
//
// The socket is $XDG_RUNTIME_DIR/quillhaven/control.sock (folder 0700, socket 0600); every
// peer's uid is checked with SO_PEERCRED. A lock file beside it is held for the server's
// life: a socket left by a dead process is replaced, a live owner is refused.
class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    // $XDG_RUNTIME_DIR/quillhaven/control.sock; /tmp/quillhaven-UID/control.sock without it.
    static std::filesystem::path defaultSocketPath();

    static std::shared_ptr<ControlServer>
    create(std::shared_ptr<ConnectionManager> manager, std::shared_ptr<MainQueue> mainQueue,
           std::filesystem::path socketPath = defaultSocketPath());
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    void start();
    void stop();
    const std::filesystem::path& socketPath() const { return socketPath_; }

    // Called on the main queue when a client asks the owner to show itself (a second tray
    // application opening the first one's panel). Optional.
    void setShowHandler(std::function<void()> handler);

private:
    ControlServer(std::shared_ptr<ConnectionManager> manager, std::shared_ptr<MainQueue> mainQueue,
                  std::filesystem::path socketPath);
    void acceptLoop();
    void serveClient(int fd);
    std::string answer(const std::string& line);

    std::weak_ptr<ConnectionManager> manager_;
    std::shared_ptr<MainQueue> mainQueue_;
    std::filesystem::path socketPath_;
    std::shared_ptr<std::function<void()>> showHandler_;

    FileDescriptor listen_;
    FileDescriptor lock_;
    FileDescriptor stopRead_, stopWrite_; // wakes the accept loop
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex clientsMutex_;
    std::set<int> clientFds_;        // guarded by clientsMutex_
    std::set<std::thread::id> busy_; // client threads still running, guarded by clientsMutex_
    std::condition_variable_any clientsDone_;
};

} // namespace quillhaven
