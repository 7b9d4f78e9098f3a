#pragma once

// One client through an outage of the server: connected before, it is told of the lost
// connection while the server is away (the listener still takes new clients), and the same
// client is served again once the server is back. Shared by `serve` and saved connections.

#include "OutageRelay.h"
#include "WireClient.h"

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

inline int loopbackConnect(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The messages answering one simple query, read with a bound that covers a connection
// attempt of the backend.
inline std::vector<std::string> ask(wire::Client& client, const std::string& sql) {
    client.send(wire::query(sql));
    std::vector<std::string> tokens;
    while (true) {
        auto header = client.read(5, 40'000);
        if (!header) break;
        auto payload = client.read(wire::get32(*header, 1) - 4, 5000);
        if (!payload) break;
        tokens.push_back(wire::token({(*header)[0], *payload}));
        if ((*header)[0] == 'Z') break;
    }
    return tokens;
}

// sql answers one row, `expected`. During the cut, `duringOutage` runs (to look at the
// state); the cut lasts at least `outage`.
inline void expectClientSurvivesOutage(unsigned short port, OutageRelay& relay,
                                       const std::string& sql, const std::string& expected,
                                       std::chrono::milliseconds outage,
                                       const std::function<void()>& duringOutage = {}) {
    wire::Client client(loopbackConnect(port));
    ASSERT_TRUE(client.startup());
    auto before = ask(client, sql);
    ASSERT_EQ(before.size(), 4u) << testing::PrintToString(before);
    EXPECT_EQ(before[before.size() - 3], expected);

    auto cutAt = std::chrono::steady_clock::now();
    relay.cut();
    auto during = ask(client, sql);
    ASSERT_FALSE(during.empty());
    // PostgreSQL's lost connection; the session itself goes on, ready for more.
    EXPECT_TRUE(during.front().starts_with("E ") && during.front().ends_with("[08006]"))
        << testing::PrintToString(during);
    EXPECT_EQ(during.back(), "Z");
    // New clients still reach the listener.
    int other = loopbackConnect(port);
    EXPECT_GE(other, 0);
    if (other >= 0) ::close(other);
    if (duringOutage) duringOutage();
    std::this_thread::sleep_until(cutAt + outage);
    relay.restore();

    // The same client, without connecting again, is served once the server answers.
    std::vector<std::string> after;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        after = ask(client, sql);
        if (after.size() >= 3 && after[after.size() - 3] == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(after.size() >= 3 ? after[after.size() - 3] : "", expected)
        << testing::PrintToString(after);
}

} // namespace testsupport
