#pragma once

#include <cstdint>
#include <string_view>

namespace quillhaven {

// OIDs of the PostgreSQL types the system reports; call sites use these names.
namespace PGTypeOID {
inline constexpr std::int32_t boolean = 16; // "bool"
inline constexpr std::int32_t bytea = 17;
inline constexpr std::int32_t name = 19;
inline constexpr std::int32_t int8 = 20;
inline constexpr std::int32_t int2 = 21;
inline constexpr std::int32_t int4 = 23;
inline constexpr std::int32_t text = 25;
inline constexpr std::int32_t oid = 26;
inline constexpr std::int32_t float4 = 700;
inline constexpr std::int32_t float8 = 701;
inline constexpr std::int32_t bpchar = 1042;
inline constexpr std::int32_t varchar = 1043;
inline constexpr std::int32_t date = 1082;
inline constexpr std::int32_t timestamp = 1114;
inline constexpr std::int32_t numeric = 1700;
inline constexpr std::int32_t uuid = 2950;
inline constexpr std::int32_t jsonb = 3802;
} // namespace PGTypeOID

// One type as PostgreSQL's own catalog describes it.
struct PGType {
    std::int32_t oid;
    std::string_view name;     // typname
    std::int16_t size;         // typlen; -1 = variable length
    std::int32_t arrayOID;     // typarray
    std::string_view category; // typcategory
    bool listedInPgType;       // one of the rows a pg_type query is answered with
};

// Every type the system reports or accepts. Those not listed in pg_type answers appear only
// in psql's describe answers (`name`, `oid`) or as parameter types clients send.
inline constexpr PGType pgTypes[] = {
    {PGTypeOID::boolean, "bool", 1, 1000, "B", true},
    {PGTypeOID::bytea, "bytea", -1, 1001, "U", true},
    {PGTypeOID::name, "name", 64, 1003, "S", false},
    {PGTypeOID::int8, "int8", 8, 1016, "N", true},
    {PGTypeOID::int2, "int2", 2, 1005, "N", false},
    {PGTypeOID::int4, "int4", 4, 1007, "N", true},
    {PGTypeOID::text, "text", -1, 1009, "S", true},
    {PGTypeOID::oid, "oid", 4, 1028, "N", false},
    {PGTypeOID::float4, "float4", 4, 1021, "N", true},
    {PGTypeOID::float8, "float8", 8, 1022, "N", true},
    {PGTypeOID::bpchar, "bpchar", -1, 1014, "S", false},
    {PGTypeOID::varchar, "varchar", -1, 1015, "S", true},
    {PGTypeOID::date, "date", 4, 1182, "D", true},
    {PGTypeOID::timestamp, "timestamp", 8, 1115, "D", true},
    {PGTypeOID::numeric, "numeric", -1, 1231, "N", true},
    {PGTypeOID::uuid, "uuid", 16, 2951, "U", true},
    {PGTypeOID::jsonb, "jsonb", -1, 3807, "U", true},
};

// The entry for `oid`; nullptr for a type the system never reports.
constexpr const PGType* findPGType(std::int32_t oid) {
    for (const auto& type : pgTypes)
        if (type.oid == oid) return &type;
    return nullptr;
}

// typname of `oid`; a type the system never reports is shown as "text".
constexpr std::string_view pgTypeName(std::int32_t oid) {
    const PGType* type = findPGType(oid);
    return type ? type->name : "text";
}

} // namespace quillhaven
