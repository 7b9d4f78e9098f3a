#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace quillhaven {

// One panel per user session: the first process listens on an owner-only local socket under
// $XDG_RUNTIME_DIR/quillhaven/; a later one asks it to show its panel and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    static QString socketPath();
    // True when a running instance took the request to show its panel.
    static bool askRunningInstanceToShow();
    // Starts listening; false when the socket cannot be made.
    bool listen();

Q_SIGNALS:
    void showRequested();

private:
    QLocalServer* server_;
};

} // namespace quillhaven
