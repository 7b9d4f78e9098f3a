#pragma once

#include "AppContext.h"
#include "support/Signal.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace quillhaven {

class MenuBarView;
class Notifier;
class TrayMenu;
class SettingsActions;
class SingleInstance;
class UpdaterManager;

// The application: one connection manager for the process, the tray icon with its menu, the
// panel (a popup next to the icon, or an ordinary window where there is no tray), desktop
// notifications and the single-instance socket.
class QuillhavenApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool hidden = false;      // start with the panel closed
        bool forceWindow = false; // never use the tray
        int trayWaitMs = 3000;    // how long to wait for a tray at start-up
    };

    QuillhavenApp(std::shared_ptr<AppContext> context, Options options, QObject* parent = nullptr);
    ~QuillhavenApp() override;

    // Decides between tray and window (waiting for a tray first), then shows what it should.
    void start();
    void showPanel();
    void hidePanel();
    void togglePanel();

    // Runs once per process, the first time the panel's content is shown.
    void performLaunchCheck();
    bool hasPerformedLaunchCheck() const { return hasPerformedLaunchCheck_; }
    bool usesTray() const { return tray_ != nullptr; }

    MenuBarView* menuBarView() const { return view_; }
    QWidget* panel() const { return panel_; }
    QMenu* trayMenu() const;
    SettingsActions* settings() const { return settings_; }
    Notifier* notifier() const { return notifier_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool trayHostPresent() const;
    void useTray();
    void useWindow();
    void placePanel();
    // Shows the panel once the tray has placed the icon (waiting up to triesLeft * 50 ms).
    void showPanelUnderIcon(int triesLeft = 60);
    QRect firstIconPlace_;
    void updateTrayIcon();

    std::shared_ptr<AppContext> context_;
    Options options_;
    bool hasPerformedLaunchCheck_ = false;
    UpdaterManager* updater_;
    SettingsActions* settings_;
    Notifier* notifier_;
    QWidget* panel_ = nullptr;
    MenuBarView* view_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    TrayMenu* trayMenu_ = nullptr;
};

} // namespace quillhaven
