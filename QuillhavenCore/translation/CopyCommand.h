#pragma once

#include "model/CopyStatement.h"

#include <optional>
#include <string>

namespace quillhaven {

// The COPY statement the text is, read by PostgreSQL's grammar (old and new option
// spellings alike); nothing when the text is not one COPY statement. Options PostgreSQL
// refuses come back as the statement's error.
std::optional<CopyStatement> readCopyStatement(const std::string& sql);

} // namespace quillhaven
