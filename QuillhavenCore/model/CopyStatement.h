#pragma once

#include "model/InterceptResult.h"

#include <optional>
#include <string>
#include <vector>

namespace quillhaven {

// A COPY statement as the session runs it: which rows go where and in which format. The
// translation layer reads it from PostgreSQL's grammar; the front end moves the data.
struct CopyStatement {
    enum class Format { text, csv, binary };

    std::string schema; // as written; empty when not given
    std::string table;  // empty for COPY (query)
    std::vector<std::string> columns;
    std::string query; // COPY (query) TO
    bool from = false; // FROM: rows come from the client
    // TO/FROM a server file or PROGRAM instead of STDOUT/STDIN.
    bool serverFile = false;
    bool program = false;

    Format format = Format::text;
    char delimiter = '\t';
    std::string null = "\\N";
    bool header = false;
    char quote = '"';
    char escape = '"';
    bool forceQuoteAll = false;
    std::vector<std::string> forceQuote;
    std::vector<std::string> forceNotNull;
    std::vector<std::string> forceNull;

    // An option PostgreSQL would refuse, with its SQLSTATE and message.
    std::optional<InterceptError> error;
};

} // namespace quillhaven
