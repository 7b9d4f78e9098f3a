// psql through `quillhaven-cli serve` on every sqlite3 shell version a server may run, on a
// local file and over the test sshd: the list of tables and a table's description, awkward
// text there and back, writes, and what the translator emits follows the shell's version.

#include "SQLiteShells.h"
#include "SSHServer.h"
#include "ServeProcess.h"
#include "TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

using namespace testsupport;

namespace {

const char* const schema =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT, "
    "price REAL DEFAULT 0); CREATE INDEX items_name ON items (name); "
    "INSERT INTO items VALUES (1, 'first', NULL, 1.5);";

// Puts one shell first on PATH while it lives, for the serve processes started meanwhile.
class ShellOnPath {
public:
    explicit ShellOnPath(const std::string& dir) : saved_(std::getenv("PATH")) {
        ::setenv("PATH", (dir + ":" + saved_).c_str(), 1);
    }
    ~ShellOnPath() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

// The same client session on every version; the database is made by the version's own shell.
void checkClients(const SQLiteShell& shell, bool overSSH) {
    TempDir dir;
    std::unique_ptr<sshtest::SSHServer> server;
    std::string db;
    std::vector<std::string> args{"serve", "--port"};
    unsigned short port = freePort();
    args.push_back(std::to_string(port));
    std::unique_ptr<ShellOnPath> path;
    if (overSSH) {
        // The connection names this version as its sqlite3 on the server.
        server = std::make_unique<sshtest::SSHServer>();
        if (!server->available()) GTEST_SKIP() << server->skipReason();
        db = server->dbDir() + "/items.db";
        args.insert(args.end(),
                    {"--remote-sqlite", shell.program(), "--identity", server->keyFile("k_ed25519"),
                     "ssh://" + std::string(sshtest::user) +
                         "@127.0.0.1:" + std::to_string(server->port()) + db});
    } else {
        db = dir / "items.db";
        args.push_back(db);
        path = std::make_unique<ShellOnPath>(shell.dir);
    }
    std::string schemaFile = dir / "schema.sql";
    std::ofstream(schemaFile) << schema;
    auto made = run(shell.program() + " '" + db + "' < '" + schemaFile + "'" +
                    (overSSH ? " && chown " + std::string(sshtest::user) + " '" + db + "'" : ""));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    ServeProcess serve(args);
    ASSERT_TRUE(serve.waitForOutput("Press Ctrl-C to stop.")) << serve.output();
    path.reset();
    // The version the shell itself gave, and what an old one lacks.
    bool old = shell.number() < quillhaven::SQLiteVersion::safeMode;
    EXPECT_NE(serve.output().find("\nsqlite3 " + shell.version +
                                  (old ? " (older than 3.37: runs without -safe)\n" : "\n")),
              std::string::npos)
        << serve.output();

    EXPECT_EQ(psql(port, "\\dt").output, "public|items|table|any\n");
    auto described = psql(port, "\\d items", "-A");
    EXPECT_EQ(described.output, "Table \"public.items\"\n"
                                "Column|Type|Collation|Nullable|Default\n"
                                "id|integer||not null|\n"
                                "name|text||not null|\n"
                                "note|text|||\n"
                                "price|double precision|||0\n"
                                "Indexes:\n"
                                "    \"items_pkey\" PRIMARY KEY, btree (id)\n"
                                "    \"items_name\" btree (name)\n")
        << described.output;

    // Text each version prints its own way, there and back.
    EXPECT_EQ(psql(port,
                   "INSERT INTO items (id, name, note) VALUES "
                   "(2, E'line\\nbreak\\ttab\\r\\x01\\x1f', E'C:\\\\dir\\\\u000a \\'q\\' é')",
                   "")
                  .output,
              "INSERT 0 1\n");
    EXPECT_EQ(psql(port, "SELECT name, note FROM items WHERE id = 2").output,
              "line\nbreak\ttab\r\x01\x1f|C:\\dir\\u000a 'q' \xC3\xA9\n");
    EXPECT_EQ(psql(port, "SELECT hex(name) FROM items WHERE id = 2").output,
              "6C696E650A627265616B097461620D011F\n");
    EXPECT_EQ(psql(port, "UPDATE items SET price = price * 2 WHERE id = 1", "").output,
              "UPDATE 1\n");
    EXPECT_EQ(psql(port, "SELECT id, price FROM items ORDER BY id").output, "1|3\n2|0\n");

    // Integer arithmetic carries an overflow check that must fire only when reached: old
    // shells evaluate a constant function ahead of the CASE that guards it.
    EXPECT_EQ(psql(port, "SELECT 2 + 3 * 4, id + 1 FROM items ORDER BY id").output, "14|2\n14|3\n");
    auto overflow = psql(port, "SELECT 2147483647 + id FROM items");
    EXPECT_NE(overflow.output.find("integer out of range"), std::string::npos) << overflow.output;

    // NULLS FIRST takes the form the shell runs (before 3.30, an extra sort key).
    EXPECT_EQ(psql(port, "SELECT id FROM items ORDER BY note DESC NULLS FIRST, id").output,
              "1\n2\n");
    EXPECT_EQ(psql(port, "SELECT id FROM items ORDER BY note NULLS LAST, id").output, "2\n1\n");

    // RETURNING is emitted only for a shell that runs it.
    auto returning = psql(port, "INSERT INTO items (name) VALUES ('r') RETURNING id");
    if (shell.number() >= quillhaven::SQLiteVersion::returning) {
        EXPECT_EQ(returning.output, "3\nINSERT 0 1\n");
    } else {
        EXPECT_NE(returning.exitCode, 0);
        EXPECT_NE(returning.output.find("RETURNING needs sqlite3 3.35 or later"), std::string::npos)
            << returning.output;
    }
}

} // namespace

TEST(ShellVersions, PsqlOnEveryVersionOfALocalShell) {
    const auto& shells = sqliteShells();
    ASSERT_FALSE(shells.empty());
    for (const auto& shell : shells) {
        SCOPED_TRACE("sqlite3 " + shell.version);
        checkClients(shell, false);
    }
}

TEST(ShellVersions, PsqlOnEveryVersionOverSSH) {
    const auto& shells = sqliteShells();
    ASSERT_FALSE(shells.empty());
    for (const auto& shell : shells) {
        SCOPED_TRACE("sqlite3 " + shell.version);
        checkClients(shell, true);
    }
}
