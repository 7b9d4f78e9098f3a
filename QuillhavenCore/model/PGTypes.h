#pragma once

#include "model/PGTypeCatalog.h"

#include <cstdint>
#include <string_view>

namespace quillhaven {

// OIDs of the PostgreSQL types the system reports; call sites use these names.
namespace PGTypeOID {
inline constexpr std::int32_t boolean = 16; // "bool"
inline constexpr std::int32_t bytea = 17;
inline constexpr std::int32_t character = 18; // "char"
inline constexpr std::int32_t name = 19;
inline constexpr std::int32_t int8 = 20;
inline constexpr std::int32_t int2 = 21;
inline constexpr std::int32_t int4 = 23;
inline constexpr std::int32_t text = 25;
inline constexpr std::int32_t oid = 26;
inline constexpr std::int32_t json = 114;
inline constexpr std::int32_t float4 = 700;
inline constexpr std::int32_t float8 = 701;
inline constexpr std::int32_t bpchar = 1042;
inline constexpr std::int32_t varchar = 1043;
inline constexpr std::int32_t date = 1082;
inline constexpr std::int32_t time = 1083;
inline constexpr std::int32_t timestamp = 1114;
inline constexpr std::int32_t timestamptz = 1184;
inline constexpr std::int32_t numeric = 1700;
inline constexpr std::int32_t uuid = 2950;
inline constexpr std::int32_t jsonb = 3802;
} // namespace PGTypeOID

// One type as PostgreSQL's own catalog describes it (oid, name, len, array and the rest).
using PGType = pgcatalog::TypeRow;

// The types the system reports or accepts: result columns, parameters, psql's describe
// answers. Their rows are those of PostgreSQL's catalog, so no two tables can disagree.
inline constexpr std::int32_t reportedTypes[] = {
    PGTypeOID::boolean, PGTypeOID::bytea,     PGTypeOID::name,    PGTypeOID::int8,
    PGTypeOID::int2,    PGTypeOID::int4,      PGTypeOID::text,    PGTypeOID::oid,
    PGTypeOID::float4,  PGTypeOID::float8,    PGTypeOID::bpchar,  PGTypeOID::varchar,
    PGTypeOID::date,    PGTypeOID::timestamp, PGTypeOID::numeric, PGTypeOID::uuid,
    PGTypeOID::jsonb,
};

// The catalog's row for any built-in type; nullptr for an OID it does not hold.
constexpr const PGType* findCatalogType(std::int32_t oid) {
    for (const auto& type : pgcatalog::builtinTypes)
        if (type.oid == oid) return &type;
    return nullptr;
}

// The entry for `oid`; nullptr for a type the system never reports.
constexpr const PGType* findPGType(std::int32_t oid) {
    for (auto reported : reportedTypes)
        if (reported == oid) return findCatalogType(oid);
    return nullptr;
}

// typname of `oid`; a type the system never reports is shown as "text".
constexpr std::string_view pgTypeName(std::int32_t oid) {
    const PGType* type = findPGType(oid);
    return type ? type->name : "text";
}

} // namespace quillhaven
