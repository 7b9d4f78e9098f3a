/*
 * Turns result rows into COPY bytes in text, CSV or binary form, and parses a client's COPY bytes
 * back into records. CopyEncoder is driven as begin, then row for each row, then end; begin stores
 * the columns and the per-column forced-quote flags that row reads later. CopyDecoder keeps the
 * unparsed tail of its input in pending_: feed appends to it and parses every complete record, and
 * finish parses once more, treating the end of input as a record end. Once the end marker or the
 * binary trailer sets ended_, both feed and finish stop for good. line_ advances once per record,
 * and both records and errors carry it.
 */
#include "frontend/CopyFormat.h"

#include "frontend/PGError.h"
#include "frontend/PGMessage.h"

#include <algorithm>
#include <cstring>

namespace quillhaven {
namespace {

// The explicit length of 11 keeps the final NUL byte, which a plain literal would drop.
constexpr std::string_view binarySignature{"PGCOPY\n\377\r\n\0", 11};

void put32(std::string& out, std::uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out.append(b, 4);
}

// Reads four bytes at `at` as a big-endian unsigned value; the caller must already have checked
// that those bytes exist.
std::uint32_t get32(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// Gives one flag per column, true when the column's name appears anywhere in names. Names that
// match no column are ignored.
std::vector<bool> named(const std::vector<std::string>& columns,
                        const std::vector<std::string>& names) {
    std::vector<bool> out(columns.size(), false);
    for (std::size_t k = 0; k < columns.size(); ++k)
        out[k] = std::find(names.begin(), names.end(), columns[k]) != names.end();
    return out;
}

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// Returns -1 for a character that is not a hex digit, and callers use that as their stop test.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void badCopy(const std::string& message) {
    throw PGError("22P04", message);
}

} // namespace

// ---- out ----

void CopyEncoder::begin(const std::vector<ColumnDef>& columns, std::string& out) {
    // Kept for row, whose binary path passes them to the DataRow encoder.
    columns_ = columns;
    std::vector<std::string> names;
    for (const auto& c : columns) names.push_back(c.name);
    // forced_[k] is true when column k is named in the statement's forceQuote list.
    forced_ = named(names, copy_.forceQuote);
    if (copy_.format == CopyStatement::Format::binary) {
        // Every column is checked before anything is appended, so an unsupported type leaves out
        // untouched.
        for (const auto& c : columns)
            if (!PGMessage::hasBinaryForm(c.typeOID))
                throw PGError("0A000", "binary COPY of type " + std::string(pgTypeName(c.typeOID)) +
                                           " is not supported");
        // Format code 1 for every column makes each field come out in its binary form.
        formats_.assign(columns.size(), 1);
        out.append(binarySignature);
        put32(out, 0); // flags
        put32(out, 0); // no header extension
        return;
    }
    // A header line is written only for CSV. Names go through csvField unforced, so a name holding
    // the delimiter or the quote is still quoted.
    if (copy_.format == CopyStatement::Format::csv && copy_.header) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (k) out += copy_.delimiter;
            csvField(names[k], false, out);
        }
        out += '\n';
    }
}

void CopyEncoder::row(const Row& row, std::string& out) {
    if (copy_.format == CopyStatement::Format::binary) {
        // A tuple is a DataRow's payload: the field count, then each field's length and bytes.
        scratch_.clear();
        PGMessage::appendDataRowMessage(scratch_, row, columns_, formats_);
        // A DataRow message starts with a type byte and a four-byte length, so skipping those five
        // bytes leaves exactly the tuple.
        out.append(scratch_, 5);
        return;
    }
    const bool csv = copy_.format == CopyStatement::Format::csv;
    for (std::size_t k = 0; k < row.size(); ++k) {
        if (k) out += copy_.delimiter;
        // renderCell gives no value for NULL, which is written as the statement's null string,
        // neither escaped nor quoted.
        auto value = PGMessage::renderCell(row[k]);
        if (!value) {
            out += copy_.null;
            continue;
        }
        // The column is forced either by forceQuoteAll or by name; the bounds test covers a row
        // longer than the column list.
        if (csv)
            csvField(*value, copy_.forceQuoteAll || (k < forced_.size() && forced_[k]), out);
        else
            textField(*value, out);
    }
    out += '\n';
}

void CopyEncoder::end(std::string& out) const {
    // The trailer is a field count of -1 as a 16-bit value, which binaryRecord reads as the end of
    // data.
    if (copy_.format == CopyStatement::Format::binary) out.append("\xff\xff", 2);
}

