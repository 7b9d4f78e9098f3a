// End to end: what one client does to its connection stays with its session. After client A
// sets a connection PRAGMA or creates a temporary object, another client's statements
// behave as before (while A is connected, and once A has left and its shell has been
// replaced), and that client's acknowledged writes are in the file.

#include "ServeProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace testsupport;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> statements; // client A's
    bool locksTheFile = false;           // A holds the file locked while it is connected
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(SessionState, OneClientsSettingsAndTemporaryObjectsNeverReachAnother) {
    const Case cases[] = {
        {"query_only", {"PRAGMA query_only = ON"}},
        {"ignore_check_constraints", {"PRAGMA ignore_check_constraints = ON"}},
        {"case_sensitive_like", {"PRAGMA case_sensitive_like = ON"}},
        {"max_page_count", {"PRAGMA max_page_count = 1"}},
        {"hard_heap_limit", {"PRAGMA hard_heap_limit = 1000000"}},
        {"foreign_keys", {"PRAGMA foreign_keys = ON"}},
        {"reverse_unordered_selects", {"PRAGMA main.reverse_unordered_selects = 1"}},
        {"locking_mode", {"PRAGMA locking_mode = EXCLUSIVE", "INSERT INTO blobs VALUES (1)"}, true},
        {"temp table", {"CREATE TEMP TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INT)"}},
        {"temp. table", {"CREATE TABLE temp.items (id INTEGER PRIMARY KEY, name TEXT, qty INT)"}},
        {"temp view", {"CREATE TEMPORARY VIEW items AS SELECT 1 AS id, 'shadow' AS name"}},
        {"temp trigger",
         {"CREATE TEMP TRIGGER swallow BEFORE INSERT ON items BEGIN SELECT RAISE(IGNORE); END"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string db = dir / "state.db";
        auto made = run("sqlite3 '" + db +
                        "' \"CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, "
                        "qty INT CHECK (qty >= 0)); CREATE TABLE notes (item_id INT REFERENCES "
                        "items (id)); CREATE TABLE blobs (b); INSERT INTO items (name, qty) "
                        "VALUES ('pen', 1), ('ink', 2), ('nib', 3);\"");
        ASSERT_EQ(made.exitCode, 0) << made.output;
        unsigned short port = freePort();
        ServeProcess serve({"serve", "--shells", "2", "--port", std::to_string(port), db});
        ASSERT_TRUE(serve.waitForOutput("Connect with:")) << serve.output();

        std::string command = "timeout 120 /usr/bin/python3 " QUILLHAVEN_FIXTURES
                              "/clients/session_state.py " +
                              std::to_string(port) + (c.locksTheFile ? " lock" : " keep");
        for (const auto& statement : c.statements) command += " '" + statement + "'";
        auto r = run(command);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        auto probes = lines(r.output);
        ASSERT_EQ(probes.size(), 3u) << r.output;
        if (!c.locksTheFile) {
            EXPECT_EQ(probes[1], probes[0]) << "while A is connected";
        }
        EXPECT_EQ(probes[2], probes[0]) << "after A left";

        std::string expected = c.locksTheFile ? "b-1,b-3\n" : "b-1,b-2,b-3\n";
        EXPECT_EQ(run("sqlite3 '" + db +
                      "' \"SELECT group_concat(name) FROM items WHERE name LIKE 'b-%'\"")
                      .output,
                  expected);
    }
}

} // namespace
