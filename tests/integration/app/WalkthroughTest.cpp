// A user's first session, through the panel's own widgets and the real parts underneath: an
// SSH connection to the private sshd is added through the form and tested, started, used by
// psql with the copied command line while the counters move, stopped, started again, and the
// application quits; with "Reconnect on Startup" on, the next start brings the connection
// back by itself.

#include "AddConnectionView.h"
#include "AppTestSupport.h"
#include "ConnectionInfoView.h"
#include "ConnectionRowView.h"
#include "QuillhavenApp.h"
#include "SSHServer.h"

#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <future>

using namespace quillhaven;
using apptest::waitUntil;

namespace {

class Walkthrough : public ::testing::Test {
protected:
    // One run of the application over the same defaults file, with the real backends.
    void launch() {
        app.reset();
        manager.reset();
        ConnectionManager::Options options;
        options.mainQueue = queue;
        options.defaults = std::make_shared<UserDefaults>(dir / "defaults.json");
        options.discoverSyncStore = false;
        manager = ConnectionManager::create(std::move(options));
        context = std::make_shared<AppContext>();
        context->manager = manager;
        app = std::make_unique<QuillhavenApp>(
            context, QuillhavenApp::Options{.hidden = false, .forceWindow = true, .trayWaitMs = 0});
        app->start();
    }
    void TearDown() override {
        if (manager) manager->stopAll();
        app.reset();
    }
    template <class T> T* find(const char* name) {
        return app->menuBarView()->pageWidget()->findChild<T*>(name);
    }
    void type(const char* field, const QString& text) {
        auto* edit = find<QLineEdit>(field);
        ASSERT_NE(edit, nullptr) << field;
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    QString label(const char* name) { return find<QLabel>(name)->text(); }

    testsupport::TempDir dir;
    std::shared_ptr<QtMainQueue> queue = QtMainQueue::create();
    std::shared_ptr<ConnectionManager> manager;
    std::shared_ptr<AppContext> context;
    std::unique_ptr<QuillhavenApp> app;
};

testsupport::CommandResult runPsql(const QString& copied, const std::string& extra) {
    return testsupport::run("PGCONNECT_TIMEOUT=5 timeout 30 " + copied.toStdString() + " -X -At " +
                            extra);
}

TEST_F(Walkthrough, AddTestStartServeStopQuitAndComeBackAtTheNextStart) {
    auto& server = sshtest::SSHEnvironment::server();
    if (!server.available()) GTEST_SKIP() << server.skipReason();
    std::string db =
        server.makeDatabase("walkthrough.db", "CREATE TABLE fruit(name); INSERT INTO fruit "
                                              "VALUES ('apple'), ('pear');");
    launch();
    ASSERT_TRUE(app->panel()->isVisible());

    // Add, through the form; test before saving.
    app->menuBarView()->findChild<QAbstractButton*>("addConnection")->click();
    auto* form = qobject_cast<AddConnectionView*>(app->menuBarView()->pageWidget());
    ASSERT_NE(form, nullptr);
    type("name", "Orchard");
    type("sshHostname", "127.0.0.1");
    type("sshPort", QString::number(server.port()));
    type("sshUsername", QString::fromStdString(sshtest::user));
    type("sshPassword", QString::fromStdString(sshtest::password));
    type("dbPath", QString::fromStdString(db));
    std::uint16_t port = testsupport::freePort();
    type("localPort", QString::number(port));
    find<QPushButton>("test")->click();
    ASSERT_TRUE(waitUntil(
        [&] { return form->testStatus() != AddConnectionView::TestStatus::testing; }, 60000));
    ASSERT_EQ(form->testStatus(), AddConnectionView::TestStatus::success)
        << form->testMessage().toStdString();
    find<QPushButton>("save")->click();
    ASSERT_TRUE(waitUntil([&] { return manager->connections().size() == 1; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return app->menuBarView()->findChild<ConnectionRowView*>(); }));

    // Open its info page from the row and start it.
    auto* row = app->menuBarView()->findChild<ConnectionRowView*>();
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(40, row->height() / 2));
    ASSERT_TRUE(waitUntil([&] {
        return qobject_cast<ConnectionInfoView*>(app->menuBarView()->pageWidget()) != nullptr;
    }));
    find<QPushButton>("startStop")->click();
    auto state = manager->stateForConnection(manager->connections()[0].id);
    ASSERT_TRUE(waitUntil([&] { return state->status() == ConnectionStatus::connected; }, 60000))
        << state->errorMessage().value_or("");
    EXPECT_EQ(find<QPushButton>("startStop")->text(), "Stop Connection");
    EXPECT_EQ(label("clients"), "0");
    EXPECT_EQ(label("queries"), "0");

    // psql with the copied command line; the counters follow.
    find<QToolButton>("copy")->click();
    QString copied = QApplication::clipboard()->text();
    ASSERT_EQ(copied, QStringLiteral("psql -h localhost -p %1 -U any -d any").arg(port));
    auto fruit = runPsql(copied, "-c 'SELECT name FROM fruit ORDER BY name'");
    EXPECT_EQ(fruit.output, "apple\npear\n");
    EXPECT_TRUE(waitUntil([&] { return label("queries").toInt() >= 1; }));
    auto held = std::async(std::launch::async,
                           [&] { return runPsql(copied, "-c 'SELECT 1' -c '\\! sleep 3'"); });
    EXPECT_TRUE(waitUntil([&] { return label("clients") == "1"; }, 10000))
        << "a connected client is counted";
    EXPECT_EQ(held.get().output, "1\n");
    EXPECT_TRUE(waitUntil([&] { return label("clients") == "0"; }, 10000));
    EXPECT_GE(label("queries").toInt(), 2);

    // Stop: nothing listens any more.
    find<QPushButton>("startStop")->click();
    ASSERT_TRUE(waitUntil([&] { return state->status() == ConnectionStatus::stopped; }));
    EXPECT_NE(runPsql(copied, "-c 'SELECT 1'").exitCode, 0);

    // Start again with "Reconnect on Startup" on, and quit.
    app->settings()->reconnectOnStartup()->trigger();
    ASSERT_TRUE(manager->reconnectOnStartup());
    find<QPushButton>("startStop")->click();
    ASSERT_TRUE(waitUntil([&] { return state->status() == ConnectionStatus::connected; }, 60000));
    manager->saveActiveConnections(); // what quitting does
    manager->stopAll();               // the process ends with its listeners
    state.reset();

    // The next start serves the connection without a click.
    launch();
    ASSERT_EQ(manager->connections().size(), 1u);
    auto again = manager->stateForConnection(manager->connections()[0].id);
    ASSERT_TRUE(waitUntil([&] { return again->status() == ConnectionStatus::connected; }, 60000))
        << again->errorMessage().value_or("");
    EXPECT_EQ(runPsql(copied, "-c 'SELECT count(*) FROM fruit'").output, "2\n");
}

} // namespace
