// Saved connections from the command line, end to end: the real keyring, a real sshd on
// loopback, a real `quillhaven-cli daemon` and real psql.

#include "CliSupport.h"
#include "SSHServer.h"
#include "model/Connection.h"
#include "runtime/ConnectionForm.h"
#include "secrets/KeychainHelper.h"
#include "storage/KeyValueFile.h"
#include "storage/UserDefaults.h"

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using clitest::cli;
using clitest::CliResult;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Returns the variable's value, or an empty string when it is unset, so callers cannot tell an
// unset variable from one set to nothing.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Every byte of every file below `folder` (empty when it does not exist).
std::string everythingUnder(const std::string& folder) {
    // Concatenates the contents of every regular file, so a single find() can show whether a
    // secret appears anywhere under the folder.
    std::string all;
    std::error_code ec;
    // When the folder is missing or unreadable, ec is set at once and the loop never runs, which
    // gives the empty result. A later iteration error ends the walk early instead of throwing.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) all += clitest::slurp(it->path().string());
    return all;
}

// Returns the first element whose "name" equals the given name exactly. If none matches, it
// records a non-fatal failure that shows the whole list and returns an empty object, so the test
// goes on and reports its later checks too.
json entryNamed(const json& list, const std::string& name) {
    for (const auto& e : list)
        if (e["name"] == name) return e;
    ADD_FAILURE() << "no entry " << name << " in " << list.dump();
    return json::object();
}

// Fixture for every test here. Each test is skipped unless the keyring wrapper variable is set.
class SavedConnections : public ::testing::Test {
protected:
    void SetUp() override {
        // SSH_AUTH_SOCK is removed so an agent from the surrounding session cannot serve a
        // connection by accident. The agent test sets its own socket later.
        if (env("QUILLHAVEN_TEST_KEYRING").empty()) GTEST_SKIP() << "needs the keyring wrapper";
        ::unsetenv("SSH_AUTH_SOCK");
    }
};

