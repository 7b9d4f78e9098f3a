// COPY between the client and the database: rows out as CopyData while the shell prints
// them; rows in from the client's CopyData as INSERTs of a batch of rows each, inside one
// transaction, so that a bad row anywhere leaves the table as it was.

#include "frontend/BindParameters.h"
#include "frontend/ClientConnection.h"
#include "frontend/CopyFormat.h"
#include "frontend/CopyOutWriter.h"
#include "frontend/FailureText.h"
#include "frontend/MessageReader.h"
#include "frontend/PGError.h"
#include "frontend/PGMessage.h"

#include <algorithm>

namespace quillhaven {
namespace {

// Refusal text shared by the read-only mode check and the read-only transaction check in copyIn.
constexpr const char* readOnlyCopy = "cannot execute COPY FROM in a read-only transaction";
// Sent with 25P02 when COPY FROM starts inside a transaction that has already failed.
constexpr const char* abortedText =
    "current transaction is aborted, commands ignored until end of transaction block";
// Rows of one INSERT: large enough that the shell's round trip is paid rarely, small enough
// that a batch's text stays modest.
constexpr std::size_t batchRows = 1000;
// A batch runs as soon as either limit is reached, e.g. after 1000 short rows, or after fewer rows
// once their tuple texts add up to 1 MiB; the INSERT head is not counted.
constexpr std::size_t batchBytes = 1024 * 1024;
// Savepoint name reused for every batch: each batch releases the one before and sets it again.
constexpr const char* savepoint = "quillhaven_copy";

// Wraps a name in double quotes and doubles any quote inside it, so a"b becomes "a""b".
std::string quoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The table as SQLite names it: PostgreSQL's public schema is SQLite's main database.
std::string tableName(const CopyStatement& copy) {
    // An empty or public schema is left out, so the table is named alone; any other schema is
    // prefixed, as "s"."t".
    if (copy.schema.empty() || copy.schema == "public") return quoteIdentifier(copy.table);
    return quoteIdentifier(copy.schema) + "." + quoteIdentifier(copy.table);
}

// Quoted names joined by ", "; an empty list gives an empty string.
std::string columnList(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += quoteIdentifier(name);
    }
    return out;
}

// Payload of CopyInResponse or CopyOutResponse: the overall format byte, the column count as two
// big-endian bytes, then a two-byte format code per column. For 3 text columns that is 0, 0 3,
// then 0 0 three times: 9 bytes.
std::string copyResponse(char type, const CopyStatement& copy, std::size_t columns) {
    const char format = copy.format == CopyStatement::Format::binary ? 1 : 0;
    std::string payload(1, format);
    payload.push_back(static_cast<char>(columns >> 8));
    payload.push_back(static_cast<char>(columns));
    for (std::size_t k = 0; k < columns; ++k) {
        payload.push_back(0);
        payload.push_back(format);
    }
    return PGMessage::buildMessage(type, payload);
}

} // namespace

// No hook, or a hook that throws, gives nullopt, and the text is then run as an ordinary
// statement.
std::optional<CopyStatement> ClientConnection::copyStatement(const std::string& sql) {
    if (!hooks_.copy) return std::nullopt;
    try {
        return hooks_.copy(sql);
    } catch (...) {
        return std::nullopt;
    }
}

// Server programs and server files are refused first, then any error the COPY parser recorded;
// only then is the direction chosen.
std::string ClientConnection::runCopy(const CopyStatement& copy, bool extended) {
    // Files and programs on the server are refused as PostgreSQL refuses them to a user
    // without those privileges: the server here is the client's own machine.
    if (copy.program)
        throw PGError("42501", "must be superuser or have privileges of the "
                               "pg_execute_server_program role to COPY to or from an external "
                               "program");
    if (copy.serverFile)
        throw PGError("42501", copy.from ? "must be superuser or have privileges of the "
                                           "pg_read_server_files role to COPY from a file"
                                         : "must be superuser or have privileges of the "
                                           "pg_write_server_files role to COPY to a file");
    if (copy.error) throw PGError(copy.error->sqlState, copy.error->message);
    return copy.from ? copyIn(copy) : copyOut(copy, extended);
}

