#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace quillhaven::KeyFiles {

// Whether a private key needs a passphrase before it can be used. Only the OpenSSH format
// is ever recognised as protected; keys in other formats are used as they are.
bool isKeyEncrypted(const QByteArray& bytes);

enum class UnlockOutcome { unlocked, wrongPassphrase, failed };
struct UnlockResult {
    UnlockOutcome outcome;
    QByteArray key; // the key without passphrase when unlocked
};

// Removes the passphrase from a private copy of the key file (owner-only, in the temporary
// folder) with `sshKeygen` and answers the copy's bytes; the chosen file is never touched
// and the copy never outlives the call.
UnlockResult unlockCopy(const QString& keyFile, const QString& passphrase,
                        const QString& sshKeygen = QStringLiteral("ssh-keygen"));

} // namespace quillhaven::KeyFiles
