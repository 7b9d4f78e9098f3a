/*
 * Checks that ColumnTyping gives the same outcome whether results arrive as separate rows or as
 * flat RowBatch values. Received records what reaches the sink, flat packs rows into one batch,
 * and errorOf turns a thrown PGError into a string that can be compared. Each case sets the same
 * columns on two typings, feeds one through rows() and the other through rowBatch(), then compares
 * their errors, column definitions and delivered rows. It also counts how many batches reached the
 * sink still flat.
 */
#include "frontend/ColumnTyping.h"

#include "frontend/PGError.h"

#include <functional>
#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

// Keeps what reaches the client's side: the columns, and every row however it came.
struct Received : ResultSink {
    void columns(const std::vector<ColumnDef>& c) override { columnDefs = c; }
    void rows(const std::vector<Row>& r) override { all.insert(all.end(), r.begin(), r.end()); }
    // The batch is counted and then forwarded through rows(), so cells delivered either way
    // collect in the same vector and compare equal; flatBatches alone tells which path a batch
    // took.
    void rowBatch(const RowBatch& batch) override {
        ++flatBatches;
        rows(batch.toRows());
    }
    std::vector<ColumnDef> columnDefs;
    std::vector<Row> all;
    int flatBatches = 0;
};

RowBatch flat(const std::vector<Row>& rows) {
    // The width comes from the first row, and an empty list gives a zero-width batch. Cells are
    // added row after row, so two rows of two cells make one batch of four cells.
    RowBatch batch(rows.empty() ? 0 : rows[0].size());
    for (const auto& row : rows)
        for (const auto& cell : row) batch.add(cell);
    return batch;
}

// The error a typing ends with, or "" when it ends well.
std::string errorOf(const std::function<void()>& run) {
    // Only PGError is caught; any other exception escapes and fails the test. For example, state
    // 22P02 with text "bad" gives "22P02: bad".
    try {
        run();
    } catch (const PGError& e) {
        return e.sqlState() + ": " + e.what();
    }
    return "";
}

} // namespace

// A batch held flat is typed as its rows are: the same columns, the same converted values,
// the same refusal; only a batch whose cells all fit as they are goes on flat.
TEST(ColumnTyping, FlatBatchesAreTypedAsTheirRows) {
    using namespace std::string_literals;
    auto declared = [](std::int32_t oid) {
        return DeclaredTypes{ColumnDef{"v", oid}, std::nullopt};
    };
    const Cell one = CellValue(std::int64_t{1});
    struct Case {
        const char* name;
        std::optional<DeclaredTypes> types;
        Row first, later; // the first batch decides; the later one is checked
        // Whether the later batch should reach the sink as a flat batch rather than as converted
        // rows.
        bool laterFlat;
    } cases[] = {
        {"integers in an integer column",
         declared(PGTypeOID::int8),
         {one, one},
         {CellValue(std::int64_t{-5}), std::nullopt},
         true},
        {"an integral real in an integer column",
         declared(PGTypeOID::int8),
         {one, one},
         {CellValue(3.0), one},
         false},
        {"0 and 1 in a boolean column",
         declared(PGTypeOID::boolean),
         {one, one},
         {CellValue(std::int64_t{0}), one},
         false},
        {"text in a bytea column",
         declared(PGTypeOID::bytea),
         {CellValue(Blob{"\x01"}), one},
         {CellValue("ab"s), one},
         false},
        {"a number in a text column",
         declared(PGTypeOID::text),
         {CellValue("x"s), one},
         {CellValue(2.5), one},
         true},
        {"an integer out of int4's range",
         declared(PGTypeOID::int4),
         {one, one},
         {CellValue(std::int64_t{1} << 40), one},
         false},
        {"a number in a date column",
         declared(PGTypeOID::date),
         {CellValue("2024-01-02"s), one},
         {CellValue(std::int64_t{20240102}), one},
         false},
        {"text after integers, no declared type",
         std::nullopt,
         {one, one},
         {CellValue("a"s), one},
         false},
        {"reals after integers, no declared type",
         std::nullopt,
         {one, CellValue(0.5)},
         {CellValue(std::int64_t{9}), CellValue(std::int64_t{2})},
         true},
    };
    const std::vector<ColumnDef> columns{ColumnDef{"v"}, ColumnDef{"w"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Received asRows, asBatches;
        // Each typing writes to its own sink, so neither path can see the other's output. Both get
        // the case's declared types, or none.
        ColumnTyping byRows(asRows, c.types), byBatches(asBatches, c.types);
        byRows.columns(columns);
        byBatches.columns(columns);
        std::string rowsError = errorOf([&] {
            byRows.rows({c.first});
            // The second call sends later and then first again, so the rows path sees the same
            // rows in the same order as the second flat batch.
            byRows.rows({c.later, c.first});
        });
        std::string batchError = errorOf([&] {
            byBatches.rowBatch(flat({c.first}));
            byBatches.rowBatch(flat({c.later, c.first}));
        });
        EXPECT_EQ(batchError, rowsError);
        EXPECT_EQ(asBatches.columnDefs, asRows.columnDefs);
        EXPECT_EQ(asBatches.all, asRows.all);
        // Across both batches the count may only be 1 or 0, so at most one batch may pass flat,
        // and laterFlat decides which count is expected.
        EXPECT_EQ(asBatches.flatBatches, c.laterFlat ? 1 : 0);
    }
}
