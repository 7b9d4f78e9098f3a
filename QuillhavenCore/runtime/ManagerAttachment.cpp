/*
 * Connects a front end to the process that owns the connections and keeps it informed. connect
 * opens one ControlClient for main-thread requests, asks the owner for its pid and a first list,
 * and only then starts a poller thread. The poller uses a separate client of its own, so the main
 * thread's requests and the polls never share a socket. request reconnects after a transport
 * failure, and the poller posts each good list, and a single loss notice per outage, to the main
 * queue. The destructor sets stopping_ under the mutex and joins the poller.
 */
#include "runtime/ManagerAttachment.h"

#include "runtime/ControlClient.h"
#include "support/Logger.h"
#include "support/MainQueue.h"

namespace quillhaven {

using nlohmann::json;

namespace {

const Logger& logger() {
    static const Logger instance("ManagerAttachment");
    return instance;
}

// Short: the owner answers from its main loop, and the panel waits for user actions.
constexpr auto requestTimeout = std::chrono::seconds(10);
constexpr auto pollTimeout = std::chrono::seconds(5);

} // namespace

std::unique_ptr<ManagerAttachment>
ManagerAttachment::connect(const std::filesystem::path& socketPath,
                           std::shared_ptr<MainQueue> mainQueue, ListHandler onList,
                           std::function<void()> onLost, std::chrono::milliseconds interval) {
    auto client = ControlClient::connect(socketPath);
    if (!client) return nullptr;
    std::unique_ptr<ManagerAttachment> self(new ManagerAttachment);
    self->socketPath_ = socketPath;
    self->mainQueue_ = std::move(mainQueue);
    self->onList_ = std::move(onList);
    self->onLost_ = std::move(onLost);
    self->interval_ = interval;
    self->requests_ = std::make_unique<ControlClient>(std::move(*client));
    try {
        // A ping answer without "pid" leaves ownerPid_ at 0.
        self->ownerPid_ = self->request({{"command", "ping"}}).value("pid", 0);
        self->firstList_ = self->request({{"command", "list"}});
    } catch (const ManagerRequestError& e) {
        // It went away between the connect and the question: nobody owns the connections.
        logger().info("The manager did not answer: %s", Logger::shown(e.what()));
        return nullptr;
    }
    // The raw pointer stays valid for the thread's whole life because the destructor joins the
    // poller before any member is destroyed.
    self->poller_ = std::thread([raw = self.get()] { raw->pollLoop(); });
    return self;
}

ManagerAttachment::~ManagerAttachment() {
    {
        // stopping_ is written under the mutex so the wait_for predicate cannot check it just
        // before it changes and then sleep through the notify.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (poller_.joinable()) poller_.join();
}

json ManagerAttachment::request(const json& request) {
    json answer;
    try {
        if (!requests_) throw ControlClientError("the manager has gone away");
        answer = requests_->request(request, requestTimeout);
    } catch (const ControlClientError& e) {
        // The next request may find a new owner on the same socket.
        requests_.reset();
        if (auto client = ControlClient::connect(socketPath_))
            requests_ = std::make_unique<ControlClient>(std::move(*client));
        throw ManagerRequestError(std::string("The Quillhaven manager cannot be reached: ") +
                                  e.what());
    }
    // The owner was reached but refused: its "error" text is thrown, or a generic one.
    if (!answer.value("ok", false))
        throw ManagerRequestError(answer.value("error", std::string("the request failed")));
    return answer;
}

void ManagerAttachment::pollLoop() {
    std::optional<ControlClient> client;
    bool lost = false;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // wait_for returns true only when stopping_ is set, which ends the thread. A timeout
            // falls through to the next poll.
            if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
        }
        if (!client) client = ControlClient::connect(socketPath_);
        json answer;
        if (client) {
            try {
                answer = client->request({{"command", "list"}}, pollTimeout);
            } catch (const ControlClientError& e) {
                logger().info("The manager stopped answering: %s", Logger::shown(e.what()));
                client.reset();
            }
        }
        if (!client) {
            if (!lost) mainQueue_->post(onLost_);
            lost = true;
            continue;
        }
        lost = false;
        // An answer with "ok" false is dropped, and it does not count as a loss.
        if (answer.value("ok", false))
            mainQueue_->post([handler = onList_, answer = std::move(answer)] { handler(answer); });
    }
}

} // namespace quillhaven
