/*
 * Turns saved connections into JSON objects and back with nlohmann::json, and maps the two
 * enumerations to and from their text names. fromJSON reads each key through small helpers (find,
 * require, readText, readPort, readOptionalCount, readEnum). Every helper reports a bad value
 * through fail, which throws ConnectionDecodingError with a reason shaped like "\"key\" problem".
 * decodeConnectionList parses the whole text, decodes records in array order and prefixes the
 * first failure with that record's 1-based position.
 */
#include "model/Connection.h"

#include "support/UUID.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace quillhaven {

using nlohmann::json;

// Any value other than ssh is written as "fly".
std::string_view toString(ConnectionType type) {
    return type == ConnectionType::ssh ? "ssh" : "fly";
}

std::string_view toString(SSHAuthMethod method) {
    return method == SSHAuthMethod::key ? "key" : "password";
}

// Matching is exact and case-sensitive. Unknown text gives nothing, and readEnum turns that into a
// failure that quotes the text.
std::optional<ConnectionType> connectionTypeFromString(std::string_view text) {
    if (text == "fly") return ConnectionType::fly;
    if (text == "ssh") return ConnectionType::ssh;
    return std::nullopt;
}

std::optional<SSHAuthMethod> sshAuthMethodFromString(std::string_view text) {
    if (text == "password") return SSHAuthMethod::password;
    if (text == "key") return SSHAuthMethod::key;
    return std::nullopt;
}

// what() carries the prefix, but reason() keeps the bare text. That lets decodeConnectionList wrap
// a record's reason without the prefix appearing twice.
ConnectionDecodingError::ConnectionDecodingError(const std::string& reason)
    : Error("Invalid connection data: " + reason), reason_(reason) {}

namespace {

std::string inQuotes(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

// Example: fail("name", "is missing") throws with reason "\"name\" is missing".
[[noreturn]] void fail(std::string_view key, std::string_view problem) {
    throw ConnectionDecodingError(inQuotes(key) + " " + std::string(problem));
}

// A key whose value is null counts as absent, as it does for every optional key.
const json* find(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// A key present with a null value is reported as missing, the same as an absent one.
const json& require(const json& object, const char* key) {
    const json* value = find(object, key);
    if (!value) fail(key, "is missing");
    return *value;
}

std::string readText(const json& value, const char* key) {
    if (!value.is_string()) fail(key, "is not a string");
    return value.get<std::string>();
}

// nlohmann stores non-negative integers as unsigned and negative ones as integer, so each branch
// checks the range before narrowing. 70000 and -1 fall through to failure, 5432.5 fails the floor
// test, and the string "5432" matches no branch.
std::uint16_t readPort(const json& value, const char* key) {
    constexpr const char* problem = "is not a whole number from 0 to 65535";
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= 65535) return static_cast<std::uint16_t>(n);
    } else if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    } else if (value.is_number_float()) {
        // 5432.0 is the same number as 5432 in JSON.
        double d = value.get<double>();
        if (d >= 0 && d <= 65535 && std::floor(d) == d) return static_cast<std::uint16_t>(d);
    }
    fail(key, problem);
}

// The same three branches as readPort, checked against the uint32 range. An absent or null key
// gives nothing rather than the limits' default; SettingLimits::clamp fills that in.
std::optional<std::uint32_t> readOptionalCount(const json& object, const char* key) {
    const json* value = find(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
    } else if (value->is_number_integer()) {
        auto n = value->get<std::int64_t>();
        if (n >= 0 && n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
    } else if (value->is_number_float()) {
        double d = value->get<double>();
        if (d >= 0 && d <= UINT32_MAX && std::floor(d) == d) return static_cast<std::uint32_t>(d);
    }
    fail(key, "is not a whole number from 0 to 4294967295");
}

// Parse returns an optional enum value. A string that names no member fails with the text quoted,
// e.g. "type" has the unknown value "ftp"; a non-string fails in readText first.
template <class Enum, class Parse> Enum readEnum(const json& value, const char* key, Parse parse) {
    std::string text = readText(value, key);
    if (auto parsed = parse(text)) return *parsed;
    fail(key, "has the unknown value " + inQuotes(text));
}

std::optional<std::string> readOptionalText(const json& object, const char* key) {
    if (const json* value = find(object, key)) return readText(*value, key);
    return std::nullopt;
}

} // namespace

