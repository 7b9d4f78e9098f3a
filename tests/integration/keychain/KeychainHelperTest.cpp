// Runs inside the private keyring session that tests/fixtures/with-keyring.sh sets up;
// `secret-tool` looks at the same keyring from outside to check what was really stored.
#include "secrets/KeychainHelper.h"

#include "TestSupport.h"
#include "support/UUID.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace quillhaven;
using testsupport::TempDir;

namespace {

const std::string kService = "com.brackwell.quillhaven";

class Keychain : public ::testing::Test {
protected:
    void SetUp() override {
        // Never touch the keyring of whoever runs the program by hand.
        ASSERT_TRUE(std::getenv("QUILLHAVEN_TEST_KEYRING"))
            << "run through tests/fixtures/with-keyring.sh (ctest does)";
    }

    // Runs secret-tool with `input` on its standard input; standard output only.
    std::string secretTool(const std::string& args, const std::string& input = "") {
        std::string in = dir / "stdin";
        std::ofstream(in, std::ios::binary) << input;
        auto r = testsupport::run("secret-tool " + args + " < " + in + " 2>/dev/null");
        return r.output;
    }
    void storeRaw(const std::string& account, const std::string& bytes,
                  const std::string& label = "made elsewhere") {
        secretTool("store --label='" + label + "' service " + kService + " account " + account,
                   bytes);
    }
    std::string lookupRaw(const std::string& account) {
        return secretTool("lookup service " + kService + " account " + account);
    }
    // Every item under the account as secret-tool lists it.
    std::vector<std::string> items(const std::string& account) {
        std::string listing =
            secretTool("search --all service " + kService + " account " + account);
        std::vector<std::string> found;
        for (std::size_t at = listing.find("[/"); at != std::string::npos;) {
            std::size_t next = listing.find("\n[/", at + 1);
            found.push_back(listing.substr(at, next == std::string::npos ? next : next - at));
            at = next == std::string::npos ? next : next + 1;
        }
        return found;
    }

    TempDir dir;
    std::string id = uuid::make();
};

} // namespace

TEST_F(Keychain, SaveCreatesThenReplacesLeavingOneItem) {
    KeychainHelper::savePassword("first", id);
    EXPECT_EQ(lookupRaw(id + "-password"), "first");
    KeychainHelper::savePassword("second p\xC3\xA4ss", id);

    auto listed = items(id + "-password");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].find("attribute.service = " + kService), std::string::npos);
    EXPECT_EQ(KeychainHelper::loadPassword(id), "second p\xC3\xA4ss");
}

TEST_F(Keychain, SavingOverAnExistingItemUpdatesItInPlace) {
    storeRaw(id + "-sshkey-passphrase", "old", "kept label");
    KeychainHelper::saveSSHKeyPassphrase("new", id);
    auto listed = items(id + "-sshkey-passphrase");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_NE(listed[0].find("label = kept label"), std::string::npos) << listed[0];
    EXPECT_EQ(KeychainHelper::loadSSHKeyPassphrase(id), "new");
}

TEST_F(Keychain, KeysOfAnyBytesAndSizeComeBackByteForByte) {
    std::string everyByte;
    for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
    std::string large(256 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : large) c = static_cast<char>(random());
    const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3BlbnNzaC1rZXk=\r\n"
                            "-----END OPENSSH PRIVATE KEY-----";

    for (const std::string& key : {everyByte, large, pem, std::string(1, '\0')}) {
        KeychainHelper::saveSSHKey(key, id);
        auto loaded = KeychainHelper::loadSSHKey(id);
        ASSERT_TRUE(loaded.has_value());
        EXPECT_TRUE(*loaded == key) << "size " << key.size() << " came back as " << loaded->size();
    }
    EXPECT_EQ(items(id + "-sshkey").size(), 1u);
}

