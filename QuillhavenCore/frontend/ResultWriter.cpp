#include "frontend/ResultWriter.h"

#include "frontend/PGMessage.h"
#include "support/JsonbText.h"

#include <algorithm>

namespace quillhaven {

// Messages go out in sends of about 64 KiB: one send per batch instead of one per row
// (measured: several times the rows per second), the same bytes in the same order.
constexpr std::size_t sendSize = 64 * 1024;

void ResultWriter::columns(const std::vector<ColumnDef>& columns) {
    PGMessage::checkEncodable(columns, {});
    columns_ = columns;
    hasColumns_ = true;
    formats_ = formatsFor(columns_, requested_);
    binary_ = false;
    for (auto f : formats_) binary_ = binary_ || f == 1;
}

std::vector<std::int16_t> ResultWriter::formatsFor(const std::vector<ColumnDef>& columns,
                                                   const std::vector<std::int16_t>& requested) {
    std::vector<std::int16_t> formats(columns.size(), 0);
    for (std::size_t k = 0; k < columns.size(); ++k) {
        std::int16_t wanted = requested.empty()       ? 0
                              : requested.size() == 1 ? requested[0]
                              : k < requested.size()  ? requested[k]
                                                      : 0;
        if (wanted == 1 && PGMessage::hasBinaryForm(columns[k].typeOID)) formats[k] = 1;
    }
    return formats;
}

namespace {
bool anyJsonb(const std::vector<ColumnDef>& columns) {
    return std::any_of(columns.begin(), columns.end(),
                       [](const ColumnDef& c) { return c.typeOID == PGTypeOID::jsonb; });
}
} // namespace

void ResultWriter::rows(const std::vector<Row>& given) {
    // jsonb values leave in jsonb's own text, whatever tool wrote them into the database.
    std::vector<Row> normalised;
    bool jsonb = anyJsonb(columns_);
    if (jsonb) {
        normalised = given;
        for (auto& row : normalised)
            for (std::size_t k = 0; k < row.size() && k < columns_.size(); ++k) {
                auto* text = row[k] && columns_[k].typeOID == PGTypeOID::jsonb
                                 ? std::get_if<std::string>(&*row[k])
                                 : nullptr;
                if (!text) continue;
                if (auto shown = jsonbNormalised(*text)) *text = std::move(*shown);
            }
    }
    const std::vector<Row>& rows = jsonb ? normalised : given;
    PGMessage::checkEncodable(columns_, rows);
    describe();
    for (const auto& row : rows) {
        if (!binary_ && writeLargeRow(row)) continue;
        if (binary_)
            PGMessage::appendDataRowMessage(buffer_, row, columns_, formats_);
        else
            PGMessage::appendDataRowMessage(buffer_, row);
        if (buffer_.size() >= sendSize) flush();
    }
    rowCount_ += rows.size();
    // The rows of a batch go out now rather than wait for the next batch.
    if (!rows.empty()) flush();
}

namespace {

constexpr std::size_t largeCell = 256 * 1024;

bool hasLargeCell(const RowBatch& batch, std::size_t row) {
    for (std::size_t c = 0; c < batch.width(); ++c) {
        const RowBatch::Cell& cell = batch.cell(row, c);
        if ((cell.kind == RowBatch::Kind::text && cell.size >= largeCell) ||
            (cell.kind == RowBatch::Kind::blob && 2 + 2 * cell.size >= largeCell))
            return true;
    }
    return false;
}

void put32(std::string& out, std::uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out.append(b, 4);
}

std::size_t largeCellSize(const Cell& cell) {
    if (!cell) return 0;
    if (auto* text = std::get_if<std::string>(&*cell)) return text->size();
    if (auto* blob = std::get_if<Blob>(&*cell)) return 2 + 2 * blob->bytes.size();
    return 0;
}

} // namespace

void ResultWriter::rowBatch(const RowBatch& batch) {
    // Binary cells, a batch too large to check on its bytes alone, rows of another width and
    // jsonb (rewritten into jsonb's text) take the rows' own path.
    if (binary_ || batch.width() != columns_.size() || anyJsonb(columns_) ||
        !PGMessage::encodableAsIs(batch))
        return rows(batch.toRows());
    describe();
    const std::size_t count = batch.rowCount();
    // Only a batch with some text or blob could hold a large value.
    const bool mayHoldLarge = 2 + 2 * batch.byteSize() >= largeCell;
    for (std::size_t r = 0; r < count; ++r) {
        if (mayHoldLarge && hasLargeCell(batch, r)) {
            writeLargeRow(batch.row(r));
            continue;
        }
        PGMessage::appendDataRowMessage(buffer_, batch, r);
        if (buffer_.size() >= sendSize) flush();
    }
    rowCount_ += count;
    if (count) flush();
}

bool ResultWriter::writeLargeRow(const Row& row) {
    // A row with a large value goes out piece by piece: the value is sent from where it is
    // (text) or in hex pieces (a blob), never as a second whole copy inside a message.
    bool large = false;
    for (const auto& cell : row) large = large || largeCellSize(cell) >= largeCell;
    if (!large) return false;
    std::size_t payload = 2;
    for (const auto& cell : row) {
        std::size_t n = largeCellSize(cell);
        payload += 4 + (n ? n : cell ? PGMessage::renderCell(cell)->size() : 0);
    }
    buffer_.push_back('D');
    put32(buffer_, static_cast<std::uint32_t>(payload + 4));
    buffer_.push_back(static_cast<char>(row.size() >> 8));
    buffer_.push_back(static_cast<char>(row.size()));
    static constexpr char digits[] = "0123456789abcdef";
    for (const auto& cell : row) {
        if (largeCellSize(cell) < largeCell) {
            std::string single;
            PGMessage::appendDataRowMessage(single, Row{cell});
            buffer_.append(single, 7); // the cell alone, without its message's header
            continue;
        }
        put32(buffer_, static_cast<std::uint32_t>(largeCellSize(cell)));
        if (auto* text = std::get_if<std::string>(&*cell)) {
            flush();
            write_(*text);
            continue;
        }
        const std::string& bytes = std::get<Blob>(*cell).bytes;
        buffer_ += "\\x";
        for (std::size_t at = 0; at < bytes.size();) {
            std::size_t end = std::min(bytes.size(), at + largeCell / 2);
            for (; at < end; ++at) {
                auto byte = static_cast<unsigned char>(bytes[at]);
                buffer_.push_back(digits[byte >> 4]);
                buffer_.push_back(digits[byte & 15]);
            }
            flush();
        }
    }
    return true;
}

void ResultWriter::finish(const std::string& tag) {
    describe();
    buffer_ += PGMessage::buildCommandComplete(tag);
    flush();
}

void ResultWriter::suspend() {
    buffer_ += PGMessage::buildEmptyMessage('s');
    flush();
}

void ResultWriter::describe() {
    if (described_ || !hasColumns_) return;
    buffer_ = PGMessage::buildMessage('T', PGMessage::buildRowDescription(columns_, formats_));
    described_ = true;
}

void ResultWriter::flush() {
    write_(buffer_);
    buffer_.clear();
}

} // namespace quillhaven
