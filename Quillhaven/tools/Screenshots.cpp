// Renders every page of the panel in a light and a dark palette to PNG files, for review:
//   quillhaven-screenshots OUTDIR          (run with QT_QPA_PLATFORM=offscreen)
//   quillhaven-screenshots --icons OUTDIR  (the application icon as hicolor PNG sizes)

#include "AddConnectionView.h"
#include "AppContext.h"
#include "ConnectionInfoView.h"
#include "MenuBarView.h"
#include "QtMainQueue.h"
#include "SettingsActions.h"
#include "UpdaterManager.h"
#include "runtime/ConnectionManager.h"
#include "storage/SyncStore.h"
#include "storage/UserDefaults.h"
#include "support/UUID.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>

using namespace quillhaven;

namespace {

// A fixed dark palette, so the dark shots do not depend on the desktop theme; the Text, ButtonText
// and WindowText roles of the disabled group are all given one grey, so greyed controls look
// alike.
QPalette darkPalette() {
    QPalette p;
    QColor window(0x2b, 0x2b, 0x2e), base(0x1f, 0x1f, 0x22), text(0xe8, 0xe8, 0xea);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x2f, 0x7c, 0xf6));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Mid, QColor(0x48, 0x48, 0x4c));
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x90));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7a, 0x7a, 0x80));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7a, 0x7a, 0x80));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7a, 0x7a, 0x80));
    return p;
}

// Starts from Fusion's standard palette, the same style that main sets, and changes only the
// window and base backgrounds, the border colour and the highlight.
QPalette lightPalette() {
    QPalette p = QStyleFactory::create("Fusion")->standardPalette();
    p.setColor(QPalette::Window, QColor(0xf4, 0xf4, 0xf5));
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Mid, QColor(0xd4, 0xd4, 0xd8));
    p.setColor(QPalette::Highlight, QColor(0x2f, 0x7c, 0xf6));
    return p;
}

