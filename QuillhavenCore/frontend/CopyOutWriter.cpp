/*
 * Streams a result as COPY TO STDOUT messages: columns sends CopyOutResponse once, rows adds one
 * CopyData per row, and finish adds the trailer and CopyDone. Messages gather in buffer_ and go to
 * write_ when the buffer reaches 64 KiB, after each non-empty batch of rows, and at finish.
 */
#include "frontend/CopyOutWriter.h"

#include "frontend/PGMessage.h"

#include <utility>

namespace quillhaven {
namespace {

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

constexpr std::size_t sendSize = 64 * 1024;

} // namespace

void CopyOutWriter::columns(const std::vector<ColumnDef>& columns) {
    if (started_) return;
    // Both checks may throw before anything is buffered, so a refused COPY sends no
    // CopyOutResponse.
    PGMessage::checkEncodable(columns, {});
    const bool binary = copy_.format == CopyStatement::Format::binary;
    content_.clear();
    encoder_.begin(columns, content_); // refuses a binary COPY it cannot write, before anything
    std::string response;
    // The response holds the overall format, the column count and one format code per column, each
    // 1 for binary and 0 otherwise.
    response.push_back(binary ? 1 : 0);
    put16(response, static_cast<std::uint16_t>(columns.size()));
    for (std::size_t k = 0; k < columns.size(); ++k) put16(response, binary ? 1 : 0);
    buffer_ += PGMessage::buildMessage('H', response);
    started_ = true;
    // The binary signature shares the first row's CopyData, as PostgreSQL sends it (drivers
    // read it from there); the CSV header line is a CopyData of its own.
    if (binary)
        head_ = content_;
    else if (!content_.empty())
        copyData(content_);
}

void CopyOutWriter::rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // The first row takes the binary signature, and head_ is left empty for the rows after it.
        content_ = std::exchange(head_, {});
        encoder_.row(row, content_);
        copyData(content_);
    }
    rowCount_ += rows.size();
    if (!rows.empty()) flush();
}

void CopyOutWriter::finish(const std::vector<ColumnDef>& columns) {
    if (!started_) this->columns(columns);
    // With no rows, the signature still waiting in head_ goes out together with the trailer.
    content_ = std::exchange(head_, {});
    encoder_.end(content_);
    if (!content_.empty()) copyData(content_);
    buffer_ += PGMessage::buildEmptyMessage('c');
    flush();
}

void CopyOutWriter::copyData(const std::string& content) {
    if (content.size() > PGMessage::maxFramePayload)
        throw PGMessageError::resultTooLarge("a row too large for one CopyData message");
    buffer_.push_back('d');
    // The length counts its own four bytes but not the type byte.
    put32(buffer_, static_cast<std::uint32_t>(content.size() + 4));
    buffer_ += content;
    if (buffer_.size() >= sendSize) flush();
}

void CopyOutWriter::flush() {
    if (buffer_.empty()) return;
    write_(buffer_);
    buffer_.clear();
}

} // namespace quillhaven
