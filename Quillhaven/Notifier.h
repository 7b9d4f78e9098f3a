#pragma once

#include "support/Signal.h"

#include <QObject>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QSystemTrayIcon;

namespace quillhaven {

class ConnectionManager;
enum class ConnectionStatus;

// Desktop notifications when a running connection is lost or a start fails, naming the
// connection and the error. Clicking one asks for that connection's info page.
class Notifier : public QObject {
    Q_OBJECT
public:
    Notifier(std::shared_ptr<ConnectionManager> manager, QObject* parent = nullptr);
    // Used when the desktop has no notification service.
    void setTrayIcon(QSystemTrayIcon* tray);

Q_SIGNALS:
    // Emitted for every notification, before it is handed to the desktop.
    void posted(const QString& connectionId, const QString& summary, const QString& body);
    void activated(const QString& connectionId);

private Q_SLOTS:
    void actionInvoked(uint id, const QString& key);

private:
    void watchStates();
    void statusChanged(const std::string& id, ConnectionStatus previous);
    void send(const QString& connectionId, const QString& summary, const QString& body);

    std::shared_ptr<ConnectionManager> manager_;
    Subscription managerSubscription_;
    struct Watch {
        std::shared_ptr<class ConnectionState> state;
        ConnectionStatus last;
        Subscription subscription;
    };
    std::map<std::string, std::unique_ptr<Watch>> watches_;
    std::map<uint, QString> sent_; // notification id -> connection id
    QSystemTrayIcon* tray_ = nullptr;
    QString lastTrayConnection_;
};

} // namespace quillhaven