// Escapes each value so that textRecord can recover it: control characters get letter escapes and
// a backslash is doubled.
void CopyEncoder::textField(std::string_view value, std::string& out) const {
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\v':
            out += "\\v";
            continue;
        default:
            // The decoder turns a backslash plus any other character back into that character.
            // With delimiter ',', the value a,b is written a\,b and does not split there.
            if (c == copy_.delimiter) out += '\\';
            out += c;
        }
    }
}

void CopyEncoder::csvField(std::string_view value, bool forceQuote, std::string& out) const {
    // Quotes a value equal to the null string, because the decoder reads only an unquoted match as
    // NULL. The \. test matters only with at most one column, since any wider row contains a
    // delimiter.
    const char quote = copy_.quote, escape = copy_.escape;
    // A lone \. would read back as the end of the data.
    bool quoted = forceQuote || value == copy_.null || (columns_.size() <= 1 && value == "\\.");
    for (std::size_t i = 0; !quoted && i < value.size(); ++i) {
        char c = value[i];
        // A delimiter, quote, CR or LF anywhere in the value forces quotes, and the loop stops at
        // the first one.
        quoted = c == copy_.delimiter || c == quote || c == '\n' || c == '\r';
    }
    if (!quoted) {
        out.append(value);
        return;
    }
    out += quote;
    for (char c : value) {
        // Inside quotes, each quote or escape character gets an escape in front of it. When both
        // are '"', a"b becomes "a""b".
        if (c == quote || c == escape) out += escape;
        out += c;
    }
    out += quote;
}

// ---- in ----

CopyDecoder::CopyDecoder(const CopyStatement& copy, std::vector<std::string> columns)
    : copy_(copy), forceNotNull_(named(columns, copy.forceNotNull)),
      forceNull_(named(columns, copy.forceNull)) {}

void CopyDecoder::feed(std::string_view bytes, std::vector<CopyRecord>& out) {
    // Bytes that arrive after the end marker are dropped without being parsed.
    if (ended_) return;
    pending_.append(bytes);
    // Parsing is not final here, so a record whose end has not arrived stays in pending_ for the
    // next feed.
    parse(false, out);
}

void CopyDecoder::finish(std::vector<CopyRecord>& out) {
    if (ended_) return;
    parse(true, out);
    // Text and CSV need nothing more, because a final parse consumes even a last line without a
    // line end. Binary input must end with the trailer, so leftover bytes or a header never read
    // mean the input was cut short.
    if (copy_.format == CopyStatement::Format::binary && !ended_) {
        if (!pending_.empty() || !binaryHeaderRead_) {
            // The error names the record that was being read, one past the last complete one.
            ++line_;
            badCopy("unexpected EOF in COPY data");
        }
    }
    pending_.clear();
}

void CopyDecoder::parse(bool final, std::vector<CopyRecord>& out) {
    // Offsets are relative to pending_, which is trimmed only after the loop so that each record
    // parser can index from at.
    std::size_t at = 0;
    while (at < pending_.size() && !ended_) {
        std::optional<std::size_t> next;
        switch (copy_.format) {
        case CopyStatement::Format::text:
            next = textRecord(at, final, out);
            break;
        case CopyStatement::Format::csv:
            next = csvRecord(at, final, out);
            break;
        case CopyStatement::Format::binary:
            next = binaryRecord(at, out);
            break;
        }
        // nullopt means the record at `at` is incomplete. It is parsed again from its start once
        // more bytes arrive, so the parsers append to out only when a record is whole.
        if (!next) break;
        at = *next;
    }
    // Only consumed bytes are removed; when ended_ stops the loop, bytes after the marker stay
    // until finish clears them.
    pending_.erase(0, at);
}

