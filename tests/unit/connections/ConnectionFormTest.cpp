/*
 * Exercises ConnectionForm, the editable text fields behind a saved Connection. Free functions
 * parse the port and the pool and timeout fields; validationErrors and isFormValid decide whether
 * the form can be saved, while isTestable asks for less. makeRecord turns the form into a trimmed
 * Connection, fromConnection turns a record back into fields, and conflicts compares a form
 * against saved records and against ports already held on this machine. Key handling uses keys
 * made by ssh-keygen to check whether an OpenSSH key is protected by a passphrase, and unlocks it
 * without rewriting the file.
 */
#include "runtime/ConnectionForm.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace quillhaven;

namespace {

// A form that passes validation with no errors; each case starts from it and changes only what it
// tests, and sshPort keeps its default, which the expected errors show is valid.
ConnectionForm validSSH() {
    ConnectionForm form;
    form.name = "Shop";
    form.dbPath = "/srv/shop.db";
    form.localPort = "5432";
    form.sshHostname = "db.example.com";
    form.sshUsername = "deploy";
    form.sshPassword = "pw";
    return form;
}

// Binary mode, so key-file bytes are compared exactly as written.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only an optional leading sign and digits up to 65535 are taken: "+1024" gives 1024 and "-0"
// gives 0, while "-1", a leading space, a trailing letter, a lone "+" and overflow give no value.
TEST(ConnectionForm, PortFieldsParseLikeTheEditor) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"5432", 5432}, {"+1024", 1024}, {"65535", 65535}, {"0", 0},
        {"-0", 0},      {"65536", {}},   {"-1", {}},       {"", {}},
        {"12a", {}},    {" 80", {}},     {"+", {}},        {"99999999999999999999", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parsePortField(text), expected) << text;
}

// Each failing field adds one message, in form order; the empty form yields six. The local port
// must be 1024 to 65535, while the SSH port may be 0 to 65535 but not empty. A name of only
// whitespace counts as missing, a password of spaces counts as given, and with key auth either an
// identity file or the agent stands in for key data.
TEST(ConnectionForm, ValidationNamesEveryMissingFieldInFormOrder) {
    struct Case {
        const char* what;
        std::function<void(ConnectionForm&)> change;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"valid", [](ConnectionForm&) {}, {}},
        {"port 1023",
         [](ConnectionForm& f) { f.localPort = "1023"; },
         {"Port must be between 1024 and 65535"}},
        {"port 1024", [](ConnectionForm& f) { f.localPort = "1024"; }, {}},
        {"name of spaces and tabs",
         [](ConnectionForm& f) { f.name = " \t\xC2\xA0"; },
         {"Name is required"}},
        {"empty ssh port",
         [](ConnectionForm& f) { f.sshPort = ""; },
         {"SSH port must be a number from 0 to 65535"}},
        {"ssh port 0 is allowed", [](ConnectionForm& f) { f.sshPort = "0"; }, {}},
        {"key without key data",
         [](ConnectionForm& f) { f.sshAuthMethod = SSHAuthMethod::key; },
         {"An SSH key is required"}},
        {"key read from a file at each start",
         [](ConnectionForm& f) {
             f.sshAuthMethod = SSHAuthMethod::key;
             f.sshIdentityFile = "/home/u/.ssh/id_ed25519";
         },
         {}},
        {"key from the ssh-agent",
         [](ConnectionForm& f) {
             f.sshAuthMethod = SSHAuthMethod::key;
             f.sshUseAgent = true;
         },
         {}},
        {"password of spaces counts", [](ConnectionForm& f) { f.sshPassword = "  "; }, {}},
        {"fly without app",
         [](ConnectionForm& f) { f.connectionType = ConnectionType::fly; },
         {"Fly.io app name is required"}},
        {"nothing at all",
         [](ConnectionForm& f) { f = ConnectionForm(); },
         {"Name is required", "Hostname is required", "Username is required",
          "A password is required", "Database path is required",
          "Port must be between 1024 and 65535"}},
    };
    for (const auto& c : cases) {
        ConnectionForm form = validSSH();
        c.change(form);
        EXPECT_EQ(form.validationErrors(), c.errors) << c.what;
        // isFormValid must agree with an empty error list in every case.
        EXPECT_EQ(form.isFormValid(), c.errors.empty()) << c.what;
    }
}

