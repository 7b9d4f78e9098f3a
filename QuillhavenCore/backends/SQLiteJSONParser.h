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

// Turns what the sqlite3 shell printed in JSON mode for one statement into rows.
// Columns keep the shell's order, duplicate names included; every column is text
// (OID 25). Values that are not valid UTF-8 (blobs are printed raw) are repaired.
namespace SQLiteJSONParser {

// Nothing for empty output, "[]" or an empty array; throws SQLiteJSONParserError.
std::optional<QueryResult> parse(std::string_view output);

// Reads one long answer in parts while it arrives, each part the text of a JSON array that
// holds the next objects of the answer. A part cut inside a string, or one that is not an
// array of objects, is refused, so a reader may try a cut and keep the text when it fails.
// The columns come from the answer's first object; cells are typed and repaired as parse()
// does.
class PartReader {
public:
    // The rows of the next part; throws SQLiteJSONParserError.
    std::vector<Row> read(std::string_view part);
    bool hasColumns() const { return hasColumns_; }
    const std::vector<ColumnDef>& columns() const { return columns_; }

private:
    std::vector<ColumnDef> columns_;
    bool hasColumns_ = false;
};

} // namespace SQLiteJSONParser
} // namespace quillhaven
