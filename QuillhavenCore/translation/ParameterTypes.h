#pragma once

#include "model/Backend.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillhaven {

// The types PostgreSQL gives a statement's untyped parameters from where they stand: the
// declared type of the column a parameter is compared with (`WHERE id = $1`, `id IN ($1,
// $2)`, `BETWEEN`), assigned to (`SET col = $1`) or inserted into (`INSERT ... VALUES
// ($1)`), or the type of the other operand of an operator (`$1::int + $2`). One OID per
// parameter up to `count`, 0 where nothing tells. Never throws.
std::vector<std::int32_t> inferParameterTypes(const std::string& sql, std::size_t count,
                                              Backend& backend);

} // namespace quillhaven