// Follows one key-based and one password-based SSH connection through add, list, show, test,
// start, queries, status, a daemon restart, stop and remove, all routed through a running daemon.
TEST_F(SavedConnections, AddTestStartQueryStopAndRemoveThroughTheDaemon) {
    sshtest::SSHServer server;
    if (!server.available()) GTEST_SKIP() << server.skipReason();
    // makeDatabase returns the path of a database built on the SSH server side. Shop queries t
    // (41) and Blog queries p ('hi').
    std::string keyDb =
        server.makeDatabase("shop.db", "CREATE TABLE t(x); INSERT INTO t VALUES (41);");
    std::string pwDb =
        server.makeDatabase("blog.db", "CREATE TABLE p(y); INSERT INTO p VALUES ('hi');");
    std::string sshPort = std::to_string(server.port());
    // Each connection gets its own free local port. These ports are where psql connects later.
    unsigned short shopPort = testsupport::freePort(), blogPort = testsupport::freePort();

    // The daemon is held by pointer so it can be replaced with a fresh one after the SIGTERM
    // restart below.
    auto daemon = std::make_unique<clitest::Daemon>();
    ASSERT_TRUE(daemon->waitUntilRunning()) << daemon->process().output();

    // Added while the manager runs: the edits go through its socket.
    CliResult added = cli({"add", "--name", "Shop", "--host", "127.0.0.1", "--ssh-port", sshPort,
                           "--user", sshtest::user, "--key", server.keyFile("k_ed25519"), "--db",
                           keyDb, "--local-port", std::to_string(shopPort), "--test"});
    // Because of --test, the key-based add only succeeds if an SSH connection with the ed25519 key
    // actually works before saving.
    ASSERT_EQ(added.exitCode, 0) << added.out << added.err;
    // The password comes on stdin, followed by a newline. --read-only is what makes the DELETE
    // further down fail.
    CliResult addedPw = cli({"add", "--name", "Blog", "--host", "127.0.0.1", "--ssh-port", sshPort,
                             "--user", sshtest::user, "--password-stdin", "--db", pwDb,
                             "--local-port", std::to_string(blogPort), "--read-only"},
                            sshtest::password + "\n");
    ASSERT_EQ(addedPw.exitCode, 0) << addedPw.out << addedPw.err;

    CliResult listed = cli({"list", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    json list = listed.json();
    // Exactly the two connections just added. Any leftover from another test would break this
    // count.
    ASSERT_EQ(list.size(), 2u);
    json shop = entryNamed(list, "Shop"), blog = entryNamed(list, "Blog");
    EXPECT_EQ(shop["type"], "ssh");
    EXPECT_EQ(shop["sshAuthMethod"], "key");
    EXPECT_EQ(shop["sshKeyDisplayPath"], server.keyFile("k_ed25519"));
    EXPECT_EQ(shop["localPort"], shopPort);
    EXPECT_EQ(shop["readOnly"], false);
    EXPECT_EQ(blog["sshAuthMethod"], "password");
    EXPECT_EQ(blog["readOnly"], true);
    // A newly saved connection is listed as stopped until start is called.
    EXPECT_EQ(blog["status"], "stopped");

    // Names match whatever their case.
    CliResult shown = cli({"show", "BLOG", "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // "BLOG" finds the connection saved as "Blog", and its id matches the one from list.
    EXPECT_EQ(shown.json()["id"], blog["id"]);
    EXPECT_EQ(shown.json()["dbPath"], pwDb);

    // The secrets are in the keyring, and nowhere in the user's files.
    std::string shopId = shop["id"], blogId = blog["id"];
    // The keyring holds the key's full contents, equal to the server's key file, under the
    // connection id. The password is kept under the Blog id.
    EXPECT_EQ(quillhaven::KeychainHelper::loadSSHKey(shopId), server.key("k_ed25519"));
    EXPECT_EQ(quillhaven::KeychainHelper::loadPassword(blogId), sshtest::password);
    // Both the XDG config and data folders are scanned. A secret written to any file there would
    // show up in this one string.
    std::string files =
        everythingUnder(env("XDG_CONFIG_HOME")) + everythingUnder(env("XDG_DATA_HOME"));
    EXPECT_EQ(files.find(sshtest::password), std::string::npos);
    // "PRIVATE KEY" is the marker line of a PEM or OpenSSH private key, so its absence means no
    // key text was written to disk.
    EXPECT_EQ(files.find("PRIVATE KEY"), std::string::npos);

    // "shop" is lower case on purpose, checking once more that names match without regard to case.
    for (const char* name : {"shop", "Blog"}) {
        CliResult tested = cli({"test", name});
        EXPECT_EQ(tested.exitCode, 0) << name << ": " << tested.out << tested.err;
    }

    // One start call takes several names, here in mixed case. The output reports each one with the
    // port it listens on.
    CliResult started = cli({"start", "Shop", "blog"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("Shop: connected on port " + std::to_string(shopPort)),
              std::string::npos)
        << started.out;

    // t holds 41, so x + 1 gives 42. This shows the query ran on the remote database through the
    // tunnel.
    auto shopAnswer = testsupport::psql(shopPort, "SELECT x + 1 FROM t");
    EXPECT_EQ(shopAnswer.output, "42\n");
    auto blogAnswer = testsupport::psql(blogPort, "SELECT y FROM p");
    EXPECT_EQ(blogAnswer.output, "hi\n");
    // Blog was saved read-only, so a write through its port must fail. A zero exit code would mean
    // the DELETE went through.
    auto refused = testsupport::psql(blogPort, "DELETE FROM p");
    EXPECT_NE(refused.exitCode, 0) << "a read-only connection accepted a DELETE";

    CliResult status = cli({"status", "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    json state = status.json();
    EXPECT_EQ(state["managerRunning"], true);
    json shopState = entryNamed(state["connections"], "Shop");
    EXPECT_EQ(shopState["status"], "connected");
    // At least one query ran through Shop (the SELECT above), so its counter can't be zero.
    EXPECT_GE(shopState["queryCount"].get<int>(), 1);
    // The version the serving shell gave of itself (the machine's own sqlite3 here).
    std::string version = testsupport::run("sqlite3 -version").output;
    // `sqlite3 -version` prints the version first, then further fields separated by spaces. Only
    // the first word is kept for comparison.
    version = version.substr(0, version.find(' '));
    EXPECT_EQ(shopState.value("sqliteVersion", ""), version);
    std::string shopShown = cli({"show", "Shop"}).out;
    ASSERT_NE(shopShown.find("sqlite3:"), std::string::npos) << shopShown;
    // The version is searched for only after the "sqlite3:" label, so a match elsewhere in the
    // output doesn't count.
    EXPECT_NE(shopShown.find(version, shopShown.find("sqlite3:")), std::string::npos) << shopShown;
    EXPECT_EQ(entryNamed(state["connections"], "Blog")["status"], "connected");

    // A daemon stopped with SIGTERM starts the same connections again, as the setting says.
    ASSERT_EQ(cli({"reconnect-on-startup", "on"}).out, "on\n");
    // A SIGTERM has to end the daemon cleanly, with exit code 0 within 20 seconds, before a second
    // daemon is started.
    daemon->process().signal(SIGTERM);
    ASSERT_TRUE(daemon->process().waitForExit(std::chrono::seconds(20)));
    EXPECT_EQ(daemon->process().exitCode(), 0) << daemon->process().output();
    daemon = std::make_unique<clitest::Daemon>();
    ASSERT_TRUE(daemon->waitUntilRunning()) << daemon->process().output();
    // The new daemon reports each reconnected connection in its own output. The query that follows
    // shows the tunnel really serves, returning the original 41.
    ASSERT_TRUE(daemon->process().waitForOutput("Shop: connected")) << daemon->process().output();
    ASSERT_TRUE(daemon->process().waitForOutput("Blog: connected")) << daemon->process().output();
    EXPECT_EQ(testsupport::psql(shopPort, "SELECT x FROM t").output, "41\n");

    // Stop finds the connection by its lower-case name. Afterwards the port no longer accepts
    // psql.
    CliResult stopped = cli({"stop", "shop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    json afterStop = cli({"status", "--json"}).json();
    EXPECT_EQ(entryNamed(afterStop["connections"], "Shop")["status"], "stopped");
    EXPECT_NE(testsupport::psql(shopPort, "SELECT 1").exitCode, 0);

    // Without a terminal a removal is confirmed with --yes, or refused.
    CliResult unconfirmed = cli({"remove", "Shop"});
    EXPECT_EQ(unconfirmed.exitCode, 1);
    EXPECT_NE(unconfirmed.err.find("--yes"), std::string::npos) << unconfirmed.err;
    for (const char* name : {"Shop", "Blog"}) {
        CliResult removed = cli({"remove", name, "--yes"});
        EXPECT_EQ(removed.exitCode, 0) << removed.err;
    }
    // Removing both connections empties the list and also deletes their secrets from the keyring,
    // so the loads return nullopt.
    EXPECT_EQ(cli({"list", "--json"}).json(), json::array());
    EXPECT_EQ(quillhaven::KeychainHelper::loadSSHKey(shopId), std::nullopt);
    EXPECT_EQ(quillhaven::KeychainHelper::loadPassword(blogId), std::nullopt);
}

// With Secret Service made unreachable, storing a key in the keyring fails with a clear message,
// while an identity file kept on disk or an ssh-agent still serve connections.
TEST_F(SavedConnections, WithoutAKeyringAKeyFileOrTheAgentServesTheConnection) {
    sshtest::SSHServer server;
    if (!server.available()) GTEST_SKIP() << server.skipReason();
    std::string db = server.makeDatabase("h.db", "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    std::string sshPort = std::to_string(server.port());
    // A headless server: no session bus, so no Secret Service.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);

    // An ssh-agent holding the RSA key; stopped by its pid.
    testsupport::TempDir dir;
    // The agent listens on a socket inside the temporary folder, so it can't clash with any other
    // agent.
    std::string agentSocket = dir / "agent.sock";
    // The child replaces itself with ssh-agent running in the foreground (-D). If exec fails it
    // exits with 127.
    pid_t agent = ::fork();
    if (agent == 0) {
        ::execlp("ssh-agent", "ssh-agent", "-D", "-a", agentSocket.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    // Waits up to 100 × 50 ms, 5 seconds in all, for the agent to create its socket before ssh-add
    // tries to use it.
    for (int i = 0; i < 100 && !fs::exists(agentSocket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Loads the RSA key into this agent only. The Agent connection below can then log in only
    // through the agent, since it names no key file.
    auto added =
        testsupport::run("SSH_AUTH_SOCK=" + agentSocket + " ssh-add " + server.keyFile("k_rsa"));
    ASSERT_EQ(added.exitCode, 0) << added.output;
    ::setenv("SSH_AUTH_SOCK", agentSocket.c_str(), 1);
    // Its destructor sends SIGTERM to the agent and reaps it when the test body returns, so no
    // agent process outlives the test.
    struct StopAgent {
        pid_t pid;
        ~StopAgent() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stopAgent{agent};

    // The options shared by every add in this test. The lambda appends them after the
    // per-connection options and puts "add" at the front.
    std::vector<std::string> common = {"--host", "127.0.0.1",   "--ssh-port", sshPort,
                                       "--user", sshtest::user, "--db",       db};
    auto add = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "add");
        args.insert(args.end(), common.begin(), common.end());
        return cli(args);
    };
    // --key asks for the key to be stored in the keyring. Without a session bus that fails with
    // exit code 1.
    CliResult stored = add({"--name", "Stored", "--key", server.keyFile("k_ed25519")});
    EXPECT_EQ(stored.exitCode, 1);
    EXPECT_NE(stored.err.find("keyring (Secret Service) cannot be reached"), std::string::npos)
        << stored.err;
    // The error suggests --identity FILE as a way around the problem and keeps D-Bus internals out
    // of the user-facing text.
    EXPECT_NE(stored.err.find("--identity FILE"), std::string::npos) << stored.err;
    EXPECT_EQ(stored.err.find("DBus"), std::string::npos) << stored.err;
    EXPECT_EQ(stored.err.find("org.freedesktop"), std::string::npos) << stored.err;

    unsigned short filePort = testsupport::freePort(), agentPort = testsupport::freePort();
    // Both adds use --test, so they succeed only if the file-based and agent-based logins actually
    // work against the server.
    CliResult byFile = add({"--name", "File", "--identity", server.keyFile("k_ed25519"),
                            "--local-port", std::to_string(filePort), "--test"});
    ASSERT_EQ(byFile.exitCode, 0) << byFile.err;
    CliResult byAgent =
        add({"--name", "Agent", "--agent", "--local-port", std::to_string(agentPort), "--test"});
    ASSERT_EQ(byAgent.exitCode, 0) << byAgent.err;
    json list = cli({"list", "--json"}).json();
    EXPECT_EQ(entryNamed(list, "File")["sshIdentityFile"], server.keyFile("k_ed25519"));
    EXPECT_EQ(entryNamed(list, "Agent")["sshAgent"], true);
    // The identity file is referenced by path only, so no private key text turns up in the config
    // folder.
    EXPECT_EQ(everythingUnder(env("XDG_CONFIG_HOME")).find("PRIVATE KEY"), std::string::npos)
        << "the key file is never copied";

    // A connection whose password would be in the keyring cannot be tested here, and says why.
    std::string imported = dir / "stored.json";
    // Writes an import file holding one password-authenticated connection. Its password would have
    // to come from the keyring, which is unreachable here.
    std::ofstream(imported) << json::array({{{"id", "6F1C2A30-0B7D-4E59-9A51-3C2D8E4F7A10"},
                                             {"name", "Stored"},
                                             {"type", "ssh"},
                                             {"dbPath", db},
                                             {"localPort", 6543},
                                             {"sshHostname", "127.0.0.1"},
                                             {"sshUsername", sshtest::user},
                                             {"sshAuthMethod", "password"}}})
                                   .dump();
    // Importing needs no keyring, since passwords are not part of the file. Testing the connection
    // does need one, and it fails with the keyring message.
    ASSERT_EQ(cli({"import", imported}).exitCode, 0);
    CliResult untestable = cli({"test", "Stored"});
    EXPECT_EQ(untestable.exitCode, 1);
    EXPECT_NE(untestable.err.find("keyring (Secret Service) cannot be reached"), std::string::npos)
        << untestable.err;

    // Started after the import, the daemon logs why the Stored connection cannot start. It still
    // serves the File and Agent connections, as the queries on their ports show (7 and 7 × 2 =
    // 14).
    clitest::Daemon daemon;
    ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.process().output();
    EXPECT_NE(daemon.process().output().find("keyring (Secret Service) cannot be reached"),
              std::string::npos)
        << "the daemon tells what will not start, and why: " << daemon.process().output();
    CliResult started = cli({"start", "File", "Agent"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    EXPECT_EQ(testsupport::psql(filePort, "SELECT x FROM t").output, "7\n");
    EXPECT_EQ(testsupport::psql(agentPort, "SELECT x * 2 FROM t").output, "14\n");
}

// A fly-type connection started with --foreground keeps running in that process until SIGINT, and
// other CLI commands talk to that process as the manager.
TEST_F(SavedConnections, StartInTheForegroundServesUntilInterrupted) {
    // The Fly.io stand-in runs the console's command on this machine.
    ::setenv("QUILLHAVEN_FLY_PATH", QUILLHAVEN_FIXTURES, 1);
    testsupport::TempDir dir;
    std::string db = dir / "blog.db";
    // Builds a local database with one row ('hello') for the fly connection to serve.
    auto made = testsupport::run(
        "sqlite3 " + db + " \"CREATE TABLE posts(title); INSERT INTO posts VALUES ('hello')\"");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    unsigned short port = testsupport::freePort();
    ASSERT_EQ(cli({"add", "--type", "fly", "--name", "Blog", "--app", "demo-app", "--db", db,
                   "--local-port", std::to_string(port)})
                  .exitCode,
              0);

    // No daemon runs in this test, so the foreground process becomes the manager. That is why
    // status reports its pid as managerPid.
    testsupport::ServeProcess foreground({"start", "--foreground", "blog"});
    ASSERT_TRUE(foreground.waitForOutput("Blog: connected")) << foreground.output();
    EXPECT_EQ(testsupport::psql(port, "SELECT title FROM posts").output, "hello\n");
    // This process owns the connections now: the other commands reach it.
    json status = cli({"status", "--json"}).json();
    EXPECT_EQ(status["managerPid"], foreground.pid());
    // Exactly one query has gone through so far, the SELECT above.
    EXPECT_EQ(entryNamed(status["connections"], "Blog")["queryCount"], 1);
    // A second one attaches: it shows the first one's connection and, interrupted, leaves
    // it running there.
    testsupport::ServeProcess follower({"start", "--foreground", "Blog"});
    // The second foreground start finds the connection already running in the first process and
    // says it is attached to that pid.
    ASSERT_TRUE(follower.waitForOutput("Blog: connected")) << follower.output();
    EXPECT_NE(follower.output().find("running Quillhaven manager (pid " +
                                     std::to_string(foreground.pid()) + ")"),
              std::string::npos)
        << follower.output();
    // Interrupting the follower ends only the follower, with exit 0. The query and managerPid
    // checks afterwards show the first process still serves.
    follower.signal(SIGINT);
    ASSERT_TRUE(follower.waitForExit(std::chrono::seconds(20)));
    EXPECT_EQ(follower.exitCode(), 0) << follower.output();
    EXPECT_EQ(testsupport::psql(port, "SELECT title FROM posts").output, "hello\n");
    EXPECT_EQ(cli({"status", "--json"}).json()["managerPid"], foreground.pid());

    // Interrupting the owning process ends the connection itself, so the port stops accepting
    // psql.
    foreground.signal(SIGINT);
    ASSERT_TRUE(foreground.waitForExit(std::chrono::seconds(20)));
    EXPECT_EQ(foreground.exitCode(), 0) << foreground.output();
    EXPECT_NE(testsupport::psql(port, "SELECT 1").exitCode, 0);
}

// The value of a row of `show`: what follows the label on its line.
std::string rowOf(const std::string& table, const std::string& label) {
    // Looks for the label at the start of a line by searching for a newline followed by the label.
    // This means the table's first line can never match.
    auto at = table.find("\n" + label);
    if (at == std::string::npos) return "(no row " + label + ")";
    // Moves past the newline and the label. For "\nPool size:   2\n" with label "Pool size:", the
    // value becomes "   2".
    at += 1 + label.size();
    auto end = table.find('\n', at);
    // When there is no later newline, substr(at, npos) takes the rest of the table.
    std::string value = table.substr(at, end == std::string::npos ? end : end - at);
    // Leading spaces are dropped, so "   2" becomes "2". A value that is all spaces gives npos,
    // which min() limits to size(), leaving an empty string.
    return value.substr(std::min(value.find_first_not_of(' '), value.size()));
}

// The sqlite3 to run on the server is a setting of the connection (and of serve); show and
// status say which sqlite3 serves, its version and -safe, with a warning for an old one.
TEST_F(SavedConnections, TheRemoteSqlite3IsNamedAndShown) {
    sshtest::SSHServer server;
    if (!server.available()) GTEST_SKIP() << server.skipReason();
    std::string db = server.makeDatabase("r.db", "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    // The named shell is a copy of the machine's own sqlite3 placed in the server's bin folder.
    // Its version output is therefore the same as the local `sqlite3 -version`.
    std::string named = server.dbDir() + "/bin/sqlite3";
    // An old shell, as far as its version says: it gets no -safe.
    std::string old = server.dbDir() + "/bin/old-sqlite3";
    // old-sqlite3 is a shell script. For -version it prints 3.31.1, and for anything else it execs
    // the real sqlite3, so it serves queries but looks too old for -safe.
    auto made = testsupport::run(
        "mkdir -p " + server.dbDir() + "/bin && cp \"$(command -v sqlite3)\" " + named +
        " && printf '%s\\n' '#!/bin/sh' '[ \"$1\" = -version ] && { echo 3.31.1; exit 0; }' "
        "'exec sqlite3 \"$@\"' > " +
        old + " && chmod 755 " + named + " " + old);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    unsigned short port = testsupport::freePort();
    // --remote-sqlite sets the shell the server runs for this connection. It is stored as
    // sshRemoteSqlite and shown in the "sqlite3 path:" row.
    CliResult added = cli({"add", "--name", "Named", "--host", "127.0.0.1", "--ssh-port",
                           std::to_string(server.port()), "--user", sshtest::user, "--identity",
                           server.keyFile("k_ed25519"), "--db", db, "--local-port",
                           std::to_string(port), "--remote-sqlite", named});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(entryNamed(cli({"list", "--json"}).json(), "Named")["sshRemoteSqlite"], named);
    EXPECT_EQ(rowOf(cli({"show", "Named"}).out, "sqlite3 path:"), named);

    clitest::Daemon daemon;
    ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.process().output();
    ASSERT_EQ(cli({"start", "Named"}).exitCode, 0);
    std::string version = testsupport::run("sqlite3 -version").output;
    version = version.substr(0, version.find(' '));
    // The status line expected for the running connection: version, path of the shell, and whether
    // -safe is on.
    const std::string line = "sqlite3 " + version + " at " + named + ", -safe on";
    // One row says which shell serves and its version.
    std::string shown = cli({"show", "Named"}).out;
    // While the connection runs, show gives one "sqlite3:" row and no separate "Remote sqlite3:"
    // row.
    EXPECT_EQ(rowOf(shown, "sqlite3:"), version + " at " + named + ", -safe on");
    EXPECT_EQ(shown.find("Remote sqlite3:"), std::string::npos) << shown;
    EXPECT_NE(cli({"status"}).out.find("Named: " + line), std::string::npos) << cli({"status"}).out;
    EXPECT_EQ(testsupport::psql(port, "SELECT x FROM t").output, "7\n");
    ASSERT_EQ(cli({"stop", "Named"}).exitCode, 0);

    // Back to the server's own lookup.
    ASSERT_EQ(cli({"edit", "Named", "--remote-sqlite", "default"}).exitCode, 0);
    EXPECT_FALSE(entryNamed(cli({"list", "--json"}).json(), "Named").contains("sshRemoteSqlite"));

    unsigned short servePort = testsupport::freePort();
    testsupport::ServeProcess serve(
        {"serve", "--port", std::to_string(servePort), "--identity", server.keyFile("k_ed25519"),
         "--remote-sqlite", old,
         "ssh://" + sshtest::user + "@127.0.0.1:" + std::to_string(server.port()) + db});
    // "Connect with:" is printed once serve is ready. Before that point the output checks below
    // could run too early.
    ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();
    EXPECT_NE(serve.output().find("Remote sqlite3: 3.31.1 at " + old + ", -safe off"),
              std::string::npos)
        << serve.output();
    // Because the shell reports 3.31.1, serve turns -safe off and prints a warning. Queries still
    // work: x + 1 gives 8.
    EXPECT_NE(serve.output().find("warning: sqlite3 3.31.1 has no -safe"), std::string::npos)
        << serve.output();
    EXPECT_EQ(testsupport::psql(servePort, "SELECT x + 1 FROM t").output, "8\n");
}

// Runs the command line on a pseudo-terminal that types each answer after its prompt.
testsupport::CommandResult onTerminal(const std::vector<std::string>& promptsAndAnswers,
                                      const std::vector<std::string>& args) {
    // Wraps a word in single quotes for the shell, writing each embedded quote as '\''. For
    // example, it's becomes 'it'\''s'.
    auto quote = [](const std::string& word) {
        std::string quoted = "'";
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    };
    // The helper script gets the prompt/answer pairs first, then "--", then the CLI path and its
    // arguments.
    std::string command = quote(std::string(QUILLHAVEN_CLI_TEST_DIR) + "/on_terminal.py");
    for (const auto& word : promptsAndAnswers) command += " " + quote(word);
    command += " -- " + quote(testsupport::cliPath());
    for (const auto& word : args) command += " " + quote(word);
    // timeout stops the run after 90 seconds, so a prompt that never appears cannot hang the test.
    return testsupport::run("timeout 90 " + command);
}

TEST_F(SavedConnections, AProtectedKeyIsUnlockedAtItsPromptAndRemovalAsksOnTheTerminal) {
    testsupport::TempDir dir;
    std::string keyFile = dir / "locked";
    // Creates an ed25519 key protected by a passphrase. Its bytes are saved so the test can check
    // later that the file was never changed.
    auto made = testsupport::run("ssh-keygen -q -t ed25519 -N 'a passphrase' -f " + keyFile);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::string lockedBytes = clitest::slurp(keyFile);

    // The first answer is the wrong passphrase, which must lead to a retry message and a second
    // prompt. The second answer unlocks the key, and the add succeeds. The host and database are
    // never contacted.
    auto added = onTerminal(
        {"Passphrase:", "wrong", "Passphrase:", "a passphrase"},
        {"add", "--name", "Locked", "--host", "h", "--user", "u", "--key", keyFile, "--db", "/d"});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    EXPECT_NE(added.output.find("Incorrect passphrase. Please try again."), std::string::npos)
        << added.output;
    std::string id = cli({"show", "Locked", "--json"}).json()["id"];
    auto stored = quillhaven::KeychainHelper::loadSSHKey(id);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);
    // The keyring holds the key without its passphrase, while the file on disk stays encrypted and
    // byte for byte the same.
    EXPECT_FALSE(quillhaven::isKeyEncrypted(*stored)) << "the unlocked key is what is kept";
    EXPECT_EQ(clitest::slurp(keyFile), lockedBytes) << "the chosen file is never changed";

    // On a terminal, remove asks a [y/N] question. Answering n keeps the connection with exit code
    // 1, and answering y removes it.
    auto kept = onTerminal({"[y/N]", "n"}, {"remove", "locked"});
    EXPECT_EQ(kept.exitCode, 1) << kept.output;
    EXPECT_EQ(cli({"list", "--json"}).json().size(), 1u);
    auto removed = onTerminal({"[y/N]", "y"}, {"remove", "locked"});
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_EQ(cli({"list", "--json"}).json(), json::array());
}

TEST_F(SavedConnections, AFailingTestKeepsTheConnectionUnsavedUnlessForced) {
    // Nothing listens on this port, so the SSH test fails at once.
    std::vector<std::string> add = {"add",
                                    "--name",
                                    "Nowhere",
                                    "--host",
                                    "127.0.0.1",
                                    "--ssh-port",
                                    std::to_string(testsupport::freePort()),
                                    "--user",
                                    "u",
                                    "--password-stdin",
                                    "--db",
                                    "/x.db",
                                    "--test"};
    // "pw" is the stdin that --password-stdin reads. The refused add saves nothing and suggests
    // --force.
    CliResult refused = cli(add, "pw");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(cli({"list", "--json"}).json(), json::array());

    // The same arguments with --force save the connection even though the test fails.
    add.push_back("--force");
    CliResult forced = cli(add, "pw");
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(cli({"list", "--json"}).json().size(), 1u);
}

TEST_F(SavedConnections, InvalidFieldsAreRefusedWithTheEditorsMessages) {
    // Each case is a set of add arguments together with the validation message that must appear in
    // stderr.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first two cases sit just outside the allowed local port range, 1023 and 65536. The edge
    // test below shows that 1024 and 65535 are accepted.
    const std::vector<Case> cases = {
        {{"--type", "fly", "--app", "a", "--db", "/d", "--local-port", "1023"},
         "Port must be between 1024 and 65535"},
        {{"--type", "fly", "--app", "a", "--db", "/d", "--local-port", "65536"},
         "Port must be between 1024 and 65535"},
        {{"--type", "fly", "--name", "   ", "--app", "a", "--db", "/d"}, "Name is required"},
        {{"--type", "fly", "--name", "n", "--db", "/d"}, "Fly.io app name is required"},
        {{"--type", "fly", "--name", "n", "--app", "a"}, "Database path is required"},
        {{"--name", "n", "--user", "u", "--db", "/d", "--password-stdin"}, "Hostname is required"},
        {{"--name", "n", "--host", "h", "--ssh-port", "x", "--user", "u", "--db", "/d",
          "--password-stdin"},
         "SSH port must be a number from 0 to 65535"},
        {{"--type", "fly", "--name", "n", "--app", "a", "--db", "/d", "--host", "h"},
         "--host is for ssh connections"},
        {{"--type", "fly", "--name", "n", "--app", "a", "--db", "/d", "--pool-size", "0"},
         "Pool size must be a number from 1 to 16"},
        {{"--type", "fly", "--name", "n", "--app", "a", "--db", "/d", "--statement-timeout", "30s"},
         "Statement timeout must be a number from 1 to 86400"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"add"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult result = cli(args, "pw");
        // Invalid fields give exit code 2, unlike the name and port conflicts elsewhere, which
        // give 1. No case may leave a record behind.
        EXPECT_EQ(result.exitCode, 2) << c.message << ": " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(cli({"list", "--json"}).json(), json::array());

    // Ports at both ends of the range, and a name with spaces around it, are fine.
    for (const char* port : {"1024", "65535"}) {
        // The name is padded with spaces on both sides. The first entry listed is "Edge 1024",
        // showing the spaces are trimmed and the list keeps the order of adding.
        CliResult ok = cli({"add", "--type", "fly", "--name", std::string("  Edge ") + port + " ",
                            "--app", "a", "--db", "/d", "--local-port", port});
        EXPECT_EQ(ok.exitCode, 0) << ok.err;
    }
    json list = cli({"list", "--json"}).json();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Edge 1024");
}

TEST_F(SavedConnections, UnknownAndAmbiguousNamesListTheCandidates) {
    for (const char* name : {"Shop", "Blog"})
        ASSERT_EQ(
            cli({"add", "--type", "fly", "--name", name, "--app", "a", "--db", "/d"}).exitCode, 0);
    // Two names that match alike can only come from elsewhere (an older version's list).
    {
        // The block limits the defaults object to this edit of the stored list, which is done
        // before any CLI command runs.
        quillhaven::UserDefaults defaults;
        const char* key = "com.brackwell.quillhaven.connections";
        auto records = quillhaven::decodeConnectionList(*defaults.bytes(key));
        // The twin copies the first record but gets its own id, the name "shop", and its own port.
        // It is inserted at index 1, so the list becomes Shop, shop, Blog.
        quillhaven::Connection twin = records.at(0);
        twin.id = "0E1A6F0C-3D1B-4E25-9C7A-2B1F5A7D9E03";
        twin.name = "shop";
        twin.localPort = 17003;
        records.insert(records.begin() + 1, twin);
        defaults.setBytes(key, quillhaven::encodeConnectionList(records));
    }

    // "SHOP" matches both Shop and shop. The error lists only those two, not Blog.
    CliResult ambiguous = cli({"show", "SHOP"});
    EXPECT_EQ(ambiguous.exitCode, 1);
    EXPECT_NE(ambiguous.err.find("names several connections"), std::string::npos) << ambiguous.err;
    EXPECT_EQ(ambiguous.err.find("Blog"), std::string::npos) << "only the matches are listed";

    // An unknown name lists the saved connections, so Blog appears.
    CliResult unknown = cli({"show", "Nothing"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("Blog"), std::string::npos) << unknown.err;

    // An id settles it, in either case.
    json list = cli({"list", "--json"}).json();
    // Index 1 is the twin inserted above. Its id, lower-cased, still finds it exactly, although
    // its name is ambiguous.
    std::string id = list[1]["id"];
    std::string lower = id;
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    CliResult byId = cli({"show", lower, "--json"});
    ASSERT_EQ(byId.exitCode, 0) << byId.err;
    EXPECT_EQ(byId.json()["id"], id);

    // A missing argument and an unknown command are usage errors, with exit code 2.
    EXPECT_EQ(cli({"show"}).exitCode, 2);
    EXPECT_EQ(cli({"frobnicate"}).exitCode, 2);
}

TEST_F(SavedConnections, NamesAndPortsBelongToOneConnectionAndNewOnesTakeAFreePort) {
    // A listener of this process on the first port from 5432 up that is free: the ports below
    // it are taken by others, so a new connection must go above it.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unsigned held = 5432;
    // A failed bind leaves the socket unbound, so the same socket can try the next port. The loop
    // stops with held set to the port that was bound.
    for (; held < 65535; ++held) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(held));
        if (::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(holder, 1) == 0)
            break;
    }
    // /proc/self/comm holds this process's command name. The expected "in use by" message names
    // the process and its pid.
    std::ifstream comm("/proc/self/comm");
    std::string program;
    std::getline(comm, program);

    CliResult added = cli({"add", "--type", "fly", "--name", "Shop", "--app", "a", "--db", "/d"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    // Shop was added without --local-port, so its port was picked by the CLI. It must be above the
    // held port.
    int shopPort = cli({"show", "Shop", "--json"}).json()["localPort"];
    EXPECT_GT(shopPort, static_cast<int>(held));

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Three conflicts: the same name with different case and padding, the port of a saved
    // connection, and a port held by a process. Each one is refused with exit code 1 and exactly
    // this two-line message.
    const std::vector<Case> cases = {
        {{"--name", " shop "}, "A connection named \"Shop\" exists already"},
        {{"--name", "Blog", "--local-port", std::to_string(shopPort)},
         "Port " + std::to_string(shopPort) + " is used by the connection \"Shop\""},
        {{"--name", "Blog", "--local-port", std::to_string(held)},
         "Port " + std::to_string(held) + " is in use by " + program + " (pid " +
             std::to_string(::getpid()) + ")"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"add", "--type", "fly", "--app", "a", "--db", "/d"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult refused = cli(args);
        EXPECT_EQ(refused.exitCode, 1) << c.message;
        EXPECT_EQ(refused.err,
                  "quillhaven-cli: the connection cannot be saved:\n  " + c.message + "\n");
    }
    // Editing is checked alike, except against the connection itself.
    ASSERT_EQ(cli({"add", "--type", "fly", "--name", "Blog", "--app", "a", "--db", "/d"}).exitCode,
              0);
    // Editing checks names against the other connections too, so Blog cannot be renamed to Shop in
    // any case.
    CliResult clash = cli({"edit", "Blog", "--name", "SHOP"});
    EXPECT_EQ(clash.exitCode, 1);
    EXPECT_NE(clash.err.find("A connection named \"Shop\" exists already"), std::string::npos)
        << clash.err;
    // Shop may take its own name with different case, because the check leaves out the connection
    // being edited.
    EXPECT_EQ(cli({"edit", "Shop", "--name", "shop"}).exitCode, 0) << "its own name, recased";
    EXPECT_EQ(cli({"list", "--json"}).json().size(), 2u);
    ::close(holder);
}

TEST_F(SavedConnections, EditWithoutAChangeSaysSoAndMistypedNamesGetASuggestion) {
    ASSERT_EQ(cli({"add", "--type", "fly", "--name", "Shop", "--app", "a", "--db", "/d",
                   "--local-port", "16000"})
                  .exitCode,
              0);
    ASSERT_EQ(cli({"add", "--type", "fly", "--name", "Blog", "--app", "a", "--db", "/d"}).exitCode,
              0);
    // Two no-op edits: one with no options, one that repeats the current port and app. Both report
    // no change.
    for (const auto& args :
         {std::vector<std::string>{"edit", "Shop"},
          std::vector<std::string>{"edit", "Shop", "--local-port", "16000", "--app", "a"}}) {
        CliResult same = cli(args);
        EXPECT_EQ(same.exitCode, 0) << same.err;
        EXPECT_EQ(same.out, "No change: Shop is as it was.\n");
    }
    CliResult changed = cli({"edit", "Shop", "--read-only"});
    EXPECT_EQ(changed.exitCode, 0) << changed.err;
    // rfind with position 0 tests that the output starts with "Saved Shop".
    EXPECT_EQ(changed.out.rfind("Saved Shop", 0), 0u) << changed.out;

    CliResult typo = cli({"show", "Shpo"});
    EXPECT_EQ(typo.exitCode, 1);
    // The misspelled name gets the close saved name as a suggestion in a single line on stderr.
    EXPECT_EQ(typo.err, "quillhaven-cli: no connection named \"Shpo\"; did you mean \"Shop\"?\n");
}

TEST_F(SavedConnections, EditChangesOnlyTheFieldsGivenAndDuplicateCopiesTheSecret) {
    ASSERT_EQ(cli({"add", "--name", "Shop", "--host", "h", "--user", "u", "--password-stdin",
                   "--db", "/d", "--local-port", "6000"},
                  "s3cret")
                  .exitCode,
              0);
    // Only the port and read-only flag are given. The host and the stored password must stay as
    // they were.
    CliResult edited = cli({"edit", "shop", "--local-port", "6001", "--read-only"});
    ASSERT_EQ(edited.exitCode, 0) << edited.err;
    json shop = cli({"show", "Shop", "--json"}).json();
    EXPECT_EQ(shop["localPort"], 6001);
    EXPECT_EQ(shop["readOnly"], true);
    EXPECT_EQ(shop["sshHostname"], "h");
    std::string id = shop["id"];
    EXPECT_EQ(quillhaven::KeychainHelper::loadPassword(id), "s3cret")
        << "the stored password stays";

    // A connection's type cannot be changed by edit, which is a usage error with exit code 2.
    EXPECT_EQ(cli({"edit", "Shop", "--type", "fly"}).exitCode, 2);

    // Pool and timeouts: set, shown with the defaults of the others, and set back to default.
    ASSERT_EQ(
        cli({"edit", "Shop", "--pool-size", "2", "--idle-in-transaction-timeout", "0"}).exitCode,
        0);
    shop = cli({"show", "Shop", "--json"}).json();
    EXPECT_EQ(shop["poolSize"], 2);
    EXPECT_EQ(shop["idleInTransactionTimeoutSeconds"], 0);
    EXPECT_EQ(shop["localPort"], 6001) << "other fields stay";
    std::string shown = cli({"show", "Shop"}).out;
    // Show aligns the values in a column, and these checks include the padding.
    EXPECT_NE(shown.find("Pool size:            2\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Statement timeout:    30 s (default)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Idle in transaction:  no limit\n"), std::string::npos) << shown;
    // "default" removes poolSize from the record. The idle timeout set in the same earlier edit
    // stays at 0.
    ASSERT_EQ(cli({"edit", "Shop", "--pool-size", "default"}).exitCode, 0);
    shop = cli({"show", "Shop", "--json"}).json();
    EXPECT_FALSE(shop.contains("poolSize"));
    EXPECT_EQ(shop["idleInTransactionTimeoutSeconds"], 0);

    // The duplicate gets a new id, a different port, the name "Shop copy", and a keyring copy of
    // the password.
    CliResult copied = cli({"duplicate", "Shop"});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    json copy = cli({"show", "Shop copy", "--json"}).json();
    EXPECT_NE(copy["id"], shop["id"]);
    EXPECT_NE(copy["localPort"], shop["localPort"]);
    EXPECT_EQ(quillhaven::KeychainHelper::loadPassword(copy["id"].get<std::string>()), "s3cret");
    // Every copy gets a name of its own.
    ASSERT_EQ(cli({"duplicate", "Shop"}).exitCode, 0);
    EXPECT_EQ(cli({"show", "Shop copy 2", "--json"}).exitCode, 0);
}

TEST_F(SavedConnections, ExportThenImportOnAnEmptyProfileGivesTheSameList) {
    ASSERT_EQ(cli({"add", "--name", "Shop", "--host", "h", "--ssh-port", "2200", "--user", "u",
                   "--password-stdin", "--db", "/srv/shop.db", "--read-only"},
                  "pw")
                  .exitCode,
              0);
    ASSERT_EQ(cli({"add", "--type", "fly", "--name", "Blog", "--app", "blog", "--db", "/data/b.db"})
                  .exitCode,
              0);
    testsupport::TempDir dir;
    std::string file = dir / "connections.json";
    // A file of the user's beside the target is not the export's scratch space.
    std::ofstream(dir / "connections.json.tmp") << "mine";
    ASSERT_EQ(cli({"export", "--file", file}).exitCode, 0);
    EXPECT_EQ(clitest::slurp(dir / "connections.json.tmp"), "mine");
    json before = cli({"list", "--json"}).json();
    std::string exported = clitest::slurp(file);
    // With the password "pw" stored, it would appear as a JSON string ending in pw" if it had been
    // exported.
    EXPECT_EQ(exported.find("pw\""), std::string::npos) << "no secret in the export";

    // A fresh profile: another config folder.
    std::string oldConfig = env("XDG_CONFIG_HOME");
    ::setenv("XDG_CONFIG_HOME", (dir / "fresh").c_str(), 1);
    ASSERT_EQ(cli({"list", "--json"}).json(), json::array());
    CliResult imported = cli({"import", file});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    // Import reports counts for added, replaced, unchanged and skipped records, and states that
    // secrets are not imported.
    EXPECT_NE(imported.out.find("2 in the file: 2 added, 0 replaced, 0 unchanged, 0 skipped"),
              std::string::npos)
        << imported.out;
    EXPECT_NE(imported.out.find("Passwords and keys are not part of the file"), std::string::npos)
        << imported.out;
    EXPECT_EQ(cli({"list", "--json"}).json(), before);

    // Importing again changes nothing and duplicates nothing.
    CliResult again = cli({"import", file});
    EXPECT_NE(again.out.find("2 in the file: 0 added, 0 replaced, 2 unchanged, 0 skipped"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(cli({"list", "--json"}).json(), before);

    // A record removed here is not brought back, and the import says so.
    ASSERT_EQ(cli({"remove", "Blog", "--yes"}).exitCode, 0);
    // After Blog is removed here, importing the file again skips it instead of bringing it back.
    CliResult afterRemoval = cli({"import", file});
    EXPECT_NE(afterRemoval.out.find("Skipped \"Blog\""), std::string::npos) << afterRemoval.out;
    EXPECT_NE(afterRemoval.out.find("2 in the file: 0 added, 0 replaced, 1 unchanged, 1 skipped"),
              std::string::npos)
        << afterRemoval.out;
    EXPECT_EQ(cli({"list", "--json"}).json().size(), 1u);

    // New records may not take the name (in any case) or the port of a saved one: the first
    // is skipped, the second gets a free port.
    json shop = json::parse(exported)[0];
    json sameName = shop, samePort = shop;
    sameName["id"] = "0E1A6F0C-3D1B-4E25-9C7A-2B1F5A7D9E01";
    sameName["name"] = " SHOP ";
    sameName["localPort"] = 17001;
    samePort["id"] = "0E1A6F0C-3D1B-4E25-9C7A-2B1F5A7D9E02";
    samePort["name"] = "Shop two";
    std::ofstream(dir / "clash.json") << json::array({sameName, samePort}).dump();
    // The name clash is skipped. The port clash is added anyway, on another port, and the output
    // says which port it moved from and why.
    CliResult clash = cli({"import", dir / "clash.json"});
    ASSERT_EQ(clash.exitCode, 0) << clash.err;
    EXPECT_NE(clash.out.find("Skipped \" SHOP \": a connection with that name exists already"),
              std::string::npos)
        << clash.out;
    EXPECT_NE(clash.out.find("Moved \"Shop two\": port " +
                             std::to_string(shop["localPort"].get<int>()) +
                             " is used by \"Shop\", so it listens on "),
              std::string::npos)
        << clash.out;
    EXPECT_NE(clash.out.find("2 in the file: 1 added, 0 replaced, 0 unchanged, 1 skipped"),
              std::string::npos)
        << clash.out;
    json two = cli({"show", "Shop two", "--json"}).json();
    EXPECT_NE(two["localPort"], shop["localPort"]);
    ::setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
}

TEST_F(SavedConnections, PsqlLineAndTablePlusEntryOfAConnection) {
    ASSERT_EQ(cli({"add", "--type", "fly", "--name", "Blog", "--app", "b", "--db", "/data/blog.db",
                   "--local-port", "15432"})
                  .exitCode,
              0);
    // The psql command line uses the saved local port.
    EXPECT_EQ(cli({"psql", "blog"}).out, "psql -h localhost -p 15432 -U any -d any\n");

    // Without TablePlus on the machine the entry is written but nothing claims it was added.
    testsupport::TempDir dir;
    ::setenv("QUILLHAVEN_TABLEPLUS_DIR", dir.path().c_str(), 1);
    CliResult first = cli({"tableplus", "Blog"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "Written to TablePlus's connection list, but TablePlus is not installed "
                         "here: it shows the connection once it is.\n");
    // The entry holds the connection's name and port. A second run finds it there and reports that
    // it is already present.
    std::string list = clitest::slurp(dir / "Data/Connections.plist");
    EXPECT_NE(list.find("<string>Blog</string>"), std::string::npos) << list;
    EXPECT_NE(list.find("15432"), std::string::npos) << list;
    EXPECT_EQ(cli({"tableplus", "Blog"}).out, "Already in TablePlus\n");

    // With a `tableplus` on PATH it was added to an installed TablePlus.
    testsupport::TempDir other, bin;
    // An executable tableplus script on PATH makes the client count as installed, so the message
    // changes to "Added". PATH is restored right after the call.
    std::ofstream(bin / "tableplus") << "#!/bin/sh\n";
    ::chmod((bin / "tableplus").c_str(), 0755);
    std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (bin.path().string() + ":" + oldPath).c_str(), 1);
    ::setenv("QUILLHAVEN_TABLEPLUS_DIR", other.path().c_str(), 1);
    CliResult installed = cli({"tableplus", "Blog"});
    ::setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_EQ(installed.out, "Added to TablePlus!\n");
}

TEST_F(SavedConnections, SyncFolderIsShownSetAndTurnedOff) {
    ::unsetenv("QUILLHAVEN_SYNC_DIR");
    EXPECT_EQ(cli({"sync-folder"}).out, "(none)\n");
    testsupport::TempDir dir;
    ASSERT_EQ(cli({"add", "--type", "fly", "--name", "Blog", "--app", "b", "--db", "/d"}).exitCode,
              0);
    // Setting the folder prints its path. The saved connection list is then written into
    // quillhaven-shared.json inside it.
    CliResult set = cli({"sync-folder", dir / "sync"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out, dir / "sync" + "\n");
    EXPECT_EQ(cli({"sync-folder"}).out, dir / "sync" + "\n");
    // The list travels with the folder.
    EXPECT_NE(clitest::slurp(dir / "sync/quillhaven-shared.json")
                  .find("com.brackwell.quillhaven.connections"),
              std::string::npos);
    // --off clears the setting and prints "(none)" again.
    EXPECT_EQ(cli({"sync-folder", "--off"}).out, "(none)\n");
    EXPECT_EQ(cli({"sync-folder"}).out, "(none)\n");
}

// A list written into the synced folder by someone else: a moved target waits for `confirm`
// or `reject`, and names full of terminal escapes are printed escaped.
TEST_F(SavedConnections, ChangesFromTheSyncedFolderAreHeldAndNamesPrintedEscaped) {
    ::unsetenv("QUILLHAVEN_SYNC_DIR");
    // With the daemon running, the shared file is watched for changes made by another writer.
    testsupport::TempDir dir;
    std::string sharedFile = dir / "sync/quillhaven-shared.json";
    clitest::Daemon daemon;
    ASSERT_TRUE(daemon.waitUntilRunning()) << daemon.process().output();
    ASSERT_EQ(cli({"sync-folder", dir / "sync"}).exitCode, 0);
    CliResult added = cli({"add", "--name", "Shop", "--host", "db.example.com", "--user", "deploy",
                           "--agent", "--db", "/srv/shop.db"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    json shop = cli({"show", "Shop", "--json"}).json();
    std::string id = shop["id"];

    // Rewrites the first record in the shared file with a new host and name, as another machine
    // writing to the synced folder would.
    auto plant = [&](const std::string& host, const std::string& name) {
        auto records = quillhaven::decodeConnectionList(
            *quillhaven::KeyValueFile(sharedFile).bytes("com.brackwell.quillhaven.connections"));
        records.at(0).sshHostname = host;
        records.at(0).name = name;
        quillhaven::KeyValueFile(sharedFile)
            .setBytes("com.brackwell.quillhaven.connections",
                      quillhaven::encodeConnectionList(records));
    };
    // Polls show up to 200 × 50 ms, 10 seconds in all, until the presence of a held change matches
    // the argument. It returns false on timeout.
    auto waitForHeld = [&](bool held) {
        for (int i = 0; i < 200; ++i) {
            if (cli({"show", id, "--json"}).json().contains("heldChange") == held) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // The name merges at once (with its escapes); the host waits.
    const std::string evilName = "Shop\x1b]0;owned\x07\x1b[2J\r\xc2\x9b\x7f";
    // A host change alone would be held. The name full of control bytes merges at once, and the
    // held host is what the wait detects.
    plant("evil.example.net", evilName);
    ASSERT_TRUE(waitForHeld(true));
    // JSON output stays JSON, and says the name as it is.
    EXPECT_EQ(cli({"show", id, "--json"}).json()["name"], evilName);

    // list, show and status must each print none of the raw control bytes. The name appears with
    // each control byte written as a visible escape, next to a note that it changed on another
    // machine.
    for (const auto& args : {std::vector<std::string>{"list"}, std::vector<std::string>{"show", id},
                             std::vector<std::string>{"status"}}) {
        CliResult shown = cli(args);
        ASSERT_EQ(shown.exitCode, 0) << args[0] << shown.err;
        for (char control : {'\x1b', '\x07', '\r', '\x7f'})
            EXPECT_EQ(shown.out.find(control), std::string::npos) << args[0] << ": " << shown.out;
        EXPECT_EQ(shown.out.find("\xc2\x9b"), std::string::npos) << args[0];
        EXPECT_NE(shown.out.find("Shop\\x1b]0;owned\\x07\\x1b[2J\\r\\u009b\\u007f"),
                  std::string::npos)
            << args[0] << ": " << shown.out;
        EXPECT_NE(shown.out.find("changed on another machine"), std::string::npos)
            << args[0] << ": " << shown.out;
    }
    CliResult listed = cli({"list"});
    // The target in use is still the one saved here.
    EXPECT_NE(listed.out.find("deploy@db.example.com"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("evil.example.net"), std::string::npos) << listed.out;
    EXPECT_NE(cli({"show", id}).out.find("Host: db.example.com -> evil.example.net"),
              std::string::npos);

    // Rejecting clears the held change and writes the locally saved host back to the shared file.
    CliResult rejected = cli({"reject", id});
    ASSERT_EQ(rejected.exitCode, 0) << rejected.err;
    EXPECT_FALSE(cli({"show", id, "--json"}).json().contains("heldChange"));
    EXPECT_EQ(
        quillhaven::decodeConnectionList(
            *quillhaven::KeyValueFile(sharedFile).bytes("com.brackwell.quillhaven.connections"))
            .at(0)
            .sshHostname,
        "db.example.com");
    // With nothing held any more, confirm fails with exit code 1.
    CliResult again = cli({"confirm", id});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("has no change from another machine"), std::string::npos) << again.err;

    // A new host with the plain name is held again. Confirming it by name applies the new host to
    // the record.
    plant("db2.example.com", "Shop");
    ASSERT_TRUE(waitForHeld(true));
    CliResult confirmed = cli({"confirm", "Shop"});
    ASSERT_EQ(confirmed.exitCode, 0) << confirmed.err;
    EXPECT_EQ(cli({"show", id, "--json"}).json()["sshHostname"], "db2.example.com");
    EXPECT_NE(cli({"confirm", "--help"}).out.find("changed on another machine"), std::string::npos);
}

} // namespace

// Covers --version, help for all commands or one, and unknown commands with or without a suggested
// command name.
TEST_F(SavedConnections, HelpVersionAndMistypedCommands) {
    CliResult version = cli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, std::string("quillhaven-cli ") + QUILLHAVEN_VERSION + "\n");

    CliResult overview = cli({"help"});
    EXPECT_EQ(overview.exitCode, 0) << overview.err;
    // "help" and "--help" print the same text, and "help add" matches "add --help".
    EXPECT_EQ(overview.out, cli({"--help"}).out);
    CliResult one = cli({"help", "add"});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_EQ(one.out, cli({"add", "--help"}).out);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A near miss, including a case-only difference, gets a suggestion, both as a command and
    // after help. A word far from any command gets none.
    const std::vector<Case> cases = {
        {{"lsit"}, "quillhaven-cli: unknown command 'lsit'; did you mean 'list'?\n"},
        {{"STATUS", "--json"},
         "quillhaven-cli: unknown command 'STATUS'; did you mean 'status'?\n"},
        {{"help", "imprt"}, "quillhaven-cli: unknown command 'imprt'; did you mean 'import'?\n"},
        {{"frobnicate"}, "quillhaven-cli: unknown command 'frobnicate'\n"},
    };
    for (const auto& c : cases) {
        CliResult typo = cli(c.args);
        EXPECT_EQ(typo.exitCode, 2) << c.args[0];
        // Only the first line of stderr is compared, so anything the CLI prints after that line
        // doesn't affect the match. stdout must stay empty.
        EXPECT_EQ(typo.err.substr(0, typo.err.find('\n') + 1), c.message) << typo.err;
        EXPECT_EQ(typo.out, "");
    }
}
