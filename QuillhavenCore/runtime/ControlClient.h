#pragma once

#include "support/Error.h"
#include "support/FileDescriptor.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace quillhaven {

// Talking to the control socket failed (nobody listens, the owner went away mid-request).
class ControlClientError : public Error {
public:
    using Error::Error;
};

// One connection to the control socket of the process that owns the running connections.
// Requests and answers are described in ControlRequests.h.
class ControlClient {
public:
    // Nothing when no live process serves the socket.
    static std::optional<ControlClient> connect(const std::filesystem::path& socketPath);

    // Sends one request and waits for its answer; throws ControlClientError.
    nlohmann::json request(const nlohmann::json& request,
                           std::chrono::milliseconds timeout = std::chrono::seconds(90));

private:
    explicit ControlClient(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

} // namespace quillhaven
