#include "frontend/ResultWriter.h"

#include "frontend/PGMessage.h"

namespace quillhaven {

void ResultWriter::columns(const std::vector<ColumnDef>& columns) {
    PGMessage::checkEncodable(columns, {});
    columns_ = columns;
    hasColumns_ = true;
}

void ResultWriter::rows(const std::vector<Row>& rows) {
    PGMessage::checkEncodable(columns_, rows);
    describe();
    // Messages go out in sends of about 64 KiB: one send per batch instead of one per row
    // (measured: several times the rows per second), the same bytes in the same order.
    constexpr std::size_t sendSize = 64 * 1024;
    for (const auto& row : rows) {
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
    buffer_ = PGMessage::buildMessage('T', PGMessage::buildRowDescription(columns_));
    described_ = true;
}

void ResultWriter::flush() {
    write_(buffer_);
    buffer_.clear();
}

} // namespace quillhaven
