/*
 * Sits between a statement's results and an inner sink, giving text-typed columns PostgreSQL types
 * and making each later cell match them. columns() only stores the column list as pending; the
 * first non-empty rows() or rowBatch() runs decide(), which fixes columns_ and typed_ and passes
 * the columns on. If no row ever arrives, finish() passes them on instead. Every later row goes
 * through convert() for each typed column. rowBatch() hands a flat batch on untouched when
 * fitsAsIs() finds nothing to change, and otherwise falls back to rows().
 */
#include "frontend/ColumnTyping.h"

#include "frontend/BindParameters.h"
#include "frontend/PGError.h"
#include "support/Text.h"

#include <cmath>
#include <limits>

namespace quillhaven {
namespace {

// What values a type can be written from.
enum class Kind {
    integer,  // integers in range, integral reals
    real,     // any number
    boolean,  // 0 and 1, and the words PostgreSQL reads as a boolean
    bytes,    // blobs, and text as its bytes
    anything, // text types: every value has a text form
    textOnly, // dates, times, uuid, json ...: only text
};

// Any OID not listed here, including ones this file does not know, falls to textOnly, so it
// accepts string values only.
Kind kindOf(std::int32_t oid) {
    switch (oid) {
    case PGTypeOID::int2:
    case PGTypeOID::int4:
    case PGTypeOID::int8:
    case PGTypeOID::oid:
        return Kind::integer;
    case PGTypeOID::float4:
    case PGTypeOID::float8:
    case PGTypeOID::numeric:
        return Kind::real;
    case PGTypeOID::boolean:
        return Kind::boolean;
    case PGTypeOID::bytea:
        return Kind::bytes;
    case PGTypeOID::text:
    case PGTypeOID::varchar:
    case PGTypeOID::bpchar:
    case PGTypeOID::name:
        return Kind::anything;
    default:
        return Kind::textOnly;
    }
}

// Only int2, int4 and oid need a bound; int8 and every other OID pass, because an int64 already
// covers int8. An oid takes 0 to 4294967295.
bool inRange(std::int32_t oid, std::int64_t v) {
    if (oid == PGTypeOID::int2)
        return v >= std::numeric_limits<std::int16_t>::min() &&
               v <= std::numeric_limits<std::int16_t>::max();
    if (oid == PGTypeOID::int4)
        return v >= std::numeric_limits<std::int32_t>::min() &&
               v <= std::numeric_limits<std::int32_t>::max();
    if (oid == PGTypeOID::oid) return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max();
    return true;
}

// asIs: the value is sent unchanged; converted: `out` holds its replacement; no: it cannot be
// written as the type.
enum class Fit { asIs, converted, no };

// Accepts an optional leading minus, at most one dot and at least one digit: "-2.50" and ".5"
// pass, while "", ".", "1.2.3" and "1e5" fail. A second dot fails because it reaches the final
// else.
bool isDecimalText(std::string_view s) {
    std::size_t k = !s.empty() && s[0] == '-' ? 1 : 0;
    bool digits = false, dot = false;
    for (; k < s.size(); ++k) {
        if (s[k] == '.' && !dot) {
            dot = true;
        } else if (s[k] >= '0' && s[k] <= '9') {
            digits = true;
        } else {
            return false;
        }
    }
    return digits;
}

// Whether a value can be written as the type; `out` holds the value it becomes when converted.
Fit fit(std::int32_t oid, const CellValue& value, CellValue& out) {
    switch (kindOf(oid)) {
    case Kind::integer:
        if (auto* i = std::get_if<std::int64_t>(&value))
            return inRange(oid, *i) ? Fit::asIs : Fit::no;
        if (auto* d = std::get_if<double>(&value)) {
            // The 9.2e18 bound keeps the cast below within int64, whose maximum is about 9.22e18.
            // For example, 3.0 becomes 3 (converted), while 3.5, NaN and infinity are refused.
            if (!(std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9.2e18))
                return Fit::no;
            auto integer = static_cast<std::int64_t>(*d);
            if (!inRange(oid, integer)) return Fit::no;
            out = integer;
            return Fit::converted;
        }
        return Fit::no;
    case Kind::real:
        if (std::holds_alternative<std::int64_t>(value) || std::holds_alternative<double>(value))
            return Fit::asIs;
        // A numeric written out at its scale ("2.50") is sent as that text.
        if (auto* s = std::get_if<std::string>(&value); s && oid == PGTypeOID::numeric)
            return isDecimalText(*s) ? Fit::asIs : Fit::no;
        return Fit::no;
    case Kind::boolean: {
        if (std::holds_alternative<bool>(value)) return Fit::asIs;
        std::optional<bool> b;
        if (auto* i = std::get_if<std::int64_t>(&value)) {
            // Only exactly 0 or 1 map to a boolean; 2 or -1 leave b empty and give Fit::no.
            if (*i == 0 || *i == 1) b = *i == 1;
        } else if (auto* d = std::get_if<double>(&value)) {
            if (*d == 0 || *d == 1) b = *d == 1;
        } else if (auto* s = std::get_if<std::string>(&value)) {
            // The text is trimmed and lowercased before matching, so " TRUE " reads as true and
            // "maybe" is refused.
            std::string word = text::toLowerASCII(text::trimWhitespace(*s));
            if (word == "t" || word == "true" || word == "yes" || word == "on" || word == "1")
                b = true;
            else if (word == "f" || word == "false" || word == "no" || word == "off" || word == "0")
                b = false;
        }
        if (!b) return Fit::no;
        out = *b;
        return Fit::converted;
    }
    case Kind::bytes:
        if (std::holds_alternative<Blob>(value)) return Fit::asIs;
        if (auto* s = std::get_if<std::string>(&value)) {
            // Any string is accepted for bytea and re-wrapped as a Blob of the same bytes.
            out = Blob{*s};
            return Fit::converted;
        }
        return Fit::no;
    case Kind::anything:
        return Fit::asIs;
    case Kind::textOnly:
        return std::holds_alternative<std::string>(value) ? Fit::asIs : Fit::no;
    }
    return Fit::no;
}

// Whether fit() takes the flat cell as it is (a null always is).
bool cellFitsAsIs(std::int32_t oid, const RowBatch& batch, const RowBatch::Cell& cell) {
    using K = RowBatch::Kind;
    // Mirrors fit()'s asIs cases on flat cells without building a CellValue. A boolean column
    // takes only boolean cells here, so integer 0/1 cells send the batch down the rows path, where
    // fit() converts them.
    if (cell.kind == K::null) return true;
    switch (kindOf(oid)) {
    case Kind::integer:
        return cell.kind == K::integer && inRange(oid, cell.integer);
    case Kind::real:
        return cell.kind == K::integer || cell.kind == K::real ||
               (cell.kind == K::text && oid == PGTypeOID::numeric &&
                isDecimalText(batch.bytesOf(cell)));
    case Kind::boolean:
        return cell.kind == K::boolean;
    case Kind::bytes:
        return cell.kind == K::blob;
    case Kind::anything:
        return true;
    case Kind::textOnly:
        return cell.kind == K::text;
    }
    return false;
}

ColumnDef typedAs(ColumnDef column, std::int32_t oid, std::int32_t modifier = -1) {
    column.typeOID = oid;
    column.typeModifier = modifier;
    const PGType* type = findPGType(oid);
    // typeSize comes from the PG type table's length; an OID missing from the table gets -1.
    column.typeSize = type ? static_cast<std::int16_t>(type->len) : -1;
    return column;
}

// The declared type of column c, when one is known and the result's shape matches.
std::optional<std::int32_t> declaredType(const std::optional<DeclaredTypes>& declared,
                                         std::size_t count, std::size_t c) {
    // A declared list whose length differs from the result's column count is ignored as a whole,
    // so declared types never land on the wrong columns.
    if (!declared || declared->size() != count || !(*declared)[c]) return std::nullopt;
    return (*declared)[c]->typeOID;
}

// The declared column's type modifier (its length or precision), -1 when none is known.
std::int32_t declaredModifier(const std::optional<DeclaredTypes>& declared, std::size_t count,
                              std::size_t c) {
    if (!declared || declared->size() != count || !(*declared)[c]) return -1;
    return (*declared)[c]->typeModifier;
}

} // namespace

void ColumnTyping::columns(const std::vector<ColumnDef>& columns) {
    // Clearing decided_ makes the next rows run decide() again for this new column list.
    pending_ = columns;
    decided_ = false;
}

void ColumnTyping::rows(const std::vector<Row>& rows) {
    if (!decided_) {
        // An empty batch before the decision passes nothing on; the columns stay pending until
        // rows arrive or finish() runs.
        if (rows.empty()) return;
        decide(rows);
    }
    // Rows are passed on as they are unless a cell must change; a batch is copied at most once.
    std::vector<Row> converted;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c : typed_) {
            // Short rows have no cell to check in this column, so they are skipped.
            if (c >= rows[r].size()) continue;
            if (auto value = convert(c, rows[r][c])) {
                // The whole batch is copied on the first changed cell only; later changes write
                // into that copy.
                if (converted.empty()) converted = rows;
                converted[r][c] = std::move(*value);
            }
        }
    }
    inner_.rows(converted.empty() ? rows : converted);
}

