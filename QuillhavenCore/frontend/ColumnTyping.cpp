#include "frontend/ColumnTyping.h"

#include "frontend/PGError.h"

#include <cmath>

namespace quillhaven {

void ColumnTyping::columns(const std::vector<ColumnDef>& columns) {
    pending_ = columns;
    decided_ = false;
}

void ColumnTyping::rows(const std::vector<Row>& rows) {
    if (!decided_) {
        if (rows.empty()) return;
        decide(rows);
    }
    // Rows are passed on as they are unless a cell must change; a batch is copied at most once.
    std::vector<Row> converted;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c : typed_) {
            if (c >= rows[r].size()) continue;
            if (auto integer = convert(c, rows[r][c])) {
                if (converted.empty()) converted = rows;
                converted[r][c].emplace(std::in_place_type<std::int64_t>, *integer);
            }
        }
    }
    inner_.rows(converted.empty() ? rows : converted);
}

void ColumnTyping::finish() {
    if (decided_ || !pending_) return;
    inner_.columns(*pending_);
    pending_.reset();
    decided_ = true;
}

void ColumnTyping::decide(const std::vector<Row>& rows) {
    columns_ = *pending_;
    pending_.reset();
    typed_.clear();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (columns_[c].typeOID != PGTypeOID::text) continue;
        bool seen = false, integers = true, numbers = true;
        for (const auto& row : rows) {
            if (c >= row.size() || !row[c]) continue;
            seen = true;
            bool isInteger = std::holds_alternative<std::int64_t>(*row[c]);
            bool isReal = std::holds_alternative<double>(*row[c]);
            integers = integers && isInteger;
            numbers = numbers && (isInteger || isReal);
        }
        if (!seen || !numbers) continue;
        columns_[c].typeOID = integers ? PGTypeOID::int8 : PGTypeOID::float8;
        columns_[c].typeSize = 8;
        typed_.push_back(c);
    }
    decided_ = true;
    inner_.columns(columns_);
}

std::optional<std::int64_t> ColumnTyping::convert(std::size_t c, const Cell& cell) const {
    if (!cell) return std::nullopt;
    auto misfit = [&](const char* typeName) {
        throw PGError("42804", "column \"" + columns_[c].name +
                                   "\" holds a value that is not of type " + typeName +
                                   " in a later row; cast it in the query to read it");
    };
    if (columns_[c].typeOID == PGTypeOID::int8) {
        if (std::holds_alternative<std::int64_t>(*cell)) return std::nullopt;
        double v = std::holds_alternative<double>(*cell) ? std::get<double>(*cell) : NAN;
        if (!(std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18)) misfit("bigint");
        return static_cast<std::int64_t>(v); // an integral real: written as the integer
    }
    if (!std::holds_alternative<double>(*cell) && !std::holds_alternative<std::int64_t>(*cell))
        misfit("double precision");
    return std::nullopt;
}

} // namespace quillhaven
