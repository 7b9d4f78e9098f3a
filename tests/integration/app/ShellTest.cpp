// The application shell: the launch sequence, the window used without a tray, the single
// instance, launch at login and the settings menu.

#include "AppTestSupport.h"
#include "LaunchAtLogin.h"
#include "QuillhavenApp.h"
#include "SingleInstance.h"

#include <QFile>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <fstream>
#include <future>

using namespace quillhaven;
using apptest::waitUntil;

namespace {

class ShellTest : public apptest::PanelTest {};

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
    manager->saveActiveConnections(); // what quitting does
    manager->stopAll();

    launch(); // the next start
    backendsMade = 0;
    QuillhavenApp app(context, {.hidden = false, .forceWindow = true, .trayWaitMs = 0});
    app.start();
    EXPECT_FALSE(app.usesTray());
    ASSERT_TRUE(app.panel()->isVisible()) << "without a tray the panel is an ordinary window";
    ASSERT_TRUE(waitUntil([&] {
        return manager->stateForConnection(a.id)->status() == ConnectionStatus::connected &&
               manager->stateForConnection(b.id)->status() == ConnectionStatus::connected;
    }));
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
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    QuillhavenApp app(context, {.hidden = true, .forceWindow = false, .trayWaitMs = 300});
    app.start();
    EXPECT_FALSE(app.usesTray());
    EXPECT_TRUE(app.panel()->isVisible());
    EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
    EXPECT_EQ(app.panel()->windowTitle(), "Quillhaven");
    EXPECT_EQ(app.panel()->width(), MenuBarView::panelWidth);
}

TEST_F(ShellTest, ASecondStartAsksTheFirstToShowItsPanel) {
    SingleInstance first;
    ASSERT_TRUE(first.listen());
    QFileInfo socket(SingleInstance::socketPath());
    EXPECT_EQ(QFileInfo(socket.absolutePath()).permissions() &
                  (QFile::ReadOther | QFile::ReadGroup),
              QFile::Permissions());
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    auto second =
        std::async(std::launch::async, [] { return SingleInstance::askRunningInstanceToShow(); });
    ASSERT_TRUE(waitUntil([&] {
        return second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }));
    EXPECT_TRUE(second.get());
    EXPECT_EQ(shown.count(), 1);
}

TEST_F(ShellTest, NoInstanceRunningMeansTheSecondStartCarriesOn) {
    EXPECT_FALSE(SingleInstance::askRunningInstanceToShow());
}

TEST_F(ShellTest, LaunchAtLoginWritesTheAutostartEntryAndShowsTheRealState) {
    QAction* toggle = settings->launchAtLogin();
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
    toggle->trigger();
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(QFile::exists(LaunchAtLogin::autostartFile()));

    // A folder that cannot be written: the toggle stays off.
    QString autostart = QFileInfo(LaunchAtLogin::autostartFile()).absolutePath();
    QDir().rmdir(autostart);
    std::ofstream(autostart.toStdString()) << "not a folder";
    toggle->trigger();
    EXPECT_FALSE(toggle->isChecked());
    QFile::remove(autostart);
}

TEST_F(ShellTest, SettingsMenuHasItsItemsInOrder) {
    QMenu menu;
    settings->addTo(&menu);
    EXPECT_EQ(apptest::actionTexts(&menu),
              (QStringList{"Reconnect on Startup", "Launch at Login", "Sync Folder…",
                           "Check for Updates…", "—", "Quit Quillhaven"}));
    EXPECT_FALSE(settings->checkForUpdates()->isEnabled());
    EXPECT_EQ(settings->quit()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    settings->reconnectOnStartup()->trigger();
    EXPECT_TRUE(manager->reconnectOnStartup());
    manager->setReconnectOnStartup(false);
    EXPECT_FALSE(settings->reconnectOnStartup()->isChecked());
}

} // namespace
