/*
 * Builds the backend for a serve target by its kind (a local file, a Fly.io app or an SSH host),
 * handing every kind the same 30-second statement timeout and the caller's read-only flag and pool
 * settings. For SSH it first settles the login user (the one in the target, else the local
 * account) and the credentials, in the order identity file, ssh-agent, environment password,
 * prompt. Nothing connects here; each failure to find a user or a credential is thrown as a
 * runtime_error whose text is meant for the person.
 */
#include "runtime/BackendFactory.h"

#include "backends/FlyBackend.h"
#include "backends/LocalBackend.h"
#include "backends/SSHBackend.h"
#include "support/Files.h"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quillhaven {
namespace {

// Seconds, passed unchanged to all three backend constructors; no caller can change it.
constexpr double statementTimeoutSeconds = 30;

// Looks up the passwd entry of the real uid first, then falls back to $USER, so a user missing
// from the password database still works when the environment names one.
std::string localUserName() {
    if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
    if (const char* user = std::getenv("USER")) return user;
    throw std::runtime_error("cannot tell the local user name; give one as ssh://USER@HOST/...");
}

std::string readFileBytes(const std::string& path) {
    auto bytes = files::readGiven(path);
    // An unreadable --identity file throws instead of moving on to the agent or a password, so a
    // key the person named never gets swapped silently for another method.
    if (!bytes) throw std::runtime_error("cannot read the identity file " + path);
    return *bytes;
}

// True only when SSH_AUTH_SOCK is set, non-empty and names an existing socket. A stale variable
// left over from a dead agent gives false, and the password routes are tried.
bool agentAvailable() {
    const char* sock = std::getenv("SSH_AUTH_SOCK");
    struct stat st {};
    return sock && *sock && ::stat(sock, &st) == 0 && S_ISSOCK(st.st_mode);
}

// --identity FILE, else the running ssh-agent, else a password (QUILLHAVEN_SSH_PASSWORD or
// the person asked). Nothing here touches the secret store.
SSHCredentials adHocCredentials(const ServeTarget& target, const std::string& user,
                                const std::string& identityFile,
                                const PasswordPrompt& askPassword) {
    if (!identityFile.empty()) return SSHCredentials::privateKey(readFileBytes(identityFile));
    if (agentAvailable()) return SSHCredentials::agent();
    if (const char* password = std::getenv("QUILLHAVEN_SSH_PASSWORD"))
        return SSHCredentials::password(password);
    // An empty askPassword counts as "nobody can answer", and so does a prompt that returns
    // nothing; either way control reaches the throw below.
    if (auto typed =
            askPassword ? askPassword(user + "@" + target.host + "'s password: ") : std::nullopt)
        return SSHCredentials::password(*typed);
    throw std::runtime_error("no credentials for " + target.describe() +
                             ": give --identity FILE, run an ssh-agent, or set "
                             "QUILLHAVEN_SSH_PASSWORD");
}

} // namespace

std::shared_ptr<Backend> makeBackend(const ServeTarget& target, bool readOnly,
                                     const std::string& identityFile,
                                     const PasswordPrompt& askPassword, ShellPoolSettings pool,
                                     const std::string& remoteSqlite) {
    switch (target.kind) {
    case ServeTarget::Kind::local:
        return std::make_shared<LocalBackend>(target.path, readOnly, statementTimeoutSeconds, pool);
    case ServeTarget::Kind::fly:
        return std::make_shared<FlyBackend>(target.app, target.path, statementTimeoutSeconds,
                                            readOnly, pool);
    case ServeTarget::Kind::ssh: {
        std::string user = target.user.empty() ? localUserName() : target.user;
        return std::make_shared<SSHBackend>(
            target.host, target.port, user,
            adHocCredentials(target, user, identityFile, askPassword), target.path,
            statementTimeoutSeconds, readOnly, pool, remoteSqlite);
    }
    }
    // Reached only if kind holds a value outside the three enumerators, since each case returns.
    throw std::logic_error("unknown target kind");
}

} // namespace quillhaven