std::optional<std::size_t> CopyDecoder::textRecord(std::size_t at, bool final,
                                                   std::vector<CopyRecord>& out) {
    // With no newline yet, a non-final parse waits; a final parse takes the rest of pending_ as
    // the last line.
    std::size_t end = pending_.find('\n', at);
    if (end == std::string::npos && !final) return std::nullopt;
    std::size_t next = end == std::string::npos ? pending_.size() : end + 1;
    if (end == std::string::npos) end = pending_.size();
    std::string_view line = std::string_view(pending_).substr(at, end - at);
    // A CRLF line end leaves a CR that is not part of the data.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++line_;
    // The end marker is checked before the header, so a first line of \. ends the data.
    if (line == "\\.") {
        ended_ = true;
        return next;
    }
    // The header line counts toward line_ but yields no record.
    if (copy_.header && !headerSkipped_) {
        headerSkipped_ = true;
        return next;
    }
    CopyRecord record;
    record.line = line_;
    record.text = std::string(line);
    std::size_t start = 0;
    for (;;) {
        // The raw field runs to the first delimiter that is not escaped.
        std::size_t i = start;
        while (i < line.size() && line[i] != copy_.delimiter) i += line[i] == '\\' ? 2 : 1;
        // The backslash step of 2 can pass the end when the line ends in a backslash, and this
        // clamp keeps the field inside the line.
        i = std::min(i, line.size());
        std::string_view raw = line.substr(start, i - start);
        // NULL is matched on the raw, still-escaped text. With null string \N, the field \N is
        // NULL, while \\N decodes to the value \N.
        if (raw == copy_.null) {
            record.fields.emplace_back();
        } else {
            std::string value;
            value.reserve(raw.size());
            for (std::size_t j = 0; j < raw.size(); ++j) {
                char c = raw[j];
                // A backslash that is the field's last character is kept literally.
                if (c != '\\' || j + 1 >= raw.size()) {
                    value += c;
                    continue;
                }
                c = raw[++j];
                switch (c) {
                case 'b':
                    value += '\b';
                    break;
                case 'f':
                    value += '\f';
                    break;
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'v':
                    value += '\v';
                    break;
                case 'x':
                    // One or two hex digits may follow \x: \x7e gives 126 and \x4 gives 4, while
                    // \x with no hex digit yields a plain x.
                    if (j + 1 < raw.size() && hexValue(raw[j + 1]) >= 0) {
                        int v = hexValue(raw[++j]);
                        if (j + 1 < raw.size() && hexValue(raw[j + 1]) >= 0)
                            v = v * 16 + hexValue(raw[++j]);
                        value += static_cast<char>(v);
                    } else {
                        value += 'x';
                    }
                    break;
                default:
                    // Takes up to three octal digits in all and keeps one byte: \101 is 65, and
                    // \777 is 511 masked to 255.
                    if (isOctal(c)) {
                        int v = c - '0';
                        for (int n = 0; n < 2 && j + 1 < raw.size() && isOctal(raw[j + 1]); ++n)
                            v = v * 8 + (raw[++j] - '0');
                        value += static_cast<char>(v & 0xff);
                    } else {
                        // Any other escaped character stands for itself, which covers escaped
                        // backslashes and escaped delimiters.
                        value += c;
                    }
                }
            }
            record.fields.emplace_back(std::move(value));
        }
        // A line with no delimiter gives exactly one field.
        if (i >= line.size()) break;
        start = i + 1;
    }
    out.push_back(std::move(record));
    return next;
}

