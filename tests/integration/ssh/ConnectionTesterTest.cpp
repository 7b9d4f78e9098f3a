/*
 * Drives ConnectionTester::testSSH against the shared SSH test server and checks both the kind and
 * the exact message of every TestResult. One table-driven test covers success with and without
 * tables, login by password or by key, a key that falls back to the password, a missing database
 * file, a refused password, an unparseable key and no secret at all. A second test checks that a
 * closed port fails as an SSH failure without hanging. The databases are made on the server before
 * the table is built, so the expected messages can name their real paths.
 */
#include "runtime/ConnectionTester.h"

#include "SSHServer.h"

#include <gtest/gtest.h>

using namespace quillhaven;
using sshtest::SSHEnvironment;
using Kind = TestResult::Kind;

TEST(ConnectionTesterSSH, Outcomes) {
    REQUIRE_SSH_SERVER();
    auto& server = SSHEnvironment::server();
    // The single quote in the file name checks that such a path reaches the remote query and comes
    // back unchanged in the success message.
    std::string withTables = server.makeDatabase("tester'1.db", "CREATE TABLE things(a);");
    std::string empty = server.makeDatabase("tester2.db", "PRAGMA user_version = 1;");
    std::string missing = server.dbDir() + "/nowhere/missing.db";
    std::string port = std::to_string(server.port());
    // An empty optional means that secret is not given at all; the no-secret case passes it for
    // both the password and the key.
    std::optional<std::string> none;
    std::optional<std::string> password = sshtest::password;
    // The ECDSA P-384 key is the one the key-only case uses to log in without a password.
    std::optional<std::string> key = server.key("k_ecdsa384");

    struct Case {
        const char* name;
        std::optional<std::string> password;
        std::optional<std::string> keyData;
        std::string dbPath;
        TestResult expected;
    } cases[] = {
        {"tables, password",
         password,
         none,
         withTables,
         {Kind::success, "Connected to 127.0.0.1:" + port + " and queried " + withTables +
                             " successfully. Tables: things"}},
        {"no tables, key",
         none,
         key,
         empty,
         {Kind::success, "Connected to 127.0.0.1:" + port + " and queried " + empty +
                             " successfully. Tables: (none)"}},
        {"key not UTF-8 falls back to the password",
         password,
         std::string("\xff\xfe"),
         empty,
         {Kind::success, "Connected to 127.0.0.1:" + port + " and queried " + empty +
                             " successfully. Tables: (none)"}},
        {"missing file",
         password,
         none,
         missing,
         {Kind::dbNotFound, "SSH connected but database not found at " + missing}},
        {"wrong password",
         std::string("wrong"),
         none,
         empty,
         {Kind::sshFailed,
          "SSH connection failed: The server did not accept the password for user sqtest"}},
        {"unreadable key",
         none,
         std::string("not a key"),
         empty,
         {Kind::sshFailed, "Failed to parse SSH key: The private key could not be read: it is "
                           "encrypted with a passphrase or not in a supported format"}},
        {"no secret",
         none,
         none,
         empty,
         {Kind::sshFailed, "No password or SSH key provided for authentication"}},
    };
    // Each case is a separate testSSH call, and the case name is streamed into the failure output
    // so a mismatch says which row broke.
    for (const auto& c : cases) {
        TestResult r = ConnectionTester::testSSH("127.0.0.1", server.port(), sshtest::user,
                                                 c.password, c.keyData, c.dbPath);
        EXPECT_EQ(r.kind, c.expected.kind) << c.name << ": " << r.message;
        EXPECT_EQ(r.message, c.expected.message) << c.name;
    }
}

TEST(ConnectionTesterSSH, UnreachableHostFailsWithinTheBound) {
    // A port nobody listens on: refused at once, reported as an SSH failure.
    auto started = std::chrono::steady_clock::now();
    // freePort gives a port with no listener, and the 30-second bound below only catches testSSH
    // waiting out a long timeout instead of returning on the refusal.
    TestResult r = ConnectionTester::testSSH("127.0.0.1", testsupport::freePort(), "nobody",
                                             std::string("pw"), std::nullopt, "/x.db");
    EXPECT_EQ(r.kind, Kind::sshFailed);
    // rfind from position 0 can only match at the start, so this is a prefix check; the text after
    // the prefix is not pinned.
    EXPECT_TRUE(r.message.rfind("SSH connection failed: ", 0) == 0) << r.message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}
