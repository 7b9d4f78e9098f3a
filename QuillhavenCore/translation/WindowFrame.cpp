// Window frames (ROWS, RANGE, GROUPS BETWEEN ...), which SQLite has read since 3.28.

#include "model/PGTypes.h"
#include "translation/TranslatedExpression.h"

namespace quillhaven::translated {

using nlohmann::json;

namespace {

// PostgreSQL's frameOptions bits.
enum Frame : int {
    nonDefault = 0x1,
    range = 0x2,
    rows = 0x4,
    groups = 0x8,
    between = 0x10,
    startUnboundedPreceding = 0x20,
    endUnboundedPreceding = 0x40,
    startUnboundedFollowing = 0x80,
    endUnboundedFollowing = 0x100,
    startCurrentRow = 0x200,
    endCurrentRow = 0x400,
    startOffsetPreceding = 0x800,
    endOffsetPreceding = 0x1000,
    startOffsetFollowing = 0x2000,
    endOffsetFollowing = 0x4000,
    excludeCurrentRow = 0x8000,
    excludeGroup = 0x10000,
    excludeTies = 0x20000,
};

constexpr int windowFrames = 3028000;

} // namespace

std::string StatementGenerator::frameClause(const json& w, const Scope& scope) {
    const int options = w.value("frameOptions", 1058);
    // Without the nonDefault bit the window keeps its default frame, so no clause is written; the
    // fallback 1058 is even, so a missing frameOptions also yields an empty string.
    if (!(options & nonDefault)) return {};
    if (!target_.has(windowFrames)) refuse("window frame clauses need sqlite3 3.28 or later");
    const bool offsets = options & (startOffsetPreceding | endOffsetPreceding |
                                    startOffsetFollowing | endOffsetFollowing);
    // A RANGE offset is a distance in the ordering column's type (an interval for dates),
    // which SQLite measures only between numbers.
    if ((options & range) && offsets) refuse("RANGE with an offset is not supported");
    auto offset = [&](const char* key) {
        Expr e = expr(w[key], scope);
        // A literal offset is cast to int8 so it passes the integer check; an expression whose
        // type is 0 skips the check.
        if (e.literal) e = castTo(e, {PGTypeOID::int8});
        if (e.type != 0 && !isInteger(e.type))
            refuse("a frame offset of type " + typeDisplayName(e.type) + " is not supported");
        return "(" + e.sql + ")";
    };
    // Each end is read from its own flag set: unbounded preceding, then unbounded following, then
    // current row, then offset preceding, and anything else becomes an offset FOLLOWING;
    // startOffsetPreceding with startOffset 3 gives "(3) PRECEDING".
    auto bound = [&](bool start) {
        if (options & (start ? startUnboundedPreceding : endUnboundedPreceding))
            return std::string("UNBOUNDED PRECEDING");
        if (options & (start ? startUnboundedFollowing : endUnboundedFollowing))
            return std::string("UNBOUNDED FOLLOWING");
        if (options & (start ? startCurrentRow : endCurrentRow)) return std::string("CURRENT ROW");
        if (options & (start ? startOffsetPreceding : endOffsetPreceding))
            return offset(start ? "startOffset" : "endOffset") + " PRECEDING";
        return offset(start ? "startOffset" : "endOffset") + " FOLLOWING";
    };
    // ROWS takes precedence over GROUPS, and with neither bit set the mode is RANGE.
    std::string out = (options & rows) ? "ROWS " : (options & groups) ? "GROUPS " : "RANGE ";
    // Without BETWEEN only the start bound is written, as in "ROWS (3) PRECEDING"; with it, both
    // ends, as in "ROWS BETWEEN (3) PRECEDING AND CURRENT ROW".
    out += (options & between) ? "BETWEEN " + bound(true) + " AND " + bound(false) : bound(true);
    // Each EXCLUDE bit is tested on its own, so several set bits would append several clauses.
    if (options & excludeCurrentRow) out += " EXCLUDE CURRENT ROW";
    if (options & excludeGroup) out += " EXCLUDE GROUP";
    if (options & excludeTies) out += " EXCLUDE TIES";
    return out;
}

} // namespace quillhaven::translated
