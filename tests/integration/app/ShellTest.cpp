// The application shell: the launch sequence, the window used without a tray, the single
// instance, launch at login and the settings menu.

#include "AppTestSupport.h"
#include "LaunchAtLogin.h"
#include "QuillhavenApp.h"
#include "SingleInstance.h"
#include "TrayMenu.h"
#include "storage/KeyValueFile.h"
#include "storage/SyncStore.h"

#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>
#include <fstream>
#include <future>

using namespace quillhaven;
using apptest::waitUntil;

namespace {

// Adds to the panel fixture a way to answer the modal message boxes that the settings actions open
// and then block on.
class ShellTest : public apptest::PanelTest {
protected:
    // Answers the next message box by the text of one of its buttons, and records what it
    // said.
    void answerNextBox(const QString& button) {
        // The zero-delay timer runs the lambda on a later turn of the event loop, once the
        // triggering action has entered the box's modal loop; if no box is active yet, it queues
        // itself again, so it keeps polling turn by turn until one appears.
        QTimer::singleShot(0, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return answerNextBox(button); // not shown yet: try on the next turn
            // Each answered box appends exactly one entry to boxTexts and one to boxButtons, so
            // index n always refers to the nth box answered in the test.
            boxTexts << box->informativeText();
            QStringList labels;
            for (auto* b : box->buttons()) labels << b->text();
            // The labels are joined with "|" so that a test can check for one button with
            // contains().
            boxButtons << labels.join("|");
            for (auto* b : box->buttons())
                if (b->text() == button) return b->click();
            // When no button carries the requested label, the box is rejected as if cancelled, so
            // the test never stays stuck inside the modal loop.
            box->reject();
        });
    }
    // Parallel lists, one entry per answered box, in the order the boxes were answered.
    QStringList boxTexts, boxButtons;
};

// Two connections are left running and saved as quitting does; a fresh app over the same defaults
// must reconnect both on its own, exactly once, however often its panel is shown again.
TEST_F(ShellTest, LaunchSequenceReconnectsOnceAndQuittingRecordsWhatRuns) {
    auto a = apptest::sshRecord("A", testsupport::freePort());
    auto b = apptest::flyRecord("B", testsupport::freePort());
    manager->addConnection(a);
    manager->addConnection(b);
    manager->setReconnectOnStartup(true);
    manager->startConnection(a.id);
    manager->startConnection(b.id);
    ASSERT_TRUE(waitUntil([&] {
        return manager->stateForConnection(a.id)->status() == ConnectionStatus::connected &&
               manager->stateForConnection(b.id)->status() == ConnectionStatus::connected;
    }));
    // Saved while both are still connected and before stopAll, so the saved list names both
    // connections.
    manager->saveActiveConnections(); // what quitting does
    manager->stopAll();

    launch(); // the next start
    // Reset after launch() so only the backends that the app's own start makes are counted; the
    // expected 2 is one per saved connection.
    backendsMade = 0;
    // With forceWindow on and trayWaitMs at zero, the app does not wait for a tray and shows the
    // panel as an ordinary window.
    QuillhavenApp app(context, {.hidden = false, .forceWindow = true, .trayWaitMs = 0});
    app.start();
    EXPECT_FALSE(app.usesTray());
    ASSERT_TRUE(app.panel()->isVisible()) << "without a tray the panel is an ordinary window";
    ASSERT_TRUE(waitUntil([&] {
        return manager->stateForConnection(a.id)->status() == ConnectionStatus::connected &&
               manager->stateForConnection(b.id)->status() == ConnectionStatus::connected;
    }));
    // Three hide-and-show cycles with 50 ms of serving each; a launch sequence that ran again on
    // show would push backendsMade above 2.
    for (int i = 0; i < 3; ++i) {
        app.panel()->hide();
        app.showPanel();
        apptest::serve(50);
    }
    EXPECT_EQ(backendsMade, 2) << "the launch sequence ran once";
    EXPECT_TRUE(app.hasPerformedLaunchCheck());
    manager->stopAll();
}

