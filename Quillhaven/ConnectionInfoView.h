#pragma once

#include "AppContext.h"
#include "model/Connection.h"
#include "runtime/ConnectionState.h"
#include "support/Signal.h"

#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QTimer;
class QPushButton;
class QToolButton;

namespace quillhaven {

// "psql -h localhost -p PORT -U any -d any"
QString connectionString(const Connection& connection);
// The SSH or Fly.io target of the header card: user@host:port or the application name.
QString targetLine(const Connection& connection);

// The page of one connection: what it is, how to connect a client, live counters and the
// actions start/stop, add to TablePlus, edit and delete.
class ConnectionInfoView : public QWidget {
    Q_OBJECT
public:
    ConnectionInfoView(std::shared_ptr<AppContext> context, Connection connection,
                       std::shared_ptr<ConnectionState> state, std::function<void()> onDismiss,
                       std::function<void()> onEdit, QWidget* parent = nullptr);

    const Connection& connection() const { return connection_; }
    bool copyFeedback() const { return copyFeedback_; }
    std::optional<QString> tablePlusFeedback() const { return tablePlusFeedback_; }

private:
    bool isRunning() const;
    void refresh();
    void copyConnectionString();
    void addToTablePlus();
    void confirmDelete();

    std::shared_ptr<AppContext> context_;
    Connection connection_;
    std::shared_ptr<ConnectionState> state_;
    std::function<void()> onDismiss_;
    std::function<void()> onEdit_;
    Subscription stateSubscription_;
    bool copyFeedback_ = false;
    std::optional<QString> tablePlusFeedback_;
    bool tablePlusWasRunning_ = false;
    int tablePlusGeneration_ = 0;

    QLabel* statusDot_ = nullptr;
    QLabel* statusText_ = nullptr;
    QWidget* statusBadge_ = nullptr;
    QLabel* errorText_ = nullptr;
    QLabel* remoteShell_ = nullptr;          // which sqlite3 serves, once started
    QWidget* remoteShellWarnings_ = nullptr; // what to fix on the server, a line each
    QStringList shownWarnings_;
    QLabel* clients_ = nullptr;
    QLabel* queries_ = nullptr;
    // "A client holds a write transaction (12 s)", counted up each second while it lasts.
    QLabel* writeHeld_ = nullptr;
    QTimer* writeHeldTicker_ = nullptr;
    QToolButton* copyButton_ = nullptr;
    QPushButton* startStop_ = nullptr;
    QPushButton* tablePlus_ = nullptr;
    QLabel* tablePlusNote_ = nullptr;
};

} // namespace quillhaven
