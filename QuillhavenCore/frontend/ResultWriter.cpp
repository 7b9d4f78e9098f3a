#include "frontend/ResultWriter.h"

#include "frontend/PGMessage.h"

namespace quillhaven {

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

void ResultWriter::rows(const std::vector<Row>& rows) {
    PGMessage::checkEncodable(columns_, rows);
    describe();
    // Messages go out in sends of about 64 KiB: one send per batch instead of one per row
    // (measured: several times the rows per second), the same bytes in the same order.
    constexpr std::size_t sendSize = 64 * 1024;
    for (const auto& row : rows) {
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
