#pragma once

// The bytes of COPY's three formats: rows written as text (PostgreSQL's backslash escapes),
// CSV or binary, and the client's bytes read back into fields, record by record, holding no
// more than the record not yet complete.

#include "model/ColumnDef.h"
#include "model/CopyStatement.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven {

class CopyEncoder {
public:
    explicit CopyEncoder(const CopyStatement& copy) : copy_(copy) {}
    // What goes ahead of the rows: the binary signature, or the CSV header line.
    void begin(const std::vector<ColumnDef>& columns, std::string& out);
    // One row, appended to out (one CopyData's content). Throws PGError 0A000 when a
    // binary COPY meets a type without a binary form here.
    void row(const Row& row, std::string& out);
    // What follows the rows: the binary trailer.
    void end(std::string& out) const;

private:
    void textField(std::string_view value, std::string& out) const;
    void csvField(std::string_view value, bool forceQuote, std::string& out) const;

    const CopyStatement& copy_;
    std::vector<ColumnDef> columns_;
    std::vector<bool> forced_; // CSV columns always quoted
    std::vector<std::int16_t> formats_;
    std::string scratch_;
};

// One record the client sent: its fields (nothing for NULL) and where it was.
struct CopyRecord {
    std::vector<std::optional<std::string>> fields;
    std::size_t line = 0;
    std::string text; // the line as sent (text and CSV), for the error's context
};

class CopyDecoder {
public:
    // columns: the names of the columns being filled, in order (FORCE_NOT_NULL and
    // FORCE_NULL name them).
    CopyDecoder(const CopyStatement& copy, std::vector<std::string> columns);
    // Adds the bytes of one CopyData; complete records are appended to out. Throws
    // PGError (22P04 and the like) with the line of a malformed record.
    void feed(std::string_view bytes, std::vector<CopyRecord>& out);
    // After CopyDone: the last record without its line end, if any.
    void finish(std::vector<CopyRecord>& out);
    // The line a failure belongs to (the record being read).
    std::size_t line() const { return line_; }
    // The end-of-data marker or the binary trailer was read: later bytes are ignored.
    bool ended() const { return ended_; }

private:
    // One complete record at the start of pending_ (from offset at); the offset past it,
    // or nothing when it is not complete yet.
    std::optional<std::size_t> textRecord(std::size_t at, bool final, std::vector<CopyRecord>& out);
    std::optional<std::size_t> csvRecord(std::size_t at, bool final, std::vector<CopyRecord>& out);
    std::optional<std::size_t> binaryRecord(std::size_t at, std::vector<CopyRecord>& out);
    void parse(bool final, std::vector<CopyRecord>& out);

    const CopyStatement& copy_;
    std::vector<bool> forceNotNull_, forceNull_;
    std::string pending_;
    std::size_t line_ = 0;
    bool headerSkipped_ = false;
    bool binaryHeaderRead_ = false;
    bool ended_ = false;
};

} // namespace quillhaven
