#pragma once

// Gives the result sets the shell returns PostgreSQL types, so that drivers hand their users
// numbers as numbers: a column whose values in the first batch are all integers is int8,
// all numbers float8, anything else stays text. Later values must fit the type chosen: an
// integral real in an int8 column is written as the integer, anything else that does not
// fit ends the statement with an error naming the column, never a value the client cannot
// parse. Columns that already carry a type other than text are left alone.

#include "model/Backend.h"

#include <optional>
#include <vector>

namespace quillhaven {

class ColumnTyping : public ResultSink {
public:
    explicit ColumnTyping(ResultSink& inner) : inner_(inner) {}

    void columns(const std::vector<ColumnDef>& columns) override;
    void rows(const std::vector<Row>& rows) override;
    // Passes on columns that never saw a row, as they came.
    void finish();

private:
    void decide(const std::vector<Row>& rows);
    // The integer an integral real of an int8 column becomes; nothing when the cell stays as
    // it is. Throws when the cell cannot be written as its column's type.
    std::optional<std::int64_t> convert(std::size_t column, const Cell& cell) const;

    ResultSink& inner_;
    std::optional<std::vector<ColumnDef>> pending_; // columns not yet passed on
    std::vector<ColumnDef> columns_;
    std::vector<std::size_t> typed_; // the columns typed here, whose values are checked
    bool decided_ = false;
};

} // namespace quillhaven
