#pragma once

#include <string_view>

namespace quillhaven {

// The server's settings: what SHOW answers and what pg_settings holds, one list for both.
// Names are PostgreSQL's own spelling (SHOW reads them without regard to case).
struct ServerSetting {
    std::string_view name;
    std::string_view value;
    bool shownByShowAll; // one of the rows SHOW ALL lists
};

inline constexpr ServerSetting serverSettings[] = {
    {"server_version", "14.0", true},
    {"server_encoding", "UTF8", true},
    {"client_encoding", "UTF8", true},
    {"standard_conforming_strings", "on", true},
    {"integer_datetimes", "on", true},
    {"TimeZone", "UTC", true},
    {"DateStyle", "ISO, MDY", true},
    {"IntervalStyle", "postgres", true},
    {"max_identifier_length", "63", true},
    {"search_path", "\"$user\", public", true},
    {"transaction_isolation", "read committed", true},
    {"lc_collate", "en_US.UTF-8", true},
    {"lc_ctype", "en_US.UTF-8", true},
    {"is_superuser", "on", true},
    {"session_authorization", "sqlite", true},
    {"default_transaction_isolation", "read committed", true},
    // Read by pgjdbc before it lists foreign keys.
    {"max_index_keys", "32", false},
};

} // namespace quillhaven
