/*
 * Sends control requests either over the socket of an already running manager or, when none
 * answers, to a ConnectionManager run inside this process under a lock file beside the socket.
 * open picks the route, and call sends one JSON request either way, turning a failed or non-ok
 * answer into CommandFailure. list and find build on call, and findEntry resolves a name or id
 * against the listed entries. describeTarget and psqlCommand format one entry for output.
 */
#include "ManagerLink.h"

#include "Suggest.h"
#include "runtime/ConnectionForm.h"
#include "runtime/ConnectionManager.h"
#include "runtime/ControlClient.h"
#include "runtime/ControlRequests.h"
#include "runtime/ControlServer.h"
#include "support/MainQueue.h"
#include "support/Text.h"
#include "support/UUID.h"

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quillhaven::cli {

using nlohmann::json;

std::unique_ptr<ManagerLink> ManagerLink::open() {
    auto socketPath = ControlServer::defaultSocketPath();
    std::unique_ptr<ManagerLink> link(new ManagerLink);
    ::mkdir(socketPath.parent_path().c_str(), 0700);
    auto lockPath = socketPath;
    lockPath += ".lock";
    // A manager that is starting holds the lock before its socket listens; another command
    // holds it for a moment only. Either way the wait is short.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each pass tries the socket first, then the lock without blocking, retrying every 100 ms
    // until ten seconds have passed.
    for (;;) {
        if (auto client = ControlClient::connect(socketPath)) {
            link->client_ = std::make_unique<ControlClient>(std::move(*client));
            return link;
        }
        FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // Getting the lock means no manager is listening, so this process loads the connections
        // itself and holds the lock for the link's whole lifetime.
        if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            link->lock_ = std::move(lock);
            break;
        }
        // A lock file that cannot be opened fails at once instead of waiting out the deadline.
        if (!lock || std::chrono::steady_clock::now() > deadline)
            throw CommandFailure("cannot reach the running Quillhaven manager at " +
                                 socketPath.string() + " nor load the connections here");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    link->loop_ = EventLoop::create();
    ConnectionManager::Options options;
    options.mainQueue = link->loop_;
    link->manager_ = ConnectionManager::create(std::move(options));
    return link;
}

ManagerLink::~ManagerLink() {
    // Draining before the manager is destroyed lets queued work run while the manager still
    // exists.
    if (loop_) loop_->drain();
    manager_.reset();
    lock_.close(); // only once the list is saved
}

json ManagerLink::call(const json& request) {
    json answer;
    if (client_) {
        try {
            // Errors from the socket become CommandFailure so callers handle one exception type
            // for both routes.
            answer = client_->request(request);
        } catch (const std::exception& e) {
            throw CommandFailure(e.what());
        }
    } else {
        answer = ControlRequests::handle(*manager_, request);
        // Work that the handler queued on the loop finishes before the answer is returned.
        loop_->drain();
    }
    // An answer without "ok" counts as a failure, reported with its "error" text or a generic
    // message.
    if (!answer.value("ok", false)) throw CommandFailure(answer.value("error", "request failed"));
    return answer;
}

json ManagerLink::list() {
    return call({{"command", "list"}});
}

json ManagerLink::find(const std::string& nameOrId) {
    return findEntry(list()["connections"], nameOrId);
}

json findEntry(const json& entries, const std::string& nameOrId) {
    // Input that parses as a UUID is matched by id first, comparing normalized forms, and falls
    // back to names if no id matches.
    if (auto id = uuid::normalized(nameOrId)) {
        for (const auto& e : entries)
            if (uuid::normalized(e.value("id", "")) == id) return e;
    }
    std::string wanted = connectionNameKey(nameOrId);
    std::vector<json> matches;
    for (const auto& e : entries)
        if (connectionNameKey(e.value("name", "")) == wanted) matches.push_back(e);
    if (matches.size() == 1) return matches.front();

    std::string candidates;
    // The candidate list shows the ambiguous matches, or every entry when nothing matched.
    const auto& shown =
        matches.empty() ? std::vector<json>(entries.begin(), entries.end()) : matches;
    for (const auto& e : shown)
        candidates += "\n  " + e.value("name", "") + "  (" + e.value("id", "") + ")";
    if (matches.empty()) {
        if (entries.empty())
            throw CommandFailure("no connection named \"" + nameOrId +
                                 "\": there are no saved connections");
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.value("name", ""));
        if (auto meant = closestMatch(nameOrId, names))
            throw CommandFailure("no connection named \"" + nameOrId + "\"; did you mean \"" +
                                 *meant + "\"?");
        throw CommandFailure("no connection named \"" + nameOrId +
                             "\"; the connections are:" + candidates);
    }
    throw CommandFailure("\"" + nameOrId +
                         "\" names several connections; give one of their ids:" + candidates);
}

std::string describeTarget(const json& e) {
    std::string path = e.value("dbPath", "");
    // A missing type is treated as fly; for ssh with user "u", host "h", port 2222 and dbPath "/d"
    // the result is "u@h:2222:/d", and port 22 is left out.
    if (e.value("type", "fly") == "ssh") {
        std::string user = e.value("sshUsername", "");
        std::string target = (user.empty() ? "" : user + "@") + e.value("sshHostname", "");
        int port = e.value("sshPort", 22);
        if (port != 22) target += ":" + std::to_string(port);
        return target + ":" + path;
    }
    return e.value("flyApp", "") + ":" + path;
}

std::string psqlCommand(const json& e) {
    // A missing localPort yields port 0.
    return "psql -h localhost -p " + std::to_string(e.value("localPort", 0)) + " -U any -d any";
}

} // namespace quillhaven::cli
