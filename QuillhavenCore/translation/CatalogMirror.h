#pragma once

#include "model/Backend.h"
#include "model/SessionIdentity.h"
#include "support/Error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace quillhaven {

// An error a catalog query meets that PostgreSQL would give too, with its SQLSTATE: a function
// PostgreSQL has but the catalog does not, an unknown setting, a name that is no relation.
class CatalogQueryError : public Error {
public:
    CatalogQueryError(std::string sqlState, const std::string& message)
        : Error(message), sqlState_(std::move(sqlState)) {}
    const std::string& sqlState() const { return sqlState_; }

private:
    std::string sqlState_;
};

// PostgreSQL's catalog relations (pg_catalog and information_schema) for one SQLite
// database, held in an in-memory SQLite database so that a client's own catalog query,
// once translated, runs there with its projection, filters, joins and order intact.
// Built from the remote schema (sqlite_master and the table, index and foreign-key
// PRAGMAs). Object OIDs follow from the schema alone: relations are numbered from 16384 in
// name order, then indexes, then constraints, so the same schema always gives the same OIDs.
class CatalogMirror {
public:
    // Reads the schema through `backend`; throws quillhaven::Error when that fails.
    explicit CatalogMirror(Backend& backend);
    ~CatalogMirror();
    CatalogMirror(const CatalogMirror&) = delete;
    CatalogMirror& operator=(const CatalogMirror&) = delete;

    // The schema's PRAGMA schema_version when it was read.
    std::int64_t schemaVersion() const { return schemaVersion_; }

    // Runs SQLite SQL on the mirror. `types` gives known PostgreSQL type OIDs by target
    // (0 = work it out from the mirror's column or the values; CatalogQuery::starColumns for
    // a * that stands for however many columns it brings). Cells of boolean
    // columns come back as booleans. The names the rows hold are the calling session's
    // (SessionIdentity::current()). Throws CatalogQueryError for what PostgreSQL would refuse
    // as well, quillhaven::Error with SQLite's message otherwise.
    QueryResult run(const std::string& sql, const std::vector<std::int32_t>& types = {});

    // The PostgreSQL type (OID and type modifier) a SQLite declared type reads as.
    struct PgType {
        std::int32_t oid;
        std::int32_t typmod;
    };
    static PgType pgTypeOf(const std::string& declaredType);
    // PostgreSQL's own name of a type, as format_type writes it ("character varying(20)").
    static std::string formatType(std::int32_t oid, std::int32_t typmod);
    // The OID of a built-in type by any of its names ("int4", "integer", "varchar"), or 0.
    static std::int32_t typeOidByName(const std::string& name);
    // Whether a column of that name is a boolean column of a catalog relation (indisunique,
    // attnotnull and the like): the translation compares it with 't' and 'f' as PostgreSQL does.
    static bool isBooleanCatalogColumn(const std::string& name);
    // The type of a catalog column of that name (attname: name), or 0 when no catalog
    // relation has one or they differ.
    static std::int32_t catalogColumnType(const std::string& name);
    // The columns of a catalog relation ("pg_catalog", "pg_class") in order, if it is one.
    static const std::vector<std::string>* catalogRelationColumns(std::string_view schema,
                                                                  std::string_view name);

    // PostgreSQL's OID of one of its catalog relations ("pg_catalog", "pg_class"), if any.
    static std::optional<std::int64_t> catalogRelationOid(std::string_view schema,
                                                          std::string_view name);

    // The PostgreSQL type of a user table's column, when the table and column exist.
    std::optional<PgType> columnType(const std::string& table, const std::string& column) const;
    bool hasUserRelation(const std::string& name) const;
    // A user table's or view's columns in order, with their declared SQLite types (empty
    // when none was declared); nothing when there is no such relation.
    struct UserColumn {
        std::string name;
        std::string declaredType;
        PgType type;
        std::optional<std::string> defaultSQL; // SQLite's text of the default, if any
        bool serial = false;                   // numbered by a sequence of its own
    };
    std::optional<std::vector<UserColumn>> userColumns(const std::string& relation) const;
    // The other tables whose foreign keys refer to a table (lower-case names).
    std::vector<std::string> tablesReferencing(const std::string& table) const;
    // Whether a table numbers its rows from a sequence of its own (an AUTOINCREMENT key).
    bool hasSequence(const std::string& table) const;

    // Details the registered catalog functions answer from.
    struct Details {
        std::map<std::int64_t, std::string> relationNames; // oid -> relname
        std::map<std::string, std::int64_t> relationOids;  // lower-case relname -> oid
        std::map<std::int64_t, std::string> indexDefinitions;
        std::map<std::int64_t, std::vector<std::string>> indexColumns; // by position

        std::map<std::int64_t, std::string> constraintDefinitions;
        std::map<std::int64_t, std::string> viewDefinitions;
        std::map<std::int64_t, std::string> roleNames; // oid -> rolname
        // lower-case "table.column" -> the sequence behind an autoincrement key
        std::map<std::string, std::string> serialSequences;
        std::string user, database; // of the session the mirror last answered
    };

private:
    // The name a regclass (2205) or regnamespace (4089) OID is shown by; nothing otherwise.
    std::optional<std::string> regName(std::int32_t type, std::int64_t oid) const;
    void build(Backend& backend);
    void exec(const std::string& sql);
    // Throws the error `message` (SQLite's) stands for.
    [[noreturn]] void failed(const std::string& message);
    // Names the roles, the database and the owners as the session `who` connected.
    // pg_stat_activity holds the sessions of the calling session's server.
    void fillActivity();
    void applyIdentity(const SessionIdentity& who);

    sqlite3* db_ = nullptr;
    std::int64_t schemaVersion_ = 0;
    Details details_;
    SessionIdentity identity_; // the names the rows hold now
    std::map<std::string, std::map<std::string, PgType>> columnTypes_; // lower-case names
    std::map<std::string, std::vector<UserColumn>> userColumns_;       // lower-case names
    std::map<std::string, std::set<std::string>> referencedBy_;        // lower-case names
    std::mutex mutex_;
};

// The mirror of the database behind `backend`, built on first use and built again when the
// schema's version has changed since; throws quillhaven::Error when the schema cannot be
// read. The version is asked (one PRAGMA schema_version round trip) on every call, except
// with trustCount, for a statement's own translation and types: then only when the
// backend keeps no count of schema changes, when its count moved, or when the mirror was
// last found current more than ten seconds ago (so a change another program made is seen).
std::shared_ptr<CatalogMirror> catalogFor(Backend& backend, bool trustCount = false);
// Drops the mirror kept for the backend. A rollback puts the schema version back, so a
// later change may reach a version a mirror was already built for, with other contents.
void forgetCatalog(Backend& backend);

} // namespace quillhaven
