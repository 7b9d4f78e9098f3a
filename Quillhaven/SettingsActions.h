#pragma once

#include "AppContext.h"
#include "support/Signal.h"

#include <QObject>

class QAction;
class QMenu;

namespace quillhaven {

class UpdaterManager;

// The settings the panel's gear menu and the tray's context menu both offer, as one set of
// actions so that the two always agree.
class SettingsActions : public QObject {
    Q_OBJECT
public:
    SettingsActions(std::shared_ptr<AppContext> context, UpdaterManager* updater,
                    QObject* parent = nullptr);

    QAction* reconnectOnStartup() const { return reconnect_; }
    QAction* launchAtLogin() const { return launchAtLogin_; }
    QAction* syncFolder() const { return syncFolder_; }
    QAction* checkForUpdates() const { return checkForUpdates_; }
    QAction* quit() const { return quit_; }

    // Adds the items in menu order, the divider before "Quit Quillhaven" included.
    void addTo(QMenu* menu) const;
    // Reads the launch-at-login state back from the autostart folder.
    void refresh();
    // The program the autostart entry starts.
    QString executable;

private:
    void chooseSyncFolder();
    // The folder in use as the item's tooltip.
    void showSyncFolder();

    std::shared_ptr<AppContext> context_;
    Subscription managerSubscription_;
    QAction* reconnect_;
    QAction* launchAtLogin_;
    QAction* syncFolder_;
    QAction* checkForUpdates_;
    QAction* quit_;
};

} // namespace quillhaven
