/*
 * Turns the strings a person types for a connection into checked values and a Connection record,
 * and back again, with a few helpers for SSH keys. Text fields are trimmed of Unicode space
 * separators decoded from UTF-8, and ports and pool or timeout values are parsed as plain ASCII
 * digits. The settingRows table ties each pool or timeout label, its limits, its form string and
 * its record field together through member pointers, so fromConnection, validationErrors and
 * makeRecord treat all four alike. validationErrors and conflicts only report, makeRecord assumes
 * a valid form, and saveCredentials keeps or deletes secrets in KeychainHelper under the record's
 * id.
 */
#include "runtime/ConnectionForm.h"

#include "secrets/KeychainHelper.h"
#include "support/Base64.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Ports.h"
#include "support/Text.h"
#include "support/UUID.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quillhaven {

namespace {

// Tab plus the code points of Unicode's space-separator category. Line feed and carriage return
// are not among them, so trimming leaves line breaks in place.
bool isSpaceSeparator(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; (1, 0xFFFD) when broken.
std::pair<std::size_t, char32_t> decodeAt(const std::string& s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) return {1, b};
    // The lead byte gives the length: 0xC0–0xDF two, 0xE0–0xEF three, 0xF0 and up four. A stray
    // continuation byte (0x80–0xBF) as lead gives 0 and counts as broken.
    std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    // A sequence cut off by the end of the string is one broken byte, so callers step by 1 and
    // never read past the end.
    if (length == 0 || i + length > s.size()) return {1, 0xFFFD};
    // Keeps only the payload bits of the lead byte. For "é" (C3 A9): C3 & 0x1F = 3, then (3 << 6)
    // | 0x29 = 0xE9.
    char32_t c = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {1, 0xFFFD};
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    return {length, c};
}

} // namespace

std::string trimFormField(const std::string& text) {
    // Walk code points from the front; remember where the last non-space one ended.
    std::size_t begin = 0, i = 0, end = 0;
    bool seenContent = false;
    while (i < text.size()) {
        // A broken byte decodes as U+FFFD, which is not a separator, so it counts as content and
        // survives trimming.
        auto [length, c] = decodeAt(text, i);
        if (!isSpaceSeparator(c)) {
            if (!seenContent) begin = i;
            seenContent = true;
            end = i + length;
        }
        i += length;
    }
    // Example: NBSP, "db", tab gives begin at 'd' and end just past 'b', so the result is "db".
    // Text made only of separators gives an empty string.
    return seenContent ? text.substr(begin, end - begin) : std::string();
}

std::optional<std::uint16_t> parsePortField(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    // The sign is consumed here. A lone "+" or "-", like "", then fails on the next line.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    unsigned long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after every digit, so value never grows past 655359 and cannot overflow; "65536"
        // fails on its last digit.
        if (value > 65535) return std::nullopt;
    }
    // An unsigned parse takes "-0" but no other negative number.
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

SettingField parseSettingField(const std::string& text, const SettingLimits& limits) {
    std::string digits = trimFormField(text);
    // Blank after trimming means "use the default": valid with no value, which makeRecord stores
    // as nothing.
    if (digits.empty()) return {};
    // Ten digits hold every limit; more is out of range whatever they say.
    if (digits.size() > 10) return {false, std::nullopt};
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return {false, std::nullopt};
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The range check comes before the cast, so only a value within the limits is narrowed to 32
    // bits.
    if (value < limits.min || value > limits.max) return {false, std::nullopt};
    return {true, static_cast<std::uint32_t>(value)};
}

std::string settingFieldError(const std::string& label, const SettingLimits& limits) {
    return label + " must be a number from " + std::to_string(limits.min) + " to " +
           std::to_string(limits.max);
}

namespace {

// One pool or timeout field. limits refers to the shared limit objects, and the two member
// pointers reach the form's string and the record's optional value.
struct SettingRow {
    const char* label;
    const SettingLimits& limits;
    std::string ConnectionForm::*text;
    std::optional<std::uint32_t> Connection::*field;
};

// The order here is the order their errors appear in validationErrors.
const SettingRow settingRows[] = {
    {"Pool size", poolSizeLimits, &ConnectionForm::poolSize, &Connection::poolSize},
    {"Statement timeout", statementTimeoutLimits, &ConnectionForm::statementTimeout,
     &Connection::statementTimeoutSeconds},
    {"Busy timeout", busyTimeoutLimits, &ConnectionForm::busyTimeout,
     &Connection::busyTimeoutSeconds},
    {"Idle-in-transaction timeout", idleInTransactionTimeoutLimits,
     &ConnectionForm::idleInTransactionTimeout, &Connection::idleInTransactionTimeoutSeconds},
};

} // namespace

