#pragma once

#include "support/Error.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven {

// How the remote database is reached.
enum class ConnectionType { fly, ssh };

// Which secret an SSH connection authenticates with.
enum class SSHAuthMethod { password, key };

// The text values are the only external form of the two enumerations.
std::string_view toString(ConnectionType type);
std::string_view toString(SSHAuthMethod method);
std::optional<ConnectionType> connectionTypeFromString(std::string_view text);
std::optional<SSHAuthMethod> sshAuthMethodFromString(std::string_view text);

// The range and default of one per-connection setting; a value outside the range is never
// saved, and one read from elsewhere is brought into it when the connection starts.
struct SettingLimits {
    std::uint32_t min;
    std::uint32_t max;
    std::uint32_t defaultValue;

    std::uint32_t clamp(std::optional<std::uint32_t> value) const {
        std::uint32_t v = value.value_or(defaultValue);
        return v < min ? min : v > max ? max : v;
    }
};

// sqlite3 shells kept per connection.
inline constexpr SettingLimits poolSizeLimits{1, 16, 4};
// Seconds one statement may run on its shell.
inline constexpr SettingLimits statementTimeoutLimits{1, 86400, 30};
// Seconds a statement waits for another writer's lock.
inline constexpr SettingLimits busyTimeoutLimits{0, 3600, 5};
// Seconds a session may sit idle inside a transaction; 0: no limit. Short by default: a
// client that stops inside a transaction holds its locks, and an application writing to the
// same file waits for them (and fails after its own busy timeout).
inline constexpr SettingLimits idleInTransactionTimeoutLimits{0, 86400, 30};

// One saved connection. Secrets are never part of it: the secret store keeps them under
// accounts derived from `id`. A new connection takes a fresh uuid::make() as its id.
struct Connection {
    std::string id; // canonical upper-case 36-character UUID
    std::string name;
    ConnectionType type = ConnectionType::fly;
    std::string dbPath;
    std::uint16_t localPort = 0;
    std::optional<std::string> flyApp;
    std::optional<std::string> sshHostname;
    std::optional<std::uint16_t> sshPort; // absent: 22 when the connection starts
    std::optional<std::string> sshUsername;
    std::optional<SSHAuthMethod> sshAuthMethod;
    std::optional<std::string> sshKeyDisplayPath;
    bool readOnly = false;
    // For machines without a secret store: the private key is read from this file at each
    // start (never copied), or the running ssh-agent is asked. Both go with sshAuthMethod key.
    std::optional<std::string> sshIdentityFile;
    bool sshAgent = false; // written only when true
    // The sqlite3 to run on the server (absolute, or a name on its PATH); absent: the one
    // the account's login shell finds, else the one on the plain PATH.
    std::optional<std::string> sshRemoteSqlite;
    // Where the server listens: absent means the loopback (127.0.0.1 and ::1). Any other
    // address needs the listen password kept in the secret store.
    std::optional<std::string> listenAddress;
    // Both present: TLS is offered with this PEM certificate and key.
    std::optional<std::string> tlsCertificatePath;
    std::optional<std::string> tlsKeyPath;
    // Pool and timeouts; absent means the default of its limits above.
    std::optional<std::uint32_t> poolSize;
    std::optional<std::uint32_t> statementTimeoutSeconds;
    std::optional<std::uint32_t> busyTimeoutSeconds;
    std::optional<std::uint32_t> idleInTransactionTimeoutSeconds;

    // All fields; no ordering and no hash on purpose.
    bool operator==(const Connection&) const = default;

    // The JSON object form; optional fields are written only when present.
    nlohmann::json toJSON() const;
    // Throws ConnectionDecodingError naming the first key that is missing or wrong.
    static Connection fromJSON(const nlohmann::json& object);
};

// Reading a saved record or list failed; what() is "Invalid connection data: " + reason.
class ConnectionDecodingError : public Error {
public:
    explicit ConnectionDecodingError(const std::string& reason);
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// The saved list as UTF-8 JSON text: an array of connection objects in list order.
// Text that is not valid UTF-8 in a field is written with U+FFFD in its place, so one bad
// name never stops the whole list from being saved.
std::string encodeConnectionList(const std::vector<Connection>& connections);
// One bad record fails the whole list (ConnectionDecodingError).
std::vector<Connection> decodeConnectionList(std::string_view jsonText);

} // namespace quillhaven