// isTestable ignores the name and both port fields entirely, yet still needs credentials: clearing
// the password makes it false.
TEST(ConnectionForm, TestabilityNeedsNoNameOrPorts) {
    ConnectionForm form = validSSH();
    form.name = "";
    form.localPort = "1";
    form.sshPort = "x";
    EXPECT_TRUE(form.isTestable());
    form.sshPassword = "";
    EXPECT_FALSE(form.isTestable());
}

TEST(ConnectionForm, RecordsAreTrimmedAndEditingKeepsTheIdAndClearsTheOtherTypesFields) {
    ConnectionForm form = validSSH();
    form.name = "\t Shop \xE2\x80\x83";
    form.sshHostname = " db ";
    form.sshPort = "2222";
    form.sshAuthMethod = SSHAuthMethod::key;
    form.sshKeyPath = " /home/u/.ssh/id ";
    form.sshKeyData = "KEY";
    // nullopt marks a new record, which gets a fresh 36-character id. The name and hostname are
    // trimmed, and the port text becomes the number 2222.
    Connection added = form.makeRecord(std::nullopt);
    EXPECT_EQ(added.id.size(), 36u);
    EXPECT_EQ(added.name, "Shop");
    EXPECT_EQ(added.sshHostname, "db");
    EXPECT_EQ(added.sshPort, 2222);
    EXPECT_EQ(added.sshKeyDisplayPath, " /home/u/.ssh/id ") << "the display path is kept as picked";
    EXPECT_FALSE(added.flyApp);

    // Turning the record into a Fly.io one (as a stored record may be) drops every SSH field.
    ConnectionForm fly = ConnectionForm::fromConnection(added);
    fly.connectionType = ConnectionType::fly;
    fly.flyApp = " app ";
    // Passing the stored record as the one being edited is what keeps its id across the type
    // change.
    Connection edited = fly.makeRecord(added);
    EXPECT_EQ(edited.id, added.id);
    EXPECT_EQ(edited.flyApp, "app");
    EXPECT_FALSE(edited.sshHostname || edited.sshPort || edited.sshUsername ||
                 edited.sshAuthMethod || edited.sshKeyDisplayPath);
}

// The sqlite3 path on the server: trimmed, empty means none, a line break (which would end
// the remote command line) is refused, and a Fly.io record has none.
TEST(ConnectionForm, RemoteSqlitePathIsOneLineAndOnlyForSSH) {
    // saved, when set, is the only error expected and the form must not be saved; otherwise field
    // is the value the record must carry.
    struct Case {
        const char* typed;
        std::optional<std::string> saved; // nothing: the form cannot be saved
        std::optional<std::string> field;
    } cases[] = {
        {"", {}, std::nullopt},
        {"  /usr/local/bin/sqlite3 ", {}, "/usr/local/bin/sqlite3"},
        {"sqlite3-3.45", {}, "sqlite3-3.45"},
        {"/usr/bin/sqlite3\n.shell id", "The sqlite3 path on the server must be one line of text",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ConnectionForm form = validSSH();
        form.sshRemoteSqlite = c.typed;
        auto errors = form.validationErrors();
        if (c.saved) {
            EXPECT_EQ(errors, std::vector<std::string>{*c.saved});
            // A refused path ends the case before makeRecord is tried.
            continue;
        }
        EXPECT_TRUE(errors.empty());
        Connection record = form.makeRecord(std::nullopt);
        EXPECT_EQ(record.sshRemoteSqlite, c.field);
        // On the way back to the form, an absent path becomes an empty field.
        EXPECT_EQ(ConnectionForm::fromConnection(record).sshRemoteSqlite, c.field.value_or(""));
        ConnectionForm fly = ConnectionForm::fromConnection(record);
        fly.connectionType = ConnectionType::fly;
        fly.flyApp = "app";
        // Switching to fly drops the path even when the stored record had one.
        EXPECT_EQ(fly.makeRecord(record).sshRemoteSqlite, std::nullopt);
    }
}

// A listener on a loopback port the system picks, held by this process.
struct HeldPort {
    // If socket fails, fd is -1, so bind fails and port stays 0, which the test asserts against.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    HeldPort() {
        sockaddr_in a{};
        // A zero port asks the system for any free one; getsockname then reads back the port
        // chosen.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // listen is what makes the port show as in use; any failed step leaves port at 0.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
            port = ntohs(a.sin_port);
    }
    // Closing the socket frees the port when the test ends.
    ~HeldPort() { ::close(fd); }
};