ConnectionForm ConnectionForm::fromConnection(const Connection& c) {
    ConnectionForm form;
    form.name = c.name;
    form.connectionType = c.type;
    form.dbPath = c.dbPath;
    form.localPort = std::to_string(c.localPort);
    form.readOnly = c.readOnly;
    for (const auto& row : settingRows)
        if (auto value = c.*row.field) form.*row.text = std::to_string(*value);
    if (c.type == ConnectionType::ssh) {
        form.sshHostname = c.sshHostname.value_or("");
        // A record without an SSH port shows 22, the same value makeRecord stores when the field
        // does not parse.
        form.sshPort = std::to_string(c.sshPort.value_or(22));
        form.sshUsername = c.sshUsername.value_or("");
        form.sshAuthMethod = c.sshAuthMethod.value_or(SSHAuthMethod::password);
        form.sshKeyPath = c.sshKeyDisplayPath.value_or("");
        form.sshIdentityFile = c.sshIdentityFile.value_or("");
        form.sshUseAgent = c.sshAgent;
        form.sshRemoteSqlite = c.sshRemoteSqlite.value_or("");
    } else {
        form.flyApp = c.flyApp.value_or("");
    }
    return form;
}

bool ConnectionForm::isPortValid() const {
    auto port = parsePortField(localPort);
    return port && *port >= 1024;
}

