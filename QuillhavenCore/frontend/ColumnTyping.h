#pragma once

// Gives the result sets the shell returns PostgreSQL types, so that drivers hand their users
// numbers as numbers. A column takes the type the schema declares for it (a table column's
// declared type, a cast's target) when the values of the first batch fit that type;
// otherwise its values decide: all blobs is bytea, all integers int8, all numbers float8,
// anything else stays text. Later values must fit the type chosen: an integral real in an
// integer column is written as the integer, 0 and 1 in a bool column as f and t, text in a
// bytea column as its bytes; anything else that does not fit ends the statement with an
// error naming the column, never a value the client cannot parse. Columns that already
// carry a type other than text are left alone.

#include "model/Backend.h"

#include <optional>
#include <vector>

namespace quillhaven {

// The declared types of a result's columns, one entry per column (nothing: not known).
using DeclaredTypes = std::vector<std::optional<ColumnDef>>;

class ColumnTyping : public ResultSink {
public:
    explicit ColumnTyping(ResultSink& inner, std::optional<DeclaredTypes> declared = std::nullopt)
        : inner_(inner), declared_(std::move(declared)) {}

    void columns(const std::vector<ColumnDef>& columns) override;
    void rows(const std::vector<Row>& rows) override;
    // Passed on as it is when every typed cell fits its type as it is; otherwise as rows.
    void rowBatch(const RowBatch& batch) override;
    // Passes on columns that never saw a row, with their declared types.
    void finish();

    // The columns with the declared types put in, for a result known without its rows.
    static std::vector<ColumnDef> declare(std::vector<ColumnDef> columns,
                                          const std::optional<DeclaredTypes>& declared);

private:
    void decide(const std::vector<Row>& rows);
    // What a cell of the column becomes; nothing when it stays as it is. Throws when the
    // cell cannot be written as its column's type.
    std::optional<CellValue> convert(std::size_t column, const Cell& cell) const;
    // Whether no cell of the batch needs converting or refusing.
    bool fitsAsIs(const RowBatch& batch) const;

    ResultSink& inner_;
    std::optional<DeclaredTypes> declared_;
    std::optional<std::vector<ColumnDef>> pending_; // columns not yet passed on
    std::vector<ColumnDef> columns_;
    std::vector<std::size_t> typed_; // the columns typed here, whose values are checked
    bool decided_ = false;
};

} // namespace quillhaven
