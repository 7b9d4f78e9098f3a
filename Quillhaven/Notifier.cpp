/*
 * Turns connection status transitions into desktop notifications. watchStates gives each newly
 * seen connection id a Watch that remembers its last status and subscribes to its state. A status
 * change goes to statusChanged, which picks the summary and body, and then to send. send tries the
 * freedesktop Notifications service over D-Bus and falls back to a tray message. Clicks come back
 * as the ActionInvoked D-Bus signal or the tray's messageClicked and are emitted as activated with
 * the connection id.
 */
#include "Notifier.h"

#include "runtime/ConnectionManager.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QSystemTrayIcon>

namespace quillhaven {

namespace {
const char* service = "org.freedesktop.Notifications";
const char* path = "/org/freedesktop/Notifications";
} // namespace

Notifier::Notifier(std::shared_ptr<ConnectionManager> manager, QObject* parent)
    : QObject(parent), manager_(std::move(manager)) {
    // Runs again on each manager change. Only ids not yet in watches_ get a new Watch; existing
    // watches are left as they are.
    managerSubscription_ = manager_->changed.connect([this] { watchStates(); });
    watchStates();
    // ActionInvoked arrives for every notification the service shows; actionInvoked keeps only ids
    // recorded in sent_.
    QDBusConnection::sessionBus().connect(service, path, service, "ActionInvoked", this,
                                          SLOT(actionInvoked(uint, QString)));
}

void Notifier::setTrayIcon(QSystemTrayIcon* tray) {
    tray_ = tray;
    if (tray_)
        connect(tray_, &QSystemTrayIcon::messageClicked, this, [this] {
            // Only the most recent tray message's connection is remembered, so a click on any
            // balloon activates that one.
            if (!lastTrayConnection_.isEmpty()) Q_EMIT activated(lastTrayConnection_);
        });
}

void Notifier::watchStates() {
    for (const auto& c : manager_->connections()) {
        if (watches_.count(c.id)) continue;
        auto watch = std::make_unique<Watch>();
        watch->state = manager_->stateForConnection(c.id);
        // last starts at the current status, so only later transitions are reported.
        watch->last = watch->state->status();
        Watch* raw = watch.get();
        std::string id = c.id;
        // The raw pointer is owned by watches_, and the Watch also holds the subscription that
        // captures it.
        watch->subscription = raw->state->changed().connect([this, raw, id](auto property) {
            if (property != ConnectionState::Property::status) return;
            ConnectionStatus previous = raw->last;
            raw->last = raw->state->status();
            // Changes to other properties, and status updates that repeat the same value, are
            // ignored.
            if (previous != raw->last) statusChanged(id, previous);
        });
        watches_[c.id] = std::move(watch);
    }
}

void Notifier::statusChanged(const std::string& id, ConnectionStatus previous) {
    auto state = manager_->stateForConnection(id);
    QString name;
    // The name stays empty if the id is no longer among the connections.
    for (const auto& c : manager_->connections())
        if (c.id == id) name = QString::fromStdString(c.name);
    // One notice when the server goes away and one when it is back.
    if (state->status() == ConnectionStatus::reconnecting &&
        previous == ConnectionStatus::connected)
        return send(QString::fromStdString(id), QStringLiteral("%1 lost its server").arg(name),
                    QString::fromStdString(state->errorMessage().value_or("")));
    if (state->status() == ConnectionStatus::connected &&
        previous == ConnectionStatus::reconnecting)
        return send(QString::fromStdString(id), QStringLiteral("%1 is back").arg(name),
                    QStringLiteral("The server answers again; clients are served."));
    if (state->status() != ConnectionStatus::error) return;
    // An error is reported only when it follows connected ("stopped") or connecting ("could not
    // start"); for example, reconnecting to error posts nothing.
    if (previous != ConnectionStatus::connected && previous != ConnectionStatus::connecting) return;
    QString summary = previous == ConnectionStatus::connecting
                          ? QStringLiteral("%1 could not start").arg(name)
                          : QStringLiteral("%1 stopped").arg(name);
    QString body = QString::fromStdString(state->errorMessage().value_or(""));
    send(QString::fromStdString(id), summary, body);
}

void Notifier::send(const QString& connectionId, const QString& summary, const QString& body) {
    Q_EMIT posted(connectionId, summary, body);
    QDBusInterface notifications(service, path, service, QDBusConnection::sessionBus());
    if (notifications.isValid()) {
        QVariantMap hints;
        hints["desktop-entry"] = QStringLiteral("quillhaven");
        hints["urgency"] = QVariant::fromValue<uchar>(1);
        QDBusReply<uint> reply = notifications.call("Notify", QStringLiteral("Quillhaven"), uint(0),
                                                    QStringLiteral("quillhaven"), summary, body,
                                                    QStringList{"default", "Show"}, hints, int(-1));
        if (reply.isValid()) {
            // The service's notification id is mapped to the connection so a later click can be
            // resolved.
            sent_[reply.value()] = connectionId;
            return;
        }
    }
    // The tray is used only when the service is missing or the call failed, and only if the icon
    // is visible; the message stays for 10 s.
    if (tray_ && tray_->isVisible()) {
        lastTrayConnection_ = connectionId;
        tray_->showMessage(summary, body, QSystemTrayIcon::Warning, 10000);
    }
}

void Notifier::actionInvoked(uint id, const QString&) {
    auto it = sent_.find(id);
    // Unknown ids are ignored. The action key is not checked, so any action on a recorded
    // notification activates it.
    if (it == sent_.end()) return;
    Q_EMIT activated(it->second);
}

} // namespace quillhaven
