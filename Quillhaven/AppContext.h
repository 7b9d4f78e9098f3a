#pragma once

#include <QCoreApplication>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace quillhaven {

class ConnectionManager;

// The questions the panel asks the user through the desktop's own dialogs. Tests answer
// them without a window; `standard()` shows the real ones.
struct Dialogs {
    // true = the user confirmed.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirmDelete;
    // The chosen file, or empty when cancelled.
    std::function<QString(QWidget* parent)> chooseKeyFile;
    // The typed passphrase, or nothing when cancelled. `informative` is the line shown under
    // the title (it changes after a wrong passphrase).
    std::function<std::optional<QString>(QWidget* parent, const QString& informative)>
        askPassphrase;
    // The chosen folder, or empty when cancelled.
    std::function<QString(QWidget* parent, const QString& start)> chooseFolder;
    // true = save a connection that has no passing test (`text` says why it is asked).
    std::function<bool(QWidget* parent, const QString& text)> confirmSaveUntested;

    static Dialogs standard();
};

// What every view of the panel shares.
struct AppContext {
    std::shared_ptr<ConnectionManager> manager;
    Dialogs dialogs = Dialogs::standard();
    // The program that removes a key's passphrase.
    QString sshKeygen = QStringLiteral("ssh-keygen");
};

// Runs `work` on a thread of its own and hands its result to `done` on the GUI thread,
// unless `receiver` is gone by then. Keyring calls, connection tests and other blocking
// work go through here so the panel never freezes.
template <class T, class Work, class Done>
void runInBackground(QObject* receiver, Work work, Done done) {
    QPointer<QObject> guard(receiver);
    std::thread([guard, work = std::move(work), done = std::move(done)]() mutable {
        T result = work();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done = std::move(done), result = std::move(result)]() mutable {
                if (guard) done(std::move(result));
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace quillhaven
