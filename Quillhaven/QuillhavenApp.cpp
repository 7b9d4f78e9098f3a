#include "QuillhavenApp.h"

#include "MenuBarView.h"
#include "Notifier.h"
#include "SettingsActions.h"
#include "TrayMenu.h"
#include "Ui.h"
#include "UpdaterManager.h"
#include "runtime/ConnectionManager.h"

#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <string>
#include <xcb/xcb.h>

namespace quillhaven {

namespace {

// An XEmbed tray host owns the selection _NET_SYSTEM_TRAY_S<screen> of the X display. Asked
// of the X server directly, so that a host is seen as soon as it is up.
bool xembedTrayHostPresent() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return false;
    xcb_connection_t* connection = x11->connection();
    int screen = 0;
    char* host = nullptr;
    int display = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen)) std::free(host);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    if (!atom) return false;
    xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) return false; // no tray has ever existed on this display
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

// The panel's window: closes on Escape, and in tray mode when it loses focus to anything
// but its own dialogs and menus.
class PanelWindow : public QWidget {
public:
    PanelWindow(bool popup) : popup_(popup) {
        if (popup) {
            bool wayland = QGuiApplication::platformName().startsWith("wayland");
            // Wayland lets no client place a window: a frameless dialog is what it allows.
            setWindowFlags((wayland ? Qt::Dialog : Qt::Tool) | Qt::FramelessWindowHint |
                           Qt::WindowStaysOnTopHint);
        }
        setWindowTitle("Quillhaven");
        setWindowIcon(QIcon::fromTheme("quillhaven", QIcon(":/icons/quillhaven.svg")));
        setObjectName("panel");
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && popup_) {
            hide();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    bool event(QEvent* event) override {
        if (popup_ && event->type() == QEvent::WindowDeactivate)
            QTimer::singleShot(0, this, [this] {
                QWidget* active = QApplication::activeWindow();
                bool ours = active && (active == this || active->parentWidget());
                if (!ours && !QApplication::activeModalWidget() &&
                    !QApplication::activePopupWidget())
                    hide();
            });
        return QWidget::event(event);
    }

private:
    bool popup_;
};

} // namespace

QuillhavenApp::QuillhavenApp(std::shared_ptr<AppContext> context, Options options, QObject* parent)
    : QObject(parent), context_(std::move(context)), options_(options),
      updater_(new UpdaterManager(this)), settings_(new SettingsActions(context_, updater_, this)),
      notifier_(new Notifier(context_->manager, this)) {
    // Quitting only records what runs; the listeners and shells end with the process.
    std::weak_ptr<ConnectionManager> manager = context_->manager;
    connect(qApp, &QCoreApplication::aboutToQuit, this, [manager] {
        if (auto m = manager.lock()) m->saveActiveConnections();
    });
    connect(notifier_, &Notifier::activated, this, [this](const QString& id) {
        for (const auto& c : context_->manager->connections())
            if (c.id == id.toStdString()) {
                showPanel();
                view_->setCurrentPage(MenuBarPage::connectionInfo(c));
            }
    });
}

QuillhavenApp::~QuillhavenApp() {
    delete panel_;
}

bool QuillhavenApp::trayHostPresent() const {
    // Asked on the bus first: Qt settles on its tray kind at its first question, and a
    // StatusNotifierItem host that comes up later would never be used.
    QDBusInterface watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", QDBusConnection::sessionBus());
    if (watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool())
        return true;
    return xembedTrayHostPresent();
}

void QuillhavenApp::start() {
    if (!options_.forceWindow) {
        QElapsedTimer waited;
        waited.start();
        while (!trayHostPresent() && waited.elapsed() < options_.trayWaitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(200);
        }
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            useTray();
            return;
        }
    }
    useWindow();
}

void QuillhavenApp::useWindow() {
    panel_ = new PanelWindow(false);
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    // An ordinary window: the user may make it larger than the panel; never smaller.
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    view_ = new MenuBarView(context_, settings_, panel_);
    view_->setResizable(true);
    ui::setKeepsUserSize(panel_);
    view_->onAppear = [this] { performLaunchCheck(); };
    layout->addWidget(view_);
    // Without a tray the window is the application: closing it quits.
    QApplication::setQuitOnLastWindowClosed(true);
    panel_->setAttribute(Qt::WA_QuitOnClose, true);
    performLaunchCheck();
    panel_->show(); // without a tray nothing else could open it, so --hidden does not apply
}

