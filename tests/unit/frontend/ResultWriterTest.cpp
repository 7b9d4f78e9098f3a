/*
 * Checks that ResultWriter puts out exactly the bytes PGMessage builds for the same DataRows,
 * whether rows come as Row vectors through rows() or packed in a RowBatch through rowBatch(). Each
 * writer gets a callback that appends every chunk to one string. It is told its columns first and
 * then gets the rows, and the string is compared whole with the expected messages. The cases cover
 * large values, the text forms of numbers and blobs, and jsonb rewriting in text and binary result
 * formats.
 */
#include "frontend/ResultWriter.h"

#include "frontend/PGMessage.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace quillhaven;

namespace {

// Deterministic test bytes, zero included. Byte k is the low byte of k * 7 + k / 251, so k = 1
// gives 7 and k = 251 gives 1758, which keeps 222. The k / 251 term shifts the pattern, so long
// values are not one 256-byte cycle repeated.
std::string bytesOf(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>(k * 7 + k / 251);
    return s;
}

// Packs rows into a RowBatch as one run of cells, row after row. The width comes from the first
// row, so rows must be non-empty and all of that width.
RowBatch flat(const std::vector<Row>& rows) {
    RowBatch batch(rows[0].size());
    for (const auto& row : rows)
        for (const auto& cell : row) batch.add(cell);
    return batch;
}

} // namespace