void ColumnTyping::rowBatch(const RowBatch& batch) {
    // The first batch decides the types, and a cell to convert or refuse is handled by the
    // rows' path; both are rare once a long result is under way.
    if (!decided_ || batch.width() != columns_.size() || !fitsAsIs(batch))
        return rows(batch.toRows());
    // Every typed cell already fits, so the flat batch goes on without being turned into rows.
    inner_.rowBatch(batch);
}

bool ColumnTyping::fitsAsIs(const RowBatch& batch) const {
    const std::size_t count = batch.rowCount();
    // Only typed_ columns are checked; the rest stay text, and text accepts every cell.
    for (std::size_t c : typed_) {
        const std::int32_t oid = columns_[c].typeOID;
        for (std::size_t r = 0; r < count; ++r)
            if (!cellFitsAsIs(oid, batch, batch.cell(r, c))) return false;
    }
    return true;
}

void ColumnTyping::finish() {
    // finish() does nothing after rows have decided the types, or when columns() never ran.
    if (decided_ || !pending_) return;
    // With no values to test, declared types are applied without decide()'s fit check.
    inner_.columns(declare(std::move(*pending_), declared_));
    pending_.reset();
    decided_ = true;
}

std::vector<ColumnDef> ColumnTyping::declare(std::vector<ColumnDef> columns,
                                             const std::optional<DeclaredTypes>& declared) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
        // Only text columns are retyped; a column that already has a type keeps it.
        if (columns[c].typeOID != PGTypeOID::text) continue;
        if (auto oid = declaredType(declared, columns.size(), c))
            columns[c] =
                typedAs(std::move(columns[c]), *oid, declaredModifier(declared, columns.size(), c));
    }
    return columns;
}

