/*
 * Answers session statements without running SQL on the backend: SET, RESET, SHOW, LISTEN,
 * UNLISTEN and NOTIFY, plus a SELECT of one call to pg_backend_pid, pg_cancel_backend,
 * pg_terminate_backend or pg_notify. check parses the text with PostgreSQL's grammar, takes only a
 * single statement and dispatches on its node kind. An empty optional means the statement is not
 * answered here. Every SET path ends in store, which checks the name, puts the value in canonical
 * form through canonicalValue, and records it in the current SessionContext. With no current
 * context, values are still checked but nothing is kept.
 */
#include "translation/SessionCommands.h"

#include "model/SessionContext.h"
#include "support/Logger.h"
#include "support/Text.h"
#include "translation/Answers.h"
#include "translation/PgParser.h"
#include "translation/ServerSettings.h"

#include <cctype>
#include <charconv>
#include <cstdint>

namespace quillhaven::SessionCommands {
namespace {

using namespace answers;
using nlohmann::json;

// An answer that carries only an error; no columns, no rows and no tag.
InterceptResult failure(std::string sqlState, std::string message) {
    InterceptResult answer;
    answer.error = InterceptError{std::move(sqlState), std::move(message)};
    return answer;
}

// An answer with no columns and no rows, only the command tag.
InterceptResult tagOnly(std::string tag) {
    return InterceptResult{{}, {}, std::move(tag)};
}

std::string lower(std::string_view s) {
    return text::toLowerASCII(std::string(s));
}

// Settings a client may not change: they describe the server.
bool isFixed(const std::string& key) {
    // store checks unknown names before this list, so a name here that shownSetting does not know
    // fails as unrecognized (42704) rather than unchangeable (55P02).
    static const char* fixed[] = {"server_version",
                                  "server_version_num",
                                  "server_encoding",
                                  "integer_datetimes",
                                  "max_identifier_length",
                                  "lc_collate",
                                  "lc_ctype",
                                  "in_hot_standby",
                                  "is_superuser",
                                  "max_index_keys",
                                  "block_size",
                                  "segment_size",
                                  "max_prepared_transactions",
                                  "max_connections",
                                  "port"};
    for (const char* name : fixed)
        if (key == name) return true;
    return false;
}

// Settings whose values canonicalValue reduces to "on" or "off".
bool isBoolean(const std::string& key) {
    for (const char* name :
         {"default_transaction_read_only", "transaction_read_only", "standard_conforming_strings",
          "default_transaction_deferrable", "transaction_deferrable", "escape_string_warning",
          "row_security", "check_function_bodies", "array_nulls", "jit", "synchronize_seqscans"})
        if (key == name) return true;
    return false;
}

// Settings whose values are durations, read and shown by millisecondsValue.
bool isMilliseconds(const std::string& key) {
    for (const char* name : {"statement_timeout", "idle_in_transaction_session_timeout",
                             "lock_timeout", "idle_session_timeout"})
        if (key == name) return true;
    return false;
}

// Compared after trimming and lower-casing: " TRUE" gives "on", "0" gives "off", and "2" gives
// nothing, which canonicalValue turns into error 22023.
std::optional<std::string> booleanValue(std::string_view value) {
    std::string v = lower(text::trimWhitespace(value));
    for (const char* yes : {"on", "true", "yes", "1", "t", "y"})
        if (v == yes) return "on";
    for (const char* no : {"off", "false", "no", "0", "f", "n"})
        if (v == no) return "off";
    return std::nullopt;
}

// A duration in milliseconds ("3000", "3s", "5 min"), shown in the largest unit that divides
// it as PostgreSQL does ("3s", "300ms", "1min").
std::optional<std::string> millisecondsValue(std::string_view value) {
    std::string v = lower(text::trimWhitespace(value));
    double number = 0;
    // The leading number is parsed, and whatever follows it is taken as the unit.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
    if (ec != std::errc() || number < 0) return std::nullopt;
    // The unit is trimmed, so "5 min" and "5min" both read as minutes; an empty unit means
    // milliseconds.
    std::string unit = text::trimWhitespace(std::string_view(end, v.data() + v.size() - end));
    static const std::pair<const char*, double> units[] = {
        {"", 1}, {"ms", 1}, {"s", 1000}, {"min", 60000}, {"h", 3600000}, {"d", 86400000}};
    double factor = 0;
    for (auto [name, f] : units)
        if (unit == name) factor = f;
    if (factor == 0) return std::nullopt;
    // Adding 0.5 rounds to the nearest millisecond ("1.5s" is 1500.5, then 1500). Totals above
    // 2^31-1 ms are rejected as invalid.
    double ms = number * factor + 0.5;
    if (ms > 2147483647.0) return std::nullopt;
    auto total = static_cast<std::int64_t>(ms);
    // Zero is shown bare, with no unit.
    if (total == 0) return "0";
    static const std::pair<const char*, std::int64_t> shown[] = {
        {"d", 86400000}, {"h", 3600000}, {"min", 60000}, {"s", 1000}};
    // The largest unit wins. 120000 ms is divisible by 60000 and shows as "2min". 90000 ms fails
    // at min but divides by 1000, giving "90s". 1500 ms matches no unit and stays "1500ms".
    for (auto [name, f] : shown)
        if (total % f == 0) return std::to_string(total / f) + name;
    return std::to_string(total) + "ms";
}

// "ISO, MDY" and its parts in any order and case; a part left out keeps its current value.
std::optional<std::string> dateStyleValue(std::string_view value) {
    // Starts from the DateStyle currently shown (the session's own value if it set one), so
    // "German" on top of "ISO, MDY" gives "German, MDY".
    std::string style = "ISO", order = "MDY";
    if (auto shown = shownSetting("DateStyle")) {
        auto comma = shown->value.find(',');
        if (comma != std::string::npos) {
            style = shown->value.substr(0, comma);
            order = text::trimWhitespace(shown->value.substr(comma + 1));
        }
    }
    std::string v = lower(value);
    // Words are split on commas and spaces, and the empty words between ", " are skipped. The
    // bound at <= v.size() lets the last word, which ends at the string's end, be read. "iso, dmy"
    // reads as "iso", "", "dmy".
    for (std::size_t at = 0; at <= v.size();) {
        std::size_t comma = v.find_first_of(", ", at);
        if (comma == std::string::npos) comma = v.size();
        std::string word = v.substr(at, comma - at);
        at = comma + 1;
        if (word.empty()) continue;
        if (word == "iso")
            style = "ISO";
        else if (word == "postgres")
            style = "Postgres";
        else if (word == "sql")
            style = "SQL";
        else if (word == "german")
            style = "German";
        else if (word == "dmy" || word == "euro" || word == "european")
            order = "DMY";
        else if (word == "mdy" || word == "us" || word == "noneuropean")
            order = "MDY";
        else if (word == "ymd")
            order = "YMD";
        else
            return std::nullopt;
    }
    return style + ", " + order;
}

// Only the four exact level names are accepted, in any case, and the lower-case form is stored.
std::optional<std::string> isolationValue(std::string_view value) {
    std::string v = lower(text::trimWhitespace(value));
    for (const char* level :
         {"serializable", "repeatable read", "read committed", "read uncommitted"})
        if (v == level) return v;
    return std::nullopt;
}

std::string invalidValue(std::string_view name, std::string_view value) {
    return "invalid value for parameter \"" + std::string(name) + "\": \"" + std::string(value) +
           "\"";
}

// One argument of SET as text: a string, a number, a boolean or an identifier.
std::optional<std::string> constantText(const json& node) {
    // Only A_Const arguments give text: strings and floats as written, integers in decimal, and
    // booleans as "on"/"off". Any other node gives nothing.
    if (!node.contains("A_Const")) return std::nullopt;
    const json& c = node["A_Const"];
    if (c.contains("sval")) return c["sval"].value("sval", std::string());
    if (c.contains("ival")) return std::to_string(c["ival"].value("ival", 0));
    if (c.contains("fval")) return c["fval"].value("fval", std::string("0"));
    if (c.contains("boolval")) return c["boolval"].value("boolval", false) ? "on" : "off";
    return std::nullopt;
}

// search_path's list as SHOW prints it: names that need quotes get them.
std::string pathElement(const std::string& name) {
    // A name with a comma or space, or one already in double quotes, is kept as given. Any other
    // name is quoted unless it is all lower-case letters, digits and underscores and does not
    // start with a digit. So $user becomes "$user", and MySchema becomes "MySchema" in quotes.
    if (name.find(',') != std::string::npos || name.find(' ') != std::string::npos ||
        (name.size() > 1 && name.front() == '"'))
        return name;
    bool plain =
        !name.empty() && (std::islower(static_cast<unsigned char>(name[0])) || name[0] == '_');
    for (char c : name)
        plain = plain && (std::islower(static_cast<unsigned char>(c)) ||
                          std::isdigit(static_cast<unsigned char>(c)) || c == '_');
    return plain ? name : "\"" + name + "\"";
}

// The name as the session's context and ParameterStatus spell it.
std::string displayName(const std::string& name) {
    // Built-in settings take PostgreSQL's spelling (timezone becomes TimeZone); custom names are
    // lower-cased.
    if (auto shown = shownSetting(name)) return shown->name;
    return lower(name);
}

// Checks run in a fixed order: unknown name (42704), then fixed setting (55P02), then invalid
// value (from canonicalValue). Startup values go to setStartup, and all others go to set together
// with the local flag.
std::optional<InterceptError> store(const std::string& rawName, const std::string& value,
                                    bool local, bool startup) {
    SessionContext* context = SessionContext::current();
    std::string key = lower(rawName);
    // Names with a dot are custom settings and pass the known-name check whatever they are.
    if (key == "time zone") key = "timezone";
    if (!shownSetting(key) && key.find('.') == std::string::npos)
        return InterceptError{"42704", "unrecognized configuration parameter \"" + key + "\""};
    if (isFixed(key)) return InterceptError{"55P02", "parameter \"" + key + "\" cannot be changed"};
    Canonical canonical = canonicalValue(key, value);
    if (canonical.error) return canonical.error;
    if (context) {
        if (startup)
            context->setStartup(displayName(key), canonical.value);
        else
            context->set(displayName(key), canonical.value, local);
    }
    return std::nullopt;
}

InterceptResult show(const std::string& rawName) {
    std::string name = lower(rawName);
    // SHOW ALL lists only the serverSettings rows marked shownByShowAll, with lower-cased names
    // and empty descriptions. Each of those names is found by shownSetting's own search of
    // serverSettings, so the dereference always has a value, and values the session changed are
    // shown.
    if (name == "all") {
        InterceptResult result{{column("name", PGTypeOID::text), column("setting", PGTypeOID::text),
                                column("description", PGTypeOID::text)},
                               {},
                               "SHOW"};
        for (const auto& setting : serverSettings)
            if (setting.shownByShowAll)
                result.rows.push_back({textCell(lower(setting.name)),
                                       textCell(shownSetting(setting.name)->value), textCell("")});
        return result;
    }
    std::optional<ShownValue> shown = shownSetting(name);
    // A dotted name that shownSetting did not resolve is looked up in the session; if it was never
    // set, the error is 42704, as in PostgreSQL.
    if (!shown && name.find('.') != std::string::npos) {
        // A custom setting: what the session set, else unknown as in PostgreSQL.
        if (auto* context = SessionContext::current())
            if (auto value = context->setting(name)) shown = ShownValue{name, *value};
        if (!shown)
            return failure("42704", "unrecognized configuration parameter \"" + name + "\"");
    }
    // Unknown plain names are also logged at debug level before the same 42704 error.
    if (!shown) {
        static const Logger logger("QueryInterceptor");
        logger.debug("Unknown SHOW parameter: %s", name);
        return failure("42704", "unrecognized configuration parameter \"" + name + "\"");
    }
    // One text column, named with PostgreSQL's spelling of the setting, and one row, tagged SHOW.
    return InterceptResult{
        {column(shown->name, PGTypeOID::text)}, {{textCell(shown->value)}}, "SHOW"};
}

std::optional<InterceptResult> variableSet(const json& stmt) {
    SessionContext* context = SessionContext::current();
    std::string kind = stmt.value("kind", std::string());
    std::string name = stmt.value("name", std::string());
    bool local = stmt.value("is_local", false);
    // SET LOCAL outside a transaction block changes nothing (PostgreSQL warns).
    bool inBlock = context && context->inTransactionBlock;
    // RESET ALL clears the session's values; without a context it still answers RESET.
    if (kind == "VAR_RESET_ALL") {
        if (context) context->resetAll();
        return tagOnly("RESET");
    }
    // RESET x and SET x TO DEFAULT do the same thing and differ only in their tag. Unknown plain
    // names fail; fixed settings are not checked on this path.
    if (kind == "VAR_RESET" || kind == "VAR_SET_DEFAULT") {
        std::string key = lower(name);
        if (!shownSetting(key) && key.find('.') == std::string::npos)
            return failure("42704", "unrecognized configuration parameter \"" + key + "\"");
        if (context) context->reset(displayName(key));
        return tagOnly(kind == "VAR_RESET" ? "RESET" : "SET");
    }
    // SET TRANSACTION is only allowed inside a block (25P01) and stores its modes as local values.
    // SET SESSION CHARACTERISTICS stores the default_ variants as session values. Options other
    // than the three modes, and options without a constant value, are ignored.
    if (kind == "VAR_SET_MULTI") {
        // SET TRANSACTION ... / SET SESSION CHARACTERISTICS AS TRANSACTION ...
        bool transaction = name == "TRANSACTION";
        if (transaction && !inBlock)
            return failure("25P01", "SET TRANSACTION can only be used in transaction blocks");
        for (const auto& item : stmt.value("args", json::array())) {
            if (!item.contains("DefElem")) continue;
            const json& def = item["DefElem"];
            std::string option = def.value("defname", std::string());
            auto value = def.contains("arg") ? constantText(def["arg"]) : std::nullopt;
            if (!value) continue;
            if (option == "transaction_isolation" || option == "transaction_read_only" ||
                option == "transaction_deferrable") {
                std::string target = transaction ? option : "default_" + option;
                if (auto error = store(target, *value, transaction, false))
                    return failure(error->sqlState, error->message);
            }
        }
        return tagOnly("SET");
    }
    // Other SET kinds are left for the backend.
    if (kind != "VAR_SET_VALUE") return std::nullopt;
    // SET LOCAL outside a block is answered with its tag, and nothing is stored.
    if (local && !inBlock) return tagOnly("SET");
    std::vector<std::string> values;
    for (const auto& arg : stmt.value("args", json::array()))
        if (auto value = constantText(arg)) values.push_back(*value);
    std::string key = lower(name);
    std::string value;
    for (std::size_t k = 0; k < values.size(); ++k)
        value += (k ? ", " : "") + (key == "search_path" ? pathElement(values[k]) : values[k]);
    if (auto error = store(key, value, local, false))
        return failure(error->sqlState, error->message);
    return tagOnly("SET");
}

// pg_notify's and NOTIFY's checks, then the notification is queued until commit.
std::optional<InterceptResult> queueNotify(const std::string& channel, const std::string& payload) {
    // Channel names must be 1 to 63 bytes and payloads under 8000 bytes. An empty result means the
    // notification was queued and the caller builds its own answer.
    if (channel.empty()) return failure("22023", "channel name cannot be empty");
    if (channel.size() >= 64) return failure("22023", "channel name too long");
    if (payload.size() >= 8000) return failure("22023", "payload string too long");
    if (auto* context = SessionContext::current()) context->notify(channel, payload);
    return std::nullopt;
}

// SELECT f(args) with one call of one of the session's functions and constant arguments.
std::optional<InterceptResult> sessionFunctionCall(const json& select) {
    // Only a SELECT with no FROM and no WHERE, whose single target is a function call, is
    // considered.
    if (select.contains("fromClause") || select.contains("whereClause") ||
        !select.contains("targetList") || select["targetList"].size() != 1)
        return std::nullopt;
    const json& target = select["targetList"][0]["ResTarget"];
    if (!target.contains("val") || !target["val"].contains("FuncCall")) return std::nullopt;
    const json& call = target["val"]["FuncCall"];
    std::string function;
    // Only the last part of the function name is kept, so pg_catalog.pg_notify matches pg_notify.
    for (const auto& part : call.value("funcname", json::array()))
        function = part.contains("String") ? part["String"].value("sval", std::string()) : function;
    function = lower(function);
    // The result column is named by the alias if there is one, else by the lower-cased function
    // name.
    std::string label = target.value("name", function);
    SessionContext* context = SessionContext::current();
    auto argument = [&](std::size_t k) -> std::optional<std::string> {
        const auto& args = call.value("args", json::array());
        if (k >= args.size()) return std::nullopt;
        const json& arg = args[k];
        // A cast constant such as '42'::int reads as its inner constant. A computed argument gives
        // nothing, and the call is left to the backend.
        if (arg.contains("TypeCast") && arg["TypeCast"].contains("arg"))
            return constantText(arg["TypeCast"]["arg"]);
        return constantText(arg);
    };
    // Recognises pg_backend_pid() written directly as the argument, so
    // pg_terminate_backend(pg_backend_pid()) targets this session's own process id.
    auto isBackendPidCall = [&](std::size_t k) {
        const auto& args = call.value("args", json::array());
        if (k >= args.size() || !args[k].contains("FuncCall")) return false;
        const auto& names = args[k]["FuncCall"].value("funcname", json::array());
        return !names.empty() && names.back().contains("String") &&
               lower(names.back()["String"].value("sval", std::string())) == "pg_backend_pid";
    };
    if (function == "pg_backend_pid" && call.value("args", json::array()).empty()) {
        if (!context) return std::nullopt;
        return InterceptResult{
            {column(label, PGTypeOID::int4)}, {{intCell(context->processId)}}, "SELECT 1"};
    }
    if (function == "pg_cancel_backend" || function == "pg_terminate_backend") {
        // Without a signal service in the session, the call is not intercepted.
        if (!context || !context->services.signal) return std::nullopt;
        std::optional<std::int64_t> pid;
        if (isBackendPidCall(0))
            pid = context->processId;
        else if (auto text = argument(0)) {
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
            // The whole text must be an integer: "12x" gives no pid, and the call falls through.
            if (ec == std::errc() && end == text->data() + text->size()) pid = n;
        }
        if (!pid) return std::nullopt;
        // Pids outside 1..2^31-1 answer false without any signal being sent. The second argument
        // chooses terminate over cancel.
        bool done = *pid > 0 && *pid <= INT32_MAX &&
                    context->services.signal(static_cast<std::int32_t>(*pid),
                                             function == "pg_terminate_backend");
        if (!done) {
            // PostgreSQL warns "PID n is not a PostgreSQL backend process" and answers false.
        }
        // The boolean is sent as the text "t" or "f" in a single row tagged SELECT 1.
        return InterceptResult{
            {column(label, PGTypeOID::boolean)}, {{textCell(done ? "t" : "f")}}, "SELECT 1"};
    }
    if (function == "pg_notify") {
        auto channel = argument(0);
        auto payload = argument(1);
        if (!channel) return std::nullopt;
        if (auto refused = queueNotify(*channel, payload.value_or(""))) return refused;
        // A missing payload counts as "". The result is a single void-typed (OID 2278) column
        // holding one empty cell.
        return InterceptResult{{column(label, 2278 /* void */)}, {{textCell("")}}, "SELECT 1"};
    }
    return std::nullopt;
}

} // namespace

// Chooses the rule by the lower-cased name and returns either the value in canonical form or an
// error. Names with no rule keep their value exactly as given.
Canonical canonicalValue(std::string_view rawName, std::string_view value) {
    std::string key = lower(rawName);
    auto refused = [&](std::string message) {
        return Canonical{{}, InterceptError{"22023", std::move(message)}};
    };
    if (isBoolean(key)) {
        if (auto v = booleanValue(value)) return {*v, std::nullopt};
        return refused("parameter \"" + key + "\" requires a Boolean value");
    }
    if (isMilliseconds(key)) {
        if (auto v = millisecondsValue(value)) return {*v, std::nullopt};
        return refused("invalid value for parameter \"" + key + "\": \"" + std::string(value) +
                       "\"");
    }
    if (key == "datestyle") {
        if (auto v = dateStyleValue(value)) return {*v, std::nullopt};
        return refused(invalidValue("DateStyle", value));
    }
    if (key == "default_transaction_isolation" || key == "transaction_isolation") {
        if (auto v = isolationValue(value)) return {*v, std::nullopt};
        return refused(invalidValue(key, value));
    }
    if (key == "client_encoding") {
        // Names are compared on their letters and digits alone, as PostgreSQL compares them
        // (asyncpg sends "'utf-8'").
        std::string v;
        // Only letters and digits are kept, upper-cased: 'utf-8' with its quotes becomes UTF8.
        for (char c : value)
            if (std::isalnum(static_cast<unsigned char>(c)))
                v += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (v == "UTF8" || v == "UNICODE") return {"UTF8", std::nullopt};
        // No conversion at all: the bytes go as they are (psql asks for it in the C locale).
        if (v == "SQLASCII") return {"SQL_ASCII", std::nullopt};
        // Every text this server holds and sends is UTF-8; converting is not offered.
        return {{},
                InterceptError{"0A000", "client_encoding \"" + std::string(value) +
                                            "\" is not supported: this server speaks UTF8 only"}};
    }
    if (key == "intervalstyle") {
        std::string v = lower(value);
        for (const char* style : {"postgres", "postgres_verbose", "sql_standard", "iso_8601"})
            if (v == style) return {v, std::nullopt};
        return refused(invalidValue("IntervalStyle", value));
    }
    // Only trimmed and any spelling of utc made "UTC"; other zone names are stored without being
    // checked.
    if (key == "timezone") {
        std::string v(text::trimWhitespace(value));
        if (lower(v) == "utc") v = "UTC";
        return {v, std::nullopt};
    }
    if (key == "application_name") {
        // PostgreSQL keeps printable ASCII only, at most 63 bytes.
        std::string v;
        // Each byte outside printable ASCII becomes '?', so a multibyte UTF-8 character turns into
        // several '?'. The result is then cut to 63 bytes.
        for (char c : value) v += (c >= 32 && c < 127) ? c : '?';
        if (v.size() > 63) v.resize(63);
        return {v, std::nullopt};
    }
    return {std::string(value), std::nullopt};
}

// Startup parameters pass the same name and value checks as SET and are stored as the session's
// startup values.
std::optional<InterceptError> applyStartupSetting(const std::string& name,
                                                  const std::string& value) {
    return store(name, value, false, true);
}

std::optional<InterceptResult> check(const std::string& sql) {
    auto parsed = pgparse::parse(sql);
    if (!parsed.ok()) return std::nullopt;
    auto statements = parsed.statements();
    // Several statements in one string are left to the backend.
    if (statements.size() != 1) return std::nullopt;
    std::string_view kind = pgparse::kindOf(*statements[0]);
    const json& body = pgparse::bodyOf(*statements[0]);
    SessionContext* context = SessionContext::current();
    if (kind == "VariableSetStmt") return variableSet(body);
    if (kind == "VariableShowStmt") return show(body.value("name", std::string()));
    if (kind == "ListenStmt") {
        if (context) context->listen(body.value("conditionname", std::string()));
        return tagOnly("LISTEN");
    }
    if (kind == "UnlistenStmt") {
        // UNLISTEN with no channel name stops listening on every channel ("*").
        if (context) context->unlisten(body.value("conditionname", std::string("*")));
        return tagOnly("UNLISTEN");
    }
    if (kind == "NotifyStmt") {
        // NOTIFY without a payload sends an empty one; a check failure is answered as an error and
        // nothing is queued.
        if (auto refused = queueNotify(body.value("conditionname", std::string()),
                                       body.value("payload", std::string())))
            return refused;
        return tagOnly("NOTIFY");
    }
    // Any other SELECT returns nothing from sessionFunctionCall and is left to the backend.
    if (kind == "SelectStmt") return sessionFunctionCall(body);
    return std::nullopt;
}

} // namespace quillhaven::SessionCommands