// Spins the event loop for at least ms milliseconds so fades, timers and queued signals finish
// before a grab: each pass handles events for up to 20 ms and then sleeps 10 ms.
void settle(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

// Each call makes a new id; a fly record gets an app and a path, any other type gets an SSH host
// on port 22 with key authentication, which is why Staging switches to a password afterwards.
Connection record(const QString& name, ConnectionType type, std::uint16_t port) {
    Connection c;
    c.id = uuid::make();
    c.name = name.toStdString();
    c.type = type;
    c.localPort = port;
    if (type == ConnectionType::fly) {
        c.flyApp = "orders-prod";
        c.dbPath = "/data/orders.db";
    } else {
        c.sshHostname = "db1.internal.example.com";
        c.sshPort = 22;
        c.sshUsername = "deploy";
        c.sshAuthMethod = SSHAuthMethod::key;
        c.sshKeyDisplayPath = "/home/ada/.ssh/id_ed25519";
        c.dbPath = "/srv/app/production.sqlite3";
    }
    return c;
}

// What every shot shares: the file name joins page and palette, so "list-four" in the dark pass is
// written as OUTDIR/list-four-dark.png; settings is borrowed and owned by the application.
struct Shooter {
    QString folder;
    QString palette;
    std::shared_ptr<AppContext> context;
    SettingsActions* settings;

    // `prepare` runs once the page is laid out (to scroll, for instance).
    void save(QWidget* page, const QString& name, const std::function<void()>& prepare = {}) {
        // The page is shown and sized before the wait so that the grab sees its real layout.
        page->show();
        page->adjustSize();
        settle(400); // the page fade and the layout
        if (prepare) {
            prepare();
            settle(100);
        }
        QString file = QDir(folder).filePath(name + "-" + palette + ".png");
        // A file that cannot be written is reported on stderr, but the run goes on and still exits
        // with 0.
        if (!page->grab().save(file))
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        else
            std::printf("%s\n", qPrintable(file));
    }
};

// Renders the bundled SVG into OUTDIR/SIZE/quillhaven.png for each listed size, so 48 gives
// OUTDIR/48/quillhaven.png; each image starts transparent, and the result of save is not checked.
int renderIcons(const QString& folder) {
    QSvgRenderer renderer(QStringLiteral(":/icons/quillhaven.svg"));
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        QDir().mkpath(QDir(folder).filePath(QString::number(size)));
        image.save(QDir(folder).filePath(QStringLiteral("%1/quillhaven.png").arg(size)));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = app.arguments();
    // Exactly two arguments after the program name select icon mode when the first is --icons; any
    // count other than one argument prints the usage and exits with 2.
    if (args.size() == 3 && args[1] == "--icons") return renderIcons(args[2]);
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: quillhaven-screenshots OUTDIR | --icons OUTDIR\n");
        return 2;
    }
    QDir().mkpath(args[1]);
    // Fusion gives the same widget look whatever desktop runs the tool.
    QApplication::setStyle(QStyleFactory::create("Fusion"));

    // Nothing of the user's own: a private defaults file and no keyring writes.
    QTemporaryDir scratch;
    // Every store lives under the scratch folder, which QTemporaryDir removes when main returns;
    // deleteCredentials does nothing, and loadListenPassword always answers with no password.
    ConnectionManager::Options options;
    options.mainQueue = QtMainQueue::create();
    options.defaults =
        std::make_shared<UserDefaults>(scratch.filePath("defaults.json").toStdString());
    // Discovery is off, so the only synced folder is the one opened below, on the manager's own
    // main queue.
    options.discoverSyncStore = false;
    // A synced folder of its own, so that a change "made on another machine" can arrive.
    const std::filesystem::path syncFolder = scratch.filePath("Sync").toStdString();
    options.syncStore = SyncStore::open(syncFolder, options.mainQueue);
    options.deleteCredentials = [](const std::string&) {};
    options.loadListenPassword = [](const std::string&) { return std::optional<std::string>(); };
    auto context = std::make_shared<AppContext>();
    context->manager = ConnectionManager::create(std::move(options));
    auto* updater = new UpdaterManager(&app);
    auto* settings = new SettingsActions(context, updater, &app);

    // The light and dark passes run the same steps; the list is emptied first so that each pass
    // starts from the empty page, and each view lives in its own block so it is destroyed before
    // the next state is set up.
    for (const QString& paletteName : {QStringLiteral("light"), QStringLiteral("dark")}) {
        QApplication::setPalette(paletteName == "dark" ? darkPalette() : lightPalette());
        context->manager->setConnections({});
        Shooter shoot{args[1], paletteName, context, settings};

        {
            MenuBarView view(context, settings);
            shoot.save(&view, "list-empty");
        }

        auto orders = record("Orders", ConnectionType::ssh, 5433);
        auto analytics = record("Analytics (read replica)", ConnectionType::fly, 5434);
        analytics.readOnly = true;
        auto staging = record("Staging", ConnectionType::ssh, 5435);
        staging.sshAuthMethod = SSHAuthMethod::password;
        auto legacy = record("Legacy CRM with a rather long name", ConnectionType::fly, 15432);
        context->manager->setConnections({orders, analytics, staging, legacy});
        auto& m = *context->manager;
        // Every connection is put into one known state (stopped, no error, no clients, no queries)
        // before any view reads it.
        for (const auto& c : m.connections()) {
            auto s = m.stateForConnection(c.id);
            s->setStatus(ConnectionStatus::stopped);
            s->setErrorMessage(std::nullopt);
            s->setConnectedClients(0);
            s->setQueryCount(0);
        }
        {
            MenuBarView view(context, settings);
            // The statuses change while the view exists, so the shot shows how the list takes
            // those changes.
            m.stateForConnection(orders.id)->setStatus(ConnectionStatus::connected);
            m.stateForConnection(analytics.id)->setStatus(ConnectionStatus::connecting);
            auto failed = m.stateForConnection(legacy.id);
            failed->setErrorMessage(
                "SSH connection failed: Connection refused (db1.internal.example.com:22)");
            // The message is set before the status, so the error is already there when the status
            // turns to error.
            failed->setStatus(ConnectionStatus::error);
            shoot.save(&view, "list-four");
        }
        {
            auto s = m.stateForConnection(orders.id);
            s->setConnectedClients(2);
            s->setQueryCount(1287);
            // Twelve seconds in the past, so the info page shows a write held for about twelve
            // seconds.
            s->setWriteHeldSince(std::chrono::steady_clock::now() - std::chrono::seconds(12));
            MenuBarView view(context, settings);
            s->setRemoteShell(ShellReport{"/usr/local/bin/sqlite3", "3.45.1", true, {}});
            view.setCurrentPage(MenuBarPage::connectionInfo(orders));
            shoot.save(&view, "info-ssh-running");
            // The hold is cleared and the shell report replaced on the same view; setCurrentPage
            // is called again so the info page is built from the new report.
            s->setWriteHeldSince(std::nullopt);
            // An old sqlite3 on a server whose folder takes no journal.
            s->setRemoteShell(ShellReport{
                "/usr/bin/sqlite3",
                "3.31.1",
                false,
                {"sqlite3 3.31.1 has no -safe (it needs 3.37 or later): statements are guarded "
                 "only by Quillhaven's own checks",
                 "the folder /srv is not writable by deploy, so SQLite cannot write its journal"}});
            view.setCurrentPage(MenuBarPage::connectionInfo(orders));
            shoot.save(&view, "info-ssh-old-shell");
            auto f = m.stateForConnection(legacy.id);
            // Legacy is still in the error state set for the list shot, so its info page shows
            // that failure.
            view.setCurrentPage(MenuBarPage::connectionInfo(legacy));
            shoot.save(&view, "info-error");
        }
        {
            // The server of Staging went away; it is tried again until it answers.
            auto s = m.stateForConnection(staging.id);
            // The message is composed like the manager's own, connectionLostMessage, then the
            // cause, then reconnectingSuffix, so the pages show what a real lost connection shows.
            s->setErrorMessage(std::string(ConnectionManager::connectionLostMessage) +
                               " SSH connection failed: Connection refused. " +
                               ConnectionManager::reconnectingSuffix);
            s->setStatus(ConnectionStatus::reconnecting);
            MenuBarView view(context, settings);
            shoot.save(&view, "list-reconnecting");
            view.setCurrentPage(MenuBarPage::connectionInfo(staging));
            shoot.save(&view, "info-reconnecting");
            // Staging goes back to stopped with no error so the following blocks start clean.
            s->setStatus(ConnectionStatus::stopped);
            s->setErrorMessage(std::nullopt);
        }
        {
            // Another machine moved Staging to a new host and port, and lifted read-only.
            auto moved = staging;
            moved.sshHostname = "203.0.113.7";
            moved.sshPort = 2222;
            moved.sshUsername = "root";
            // The changed list goes into the synced folder's key-value file as if another machine
            // had saved it, and the manager then sees it as a change to Staging.
            std::vector<Connection> shared = m.connections();
            for (auto& c : shared)
                if (c.id == staging.id) c = moved;
            KeyValueFile(syncFolder / SyncStore::fileName)
                .setBytes(ConnectionManager::storageKey, encodeConnectionList(shared));
            QElapsedTimer waited;
            waited.start();
            while (!m.heldChange(staging.id) && waited.elapsed() < 5000) settle(50);
            MenuBarView view(context, settings);
            shoot.save(&view, "list-held-change");
            view.setCurrentPage(MenuBarPage::connectionInfo(staging));
            shoot.save(&view, "info-held-change");
            // Rejecting the held change leaves Staging as it was for the rest of the pass.
            m.rejectHeldChange(staging.id);
        }
        {
            MenuBarView view(context, settings);
            view.setCurrentPage(MenuBarPage::addConnection());
            // findChild looks fields up by object name, and a field that is not found is skipped,
            // so a renamed field only leaves that box blank.
            auto* form = qobject_cast<AddConnectionView*>(view.pageWidget());
            auto set = [&](const char* name, const QString& text) {
                if (auto* e = form->findChild<QLineEdit*>(name)) e->setText(text);
            };
            set("name", "Inventory");
            set("sshHostname", "127.0.0.1");
            set("sshPort", "1");
            set("sshUsername", "deploy");
            set("sshPassword", "secret");
            set("dbPath", "/srv/inventory.db");
            // The test runs asynchronously: this local loop ends on testFinished or after 60
            // seconds, whichever comes first, and the shot is taken either way.
            QEventLoop wait;
            QObject::connect(form, &AddConnectionView::testFinished, &wait, &QEventLoop::quit);
            QTimer::singleShot(60000, &wait, &QEventLoop::quit);
            form->runConnectionTest();
            wait.exec();
            shoot.save(&view, "add-failed-test");
        }
        {
            MenuBarView view(context, settings);
            view.setCurrentPage(MenuBarPage::editConnection(analytics));
            shoot.save(&view, "edit-fly");
        }
        {
            // The Advanced section of a tuned connection, one value out of range.
            auto tuned = analytics;
            tuned.poolSize = 2;
            tuned.statementTimeoutSeconds = 120;
            tuned.idleInTransactionTimeoutSeconds = 0;
            context->manager->updateConnection(tuned); // the editor reads the saved record
            MenuBarView view(context, settings);
            view.setCurrentPage(MenuBarPage::editConnection(tuned));
            auto* form = qobject_cast<AddConnectionView*>(view.pageWidget());
            // Only this field is typed in after the form has loaded the saved record, so it alone
            // differs from the stored values.
            if (auto* busy = form->findChild<QLineEdit*>("busyTimeout")) busy->setText("9000");
            // The scroll to the bottom runs after the layout has settled, because the maximum of
            // the scroll bar is known only then.
            shoot.save(&view, "edit-advanced", [form] {
                if (auto* scroll = form->findChild<QScrollArea*>())
                    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            });
        }
    }
    // Always 0, even when some files could not be written.
    return 0;
}
