// The local backend on every sqlite3 shell version a server may run: the version it learns
// from the shell, and values that each version prints its own way read back exactly, whole
// and streamed.

#include "BackendTestSupport.h"
#include "SQLiteShells.h"
#include "backends/LocalBackend.h"
#include "model/ResultSink.h"
#include "model/SQLiteVersion.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>

using namespace quillhaven;
using namespace backendtest;

namespace {

// Puts one shell first on PATH while it lives (LocalBackend runs the sqlite3 found there).
class ShellOnPath {
public:
    // Saves PATH and puts the given folder in front of it. The destructor restores the saved
    // value.
    explicit ShellOnPath(const std::string& dir) : saved_(std::getenv("PATH")) {
        ::setenv("PATH", (dir + ":" + saved_).c_str(), 1);
    }
    ~ShellOnPath() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

// A sink that keeps the number of columns it was told about and appends every batch of rows in the
// order they arrive.
struct Collect : ResultSink {
    void columns(const std::vector<ColumnDef>& c) override { names = c.size(); }
    void rows(const std::vector<Row>& r) override { all.insert(all.end(), r.begin(), r.end()); }
    std::size_t names = 0;
    std::vector<Row> all;
};

Cell blob(std::string bytes) {
    return CellValue(Blob{std::move(bytes)});
}

} // namespace

TEST(ShellVersions, EveryVersionIsLearntAndReadsBackExactly) {
    using namespace std::string_literals;
    const double inf = std::numeric_limits<double>::infinity();
    // literal is the SQL expression that is inserted. expected is the cell it must read back as.
    struct Case {
        const char* literal; // as stored
        Cell expected;
    } cases[] = {
        {"'line' || char(10) || 'break'", txt("line\nbreak")},
        {"'tab' || char(9) || 'cr' || char(13) || char(10)", txt("tab\tcr\r\n")},
        {"char(1, 27, 31, 127)", txt("\x01\x1b\x1f\x7f")},
        {"'back\\slash' || char(10) || '\\u000a \\\\'", txt("back\\slash\n\\u000a \\\\")},
        {"'it''s é ' || char(0x1F600)", txt("it's \xC3\xA9 \xF0\x9F\x98\x80")},
        {"x'000a0d27ff'", blob("\x00\n\r'\xff"s)},
        {"-9223372036854775807 - 1", integer(std::numeric_limits<std::int64_t>::min())},
        {"0.1", CellValue(0.1)},
        {"9e999", CellValue(inf)},
        {"-9e999", CellValue(-inf)},
        {"NULL", std::nullopt},
    };
    const auto& shells = testsupport::sqliteShells();
    // An empty list would make the loop pass without testing anything.
    ASSERT_FALSE(shells.empty());
    for (const auto& shell : shells) {
        SCOPED_TRACE("sqlite3 " + shell.version);
        ShellOnPath path(shell.dir);
        testsupport::TempDir dir;
        std::string db = dir / "v.db";
        // The table is made with the shell under test before the backend connects to the file.
        ASSERT_EQ(testsupport::run(shell.program() + " " + db + " 'CREATE TABLE v(k, x)'").exitCode,
                  0);
        LocalBackend backend(db);
        backend.connect();
        // The version the backend learns from the shell must equal the number known for that
        // shell.
        EXPECT_EQ(backend.shellVersion(), shell.number());

        // Builds one INSERT with the case index as the key, as in "(0, 'line' || ...), (1, ...)",
        // so keys 0 to 10 are the originals.
        std::string insert = "INSERT INTO v VALUES ";
        for (std::size_t k = 0; k < std::size(cases); ++k)
            insert += (k ? ", (" : "(") + std::to_string(k) + ", " + cases[k].literal + ")";
        backend.execute(insert);
        // Many rows, so that a streamed answer comes in more than one batch.
        backend.execute("INSERT INTO v SELECT k + 100 * n.value, x FROM v, "
                        "(WITH RECURSIVE c(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM "
                        "c WHERE value < 300) SELECT value FROM c) n");
        // Only the eleven originals, in key order, each compared with its expected cell.
        auto whole = backend.execute("SELECT k, x FROM v WHERE k < 100 ORDER BY k");
        ASSERT_TRUE(whole);
        ASSERT_EQ(whole->rows.size(), std::size(cases));
        for (std::size_t k = 0; k < std::size(cases); ++k)
            EXPECT_EQ(whole->rows[k],
                      (Row{integer(static_cast<std::int64_t>(k)), cases[k].expected}))
                << cases[k].literal;

        Collect streamed;
        backend.executeStreaming("SELECT k % 100 AS k, x FROM v ORDER BY k / 100, k % 100",
                                 streamed);
        EXPECT_EQ(streamed.names, 2u);
        // 11 cases times 301 copies gives 3311 rows. The loop then expects row i to hold case i %
        // 11, that is, the eleven cases in order, repeated.
        ASSERT_EQ(streamed.all.size(), std::size(cases) * 301);
        for (std::size_t i = 0; i < streamed.all.size(); ++i) {
            std::size_t k = i % std::size(cases);
            ASSERT_EQ(streamed.all[i],
                      (Row{integer(static_cast<std::int64_t>(k)), cases[k].expected}))
                << cases[k].literal << " row " << i;
        }
        // Rows with a large value, first and between small ones, keep their places.
        const std::string large = "replace(hex(zeroblob(40000)), '0', 'y')";
        Collect mixed;
        backend.executeStreaming("SELECT 1 AS k, " + large + " AS x UNION ALL SELECT 2, 'a' " +
                                     "UNION ALL SELECT 3, " + large + " UNION ALL SELECT 4, 'b'",
                                 mixed);
        const Cell largeText = CellValue(std::string(80000, 'y'));
        EXPECT_EQ(mixed.all, (std::vector<Row>{{integer(1), largeText},
                                               {integer(2), txt("a")},
                                               {integer(3), largeText},
                                               {integer(4), txt("b")}}));
    }
}
