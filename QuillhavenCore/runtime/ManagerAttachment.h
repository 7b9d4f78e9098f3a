#pragma once

#include "support/Error.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace quillhaven {

class ControlClient;
class MainQueue;

// The owner of the connections refused a request, or could not be asked.
class ManagerRequestError : public Error {
public:
    using Error::Error;
};

// A front end's line to the manager that another process of the user owns (a daemon, or
// the first tray application): requests go through that process's control socket, and its
// list with every connection's state is fetched a few times a second on a thread of this
// object, so that the views follow the owner live without the main thread ever waiting.
//
//     auto link = ManagerAttachment::connect(socketPath, queue, onList, onLost);
//     if (!link) ...             // nobody serves the socket: be the owner instead
//     link->request({{"command", "start"}, {"ids", {id}}});
//
// onList runs on the main queue with each "list" answer (ControlRequests.h); onLost runs
// there once when the owner stops answering. The object must outlive neither callback's
// targets: callers pass weak references.
class ManagerAttachment {
public:
    using ListHandler = std::function<void(const nlohmann::json& list)>;

    static std::unique_ptr<ManagerAttachment>
    connect(const std::filesystem::path& socketPath, std::shared_ptr<MainQueue> mainQueue,
            ListHandler onList, std::function<void()> onLost,
            std::chrono::milliseconds interval = std::chrono::milliseconds(400));
    ~ManagerAttachment();
    ManagerAttachment(const ManagerAttachment&) = delete;
    ManagerAttachment& operator=(const ManagerAttachment&) = delete;

    // One request, answered within a few seconds; throws ManagerRequestError with the owner's
    // refusal or the reason it could not be asked.
    nlohmann::json request(const nlohmann::json& request);

    // The owner's process id, as it said when this front end attached.
    int ownerPid() const { return ownerPid_; }
    // The list as the owner answered it on attaching.
    const nlohmann::json& firstList() const { return firstList_; }

private:
    ManagerAttachment() = default;
    void pollLoop();

    std::filesystem::path socketPath_;
    std::shared_ptr<MainQueue> mainQueue_;
    ListHandler onList_;
    std::function<void()> onLost_;
    std::chrono::milliseconds interval_{400};
    std::unique_ptr<ControlClient> requests_; // main thread only
    int ownerPid_ = 0;
    nlohmann::json firstList_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false; // guarded by mutex_
    std::thread poller_;
};

} // namespace quillhaven
