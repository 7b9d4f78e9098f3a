#pragma once

#include "model/ColumnDef.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven {

// Rows of one width held flat: a fixed-size record per cell and the bytes of every text and
// blob in one buffer. A long result is read into it without a heap allocation per cell, and
// its room is reused from batch to batch. Holds the same values a vector of Row does.
class RowBatch {
public:
    enum class Kind : std::uint8_t { null, boolean, integer, real, text, blob };
    struct Cell {
        Kind kind = Kind::null;
        std::size_t size = 0;     // text and blob: bytes in the buffer
        std::size_t offset = 0;   // text and blob: where they start in the buffer
        std::int64_t integer = 0; // also a boolean's 0 or 1
        double real = 0;
    };

    explicit RowBatch(std::size_t width = 0) : width_(width) {}

    std::size_t width() const { return width_; }
    // Empties the batch, keeping its room, for rows of this width.
    void reset(std::size_t width) {
        width_ = width;
        clear();
    }
    void clear() {
        cells_.clear();
        bytes_.clear();
    }
    std::size_t rowCount() const { return width_ ? cells_.size() / width_ : 0; }
    bool empty() const { return cells_.empty(); }
    // Bytes of text and blobs held.
    std::size_t byteSize() const { return bytes_.size(); }

    const Cell& cell(std::size_t row, std::size_t column) const {
        return cells_[row * width_ + column];
    }
    std::string_view bytesOf(const Cell& cell) const {
        return std::string_view(bytes_.data() + cell.offset, cell.size);
    }

    // Appending: cells go in row order; a row is whole after width() cells. mark() and
    // rollBack() drop a row that turned out not to be one.
    struct Mark {
        std::size_t cells, bytes;
    };
    Mark mark() const { return {cells_.size(), bytes_.size()}; }
    void rollBack(Mark m) {
        cells_.resize(m.cells);
        bytes_.resize(m.bytes);
    }
    std::size_t cellsSince(Mark m) const { return cells_.size() - m.cells; }

    void addNull() { cells_.emplace_back(); }
    void addInteger(std::int64_t v) {
        Cell& c = cells_.emplace_back();
        c.kind = Kind::integer;
        c.integer = v;
    }
    void addReal(double v) {
        Cell& c = cells_.emplace_back();
        c.kind = Kind::real;
        c.real = v;
    }
    // Starts a text or blob cell whose bytes follow with append().
    void beginBytes(Kind kind) {
        Cell& c = cells_.emplace_back();
        c.kind = kind;
        c.offset = bytes_.size();
    }
    void append(std::string_view part) {
        bytes_.append(part);
        cells_.back().size = bytes_.size() - cells_.back().offset;
    }
    void addText(std::string_view text) {
        beginBytes(Kind::text);
        append(text);
    }
    // A cell from its general form.
    void add(const quillhaven::Cell& cell);

    // The batch as rows, for readers that take nothing else.
    quillhaven::Cell cellValue(std::size_t row, std::size_t column) const;
    Row row(std::size_t r) const;
    std::vector<Row> toRows() const;

private:
    std::size_t width_;
    std::vector<Cell> cells_;
    std::string bytes_;
};

} // namespace quillhaven