// Without a query of its own, the table is read as SELECT of the listed columns or *, e.g. SELECT
// "a", "b" FROM "t". The rows stream through the writer straight to the socket, and the tag counts
// the rows it wrote.
std::string ClientConnection::copyOut(const CopyStatement& copy, bool extended) {
    std::string query = copy.query;
    if (query.empty())
        query = "SELECT " + (copy.columns.empty() ? std::string("*") : columnList(copy.columns)) +
                " FROM " + tableName(copy);
    CopyOutWriter writer(copy, [this](std::string_view bytes) { writeRaw(bytes); });
    runStatement(query, writer, extended);
    writer.finish({});
    return "COPY " + std::to_string(writer.rowCount());
}

// Each message gets the read timeout anew; the Reset destructor clears the deadline on every exit,
// thrown or returned, so it never carries over to the idle message loop.
std::pair<char, std::string> ClientConnection::readCopyMessage() {
    // A client that stops sending in the middle of its data holds a transaction: it gets the
    // time of one message for each.
    readDeadline_ = std::chrono::steady_clock::now() + settings_.readTimeout;
    struct Reset {
        std::optional<std::chrono::steady_clock::time_point>& deadline;
        ~Reset() { deadline.reset(); }
    } reset{readDeadline_};
    char type = readExact(1)[0];
    return {type, readMessageBody()};
}