// id is written in normalized form when it parses as a UUID and as stored otherwise. readOnly is
// always written, while sshAgent is written only when true.
json Connection::toJSON() const {
    json object = json::object();
    object["id"] = uuid::normalized(id).value_or(id);
    object["name"] = name;
    object["type"] = std::string(toString(type));
    object["dbPath"] = dbPath;
    object["localPort"] = localPort;
    if (flyApp) object["flyApp"] = *flyApp;
    if (sshHostname) object["sshHostname"] = *sshHostname;
    if (sshPort) object["sshPort"] = *sshPort;
    if (sshUsername) object["sshUsername"] = *sshUsername;
    if (sshAuthMethod) object["sshAuthMethod"] = std::string(toString(*sshAuthMethod));
    if (sshKeyDisplayPath) object["sshKeyDisplayPath"] = *sshKeyDisplayPath;
    object["readOnly"] = readOnly;
    if (sshIdentityFile) object["sshIdentityFile"] = *sshIdentityFile;
    if (sshAgent) object["sshAgent"] = true;
    if (sshRemoteSqlite) object["sshRemoteSqlite"] = *sshRemoteSqlite;
    if (listenAddress) object["listenAddress"] = *listenAddress;
    if (tlsCertificatePath) object["tlsCertificatePath"] = *tlsCertificatePath;
    if (tlsKeyPath) object["tlsKeyPath"] = *tlsKeyPath;
    if (poolSize) object["poolSize"] = *poolSize;
    if (statementTimeoutSeconds) object["statementTimeoutSeconds"] = *statementTimeoutSeconds;
    if (busyTimeoutSeconds) object["busyTimeoutSeconds"] = *busyTimeoutSeconds;
    if (idleInTransactionTimeoutSeconds)
        object["idleInTransactionTimeoutSeconds"] = *idleInTransactionTimeoutSeconds;
    return object;
}

// Keys are read in a fixed order and the first failure wins, so the reason names the
// same key whatever order the object's keys were written in.
Connection Connection::fromJSON(const json& object) {
    if (!object.is_object()) throw ConnectionDecodingError("a record is not a JSON object");
    Connection c;
    // A well-formed id is stored in the form uuid::normalized returns, so ids that differ only in
    // how they were written compare equal afterwards.
    std::string idText = readText(require(object, "id"), "id");
    auto id = uuid::normalized(idText);
    if (!id) fail("id", "is not a UUID");
    c.id = *id;
    c.name = readText(require(object, "name"), "name");
    c.dbPath = readText(require(object, "dbPath"), "dbPath");
    c.localPort = readPort(require(object, "localPort"), "localPort");
    // When type is absent or null, the default fly is kept.
    if (const json* type = find(object, "type"))
        c.type = readEnum<ConnectionType>(*type, "type", connectionTypeFromString);
    c.flyApp = readOptionalText(object, "flyApp");
    c.sshHostname = readOptionalText(object, "sshHostname");
    if (const json* port = find(object, "sshPort")) c.sshPort = readPort(*port, "sshPort");
    c.sshUsername = readOptionalText(object, "sshUsername");
    if (const json* method = find(object, "sshAuthMethod"))
        c.sshAuthMethod =
            readEnum<SSHAuthMethod>(*method, "sshAuthMethod", sshAuthMethodFromString);
    c.sshKeyDisplayPath = readOptionalText(object, "sshKeyDisplayPath");
    // A null readOnly counts as absent and leaves false. A string such as "true" is rejected
    // rather than converted.
    if (const json* readOnly = find(object, "readOnly")) {
        if (!readOnly->is_boolean()) fail("readOnly", "is not a boolean");
        c.readOnly = readOnly->get<bool>();
    }
    c.sshIdentityFile = readOptionalText(object, "sshIdentityFile");
    if (const json* agent = find(object, "sshAgent")) {
        if (!agent->is_boolean()) fail("sshAgent", "is not a boolean");
        c.sshAgent = agent->get<bool>();
    }
    // Older records name none: the server's own lookup.
    c.sshRemoteSqlite = readOptionalText(object, "sshRemoteSqlite");
    // Records saved before these keys existed read as loopback without TLS.
    c.listenAddress = readOptionalText(object, "listenAddress");
    c.tlsCertificatePath = readOptionalText(object, "tlsCertificatePath");
    c.tlsKeyPath = readOptionalText(object, "tlsKeyPath");
    // Older records have none of these and start with the defaults.
    c.poolSize = readOptionalCount(object, "poolSize");
    c.statementTimeoutSeconds = readOptionalCount(object, "statementTimeoutSeconds");
    c.busyTimeoutSeconds = readOptionalCount(object, "busyTimeoutSeconds");
    c.idleInTransactionTimeoutSeconds =
        readOptionalCount(object, "idleInTransactionTimeoutSeconds");
    return c;
}

std::string encodeConnectionList(const std::vector<Connection>& connections) {
    json array = json::array();
    for (const auto& c : connections) array.push_back(c.toJSON());
    return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<Connection> decodeConnectionList(std::string_view jsonText) {
    // With allow_exceptions false, bad JSON yields a discarded value instead of a parse exception,
    // so the caller only ever sees ConnectionDecodingError.
    json array = json::parse(jsonText, nullptr, false);
    if (array.is_discarded()) throw ConnectionDecodingError("the list is not valid JSON");
    if (!array.is_array()) throw ConnectionDecodingError("the list is not a JSON array");
    std::vector<Connection> connections;
    connections.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        try {
            connections.push_back(Connection::fromJSON(array[i]));
        } catch (const ConnectionDecodingError& e) {
            // The position is 1-based: a missing id in array[0] reads "record 1: \"id\" is
            // missing". Building from reason() keeps "Invalid connection data: " only once in the
            // outer what().
            throw ConnectionDecodingError("record " + std::to_string(i + 1) + ": " + e.reason());
        }
    }
    return connections;
}

} // namespace quillhaven
