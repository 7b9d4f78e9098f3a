#pragma once

// Sends a result set as COPY TO STDOUT does: CopyOutResponse when the columns are known,
// one CopyData per row while the rows arrive (gathered into sends of about 64 KiB), and
// CopyDone at the end. Nothing of the result is held beyond the send being gathered.

#include "frontend/CopyFormat.h"
#include "model/ResultSink.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quillhaven {

class CopyOutWriter : public ResultSink {
public:
    using Write = std::function<void(std::string_view)>;
    CopyOutWriter(const CopyStatement& copy, Write write)
        : copy_(copy), encoder_(copy), write_(std::move(write)) {}

    void columns(const std::vector<ColumnDef>& columns) override;
    void rows(const std::vector<Row>& rows) override;
    bool hasColumns() const { return started_; }
    std::size_t rowCount() const { return rowCount_; }
    // CopyDone, after CopyOutResponse for `columns` when no result set came.
    void finish(const std::vector<ColumnDef>& columns);

private:
    void copyData(const std::string& content);
    void flush();

    const CopyStatement& copy_;
    CopyEncoder encoder_;
    Write write_;
    bool started_ = false;
    std::size_t rowCount_ = 0;
    std::string buffer_, content_;
    std::string head_; // the binary signature, until the first row takes it
};

} // namespace quillhaven
