#pragma once

#include "model/InterceptResult.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillhaven {

class Backend;

// PostgreSQL's error for a constraint SQLite reported as failed while running `sql` (the
// statement as the client wrote it, parameters inlined): its SQLSTATE and words, the
// constraint named as the catalog names it, the schema, table and column fields, and the
// DETAIL with the key or the failing row when the statement alone tells them exactly (left
// out rather than guessed otherwise). Nothing when `message` is no constraint failure or
// the constraint cannot be told. Reads the schema through `backend`; never throws.
std::optional<InterceptError> integrityError(const std::string& sql, std::string_view message,
                                             Backend& backend);

} // namespace quillhaven