TEST_F(Keychain, TextLoadsYieldNothingForBytesThatAreNotUTF8) {
    const std::string notText = "ab\xFF\xFE\xC3";
    storeRaw(id + "-password", notText);
    storeRaw(id + "-sshkey-passphrase", notText);
    KeychainHelper::saveSSHKey(notText, id);

    EXPECT_EQ(KeychainHelper::loadPassword(id), std::nullopt);
    EXPECT_EQ(KeychainHelper::loadSSHKeyPassphrase(id), std::nullopt);
    EXPECT_EQ(KeychainHelper::loadSSHKey(id), notText);

    // Text that cannot be UTF-8 is refused before anything is written.
    for (auto save : {&KeychainHelper::savePassword, &KeychainHelper::saveSSHKeyPassphrase}) {
        try {
            save("caf\xE9", id);
            ADD_FAILURE() << "saved text that is not UTF-8";
        } catch (const KeychainError& e) {
            EXPECT_EQ(e.kind(), KeychainError::Kind::dataConversionFailed);
            EXPECT_STREQ(e.what(), "Failed to convert Keychain data to the expected type");
        }
    }
    EXPECT_EQ(lookupRaw(id + "-password"), notText);
}

TEST_F(Keychain, MissingSecretsLoadAsNothingAndDeleteSilently) {
    EXPECT_EQ(KeychainHelper::loadPassword(id), std::nullopt);
    EXPECT_EQ(KeychainHelper::loadSSHKey(id), std::nullopt);
    EXPECT_EQ(KeychainHelper::loadSSHKeyPassphrase(id), std::nullopt);
    EXPECT_NO_THROW(KeychainHelper::deletePassword(id));
    EXPECT_NO_THROW(KeychainHelper::deleteSSHKey(id));
    EXPECT_NO_THROW(KeychainHelper::deleteSSHKeyPassphrase(id));
    EXPECT_NO_THROW(KeychainHelper::deleteCredentials(id));
}

TEST_F(Keychain, DeleteCredentialsRemovesWhicheverItemsExistAndNothingElse) {
    struct Case {
        bool password, key, passphrase, listen;
    } cases[] = {{true, true, true, true},    {true, false, false, false},
                 {false, true, false, false}, {false, false, true, false},
                 {false, false, false, true}, {false, true, true, false}};
    const std::string other = uuid::make();
    KeychainHelper::savePassword("other's", other);

    for (const auto& c : cases) {
        if (c.password) KeychainHelper::savePassword("pw", id);
        if (c.key) KeychainHelper::saveSSHKey("key", id);
        if (c.passphrase) KeychainHelper::saveSSHKeyPassphrase("phrase", id);
        if (c.listen) KeychainHelper::saveListenPassword("listen", id);
        KeychainHelper::deleteCredentials(id);
        EXPECT_EQ(KeychainHelper::loadPassword(id), std::nullopt);
        EXPECT_EQ(KeychainHelper::loadListenPassword(id), std::nullopt);
        EXPECT_EQ(KeychainHelper::loadSSHKey(id), std::nullopt);
        EXPECT_EQ(KeychainHelper::loadSSHKeyPassphrase(id), std::nullopt);
        EXPECT_EQ(items(id + "-password").size() + items(id + "-sshkey").size() +
                      items(id + "-sshkey-passphrase").size() +
                      items(id + "-listen-password").size(),
                  0u);
    }
    EXPECT_EQ(KeychainHelper::loadPassword(other), "other's");
}

TEST_F(Keychain, AccountsUseTheUpperCaseFormOfTheId) {
    const std::string upper = "6F1C2A30-0B7D-4E59-9A51-3C2D8E4F7A10";
    const std::string lower = "6f1c2a30-0b7d-4e59-9a51-3c2d8e4f7a10";
    EXPECT_EQ(KeychainHelper::passwordAccount(upper), upper + "-password");
    EXPECT_EQ(KeychainHelper::sshKeyAccount(lower), upper + "-sshkey");
    EXPECT_EQ(KeychainHelper::sshKeyPassphraseAccount(upper), upper + "-sshkey-passphrase");
    EXPECT_EQ(KeychainHelper::listenPasswordAccount(lower), upper + "-listen-password");

    // An item under the lower-case account is a different item.
    storeRaw(lower + "-password", "lower");
    EXPECT_EQ(KeychainHelper::loadPassword(upper), std::nullopt);

    KeychainHelper::saveSSHKey("k", lower);
    EXPECT_EQ(lookupRaw(upper + "-sshkey"), "k");
    EXPECT_EQ(items(lower + "-sshkey").size(), 0u);
    KeychainHelper::deleteCredentials(upper);
    EXPECT_EQ(lookupRaw(lower + "-password"), "lower");
}

