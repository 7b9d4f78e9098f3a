/*
 * Serves one database to PostgreSQL clients through a ProxyServer. It builds the server's options
 * from ServeOptions, requires a password when listening beyond loopback, connects the backend,
 * starts the server, and then runs a signal-driven loop on the main thread. That loop checks the
 * backend every 10 seconds, reconnects it with growing delays while it is lost, and tries at once
 * when the WakeWatcher callback sends SIGUSR1. SIGINT or SIGTERM ends the loop, stops the server
 * and waits up to 5 seconds for sessions. The stop and wake signals are blocked before the backend
 * or server can start threads, so only the loop's sigtimedwait takes them.
 */
#include "ServeCommand.h"

#include "Terminal.h"
#include "frontend/ProxyServer.h"
#include "frontend/ServerSecurity.h"
#include "model/ResultLimits.h"
#include "model/SQLiteVersion.h"
#include "model/StatementHooks.h"
#include "runtime/BackendFactory.h"
#include "runtime/ReconnectBackoff.h"
#include "runtime/WakeWatcher.h"
#include "translation/TranslationHooks.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>

namespace quillhaven::cli {
namespace {

// Seconds between liveness checks while the backend is up; the loop uses it whenever no connection
// loss is pending.
constexpr int healthCheckSeconds = 10;

// Sent to the main loop when the machine wakes or its network comes up: a lost server is
// tried at once.
constexpr int wakeSignal = SIGUSR1;

// Blocks the stop signals (and the wake signal) in this thread and every thread it starts
// afterwards, so that only the main loop's sigtimedwait sees them.
sigset_t blockStopSignals() {
    // SIGUSR1 is blocked as well, so a wake is only ever seen by sigtimedwait and never gets its
    // default action, which would end the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, wakeSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

} // namespace

int runServe(const ServeOptions& options) {
    std::signal(SIGPIPE, SIG_IGN);

    ProxyServerOptions serverOptions;
    if (!options.listenAddress.empty()) serverOptions.listenAddresses = {options.listenAddress};
    serverOptions.tlsCertificatePath = options.tlsCertificate;
    serverOptions.tlsKeyPath = options.tlsKey;
    serverOptions.maxMessageSize = options.maxMessageSize;
    serverOptions.readTimeout = std::chrono::seconds(options.readTimeoutSeconds);
    serverOptions.maxClients = options.maxClients;
    serverOptions.idleInTransactionTimeout =
        std::chrono::seconds(options.idleInTransactionTimeoutSeconds);
    const bool loopback = options.listenAddress.empty() || isLoopbackAddress(options.listenAddress);
    if (const char* password = std::getenv("QUILLHAVEN_LISTEN_PASSWORD"); password && *password) {
        serverOptions.password = password;
    } else if (!loopback) {
        // Anyone who can reach the address could read and change the database.
        if (auto typed = promptPassword("Password clients must give to connect: "))
            if (!typed->empty()) serverOptions.password = *typed;
        // A prompt that returns nothing or an empty string leaves the password unset, so serving
        // on that address ends with usage exit 2 before anything connects.
        if (!serverOptions.password) {
            std::cerr << "quillhaven-cli: listening on " << options.listenAddress
                      << " needs a password: set QUILLHAVEN_LISTEN_PASSWORD or type one at the "
                         "prompt"
                      << std::endl;
            return 2;
        }
    }

    ResultLimits limits;
    // Megabytes become bytes by shifting 20 bits: 8 gives 8 << 20 = 8,388,608.
    limits.maxRowSize = options.maxRowSizeMB << 20;
    limits.memoryLimit = options.resultMemoryLimitMB << 20;
    ResultLimits::set(limits);

    // Blocked only after the option checks and before makeBackend and the server can start
    // threads, so those threads inherit the mask.
    sigset_t stopSignals = blockStopSignals();

    std::shared_ptr<Backend> backend;
    try {
        std::cout << "Connecting to " << options.target.describe()
                  << (options.readOnly ? " (read-only)" : "") << "..." << std::endl;
        backend =
            makeBackend(options.target, options.readOnly, options.identityFile, promptPassword,
                        {options.shells, options.busyTimeoutSeconds}, options.remoteSqlite);
        backend->connect();
        if (auto shell = backend->shellReport()) {
            std::cout << "Remote sqlite3: "
                      << (shell->version.empty() ? "(version unknown)" : shell->version) << " at "
                      << shell->sqlitePath << ", -safe " << (shell->safeMode ? "on" : "off")
                      << std::endl;
            for (const auto& warning : shell->warnings)
                std::cerr << "quillhaven-cli: warning: " << warning << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "quillhaven-cli: " << e.what() << std::endl;
        // A backend built before connect() or shellReport() threw is closed before exiting 1.
        if (backend) backend->close();
        return 1;
    }

    std::mutex statusMutex;
    std::string startError;
    // The status callback stores only error texts, under statusMutex. When start() throws for
    // another reason, that stored text is printed in place of the exception's message. An
    // invalid_argument instead means bad settings and exits 2.
    auto server = std::make_shared<ProxyServer>(
        options.port, backend, options.readOnly, nullptr,
        [&](const ProxyServerStatus& status) {
            if (status.kind == ProxyServerStatus::Kind::error) {
                std::lock_guard lock(statusMutex);
                startError = status.text;
            }
        },
        sqliteTranslationHooks(), serverOptions);
    try {
        server->start();
    } catch (const std::invalid_argument& e) {
        std::cerr << "quillhaven-cli: " << e.what() << std::endl;
        backend->close();
        return 2;
    } catch (const std::exception& e) {
        std::lock_guard lock(statusMutex);
        std::cerr << "quillhaven-cli: " << (startError.empty() ? e.what() : startError)
                  << std::endl;
        backend->close();
        return 1;
    }

    std::string where =
        loopback && options.listenAddress.empty() ? "127.0.0.1 and ::1" : options.listenAddress;
    std::string host = loopback ? "localhost" : options.listenAddress;
    if (host.find(':') != std::string::npos || host == "0.0.0.0") host = "localhost";
    std::cout << "Listening on port " << options.port << " (" << where << ")"
              << (serverOptions.password ? ", password required" : "")
              << (serverOptions.tlsCertificatePath.empty() ? "" : ", TLS offered") << ", serving "
              << options.target.describe() << (options.readOnly ? " read-only" : "") << "\n"
              << "Connect with: psql -h " << host << " -p " << options.port << " -U any -d any\n";
    // A version of 0 prints nothing. Anything below SQLiteVersion::safeMode gets the note that the
    // shell runs without -safe.
    if (int version = backend->shellVersion())
        std::cout << "sqlite3 " << SQLiteVersion::name(version)
                  << (version < SQLiteVersion::safeMode ? " (older than 3.37: runs without -safe)"
                                                        : "")
                  << "\n";
    std::cout << "Press Ctrl-C to stop." << std::endl;

    // While the server is away the listener and the clients stay; tries to reach it again
    // come quickly at first and then further apart.
    bool lost = false;
    ReconnectBackoff backoff;
    WakeWatcher wake([main = pthread_self()] { pthread_kill(main, wakeSignal); });
    for (;;) {
        // Example: not lost gives 10,000 ms, so wait is {10, 0}. A backoff delay of 1,500 ms gives
        // {1, 500,000,000}, split into seconds and nanoseconds.
        auto delay = lost ? backoff.next() : std::chrono::milliseconds(healthCheckSeconds * 1000);
        timespec wait{static_cast<time_t>(delay.count() / 1000),
                      static_cast<long>(delay.count() % 1000) * 1'000'000};
        int sig = sigtimedwait(&stopSignals, nullptr, &wait);
        if (sig == SIGINT || sig == SIGTERM) {
            std::cout << "\nStopping..." << std::endl;
            break;
        }
        // Woken: a lost server is tried now; a running one waits for its next check.
        if (sig == wakeSignal && !lost) continue;
        // Only a timeout (-1 with EAGAIN) or a wake while lost goes on to the check. Any other -1,
        // such as EINTR, restarts the wait without checking.
        if (sig != wakeSignal && (sig >= 0 || errno != EAGAIN)) continue;
        // A client's statement may have started the backend again already.
        if (backend->isAlive()) {
            if (lost) std::cerr << "quillhaven-cli: the server answers again; serving" << std::endl;
            lost = false;
            backoff.reset();
            continue;
        }
        // The loss is announced only on the first failure. While lost, each failed connect stays
        // silent and the next wait comes from backoff.next().
        if (!lost)
            std::cerr << "quillhaven-cli: the database session ended; starting it again"
                      << std::endl;
        try {
            backend->connect();
            std::cerr << (lost ? "quillhaven-cli: the server answers again; serving"
                               : "quillhaven-cli: database session started again")
                      << std::endl;
            lost = false;
            backoff.reset();
        } catch (const std::exception& e) {
            if (!lost)
                std::cerr << "quillhaven-cli: connection lost — " << e.what()
                          << "; clients stay connected, trying again until the server answers"
                          << std::endl;
            lost = true;
        }
    }
    server->stop(); // closes the backend too
    // Sessions end on their own threads; let them finish before the process tears down.
    server->waitForSessions(std::chrono::seconds(5));
    std::cout << "Stopped." << std::endl;
    return 0;
}

} // namespace quillhaven::cli