void ColumnTyping::decide(const std::vector<Row>& rows) {
    // Relies on columns() having run first, since pending_ is dereferenced here.
    columns_ = *pending_;
    pending_.reset();
    typed_.clear();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (columns_[c].typeOID != PGTypeOID::text) continue;
        if (auto oid = declaredType(declared_, columns_.size(), c)) {
            // The declared type, unless the values say the schema does not hold here (SQLite
            // keeps any value in any column).
            bool fits = true;
            // Conversions written to scratch are discarded; decide() needs only the verdict, and
            // null cells are never tested.
            CellValue scratch;
            for (const auto& row : rows)
                if (c < row.size() && row[c] && fit(*oid, *row[c], scratch) == Fit::no) {
                    fits = false;
                    break;
                }
            if (fits) {
                columns_[c] = typedAs(std::move(columns_[c]), *oid,
                                      declaredModifier(declared_, columns_.size(), c));
                // A declared text column is retyped but left out of typed_, because text accepts
                // every value and needs no check.
                if (*oid != PGTypeOID::text) typed_.push_back(c);
                continue;
            }
        }
        // Example: values 1 and 2.5 leave numbers true and integers false, giving float8; 1 and
        // "a" keep the column text; an all-null column (seen false) also stays text.
        bool seen = false, integers = true, numbers = true, blobs = true;
        for (const auto& row : rows) {
            if (c >= row.size() || !row[c]) continue;
            seen = true;
            bool isInteger = std::holds_alternative<std::int64_t>(*row[c]);
            bool isReal = std::holds_alternative<double>(*row[c]);
            integers = integers && isInteger;
            numbers = numbers && (isInteger || isReal);
            blobs = blobs && std::holds_alternative<Blob>(*row[c]);
        }
        if (!seen || !(numbers || blobs)) continue;
        columns_[c] = typedAs(std::move(columns_[c]), blobs      ? PGTypeOID::bytea
                                                      : integers ? PGTypeOID::int8
                                                                 : PGTypeOID::float8);
        typed_.push_back(c);
    }
    decided_ = true;
    inner_.columns(columns_);
}

std::optional<CellValue> ColumnTyping::convert(std::size_t c, const Cell& cell) const {
    // A null is written as null in every column type and is never refused.
    if (!cell) return std::nullopt;
    CellValue out;
    switch (fit(columns_[c].typeOID, *cell, out)) {
    case Fit::asIs:
        return std::nullopt;
    case Fit::converted:
        return out;
    case Fit::no:
        break;
    }
    // 42804 is PostgreSQL's datatype_mismatch SQLSTATE; the message tells the user to cast the
    // column in the query.
    throw PGError("42804", "column \"" + columns_[c].name +
                               "\" holds a value that is not of type " +
                               typeWords(columns_[c].typeOID) +
                               " in a later row; cast it in the query to read it");
}

} // namespace quillhaven
