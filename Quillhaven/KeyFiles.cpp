/*
 * Two helpers for private key files. isKeyEncrypted decodes the base64 body of an OpenSSH key and
 * reads the cipher name after its magic header. unlockCopy copies the key to the temporary folder,
 * runs ssh-keygen to strip the passphrase from the copy, reads the result and deletes the copy on
 * every path.
 */
#include "KeyFiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>
#include <QUuid>

namespace quillhaven::KeyFiles {

bool isKeyEncrypted(const QByteArray& bytes) {
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    // Bytes that are not valid UTF-8 cannot be an armoured OpenSSH key, so they are reported as
    // unprotected.
    if (decoder.hasError()) return false;
    if (!text.contains(QLatin1String("BEGIN OPENSSH PRIVATE KEY"))) return false;
    QByteArray body;
    for (const QString& line : text.split(QChar('\n'))) {
        // Blank lines and the BEGIN/END armour lines are skipped; the rest is concatenated as the
        // base64 body.
        if (line.isEmpty() || line.startsWith(QLatin1String("-----"))) continue;
        body += line.toLatin1();
    }
    auto decoded = QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    // A body that is not valid base64 is treated as usable without a passphrase.
    if (!decoded) return false;
    const QByteArray& raw = *decoded;
    static const QByteArray magic("openssh-key-v1\0", 15);
    qsizetype at = raw.indexOf(magic);
    // An armoured key whose body lacks the magic, or is too short for the length field or the
    // name, counts as protected.
    if (at < 0) return true;
    // The cipher name follows the magic as a length-prefixed string; "none" means the key is
    // stored in the clear.
    at += magic.size();
    if (raw.size() < at + 4) return true;
    // Big-endian 32-bit length: the bytes 00 00 00 04 give 4, and the next four bytes are compared
    // with "none".
    quint32 length = (quint32(quint8(raw[at])) << 24) | (quint32(quint8(raw[at + 1])) << 16) |
                     (quint32(quint8(raw[at + 2])) << 8) | quint32(quint8(raw[at + 3]));
    if (raw.size() < at + 4 + qsizetype(length)) return true;
    return raw.mid(at + 4, length) != "none";
}

UnlockResult unlockCopy(const QString& keyFile, const QString& passphrase,
                        const QString& sshKeygen) {
    // The copy gets a random uppercase UUID as its name in the temporary folder.
    const QString copy =
        QDir(QDir::tempPath())
            .filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    auto fail = [&copy](UnlockOutcome outcome) {
        QFile::remove(copy);
        return UnlockResult{outcome, {}};
    };
    if (!QFile::copy(keyFile, copy)) return fail(UnlockOutcome::failed);
    if (!QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner))
        return fail(UnlockOutcome::failed);

    QProcess keygen;
    // -P gives the old passphrase and -N "" sets an empty new one. Closing stdin means a prompt
    // for input gets end-of-file instead of waiting until the timeout.
    keygen.start(sshKeygen, {"-p", "-f", copy, "-P", passphrase, "-N", ""});
    if (!keygen.waitForStarted(10000)) return fail(UnlockOutcome::failed);
    keygen.closeWriteChannel();
    // After 60 s the process is killed and given one more second before the copy is removed.
    if (!keygen.waitForFinished(60000)) {
        keygen.kill();
        keygen.waitForFinished(1000);
        return fail(UnlockOutcome::failed);
    }
    // Any crash or non-zero exit is reported as a wrong passphrase.
    if (keygen.exitStatus() != QProcess::NormalExit || keygen.exitCode() != 0)
        return fail(UnlockOutcome::wrongPassphrase);
    QFile file(copy);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
    file.close();
    QFile::remove(copy);
    // An unreadable or empty copy is a failure even though ssh-keygen succeeded.
    if (bytes.isEmpty()) return UnlockResult{UnlockOutcome::failed, {}};
    return UnlockResult{UnlockOutcome::unlocked, bytes};
}

} // namespace quillhaven::KeyFiles
