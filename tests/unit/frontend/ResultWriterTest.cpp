#include "frontend/ResultWriter.h"

#include "frontend/PGMessage.h"

#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

std::string bytesOf(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>(k * 7 + k / 251);
    return s;
}

} // namespace

// A row holding a large value goes out in pieces, without a whole copy of the message; the
// client still receives exactly the bytes of that one DataRow.
TEST(ResultWriter, RowsWithLargeValuesAreSentAsTheSameBytes) {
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
        writer.rows({c.row, Row(c.row.size(), std::nullopt)});
        std::string expected = PGMessage::buildDataRowMessage(c.row) +
                               PGMessage::buildDataRowMessage(Row(c.row.size(), std::nullopt));
        EXPECT_TRUE(sent == expected) << sent.size() << " bytes sent for " << expected.size();
    }
}

// A jsonb goes out in jsonb's own text whatever wrote it into the database (another tool's
// key order and spacing), in text and in binary; other columns and text that is not JSON go
// out as they are.
TEST(ResultWriter, JsonbValuesLeaveInJsonbText) {
    const std::string stored = R"({"user": 1,"plan":"free", "tags": ["web","mobile"]})";
    const std::string jsonb = R"({"plan": "free", "tags": ["web", "mobile"], "user": 1})";
    const std::vector<ColumnDef> columns{{"doc", PGTypeOID::jsonb}, {"raw", PGTypeOID::json}};
    const Row row{CellValue(stored), CellValue(stored)};
    for (std::int16_t format : {0, 1}) {
        SCOPED_TRACE(format);
        std::string sent;
        ResultWriter writer([&](std::string_view bytes) { sent.append(bytes); }, false, {format});
        writer.columns(columns);
        writer.rows({row, {CellValue(std::string("not json")), std::nullopt}});
        std::string expected;
        const Row shown{CellValue(jsonb), CellValue(stored)};
        const Row other{CellValue(std::string("not json")), std::nullopt};
        if (format == 0)
            expected =
                PGMessage::buildDataRowMessage(shown) + PGMessage::buildDataRowMessage(other);
        else
            for (const auto& r : {shown, other})
                PGMessage::appendDataRowMessage(expected, r, columns, {1, 1});
        EXPECT_TRUE(sent == expected) << sent;
    }
}
