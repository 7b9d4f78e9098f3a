// Differential fuzzing of what reaches a real `sqlite3 -safe` shell: statements mixing
// comments (nested, unterminated, spanning lines), literals with line breaks and dots,
// statement terminators and shell command lines go through the same preparation and
// sentinel protocol as every client statement. After each one a canary must show that no
// shell command took effect: the trace file never appears, the output mode is still JSON,
// the answer is in step with the sentinel, and the shell is the same process (a temporary
// table made at the start is still there).
//
// QUILLHAVEN_FUZZ_COUNT and QUILLHAVEN_FUZZ_SEED make longer or other runs (`make fuzz`).

#include "BackendTestSupport.h"
#include "backends/LocalBackend.h"
#include "backends/SQLiteJSONParser.h"

#include <cstdlib>
#include <filesystem>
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
    "\n/*\n*/\n", "/*\n*/", "\n--\n", "\n-- x\n", "\n/* a */\n", "SELECT 1;\n"};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

} // namespace

TEST(ShellFuzz, NoStatementReachesTheShellAsACommand) {
    testsupport::TempDir dir;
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
