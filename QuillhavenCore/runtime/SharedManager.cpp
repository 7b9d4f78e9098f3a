/*
 * Gives this process either its own ConnectionManager or one attached to another owner. open tries
 * to attach first. If nobody answers, it creates its own manager and serves the socket. If it
 * loses that race to another server, it attaches to the winner. When this process follows, its
 * control server is created idle and started only when the owner is lost.
 */
#include "runtime/SharedManager.h"

#include "runtime/ControlServer.h"
#include "support/Logger.h"

namespace quillhaven {

namespace {

const Logger& logger() {
    static const Logger instance("ConnectionManager");
    return instance;
}

} // namespace

std::filesystem::path SharedManager::defaultSocketPath() {
    return ControlServer::defaultSocketPath();
}

std::unique_ptr<SharedManager> SharedManager::open(ConnectionManager::Options options,
                                                   std::filesystem::path socketPath) {
    std::unique_ptr<SharedManager> self(new SharedManager);
    auto queue = options.mainQueue;
    // A null result means no owner answered on the socket.
    self->manager_ = ConnectionManager::attach(options, socketPath);
    if (!self->manager_) {
        auto own = ConnectionManager::create(options);
        auto control = ControlServer::create(own, queue, socketPath);
        try {
            control->start();
            self->manager_ = own;
            self->control_ = control;
            return self;
        } catch (const ControlServerError& e) {
            // Another manager came up meanwhile: follow it rather than run a second copy.
            if (e.kind() == ControlServerError::Kind::alreadyRunning)
                self->manager_ = ConnectionManager::attach(options, socketPath);
            if (!self->manager_) {
                self->manager_ = own;
                self->control_ = control;
                // controlError_ is set only on this path.
                self->controlError_ = e.what();
                return self;
            }
        }
    }
    logger().info("The connections are managed by process %d; following it",
                  self->manager_->ownerPid());
    // While following, the server is built but not started. takeOverWhenOwnerEnds starts it.
    self->control_ = ControlServer::create(self->manager_, queue, socketPath);
    self->takeOverWhenOwnerEnds();
    return self;
}

SharedManager::~SharedManager() {
    // The subscription ends before the server stops, so the handler that captures this is no
    // longer called.
    ownerWatch_.disconnect();
    if (control_) control_->stop();
}

void SharedManager::takeOverWhenOwnerEnds() {
    ownerWatch_ = manager_->ownerLost.connect([this] {
        // An unattached manager already owns the connections, so a repeated signal does nothing.
        if (!manager_->isAttached()) return;
        try {
            // The socket must be won before takeOver, so two followers cannot both take the
            // connections.
            control_->start();
        } catch (const ControlServerError& e) {
            // A new owner answers on the socket (the attachment follows it), or the socket
            // cannot be served: either way the list stays the last owner's until it answers.
            logger().info("Not taking the connections over: %s", Logger::shown(e.what()));
            return;
        }
        logger().info("The manager of the connections ended; this process takes them over");
        manager_->takeOver();
    });
}

} // namespace quillhaven
