#pragma once

#include "model/Backend.h"
#include "support/Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillhaven {

enum class SQLiteJSONParserErrorKind {
    unexpectedFormat, // "JSON parse unexpected format: " + text
    syntaxError,      // the JSON reader's own description of malformed input
};

class SQLiteJSONParserError : public KindedError<SQLiteJSONParserErrorKind> {
public:
    SQLiteJSONParserError(Kind kind, const std::string& text);
};

// Turns what the sqlite3 shell printed for one statement into rows. Two of the shell's
// output modes are read, told apart by the answer's first character:
// - insert mode with headers (the shells' own mode: one `INSERT INTO "table"(a,b)
//   VALUES(...);` line per row), which writes every value as an SQL literal, so integers
//   keep all 64 bits, text and blobs stay apart (a blob becomes a Blob cell) and line
//   breaks inside text are escaped;
// - JSON mode (an array of objects), where a blob cannot be told from text.
// Columns keep the shell's order, duplicate names included; every column is text
// (OID 25). Text that is not valid UTF-8 is repaired.
namespace SQLiteJSONParser {

// Nothing for empty output, "[]" or an empty array; throws SQLiteJSONParserError, also for
// insert-mode rows whose columns differ (an answer of more than one result set).
std::optional<QueryResult> parse(std::string_view output);

// Reads one long answer in parts while it arrives, each part the text of a JSON array that
// holds the next objects of the answer, or the next whole insert-mode rows. A part cut
// inside a string, or one that is not rows, is refused, so a reader may try a cut and keep
// the text when it fails. The columns come from the answer's first row; cells are typed and
// repaired as parse() does.
class PartReader {
public:
    // The rows of the next part; throws SQLiteJSONParserError.
    std::vector<Row> read(std::string_view part);
    // Appends the insert-mode row of one line of the answer (the shell writes each row on a
    // line of its own) to rows; throws SQLiteJSONParserError when the line is not a whole
    // row, leaving rows as they were.
    void readRow(std::string_view line, std::vector<Row>& rows);
    // The same for a line that holds exactly one row, read into row, whose cells (and the
    // room of their text) are reused; row's content is unspecified when it throws.
    void readRowInto(std::string_view line, Row& row);
    // The same appended to a batch of the columns' width, once the columns are known and
    // the line starts as the answer's first row did: false (batch untouched) otherwise, or
    // for a batch of another width; readRowInto(line, Row&) then reads it. Throws as that
    // does, leaving batch as it was.
    bool readRowInto(std::string_view line, RowBatch& batch);
    bool hasColumns() const { return hasColumns_; }
    const std::vector<ColumnDef>& columns() const { return columns_; }

private:
    void readRowUnchecked(std::string_view line, std::vector<Row>& rows);

    std::vector<ColumnDef> columns_;
    bool hasColumns_ = false;
    std::string headerText_; // insert mode: the first row's column list, as printed
    std::string rowPrefix_;  // insert mode: the first row's text up to its first value
};

} // namespace SQLiteJSONParser
} // namespace quillhaven
