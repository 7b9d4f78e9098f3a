/*
 * Builds the harness the panel tests share: a fixture that assembles a connection manager over a
 * defaults file in a temporary directory, then wraps it in an application context whose dialog
 * hooks record each question and return answers the test sets beforehand. The menu-bar view is
 * created lazily on first use. The event-loop helpers let a test wait for queued work on the GUI
 * thread, and the record builders make SSH and Fly connections with fresh ids. A test sets the
 * answer fields before the action that asks, and reads the recorded lists afterwards. Calling
 * launch() again rebuilds the manager over the same defaults file and drops the view, so the next
 * panel() call shows what that file now holds.
 */
#pragma once

// A panel over a real connection manager with its own defaults file: backends are SQLite
// databases in this process, secrets go to the private keyring of the test session, and
// the desktop's dialogs are answered by the test.

#include "AppContext.h"
#include "InProcessSQLiteBackend.h"
#include "MenuBarView.h"
#include "QtMainQueue.h"
#include "SettingsActions.h"
#include "TestSupport.h"
#include "UpdaterManager.h"
#include "runtime/ConnectionManager.h"
#include "storage/SyncStore.h"
#include "storage/UserDefaults.h"
#include "support/UUID.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>

namespace apptest {

// Serves the GUI event loop until `done` holds or the time is up; answers done().
inline bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    // Each pass serves pending events for at most 20 ms and then sleeps 5 ms, so `done` is polled
    // about every 25 ms. The deadline is checked before serving, so a predicate still false after
    // `ms` gets no extra pass.
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// A predicate that never holds turns waitUntil into a timed pump: events are served for about `ms`
// milliseconds and the false result is dropped.
inline void serve(int ms) {
    waitUntil([] { return false; }, ms);
}

// Compares the whole action text exactly and answers the first match in menu order, or nullptr
// when no action matches.
inline QAction* actionNamed(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

inline QStringList actionTexts(QMenu* menu) {
    QStringList texts;
    // Separators have no text, so each one is listed as a dash, which keeps positions visible when
    // a test compares the layout of a whole menu.
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "—" : a->text());
    return texts;
}

// Every call makes a new id, so two records with the same name are still distinct connections; the
// database path is derived from the name, e.g. Orders gives /srv/Orders.db.
inline quillhaven::Connection sshRecord(const std::string& name, std::uint16_t port) {
    quillhaven::Connection c;
    c.id = quillhaven::uuid::make();
    c.name = name;
    c.type = quillhaven::ConnectionType::ssh;
    c.dbPath = "/srv/" + name + ".db";
    c.localPort = port;
    c.sshHostname = "db.example.com";
    c.sshUsername = "deploy";
    c.sshAuthMethod = quillhaven::SSHAuthMethod::password;
    return c;
}

// Fly-typed counterpart of sshRecord; flyRecord("Analytics", 5434) yields flyApp app-Analytics and
// dbPath /data/Analytics.db, values the editor tests check.
inline quillhaven::Connection flyRecord(const std::string& name, std::uint16_t port) {
    quillhaven::Connection c;
    c.id = quillhaven::uuid::make();
    c.name = name;
    c.type = quillhaven::ConnectionType::fly;
    c.dbPath = "/data/" + name + ".db";
    c.localPort = port;
    c.flyApp = "app-" + name;
    return c;
}

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override { launch(); }
    // The view goes before the context and the context before the manager, so no widget built over
    // the context outlives what it points to.
    void TearDown() override {
        view.reset();
        context.reset();
        manager.reset();
    }

    // A new process on the same machine: a fresh manager over the same defaults file.
    void launch() {
        // The view was built over the previous context, so it is dropped here and panel() builds a
        // new one over the context created below.
        view.reset();
        manager.reset();
        quillhaven::ConnectionManager::Options options;
        options.mainQueue = queue;
        options.defaults = std::make_shared<quillhaven::UserDefaults>(dir / "defaults.json");
        options.discoverSyncStore = false;
        if (withSyncFolder) options.syncStore = quillhaven::SyncStore::open(dir / "Sync", queue);
        // Every backend the manager asks for is an in-process SQLite one, whatever the connection;
        // backendsMade counts these requests so a test can tell whether an action created a
        // backend.
        options.backendFactory = [this](const quillhaven::Connection&) {
            ++backendsMade;
            return std::make_shared<testsupport::InProcessSQLiteBackend>();
        };
        manager = quillhaven::ConnectionManager::create(std::move(options));
        context = std::make_shared<quillhaven::AppContext>();
        context->manager = manager;
        // Each confirmation is logged as title|text, e.g. Delete Connection|Delete it?, and
        // answered with confirmAnswer as it stands at the moment of asking.
        context->dialogs.confirmDelete = [this](QWidget*, const QString& title,
                                                const QString& text) {
            confirmations << title + "|" + text;
            return confirmAnswer;
        };
        context->dialogs.chooseKeyFile = [this](QWidget*) { return keyFileAnswer; };
        // Queued answers are used in order, one per prompt. When the list is empty the prompt
        // returns nullopt, which the form treats as cancelled, so an empty list cancels at the
        // first prompt.
        context->dialogs.askPassphrase =
            [this](QWidget*, const QString& informative) -> std::optional<QString> {
            prompts << informative;
            if (passphraseAnswers.isEmpty()) return std::nullopt;
            return passphraseAnswers.takeFirst();
        };
        // Folder choices always come back empty.
        context->dialogs.chooseFolder = [](QWidget*, const QString&) { return QString(); };
        context->dialogs.confirmSaveUntested = [this](QWidget*, const QString& text) {
            saveQuestions << text;
            return saveUntestedAnswer;
        };
        // Built last, over the finished context, and rebuilt on every launch.
        settings = std::make_unique<quillhaven::SettingsActions>(context, &updater);
    }

    // Created on first use and kept until launch() or TearDown, so repeated calls within a test
    // share one shown view.
    quillhaven::MenuBarView& panel() {
        if (!view) {
            view = std::make_unique<quillhaven::MenuBarView>(context, settings.get());
            view->show();
        }
        return *view;
    }

    // Searches only the current page widget by object name, so the page must be chosen first; a
    // name that is not found gives nullptr.
    template <class T> T* find(const char* name) {
        return panel().pageWidget()->findChild<T*>(name);
    }

    testsupport::TempDir dir;
    std::shared_ptr<quillhaven::QtMainQueue> queue = quillhaven::QtMainQueue::create();
    std::shared_ptr<quillhaven::ConnectionManager> manager;
    std::shared_ptr<quillhaven::AppContext> context;
    quillhaven::UpdaterManager updater;
    std::unique_ptr<quillhaven::SettingsActions> settings;
    std::unique_ptr<quillhaven::MenuBarView> view;
    bool withSyncFolder = false; // set, then launch(): a synced folder at dir/Sync
    int backendsMade = 0;
    QStringList confirmations;
    bool confirmAnswer = true;
    QStringList saveQuestions;
    bool saveUntestedAnswer = true;
    QString keyFileAnswer;
    QStringList prompts;
    QStringList passphraseAnswers;
};

} // namespace apptest
