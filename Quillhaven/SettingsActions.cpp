/*
 * Builds the one set of settings actions that both menus add, and keeps each in step with its
 * source. The reconnect toggle and the sync folder tooltip follow the connection manager's change
 * signal. The launch-at-login check is read back from LaunchAtLogin after every write, and the
 * update item follows the updater's availability signal. The actions are children of this object,
 * so every menu that adds them shares their checked and enabled state.
 */
#include "SettingsActions.h"

#include "LaunchAtLogin.h"
#include "Ui.h"
#include "UpdaterManager.h"
#include "runtime/ConnectionManager.h"
#include "storage/SyncStore.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

namespace quillhaven {

SettingsActions::SettingsActions(std::shared_ptr<AppContext> context, UpdaterManager* updater,
                                 QObject* parent)
    : QObject(parent), executable(QApplication::applicationFilePath()),
      context_(std::move(context)) {
    reconnect_ = new QAction(ui::icon("view-refresh"), "Reconnect on Startup", this);
    reconnect_->setCheckable(true);
    reconnect_->setChecked(context_->manager->reconnectOnStartup());
    // The comparison stops a loop: the manager's change report below calls setChecked, which emits
    // toggled again, and without it each report would write the same setting back to the manager.
    connect(reconnect_, &QAction::toggled, this, [this](bool on) {
        if (context_->manager->reconnectOnStartup() != on)
            context_->manager->setReconnectOnStartup(on);
    });
    // Held in a member so the subscription lasts as long as this object; each manager change
    // resets the check and the folder tooltip.
    managerSubscription_ = context_->manager->changed.connect([this] {
        reconnect_->setChecked(context_->manager->reconnectOnStartup());
        showSyncFolder();
    });

    launchAtLogin_ = new QAction(ui::icon("system-reboot"), "Launch at Login", this);
    launchAtLogin_->setCheckable(true);
    launchAtLogin_->setChecked(LaunchAtLogin::isEnabled());
    // Connected to triggered rather than toggled, so only a user's click writes the autostart
    // entry; setChecked from refresh never does.
    connect(launchAtLogin_, &QAction::triggered, this, [this](bool on) {
        LaunchAtLogin::setEnabled(on, executable);
        refresh(); // a failed write leaves the toggle showing the real state
    });

    syncFolder_ = new QAction(ui::icon("folder-remote"), "Sync Folder…", this);
    showSyncFolder();
    connect(syncFolder_, &QAction::triggered, this, [this] { chooseSyncFolder(); });

    checkForUpdates_ = new QAction(ui::icon("system-software-update"), "Check for Updates…", this);
    checkForUpdates_->setEnabled(updater->canCheckForUpdates());
    connect(updater, &UpdaterManager::canCheckForUpdatesChanged, checkForUpdates_,
            &QAction::setEnabled);
    connect(checkForUpdates_, &QAction::triggered, updater, &UpdaterManager::checkForUpdates);

    quit_ = new QAction(ui::icon("application-exit"), "Quit Quillhaven", this);
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setShortcutContext(Qt::WindowShortcut);
    // Queued, so quitting starts only after the menu or shortcut that fired it has finished its
    // own handling.
    connect(quit_, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
}

void SettingsActions::addTo(QMenu* menu) const {
    menu->addAction(reconnect_);
    menu->addAction(launchAtLogin_);
    menu->addAction(syncFolder_);
    menu->addAction(checkForUpdates_);
    menu->addSeparator();
    menu->addAction(quit_);
}

// Signals are blocked so that setting the check from the read-back state reaches no toggled
// handler.
void SettingsActions::refresh() {
    QSignalBlocker block(launchAtLogin_);
    launchAtLogin_->setChecked(LaunchAtLogin::isEnabled());
}

void SettingsActions::showSyncFolder() {
    auto folder = context_->manager->syncFolder();
    syncFolder_->setToolTip(folder ? QString::fromStdString(folder->string()) : QString());
}

void SettingsActions::chooseSyncFolder() {
    auto folder = context_->manager->syncFolder();
    QString current = folder ? QString::fromStdString(folder->string()) : QString();
    QWidget* parent = QApplication::activeWindow();
    QMessageBox box(QMessageBox::NoIcon, "Sync Folder", "Sync Folder", QMessageBox::NoButton,
                    parent);
    box.setInformativeText(
        current.isEmpty()
            ? "Connections are kept on this machine only. Choose a folder that Syncthing, "
              "Nextcloud or a similar tool keeps in step to share them with your other machines."
            : "Connections are shared through:\n" + current);
    auto* choose = box.addButton(current.isEmpty() ? "Choose Folder…" : "Choose Another…",
                                 QMessageBox::AcceptRole);
    // Stop Syncing is offered only while a folder is in use, so stop stays null otherwise and the
    // comparison below cannot match it.
    QPushButton* stop =
        current.isEmpty() ? nullptr : box.addButton("Stop Syncing", QMessageBox::DestructiveRole);
    box.addButton("Close", QMessageBox::RejectRole);
    box.exec();
    if (box.clickedButton() == choose) {
        // An empty answer from the folder chooser leaves the setting unchanged.
        QString folder = context_->dialogs.chooseFolder(parent, current);
        if (!folder.isEmpty()) context_->manager->setSyncFolder(folder.toStdString());
    } else if (stop && box.clickedButton() == stop) {
        context_->manager->setSyncFolder(std::nullopt);
    }
    // Stopping changes no connection, so the list's change report may not come.
    showSyncFolder();
}

} // namespace quillhaven
