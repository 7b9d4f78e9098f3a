#pragma once

#include "model/ColumnDef.h"
#include "model/RowBatch.h"

#include <vector>

namespace quillhaven {

// Receives a result set while it is being read, so that a large one never has to be held
// whole: columns() once, then rows() with consecutive batches in order. A statement without
// a result set calls neither. An exception thrown here ends the statement with that error.
class ResultSink {
public:
    virtual ~ResultSink() = default;
    virtual void columns(const std::vector<ColumnDef>& columns) = 0;
    virtual void rows(const std::vector<Row>& rows) = 0;
    // The same for a batch held flat, in the same order as rows(); a sink that has no
    // cheaper way takes it as rows.
    virtual void rowBatch(const RowBatch& batch) { rows(batch.toRows()); }
};

} // namespace quillhaven
