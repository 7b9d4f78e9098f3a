/*
 * Converts ConnectionStatus to and from its lower-case text and implements the setters of
 * ConnectionState. Each setter stores its value and then emits changed with the matching Property,
 * with no equality check, so a caller that wants to stay quiet on an unchanged value must compare
 * first.
 */
#include "runtime/ConnectionState.h"

namespace quillhaven {

// The return after the switch covers a value outside the five enumerators, such as one cast from
// an integer, which reads as "stopped".
std::string_view toString(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::stopped:
        return "stopped";
    case ConnectionStatus::connecting:
        return "connecting";
    case ConnectionStatus::connected:
        return "connected";
    case ConnectionStatus::reconnecting:
        return "reconnecting";
    case ConnectionStatus::error:
        return "error";
    }
    return "stopped";
}

// Works as the inverse of toString by trying each enumerator in turn. Text that matches none,
// including a different case such as "Connected", gives nullopt.
std::optional<ConnectionStatus> connectionStatusFromString(std::string_view text) {
    for (auto s :
         {ConnectionStatus::stopped, ConnectionStatus::connecting, ConnectionStatus::connected,
          ConnectionStatus::reconnecting, ConnectionStatus::error})
        if (toString(s) == text) return s;
    return std::nullopt;
}

void ConnectionState::setStatus(ConnectionStatus status) {
    // The value is stored before the emit, so an observer that reads status() from its handler
    // already sees the new value.
    status_ = status;
    changed_.emit(Property::status);
}

void ConnectionState::setErrorMessage(std::optional<std::string> message) {
    errorMessage_ = std::move(message);
    changed_.emit(Property::errorMessage);
}

void ConnectionState::setConnectedClients(std::int64_t count) {
    connectedClients_ = count;
    changed_.emit(Property::connectedClients);
}

void ConnectionState::setQueryCount(std::int64_t count) {
    queryCount_ = count;
    changed_.emit(Property::queryCount);
}

void ConnectionState::setWriteHeldSince(std::optional<TimePoint> since) {
    writeHeldSince_ = since;
    changed_.emit(Property::writeHeldSince);
}

void ConnectionState::setShellVersion(int version) {
    shellVersion_ = version;
    changed_.emit(Property::shellVersion);
}

void ConnectionState::setRemoteShell(std::optional<ShellReport> report) {
    remoteShell_ = std::move(report);
    changed_.emit(Property::remoteShell);
}

} // namespace quillhaven
