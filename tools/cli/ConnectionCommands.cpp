// The commands that read and change the saved connections.

#include "Commands.h"
#include "ManagerLink.h"
#include "Terminal.h"
#include "backends/SSHBackend.h"
#include "integrations/TablePlusHelper.h"
#include "model/SQLiteVersion.h"
#include "runtime/BackendFactory.h"
#include "runtime/ConnectionForm.h"
#include "runtime/ConnectionTester.h"
#include "secrets/KeychainHelper.h"
#include "support/Files.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace quillhaven::cli {

using nlohmann::json;

namespace {

// Returns the whole file as files::readGiven reads it, or throws CommandFailure with `what`, the
// path and the errno text; for example, ("/x", "the key file") gives "cannot read the key file /x:
// No such file or directory".
std::string readFileOrFail(const std::string& path, const std::string& what) {
    auto bytes = files::readGiven(path);
    if (!bytes)
        throw CommandFailure("cannot read " + what + " " + path + ": " + std::strerror(errno));
    return *bytes;
}

// Answers "yes" or "no", not "on" or "off"; it fills the Read-only column of the list table and
// the Read-only row of show.
std::string onOff(bool on) {
    return on ? "yes" : "no";
}

// Rows are taken by value so each cell can be escaped in place. Rows may differ in length, and
// each column is as wide as its widest cell. Every cell except a row's last is padded to that
// width plus two spaces, so lines carry no trailing blanks.
void printTable(std::vector<std::vector<std::string>> rows) {
    // Escaped before measuring, so the columns line up with what the terminal shows.
    for (auto& row : rows)
        for (auto& cell : row) cell = printable(cell);
    // widths[i] ends as the largest displayWidth of column i over all rows, the header row
    // included.
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            // A row longer than any seen before opens a new column that starts at width 0.
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the column's width plus a two-space gap. With "Name:" (5) as the widest
            // label, "ID:" (3) gets 5 - 3 + 2 = 4 spaces, so both values start at column 7.
            if (i + 1 < row.size()) line += std::string(widths[i] - displayWidth(row[i]) + 2, ' ');
        }
        std::cout << line << "\n";
    }
    // Flushed here so the table is written out before anything the command prints next on another
    // stream.
    std::cout.flush();
}

// --- add and edit ------------------------------------------------------------------------

struct EditFlags {
    // Each value stays the text as typed, numbers included, so the form can validate it and
    // "default" can be told apart from a number. Only the flags that applyFlags finds on the
    // command line are copied to the form.
    std::string name, type, host, sshPort, user, key, identity, app, db, localPort;
    std::string poolSize, statementTimeout, busyTimeout, idleInTransactionTimeout;
    // "default" is turned into an empty field by applyFlags.
    std::string remoteSqlite;
    // readOnly and readWrite are never both set, because the parser excludes one with the other.
    // test and force are read only by saveForm.
    bool agent = false, passwordStdin = false, readOnly = false, readWrite = false, test = false,
         force = false;
};

// Binds the same flags to `add` and `edit`, all into one EditFlags. Values reach the form only
// through applyFlags, which asks `command` whether each flag was given, so `edit` changes just the
// fields named on its command line.
void addEditFlags(CLI::App* command, EditFlags& f) {
    command->add_option("--name", f.name, "Display name");
    // The membership check rejects any other type while parsing, before a command runs, so
    // applyFlags only ever converts "ssh" or "fly".
    command->add_option("--type", f.type, "How the database is reached")
        ->check(CLI::IsMember({"ssh", "fly"}));
    command->add_option("--host", f.host, "ssh: host name or address");
    command->add_option("--ssh-port", f.sshPort, "ssh: port (default 22)");
    command->add_option("--user", f.user, "ssh: user name");
    command
        ->add_option("--key", f.key,
                     "ssh: private key file, stored in the keyring (a protected key is "
                     "unlocked once with its passphrase)")
        ->type_name("FILE");
    command
        ->add_option("--identity", f.identity,
                     "ssh: private key file read at each start and never copied (for "
                     "machines without a keyring)")
        ->type_name("FILE");
    // One of four ways to authenticate, with --key, --identity and --password-stdin. applyFlags
    // refuses more than one of them.
    command->add_flag("--agent", f.agent, "ssh: authenticate with the running ssh-agent");
    command->add_flag("--password-stdin", f.passwordStdin,
                      "ssh: read the password from standard input (otherwise it is asked for "
                      "on the terminal)");
    command->add_option("--remote-sqlite", f.remoteSqlite,
                        "ssh: the sqlite3 to run on the server, e.g. /usr/local/bin/sqlite3 "
                        "(\"default\": the one the account's login shell finds, else the one on "
                        "the PATH)");
    command->add_option("--app", f.app, "fly: the Fly.io application");
    command->add_option("--db", f.db, "Path of the SQLite file on the remote machine");
    command->add_option("--local-port", f.localPort,
                        "Local port of the PostgreSQL server (default: the next free one)");
    // The ranges and defaults in these help texts are for the reader. The form's validation
    // decides what is accepted.
    command->add_option("--pool-size", f.poolSize,
                        "sqlite3 shells kept for the connection, 1 to 16 (\"default\": as many as "
                        "suit the target: 64 locally, 10 over SSH, 8 through Fly.io)");
    command->add_option("--statement-timeout", f.statementTimeout,
                        "Seconds a statement may run, 1 to 86400 (\"default\": 30)");
    command->add_option("--busy-timeout", f.busyTimeout,
                        "Seconds a statement waits for another writer's lock, 0 to 3600 "
                        "(\"default\": 5)");
    command->add_option("--idle-in-transaction-timeout", f.idleInTransactionTimeout,
                        "Seconds a client may sit idle inside a transaction before it is rolled "
                        "back, 0 (no limit) to 86400 (\"default\": 30); bounds how long a "
                        "client that stops inside a transaction keeps other writers (an "
                        "application using the same file) waiting for its locks");
    // Kept so --read-write can be declared as excluded by it.
    auto* ro = command->add_flag("--read-only", f.readOnly, "Allow queries only");
    auto* rw = command->add_flag("--read-write", f.readWrite, "Allow every statement");
    // With this, CLI11 rejects a command line that gives both, so applyFlags never sees the two
    // together.
    ro->excludes(rw);
    // saveForm runs the test before anything is stored in the keyring or sent to the manager.
    command->add_flag("--test", f.test,
                      "Test the connection before saving; do not save when it fails");
    // Without --test this flag changes nothing, since saveForm consults it only after a failed
    // test.
    command->add_flag("--force", f.force, "With --test: save even when the test fails");
}

