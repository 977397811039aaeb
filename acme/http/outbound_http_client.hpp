#pragma once
// The server's outbound HTTP client: requests the server itself sends (challenge fetches, calls
// to an external signer), on libcurl's multi interface driven by Asio, so that no thread waits on
// the network. Requests are coroutines on the caller's executor.
//
// Its defaults are fixed for safety: no proxy is ever used (the environment's proxy variables
// included), only http and https, no redirect is followed (the caller decides, see `is_redirect`),
// every request has a total deadline and a connect time-out, and a response body longer than the
// request's cap fails the request. No user agent is sent unless the request names one.
//
//   auto client = OutboundHttpClient::create(co_await boost::asio::this_coro::executor);
//   auto response = co_await client->send({.url = "http://192.0.2.1/health"});
//
// Dropping the client with requests in flight ends them with a Cancelled error; the io_context
// stopping or going away with requests in flight leaks nothing.

#include <utility>  // before any Asio header

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/kind_error.hpp"
#include "base/result.hpp"

namespace drelm::acme::http {

struct OutboundHttpErrorKinds {
    enum class Kind {
        Setup,           // the client or a transfer could not be set up
        InvalidRequest,  // bad URL, scheme, method or header
        Resolve,         // the host name did not resolve
        Connect,         // no connection (refused, unreachable, connect time-out)
        Tls,             // handshake or certificate verification failed
        Timeout,         // the total deadline passed
        Transfer,        // the connection broke, or the peer's answer was not HTTP
        BodyTooLarge,    // the body is longer than the request's cap
        Cancelled,       // the client was dropped while the request was in flight
    };
    static constexpr std::array<base::ErrorKindText, 9> kTexts{{
        {"Setup", "HTTP client setup failed: {}"},
        {"InvalidRequest", "Invalid request: {}"},
        {"Resolve", "Name resolution failed: {}"},
        {"Connect", "Connection failed: {}"},
        {"Tls", "TLS failure: {}"},
        {"Timeout", "Request timed out: {}"},
        {"Transfer", "Transfer failed: {}"},
        {"BodyTooLarge", "Response body too large: {}"},
        {"Cancelled", "Request cancelled"},
    }};
};

class OutboundHttpError : public base::KindError<OutboundHttpErrorKinds> {
public:
    OutboundHttpError(Kind kind, std::string detail, bool head_received = false)
        : KindError(kind, std::move(detail)), head_received_(head_received) {}

    // Whether the final response's status line and headers had arrived when the request failed:
    // a failure while the body was being read (a time-out, a broken connection, the cap).
    bool head_received() const noexcept { return head_received_; }

    bool operator==(const OutboundHttpError&) const = default;

private:
    bool head_received_ = false;
};

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

struct TlsSettings {
    bool verify = true;                  // check the peer's certificate chain and name
    std::optional<std::string> ca_file{};  // trust these roots (PEM) instead of the system's
    // Certificates (PEM) trusted as roots beside the ones in use (the system's or `ca_file`'s);
    // added to each connection's store, so the system roots stay. A text without a certificate
    // fails the request with a Setup error.
    std::optional<std::string> extra_roots_pem{};
};

// A request to send. Not an aggregate on purpose: g++ 12 copies an aggregate temporary that is
// brace-initialised inside a `co_await` expression into the coroutine frame byte by byte, which
// leaves its short strings pointing into dead storage. Build the request first, then send it.
struct OutboundRequest {
    explicit OutboundRequest(std::string url) : url(std::move(url)) {}

    std::string method = "GET";
    std::string url;  // http:// or https://
    // Sent after the client's own (Host, Accept); a header named here replaces the client's.
    std::vector<HttpHeader> headers{};
    std::string body{};  // sent when not empty, or always for POST and PUT
    // When not empty: connect only to these addresses, in order, on the URL's port, instead of
    // resolving the URL's host (the Host header, TLS name and certificate check keep the URL's
    // host). The next address is tried when a connection cannot be made.
    std::vector<boost::asio::ip::address> connect_addresses{};
    std::chrono::milliseconds timeout{30'000};         // the whole request, every address tried
    std::chrono::milliseconds connect_timeout{10'000};  // one connection, TLS handshake included
    std::size_t max_body_bytes = 1024 * 1024;
    TlsSettings tls{};
    std::optional<std::string> user_agent{};
};

struct OutboundResponse {
    int status = 0;
    std::string reason;                // the status line's reason phrase, as sent (may be empty)
    std::vector<HttpHeader> headers;   // the final response's, in the order received
    std::string body;

    // The first header of that name (ASCII letters compared without case).
    std::optional<std::string_view> header(std::string_view name) const;
};

// 301, 302, 303, 307 and 308: the redirects a client may follow by their Location header.
bool is_redirect(int status);

// A URL as the client reads it.
struct UrlParts {
    std::string url;     // the whole URL, normalised
    std::string scheme;  // lower case
    std::string host;    // an IPv6 address without its brackets
    std::uint16_t port = 0;  // as written, else the scheme's default (0 for a scheme without one)
};

// `reference` (a Location header's value, say) read against the absolute URL `base`: an absolute
// URL of any scheme, or one relative to `base`. Nothing when either does not parse.
std::optional<UrlParts> resolve_url_reference(std::string_view base, std::string_view reference);

class OutboundHttpClient {
public:
    // A client whose transfers run on `executor`'s execution context (one strand of it).
    static base::Result<OutboundHttpClient, OutboundHttpError> create(boost::asio::any_io_executor executor);

    OutboundHttpClient(OutboundHttpClient&&) noexcept;
    OutboundHttpClient& operator=(OutboundHttpClient&&) noexcept;
    ~OutboundHttpClient();

    // Sends the request and reads the whole response. Any number may be in flight at once.
    boost::asio::awaitable<base::Result<OutboundResponse, OutboundHttpError>> send(OutboundRequest request);

    class Impl;

private:
    explicit OutboundHttpClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace drelm::acme::http
