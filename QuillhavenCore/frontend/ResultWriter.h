#pragma once

// Writes a result set while it arrives: RowDescription (unless the client had it from a
// Describe already), DataRows, and CommandComplete at the end. Each batch is checked before
// any of it is written, so a result given in one batch is refused whole.

#include "model/Backend.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven {

class ResultWriter : public ResultSink {
public:
    using Write = std::function<void(std::string_view)>;
    // sendDescription: whether RowDescription goes ahead of the rows.
    // resultFormats: the client's format codes from Bind (none: all text; one: for every
    // column; else one per column). Columns whose type has no binary form here go as text,
    // and the RowDescription says so.
    explicit ResultWriter(Write write, bool sendDescription = true,
                          std::vector<std::int16_t> resultFormats = {})
        : write_(std::move(write)), described_(!sendDescription),
          requested_(std::move(resultFormats)) {}

    // The format code each column is sent in.
    static std::vector<std::int16_t> formatsFor(const std::vector<ColumnDef>& columns,
                                                const std::vector<std::int16_t>& requested);

    void columns(const std::vector<ColumnDef>& columns) override;
    void rows(const std::vector<Row>& rows) override;
    // In text format the DataRows are written straight from the batch's cells.
    void rowBatch(const RowBatch& batch) override;

    bool hasColumns() const { return hasColumns_; }
    std::size_t rowCount() const { return rowCount_; }

    // CommandComplete with tag, after the RowDescription when it is still owed.
    void finish(const std::string& tag);
    // PortalSuspended: the row limit of an Execute was reached.
    void suspend();

private:
    void describe();
    void flush();
    // Sends a row holding a large value without building it whole; false for other rows.
    bool writeLargeRow(const Row& row);

    Write write_;
    std::vector<ColumnDef> columns_;
    bool hasColumns_ = false;
    bool described_;
    std::size_t rowCount_ = 0;
    std::vector<std::int16_t> requested_;
    std::vector<std::int16_t> formats_;
    bool binary_ = false;
    std::string buffer_;
};

} // namespace quillhaven