// Reads standard input to its end. Then it drops one trailing "\n" and after it one "\r", so
// "secret\r\n" and "secret\n" both give "secret". Text piped with printf '%s' is kept exactly, and
// any other whitespace stays part of the secret.
std::string readSecretFromStdin() {
    // An empty input gives an empty password, which the form's validation then reports.
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (!all.empty() && all.back() == '\n') all.pop_back();
    if (!all.empty() && all.back() == '\r') all.pop_back();
    return all;
}

// promptPassword answers nothing when it cannot ask, which this treats as having no terminal. The
// error then names the non-interactive way to give the password.
std::string askPassword(const std::string& prompt) {
    auto typed = promptPassword(prompt);
    if (!typed)
        throw CommandFailure("a password is needed: give it on standard input with "
                             "--password-stdin (there is no terminal to ask on)");
    return *typed;
}

// The key file's bytes, unlocked with a passphrase typed on the terminal when it has one.
std::string loadKeyFile(const std::string& path) {
    // An unprotected key is returned as read. A protected one needs a terminal for its passphrase.
    std::string bytes = readFileOrFail(path, "the key file");
    if (!isKeyEncrypted(bytes)) return bytes;
    // Checked before prompting so a script gets a clear error instead of a prompt that cannot be
    // answered.
    if (!hasTerminal())
        throw CommandFailure("the key " + path +
                             " is protected by a passphrase; run this on a terminal to unlock it");
    std::cerr << "This key is passphrase-protected. Enter the passphrase to unlock it."
              << std::endl;
    // Three tries. An empty passphrase or a prompt that fails ends the command at once with
    // "cancelled" rather than using up a try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto passphrase = promptPassword("Passphrase: ");
        if (!passphrase || passphrase->empty()) throw CommandFailure("cancelled");
        // The unlocked key is what gets returned, so the keyring only ever receives a key that
        // needs no passphrase.
        if (auto unlocked = decryptKeyFile(path, *passphrase)) return *unlocked;
        std::cerr << "Incorrect passphrase. Please try again." << std::endl;
    }
    throw CommandFailure("the key was not unlocked");
}

