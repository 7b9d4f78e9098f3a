/*
 * Keeps launch at login in an XDG autostart desktop entry under paths::configHome(). isEnabled
 * reads the file back, and setEnabled either writes a fresh entry atomically or deletes it.
 */
#include "LaunchAtLogin.h"

#include "support/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

namespace quillhaven::LaunchAtLogin {

QString autostartFile() {
    return QString::fromStdString(
        (paths::configHome() / "autostart" / "quillhaven.desktop").string());
}

bool isEnabled() {
    QFile file(autostartFile());
    if (!file.open(QIODevice::ReadOnly)) return false;
    // An entry the user switched off in the desktop's own settings counts as off.
    const QByteArray content = file.readAll();
    for (const QByteArray& line : content.split('\n')) {
        QByteArray l = line.trimmed();
        // Lines are compared after trimming, as exact key=value text.
        if (l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

// Exec values quote arguments that hold reserved characters.
static QString execQuoted(const QString& program) {
    // Any reserved character makes the whole program path double-quoted, for example "/opt/my
    // app/quillhaven". Backslashes are doubled twice, becoming four, and ", ` and $ get an escaped
    // backslash, because quoted Exec arguments are escaped once more by the desktop file's general
    // string escaping.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needs = false;
    for (QChar c : program)
        if (reserved.contains(c)) needs = true;
    if (!needs) return program;
    QString quoted = program;
    quoted.replace("\\", "\\\\\\\\")
        .replace("\"", "\\\\\"")
        .replace("`", "\\\\`")
        .replace("$", "\\\\$");
    return "\"" + quoted + "\"";
}

bool setEnabled(bool on, const QString& executable) {
    const QString path = autostartFile();
    // Turning off succeeds when the entry is already absent.
    if (!on) return !QFileInfo::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves the previous entry in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // The fresh entry carries no Hidden line and sets the GNOME flag to true, so isEnabled reads
    // it back as on.
    QString entry = QStringLiteral("[Desktop Entry]\n"
                                   "Type=Application\n"
                                   "Name=Quillhaven\n"
                                   "Comment=Serve remote SQLite databases to PostgreSQL clients\n"
                                   "Exec=%1 --hidden\n"
                                   "Icon=quillhaven\n"
                                   "Terminal=false\n"
                                   "X-GNOME-Autostart-enabled=true\n")
                        .arg(execQuoted(executable));
    file.write(entry.toUtf8());
    return file.commit();
}

} // namespace quillhaven::LaunchAtLogin
