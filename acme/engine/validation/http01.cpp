/*
 * Checks an HTTP-01 challenge: it looks up the identifier, fetches the well-known URL over plain
 * HTTP from the addresses found, and compares the body with the expected key authorization.
 * validate_http01 builds one resolver and uses it for the first lookup; fetch_following_redirects
 * uses the same one for redirect targets and gives the client the addresses to connect to. The
 * fetch returns a variant, and its alternative decides which failure is logged. The failures
 * handled here end in a log line and the result false.
 */
#include "acme/engine/validation/http01.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "acme/engine/unicode_text.hpp"
#include "base/utf8_text.hpp"
#include "acme/engine/validation/dns_resolver.hpp"
#include "acme/http/http_message.hpp"
#include "acme/http/outbound_http_client.hpp"
#include "base/log.hpp"

namespace drelm::acme::engine::validation {

namespace asio = boost::asio;
namespace log = base::log;
using http::OutboundHttpError;
using http::OutboundResponse;
using Addresses = base::Result<std::vector<asio::ip::address>, DnsError>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "drelm_acme::server::processing";
constexpr std::chrono::milliseconds kDeadline{10'000};  // connection, redirects, headers and body
constexpr std::chrono::milliseconds kConnectTimeout{5'000};  // one address, so a second can be tried
// Counts redirects that are followed, so one validation sends at most four requests.
constexpr int kMaxRedirects = 3;

// The first `bytes` bytes of UTF-8 text, shortened to the last character boundary within them.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // The early return leaves text longer than `bytes`, so text[end] is a valid index. Bytes of
    // the form 10xxxxxx continue a character, and the cut moves back past them: "aé" is three
    // bytes, a cut at 2 would land inside é, and the result is "a".
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The identifier as the host of a URL: an IPv6 address in square brackets (RFC 3986 section
// 3.2.2), anything else as it is.
std::string url_host(std::string_view domain) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(domain), ec);
    if (!ec && address.is_v6()) return "[" + std::string(domain) + "]";
    return std::string(domain);
}

// "404 Not Found": the code with its standard name, or with the peer's reason phrase for a code
// that has none.
std::string status_text(const OutboundResponse& response) {
    // The range is checked before the cast because narrowing wraps: 65736 would turn into 200 and
    // be shown with the name of that status.
    std::string_view reason = response.status >= 0 && response.status <= 0xffff
                                  ? http::reason_phrase(static_cast<std::uint16_t>(response.status))
                                  : std::string_view();
    // Needs to be a named string, since `reason` may point into it until the text is formatted.
    // The peer's bytes need not be UTF-8, hence the lossy conversion.
    const std::string received = base::utf8_lossy(base::as_bytes(response.reason));
    if (reason.empty()) reason = received;
    if (reason.empty()) return std::to_string(response.status);
    return fmt::format("{} {}", response.status, reason);
}

// The lookup of a redirect target, or nothing when the deadline passes first. A lookup still
// running then finishes on its own (it holds the resolver) and its answer is dropped.
asio::awaitable<std::optional<Addresses>> lookup_before(std::shared_ptr<DnsResolver> resolver, std::string host,
                                                        Clock::time_point deadline) {
    const auto executor = co_await asio::this_coro::executor;
    auto token = asio::use_awaitable;
    // Wraps the callback-style race below as something to co_await. The handler resumes this
    // coroutine and may be called only once, which is what Race takes care of.
    co_return co_await asio::async_initiate<decltype(token), void(std::optional<Addresses>)>(
        [&](auto handler) {
            using Handler = decltype(handler);
            // Whichever comes first, the answer or the deadline, takes the handler.
            struct Race {
                explicit Race(const asio::any_io_executor& executor) : timer(executor) {}
                // The timer and the lookup both end here, possibly on different threads. The first
                // caller moves the handler out under the lock; a later one finds it empty and its
                // value is dropped.
                void complete(std::optional<Addresses> value) {
                    std::optional<Handler> taken;
                    {
                        std::lock_guard lock(mutex);
                        if (handler) taken.emplace(std::move(*handler));
                        // Moving from the content leaves the optional engaged, so without this
                        // reset a second caller would take an empty handler.
                        handler.reset();
                    }
                    if (!taken) return;
                    // Read before the handler is moved into the lambda below.
                    const auto handler_executor = asio::get_associated_executor(*taken);
                    // Posting resumes the coroutine on its own executor, after the lock is
                    // released and outside the timer's or the lookup's own call stack.
                    asio::post(handler_executor, [h = std::move(*taken), v = std::move(value)]() mutable { h(std::move(v)); });
                }
                std::mutex mutex;
                std::optional<Handler> handler;
                asio::steady_timer timer;
            };
            // Shared by the timer callback and the lookup coroutine, so it lives until the later
            // of the two has finished.
            auto race = std::make_shared<Race>(executor);
            // The handler has to be in place before either contender starts. With a deadline
            // already past, the timer fires at once and the result is empty.
            race->handler.emplace(std::move(handler));
            race->timer.expires_at(deadline);
            race->timer.async_wait([race](boost::system::error_code) { race->complete(std::nullopt); });
            asio::co_spawn(
                executor,
                [race, resolver, host]() -> asio::awaitable<void> {
                    auto answer = co_await resolver->lookup_addresses(host);
                    race->complete(std::move(answer));
                    // Has to follow complete(): cancelling also runs the timer callback, and in
                    // the reverse order that callback could win the race and report a time-out
                    // although the answer was there.
                    race->timer.cancel();
                },
                asio::detached);
        },
        token);
}

// How the fetch of the challenge URL ended: a final response, or the text of a failure before
// the response head (a connection error) or while reading the body.
struct ConnectionFailure {
    std::string text;
};
// Has the same content as ConnectionFailure, but as a type of its own it lets the variant tell
// which of the two happened.
struct BodyFailure {
    std::string text;
};
using Fetched = std::variant<OutboundResponse, ConnectionFailure, BodyFailure>;

// Built through the client's error type, so that a deadline noticed here reads like one the client
// reports. With 10,000 ms the text says "the 10-second deadline passed", followed by `what`.
std::string timeout_text(std::string_view what) {
    return OutboundHttpError(OutboundHttpError::Kind::Timeout,
                             fmt::format("the {}-second deadline passed {}", kDeadline.count() / 1000, what))
        .to_string();
}

// GET of the URL at the addresses the validation resolver gave, redirects followed (each target
// looked up again through the same resolver), all within one deadline.
asio::awaitable<Fetched> fetch_following_redirects(http::OutboundHttpClient& client, std::shared_ptr<DnsResolver> resolver,
                                                   std::string url, std::vector<asio::ip::address> addresses) {
    // Fixed once before the loop, so redirects share the time and do not renew it. The first
    // lookup of the identifier is already over and does not count.
    const auto deadline = Clock::now() + kDeadline;
    for (int redirects = 0;; ++redirects) {
        // Rounds down to whole milliseconds, so a remainder of 0.4 ms counts as none and no
        // request is sent with a zero time-out.
        const auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (time_left.count() <= 0) co_return ConnectionFailure{timeout_text("before the request to " + url)};
        http::OutboundRequest request(url);
        // Leaves `addresses` moved from; the end of the loop fills it again before the next
        // request.
        request.connect_addresses = std::move(addresses);
        request.timeout = time_left;
        request.connect_timeout = kConnectTimeout;
        request.max_body_bytes = kHttp01MaxBodyBytes;
        auto sent = co_await client.send(std::move(request));
        if (!sent) {
            // An error after the head arrived means the server was reached and the body failed,
            // which the caller logs differently from a connection error.
            if (sent.error().head_received()) co_return BodyFailure{sent.error().to_string()};
            co_return ConnectionFailure{sent.error().to_string()};
        }
        OutboundResponse response = std::move(sent).value();
        // A redirect without a usable target is the answer itself, and fails by its status.
        const auto location = response.header("Location");
        if (!http::is_redirect(response.status) || !location) co_return response;
        // A relative Location is resolved against the URL just fetched, which after a redirect is
        // no longer the first one.
        const auto target = http::resolve_url_reference(url, *location);
        if (!target) co_return response;
        // `redirects` is the number already followed: 0 at the first response, 3 at the fourth,
        // where one more is refused. The check follows the resolution of the target so that the
        // message can name it.
        if (redirects == kMaxRedirects)
            co_return ConnectionFailure{fmt::format("too many redirects (more than {}): the next one leads to {}",
                                                    kMaxRedirects, target->url)};
        if (target->scheme != "http" && target->scheme != "https")
            co_return ConnectionFailure{
                fmt::format("redirect to {} refused: only http and https targets are followed", target->url)};
        // The port is checked apart from the scheme, so http on port 443 passes as well.
        if (target->port != 80 && target->port != 443)
            co_return ConnectionFailure{
                fmt::format("redirect to {} refused: only ports 80 and 443 are followed", target->url)};

        auto looked_up = co_await lookup_before(resolver, target->host, deadline);
        // Three outcomes are told apart in this order: no answer in time, an error, and an empty
        // list. The outer optional has to be tested before it is dereferenced.
        if (!looked_up) co_return ConnectionFailure{timeout_text("while looking up redirect target " + target->host)};
        if (!*looked_up)
            co_return ConnectionFailure{fmt::format("redirect target {} did not resolve: {}", target->host,
                                                    looked_up->error().to_string())};
        if (looked_up->value().empty())
            co_return ConnectionFailure{fmt::format("redirect target {} resolved to no address", target->host)};
        url = target->url;
        addresses = std::move(*looked_up).value();
    }
}

}  // namespace

asio::awaitable<bool> validate_http01(const Challenge& challenge, std::string key_authorization, std::string domain,
                                      std::optional<std::string> dns_servers) {
    // Copied before the first suspension, and `challenge` is not read afterwards, so the reference
    // has to stay valid only until the coroutine has started to run.
    const std::string token = challenge.token;

    // Without a setting, the resolver takes its servers from the system configuration.
    auto built = build_dns_resolver(dns_servers);
    if (!built) {
        log::error(kTarget, "HTTP-01: failed to create DNS resolver: {}", built.error());
        co_return false;
    }
    const std::shared_ptr<DnsResolver> resolver = std::move(built).value();

    auto looked_up = co_await resolver->lookup_addresses(domain);
    if (!looked_up) {
        log::warn(kTarget, "HTTP-01 validation failed: DNS resolution error for {}: {}", domain,
                  looked_up.error().to_string());
        co_return false;
    }
    std::vector<asio::ip::address> addresses = std::move(looked_up).value();
    if (addresses.empty()) {
        log::warn(kTarget, "HTTP-01 validation failed: DNS resolution returned no addresses for {}", domain);
        co_return false;
    }
    log::debug(kTarget, "HTTP-01: {} resolved to {} address(es)", domain, addresses.size());

    // Only the URL gets the bracketed form of an IPv6 address; the lookup and the log lines use
    // the bare identifier.
    const std::string url = fmt::format("http://{}/.well-known/acme-challenge/{}", url_host(domain), token);
    log::info(kTarget, "HTTP-01 validation: checking {}", url);
    // Only the first 16 bytes are logged, not the whole value.
    log::debug(kTarget, "Expected key authorization: {}...", utf8_prefix(key_authorization, 16));

    auto client = http::OutboundHttpClient::create(co_await asio::this_coro::executor);
    if (!client) {
        log::error(kTarget, "Failed to create HTTP client: {}", client.error().to_string());
        co_return false;
    }

    // The URL is passed by value, so after redirects the log lines below still name the first URL.
    const Fetched fetched = co_await fetch_following_redirects(*client, resolver, url, std::move(addresses));
    if (const auto* failure = std::get_if<ConnectionFailure>(&fetched)) {
        log::warn(kTarget, "HTTP-01 validation failed: connection error to {}: {}", url, failure->text);
        co_return false;
    }
    if (const auto* failure = std::get_if<BodyFailure>(&fetched)) {
        log::warn(kTarget, "HTTP-01 validation failed: could not read response body: {}", failure->text);
        co_return false;
    }
    // Both failure types have returned by now, so the variant holds a response and this get does
    // not throw.
    const auto& response = std::get<OutboundResponse>(fetched);
    // Any 2xx status is accepted. A redirect without a usable target also arrives here and fails
    // by its 3xx status.
    if (response.status < 200 || response.status > 299) {
        log::warn(kTarget, "HTTP-01 validation failed: {} returned status {}", url, status_text(response));
        co_return false;
    }

    // `received` is a view into this string, so it must stay a named local until the comparison
    // and the log line are done.
    const std::string body = base::utf8_lossy(base::as_bytes(response.body));
    // White space around the value is forgiven, such as the line end of a text file. Otherwise the
    // comparison is exact, including upper and lower case.
    const std::string_view received = trim_unicode_white_space(body);
    if (received != key_authorization) {
        log::warn(kTarget, "HTTP-01 validation failed: key authorization mismatch. Expected '{}...', got '{}...'",
                  utf8_prefix(key_authorization, 8), utf8_prefix(received, 8));
        co_return false;
    }
    log::info(kTarget, "HTTP-01 validation succeeded for {}", domain);
    co_return true;
}

}  // namespace drelm::acme::engine::validation
