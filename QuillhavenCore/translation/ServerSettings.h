#pragma once

#include "model/PgServerVersion.h"

#include <optional>
#include <string>
#include <string_view>

namespace quillhaven {

// The settings this server keeps its own way: what SHOW answers and what pg_settings holds for
// them. Every other setting reads as PostgreSQL 15's default. Names are PostgreSQL's own
// spelling (SHOW reads them without regard to case).
struct ServerSetting {
    std::string_view name;
    std::string_view value;
    bool shownByShowAll; // one of the rows SHOW ALL lists
};

inline constexpr ServerSetting serverSettings[] = {
    {"server_version", pgversion::serverVersion, true},
    {"server_version_num", pgversion::serverVersionNum, false},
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
    // The connected user's name (answered from the session).
    {"session_authorization", "", true},
    {"default_transaction_isolation", "read committed", true},
    // Read by pgjdbc before it lists foreign keys.
    {"max_index_keys", "32", false},
};

struct ShownValue {
    std::string name; // PostgreSQL's spelling, which SHOW names its column by
    std::string value;
};
// A setting as SHOW and current_setting() print it, found by any spelling of its name ("time
// zone" and "transaction isolation level" as SHOW reads them); nothing when PostgreSQL has no
// such setting.
// sessions: false for the server's own value, whatever the calling session set.
std::optional<ShownValue> shownSetting(std::string_view name, bool sessions = true);

} // namespace quillhaven
