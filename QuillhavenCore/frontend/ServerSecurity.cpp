/*
 * Checks whether a listen address is loopback, turns OpenSSL's error queue into text, and loads
 * the server certificate and key into a shared TLS context.
 */
#include "frontend/ServerSecurity.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>

namespace quillhaven {

bool isLoopbackAddress(const std::string& address) {
    if (address == "localhost") return true;
    in_addr v4{};
    // In host order the top byte is the first octet, so every 127.x.y.z address counts as
    // loopback.
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // In ::ffff:a.b.c.d, byte 12 holds a, the first IPv4 octet.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    // Host names other than "localhost" are not resolved and count as not loopback.
    return false;
}

std::string openSSLErrorText() {
    unsigned long code = ERR_get_error();
    unsigned long next;
    while ((next = ERR_get_error()) != 0) code = next; // the last one says most
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::shared_ptr<TlsContext> TlsContext::load(const std::string& certificatePath,
                                             const std::string& keyPath) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) throw std::runtime_error("TLS setup failed: " + openSSLErrorText());
    // Wrapping the context at once means each throw below frees it through the destructor.
    std::shared_ptr<TlsContext> holder(new TlsContext(context));
    // Clients offering only TLS 1.0 or 1.1 fail the handshake.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context, certificatePath.c_str()) != 1)
        throw std::runtime_error("Cannot read the TLS certificate " + certificatePath + ": " +
                                 openSSLErrorText());
    if (SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("Cannot read the TLS key " + keyPath + ": " + openSSLErrorText());
    if (SSL_CTX_check_private_key(context) != 1)
        throw std::runtime_error("The TLS key " + keyPath + " does not match the certificate " +
                                 certificatePath);
    return holder;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(context_);
}

} // namespace quillhaven
