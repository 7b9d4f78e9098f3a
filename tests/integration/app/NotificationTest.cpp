// Desktop notifications through a freedesktop notification server on the test's private
// session bus: what is posted when a connection fails to start or is lost, and clicking a
// notification opening that connection's info page.

#include "AppTestSupport.h"
#include "ConnectionInfoView.h"
#include "Notifier.h"
#include "QuillhavenApp.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QThread>
#include <mutex>

using namespace quillhaven;
using apptest::waitUntil;

namespace {

const char* notificationsService = "org.freedesktop.Notifications";
const char* notificationsPath = "/org/freedesktop/Notifications";

// The server side of org.freedesktop.Notifications, on a bus connection and a thread of its
// own: the application's calls block its GUI thread until they are answered.
class NotificationServer : public QDBusVirtualObject {
public:
    struct Posted {
        QString appName, icon, summary, body;
        QStringList actions;
        QVariantMap hints;
        uint id;
    };

    NotificationServer()
        : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "server")) {
        moveToThread(&thread_);
        thread_.start();
        registered_ = bus_.registerVirtualObject(notificationsPath, this) &&
                      bus_.registerService(notificationsService);
    }
    ~NotificationServer() override {
        thread_.quit();
        thread_.wait();
        bus_.unregisterService(notificationsService);
        bus_.unregisterObject(notificationsPath);
        QDBusConnection::disconnectFromBus("server");
    }
    bool registered() const { return registered_; }

    // What a user's click sends.
    void click(uint id) {
        auto signal =
            QDBusMessage::createSignal(notificationsPath, notificationsService, "ActionInvoked");
        signal << id << QStringLiteral("default");
        bus_.send(signal);
    }

    // A caller's QDBusInterface checks the interface before it calls.
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Notifications\">"
            "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"u\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
            "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
            "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/></method>"
            "<signal name=\"ActionInvoked\"><arg type=\"u\"/><arg type=\"s\"/></signal>"
            "</interface>");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != "Notify" || message.arguments().size() != 8) return false;
        const auto a = message.arguments();
        Posted p{a[0].toString(), a[2].toString(),     a[3].toString(),
                 a[4].toString(), a[5].toStringList(), qdbus_cast<QVariantMap>(a[6]),
                 nextId_++};
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(p);
        }
        connection.send(message.createReply(QVariant::fromValue(p.id)));
        return true;
    }

    std::vector<Posted> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }

private:
    QThread thread_;
    mutable std::mutex mutex_;
    std::vector<Posted> posted_;
    QDBusConnection bus_;
    bool registered_ = false;
    uint nextId_ = 41;
};

class NotificationTest : public apptest::PanelTest {};

TEST_F(NotificationTest, FailuresAreNotifiedByNameAndClickingOpensTheInfoPage) {
    NotificationServer server;
    ASSERT_TRUE(server.registered()) << "no private session bus";
    QuillhavenApp app(context, {.hidden = true, .forceWindow = true, .trayWaitMs = 0});
    app.start();

    // A start that fails at once: connecting, then the error.
    auto broken = apptest::sshRecord("Broken", testsupport::freePort());
    broken.sshUsername.reset();
    manager->addConnection(broken);
    manager->startConnection(broken.id);
    ASSERT_TRUE(waitUntil([&] { return server.posted().size() == 1; }));
    auto first = server.posted()[0];
    EXPECT_EQ(first.summary, "Broken could not start");
    EXPECT_EQ(first.body, "SSH connection details are incomplete");
    EXPECT_EQ(first.appName, "Quillhaven");
    EXPECT_EQ(first.icon, "quillhaven");
    EXPECT_TRUE(first.actions.contains("default"));
    EXPECT_EQ(first.hints.value("desktop-entry").toString(), "quillhaven");

    // A running connection that is lost; stopping one by hand is not a failure.
    auto shop = apptest::flyRecord("Shop", testsupport::freePort());
    manager->addConnection(shop);
    manager->startConnection(shop.id);
    auto state = manager->stateForConnection(shop.id);
    ASSERT_TRUE(waitUntil([&] { return state->status() == ConnectionStatus::connected; }));
    manager->stopConnection(shop.id);
    manager->startConnection(shop.id);
    ASSERT_TRUE(waitUntil([&] { return state->status() == ConnectionStatus::connected; }));
    apptest::serve(100);
    EXPECT_EQ(server.posted().size(), 1u) << "a stop and a start are not notified";
    state->setErrorMessage("Connection lost: the shell ended");
    state->setStatus(ConnectionStatus::error);
    ASSERT_TRUE(waitUntil([&] { return server.posted().size() == 2; }));
    EXPECT_EQ(server.posted()[1].summary, "Shop stopped");
    EXPECT_EQ(server.posted()[1].body, "Connection lost: the shell ended");

    // Clicking the first one shows the panel on Broken's info page.
    server.click(first.id);
    ASSERT_TRUE(waitUntil([&] {
        return app.panel()->isVisible() && app.panel()->findChild<ConnectionInfoView*>() != nullptr;
    }));
    auto* info = app.panel()->findChild<ConnectionInfoView*>();
    EXPECT_TRUE(info->isVisible());
    EXPECT_TRUE(waitUntil([&] {
        auto* title = info->findChild<QLabel*>("title");
        return title && title->text() == "Broken";
    })) << "the info page of the connection the notification named";
    manager->stopAll();
}

// A server that goes away and comes back: one notice when it drops, one when it is back,
// however many tries come between.
TEST_F(NotificationTest, AnOutageIsNotifiedOnceWhenItDropsAndOnceWhenItIsBack) {
    NotificationServer server;
    ASSERT_TRUE(server.registered()) << "no private session bus";
    QuillhavenApp app(context, {.hidden = true, .forceWindow = true, .trayWaitMs = 0});
    app.start();
    auto shop = apptest::sshRecord("Shop", testsupport::freePort());
    manager->addConnection(shop);
    auto state = manager->stateForConnection(shop.id);
    state->setStatus(ConnectionStatus::connected);
    state->setErrorMessage("Connection lost — SSH connection failed: refused");
    state->setStatus(ConnectionStatus::reconnecting);
    ASSERT_TRUE(waitUntil([&] { return server.posted().size() == 1; }));
    EXPECT_EQ(server.posted()[0].summary, "Shop lost its server");
    EXPECT_EQ(server.posted()[0].body, "Connection lost — SSH connection failed: refused");
    // Further tries that fail change nothing for the user.
    state->setErrorMessage("Connection lost — SSH connection failed: timed out");
    state->setStatus(ConnectionStatus::reconnecting);
    state->setErrorMessage(std::nullopt);
    state->setStatus(ConnectionStatus::connected);
    ASSERT_TRUE(waitUntil([&] { return server.posted().size() == 2; }));
    EXPECT_EQ(server.posted()[1].summary, "Shop is back");
    apptest::serve(200);
    EXPECT_EQ(server.posted().size(), 2u);
}

} // namespace
