#include <utility>  // before any Asio header

#include "acme/engine/validation/tls_alpn01.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "acme/engine/validation/tls_alpn_verifier.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "core/cert/subject_alt_names.hpp"

namespace drelm::acme::engine::validation {
namespace {

namespace asio = boost::asio;
namespace log = base::log;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "drelm_acme::server::processing";
constexpr std::uint16_t kPort = 443;

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

// "a.example:443", "192.0.2.1:443", "[2001:db8::1]:443".
std::string target_text(std::string_view domain, bool ipv6) {
    return ipv6 ? fmt::format("[{}]:{}", domain, kPort) : fmt::format("{}:{}", domain, kPort);
}

// Why `name` cannot be sent as a TLS server name (host name syntax: labels of letters, digits,
// hyphens and underscores, none empty, none longer than 63 bytes nor starting or ending with a
// hyphen, at most 253 bytes in all), or nothing when it can.
std::optional<std::string> server_name_fault(std::string_view name) {
    if (name.empty()) return std::string("empty name");
    if (name.size() > 253) return fmt::format("name of {} bytes, at most 253 allowed", name.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty()) return std::string("empty label");
        if (label.size() > 63) return fmt::format("label of {} bytes, at most 63 allowed", label.size());
        if (label.front() == '-' || label.back() == '-') return fmt::format("label {} starts or ends with a hyphen", label);
        for (char c : label) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_';
            if (!allowed) {
                const auto byte = static_cast<unsigned char>(c);
                return byte >= 0x21 && byte < 0x7f ? fmt::format("character '{}' not allowed", c)
                                                    : fmt::format("byte 0x{:02x} not allowed", byte);
            }
        }
        if (dot == std::string_view::npos) return std::nullopt;
        start = dot + 1;
    }
}

// The reverse-mapping name of an address (RFC 1034 section 3.5, RFC 3596 section 2.5), which
// RFC 8738 section 6 has the client send as the server name of an IP identifier.
std::string reverse_mapping_name(const core::cert::IpAddress& address) {
    std::string out;
    const base::Bytes& octets = address.octets();
    if (address.is_v4()) {
        for (auto it = octets.rbegin(); it != octets.rend(); ++it) out += fmt::format("{}.", *it);
        return out + "in-addr.arpa";
    }
    for (auto it = octets.rbegin(); it != octets.rend(); ++it) out += fmt::format("{:x}.{:x}.", *it & 0x0f, *it >> 4);
    return out + "ip6.arpa";
}

tcp::endpoint endpoint_of(const core::cert::IpAddress& address) {
    const base::Bytes& octets = address.octets();
    if (address.is_v4()) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy(octets.begin(), octets.end(), bytes.begin());
        return {asio::ip::address_v4(bytes), kPort};
    }
    asio::ip::address_v6::bytes_type bytes;
    std::copy(octets.begin(), octets.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), kPort};
}

// Calls `on_expiry` on the strand when `limit` has passed, unless disarmed (or destroyed) first.
// Everything here runs on one strand, so the expiry never interleaves with the validation's own
// steps, and a disarmed deadline never touches what `on_expiry` refers to.
class Deadline {
public:
    Deadline(const asio::any_io_executor& strand, std::chrono::milliseconds limit, std::function<void()> on_expiry)
        : state_(std::make_shared<State>(strand, std::move(on_expiry))) {
        state_->timer.expires_after(limit);
        state_->timer.async_wait([state = state_](const error_code& ec) {
            if (ec || !state->on_expiry) return;
            state->expired = true;
            std::exchange(state->on_expiry, nullptr)();
        });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { disarm(); }

    void disarm() {
        state_->on_expiry = nullptr;
        state_->timer.cancel();
    }
    bool expired() const { return state_->expired; }

private:
    struct State {
        State(const asio::any_io_executor& strand, std::function<void()> f) : timer(strand), on_expiry(std::move(f)) {}
        asio::steady_timer timer;
        std::function<void()> on_expiry;
        bool expired = false;
    };
    std::shared_ptr<State> state_;
};

struct Resolution {
    error_code error;
    std::vector<tcp::endpoint> endpoints;
};

// Resolves `host` for port 443 through the system resolver. getaddrinfo cannot be interrupted,
// so the deadline does not wait for it: when the time is up first, the validation goes on with
// a time-out and the lookup's late answer is dropped.
asio::awaitable<Resolution> resolve_within(std::string host, std::chrono::milliseconds limit) {
    struct Lookup {
        explicit Lookup(const asio::any_io_executor& strand) : resolver(strand), signal(strand) {}
        tcp::resolver resolver;
        asio::steady_timer signal;  // expires at the deadline, or is cancelled by the answer
        std::optional<Resolution> answer;
    };
    // Shared with the lookup's handler, which may come after this coroutine has gone. Both run
    // on the validation's strand.
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    lookup->signal.expires_after(limit);
    lookup->resolver.async_resolve(host, std::to_string(kPort),
                                   [lookup](const error_code& ec, const tcp::resolver::results_type& results) {
                                       Resolution answer{ec, {}};
                                       for (const auto& entry : results) answer.endpoints.push_back(entry.endpoint());
                                       lookup->answer = std::move(answer);
                                       lookup->signal.cancel();
                                   });
    error_code ignored;
    co_await lookup->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (lookup->answer) co_return std::move(*lookup->answer);
    lookup->resolver.cancel();
    co_return Resolution{asio::error::timed_out, {}};
}

std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// The handshake's error for the log: the library's text, with the reason the certificate was
// refused when it was, and a plain word for a peer that hung up.
std::string handshake_error_text(const error_code& ec, SSL* ssl) {
    std::string text;
    if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof)
        text = "unexpected end of file: the peer closed the connection during the handshake";
    else
        text = ec.message();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
    return text;
}

