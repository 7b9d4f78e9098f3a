/*
 * Speaks the PostgreSQL frontend/backend protocol by hand for tests. Free functions build frontend
 * messages as byte strings in network order; token() turns one backend message into a compact
 * string that tests compare. Client owns one socket: it sends whole strings, reads length-prefixed
 * messages with poll-bounded waits, and groups them up to ReadyForQuery, so a test asserts on
 * lists such as {"T[a]","D[1]","C SELECT 1","Z"}.
 */
#pragma once

// A raw PostgreSQL client for tests: writes frontend messages byte by byte and reads the
// backend's answers, each turned into a short readable token ("T[a,b]", "D[1,NULL]",
// "C SELECT 1", "Z", "E boom", ...). Every read is bounded in time.

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace wire {

// Big-endian, most significant byte first: put32(out, 8) appends 00 00 00 08.
inline void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
inline void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}
inline std::uint32_t get32(const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) |
           (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
inline std::uint16_t get16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>((std::uint8_t(b[at]) << 8) | std::uint8_t(b[at + 1]));
}

// The length counts itself and the payload but not the type byte: sync() is 'S' followed by 00 00
// 00 04.
inline std::string frame(char type, const std::string& payload) {
    std::string out(1, type);
    put32(out, static_cast<std::uint32_t>(payload.size() + 4));
    return out + payload;
}

// A startup message has no type byte; the default version is 3 << 16, protocol 3.0, and an extra
// NUL ends the parameter list.
inline std::string startupPacket(const std::map<std::string, std::string>& parameters,
                                 std::uint32_t version = 196608) {
    std::string body;
    put32(body, version);
    for (const auto& [k, v] : parameters) {
        body += k;
        body.push_back('\0');
        body += v;
        body.push_back('\0');
    }
    body.push_back('\0');
    std::string out;
    put32(out, static_cast<std::uint32_t>(body.size() + 4));
    return out + body;
}

// The length 8 covers both 32-bit fields.
inline std::string requestPacket(std::uint32_t code) {
    std::string out;
    put32(out, 8);
    put32(out, code);
    return out;
}

inline std::string query(const std::string& sql) {
    return frame('Q', sql + std::string(1, '\0'));
}

inline std::string parse(const std::string& sql, const std::string& name = "",
                         const std::vector<std::uint32_t>& types = {}) {
    std::string p = name + std::string(1, '\0') + sql + std::string(1, '\0');
    put16(p, static_cast<std::uint16_t>(types.size()));
    for (auto t : types) put32(p, t);
    return frame('P', p);
}

// Bind with text parameters (absent = NULL) or raw byte parameters.
inline std::string bind(const std::vector<std::optional<std::string>>& values,
                        const std::vector<std::uint16_t>& formats = {},
                        const std::string& statement = "", const std::string& portal = "",
                        const std::vector<std::uint16_t>& resultFormats = {}) {
    // The portal name comes before the statement name; a NULL value is sent as length 0xFFFFFFFF
    // with no bytes, and empty format lists mean text throughout.
    std::string p = portal + std::string(1, '\0') + statement + std::string(1, '\0');
    put16(p, static_cast<std::uint16_t>(formats.size()));
    for (auto f : formats) put16(p, f);
    put16(p, static_cast<std::uint16_t>(values.size()));
    for (const auto& v : values) {
        if (!v) {
            put32(p, 0xFFFFFFFFu);
            continue;
        }
        put32(p, static_cast<std::uint32_t>(v->size()));
        p += *v;
    }
    put16(p, static_cast<std::uint16_t>(resultFormats.size()));
    for (auto f : resultFormats) put16(p, f);
    return frame('B', p);
}

inline std::string describe(char what, const std::string& name = "") {
    return frame('D', std::string(1, what) + name + '\0');
}
// A maxRows of 0 asks for every row.
inline std::string execute(const std::string& portal = "", std::uint32_t maxRows = 0) {
    std::string p = portal + std::string(1, '\0');
    put32(p, maxRows);
    return frame('E', p);
}
inline std::string close(char what, const std::string& name = "") {
    return frame('C', std::string(1, what) + name + '\0');
}
inline std::string sync() {
    return frame('S', "");
}

struct Message {
    char type = 0;
    std::string payload;
};