TEST_F(Keychain, CallsFromSeveralThreadsAtOnce) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(uuid::make());
    std::vector<std::thread> threads;
    std::vector<int> rightAnswers(ids.size(), 0);
    for (std::size_t t = 0; t < ids.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                std::string value = "v" + std::to_string(t) + "-" + std::to_string(round);
                KeychainHelper::savePassword(value, ids[t]);
                if (KeychainHelper::loadPassword(ids[t]) == value) ++rightAnswers[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < ids.size(); ++t) {
        EXPECT_EQ(rightAnswers[t], 5) << "thread " << t;
        EXPECT_EQ(items(ids[t] + "-password").size(), 1u);
    }
}

// Where no Secret Service can be reached, saves fail with the bus's own code and message,
// loads yield nothing, deletes stay quiet, and nothing waits for ever. Each case runs the
// probe program in an environment of its own, bounded by `timeout`.
TEST_F(Keychain, WithoutASecretServiceSavesFailAndLoadsYieldNothingPromptly) {
    // A socket that accepts connections but never says a word.
    std::string silentPath = dir / "silent.sock";
    int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silentPath.c_str());
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 16), 0);

    // A bus that has no Secret Service and cannot start one.
    std::string busConfig = dir / "bus.conf";
    std::ofstream(busConfig) << "<busconfig><type>session</type>"
                                "<listen>unix:dir="
                             << dir.path().string()
                             << "</listen>"
                                "<auth>EXTERNAL</auth><policy context=\"default\">"
                                "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                "</policy></busconfig>";
    std::filesystem::create_directory(dir.path() / "run");

    const std::string probe = QUILLHAVEN_KEYCHAIN_PROBE;
    const std::string clean = "env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL "
                              "-u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=" +
                              (dir / "run") + " ";
    struct Case {
        std::string what, command, messagePattern;
    } cases[] = {
        {"no bus address", clean + probe, ".+"},
        {"address of a socket that is not there",
         clean + "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "gone.sock") + " " + probe,
         ".*(No such file|Could not connect).*"},
        {"a peer that never answers",
         clean + "DBUS_SESSION_BUS_ADDRESS=unix:path=" + silentPath + " " + probe + " save load",
         "The Secret Service did not answer in time"},
        {"a bus without the service",
         clean + "dbus-run-session --config-file=" + busConfig + " -- " + probe,
         ".*org\\.freedesktop\\.secrets.*"},
    };
    for (const auto& c : cases) {
        // Standard error holds the bus daemon's chatter; the probe reports on standard output.
        auto r = testsupport::run("{ timeout 60 " + c.command + " 2>/dev/null; }");
        EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.output;
        std::smatch m;
        std::regex expected("save: Keychain error \\((-?\\d+)\\): (" + c.messagePattern +
                            ")\nload: absent\n(delete: done\n)?");
        EXPECT_TRUE(std::regex_match(r.output, m, expected)) << c.what << ":\n" << r.output;
    }
    ::close(silent);
}

// The session bus going away while a program holds its Secret Service must not end the
// program (the shared bus connection would raise SIGTERM by default).
TEST_F(Keychain, AProgramOutlivesItsSessionBus) {
    // A keyring session of its own, whose bus daemon is killed during the probe's pause.
    auto r =
        testsupport::run("{ timeout 60 " QUILLHAVEN_FIXTURES "/with-keyring.sh sh -c '"
                         "bus=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                         "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
                         "string:org.freedesktop.DBus | awk \"/uint32/ { print \\$2 }\"); "
                         "(sleep 1.5; kill $bus) & " QUILLHAVEN_KEYCHAIN_PROBE " save pause load"
                         "' 2>/dev/null; }");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "save: ok\nload: absent\n");
}