TEST_F(ShellTest, WithoutATrayTheWindowAppearsAndClosingItQuits) {
    // The offscreen platform that main.cpp selects has no tray, so even with hidden set the app
    // shows its panel after waiting 300 ms, and closing that last window quits.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    QuillhavenApp app(context, {.hidden = true, .forceWindow = false, .trayWaitMs = 300});
    app.start();
    EXPECT_FALSE(app.usesTray());
    EXPECT_TRUE(app.panel()->isVisible());
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    EXPECT_EQ(app.panel()->windowTitle(), "Quillhaven");
    EXPECT_EQ(app.panel()->width(), MenuBarView::panelWidth);
}

// The window without a tray is an ordinary one: it grows as the user drags it, keeps its
// size from page to page, and never gets narrower than the panel.
TEST_F(ShellTest, TheWindowWithoutATrayResizesAndKeepsItsSize) {
    manager->addConnection(apptest::sshRecord("Orders", 5433));
    QuillhavenApp app(context, {.hidden = false, .forceWindow = true, .trayWaitMs = 0});
    app.start();
    QWidget* window = app.panel();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    // The window must take the user's width and the view must fill it.
    window->resize(520, 700);
    apptest::serve(100);
    EXPECT_EQ(window->width(), 520);
    EXPECT_EQ(app.menuBarView()->width(), 520) << "the view fills the window";
    // Going to another page and back, with 100 ms of serving after each, must not reset the window
    // to the panel's own width.
    app.menuBarView()->setCurrentPage(MenuBarPage::addConnection());
    apptest::serve(100);
    app.menuBarView()->setCurrentPage(MenuBarPage::list());
    apptest::serve(100);
    EXPECT_EQ(window->width(), 520) << "a page change keeps the size the user chose";
    // A size below the panel's width is asked for; the window has to stay at least panelWidth
    // wide.
    window->resize(200, 200);
    apptest::serve(100);
    EXPECT_GE(window->width(), MenuBarView::panelWidth);
}