std::vector<std::string> ConnectionForm::validationErrors() const {
    std::vector<std::string> errors;
    if (trimFormField(name).empty()) errors.push_back("Name is required");
    if (connectionType == ConnectionType::fly) {
        if (trimFormField(flyApp).empty()) errors.push_back("Fly.io app name is required");
    } else {
        if (trimFormField(sshHostname).empty()) errors.push_back("Hostname is required");
        // sshPort is parsed without trimming, so " 22" is rejected, while 0 passes, as the message
        // says.
        if (sshPort.empty() || !parsePortField(sshPort))
            errors.push_back("SSH port must be a number from 0 to 65535");
        if (trimFormField(sshUsername).empty()) errors.push_back("Username is required");
        if (sshAuthMethod == SSHAuthMethod::key && !hasKey())
            errors.push_back("An SSH key is required");
        if (sshAuthMethod == SSHAuthMethod::password && sshPassword.empty())
            errors.push_back("A password is required");
        // It travels on the remote command line, which a line break would end.
        const std::string remote = trimFormField(sshRemoteSqlite);
        // Checks the trimmed text, so a control character inside it (a tab or a line break) is
        // refused; one at either end has already been trimmed off.
        if (std::any_of(remote.begin(), remote.end(),
                        [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
            errors.push_back("The sqlite3 path on the server must be one line of text");
    }
    if (trimFormField(dbPath).empty()) errors.push_back("Database path is required");
    // The local port is checked for every connection type.
    if (!isPortValid()) errors.push_back("Port must be between 1024 and 65535");
    for (const auto& row : settingRows)
        if (!parseSettingField(this->*row.text, row.limits).valid)
            errors.push_back(settingFieldError(row.label, row.limits));
    return errors;
}

std::string connectionNameKey(const std::string& name) {
    // Trims with text::trimWhitespace, not trimFormField; conflicts trims the form's name with
    // trimFormField before calling this.
    return text::toLowerASCII(text::trimWhitespace(name));
}

std::vector<std::string>
ConnectionForm::conflicts(const std::vector<Connection>& saved,
                          const std::optional<Connection>& existing) const {
    std::vector<std::string> errors;
    const std::string key = connectionNameKey(trimFormField(name));
    const auto port = parsePortField(localPort);
    // When editing, the record itself is skipped by id, so it never clashes with its own name or
    // port.
    auto other = [&](const Connection& c) { return !existing || c.id != existing->id; };
    for (const auto& c : saved)
        if (other(c) && connectionNameKey(c.name) == key) {
            errors.push_back("A connection named \"" + c.name + "\" exists already");
            break;
        }
    // A local port that does not parse is reported by validationErrors; here it only skips the
    // port checks.
    if (!port) return errors;
    for (const auto& c : saved)
        if (other(c) && c.localPort == *port) {
            errors.push_back("Port " + std::to_string(*port) + " is used by the connection \"" +
                             c.name + "\"");
            // The first saved port clash returns at once, which also skips the live probe below.
            return errors;
        }
    // Probes the system only for a new or changed port. An unchanged port may be held by this
    // connection's own running server and must not count against it.
    if ((!existing || existing->localPort != *port) && !ports::isFree(*port))
        errors.push_back(ports::inUseText(*port));
    return errors;
}

bool ConnectionForm::isFormValid() const {
    return validationErrors().empty();
}

bool ConnectionForm::isTestable() const {
    if (trimFormField(dbPath).empty()) return false;
    if (connectionType == ConnectionType::fly) return !trimFormField(flyApp).empty();
    if (trimFormField(sshHostname).empty() || trimFormField(sshUsername).empty()) return false;
    // Names and ports play no part here; only the path, the target and a usable credential for the
    // chosen method.
    return sshAuthMethod == SSHAuthMethod::key ? hasKey() : !sshPassword.empty();
}

bool ConnectionForm::hasKey() const {
    return sshKeyData.has_value() || !sshIdentityFile.empty() || sshUseAgent;
}

bool ConnectionForm::needsSecretStore() const {
    if (connectionType != ConnectionType::ssh) return false;
    if (sshAuthMethod == SSHAuthMethod::password) return !sshPassword.empty();
    // With key auth, a secret must be stored only when neither a key file nor the agent supplies
    // the key. A Fly.io connection never needs the store.
    return sshIdentityFile.empty() && !sshUseAgent;
}

Connection ConnectionForm::makeRecord(const std::optional<Connection>& existing) const {
    Connection record;
    if (existing) {
        // Copying the existing record keeps its id and any fields the form does not cover.
        record = *existing;
    } else {
        record.id = uuid::make();
    }
    record.name = trimFormField(name);
    record.dbPath = trimFormField(dbPath);
    record.type = connectionType;
    // The 0 fallback and the empty values below are only reachable on an invalid form, which
    // callers must not save.
    record.localPort = parsePortField(localPort).value_or(0);
    record.readOnly = readOnly;
    for (const auto& row : settingRows)
        record.*row.field = parseSettingField(this->*row.text, row.limits).value;
    if (connectionType == ConnectionType::ssh) {
        record.sshHostname = trimFormField(sshHostname);
        record.sshPort = parsePortField(sshPort).value_or(22);
        record.sshUsername = trimFormField(sshUsername);
        record.sshAuthMethod = sshAuthMethod;
        record.sshKeyDisplayPath =
            sshAuthMethod == SSHAuthMethod::key ? std::optional(sshKeyPath) : std::nullopt;
        bool key = sshAuthMethod == SSHAuthMethod::key;
        // The agent wins over a key file, and either one is kept only under key auth.
        record.sshIdentityFile = key && !sshUseAgent && !sshIdentityFile.empty()
                                     ? std::optional(sshIdentityFile)
                                     : std::nullopt;
        record.sshAgent = key && sshUseAgent;
        const std::string remote = trimFormField(sshRemoteSqlite);
        record.sshRemoteSqlite = remote.empty() ? std::nullopt : std::optional(remote);
        // Fields of the other connection type are cleared, so a record never carries both SSH and
        // Fly.io settings after a type switch.
        record.flyApp.reset();
    } else {
        record.sshIdentityFile.reset();
        record.sshAgent = false;
        record.sshRemoteSqlite.reset();
        record.flyApp = trimFormField(flyApp);
        record.sshHostname.reset();
        record.sshPort.reset();
        record.sshUsername.reset();
        record.sshAuthMethod.reset();
        record.sshKeyDisplayPath.reset();
    }
    return record;
}

std::optional<std::string> ConnectionForm::saveCredentials(const std::string& id) const {
    if (connectionType == ConnectionType::fly) {
        // Fly.io connections keep no secret, so whatever an earlier SSH setup stored under this id
        // is removed.
        KeychainHelper::deleteCredentials(id);
        return std::nullopt;
    }
    if (sshAuthMethod == SSHAuthMethod::password) {
        if (sshPassword.empty()) return std::nullopt;
        try {
            KeychainHelper::savePassword(sshPassword, id);
        } catch (const std::exception& e) {
            return std::string("Failed to save password to Keychain: ") + e.what();
        }
        // The key is removed only after the password was saved, so a failed save leaves the old
        // secret in place.
        KeychainHelper::deleteSSHKey(id);
        return std::nullopt;
    }
    // A key file with no loaded key data needs nothing stored. Loaded key data is stored even when
    // a file path is also set.
    if (sshUseAgent || (!sshIdentityFile.empty() && !sshKeyData)) {
        // Nothing to keep: the key stays in its file or in the agent.
        KeychainHelper::deleteCredentials(id);
        return std::nullopt;
    }
    if (!sshKeyData) return "No SSH key data to save. Please browse for a key file.";
    try {
        KeychainHelper::saveSSHKey(*sshKeyData, id);
    } catch (const std::exception& e) {
        return std::string("Failed to save SSH key to Keychain: ") + e.what();
    }
    KeychainHelper::deletePassword(id);
    return std::nullopt;
}

bool isKeyEncrypted(const std::string& keyBytes) {
    std::string_view text = keyBytes;
    bool utf8Valid = true;
    for (std::size_t i = 0; i < keyBytes.size();) {
        auto [length, c] = decodeAt(keyBytes, i);
        // Any byte of 0x80 or above that fails to decode marks the input as binary, which is never
        // an OpenSSH text key.
        if (c == 0xFFFD && length == 1 && static_cast<unsigned char>(keyBytes[i]) >= 0x80) {
            utf8Valid = false;
            break;
        }
        i += length;
    }
    if (!utf8Valid) return false;
    if (text.find("BEGIN OPENSSH PRIVATE KEY") == std::string_view::npos) return false;
    std::string body;
    std::size_t start = 0;
    // Uses <= so a last line without a trailing newline is still read; blank lines and "-----"
    // armor lines are dropped and the rest is joined as base64.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.substr(0, 5) != "-----") body += line;
        start = end + 1;
    }
    auto decoded = base64::decode(body);
    // A body that is not base64 counts as not encrypted. Below, a missing magic or a truncated
    // header counts as encrypted instead.
    if (!decoded) return false;
    // The cipher name follows the magic and its NUL as a length-prefixed string. (Looking
    // for a NUL before "none" would never match: the byte before it is the length, 4.)
    const std::string magic("openssh-key-v1\0", 15);
    auto at = decoded->find(magic);
    if (at == std::string::npos) return true;
    std::size_t field = at + magic.size();
    if (field + 4 > decoded->size()) return true;
    std::size_t length = 0;
    // A big-endian 32-bit length. An unencrypted key reads 00 00 00 04, so length is 4 and the
    // next four bytes compare equal to "none", giving false.
    for (std::size_t i = 0; i < 4; ++i)
        length = (length << 8) | static_cast<unsigned char>((*decoded)[field + i]);
    if (field + 4 + length > decoded->size()) return true;
    return decoded->compare(field + 4, length, "none") != 0;
}

std::optional<std::string> decryptKeyFile(const std::string& path, const std::string& passphrase) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A fresh UUID name in the temporary folder, so runs never collide on one path.
    fs::path copy = fs::temp_directory_path(ec) / uuid::make();
    if (ec) return std::nullopt;
    // The destructor deletes the copy on every way out of the function, including failed reads and
    // exceptions.
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removeCopy{copy};
    // Created 0600 before any byte is written: the locked key never sits readable by others.
    {
        auto bytes = files::readGiven(path);
        if (!bytes || files::createNew(copy, *bytes, 0600)) return std::nullopt;
        // Sets the mode to exactly 0600, whatever the umask removed when the file was created.
        if (::chmod(copy.c_str(), 0600) != 0) return std::nullopt;
    }
    try {
        ChildProcess::Options options;
        options.program = "/usr/bin/ssh-keygen";
        // -p changes the passphrase in place, -P gives the old one and -N "" sets an empty new
        // one, so the copy is rewritten unlocked.
        options.arguments = {"-p", "-f", copy.string(), "-P", passphrase, "-N", ""};
        // With standard input closed, ssh-keygen cannot sit waiting for typed input.
        options.standardInput = ChildProcess::Input::closed;
        options.standardOutput = ChildProcess::Output::discard;
        options.standardError = ChildProcess::Output::discard;
        auto child = ChildProcess::launch(options);
        // No status (no exit within 30 seconds) or a non-zero exit code, such as a wrong
        // passphrase, gives nothing.
        auto status = child->wait(ChildProcess::Clock::now() + std::chrono::seconds(30));
        if (!status || status->code != 0) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The rewritten copy is read before removeCopy's destructor deletes it.
    return files::readGiven(copy);
}

} // namespace quillhaven
