#include "frontend/ColumnTyping.h"

#include "frontend/PGError.h"

#include <charconv>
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
    std::vector<Row> converted;
    converted.reserve(rows.size());
    for (const auto& row : rows) converted.push_back(convert(row));
    inner_.rows(converted);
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
    }
    decided_ = true;
    inner_.columns(columns_);
}

std::string ColumnTyping::float8Text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

Row ColumnTyping::convert(const Row& row) const {
    Row out = row;
    for (std::size_t c = 0; c < columns_.size() && c < out.size(); ++c) {
        auto& cell = out[c];
        if (!cell) continue;
        auto type = columns_[c].typeOID;
        auto misfit = [&](const char* typeName) {
            throw PGError("42804", "column \"" + columns_[c].name +
                                       "\" holds a value that is not of type " + typeName +
                                       " in a later row; cast it in the query to read it");
        };
        if (type == PGTypeOID::int8) {
            if (std::holds_alternative<std::int64_t>(*cell)) continue;
            double v = std::holds_alternative<double>(*cell) ? std::get<double>(*cell) : NAN;
            if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18)
                cell = CellValue{static_cast<std::int64_t>(v)};
            else
                misfit("bigint");
        } else if (type == PGTypeOID::float8) {
            if (std::holds_alternative<double>(*cell))
                cell = CellValue{float8Text(std::get<double>(*cell))};
            else if (!std::holds_alternative<std::int64_t>(*cell))
                misfit("double precision");
        }
    }
    return out;
}

} // namespace quillhaven