// conflicts reports a name clash, ignoring case and surrounding blanks, then a port clash with
// another record. A port held by a running program is reported with that program and its pid. The
// record being edited is skipped, so keeping its own name and port, or its own server holding its
// port, is no conflict.
TEST(ConnectionForm, ConflictsAreOtherConnectionsNamesAndPortsAndPortsInUse) {
    HeldPort held;
    ASSERT_NE(held.port, 0);
    // The expected holder is this test process itself, named from /proc/self/comm with its pid,
    // because HeldPort's listener belongs to it.
    const std::string heldText = "Port " + std::to_string(held.port) + " is in use by " +
                                 [] {
                                     std::ifstream comm("/proc/self/comm");
                                     std::string program;
                                     std::getline(comm, program);
                                     return program;
                                 }() +
                                 " (pid " + std::to_string(::getpid()) + ")";
    Connection shop = validSSH().makeRecord(std::nullopt);
    shop.localPort = 15001;
    ConnectionForm blogForm = validSSH();
    blogForm.name = "Blog";
    Connection blog = blogForm.makeRecord(std::nullopt);
    blog.localPort = 15002;
    // running is shop's record at the held port, standing for shop while its server runs.
    Connection running = shop; // the same record while its server holds its port
    running.localPort = held.port;
    const std::string heldPort = std::to_string(held.port);
    const std::string shopName = "A connection named \"Shop\" exists already";
    const std::string shopPort = "Port 15001 is used by the connection \"Shop\"";

    struct Case {
        const char* what;
        std::string name, port;
        std::optional<Connection> existing;
        std::vector<std::string> expected;
    } cases[] = {
        {"new, both taken", " shop ", "15001", std::nullopt, {shopName, shopPort}},
        {"new, name in another case", "SHOP", "15003", std::nullopt, {shopName}},
        {"new, port another program holds", "Cafe", heldPort, std::nullopt, {heldText}},
        {"edit keeping its name and port", "Shop", "15001", shop, {}},
        {"edit onto the other's name and port",
         "blog",
         "15002",
         shop,
         {"A connection named \"Blog\" exists already",
          "Port 15002 is used by the connection \"Blog\""}},
        {"edit onto a held port", "Blog", heldPort, blog, {heldText}},
        {"edit of the record whose server holds its port", "Shop", heldPort, running, {}},
    };
    for (const auto& c : cases) {
        ConnectionForm form = validSSH();
        form.name = c.name;
        form.localPort = c.port;
        std::vector<Connection> saved = {
            c.existing && c.existing->localPort == held.port ? running : shop, blog};
        EXPECT_EQ(form.conflicts(saved, c.existing), c.expected) << c.what;
    }
}

