#pragma once
// The load driver's client connections: one TLS connection per client, over which requests go
// one at a time, either as HTTP/1.1 with keep-alive (Beast) or as HTTP/2 negotiated by ALPN "h2"
// (libnghttp2, one stream per request). Both are blocking: each client runs on a thread of its
// own. Asio and nghttp2 stay behind this header, so the driver's other files do not pay for them.

#include <cstdint>
#include <memory>
#include <string>

namespace acme_load {

struct Reply {
    unsigned status = 0;
    std::string location;
    std::string nonce;
    std::string body;
};

struct Endpoint {
    std::string host;           // the name in the URL: TLS server name and Host / :authority
    std::uint16_t port = 443;
    std::string address;        // when set, connect here instead of resolving `host`
    std::string source;         // when set, bind the client socket to this IPv4 address first
    std::string trusted_pem;    // the certificates the server's TLS certificate must chain to
    bool http2 = false;
};

class Transport {
public:
    virtual ~Transport() = default;
    // One request and its whole answer. `method` is "GET", "HEAD" or "POST" (POST carries
    // `body` as application/jose+json). Throws on a connection or protocol failure.
    virtual Reply exchange(const std::string& method, const std::string& target, const std::string& body) = 0;
};

// Connects and completes the TLS handshake (and, for HTTP/2, checks that "h2" was agreed).
std::unique_ptr<Transport> connect(const Endpoint& endpoint);

}  // namespace acme_load
