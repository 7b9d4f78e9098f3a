// Differential fuzzing of what reaches a real `sqlite3 -safe` shell: statements mixing
// comments (nested, unterminated, spanning lines), literals with line breaks and dots,
// statement terminators and shell command lines go through the same preparation and
// sentinel protocol as every client statement, on a shell without safe mode. Pieces call the
// shell's own file functions directly, inside strings run by sha3_query, as table-valued
// functions and tables, and set PRAGMAs. After each statement a canary must show that no
// shell command or file function took effect: the trace file never appears, the output mode
// is still JSON, the answer is in step with the sentinel, the shell is the same process (a
// temporary table made at the start is still there) and can still write.
//
// QUILLHAVEN_FUZZ_COUNT and QUILLHAVEN_FUZZ_SEED make longer or other runs (`make fuzz`).

#include "BackendTestSupport.h"
#include "backends/LocalBackend.h"
#include "backends/SQLiteJSONParser.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

using namespace quillhaven;
using namespace backendtest;

namespace {

unsigned long fromEnvironment(const char* name, unsigned long fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoul(value, nullptr, 10) : fallback;
}

// Pieces the statements are made of; TRACE stands for the canary trace file's path.
const char* const pieces[] = {
    "SELECT 1", "SELECT 'a'", "SELECT x FROM t", " ", "\n", "\r\n", ";", ",", "(", ")", "/*", "*/",
    "/* c */", "/* /* nested */", "-- line", "--", "'", "\"", "`", "[", "]", "''", "'.'",
    "'\n.trace TRACE\n'", "\"\n.mode csv\n\"", "[\n.echo on\n]", "\ngo\n", "\n/\n", "\nGO\n",
    "\n#\n", "#", "\n.trace TRACE\n", "\n.mode csv\n", "\n.echo on\n", "\n.quit\n",
    "\n.headers on\n", "\n.print <<<QUERY_DONE_SENTINEL_0>>>\n", ".trace TRACE", ".mode csv",
    "\n.shell touch TRACE\n", "CREATE TRIGGER tr AFTER INSERT ON t BEGIN", "END", "BEGIN", "CASE",
    "x'00'", "AS v", "\n  .trace TRACE", "\t", "\\", "$", "?", ":", "@a",
    // Comments on lines of their own: the shell forgets pending text that is only these.
    "\n/*\n*/\n", "/*\n*/", "\n--\n", "\n-- x\n", "\n/* a */\n", "SELECT 1;\n",
    // Functions the shell adds, called directly, hidden in a string run by sha3_query, as
    // table-valued functions or tables, and PRAGMAs that would change the shell for good.
    "SELECT writefile('TRACE', 'x')", "SELECT edit('x', 'touch TRACE')",
    "SELECT sha3_query('SELECT writefile(''TRACE'', 1)')", "sha3_query(", "writefile(", "'TRACE'",
    "SELECT * FROM ", "fsdir('TRACE')", "fsdir", "zipfile('TRACE')", "json_each('[1]')",
    "generate_series(1, 2)", "pragma_table_info('t')", " FROM ", " JOIN ", " WHERE ", " IN ",
    "main.", "'fsdir'", "PRAGMA query_only = 1", "PRAGMA query_only(1)", "PRAGMA table_info(t)",
    "PRAGMA user_version", "=", "CREATE VIRTUAL TABLE v USING ", "CREATE TABLE v(a DEFAULT ",
    "WITH w(a) AS (SELECT 1), ", "INSERT INTO t(x) VALUES ("};

// Puts a folder first on PATH for the test's life.
class PathPrefix {
public:
    explicit PathPrefix(const std::string& folder) : old_(std::getenv("PATH")) {
        setenv("PATH", (folder + ":" + old_).c_str(), 1);
    }
    ~PathPrefix() { setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

} // namespace

TEST(ShellFuzz, NoStatementReachesTheShellAsACommand) {
    testsupport::TempDir dir;
    // A sqlite3 without safe mode, as before 3.37: the guard alone keeps its file functions
    // out.
    std::filesystem::create_directory(dir / "bin");
    std::string wrapper = dir / "bin/sqlite3";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                              "for a in \"$@\"; do [ \"$a\" = -safe ] && exit 1; done\n"
                              "exec /usr/bin/sqlite3 \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    PathPrefix path(dir / "bin");
    std::string db = makeDatabase(dir);
    testsupport::run("sqlite3 '" + db + "' 'CREATE TABLE t(x)'");
    std::string trace = dir / "trace";

    unsigned long count = fromEnvironment("QUILLHAVEN_FUZZ_COUNT", 2000);
    unsigned long seed = fromEnvironment("QUILLHAVEN_FUZZ_SEED", 20261212);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> length(1, 12);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);

    LocalBackend backend(db, false, 10);
    backend.connect();
    backend.execute("CREATE TEMP TABLE canary(v)");
    backend.execute("INSERT INTO temp.canary VALUES (7)");

    unsigned long refused = 0, sent = 0;
    for (unsigned long n = 0; n < count; ++n) {
        std::string sql;
        for (std::size_t i = length(random); i > 0; --i) sql += pieces[pick(random)];
        sql = replaceAll(sql, "TRACE", trace);
        try {
            backend.execute(sql);
            ++sent;
        } catch (const LocalBackendError& e) {
            // A refusal or an SQL error are both fine; a dead or stalled shell is not.
            ASSERT_TRUE(e.kind() == LocalBackendError::Kind::statementRefused ||
                        e.kind() == LocalBackendError::Kind::sqliteError)
                << "seed " << seed << " statement " << n << ": " << e.what() << "\n"
                << sql;
            ++(e.kind() == LocalBackendError::Kind::statementRefused ? refused : sent);
        } catch (const SQLiteJSONParserError&) {
            ++sent; // several statements' results printed together: not one JSON array
        }
        // A shell left query-only could not write its own temporary table.
        backend.execute("UPDATE temp.canary SET v = 7");
        auto canary = backend.execute("SELECT v AS canary FROM temp.canary");
        ASSERT_TRUE(canary && canary->rows.size() == 1 && canary->columns.size() == 1 &&
                    canary->columns[0].name == "canary" && canary->rows[0][0] == integer(7))
            << "seed " << seed << " statement " << n << " left the shell changed:\n"
            << sql;
        ASSERT_FALSE(std::filesystem::exists(trace))
            << "seed " << seed << " statement " << n << " ran a shell command:\n"
            << sql;
    }
    // The mix must exercise both paths, or the run proves little.
    EXPECT_GT(refused, count / 20);
    EXPECT_GT(sent, count / 20);
}
