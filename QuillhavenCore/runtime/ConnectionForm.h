#pragma once

#include "model/Connection.h"

#include <optional>
#include <string>
#include <vector>

namespace quillhaven {

// The fields of a connection as a person types them (the tray's editor, the command line's
// add and edit), with the editor's rules for what may be saved and tested. One set of rules
// and messages for every front end.
struct ConnectionForm {
    std::string name;
    std::string dbPath;
    std::string localPort;
    ConnectionType connectionType = ConnectionType::ssh;
    std::string flyApp;
    std::string sshHostname;
    std::string sshPort = "22";
    std::string sshUsername;
    SSHAuthMethod sshAuthMethod = SSHAuthMethod::password;
    std::string sshPassword;
    std::string sshKeyPath;                // for display only
    std::optional<std::string> sshKeyData; // the (unlocked) private key to store
    // Instead of a stored key, where no secret store is: a key file read at each start, or
    // the running ssh-agent. Either one makes sshKeyData unnecessary.
    std::string sshIdentityFile;
    bool sshUseAgent = false;
    // The sqlite3 path on the server; empty: found there as a login shell finds it.
    std::string sshRemoteSqlite;
    bool readOnly = false;
    // Pool and timeouts as typed, in seconds; empty means the default.
    std::string poolSize;
    std::string statementTimeout;
    std::string busyTimeout;
    std::string idleInTransactionTimeout;

    // The form of an existing record; secrets are not loaded (the caller decides where
    // they come from).
    static ConnectionForm fromConnection(const Connection& connection);

    // The local port parses and is at least 1024.
    bool isPortValid() const;
    // Everything needed to save is there.
    bool isFormValid() const;
    // Everything needed to test is there (name and ports are not).
    bool isTestable() const;
    // A stored key, a key file or the agent.
    bool hasKey() const;
    // Why the form cannot be saved, one line per field, in form order; empty when valid.
    std::vector<std::string> validationErrors() const;

    // Why the form cannot be saved beside the saved connections: another connection's name
    // (as connectionNameKey compares them) or port, or a port another program listens on
    // now. `existing` is the record being edited: its own port, which its server may hold,
    // is checked only when it changes.
    std::vector<std::string> conflicts(const std::vector<Connection>& saved,
                                       const std::optional<Connection>& existing) const;

    // The record to save: a copy of `existing` (same id) when editing, a fresh id when adding.
    // Only meaningful when isFormValid().
    Connection makeRecord(const std::optional<Connection>& existing) const;

    // Whether saving stores a secret in the secret store (a password or a key to keep).
    bool needsSecretStore() const;
    // Stores the secret of the form for the id in the secret store (and removes the one the
    // other method used); an error text for the user, or nothing when all went well.
    std::optional<std::string> saveCredentials(const std::string& id) const;
};

// A connection's name as names are matched when a person types one: trimmed, ASCII letters
// in lower case. Two connections may not share it.
std::string connectionNameKey(const std::string& name);

// Space separators and tabs off both ends; line breaks stay.
std::string trimFormField(const std::string& text);
// An optional '+' or '-' and ASCII digits, at most 65535 (a "-0" is 0); nothing otherwise.
std::optional<std::uint16_t> parsePortField(const std::string& text);

// One of the pool and timeout fields: empty is the default (nothing), ASCII digits within the
// limits are the value; anything else is invalid (an empty optional inside).
struct SettingField {
    bool valid = true;
    std::optional<std::uint32_t> value;
};
SettingField parseSettingField(const std::string& text, const SettingLimits& limits);
// The line validationErrors() gives for a bad pool or timeout field, e.g. "Pool size must be a
// number from 1 to 16".
std::string settingFieldError(const std::string& label, const SettingLimits& limits);

// An OpenSSH-format private key whose cipher is not "none".
bool isKeyEncrypted(const std::string& keyBytes);

// The key file's bytes with its passphrase removed, by ssh-keygen on a private 0600 copy in
// the temporary folder (the file itself is never touched); nothing when the passphrase is
// wrong or ssh-keygen cannot run.
std::optional<std::string> decryptKeyFile(const std::string& path, const std::string& passphrase);

} // namespace quillhaven