std::optional<std::size_t> CopyDecoder::csvRecord(std::size_t at, bool final,
                                                  std::vector<CopyRecord>& out) {
    // The scan can span several lines, since line breaks inside quotes belong to the field. record
    // and field are rebuilt on each attempt, so an incomplete record leaves no state behind.
    const char quote = copy_.quote, escape = copy_.escape, delimiter = copy_.delimiter;
    std::string_view data(pending_);
    CopyRecord record;
    std::string field;
    bool inQuotes = false, wasQuoted = false;
    // An unquoted field equal to the null string is NULL unless its column is in FORCE_NOT_NULL. A
    // quoted one is a value unless its column is in FORCE_NULL.
    auto endField = [&] {
        std::size_t k = record.fields.size();
        bool isNull = !wasQuoted && field == copy_.null;
        if (isNull && k < forceNotNull_.size() && forceNotNull_[k]) isNull = false;
        if (wasQuoted && field == copy_.null && k < forceNull_.size() && forceNull_[k])
            isNull = true;
        if (isNull)
            record.fields.emplace_back();
        else
            record.fields.emplace_back(std::move(field));
        field.clear();
        wasQuoted = false;
    };
    std::size_t i = at;
    for (; i < data.size(); ++i) {
        char c = data[i];
        if (inQuotes) {
            // A separate escape character escapes only a following quote or escape; anywhere else
            // it is kept as data.
            if (c == escape && escape != quote && i + 1 < data.size() &&
                (data[i + 1] == quote || data[i + 1] == escape)) {
                field += data[++i];
            } else if (c == quote) {
                // When escape and quote are the same, a doubled quote is one literal quote and a
                // single quote closes the field.
                if (escape == quote && i + 1 < data.size() && data[i + 1] == quote) {
                    field += quote;
                    ++i;
                } else if (escape == quote && i + 1 >= data.size() && !final) {
                    return std::nullopt; // the next byte decides
                } else {
                    inQuotes = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == quote) {
            // A quote opens quoting even in the middle of a field, and marks the field as quoted
            // for the NULL tests.
            inQuotes = wasQuoted = true;
        } else if (c == delimiter) {
            endField();
        } else if (c == '\n' || c == '\r') {
            // The first CR or LF outside quotes ends the record.
            break;
        } else {
            field += c;
        }
    }
    // With no line end seen, a non-final parse waits, since the record may continue in the next
    // CopyData.
    if (i >= data.size() && !final) return std::nullopt;
    std::size_t lineEnd = i;
    std::size_t next = i;
    // Accepts CRLF, a lone CR or a lone LF as the line end.
    if (next < data.size() && data[next] == '\r') ++next;
    if (next < data.size() && data[next] == '\n') ++next;
    // A CR at the very end may have its LF in the next feed. Waiting keeps that LF from being read
    // as an empty record.
    if (i < data.size() && data[i] == '\r' && next == i + 1 && next >= data.size() && !final)
        return std::nullopt; // a CR whose LF has not arrived yet
    // As PostgreSQL counts them: a record whose quotes hold line breaks is one line.
    const std::size_t first = ++line_;
    std::string_view text = data.substr(at, lineEnd - at);
    // This is reached only on a final parse, because running out of data inside quotes otherwise
    // returned nullopt above.
    if (inQuotes) badCopy("unterminated CSV quoted field");
    // text excludes the line end, so \. followed by LF or CRLF matches.
    if (text == "\\.") {
        ended_ = true;
        return next;
    }
    if (copy_.header && !headerSkipped_) {
        headerSkipped_ = true;
        return next;
    }
    // The last field has no delimiter after it, so it is closed here; a blank line therefore gives
    // one field.
    endField();
    record.line = first;
    record.text = std::string(text);
    out.push_back(std::move(record));
    return next;
}

// Reads the header once, then one tuple per call. Bytes are consumed only when a whole header or a
// whole tuple is present.
std::optional<std::size_t> CopyDecoder::binaryRecord(std::size_t at, std::vector<CopyRecord>& out) {
    std::string_view data(pending_);
    if (!binaryHeaderRead_) {
        // Signature, flags and extension length take 11 + 4 + 4 = 19 bytes.
        if (data.size() - at < binarySignature.size() + 8) return std::nullopt;
        if (data.substr(at, binarySignature.size()) != binarySignature) {
            line_ = 1;
            badCopy("COPY file signature not recognized");
        }
        std::uint32_t flags = get32(data, at + 11);
        // Only the flag bit named in the message is checked; other flag bits are ignored.
        if (flags & 0x10000) badCopy("invalid COPY file header (WITH OIDS)");
        std::uint32_t extension = get32(data, at + 15);
        // The header extension is skipped unread, once all of it has arrived.
        if (data.size() - at < 19 + std::size_t(extension)) return std::nullopt;
        binaryHeaderRead_ = true;
        return at + 19 + extension;
    }
    if (data.size() - at < 2) return std::nullopt;
    auto count =
        static_cast<std::int16_t>((std::uint8_t(data[at]) << 8) | std::uint8_t(data[at + 1]));
    // A count of -1 is the trailer that CopyEncoder::end writes, and everything after it is
    // consumed unread.
    if (count == -1) {
        ended_ = true;
        return data.size();
    }
    if (count < 0) {
        ++line_;
        badCopy("row field count is " + std::to_string(count) + ", expected a count");
    }
    std::size_t i = at + 2;
    CopyRecord record;
    // Each field is a signed 32-bit length, -1 for NULL, followed by that many bytes; a length of
    // 0 gives an empty string.
    for (std::int16_t k = 0; k < count; ++k) {
        // For a partial tuple nothing is kept, and the whole tuple is read again from at later.
        if (data.size() - i < 4) return std::nullopt;
        auto length = static_cast<std::int32_t>(get32(data, i));
        i += 4;
        if (length == -1) {
            record.fields.emplace_back();
            continue;
        }
        if (length < 0) {
            ++line_;
            badCopy("invalid field size");
        }
        if (data.size() - i < std::size_t(length)) return std::nullopt;
        record.fields.emplace_back(std::string(data.substr(i, std::size_t(length))));
        i += std::size_t(length);
    }
    // line_ counts tuples, so it advances only once a tuple is complete.
    record.line = ++line_;
    out.push_back(std::move(record));
    return i;
}

} // namespace quillhaven