// Makes a relative path absolute against this command's current directory, so a stored path does
// not depend on where the command was run. If that fails, the path is returned unchanged.
std::string absolutePath(const std::string& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

// Applies the flags given to the form; reads secrets only where the flags ask for them.
void applyFlags(CLI::App* command, const EditFlags& f, ConnectionForm& form) {
    // Counts occurrences on the command line, so an option given with an empty value still counts
    // as given, and one left out leaves the form's field alone.
    auto given = [&](const char* flag) { return command->count(flag) > 0; };
    // The --type membership check limits f.type to the two strings this conversion is expected to
    // accept, which is what the dereference relies on.
    if (given("--type")) form.connectionType = *connectionTypeFromString(f.type);
    if (given("--name")) form.name = f.name;
    if (given("--host")) form.sshHostname = f.host;
    if (given("--ssh-port")) form.sshPort = f.sshPort;
    if (given("--user")) form.sshUsername = f.user;
    if (given("--app")) form.flyApp = f.app;
    if (given("--db")) form.dbPath = f.db;
    if (given("--local-port")) form.localPort = f.localPort;
    // Given as "default", a setting is cleared to an empty field; any other text is stored for the
    // form to validate. For example, --busy-timeout default clears a stored 10, while
    // --busy-timeout 10 stores "10".
    auto setting = [&](const char* flag, const std::string& value, std::string& field) {
        if (given(flag)) field = value == "default" ? "" : value;
    };
    setting("--pool-size", f.poolSize, form.poolSize);
    setting("--statement-timeout", f.statementTimeout, form.statementTimeout);
    setting("--busy-timeout", f.busyTimeout, form.busyTimeout);
    setting("--idle-in-transaction-timeout", f.idleInTransactionTimeout,
            form.idleInTransactionTimeout);
    // Neither flag keeps the read-only value the form already had; the parser never lets both be
    // set.
    if (f.readOnly) form.readOnly = true;
    if (f.readWrite) form.readOnly = false;
    // At most one source of secret may be named. Exit code 2 marks it as a usage error.
    int secrets = 0;
    for (const char* flag : {"--key", "--identity", "--agent", "--password-stdin"})
        secrets += given(flag) ? 1 : 0;
    if (secrets > 1)
        throw CommandFailure("give only one of --key, --identity, --agent and --password-stdin", 2);
    // The type here is either the one just set by --type or the one the edited connection already
    // has. A fly connection takes no SSH flag, and it returns before any secret is read.
    if (form.connectionType == ConnectionType::fly) {
        for (const char* flag : {"--host", "--ssh-port", "--user", "--key", "--identity", "--agent",
                                 "--password-stdin", "--remote-sqlite"})
            if (given(flag)) throw CommandFailure(std::string(flag) + " is for ssh connections", 2);
        return;
    }
    // The opposite check for ssh connections: --app belongs to fly only.
    if (given("--app")) throw CommandFailure("--app is for fly connections", 2);
    // "default" clears the path, which show then reports as found by the login shell.
    if (given("--remote-sqlite"))
        form.sshRemoteSqlite = f.remoteSqlite == "default" ? "" : f.remoteSqlite;
    // Switches to key authentication and resets every other secret source. Only the one passed in
    // stays set: key bytes for the keyring, an identity file path, or the agent. The password is
    // cleared as well.
    auto useKey = [&](std::optional<std::string> data, std::string file, bool agent) {
        form.sshAuthMethod = SSHAuthMethod::key;
        form.sshKeyData = std::move(data);
        form.sshIdentityFile = std::move(file);
        form.sshUseAgent = agent;
        form.sshPassword.clear();
    };
    // The one-source check above lets at most one of these branches run. With none of the four
    // flags, the form keeps the authentication it came with, the edited record's or the new
    // form's.
    if (given("--key")) {
        // The key is read and, if protected, unlocked now. saveForm then stores it under the
        // connection's id.
        useKey(loadKeyFile(f.key), "", false);
        // Set after useKey, which does not touch it. The absolute path is kept so show can name
        // the key later.
        form.sshKeyPath = absolutePath(f.key);
    } else if (given("--identity")) {
        // Read now only to catch a wrong path or a key nobody could unlock at start time.
        if (isKeyEncrypted(readFileOrFail(f.identity, "the identity file")))
            throw CommandFailure("the key " + f.identity +
                                 " is protected by a passphrase and could not be read when the "
                                 "connection starts: load it into the ssh-agent and use --agent, "
                                 "or store it unlocked with --key");
        // No bytes are kept. The file stays where it is and only its absolute path is recorded.
        useKey(std::nullopt, absolutePath(f.identity), false);
        // The path also serves as the key path shown to the user.
        form.sshKeyPath = form.sshIdentityFile;
    } else if (given("--agent")) {
        // The agent needs neither key bytes nor a file, so the key path is cleared too.
        useKey(std::nullopt, "", true);
        form.sshKeyPath.clear();
    } else if (given("--password-stdin")) {
        // Password mode clears all three key sources, so the record is left with a single way to
        // authenticate.
        form.sshAuthMethod = SSHAuthMethod::password;
        form.sshPassword = readSecretFromStdin();
        form.sshKeyData.reset();
        form.sshIdentityFile.clear();
        form.sshUseAgent = false;
    }
}

// Collects every validation error into one message, one indented line each, and exits with 2
// because the given fields are at fault.
void requireValid(const ConnectionForm& form) {
    auto errors = form.validationErrors();
    if (errors.empty()) return;
    std::string text = "the connection cannot be saved:";
    for (const auto& e : errors) text += "\n  " + e;
    throw CommandFailure(text, 2);
}

// Uses trimmed copies of the fields, so surrounding blanks never reach the test. A port field that
// parsePortField cannot read, an empty one included, falls back to 22.
TestResult runTest(const ConnectionForm& form) {
    std::string db = trimFormField(form.dbPath);
    // A fly connection is tested by its app and database path alone.
    if (form.connectionType == ConnectionType::fly)
        return ConnectionTester::testFly(trimFormField(form.flyApp), db);
    std::string host = trimFormField(form.sshHostname), user = trimFormField(form.sshUsername);
    std::uint16_t port = parsePortField(form.sshPort).value_or(22);
    // Only key mode with the agent flag takes this path. Key mode without the agent and password
    // mode both go to ConnectionTester::testSSH below.
    if (form.sshAuthMethod == SSHAuthMethod::key && form.sshUseAgent) {
        // The one-shot tester knows passwords and keys only; the agent goes through a backend.
        try {
            // A backend is built, connected, made to run SELECT 1 and closed. Any exception on the
            // way becomes an sshFailed result that carries its message.
            SSHBackend backend(host, port, user, SSHCredentials::agent(), db, 30, true, {},
                               trimFormField(form.sshRemoteSqlite));
            backend.connect();
            backend.execute("SELECT 1");
            backend.close();
        } catch (const std::exception& e) {
            return {TestResult::Kind::sshFailed, e.what()};
        }
        return {TestResult::Kind::success, "Connected to " + host + ":" + std::to_string(port) +
                                               " with the ssh-agent and queried " + db +
                                               " successfully."};
    }
    // In key mode the key comes from key bytes already in the form, else from the identity file
    // read now, else nothing. In password mode only the password is passed.
    std::optional<std::string> password, key;
    if (form.sshAuthMethod == SSHAuthMethod::key)
        key = form.sshKeyData ? form.sshKeyData
              : form.sshIdentityFile.empty()
                  ? std::nullopt
                  : std::optional(readFileOrFail(form.sshIdentityFile, "the identity file"));
    else
        password = form.sshPassword;
    // The same trimmed host, user, database and remote sqlite3 path go to the one-shot tester.
    return ConnectionTester::testSSH(host, port, user, password, key, db,
                                     trimFormField(form.sshRemoteSqlite));
}

// Thrown by saveForm when the form needs the keyring and it cannot be reached, so the user is
// pointed to the two methods that store nothing there.
const char* keyringAdvice =
    "the desktop keyring (Secret Service) cannot be reached, so the connection's password or "
    "key cannot be stored. On a machine without a keyring, use --identity FILE (the key file "
    "stays where it is and is read at each start) or --agent (the running ssh-agent); on a "
    "desktop, unlock the keyring and try again";

// Declared ahead because saveForm uses it and its definition comes later, after printEntry.
json recordsOnly(const json& entries);

// Tests when asked, stores the secret, and hands the record to the manager.
int saveForm(ManagerLink& link, const ConnectionForm& form, const EditFlags& f,
             const std::optional<Connection>& existing) {
    // Validation runs first, so a bad form never reaches the manager, the test or the keyring.
    requireValid(form);
    // The other saved records, without their live fields, for the conflict check. The record being
    // edited is passed along as `existing`.
    std::vector<Connection> others;
    for (const auto& record : recordsOnly(link.list()["connections"]))
        others.push_back(Connection::fromJSON(record));
    if (auto conflicts = form.conflicts(others, existing); !conflicts.empty()) {
        std::string text = "the connection cannot be saved:";
        for (const auto& e : conflicts) text += "\n  " + e;
        throw CommandFailure(text);
    }
    // The test runs before any secret is stored. It reports on standard error, leaving standard
    // output to the final "Added" or "Saved" line.
    if (f.test) {
        std::cerr << "Testing..." << std::endl;
        TestResult result = runTest(form);
        bool ok = result.kind == TestResult::Kind::success;
        std::cerr << (ok ? "✓ " : "✗ ") << result.message << std::endl;
        // A failed test stops the save unless --force is given. With --force the failure is still
        // shown first.
        if (!ok && !f.force)
            throw CommandFailure("not saved because the test failed (add --force to save anyway)");
    }
    // The record is made before the credentials are saved because they are stored under its id.
    Connection record = form.makeRecord(existing);
    // Checked before saveCredentials so the user gets the advice about --identity and --agent
    // rather than a storage error.
    if (form.needsSecretStore() && !KeychainHelper::isAvailable())
        throw CommandFailure(keyringAdvice);
    if (auto error = form.saveCredentials(record.id)) throw CommandFailure(*error);
    // "add" for a new connection and "update" for an edited one. The name, id and port are printed
    // from the manager's answer.
    json answer =
        link.call({{"command", existing ? "update" : "add"}, {"connection", record.toJSON()}});
    const json& saved = answer["connection"];
    std::cout << (existing ? "Saved " : "Added ") << saved.value("name", "") << " ("
              << saved.value("id", "") << ") on port " << saved.value("localPort", 0) << std::endl;
    return 0;
}

// --- the commands --------------------------------------------------------------------------

std::string shownValue(const json& value) {
    // Null shows as "(none)" and strings appear without quotes. Anything else is JSON text, so
    // 2222 shows as 2222 and true as true.
    if (value.is_null()) return "(none)";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// "  SSH port: 22 -> 2222" for each field a held change would alter.
std::vector<std::string> heldChangeLines(const json& entry) {
    // Empty when there is no held change. Otherwise one line per difference, labelled by "label"
    // or else "field", with this machine's value before the synced one.
    std::vector<std::string> lines;
    if (!entry.contains("heldChange")) return lines;
    for (const auto& d : entry["heldChange"].value("differences", json::array()))
        lines.push_back("  " + d.value("label", d.value("field", "")) + ": " +
                        shownValue(d["here"]) + " -> " + shownValue(d["synced"]));
    return lines;
}

// The serving shell's version, with what an old one lacks.
std::string sqliteVersionText(const json& e) {
    // Appends the note when the reported version's number is below SQLiteVersion::safeMode. A
    // missing version starts as an empty string.
    std::string version = e.value("sqliteVersion", "");
    if (SQLiteVersion::number(version) < SQLiteVersion::safeMode)
        version += " (older than 3.37: runs without -safe)";
    return version;
}

// Builds label/value rows and prints them through printTable, so the values line up in one column.
// A missing type counts as fly here and in the list table.
void printEntry(const json& e) {
    std::vector<std::vector<std::string>> rows = {
        {"Name:", e.value("name", "")},
        {"ID:", e.value("id", "")},
        {"Type:", e.value("type", "fly")},
    };
    if (e.value("type", "fly") == "ssh") {
        rows.push_back({"Host:", e.value("sshHostname", "")});
        rows.push_back({"SSH port:", std::to_string(e.value("sshPort", 22))});
        rows.push_back({"User:", e.value("sshUsername", "")});
        std::string auth = "password";
        // The agent wins over an identity file, which wins over a key in the keyring. Password is
        // what remains.
        if (e.value("sshAgent", false))
            auth = "the ssh-agent";
        else if (e.contains("sshIdentityFile"))
            auth = "key file " + e.value("sshIdentityFile", "") + " (read at each start)";
        else if (e.value("sshAuthMethod", "password") == "key")
            auth = "SSH key " + e.value("sshKeyDisplayPath", "") + " (in the keyring)";
        rows.push_back({"Authentication:", auth});
        // No stored path means the default lookup through the account's login shell.
        rows.push_back({"sqlite3 path:", e.contains("sshRemoteSqlite")
                                             ? e.value("sshRemoteSqlite", "")
                                             : "as the login shell finds it (default)"});
    } else {
        rows.push_back({"Fly.io app:", e.value("flyApp", "")});
    }
    rows.push_back({"Database:", e.value("dbPath", "")});
    rows.push_back({"Local port:", std::to_string(e.value("localPort", 0))});
    rows.push_back({"Read-only:", onOff(e.value("readOnly", false))});
    // A setting counts as set only when it holds an unsigned number. Otherwise the limit's default
    // is shown with "(default)"; for example, a missing busyTimeoutSeconds with a default of 5
    // shows "5 s (default)".
    auto setting = [&](const char* label, const char* key, const SettingLimits& limits,
                       const char* unit) {
        bool set = e.contains(key) && e[key].is_number_unsigned();
        std::uint32_t value = set ? e[key].get<std::uint32_t>() : limits.defaultValue;
        std::string text = std::to_string(value) + unit;
        // An idle timeout of 0, whether stored or the default, reads "no limit" instead of "0 s".
        if (std::string(key) == "idleInTransactionTimeoutSeconds" && value == 0) text = "no limit";
        // Unset, the pool keeps as many shells as suit the target.
        if (std::string(key) == "poolSize" && !set) text = "as many as suit the target";
        rows.push_back({label, text + (set ? "" : " (default)")});
    };
    setting("Pool size:", "poolSize", poolSizeLimits, "");
    setting("Statement timeout:", "statementTimeoutSeconds", statementTimeoutLimits, " s");
    setting("Busy timeout:", "busyTimeoutSeconds", busyTimeoutLimits, " s");
    setting("Idle in transaction:", "idleInTransactionTimeoutSeconds",
            idleInTransactionTimeoutLimits, " s");
    rows.push_back({"Status:", e.value("status", "stopped")});
    if (e.contains("errorMessage")) rows.push_back({"Error:", e.value("errorMessage", "")});
    // One row for the serving shell: where it is and whether -safe is on when the start
    // found it (SSH), its version alone otherwise; what to fix on the server after it.
    auto shell = remoteShellLines(e);
    // The first line starts with "sqlite3 ", which the row label already says, so the prefix is
    // cut off.
    if (!shell.empty())
        rows.push_back({"sqlite3:", shell[0].substr(std::string("sqlite3 ").size())});
    else if (e.contains("sqliteVersion"))
        rows.push_back({"sqlite3:", sqliteVersionText(e)});
    // Lines after the first are the start's warnings, one row each.
    for (std::size_t k = 1; k < shell.size(); ++k) rows.push_back({"Warning:", shell[k]});
    rows.push_back({"Clients:", std::to_string(e.value("connectedClients", 0))});
    rows.push_back({"Queries:", std::to_string(e.value("queryCount", 0))});
    rows.push_back({"Connect with:", psqlCommand(e)});
    printTable(rows);
    // A held change is listed below the table, followed by the two commands that settle it.
    if (e.contains("heldChange")) {
        std::cout << "\n" << e["heldChange"].value("label", "") << " (not used here yet):\n";
        for (const auto& line : heldChangeLines(e)) std::cout << printable(line) << "\n";
        std::cout << "Accept it with `quillhaven-cli confirm ID`, or keep the settings above with "
                     "`quillhaven-cli reject ID` (ID "
                  << e.value("id", "") << ")." << std::endl;
    }
}

// Copies each entry and erases the manager's live fields, leaving the saved record. Erasing a key
// that is absent does nothing. export, edit, test, tableplus and saveForm's conflict check all
// rely on this.
json recordsOnly(const json& entries) {
    json records = json::array();
    for (const auto& e : entries) {
        json record = e;
        for (const char* key : {"status", "errorMessage", "connectedClients", "queryCount",
                                "heldChange", "sqliteVersion", "remoteShell"})
            record.erase(key);
        records.push_back(record);
    }
    return records;
}

} // namespace

// Empty unless "remoteShell" is an object. When it is, the first line is always the summary, with
// "(version unknown)" for a missing version, and warnings that are not strings are skipped.
std::vector<std::string> remoteShellLines(const json& e) {
    std::vector<std::string> lines;
    if (!e.contains("remoteShell") || !e["remoteShell"].is_object()) return lines;
    const json& shell = e["remoteShell"];
    std::string version = shell.value("version", "");
    lines.push_back("sqlite3 " + (version.empty() ? std::string("(version unknown)") : version) +
                    " at " + shell.value("sqlitePath", "") + ", -safe " +
                    (shell.value("safeMode", false) ? "on" : "off"));
    for (const auto& warning : shell.value("warnings", json::array()))
        if (warning.is_string()) lines.push_back(warning.get<std::string>());
    return lines;
}

// The header row is measured with the data. A connection with a held change has that change's
// label added to its status and gets a note after the table with the commands that settle it.
void printConnectionTable(const json& entries) {
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "TYPE", "TARGET", "PORT", "READ-ONLY", "STATUS", "CLIENTS", "QUERIES"}};
    for (const auto& e : entries)
        rows.push_back(
            {e.value("name", ""), e.value("type", "fly"), describeTarget(e),
             std::to_string(e.value("localPort", 0)), onOff(e.value("readOnly", false)),
             e.value("status", "stopped") +
                 (e.contains("heldChange") ? ", " + e["heldChange"].value("label", std::string())
                                           : std::string()),
             std::to_string(e.value("connectedClients", 0)),
             std::to_string(e.value("queryCount", 0))});
    printTable(rows);
    for (const auto& e : entries)
        if (e.contains("heldChange"))
            std::cout << "\n"
                      << printable(e.value("name", "")) << " was "
                      << e["heldChange"].value("label", "")
                      << "; see `quillhaven-cli show ID`, then `confirm ID` or `reject ID` (ID "
                      << e.value("id", "") << ")." << std::endl;
}