TEST_F(ShellTest, ASecondStartAsksTheFirstToShowItsPanel) {
    SingleInstance first;
    ASSERT_TRUE(first.listen());
    QFileInfo socket(SingleInstance::socketPath());
    // Masking with ReadOther and ReadGroup and comparing to empty permissions means the folder
    // holding the socket can be read by neither the group nor others.
    EXPECT_EQ(QFileInfo(socket.absolutePath()).permissions() &
                  (QFile::ReadOther | QFile::ReadGroup),
              QFile::Permissions());
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    // The call runs on its own thread so this thread stays free to serve the first instance while
    // the second waits for the answer.
    auto second =
        std::async(std::launch::async, [] { return SingleInstance::askRunningInstanceToShow(); });
    ASSERT_TRUE(waitUntil([&] {
        return second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    EXPECT_TRUE(second.get());
    // One asking start produces exactly one showRequested from the listening instance.
    EXPECT_EQ(shown.count(), 1);
}

TEST_F(ShellTest, NoInstanceRunningMeansTheSecondStartCarriesOn) {
    // With nothing listening, the call returns false, so the second start carries on as the only
    // instance.
    EXPECT_FALSE(SingleInstance::askRunningInstanceToShow());
}

TEST_F(ShellTest, LaunchAtLoginWritesTheAutostartEntryAndShowsTheRealState) {
    QAction* toggle = settings->launchAtLogin();
    // A path with a space checks the quoting: the Exec line must hold the whole path in double
    // quotes, followed by --hidden.
    settings->executable = "/opt/quill haven/quillhaven";
    EXPECT_FALSE(toggle->isChecked());
    toggle->trigger();
    EXPECT_TRUE(toggle->isChecked());
    QFile entry(LaunchAtLogin::autostartFile());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    QString content = entry.readAll();
    EXPECT_TRUE(content.contains("Exec=\"/opt/quill haven/quillhaven\" --hidden"))
        << content.toStdString();
    entry.close();
    // Triggering again turns the option off, which removes the entry file altogether.
    toggle->trigger();
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(QFile::exists(LaunchAtLogin::autostartFile()));

    // A folder that cannot be written: the toggle stays off.
    QString autostart = QFileInfo(LaunchAtLogin::autostartFile()).absolutePath();
    // Once the entry is gone the autostart folder is removed and a plain file takes its name, so
    // no entry can be written there; the checkmark must then show the real outcome rather than the
    // click. The file is removed at the end.
    QDir().rmdir(autostart);
    std::ofstream(autostart.toStdString()) << "not a folder";
    toggle->trigger();
    EXPECT_FALSE(toggle->isChecked());
    QFile::remove(autostart);
}

TEST_F(ShellTest, SettingsMenuHasItsItemsInOrder) {
    QMenu menu;
    settings->addTo(&menu);
    // "—" is how actionTexts lists a separator.
    EXPECT_EQ(apptest::actionTexts(&menu),
              (QStringList{"Reconnect on Startup", "Launch at Login", "Sync Folder…",
                           "Check for Updates…", "—", "Quit Quillhaven"}));
    EXPECT_FALSE(settings->checkForUpdates()->isEnabled());
    EXPECT_EQ(settings->quit()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    settings->reconnectOnStartup()->trigger();
    EXPECT_TRUE(manager->reconnectOnStartup());
    // A change made on the manager directly clears the checkmark, so the action follows the
    // manager's setting, not only its own clicks.
    manager->setReconnectOnStartup(false);
    EXPECT_FALSE(settings->reconnectOnStartup()->isChecked());
}

TEST_F(ShellTest, TrayMenuListsEachConnectionWithItsStatusAndStartsAndStopsIt) {
    auto b = apptest::flyRecord("Blog", testsupport::freePort());
    auto a = apptest::flyRecord("Accounts", testsupport::freePort());
    manager->addConnection(b);
    manager->addConnection(a);
    int opened = 0;
    TrayMenu tray(context, settings.get(), [&] { ++opened; });
    QMenu* menu = tray.menu();
    // Connection items keep the order they were added in ("Blog" before "Accounts"), between the
    // open item and the same settings items as the settings menu.
    EXPECT_EQ(apptest::actionTexts(menu),
              (QStringList{"Open Quillhaven", "—", "Blog — Stopped", "Accounts — Stopped", "—",
                           "Reconnect on Startup", "Launch at Login", "Sync Folder…",
                           "Check for Updates…", "—", "Quit Quillhaven"}));
    apptest::actionNamed(menu, "Open Quillhaven")->trigger();
    EXPECT_EQ(opened, 1);

    // Checking an item starts its connection; the item follows the state as it changes.
    QAction* blog = apptest::actionNamed(menu, "Blog — Stopped");
    ASSERT_TRUE(blog->isCheckable());
    blog->trigger();
    ASSERT_TRUE(waitUntil([&] { return blog->text() == "Blog — Connected"; }));
    EXPECT_TRUE(blog->isChecked());
    // Starting one item leaves the other connection stopped.
    EXPECT_EQ(manager->stateForConnection(a.id)->status(), ConnectionStatus::stopped);
    blog->trigger();
    // Stopping is checked at once, with no waiting, so status, text and checkmark change during
    // the trigger itself.
    EXPECT_EQ(manager->stateForConnection(b.id)->status(), ConnectionStatus::stopped);
    EXPECT_EQ(blog->text(), "Blog — Stopped");
    EXPECT_FALSE(blog->isChecked());

    // A failure shows in the item, its text in the tooltip; a new connection gets an item.
    auto state = manager->stateForConnection(a.id);
    // The message is set before the status; the item is then looked up by its new text and carries
    // the message in its tooltip.
    state->setErrorMessage("Connection lost: gone");
    state->setStatus(ConnectionStatus::error);
    QAction* accounts = apptest::actionNamed(menu, "Accounts — Error");
    ASSERT_NE(accounts, nullptr);
    EXPECT_FALSE(accounts->isChecked());
    EXPECT_EQ(accounts->toolTip(), "Connection lost: gone");
    // A connection added after the menu was built must get its own item that also follows its
    // state.
    manager->addConnection(apptest::flyRecord("Crm", testsupport::freePort()));
    QAction* crm = apptest::actionNamed(menu, "Crm — Stopped");
    ASSERT_NE(crm, nullptr);
    crm->trigger();
    EXPECT_TRUE(waitUntil([&] { return crm->text() == "Crm — Connected"; }))
        << "the item of a connection added meanwhile follows its state";
    manager->stopAll();
}

TEST_F(ShellTest, SyncFolderIsChosenMergedAtOnceShownAndStopped) {
    // Another machine already shares its list through the folder.
    testsupport::TempDir folder;
    {
        // A second manager with its own defaults file acts as another machine: it writes its one
        // connection into the folder and is destroyed at the end of the block, before this machine
        // touches the folder.
        ConnectionManager::Options other;
        other.mainQueue = queue;
        other.defaults = std::make_shared<UserDefaults>(dir / "other-machine.json");
        other.discoverSyncStore = false;
        auto elsewhere = ConnectionManager::create(std::move(other));
        elsewhere->addConnection(apptest::flyRecord("From Elsewhere", 6100));
        elsewhere->setSyncFolder(folder.path());
    }
    manager->addConnection(apptest::flyRecord("Local", 6101));

    // Closing the box changes nothing.
    answerNextBox("Close");
    settings->syncFolder()->trigger();
    EXPECT_TRUE(boxButtons.value(0).contains("Choose Folder…"));
    EXPECT_FALSE(boxButtons.value(0).contains("Stop Syncing"));
    EXPECT_TRUE(boxTexts.value(0).startsWith("Connections are kept on this machine only"));
    EXPECT_EQ(manager->syncStore(), nullptr);

    // Choosing the folder merges both lists at once and writes ours there.
    QString chosen = QString::fromStdString(folder.path().string());
    // The folder dialog is replaced so that choosing returns the temporary folder without any user
    // input.
    context->dialogs.chooseFolder = [&](QWidget*, const QString&) { return chosen; };
    answerNextBox("Choose Folder…");
    settings->syncFolder()->trigger();
    ASSERT_NE(manager->syncStore(), nullptr);
    QStringList names;
    for (const auto& c : manager->connections()) names << QString::fromStdString(c.name);
    // After the merge the other machine's connection comes first, followed by the local one.
    EXPECT_EQ(names, (QStringList{"From Elsewhere", "Local"}));
    // The shared file is read directly; a missing key gives "[]", so the count fails as zero
    // rather than throwing.
    auto shared = KeyValueFile(folder.path() / SyncStore::fileName)
                      .bytes(ConnectionManager::storageKey)
                      .value_or("[]");
    EXPECT_EQ(decodeConnectionList(shared).size(), 2u) << "this machine's list is shared";
    EXPECT_EQ(settings->syncFolder()->toolTip(), chosen);

    // The box then names the folder and offers to stop.
    answerNextBox("Stop Syncing");
    // This is the third box, index 2 (index 1 was the choosing box); now it names the folder and
    // offers to stop, and stopping clears the store and the tooltip but keeps the merged list.
    settings->syncFolder()->trigger();
    EXPECT_TRUE(boxButtons.value(2).contains("Choose Another…"));
    EXPECT_TRUE(boxButtons.value(2).contains("Stop Syncing"));
    EXPECT_TRUE(boxTexts.value(2).contains(chosen)) << boxTexts.value(2).toStdString();
    EXPECT_EQ(manager->syncStore(), nullptr);
    EXPECT_NE(settings->syncFolder()->toolTip(), chosen);
    EXPECT_EQ(manager->connections().size(), 2u) << "stopping keeps the merged list";
}

} // namespace