void QuillhavenApp::useTray() {
    QApplication::setQuitOnLastWindowClosed(false);
    panel_ = new PanelWindow(true);
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new MenuBarView(context_, settings_, panel_);
    view_->onAppear = [this] { performLaunchCheck(); };
    layout->addWidget(view_);
    connect(view_, &MenuBarView::pageChanged, this, [this] { placePanel(); });

    tray_ = new QSystemTrayIcon(this);
    trayMenu_ = new TrayMenu(
        context_, settings_, [this] { showPanel(); }, this);
    tray_->setContextMenu(trayMenu_->menu());
    tray_->setToolTip("Quillhaven");
    updateTrayIcon();
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) togglePanel();
    });
    qApp->installEventFilter(this); // a new colour scheme may need the other tray glyph
    notifier_->setTrayIcon(tray_);
    tray_->show();
    // The connections come back at start-up, not at the first opening of the panel.
    performLaunchCheck();
    if (!options_.hidden) showPanelUnderIcon();
}

void QuillhavenApp::showPanelUnderIcon(int triesLeft) {
    // The icon reports a place before the tray host has taken it in (an XEmbed icon sits at
    // the screen's corner until it is embedded): the panel waits until the place changes,
    // or stays the same for a second, so it opens under the icon rather than at the corner.
    QRect icon = tray_ ? tray_->geometry() : QRect();
    if (tray_ && triesLeft > 0) {
        if (!icon.isValid() || (icon == firstIconPlace_ && triesLeft > 40) ||
            !firstIconPlace_.isValid()) {
            if (icon.isValid() && !firstIconPlace_.isValid()) firstIconPlace_ = icon;
            QTimer::singleShot(50, this, [this, triesLeft] { showPanelUnderIcon(triesLeft - 1); });
            return;
        }
    }
    showPanel();
    // A tray that moves the icon once more soon after (a panel laid out anew) takes the
    // panel along.
    for (int ms : {250, 750, 1500, 3000})
        QTimer::singleShot(ms, this, [this, icon] {
            if (panel_ && panel_->isVisible() && tray_ && tray_->geometry() != icon) placePanel();
        });
}

QMenu* QuillhavenApp::trayMenu() const {
    return trayMenu_ ? trayMenu_->menu() : nullptr;
}

bool QuillhavenApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) updateTrayIcon();
    return QObject::eventFilter(watched, event);
}

void QuillhavenApp::updateTrayIcon() {
    if (!tray_) return;
    // A light glyph on a dark panel, a dark one on a light panel.
    bool darkPanel = QApplication::palette().color(QPalette::Window).lightness() < 128;
    QString scheme = qEnvironmentVariable("QUILLHAVEN_TRAY_SCHEME");
    if (scheme == "dark") darkPanel = true;
    if (scheme == "light") darkPanel = false;
    tray_->setIcon(QIcon(darkPanel ? ":/icons/quillhaven-tray-light.svg"
                                   : ":/icons/quillhaven-tray-dark.svg"));
}

void QuillhavenApp::placePanel() {
    if (!panel_ || !tray_) return;
    panel_->adjustSize();
    QRect icon = tray_->geometry();
    QPoint anchor = icon.isValid() ? icon.center() : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) screen = QGuiApplication::primaryScreen();
    QRect area = screen->availableGeometry();
    QSize size = panel_->size();
    int x = anchor.x() - size.width() / 2;
    // Below an icon in the top half of the screen, above one in the bottom half.
    int y = anchor.y() < area.center().y() ? (icon.isValid() ? icon.bottom() + 4 : anchor.y() + 4)
                                           : (icon.isValid() ? icon.top() - 4 - size.height()
                                                             : anchor.y() - 4 - size.height());
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width() + 1));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height() + 1));
    panel_->move(x, y);
}

void QuillhavenApp::showPanel() {
    if (!panel_) return;
    placePanel();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void QuillhavenApp::hidePanel() {
    if (panel_ && tray_) panel_->hide();
}

void QuillhavenApp::togglePanel() {
    if (panel_ && panel_->isVisible() && tray_)
        hidePanel();
    else
        showPanel();
}

void QuillhavenApp::performLaunchCheck() {
    if (hasPerformedLaunchCheck_) return;
    hasPerformedLaunchCheck_ = true;
    context_->manager->reconnectPreviouslyActive();
}

} // namespace quillhaven
