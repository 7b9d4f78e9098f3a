// A saved connection's backend reads its secret from the secret store when it connects.

#include "SSHServer.h"
#include "model/Backend.h"
#include "runtime/ConnectionManager.h"
#include "secrets/KeychainHelper.h"
#include "support/Text.h"
#include "support/UUID.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace quillhaven;
using sshtest::SSHEnvironment;

// Needs a keyring session, and the test is skipped without the environment variable that marks
// one.
TEST(SSHStoredSecrets, PasswordAndKeyFromTheStoreOrTheirAbsence) {
    REQUIRE_SSH_SERVER();
    if (!std::getenv("QUILLHAVEN_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring session";
    auto& server = SSHEnvironment::server();
    std::string db = server.makeDatabase("stored.db", "CREATE TABLE t(a);");
    // Three fresh ids: one with a stored password, one with a stored RSA key, and one with nothing
    // stored.
    std::string withPassword = uuid::make(), withKey = uuid::make(), empty = uuid::make();
    KeychainHelper::savePassword(sshtest::password, withPassword);
    KeychainHelper::saveSSHKey(server.key("k_rsa"), withKey);

    // Each case is an auth method, a connection id and the expected message from connect.
    struct Case {
        SSHAuthMethod method;
        std::string id;
        std::string error; // empty: connects
    } cases[] = {
        {SSHAuthMethod::password, withPassword, ""},
        {SSHAuthMethod::key, withKey, ""},
        {SSHAuthMethod::password, empty,
         "SSH authentication failed: No password found in Keychain for connection " + empty},
        {SSHAuthMethod::key, empty,
         "SSH authentication failed: No SSH key found in Keychain for connection " + empty},
        // The secrets are looked up, and the id shown, in the canonical upper-case form.
        {SSHAuthMethod::password, text::toLowerASCII(withPassword), ""},
        {SSHAuthMethod::password, text::toLowerASCII(empty),
         "SSH authentication failed: No password found in Keychain for connection " + empty},
    };
    // Only the fields an SSH connection needs are filled; makeBackend picks the backend by type,
    // and connect fetches the secret for the id.
    for (const auto& c : cases) {
        Connection saved;
        saved.id = c.id;
        saved.type = ConnectionType::ssh;
        saved.dbPath = db;
        saved.sshHostname = "127.0.0.1";
        saved.sshPort = server.port();
        saved.sshUsername = sshtest::user;
        saved.sshAuthMethod = c.method;
        auto backend = ConnectionManager::makeBackend(saved);
        std::string error;
        try {
            backend->connect();
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.id;
        // The backend stays alive exactly when connect succeeded.
        EXPECT_EQ(backend->isAlive(), c.error.empty());
        // Every backend is closed, including the ones whose connect failed.
        backend->close();
    }
    // Removes the two stored secrets; the id with nothing stored needs no cleanup.
    KeychainHelper::deleteCredentials(withPassword);
    KeychainHelper::deleteCredentials(withKey);
}
