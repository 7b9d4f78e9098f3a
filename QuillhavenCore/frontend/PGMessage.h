#pragma once

// The byte level of the PostgreSQL v3 wire protocol as this system speaks it: builders of
// every backend message it sends, the one reading helper the startup parser needs, the
// wire-layer errors and the fixed startup answer. No state, no I/O. Byte buffers are
// std::string; every multi-byte integer is big-endian.

#include "model/ColumnDef.h"
#include "model/InterceptResult.h"
#include "model/PgServerVersion.h"
#include "model/RowBatch.h"
#include "support/Error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillhaven {

class PGMessageError : public Error {
public:
    enum class Kind {
        invalidMessageLength,
        startupMessageTooShort,
        readFailed,
        writeFailed,
        connectionClosed,
        resultTooLarge, // a result the wire format cannot carry
    };

    static PGMessageError invalidMessageLength(std::uint32_t length);
    static PGMessageError startupMessageTooShort(std::uint32_t length);
    static PGMessageError readFailed(const std::string& systemText);
    static PGMessageError writeFailed(const std::string& systemText);
    static PGMessageError connectionClosed();
    static PGMessageError resultTooLarge(const std::string& reason);

    Kind kind() const { return kind_; }

private:
    PGMessageError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
    Kind kind_;
};

namespace PGMessage {

// Limits of the wire format: 16-bit column and cell counts, signed 32-bit cell lengths,
// unsigned 32-bit frame lengths.
inline constexpr std::size_t maxFields = 65535;
inline constexpr std::size_t maxCellBytes = 0x7FFFFFFF;
inline constexpr std::size_t maxFramePayload = 0xFFFFFFFFu - 4;

// type byte, 32-bit length (payload + 4), payload. Throws resultTooLarge when the length
// does not fit in 32 bits.
std::string buildMessage(char type, std::string_view payload);

std::string buildAuthenticationOk();
std::string buildBackendKeyData(std::int32_t pid, std::int32_t secretKey);
// formats: the format code of each column (absent = 0, text).
std::string buildRowDescription(const std::vector<ColumnDef>& columns,
                                const std::vector<std::int16_t>& formats = {});
std::string buildDataRow(const Row& values);
// context: the CONTEXT field ('W'); each field is left out when empty.
std::string buildErrorResponse(const std::string& severity, const std::string& message,
                               const std::string& sqlState = "42000",
                               const std::string& context = {}, const ErrorFields& fields = {});
std::string buildParameterDescription(const std::vector<std::int32_t>& paramOIDs);

// Framed messages the session writes often.
std::string buildDataRowMessage(const Row& values);             // 'D' frame, built in one buffer
void appendDataRowMessage(std::string& out, const Row& values); // the same, appended
// The same with the cells of binary-format columns (format 1) in their type's binary form.
void appendDataRowMessage(std::string& out, const Row& values,
                          const std::vector<ColumnDef>& columns,
                          const std::vector<std::int16_t>& formats);
// Row `row` of a flat batch as a 'D' frame in text format, appended: the same bytes as for
// that row as a Row.
void appendDataRowMessage(std::string& out, const RowBatch& batch, std::size_t row);
// Whether every row of the batch can be encoded (see checkEncodable) on a bound alone;
// false does not mean it cannot, only that it must be checked row by row.
bool encodableAsIs(const RowBatch& batch);
// Whether a column of this type can be sent in binary format here.
bool hasBinaryForm(std::int32_t typeOID);
std::string buildCommandComplete(const std::string& tag);
// status: 'I' idle, 'T' in a transaction, 'E' in a failed transaction.
std::string buildReadyForQuery(char status = 'I');
std::string buildEmptyMessage(char type); // '1', '2', '3', 'n', 'I': type and length 4

// The text a cell is sent as; nothing for SQL NULL.
std::optional<std::string> renderCell(const Cell& cell);

// Throws resultTooLarge when the columns or any row cannot be encoded. Checked before the
// first byte of a result is written, so a client never sees half a result.
void checkEncodable(const std::vector<ColumnDef>& columns, const std::vector<Row>& rows);

// Bytes from offset up to the first zero byte (or the end), as UTF-8 text. Nothing when
// offset is at or past the end, or the bytes are not valid UTF-8.
std::optional<std::string> readCString(std::string_view data, std::size_t offset);

} // namespace PGMessage

namespace PGStartup {

// The settings PostgreSQL 15 reports with ParameterStatus, at startup and whenever they change,
// with its defaults (session_authorization is the session's user).
inline constexpr std::pair<const char*, const char*> startupParameters[] = {
    {"application_name", ""},      {"client_encoding", "UTF8"},
    {"DateStyle", "ISO, MDY"},     {"default_transaction_read_only", "off"},
    {"in_hot_standby", "off"},     {"integer_datetimes", "on"},
    {"IntervalStyle", "postgres"}, {"is_superuser", "on"},
    {"server_encoding", "UTF8"},   {"server_version", pgversion::serverVersion.data()},
    {"session_authorization", ""}, {"standard_conforming_strings", "on"},
    {"TimeZone", "UTC"},
};

// AuthenticationOk, the ParameterStatus list, BackendKeyData and ReadyForQuery.
std::string buildStartupResponse(std::int32_t pid, std::int32_t secretKey);
// The same with the session's values of the reported settings, in order.
std::string
buildStartupResponse(std::int32_t pid, std::int32_t secretKey,
                     const std::vector<std::pair<std::string, std::string>>& parameters);
// ParameterStatus.
std::string buildParameterStatus(std::string_view name, std::string_view value);
// NotificationResponse.
std::string buildNotification(std::int32_t pid, std::string_view channel, std::string_view payload);

} // namespace PGStartup

} // namespace quillhaven
