/*
 * Converts cells between their general form and the flat records of a RowBatch, either one cell at
 * a time or a whole batch at once.
 */
#include "model/RowBatch.h"

namespace quillhaven {

void RowBatch::add(const quillhaven::Cell& cell) {
    if (!cell) return addNull();
    // The cases follow the order of alternatives that std::get reads: 0 text, 1 bool, 2 integer, 3
    // real; any other index is read as a blob.
    switch (cell->index()) {
    case 0:
        return addText(std::get<std::string>(*cell));
    case 1: {
        // A boolean has no add method of its own: it is stored as 0 or 1 in the integer field, and
        // cellValue reads it back as nonzero.
        Cell& c = cells_.emplace_back();
        c.kind = Kind::boolean;
        c.integer = std::get<bool>(*cell) ? 1 : 0;
        return;
    }
    case 2:
        return addInteger(std::get<std::int64_t>(*cell));
    case 3:
        return addReal(std::get<double>(*cell));
    default:
        beginBytes(Kind::blob);
        append(std::get<Blob>(*cell).bytes);
        return;
    }
}

quillhaven::Cell RowBatch::cellValue(std::size_t row, std::size_t column) const {
    const Cell& c = cell(row, column);
    switch (c.kind) {
    case Kind::null:
        break;
    case Kind::boolean:
        return CellValue(c.integer != 0);
    case Kind::integer:
        return CellValue(c.integer);
    case Kind::real:
        return CellValue(c.real);
    case Kind::text:
        return CellValue(std::string(bytesOf(c)));
    case Kind::blob:
        return CellValue(Blob{std::string(bytesOf(c))});
    }
    // A null record falls out of the switch and comes back as an empty cell.
    return std::nullopt;
}

Row RowBatch::row(std::size_t r) const {
    Row out;
    out.reserve(width_);
    for (std::size_t c = 0; c < width_; ++c) out.push_back(cellValue(r, c));
    return out;
}

std::vector<Row> RowBatch::toRows() const {
    std::vector<Row> rows;
    rows.reserve(rowCount());
    // Copies every cell out, text and blob bytes included.
    for (std::size_t r = 0; r < rowCount(); ++r) rows.push_back(row(r));
    return rows;
}

} // namespace quillhaven