// A row holding a large value goes out in pieces, without a whole copy of the message; the
// client still receives exactly the bytes of that one DataRow.
TEST(ResultWriter, RowsWithLargeValuesAreSentAsTheSameBytes) {
    // 300 KiB, well above the 256 KiB mark that the last case stays one byte under.
    const std::string large = bytesOf(300 * 1024);
    struct Case {
        const char* name;
        Row row;
    } cases[] = {
        {"large text among small cells",
         {CellValue(large), CellValue(std::int64_t{-7}), std::nullopt, CellValue(0.1),
          CellValue(std::string("after"))}},
        {"large blob, as hex", {CellValue(Blob{bytesOf(200 * 1024)}), CellValue(true)}},
        {"two large values", {CellValue(Blob{large}), CellValue(large + "x")}},
        {"a value just under the size sent whole", {CellValue(bytesOf(256 * 1024 - 1))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent;
        ResultWriter writer([&](std::string_view bytes) { sent.append(bytes); }, false);
        writer.columns(std::vector<ColumnDef>(c.row.size(), ColumnDef{"c"}));
        // Every case writes its row and then an all-NULL row of the same width, so the bytes after
        // the large values must still line up with the next message.
        writer.rows({c.row, Row(c.row.size(), std::nullopt)});
        std::string expected = PGMessage::buildDataRowMessage(c.row) +
                               PGMessage::buildDataRowMessage(Row(c.row.size(), std::nullopt));
        // Compared with EXPECT_TRUE so that a failure prints just the two sizes rather than
        // strings of hundreds of kilobytes.
        EXPECT_TRUE(sent == expected) << sent.size() << " bytes sent for " << expected.size();
        // The same rows held flat.
        std::string sentFlat;
        ResultWriter flatWriter([&](std::string_view bytes) { sentFlat.append(bytes); }, false);
        flatWriter.columns(std::vector<ColumnDef>(c.row.size(), ColumnDef{"c"}));
        // The same two rows passed through rowBatch must give the very same bytes.
        flatWriter.rowBatch(flat({c.row, Row(c.row.size(), std::nullopt)}));
        EXPECT_TRUE(sentFlat == expected) << sentFlat.size() << " bytes for " << expected.size();
    }
}

// Rows held flat are written as the very DataRows of the same rows: numbers in PostgreSQL's
// text forms, text and blobs as they are.
TEST(ResultWriter, FlatBatchesAreSentAsTheBytesOfTheirRows) {
    using namespace std::string_literals;
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Cell> cells{std::nullopt,
                                  CellValue(""s),
                                  CellValue("it's (é)"s),
                                  CellValue(true),
                                  CellValue(false),
                                  CellValue(std::numeric_limits<std::int64_t>::min()),
                                  CellValue(std::numeric_limits<std::int64_t>::max()),
                                  CellValue(std::int64_t{0}),
                                  CellValue(0.1),
                                  CellValue(0.1 + 0.2),
                                  CellValue(2.0),
                                  CellValue(-0.0),
                                  CellValue(1e15),
                                  CellValue(7e10),
                                  CellValue(0.0001),
                                  CellValue(0.00001),
                                  CellValue(124998.75),
                                  CellValue(1e300),
                                  CellValue(-1.5e-300),
                                  CellValue(inf),
                                  CellValue(-inf),
                                  CellValue(std::nan("")),
                                  CellValue(Blob{""}),
                                  CellValue(Blob{"\x00\xff'"s}),
                                  CellValue(Blob{"\x00"
                                                 "A"s})};
    std::vector<Row> rows;
    // Row k holds cells k, (7k + 3) mod 25 and (k + 1) mod 25 of the 25 cells. Since 7 and 25
    // share no factor, every cell lands once in each column; for example, row 0 is cells 0, 3 and
    // 1, starting with NULL.
    for (std::size_t k = 0; k < cells.size(); ++k)
        rows.push_back(
            {cells[k], cells[(k * 7 + 3) % cells.size()], cells[(k + 1) % cells.size()]});
    std::string expected, sent;
    for (const auto& row : rows) expected += PGMessage::buildDataRowMessage(row);
    ResultWriter writer([&](std::string_view bytes) { sent.append(bytes); }, false);
    writer.columns(std::vector<ColumnDef>(3, ColumnDef{"c"}));
    writer.rowBatch(flat(rows));
    EXPECT_TRUE(sent == expected) << sent.size() << " bytes sent for " << expected.size();
    // rowCount reflects the 25 rows inside the batch, not the single rowBatch call.
    EXPECT_EQ(writer.rowCount(), rows.size());
}

// A jsonb goes out in jsonb's own text whatever wrote it into the database (another tool's
// key order and spacing), in text and in binary; other columns and text that is not JSON go
// out as they are.
TEST(ResultWriter, JsonbValuesLeaveInJsonbText) {
    // stored has uneven spacing and keys in the order user, plan, tags. The expected jsonb text
    // has one space after each colon and comma and keys in the order plan, tags, user.
    const std::string stored = R"({"user": 1,"plan":"free", "tags": ["web","mobile"]})";
    const std::string jsonb = R"({"plan": "free", "tags": ["web", "mobile"], "user": 1})";
    // Only the jsonb column is rewritten; the json column goes out exactly as stored.
    const std::vector<ColumnDef> columns{{"doc", PGTypeOID::jsonb}, {"raw", PGTypeOID::json}};
    const Row row{CellValue(stored), CellValue(stored)};
    for (std::int16_t format : {0, 1}) {
        SCOPED_TRACE(format);
        std::string sent;
        // One format code is given for all columns, and the binary expectation encodes both
        // columns with {1, 1}.
        ResultWriter writer([&](std::string_view bytes) { sent.append(bytes); }, false, {format});
        writer.columns(columns);
        // In the second row, text that is not JSON in the jsonb column is sent unchanged beside a
        // NULL.
        writer.rows({row, {CellValue(std::string("not json")), std::nullopt}});
        // Rows read flat from the shell take the same way out.
        std::string sentFlat;
        ResultWriter flatWriter([&](std::string_view bytes) { sentFlat.append(bytes); }, false,
                                {format});
        flatWriter.columns(columns);
        flatWriter.rowBatch(flat({row, {CellValue(std::string("not json")), std::nullopt}}));
        std::string expected;
        const Row shown{CellValue(jsonb), CellValue(stored)};
        const Row other{CellValue(std::string("not json")), std::nullopt};
        // Text results are plain DataRows. Binary ones come from appendDataRowMessage, which takes
        // the column types and per-column format codes.
        if (format == 0)
            expected =
                PGMessage::buildDataRowMessage(shown) + PGMessage::buildDataRowMessage(other);
        else
            for (const auto& r : {shown, other})
                PGMessage::appendDataRowMessage(expected, r, columns, {1, 1});
        EXPECT_TRUE(sent == expected) << sent;
        EXPECT_TRUE(sentFlat == expected) << sentFlat;
    }
}
