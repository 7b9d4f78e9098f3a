/*
 * Lets a second process hand over to the first. The client side connects to the per-session
 * socket, sends the line show and waits for the line ok. The server side, started by listen,
 * accepts only peers of the same user and answers each show line before emitting showRequested.
 */
#include "SingleInstance.h"

#include "support/Paths.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <sys/socket.h>
#include <unistd.h>

namespace quillhaven {

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {}

QString SingleInstance::socketPath() {
    // Beside the control socket of the same session.
    return QString::fromStdString((paths::runtimeFolder() / "app.sock").string());
}

bool SingleInstance::askRunningInstanceToShow() {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // Gives up after one second to connect and two for the answer, so with no running instance the
    // caller learns false quickly.
    if (!socket.waitForConnected(1000)) return false;
    socket.write("show\n");
    socket.waitForBytesWritten(1000);
    // The first instance answers once it has the request.
    return socket.waitForReadyRead(2000) && socket.readLine().trimmed() == "ok";
}

bool SingleInstance::listen() {
    const QString path = socketPath();
    const QString folder = QFileInfo(path).absolutePath();
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // A failed listen is taken as a leftover socket file; it is removed and listening is tried
    // once more.
    if (!server_->listen(path)) {
        // Nobody answered on it, so the socket is left over from a process that is gone.
        QLocalServer::removeServer(path);
        if (!server_->listen(path)) return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            // Only the same user may drive the panel.
            struct ucred peer {};
            socklen_t length = sizeof peer;
            // SO_PEERCRED gives the connecting process's user id; a failed query or another user's
            // id aborts that client.
            if (getsockopt(static_cast<int>(client->socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                           &peer, &length) != 0 ||
                peer.uid != getuid()) {
                client->abort();
                continue;
            }
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // Reads every complete line that has arrived, so several requests in one delivery
                // are each answered.
                while (client->canReadLine()) {
                    if (client->readLine().trimmed() == "show") {
                        client->write("ok\n");
                        client->flush();
                        Q_EMIT showRequested();
                    }
                }
            });
        }
    });
    return true;
}

} // namespace quillhaven