// parseSettingField trims surrounding whitespace and allows leading zeros, so "007" gives 7. A
// sign, decimal point, unit, non-ASCII digit or overflow makes the field invalid. A blank field is
// valid with no value. Ranges come from the limits: idle-in-transaction takes 0 to 86400, while
// pool size and statement timeout refuse 0.
TEST(ConnectionForm, PoolAndTimeoutFieldsTakeDigitsWithinTheirRange) {
    struct Case {
        const char* text;
        const SettingLimits& limits;
        bool valid;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {
        {"", poolSizeLimits, true, std::nullopt},
        {" \t", poolSizeLimits, true, std::nullopt},
        {"1", poolSizeLimits, true, 1u},
        {" 16 ", poolSizeLimits, true, 16u},
        {"0", poolSizeLimits, false, std::nullopt},
        {"17", poolSizeLimits, false, std::nullopt},
        {"007", poolSizeLimits, true, 7u},
        {"0", idleInTransactionTimeoutLimits, true, 0u},
        {"86400", idleInTransactionTimeoutLimits, true, 86400u},
        {"86401", idleInTransactionTimeoutLimits, false, std::nullopt},
        {"0", statementTimeoutLimits, false, std::nullopt},
        {"+5", busyTimeoutLimits, false, std::nullopt},
        {"-0", busyTimeoutLimits, false, std::nullopt},
        {"1.5", busyTimeoutLimits, false, std::nullopt},
        {"5s", busyTimeoutLimits, false, std::nullopt},
        {"\xD9\xA3", busyTimeoutLimits, false, std::nullopt}, // an Arabic-Indic three
        {"99999999999999999999", statementTimeoutLimits, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SettingField field = parseSettingField(c.text, c.limits);
        EXPECT_EQ(field.valid, c.valid) << c.text;
        EXPECT_EQ(field.value, c.value) << c.text;
    }
}

TEST(ConnectionForm, PoolAndTimeoutErrorsComeLastAndEmptyFieldsSaveNoValue) {
    ConnectionForm form = validSSH();
    form.poolSize = "0";
    form.idleInTransactionTimeout = "x";
    form.localPort = "80";
    // Pool and timeout errors follow every other field's error, in that order among themselves.
    EXPECT_EQ(form.validationErrors(),
              (std::vector<std::string>{"Port must be between 1024 and 65535",
                                        "Pool size must be a number from 1 to 16",
                                        "Idle-in-transaction timeout must be a number from 0 to "
                                        "86400"}));

    form = validSSH();
    form.poolSize = "2";
    form.statementTimeout = "90";
    form.idleInTransactionTimeout = "0";
    // Filled fields become numbers; the untouched busy timeout stays nullopt, and an idle timeout
    // of "0" is kept as 0, not taken as empty.
    Connection record = form.makeRecord(std::nullopt);
    EXPECT_EQ(record.poolSize, 2u);
    EXPECT_EQ(record.statementTimeoutSeconds, 90u);
    EXPECT_EQ(record.busyTimeoutSeconds, std::nullopt);
    EXPECT_EQ(record.idleInTransactionTimeoutSeconds, 0u);

    // Editing shows the stored values; clearing a field goes back to the default.
    ConnectionForm edit = ConnectionForm::fromConnection(record);
    EXPECT_EQ(edit.poolSize, "2");
    EXPECT_EQ(edit.busyTimeout, "");
    EXPECT_EQ(edit.idleInTransactionTimeout, "0");
    edit.statementTimeout = "";
    // The cleared field saves no value, while untouched fields keep what the record held.
    Connection edited = edit.makeRecord(record);
    EXPECT_EQ(edited.statementTimeoutSeconds, std::nullopt);
    EXPECT_EQ(edited.poolSize, 2u);
}

// Keys are made by ssh-keygen: an unprotected ed25519 key, a protected one, and a protected RSA
// key in PEM form. isKeyEncrypted reports only the protected OpenSSH-format key, and false for
// bytes that are not key text. decryptKeyFile gives nullopt for a wrong passphrase, and otherwise
// unprotected OpenSSH key text.
TEST(ConnectionForm, ProtectedKeysAreRecognisedAndUnlockedWithoutTouchingTheFile) {
    testsupport::TempDir dir;
    // A non-zero ssh-keygen exit fails the expectation and shows its output; the key file's bytes
    // are returned either way.
    auto make = [&](const std::string& name, const std::string& options) {
        auto r = testsupport::run("ssh-keygen -q " + options + " -f " + dir / name);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return readAll(dir / name);
    };
    std::string plain = make("plain", "-t ed25519 -N ''");
    std::string locked = make("locked", "-t ed25519 -N 'open sesame'");
    std::string pem = make("pem", "-t rsa -b 2048 -m PEM -N 'secret phrase'");
    EXPECT_FALSE(isKeyEncrypted(plain));
    EXPECT_TRUE(isKeyEncrypted(locked));
    EXPECT_FALSE(isKeyEncrypted(pem)) << "only the OpenSSH format is looked into";
    EXPECT_FALSE(isKeyEncrypted("\xFF\xFE not text"));

    EXPECT_EQ(decryptKeyFile(dir / "locked", "wrong"), std::nullopt);
    auto unlocked = decryptKeyFile(dir / "locked", "open sesame");
    ASSERT_TRUE(unlocked);
    EXPECT_FALSE(isKeyEncrypted(*unlocked));
    EXPECT_NE(unlocked->find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(readAll(dir / "locked"), locked) << "the chosen file is never changed";
}

} // namespace
