// Throughput of SQLiteJSONParser::parse on what the real sqlite3 shell prints in JSON mode
// for 100k rows of mixed columns (integer, real, text, NULL, blob), and of reading the
// shell's insert-mode answer for the same rows a line at a time, as a streamed read does.

#include "backends/SQLiteJSONParser.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// The rows' table printed by the shell in the mode given.
std::string shellOutput(const std::string& mode) {
    char dir[] = "/tmp/qh-bench-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    std::string db = std::string(dir) + "/bench.db";
    std::string sql =
        "CREATE TABLE t(id INTEGER, price REAL, name TEXT, note TEXT, data BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO t SELECT i, i * 1.25, 'name ' || i || ' caf\xC3\xA9', "
        "CASE WHEN i % 3 = 0 THEN NULL ELSE 'note \"' || (i % 97) || '\"' END, "
        "randomblob(8) FROM n;";
    FILE* p = popen(("sqlite3 " + db).c_str(), "w");
    std::fputs(sql.c_str(), p);
    pclose(p);
    FILE* out = popen(("sqlite3 " + mode + " " + db + " 'SELECT * FROM t'").c_str(), "r");
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
    pclose(out);
    std::remove(db.c_str());
    rmdir(dir);
    return text;
}

const std::string& shellOutput() {
    static const std::string text = shellOutput("-json");
    return text;
}

void BM_ParseShellJSON(benchmark::State& state) {
    const std::string& text = shellOutput();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto result = quillhaven::SQLiteJSONParser::parse(text);
        rows = result ? result->rows.size() : 0;
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseShellJSON)->Unit(benchmark::kMillisecond);

std::vector<std::string_view> insertLines() {
    static const std::string text = shellOutput("-cmd '.headers on' -cmd '.mode insert t'");
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(std::string_view(text).substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Each line into one reused row, whose cells keep their room.
void BM_InsertLinesIntoRow(benchmark::State& state) {
    const auto lines = insertLines();
    for (auto _ : state) {
        quillhaven::SQLiteJSONParser::PartReader reader;
        quillhaven::Row row;
        for (auto line : lines) reader.readRowInto(line, row);
        benchmark::DoNotOptimize(row.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_InsertLinesIntoRow)->Unit(benchmark::kMillisecond);

// Each line into a flat batch, emptied every 4096 rows as a streamed read does.
void BM_InsertLinesIntoBatch(benchmark::State& state) {
    const auto lines = insertLines();
    for (auto _ : state) {
        quillhaven::SQLiteJSONParser::PartReader reader;
        quillhaven::Row first;
        reader.readRowInto(lines[0], first);
        quillhaven::RowBatch batch(first.size());
        for (std::size_t k = 1; k < lines.size(); ++k) {
            reader.readRowInto(lines[k], batch);
            if (batch.rowCount() == 4096) batch.clear();
        }
        benchmark::DoNotOptimize(batch.byteSize());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_InsertLinesIntoBatch)->Unit(benchmark::kMillisecond);

} // namespace
