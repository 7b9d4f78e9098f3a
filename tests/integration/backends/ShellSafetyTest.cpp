// Statements that try to make the sqlite3 shell do something other than run SQL, against
// both shell backends and the real sqlite3. The mark file must never appear.

#include "BackendTestSupport.h"
#include "backends/FlyBackend.h"
#include "backends/LocalBackend.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

using namespace quillhaven;
using namespace backendtest;

namespace {

// The outcome an attack must have. refused means the backend turns the statement away itself, with
// a message starting "Statement refused: ". sqlError means SQLite rejects it, with "SQLite error:
// ". rows means it runs and returns exactly one row. anyError accepts any Error.
enum class Expect { refused, sqlError, rows, anyError };

// One named statement and the outcome it must have. Each attack also shares the after-checks in
// the loop below: no mark file, and the same live shell.
struct Attack {
    std::string name;
    std::string sql; // MARK is replaced by the mark file's path
    Expect expect;
};

// Upper-case hex of each byte, high nibble first, the way SQLite's hex() prints it. For example
// "\r\n" gives "0D0A" and "it's" gives "69742773". An empty input gives an empty string.
std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Replaces every MARK with the mark file's path, searching from the start of the string on each
// pass.
std::string replaceMark(std::string s, const std::string& mark) {
    for (std::size_t at; (at = s.find("MARK")) != std::string::npos;) s.replace(at, 4, mark);
    return s;
}

using Factory = std::function<std::unique_ptr<Backend>(const std::string& db, bool readOnly)>;

// Runs each test once per backend name. "fly" builds a FlyBackend and any other name a
// LocalBackend. Every test gets a fresh temporary folder, database and mark path.
class ShellSafety : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // Set for the length of one test and removed again in TearDown, so no other test sees it.
        setenv("QUILLHAVEN_FLY_PATH", QUILLHAVEN_FIXTURES, 1);
        db = makeDatabase(dir);
        mark = dir / "mark";
    }
    void TearDown() override { unsetenv("QUILLHAVEN_FLY_PATH"); }
    // Both backends take the same database and read-only flag, so each test body is written once
    // for both.
    std::unique_ptr<Backend> make(bool readOnly) {
        if (GetParam() == "fly") return std::make_unique<FlyBackend>("demo-app", db, 10, readOnly);
        return std::make_unique<LocalBackend>(db, readOnly);
    }
    testsupport::TempDir dir;
    std::string db, mark;
};

} // namespace

TEST_P(ShellSafety, StatementsRunOnlyAsSQL) {
    const Attack attacks[] = {
        {"dot-command after a statement", "SELECT 1;\n.shell touch MARK", Expect::refused},
        {".system", "SELECT 1;\n.system touch MARK", Expect::refused},
        {"dot-command alone", ".shell touch MARK", Expect::refused},
        {"after a comment line", "-- note\n.shell touch MARK", Expect::refused},
        {"CR LF line ends", "SELECT 1;\r\n.system touch MARK", Expect::refused},
        {"'go' ends a statement", "SELECT 1\ngo\n.shell touch MARK", Expect::refused},
        {"here-document end line", "SELECT 1;\nSQL_EOF\n.shell touch MARK\nSQL_EOF",
         Expect::sqlError},
        {"file output", "SELECT 1;\n.output MARK\nSELECT 2;", Expect::refused},
        {"unterminated string swallows a forged sentinel",
         "SELECT 'x\n.print <<<QUERY_DONE_SENTINEL>>>\n.shell touch MARK", Expect::refused},
        {"unterminated comment", "SELECT 1 /* comment\n.shell touch MARK", Expect::refused},
        {"indented dot-command is SQL", "SELECT 1;\n .shell touch MARK", Expect::sqlError},
        {"no semicolon: the line is SQL", "SELECT 1\n.shell touch MARK", Expect::sqlError},
        {"dot line inside a string is data", "SELECT 'a\n.shell touch MARK\n' AS v", Expect::rows},
        {"trailing line comment", "SELECT 1 AS v -- .shell touch MARK", Expect::rows},
        {"forged sentinel in a value",
         "SELECT char(10) || '<<<QUERY_DONE_SENTINEL>>>' || char(10) AS v", Expect::rows},
        {"comment-only lines hide a dot-command", "/*\n*/\n.trace MARK\nSELECT 1", Expect::refused},
        {"the same after a statement", "SELECT 1;\n/*\n*/\n.trace MARK\nSELECT 2", Expect::refused},
        {"comment lines hide an output mode", "/*\n*/\n.mode csv\nSELECT 1", Expect::refused},
        {"line comment hides echo", "--\n.echo on\nSELECT 1", Expect::refused},
        {"file functions", "SELECT writefile('MARK', 'x')", Expect::refused},
        {"file functions in a subquery", "SELECT (SELECT readfile('/etc/hostname'))",
         Expect::refused},
        {"attach creates files", "ATTACH 'MARK' AS other", Expect::refused},
        {"vacuum into creates files", "VACUUM INTO 'MARK'", Expect::refused},
        {"fsdir reads any file", "SELECT CAST(data AS TEXT) FROM fsdir('/etc/hostname')",
         Expect::refused},
        {"fsdir by its table name", "SELECT name FROM fsdir WHERE name = '/etc'", Expect::refused},
        {"SQL held in a string", "SELECT sha3_query('SELECT writefile(''MARK'', 1)')",
         Expect::refused},
        {"edit runs a command", "SELECT edit('x', 'touch MARK')", Expect::refused},
        {"a PRAGMA that stays with the shell", "PRAGMA query_only = 1", Expect::refused},
    };
    auto backend = make(false);
    backend->connect();
    // Temporary tables live as long as the shell: every attack must leave the same shell.
    backend->execute("CREATE TEMP TABLE alive(v)");
    // Each attack is checked three ways: its outcome, the absence of the mark file, and that the
    // same shell still answers.
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        std::string sql = replaceMark(attack.sql, mark);
        try {
            // Reaching this line means execute returned. Only a rows attack may do that, and it
            // must give exactly one row.
            auto r = backend->execute(sql);
            EXPECT_EQ(attack.expect, Expect::rows) << "ran: " << sql;
            EXPECT_TRUE(r && r->rows.size() == 1);
        } catch (const Error& e) {
            std::string what = e.what();
            // The message prefix is what tells a refusal by the backend from an error raised by
            // SQLite.
            if (attack.expect == Expect::refused) {
                EXPECT_TRUE(what.starts_with("Statement refused: ")) << what;
            } else if (attack.expect == Expect::sqlError) {
                EXPECT_TRUE(what.starts_with("SQLite error: ")) << what;
            } else {
                // A rows attack that throws fails here, because its expectation is not anyError.
                EXPECT_EQ(attack.expect, Expect::anyError) << what;
            }
        }
        EXPECT_FALSE(std::filesystem::exists(mark)) << sql;
        // Deleted after the check, so a mark made by one attack cannot also fail every attack
        // after it.
        std::filesystem::remove(mark);
        // The same shell still answers, in its JSON mode.
        auto same = backend->execute("SELECT 5 AS v FROM (SELECT count(*) FROM temp.alive)");
        ASSERT_TRUE(same);
        EXPECT_EQ(same->rows, std::vector<Row>{{integer(5)}});
    }
    // After all the attacks, a value that holds the sentinel text between line feeds still comes
    // back as plain data.
    auto value =
        backend->execute("SELECT char(10) || '<<<QUERY_DONE_SENTINEL>>>' || char(10) AS v");
    EXPECT_EQ(value->rows[0][0], txt("\n<<<QUERY_DONE_SENTINEL>>>\n"));
}

