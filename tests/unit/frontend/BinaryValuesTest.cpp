/*
 * Checks BinaryValues::text, which turns a PostgreSQL binary value of a given type into the text
 * PostgreSQL prints for it, or nullopt when the bytes do not fit the type.
 */
#include "frontend/BinaryValues.h"

#include "model/PGTypes.h"

#include <gtest/gtest.h>

using namespace quillhaven;
using namespace std::string_literals;

namespace {

// be32, be64 and be16 write an integer most significant byte first, as the binary formats expect.
std::string be32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be64(std::uint64_t v) {
    return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v));
}
std::string be16(std::uint16_t v) {
    return {char(v >> 8), char(v)};
}
// An array's binary form: dimensions, no null bitmap flag needed, element type, bounds, items
// (nothing: NULL).
std::string array(std::int32_t elementType, std::vector<std::int32_t> sizes,
                  std::vector<std::optional<std::string>> items) {
    // The header holds the dimension count, a zero flags word and the element type. Then comes a
    // size and a lower bound of 1 for each dimension, then each item as a length followed by its
    // bytes, with 0xFFFFFFFF as the length for NULL.
    std::string out =
        be32(std::uint32_t(sizes.size())) + be32(0) + be32(std::uint32_t(elementType));
    for (auto size : sizes) out += be32(std::uint32_t(size)) + be32(1);
    for (const auto& item : items)
        out += item ? be32(std::uint32_t(item->size())) + *item : be32(0xFFFFFFFFu);
    return out;
}

} // namespace

// Dates count days and timestamps count microseconds from 2000-01-01, so -1 day prints as
// 1999-12-31. A numeric is a digit count, weight, sign word and scale, then base-10000 digits:
// weight 1 with 12 and 34 gives 12·10000+34 = 120034, and weight -1 with 500, a negative sign and
// scale 2 gives -0.05. An interval is microseconds, then days, then months, so 14 months prints as
// 1 year 2 mons.
TEST(BinaryValues, ReadsEachTypeAsPostgresPrintsIt) {
    struct Case {
        const char* what;
        std::int32_t type;
        std::string bytes;
        // nullopt means the bytes were refused, for example a date given eight bytes or an int4
        // item given only two.
        std::optional<std::string> text;
    } cases[] = {
        {"date", PGTypeOID::date, be32(8780), "2024-01-15"},
        {"date before 2000", PGTypeOID::date, be32(0xFFFFFFFFu), "1999-12-31"},
        {"date infinity", PGTypeOID::date, be32(0x7FFFFFFF), "infinity"},
        {"time", PGTypeOID::time, be64((10 * 3600 + 30 * 60) * 1000000ULL + 250000), "10:30:00.25"},
        {"timestamp", PGTypeOID::timestamp, be64(758629800500000ULL), "2024-01-15 10:30:00.5"},
        {"timestamptz in UTC", PGTypeOID::timestamptz, be64(758629800000000ULL),
         "2024-01-15 10:30:00+00"},
        {"interval", 1186, be64((4 * 3600 + 5 * 60 + 6) * 1000000ULL) + be32(3) + be32(14),
         "1 year 2 mons 3 days 04:05:06"},
        {"numeric with scale", PGTypeOID::numeric,
         be16(2) + be16(0) + be16(0) + be16(4) + be16(1234) + be16(5600), "1234.5600"},
        {"negative numeric below one", PGTypeOID::numeric,
         be16(1) + be16(0xFFFF) + be16(0x4000) + be16(2) + be16(500), "-0.05"},
        {"large numeric", PGTypeOID::numeric,
         be16(2) + be16(1) + be16(0) + be16(0) + be16(12) + be16(34), "120034"},
        {"uuid", PGTypeOID::uuid,
         "\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef"s,
         "12345678-9abc-def0-0123-456789abcdef"},
        {"jsonb", PGTypeOID::jsonb, "\x01{\"a\": 1}"s, "{\"a\": 1}"},
        {"oid", PGTypeOID::oid, be32(4000000000u), "4000000000"},
        {"int4 array with NULL", 1007, array(23, {3}, {be32(1), std::nullopt, be32(3)}),
         "{1,NULL,3}"},
        {"text array quoted", 1009, array(25, {2}, {"a,b"s, "say \"hi\""s}),
         "{\"a,b\",\"say \\\"hi\\\"\"}"},
        {"two dimensions", 1007, array(23, {2, 2}, {be32(1), be32(2), be32(3), be32(4)}),
         "{{1,2},{3,4}}"},
        {"empty array", 1007, be32(0) + be32(0) + be32(23), "{}"},
        {"wrong size", PGTypeOID::date, be64(1), std::nullopt},
        {"array item cut short", 1007, array(23, {1}, {"\x00\x01"s}), std::nullopt},
        {"jsonb of another version", PGTypeOID::jsonb, "\x02{}"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BinaryValues::text(c.bytes, c.type), c.text);
    }
}
