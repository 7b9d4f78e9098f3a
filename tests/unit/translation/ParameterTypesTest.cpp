/*
 * Checks that inferParameterTypes gives each $n placeholder the PostgreSQL type OID of the column
 * or operand it meets, using the shop tables from shopBackend. A placeholder's type can come from
 * a comparison, LIKE, IN, BETWEEN, an INSERT column list or table order, or a SET assignment. Any
 * placeholder that nothing types stays 0, as does every placeholder when the backend fails.
 */
#include "translation/ParameterTypes.h"

#include "TranslationTestSupport.h"

#include <gtest/gtest.h>

using namespace quillhaven;

TEST(ParameterTypes, FromTheColumnOrOperandEachParameterMeets) {
    auto backend = translationtest::shopBackend();
    using Types = std::vector<std::int32_t>;
    // Short names for the OIDs, so each expected vector reads as one list per statement.
    const std::int32_t i4 = PGTypeOID::int4, i8 = PGTypeOID::int8, f8 = PGTypeOID::float8,
                       t = PGTypeOID::text, b = PGTypeOID::boolean, ts = PGTypeOID::timestamp;
    struct Case {
        const char* sql;
        Types types;
    } cases[] = {
        {"SELECT * FROM orders WHERE id = $1", {i4}},
        {"SELECT * FROM orders WHERE $1 < total AND customer LIKE $2", {f8, t}},
        {"SELECT * FROM orders o JOIN order_items i ON i.order_id = o.id "
         "WHERE i.qty IN ($1, $2) AND o.placed BETWEEN $3 AND $4",
         {i8, i8, ts, ts}},
        {"INSERT INTO orders (customer, total) VALUES ($1, $2), ($3, $4)", {t, f8, t, f8}},
        {"INSERT INTO customers VALUES ($1, $2)", {t, b}},
        {"UPDATE order_items SET qty = $1, sku = $2 WHERE order_id = $3", {i8, t, i4}},
        {"DELETE FROM customers WHERE vip = $1", {b}},
        {"SELECT $1::int + $2", {0, i4}},
        // Nothing tells: left open.
        {"SELECT $1", {0}},
        {"SELECT * FROM orders WHERE nope = $1", {0}},
        {"SELECT * FROM missing WHERE id = $1", {0}},
        {"not sql at all $1", {0}},
    };
    // The expected vector's size is also the parameter count, so each case checks exactly one OID
    // per placeholder, in $n order.
    for (const auto& c : cases)
        EXPECT_EQ(inferParameterTypes(c.sql, c.types.size(), *backend), c.types) << c.sql;
}

// With a backend whose schema reads fail, the result still has one slot per parameter, and each
// slot is 0.
TEST(ParameterTypes, ABackendThatFailsLeavesEveryParameterOpen) {
    translationtest::FailingBackend failing;
    EXPECT_EQ(inferParameterTypes("SELECT * FROM orders WHERE id = $1", 1, failing),
              (std::vector<std::int32_t>{0}));
}