std::string ClientConnection::copyIn(const CopyStatement& copy) {
    // Read-only mode refuses before any transaction is touched; a read-only transaction is failed
    // first, as PostgreSQL fails it.
    if (readOnly_) {
        logger_.info("Read-only mode blocked COPY FROM into %s", copy.table);
        throw PGError("25006", readOnlyCopy);
    }
    if (!session_) throw PGError("58000", "no database session");
    if (inReadOnlyTransaction_) {
        session_->failTransaction();
        throw PGError("25006", readOnlyCopy);
    }
    if (session_->transactionStatus() == TransactionStatus::failed)
        throw PGError("25P02", abortedText);

    // The table's columns and their types, as a query of the whole table describes them.
    const std::string table = tableName(copy);
    std::vector<ColumnDef> all;
    {
        StatementTranslation t = translate("SELECT * FROM " + table);
        lastTranslation_.reset();
        if (t.error) throw PGError(t.error->sqlState, t.error->message);
        auto probed = probeColumns(t.sql);
        // A table the probe cannot read is reported as missing.
        if (!probed) throw PGError("42P01", "relation \"" + copy.table + "\" does not exist");
        all = *probed;
        // The translator's types replace the probed ones only when both lists have the same
        // length, and only for entries it knows.
        if (t.resultTypes && t.resultTypes->size() == all.size())
            for (std::size_t k = 0; k < all.size(); ++k)
                if ((*t.resultTypes)[k]) all[k].typeOID = (*t.resultTypes)[k]->typeOID;
    }
    std::vector<std::string> names;
    std::vector<std::int32_t> types;
    // Without a column list every column is copied, in the table's order.
    if (copy.columns.empty()) {
        for (const auto& c : all) {
            names.push_back(c.name);
            types.push_back(c.typeOID);
        }
    } else {
        for (const auto& name : copy.columns) {
            auto found = std::find_if(all.begin(), all.end(),
                                      [&](const ColumnDef& c) { return c.name == name; });
            if (found == all.end())
                throw PGError("42703", "column \"" + name + "\" of relation \"" + copy.table +
                                           "\" does not exist");
            // A name listed twice is refused before anything is sent to the client.
            if (std::count(names.begin(), names.end(), name))
                throw PGError("42701", "column \"" + name + "\" specified more than once");
            names.push_back(name);
            types.push_back(found->typeOID);
        }
    }
    const bool binary = copy.format == CopyStatement::Format::binary;
    const std::string insertHead = "INSERT INTO " + table + " (" + columnList(names) + ") VALUES ";
    const std::string where = "COPY " + copy.table + ", line ";
    // Text rows show their raw line in the context, binary rows only their line number.
    auto lineContext = [&](const CopyRecord& record) {
        if (binary) return where + std::to_string(record.line);
        return where + std::to_string(record.line) + ": \"" + record.text + "\"";
    };

    // Only an idle session gets a transaction of the COPY's own; otherwise the rows go into the
    // client's open transaction, guarded by savepoints.
    const bool own = session_->transactionStatus() == TransactionStatus::idle;
    // CopyInResponse goes out before any data is read, telling the client to start sending.
    writeRaw(copyResponse('G', copy, names.size()));
    if (own) session_->execute("BEGIN");
    // Counts only rows whose batch has run.
    std::size_t count = 0;
    try {
        std::vector<std::pair<std::size_t, std::string>> batch; // line, "(literals)"
        std::size_t pendingBytes = 0;
        bool savepointSet = false;
        // Builds one text per batch, e.g. for the second: RELEASE quillhaven_copy;SAVEPOINT
        // quillhaven_copy;INSERT INTO "t" ("a", "b") VALUES (1,'x'),(2,'y').
        auto runBatch = [&] {
            if (batch.empty()) return;
            // Each batch follows a savepoint, so that a failed batch can be tried row by
            // row to name the line at fault.
            std::string sql = savepointSet ? std::string("RELEASE ") + savepoint + ";" : "";
            sql += std::string("SAVEPOINT ") + savepoint + ";" + insertHead;
            for (std::size_t k = 0; k < batch.size(); ++k) {
                if (k) sql += ',';
                sql += batch[k].second;
            }
            try {
                session_->execute(sql);
                // From here on the next batch must release this savepoint first.
                savepointSet = true;
            } catch (const std::exception& e) {
                // The batch's own error stands unless a row replayed alone after ROLLBACK TO
                // fails; then that row's error and line are reported. If every row passes alone,
                // the context names the batch's last line.
                ClientFailure failure = FailureText::describe(e);
                std::size_t line = batch.front().first;
                std::string row;
                try {
                    session_->execute(std::string("ROLLBACK TO ") + savepoint);
                    for (const auto& [rowLine, tuple] : batch) {
                        line = rowLine;
                        row = insertHead + tuple;
                        session_->execute(row);
                    }
                } catch (const std::exception& single) {
                    failure = FailureText::describe(single);
                    // The single-row INSERT is handed to explainFailure so integrity errors can
                    // name constraint and key.
                    if (auto explained = explainFailure(row, single))
                        failure = FailureText::describe(*explained);
                }
                throw PGError(failure.sqlState, failure.message)
                    .withFields(failure.fields)
                    .withContext(where + std::to_string(line));
            }
            count += batch.size();
            batch.clear();
            pendingBytes = 0;
        };
        BindMessage bind;
        // One format entry for every field: all text or all binary.
        bind.parameterFormats = {static_cast<std::int16_t>(binary ? 1 : 0)};
        auto addRecords = [&](std::vector<CopyRecord>& records) {
            for (auto& record : records) {
                const std::size_t have = record.fields.size();
                // For text, 3 columns and 2 fields give "missing data for column" naming the third
                // column; binary rows only state both counts.
                if (have != names.size()) {
                    if (binary)
                        throw PGError("22P04", "row field count is " + std::to_string(have) +
                                                   ", expected " + std::to_string(names.size()))
                            .withContext(lineContext(record));
                    if (have > names.size())
                        throw PGError("22P04", "extra data after last expected column")
                            .withContext(lineContext(record));
                    throw PGError("22P04", "missing data for column \"" + names[have] + "\"")
                        .withContext(lineContext(record));
                }
                // The fields are moved out, so the record's fields are no longer used after this.
                bind.values = std::move(record.fields);
                std::vector<std::string> literals;
                try {
                    literals = BindParameters::literals(bind, types, names.size());
                } catch (const PGError& e) {
                    // The column at fault, for the error's context.
                    for (std::size_t k = 0; k < names.size(); ++k) {
                        BindMessage one;
                        one.parameterFormats = bind.parameterFormats;
                        one.values = {bind.values[k]};
                        try {
                            BindParameters::literals(one, {types[k]}, 1);
                        } catch (const PGError& bad) {
                            std::string value = binary ? std::string() : *bind.values[k];
                            throw PGError(bad.sqlState(), bad.what())
                                .withContext(where + std::to_string(record.line) + ", column " +
                                             names[k] + (binary ? "" : ": \"" + value + "\""));
                        }
                    }
                    // No single column failed alone: the whole-row error is kept with the line's
                    // context.
                    throw PGError(e.sqlState(), e.what()).withContext(lineContext(record));
                }
                // Literals joined into one VALUES tuple, e.g. (1,'x').
                std::string tuple = "(";
                for (std::size_t k = 0; k < literals.size(); ++k) {
                    if (k) tuple += ',';
                    tuple += literals[k];
                }
                tuple += ')';
                pendingBytes += tuple.size();
                batch.emplace_back(record.line, std::move(tuple));
                if (batch.size() >= batchRows || pendingBytes >= batchBytes) runBatch();
            }
            // Emptied so the decoder fills the same vector again.
            records.clear();
        };

        CopyDecoder decoder(copy, names);
        std::vector<CopyRecord> records;
        for (bool done = false; !done;) {
            auto [type, payload] = readCopyMessage();
            switch (type) {
            case 'd':
                // A data message may hold several records or part of one; a decode error is placed
                // at the decoder's current line.
                try {
                    decoder.feed(payload, records);
                } catch (PGError& e) {
                    throw e.withContext(where + std::to_string(decoder.line()));
                }
                addRecords(records);
                break;
            case 'c':
                try {
                    // CopyDone: the decoder yields any last record, then the final partial batch
                    // runs even when small.
                    decoder.finish(records);
                } catch (PGError& e) {
                    throw e.withContext(where + std::to_string(decoder.line()));
                }
                addRecords(records);
                runBatch();
                done = true;
                break;
            // CopyFail from the client aborts the COPY with the client's reason.
            case 'f': {
                MessageReader reader(payload);
                std::string reason(reader.cstring());
                throw PGError("57014", "COPY from stdin failed: " + reason);
            }
            case 'H':
            case 'S':
                break; // as PostgreSQL: ignored while the data comes
            default:
                // The type byte is shown as two hex digits, e.g. 'Q' as 0x51.
                throw PGError("08P01", "unexpected message type 0x" +
                                           std::string(1, "0123456789ABCDEF"[(type >> 4) & 15]) +
                                           std::string(1, "0123456789ABCDEF"[type & 15]) +
                                           " during COPY from stdin");
            }
        }
        // Inside the client's transaction the last savepoint is released, leaving the rows part of
        // that transaction.
        if (own) {
            session_->execute("COMMIT");
        } else if (savepointSet) {
            session_->execute(std::string("RELEASE ") + savepoint);
        }
    } catch (...) {
        // A failed COPY changes nothing: its own transaction is undone, and a transaction it
        // ran inside fails as a whole, as in PostgreSQL.
        try {
            // Any failure, including CopyFail and a lost socket, rolls back the COPY's own
            // transaction or fails the client's.
            if (own)
                session_->execute("ROLLBACK");
            else
                session_->failTransaction();
        } catch (const std::exception& e) {
            // A failed rollback is only logged; the original exception is rethrown.
            logger_.error("COPY not rolled back: %s", e.what());
        }
        throw;
    }
    logger_.info("COPY FROM STDIN: %ld rows into %s", static_cast<long>(count), copy.table);
    // The tag counts rows inserted, e.g. COPY 2500 after three batches.
    return "COPY " + std::to_string(count);
}

} // namespace quillhaven
