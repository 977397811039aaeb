#pragma once
// Per-client request budgets for the enrolment endpoints (the ACME POST resources, SCEP and EST):
// at most 600 requests per client in a fixed window of 60 seconds. A client's window begins with
// its first request after the previous one ran out; the 601st request inside it is refused, and
// so is every later one until the window ends. Refused requests are not counted.
//
// At most 100,000 clients are tracked at once. Entries whose window has run out are swept at most
// once a minute, and once more when a new client finds the table full; a new client is refused
// while every tracked client is still inside its window. Counters live in memory only.
//
// The server keeps one limiter behind an asynchronous lock (`state::AsyncRwLocked`), held only
// for the bookkeeping of one request and released before its handler runs.

#include <utility>  // before any Asio header

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/http/http_message.hpp"
#include "acme/state/async_rw_lock.hpp"
#include "acme/state/string_map.hpp"

namespace drelm::acme::http {

struct RateLimits {
    std::chrono::steady_clock::duration window = std::chrono::seconds(60);
    std::chrono::steady_clock::duration cleanup_interval = std::chrono::seconds(60);
    std::size_t max_entries = 100'000;
    std::uint32_t max_requests = 600;
};

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Limits = RateLimits;
    // The limiter reads time only through this; tests hand in a clock they move themselves.
    using Now = std::function<Clock::time_point()>;

    // The sweep clock starts at construction (server start).
    explicit RateLimiter(Limits limits = {}, Now now = Clock::now);

    // The bookkeeping of one request from `client`: true when it is allowed (and counted), false
    // when it is refused. Sweeps first when a sweep is due.
    bool admit(std::string_view client);

    // Removes every entry whose window began `window` or more ago and restarts the sweep clock.
    void cleanup();

    std::size_t size() const { return entries_.size(); }
    const Limits& limits() const { return limits_; }

private:
    struct Entry {
        std::uint32_t count;
        Clock::time_point window_start;
    };

    // How long ago `then` was; never negative, should the clock be moved back.
    Clock::duration since(Clock::time_point then, Clock::time_point now) const;

    Limits limits_;
    Now now_;
    Clock::time_point last_cleanup_;
    state::StringMap<Entry> entries_;
};

// The refusal: 429, `content-type` "application/problem+json" then `Retry-After` "60", and
// {"type":"urn:ietf:params:acme:error:rateLimited","detail":"Too many requests. Try again later."}.
// It carries no replay nonce.
Response rate_limited_reply();

// The layer over `limiter`, which must outlive every request it serves. With `no_rate_limit`
// (the --no-rate-limit option) every request passes untouched and nothing is recorded; otherwise
// a request counts under `client_ip_from_headers`, and a refused one gets the WARN event
// "Rate limit exceeded for IP: <client>" (target drelm_acme::server::middleware) and
// `rate_limited_reply()`.
Layer rate_limit_middleware(state::AsyncRwLocked<RateLimiter>& limiter, bool no_rate_limit);

}  // namespace drelm::acme::http