// Readable token of one backend message.
inline std::string token(const Message& m) {
    const std::string& p = m.payload;
    switch (m.type) {
    case 'T': {
        std::string out = "T[";
        std::size_t at = 2;
        for (int i = 0; i < get16(p, 0); ++i) {
            std::size_t end = p.find('\0', at);
            out += (i ? "," : "") + p.substr(at, end - at);
            // After each NUL-terminated column name come 18 fixed bytes (table OID 4, column
            // number 2, type OID 4, type size 2, type modifier 4, format 2), skipped here.
            at = end + 1 + 18;
        }
        return out + "]";
    }
    case 'D': {
        std::string out = "D[";
        std::size_t at = 2;
        for (int i = 0; i < get16(p, 0); ++i) {
            // Each value is a 32-bit length then its bytes, with 0xFFFFFFFF marking NULL.
            std::uint32_t len = get32(p, at);
            at += 4;
            out += i ? "," : "";
            if (len == 0xFFFFFFFFu) {
                out += "NULL";
                continue;
            }
            out += p.substr(at, len);
            at += len;
        }
        return out + "]";
    }
    case 'C':
        // Drops the command tag's trailing NUL.
        return "C " + p.substr(0, p.size() - 1);
    case 'E': {
        // Fields: S, V, M, C. Shows the message, and the SQLSTATE when it is not 42000.
        std::string message, state;
        // Each field is a code byte then a NUL-terminated string, and a lone NUL ends the list;
        // fields other than M and C are skipped.
        for (std::size_t at = 0; at < p.size() && p[at];) {
            char code = p[at];
            std::size_t end = p.find('\0', at + 1);
            if (code == 'M') message = p.substr(at + 1, end - at - 1);
            if (code == 'C') state = p.substr(at + 1, end - at - 1);
            at = end + 1;
        }
        return "E " + message + (state == "42000" ? "" : " [" + state + "]");
    }
    case 'Z':
        // The payload is the transaction status byte, so idle gives "Z" and the others give "ZT"
        // or "ZE".
        return p == "I" ? "Z" : "Z" + p;
    case 't': { // the parameter type OIDs
        std::string out = "t[";
        for (int i = 0; i < get16(p, 0); ++i)
            out += (i ? "," : "") + std::to_string(get32(p, 2 + 4 * i));
        return out + "]";
    }
    default:
        // Any other message shows its type and payload size, for example "S+20" for 20 payload
        // bytes.
        return std::string(1, m.type) + (p.empty() ? "" : "+" + std::to_string(p.size()));
    }
}

class Client {
public:
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    // Setting fd_ to -1 makes a second close, including the destructor's, do nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // Exactly n bytes, or nothing when the peer closed first or the time ran out.
    std::optional<std::string> read(std::size_t n, int timeoutMs = 5000) {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout applies to each wait, not to the whole read, so a peer trickling bytes
            // can stretch it.
            if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
            char buffer[65536];
            // Capped at what is still missing, so it never consumes bytes of the next message.
            ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return std::nullopt;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }

    std::optional<Message> readMessage() {
        auto header = read(5);
        if (!header) return std::nullopt;
        Message m{(*header)[0], {}};
        // The header's length includes its own four bytes, so the payload is four fewer.
        auto payload = read(get32(*header, 1) - 4);
        if (!payload) return std::nullopt;
        m.payload = *payload;
        return m;
    }

    // Tokens of the messages up to and including the next ReadyForQuery.
    std::vector<std::string> untilReady() {
        std::vector<std::string> tokens;
        while (auto m = readMessage()) {
            tokens.push_back(token(*m));
            // A failed read also ends the loop, leaving no "Z" at the end.
            if (m->type == 'Z') break;
        }
        return tokens;
    }

    // Tokens of the next n messages.
    std::vector<std::string> next(std::size_t n) {
        std::vector<std::string> tokens;
        for (std::size_t i = 0; i < n; ++i) {
            auto m = readMessage();
            if (!m) break;
            tokens.push_back(token(*m));
        }
        return tokens;
    }

    // Sends the startup packet and reads the full answer; true when it ended in
    // ReadyForQuery.
    bool startup(const std::map<std::string, std::string>& parameters = {{"user", "tester"}}) {
        send(startupPacket(parameters));
        auto tokens = untilReady();
        // Only an idle ReadyForQuery gives the token "Z"; "ZT" or "ZE" counts as failure.
        return !tokens.empty() && tokens.back() == "Z";
    }

    // True when the peer closes the connection (within the time) without sending more:
    // end of stream, or a reset when it closed with bytes of ours still unread.
    bool closedByPeer(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        // Zero is end of stream and negative an error such as a reset; if a byte arrives instead,
        // it is consumed and the result is false.
        return ::recv(fd_, &c, 1, 0) <= 0;
    }

private:
    int fd_;
};

} // namespace wire
