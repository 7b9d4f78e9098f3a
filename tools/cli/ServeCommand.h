#pragma once

#include "runtime/ServeTarget.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillhaven::cli {

struct ServeOptions {
    ServeTarget target;
    std::uint16_t port = 5432;
    bool readOnly = false;
    std::string identityFile;  // ssh: private key file
    std::string remoteSqlite;  // ssh: the sqlite3 to run on the server; empty: looked up
    std::string listenAddress; // empty: 127.0.0.1 and ::1
    std::string tlsCertificate;
    std::string tlsKey;
    std::uint32_t maxMessageSize = 64u << 20;
    unsigned readTimeoutSeconds = 60;
    std::size_t maxClients = 64;
    std::size_t shells = 0; // 0: as many as suit the target
    double busyTimeoutSeconds = 5;
    unsigned idleInTransactionTimeoutSeconds = 30; // 0: no limit
    std::size_t maxRowSizeMB = 256;
    std::size_t resultMemoryLimitMB = 1024;
};

// Runs `serve` in the foreground until SIGINT or SIGTERM. Returns the exit code:
// 0 after a clean stop, 1 when the start fails, 2 when the options
// are unsafe (another interface without a password).
int runServe(const ServeOptions& options);

} // namespace quillhaven::cli
