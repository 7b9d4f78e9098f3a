#pragma once

#include "model/Backend.h"
#include "support/Error.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillhaven {

enum class SQLiteJSONParserErrorKind {
    encodingFailed,   // "JSON parse encoding failed: " + text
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
// holds the next objects of the answer, or the next whole insert-mode rows. The columns
// come from the answer's first row; cells are typed and repaired as parse() does.
class PartReader {
public:
    // The rows of the next part; throws SQLiteJSONParserError.
    std::vector<Row> read(std::string_view part);
    bool hasColumns() const { return hasColumns_; }
    const std::vector<ColumnDef>& columns() const { return columns_; }

private:
    std::vector<ColumnDef> columns_;
    bool hasColumns_ = false;
    std::string headerText_; // insert mode: the first row's column list, as printed
};

// Follows the shell's answer line by line (in JSON mode as the shell prints it: "[{...},"
// then "{...}," ... "{...}]"; in insert mode one statement per row) to tell where it may be
// cut between two rows. Quotes and escapes are followed, so a value or name that holds
// line breaks or brackets never makes a cut.
class RowBoundaryScanner {
public:
    void addLine(std::string_view line);
    // Whether the lines so far are whole rows: in JSON mode "[" and whole objects, the last
    // one followed by a comma that ends the last line; in insert mode whole statements.
    bool atRowBoundary() const {
        if (insertMode_) return !broken_ && !inString_ && last_ == ';';
        return !broken_ && !inString_ && depth_ == 1 && last_ == ',';
    }
    // Whether the answer is in insert mode (known once a line was added).
    bool insertMode() const { return insertMode_; }

private:
    bool started_ = false; // a line was added
    bool insertMode_ = false;
    char quote_ = '"';    // the quote that opened the string being read
    bool broken_ = false; // not an array of objects: never cut
    bool inString_ = false;
    bool escaped_ = false;
    int depth_ = 0;
    char last_ = 0; // the last byte outside strings that is not white space
};

} // namespace SQLiteJSONParser
} // namespace quillhaven
