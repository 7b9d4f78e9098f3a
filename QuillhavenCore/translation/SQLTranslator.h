#pragma once

#include "model/ColumnDef.h"
#include "support/Error.h"
#include "translation/SQLiteTarget.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven {

// What the translator knows of the database's relations (tables and views).
class SchemaSource {
public:
    struct Column {
        std::string name;
        std::int32_t typeOID = 0; // 0: no declared type, the values decide
        std::int32_t typmod = -1;
        // The column's default as SQLite reads it; nothing when it has none. A serial
        // column's default is its sequence, which SQLite keeps in the rowid: `serial` is set.
        std::optional<std::string> defaultSQL = {};
        bool serial = false;
    };
    virtual ~SchemaSource() = default;
    // The relation's columns in order; nothing when there is no such relation.
    virtual std::optional<std::vector<Column>> columns(const std::string& relation) = 0;
    // The other tables whose foreign keys refer to a table.
    virtual std::vector<std::string> tablesReferencing(const std::string&) { return {}; }
    // Whether a table numbers its rows from a sequence of its own (serial, identity).
    virtual bool hasSequence(const std::string&) { return false; }
};

// A statement PostgreSQL reads but SQLite cannot run with the same meaning.
class TranslationRefused : public Error {
public:
    TranslationRefused(std::string sqlState, const std::string& message)
        : Error(message), sqlState_(std::move(sqlState)) {}
    const std::string& sqlState() const { return sqlState_; }

private:
    std::string sqlState_;
};

// PostgreSQL's SQL to SQLite's, from PostgreSQL's parse tree, every expression typed as
// PostgreSQL types it, every result column named as PostgreSQL names it.
namespace SQLTranslator {

struct Translation {
    std::string sql;
    // One entry per result column (nothing: the values decide its type); nothing when the
    // statement returns no rows or its columns cannot be told from the tree.
    std::optional<std::vector<std::optional<ColumnDef>>> columns;
    // Set when the statement's last part is an INSERT whose count of rows makes the tag,
    // under this word (CREATE TABLE AS: "SELECT n").
    std::string countedAs;
    // The command tag, when the statement's own words do not make it (TRUNCATE runs as
    // DELETE but is tagged "TRUNCATE TABLE").
    std::string tag = {};
};

// The SQLite form of one statement; nothing when the translator does not take it (text
// PostgreSQL's grammar rejects, several statements, a statement kind not handled yet), so
// that it runs as it stands. Throws TranslationRefused for a construct with no faithful
// SQLite form.
std::optional<Translation> translate(std::string_view sql, SchemaSource& schema,
                                     const SQLiteTarget& target = {});

} // namespace SQLTranslator

// The marker of an error raised while SQLite runs a translated statement (division by zero,
// text that is not a date ...): "!SQLSTATE!message" inside SQLite's own error text.
namespace TranslatedFailure {
// An SQLite expression that fails with PostgreSQL's SQLSTATE and message when evaluated.
std::string raise(std::string_view sqlState, std::string_view message);
} // namespace TranslatedFailure

} // namespace quillhaven