// Each subcommand keeps its option values in shared_ptrs that both of its lambdas capture, so they
// outlive this function. CLI11 runs a callback only for the subcommand chosen, and it only sets
// runner.run; the manager is contacted once main calls run. `runner` is captured by reference, so
// it must outlive parsing and the run.
void addConnectionCommands(CLI::App& app, CommandRunner& runner) {
    // list
    {
        auto* command = app.add_subcommand("list", "List the saved connections");
        command->footer("Example: quillhaven-cli list --json | jq '.[].name'");
        // The flag variable lives on the heap because CLI11 writes to it while parsing, after this
        // block has ended.
        auto json = std::make_shared<bool>(false);
        command->add_flag("--json", *json, "Print the list as JSON");
        command->callback([&runner, json] {
            runner.run = [json] {
                // Unlike export, --json keeps the live fields (status, clients, queries).
                auto entries = ManagerLink::open()->list()["connections"];
                if (*json)
                    std::cout << entries.dump(2) << std::endl;
                else if (entries.empty())
                    std::cout << "No saved connections. Add one with `quillhaven-cli add`."
                              << std::endl;
                else
                    printConnectionTable(entries);
                return 0;
            };
        });
    }
    // show
    {
        auto* command = app.add_subcommand("show", "Show one connection");
        command->footer("Example: quillhaven-cli show \"Production DB\" --json");
        auto target = std::make_shared<std::string>();
        auto json = std::make_shared<bool>(false);
        command->add_option("NAME|ID", *target, "The connection")->required();
        command->add_flag("--json", *json, "Print it as JSON");
        command->callback([&runner, target, json] {
            runner.run = [target, json] {
                // find resolves the argument as a name or an id.
                auto e = ManagerLink::open()->find(*target);
                if (*json)
                    std::cout << e.dump(2) << std::endl;
                else
                    printEntry(e);
                return 0;
            };
        });
    }
    // add
    {
        auto* command = app.add_subcommand("add", "Save a new connection");
        command->footer(
            "Examples:\n"
            "  quillhaven-cli add --name Shop --host db.example.com --user deploy \\\n"
            "      --key ~/.ssh/id_ed25519 --db /srv/shop.sqlite --test\n"
            "  printf '%s' \"$PASSWORD\" | quillhaven-cli add --name Shop --host db.example.com "
            "\\\n"
            "      --user deploy --password-stdin --db /srv/shop.sqlite\n"
            "  quillhaven-cli add --type fly --name Blog --app my-blog --db /data/blog.db");
        auto flags = std::make_shared<EditFlags>();
        addEditFlags(command, *flags);
        command->callback([&runner, flags, command] {
            runner.run = [flags, command] {
                auto link = ManagerLink::open();
                ConnectionForm form;
                // The manager's next free port is placed in the form before the flags, so a
                // --local-port given by the user overrides it.
                form.localPort =
                    std::to_string(link->call({{"command", "nextPort"}})["port"].get<int>());
                applyFlags(command, *flags, form);
                // The password is asked for only when it is the single thing missing. If other
                // errors exist, they are all reported by requireValid before the user is prompted.
                // For example, --host h --user u --db d with no secret flag prompts for the
                // password.
                if (form.connectionType == ConnectionType::ssh &&
                    form.sshAuthMethod == SSHAuthMethod::password && form.sshPassword.empty() &&
                    form.validationErrors().size() == 1)
                    form.sshPassword = askPassword("Password for " + form.sshUsername + "@" +
                                                   form.sshHostname + ": ");
                return saveForm(*link, form, *flags, std::nullopt);
            };
        });
    }
    // edit
    {
        auto* command =
            app.add_subcommand("edit", "Change a saved connection (only the fields given)");
        command->footer("Example: quillhaven-cli edit Shop --local-port 15432 --read-only");
        auto flags = std::make_shared<EditFlags>();
        auto target = std::make_shared<std::string>();
        command->add_option("NAME|ID", *target, "The connection")->required();
        addEditFlags(command, *flags);
        command->callback([&runner, flags, command, target] {
            runner.run = [flags, command, target] {
                auto link = ManagerLink::open();
                auto entry = link->find(*target);
                // The saved record is rebuilt from the manager's entry with the live fields
                // removed.
                Connection existing = Connection::fromJSON(recordsOnly(json::array({entry}))[0]);
                // Naming the same type again is allowed. Only a different one is refused, with
                // exit code 2.
                if (command->count("--type") && flags->type != toString(existing.type))
                    throw CommandFailure("a connection keeps its type; add a new one instead", 2);
                ConnectionForm form = ConnectionForm::fromConnection(existing);
                applyFlags(command, *flags, form);
                bool newSecret = false;
                for (const char* flag : {"--key", "--identity", "--agent", "--password-stdin"})
                    newSecret |= command->count(flag) > 0;
                // This comparison comes before any keyring read, so an edit that changes nothing
                // never touches the keyring or the manager.
                if (!newSecret && form.makeRecord(existing) == existing) {
                    std::cout << "No change: " << existing.name << " is as it was." << std::endl;
                    return 0;
                }
                // Secrets not given again stay as they are in the keyring.
                if (form.connectionType == ConnectionType::ssh) {
                    // When the form holds no key, the one stored under this connection's id is
                    // loaded for the test and the save.
                    if (form.sshAuthMethod == SSHAuthMethod::key && !form.hasKey())
                        form.sshKeyData = KeychainHelper::loadSSHKey(existing.id);
                    // The stored password is used when there is one. Otherwise the user is asked
                    // on the terminal, which fails without one.
                    if (form.sshAuthMethod == SSHAuthMethod::password && form.sshPassword.empty()) {
                        if (auto stored = KeychainHelper::loadPassword(existing.id))
                            form.sshPassword = *stored;
                        else
                            form.sshPassword = askPassword("Password for " + form.sshUsername +
                                                           "@" + form.sshHostname + ": ");
                    }
                }
                return saveForm(*link, form, *flags, existing);
            };
        });
    }
    // remove
    {
        auto* command = app.add_subcommand("remove", "Delete a connection and its secrets");
        command->footer("Example: quillhaven-cli remove Shop --yes");
        auto target = std::make_shared<std::string>();
        auto yes = std::make_shared<bool>(false);
        command->add_option("NAME|ID", *target, "The connection")->required();
        command->add_flag("--yes,-y", *yes, "Do not ask for confirmation");
        command->callback([&runner, target, yes] {
            runner.run = [target, yes] {
                auto link = ManagerLink::open();
                auto entry = link->find(*target);
                // Only "y", "Y" or "yes" removes. Any other answer exits with 1 and changes
                // nothing.
                if (!*yes) {
                    auto answer =
                        askOnTerminal("Remove the connection \"" + entry.value("name", "") +
                                      "\" and its saved secrets? [y/N] ");
                    if (!answer)
                        throw CommandFailure("not removed: confirm with --yes when there is no "
                                             "terminal to ask on");
                    if (*answer != "y" && *answer != "Y" && *answer != "yes") {
                        std::cout << "Not removed." << std::endl;
                        return 1;
                    }
                }
                // Removal goes by the resolved id, not the name the user typed.
                link->call({{"command", "remove"}, {"id", entry["id"]}});
                std::cout << "Removed " << entry.value("name", "") << "." << std::endl;
                return 0;
            };
        });
    }
    // confirm and reject
    for (bool accept : {true, false}) {
        // One loop builds both commands. `accept` is captured by value in each callback, so each
        // command keeps its own direction.
        auto* command = app.add_subcommand(
            accept ? "confirm" : "reject",
            accept ? "Accept a change to where a connection goes that was made on another "
                     "machine"
                   : "Keep this machine's connection and undo a change made on another machine");
        command->footer(
            std::string("A change that arrives through the synced folder and points a "
                        "connection at another host, port, user, app, database, key or listen "
                        "address, or lifts read-only, is held as \"changed on another machine\": "
                        "the connection keeps its settings here until the change is confirmed. "
                        "`quillhaven-cli show NAME` lists the change.\nExample: quillhaven-cli ") +
            (accept ? "confirm" : "reject") + " Shop");
        auto target = std::make_shared<std::string>();
        command->add_option("NAME|ID", *target, "The connection")->required();
        command->callback([&runner, target, accept] {
            runner.run = [target, accept] {
                auto link = ManagerLink::open();
                auto entry = link->find(*target);
                // Without a held change the command fails before asking the manager for anything.
                if (!entry.contains("heldChange"))
                    throw CommandFailure("\"" + entry.value("name", "") +
                                         "\" has no change from another machine");
                // The differences are printed before they are accepted or rejected, so the output
                // shows what was decided.
                for (const auto& line : heldChangeLines(entry)) std::cout << line << "\n";
                link->call(
                    {{"command", accept ? "acceptChange" : "rejectChange"}, {"id", entry["id"]}});
                std::cout << (accept ? "Confirmed: " : "Rejected: ") << entry.value("name", "")
                          << (accept ? " now uses the change." : " keeps its settings here.")
                          << std::endl;
                return 0;
            };
        });
    }
    // duplicate
    {
        auto* command =
            app.add_subcommand("duplicate", "Save a copy of a connection on the next free port");
        command->footer("Example: quillhaven-cli duplicate Shop");
        auto target = std::make_shared<std::string>();
        command->add_option("NAME|ID", *target, "The connection")->required();
        command->callback([&runner, target] {
            runner.run = [target] {
                auto link = ManagerLink::open();
                auto entry = link->find(*target);
                // The manager makes the copy and picks its port. Only its name, id and port are
                // printed.
                auto copy =
                    link->call({{"command", "duplicate"}, {"id", entry["id"]}})["connection"];
                std::cout << "Added " << copy.value("name", "") << " (" << copy.value("id", "")
                          << ") on port " << copy.value("localPort", 0) << std::endl;
                return 0;
            };
        });
    }
    // test
    {
        auto* command = app.add_subcommand("test", "Test a saved connection: exit 0 when it works");
        command->footer("Example: quillhaven-cli test Shop && echo reachable");
        auto target = std::make_shared<std::string>();
        command->add_option("NAME|ID", *target, "The connection")->required();
        command->callback([&runner, target] {
            runner.run = [target] {
                auto entry = ManagerLink::open()->find(*target);
                // The record carries no secrets, so for SSH they are loaded from the keyring when
                // the form has no key.
                Connection record = Connection::fromJSON(recordsOnly(json::array({entry}))[0]);
                ConnectionForm form = ConnectionForm::fromConnection(record);
                if (record.type == ConnectionType::ssh && !form.hasKey()) {
                    if (form.sshAuthMethod == SSHAuthMethod::key)
                        form.sshKeyData = KeychainHelper::loadSSHKey(record.id);
                    else
                        form.sshPassword = KeychainHelper::loadPassword(record.id).value_or("");
                    // Nothing could be loaded and the keyring is unreachable, so the error points
                    // to the methods that need no keyring.
                    if (!form.sshKeyData && form.sshPassword.empty() &&
                        !KeychainHelper::isAvailable())
                        throw CommandFailure(
                            "the desktop keyring (Secret Service) cannot be reached, so the "
                            "stored password or key of " +
                            record.name +
                            " cannot be read. Unlock the keyring, or switch the connection to a "
                            "key file or the ssh-agent: `quillhaven-cli edit NAME --identity "
                            "FILE` or `--agent`");
                }
                std::cerr << "Testing " << record.name << "..." << std::endl;
                TestResult result = runTest(form);
                bool ok = result.kind == TestResult::Kind::success;
                std::cout << (ok ? "✓ " : "✗ ") << result.message << std::endl;
                // The exit code is the result, 0 reachable and 1 not, for use with && in scripts.
                return ok ? 0 : 1;
            };
        });
    }
    // psql
    {
        auto* command =
            app.add_subcommand("psql", "Print the psql command line of a connection, or run it");
        command->footer("Examples:\n  quillhaven-cli psql Shop\n  quillhaven-cli psql Shop --exec "
                        "-- -c 'SELECT 1'");
        auto target = std::make_shared<std::string>();
        auto exec = std::make_shared<bool>(false);
        auto extra = std::make_shared<std::vector<std::string>>();
        command->add_option("NAME|ID", *target, "The connection")->required();
        command->add_flag("--exec", *exec, "Run psql on the connection");
        command->add_option("ARGS", *extra, "With --exec: more arguments for psql (after --)");
        command->callback([&runner, target, exec, extra] {
            runner.run = [target, exec, extra] {
                auto entry = ManagerLink::open()->find(*target);
                if (!*exec) {
                    std::cout << psqlCommand(entry) << std::endl;
                    return 0;
                }
                // The fixed arguments come first and the ones after -- are appended, so extra
                // options can add to them.
                std::vector<std::string> words = {
                    "psql", "-h",  "localhost", "-p", std::to_string(entry.value("localPort", 0)),
                    "-U",   "any", "-d",        "any"};
                words.insert(words.end(), extra->begin(), extra->end());
                // The pointers point into `words`, which lives until execvp. The null entry ends
                // the list as execvp requires.
                std::vector<char*> argv;
                for (auto& w : words) argv.push_back(w.data());
                argv.push_back(nullptr);
                // Flushed because a successful exec replaces the process, and anything left
                // buffered would be lost.
                std::cout.flush();
                ::execvp("psql", argv.data());
                // Reached only when execvp returns, which it does only on failure, so errno
                // describes why.
                throw CommandFailure(std::string("cannot run psql: ") + std::strerror(errno));
            };
        });
    }
    // tableplus
    {
        auto* command = app.add_subcommand("tableplus", "Add a connection to TablePlus's list");
        command->footer("Example: quillhaven-cli tableplus Shop");
        auto target = std::make_shared<std::string>();
        command->add_option("NAME|ID", *target, "The connection")->required();
        command->callback([&runner, target] {
            runner.run = [target] {
                auto entry = ManagerLink::open()->find(*target);
                Connection record = Connection::fromJSON(recordsOnly(json::array({entry}))[0]);
                // Checked before adding so the restart hint reflects whether TablePlus was already
                // open.
                bool wasRunning = TablePlusHelper::isTablePlusRunning();
                // A false answer is reported as the connection already being in TablePlus's list.
                if (!TablePlusHelper::addConnection(record)) {
                    std::cout << "Already in TablePlus" << std::endl;
                    return 0;
                }
                if (!TablePlusHelper::isTablePlusInstalled()) {
                    std::cout << "Written to TablePlus's connection list, but TablePlus is not "
                                 "installed here: it shows the connection once it is."
                              << std::endl;
                    return 0;
                }
                std::cout << "Added to TablePlus!" << std::endl;
                if (wasRunning)
                    std::cout << "TablePlus is running — you may need to restart it to see the "
                                 "new connection."
                              << std::endl;
                return 0;
            };
        });
    }
    // sync-folder
    {
        auto* command = app.add_subcommand(
            "sync-folder",
            "Show or set the folder that carries the connection list to your other machines");
        command->footer("Examples:\n  quillhaven-cli sync-folder ~/Sync/quillhaven\n  "
                        "quillhaven-cli sync-folder --off");
        auto path = std::make_shared<std::string>();
        auto off = std::make_shared<bool>(false);
        // --off excludes this argument, so the two never arrive together.
        auto* pathOption =
            command->add_option("PATH", *path, "The synced folder (Syncthing, Nextcloud, ...)");
        command->add_flag("--off", *off, "Stop sharing the list")->excludes(pathOption);
        command->callback([&runner, path, off, command] {
            runner.run = [path, off, command] {
                auto link = ManagerLink::open();
                json folder;
                // A null path tells the manager to stop sharing. With neither --off nor PATH, the
                // current folder is only shown.
                if (*off) {
                    folder =
                        link->call({{"command", "setSyncFolder"}, {"path", nullptr}})["syncFolder"];
                } else if (command->count("PATH")) {
                    folder = link->call({{"command", "setSyncFolder"},
                                         {"path", absolutePath(*path)}})["syncFolder"];
                } else {
                    folder = link->list()["syncFolder"];
                }
                // The note appears only when the folder was changed, not when it is just shown.
                if (std::getenv("QUILLHAVEN_SYNC_DIR") && (*off || command->count("PATH")))
                    std::cerr << "Note: QUILLHAVEN_SYNC_DIR is set and takes precedence when a "
                                 "manager starts."
                              << std::endl;
                // A folder that is not a string, such as the null after --off, prints "(none)".
                std::cout << (folder.is_string() ? folder.get<std::string>() : "(none)")
                          << std::endl;
                return 0;
            };
        });
    }
    // export
    {
        auto* command =
            app.add_subcommand("export", "Write the connection list as JSON (no secrets)");
        command->footer("Example: quillhaven-cli export --file connections.json");
        auto file = std::make_shared<std::string>();
        command->add_option("--file", *file, "Write to this file instead of standard output")
            ->type_name("FILE");
        command->callback([&runner, file] {
            runner.run = [file] {
                // Only the saved records are written, without live fields. The description says
                // this output holds no secrets.
                std::string text =
                    recordsOnly(ManagerLink::open()->list()["connections"]).dump(2) + "\n";
                if (file->empty()) {
                    std::cout << text << std::flush;
                    return 0;
                }
                files::ReplaceOptions options;
                options.mode = 0644;
                options.keepMode = true;
                // A failure's text becomes the command's error.
                if (auto failure = files::replace(*file, text, options))
                    throw CommandFailure(failure->text());
                return 0;
            };
        });
    }
    // import
    {
        auto* command = app.add_subcommand(
            "import", "Merge a connection list written by export into the saved list");
        command->footer("Example: quillhaven-cli import connections.json");
        auto file = std::make_shared<std::string>();
        command->add_option("FILE", *file, "The JSON file (- for standard input)")->required();
        command->callback([&runner, file] {
            runner.run = [file] {
                // "-" reads standard input to its end. Any other argument is a file path.
                std::string text = *file == "-"
                                       ? std::string(std::istreambuf_iterator<char>(std::cin),
                                                     std::istreambuf_iterator<char>())
                                       : readFileOrFail(*file, "the file");
                // Parsing does not throw. Invalid JSON gives a discarded value, which is rejected
                // together with valid JSON that is not an array.
                json records = json::parse(text, nullptr, false);
                if (records.is_discarded() || !records.is_array())
                    throw CommandFailure(*file + " does not hold a JSON array of connections");
                auto answer =
                    ManagerLink::open()->call({{"command", "import"}, {"connections", records}});
                // Each list in the manager's answer is printed with its own verb. "unchanged"
                // appears only in the counts.
                for (const auto& name : answer["added"])
                    std::cout << "Added " << name.get<std::string>() << "\n";
                for (const auto& name : answer["replaced"])
                    std::cout << "Replaced " << name.get<std::string>()
                              << " with the imported copy\n";
                for (const auto& why : answer["skipped"])
                    std::cout << "Skipped " << why.get<std::string>() << "\n";
                for (const auto& why : answer["moved"])
                    std::cout << "Moved " << why.get<std::string>() << "\n";
                bool needsSecrets = false;
                // An SSH record with neither the agent nor an identity file needs a password or
                // key that the file does not carry. The hint appears only if something was added.
                for (const auto& r : records)
                    needsSecrets |= r.value("type", "fly") == "ssh" &&
                                    !r.value("sshAgent", false) && !r.contains("sshIdentityFile");
                if (needsSecrets && !answer["added"].empty())
                    std::cout << "Passwords and keys are not part of the file: give them with "
                                 "`quillhaven-cli edit NAME --password-stdin` or `--key FILE` "
                                 "(unless the keyring already has them)\n";
                // Every record of the file is counted once.
                std::cout << records.size() << " in the file: " << answer["added"].size()
                          << " added, " << answer["replaced"].size() << " replaced, "
                          << answer["unchanged"].size() << " unchanged, "
                          << answer["skipped"].size() << " skipped" << std::endl;
                return 0;
            };
        });
    }
}

} // namespace quillhaven::cli