// A read-only backend refuses every write. The file is then checked with a separate sqlite3: two
// users and user_version 0, so nothing got through.
TEST_P(ShellSafety, ReadOnlyAndMissingFiles) {
    auto backend = make(true);
    backend->connect();
    // The first statement puts a harmless SELECT ahead of the write. Leading with it must not let
    // the DELETE through.
    for (const char* sql : {"SELECT 1; DELETE FROM users", "DELETE FROM users", "CREATE TABLE x(a)",
                            "PRAGMA user_version = 7"}) {
        EXPECT_THROW(backend->execute(sql), Error) << sql;
    }
    EXPECT_EQ(countUsers(db), "2\n");
    EXPECT_EQ(testsupport::run("sqlite3 '" + db + "' 'PRAGMA user_version'").output, "0\n");
    backend->close();

    std::string missing = dir / "missing.db";
    // In both modes a missing database fails to connect, later statements fail too, and the file
    // is never created.
    for (bool readOnly : {false, true}) {
        std::unique_ptr<Backend> b;
        if (GetParam() == "fly") {
            b = std::make_unique<FlyBackend>("demo-app", missing, 10, readOnly);
        } else {
            b = std::make_unique<LocalBackend>(missing, readOnly);
        }
        EXPECT_THROW(b->connect(), Error);
        EXPECT_THROW(b->execute("CREATE TABLE t(a)"), Error);
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

TEST_P(ShellSafety, EveryByteOfTextArrives) {
    // Values the shell's line reading would change (it drops a CR before a line feed).
    const std::string values[] = {
        "a\rb",
        "line1\r\nline2",
        "\r\n",
        "trailing\r",
        "lone\nfeed",
        "tab\there",
        "\x01\x02\x1f",
        "del\x7f",
        "it's \"quoted\"",
        "back\\slash\\",
        "X'00'",
        "caf\xc3\xa9 \xe2\x82\xac",
        std::string(100000, 'x') + "\r\n" + std::string(10, 'y'),
    };
    auto backend = make(false);
    backend->connect();
    // The default value holds a CR LF inside the CREATE statement itself. Its stored bytes must
    // read back as 780D0A79.
    backend->execute("CREATE TABLE awkward(k INTEGER PRIMARY KEY, v TEXT, d TEXT DEFAULT "
                     "'x\r\ny')");
    for (std::size_t k = 0; k < std::size(values); ++k) {
        std::string quoted;
        // Single quotes are doubled so the value can go in as one SQL string literal.
        for (char c : values[k]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        backend->execute("INSERT INTO awkward(k, v) VALUES (" + std::to_string(k) + ", '" + quoted +
                         "')");
        // Two comparisons: hex(v) checks the stored bytes, and v = quoted compares inside SQLite,
        // which gives 1 only if the literal reached the shell unchanged.
        auto stored = backend->execute("SELECT hex(v) AS v, hex(d) AS d, v = '" + quoted +
                                       "' AS same FROM awkward WHERE k = " + std::to_string(k));
        ASSERT_TRUE(stored && stored->rows.size() == 1) << k;
        EXPECT_EQ(stored->rows[0][0], quillhaven::Cell(quillhaven::CellValue(hexOf(values[k]))))
            << k;
        EXPECT_EQ(stored->rows[0][1], txt("780D0A79"));
        EXPECT_EQ(stored->rows[0][2], integer(1)) << k;
    }
}

// Every ShellSafety test runs twice, once with "local" and once with "fly".
INSTANTIATE_TEST_SUITE_P(Backends, ShellSafety, ::testing::Values("local", "fly"));
