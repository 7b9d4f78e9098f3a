#pragma once

#include <QObject>

namespace quillhaven {

// Update checks. Linux has no software-update framework an application can drive (the
// distribution's package manager updates it), so a check can never start and
// "Check for Updates…" stays disabled.
class UpdaterManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool canCheckForUpdates() const { return false; }
    void checkForUpdates() {}

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool can);
};

} // namespace quillhaven