// The validation itself, on a strand of its own.
asio::awaitable<bool> run_validation(std::string key_authorization, std::string domain, TlsAlpnTimeLimits limits) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    const std::optional<core::cert::IpAddress> ip = core::cert::IpAddress::parse(domain);
    const std::string target = target_text(domain, ip && !ip->is_v4());

    log::info(kTarget, "TLS-ALPN-01 validation: connecting to {}", target);
    auto verifier = std::make_shared<const AcmeTlsAlpnVerifier>(
        AcmeTlsAlpnVerifier::for_key_authorization(key_authorization, domain));
    log::debug(kTarget, "Expected acmeIdentifier hash: {}", base::hex_encode(verifier->expected_hash));

    // A context of its own for this validation: OpenSSL's defaults (TLS 1.2 and 1.3, its cipher
    // suites and groups), no client certificate, and the verifier in place of path validation.
    asio::ssl::context context(asio::ssl::context::tls_client);
    if (auto installed = install_tls_alpn_verifier(context.native_handle(), std::move(verifier));
        !installed.has_value()) {
        log::error(kTarget, "TLS-ALPN-01 validation failed: TLS client set-up error: {}", installed.error());
        co_return false;
    }
    asio::ssl::stream<tcp::socket> stream(strand, context);
    tcp::socket& socket = stream.next_layer();

    // Connect: an address as it is, a name through the system resolver; addresses in order, the
    // last attempt's error when none accepts. One deadline covers the lookup and the attempts.
    const auto connect_started = Clock::now();
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    if (ip) {
        endpoints.push_back(endpoint_of(*ip));
    } else {
        Resolution resolved = co_await resolve_within(domain, limits.connect);
        ec = resolved.error;
        endpoints = std::move(resolved.endpoints);
        if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
    }
    if (!ec) {
        const auto left = limits.connect - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connect_started);
        Deadline deadline(strand, std::max(left, std::chrono::milliseconds(0)), [&socket] {
            error_code ignored;
            socket.close(ignored);
        });
        co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
        deadline.disarm();
        if (deadline.expired()) ec = asio::error::timed_out;
    }
    if (ec) {
        const std::string reason = ec == asio::error::timed_out
                                       ? fmt::format("connection timed out after {}", limit_text(limits.connect))
                                       : ec.message();
        log::warn(kTarget, "TLS-ALPN-01 validation failed: connection error to {}: {}", target, reason);
        co_return false;
    }

    // The server name: the DNS name itself, or the reverse-mapping name of an address.
    std::string server_name;
    if (ip) {
        server_name = reverse_mapping_name(*ip);
    } else if (auto fault = server_name_fault(domain)) {
        log::warn(kTarget, "TLS-ALPN-01 validation failed: invalid domain name {}: {}", domain, *fault);
        co_return false;
    } else {
        server_name = domain;
    }
    if (SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str()) != 1) {
        log::error(kTarget, "TLS-ALPN-01 validation failed: TLS client set-up error: {}", openssl_error_text());
        co_return false;
    }

    {
        Deadline deadline(strand, limits.handshake, [&socket] {
            error_code ignored;
            socket.close(ignored);
        });
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        deadline.disarm();
        if (deadline.expired()) {
            log::warn(kTarget, "TLS-ALPN-01 validation failed: TLS handshake error: timed out after {}",
                      limit_text(limits.handshake));
            co_return false;
        }
    }
    if (ec) {
        log::warn(kTarget, "TLS-ALPN-01 validation failed: TLS handshake error: {}",
                  handshake_error_text(ec, stream.native_handle()));
        ERR_clear_error();
        co_return false;
    }
    // A peer that does not know "acme-tls/1" may still complete the handshake, with no protocol
    // or another one; only a peer that agreed to speak it proves the challenge.
    if (auto fault = alpn_negotiation_fault(stream.native_handle())) {
        log::warn(kTarget, "TLS-ALPN-01 validation failed: TLS handshake error: {}", *fault);
        co_return false;
    }
    log::info(kTarget, "TLS-ALPN-01 validation succeeded for {}", domain);
    // No application data and no close_notify exchange: the connection has served its purpose.
    error_code ignored;
    socket.close(ignored);
    co_return true;
}

}  // namespace

asio::awaitable<bool> validate_tls_alpn01(Challenge challenge, std::string key_authorization, std::string domain,
                                          TlsAlpnTimeLimits limits) {
    (void)challenge;  // the proof depends on the key authorization and the identifier only
    // A strand of its own: the deadlines' timers close the socket, which must never happen while
    // a step of the validation runs on another thread of the caller's executor.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    try {
        co_return co_await asio::co_spawn(
            strand, run_validation(std::move(key_authorization), std::move(domain), limits), asio::use_awaitable);
    } catch (const std::exception& e) {
        // Only local faults throw here (no memory, no TLS context); the peer's faults are values.
        log::error(kTarget, "TLS-ALPN-01 validation failed: TLS client set-up error: {}", e.what());
    }
    co_return false;
}

}  // namespace drelm::acme::engine::validation
