/*
 * Keeps a fixed-window request count per client and turns a refusal into a 429 reply. With
 * limiting on, the middleware derives a client key from the request, takes the write lock and lets
 * admit decide; only an allowed request goes on to the next handler. admit runs any due sweep
 * itself, then updates, restarts or inserts the client's entry, so sweeping needs no timer.
 */
#include "acme/http/rate_limiter.hpp"

#include "acme/http/client_address.hpp"
#include "base/log.hpp"

namespace drelm::acme::http {

namespace {

constexpr std::string_view kTarget = "drelm_acme::server::middleware";

}  // namespace

// now_ is declared before last_cleanup_, so it is already set when called here; swapping the two
// members would use it before its construction.
RateLimiter::RateLimiter(Limits limits, Now now) : limits_(limits), now_(std::move(now)), last_cleanup_(now_()) {}

RateLimiter::Clock::duration RateLimiter::since(Clock::time_point then, Clock::time_point now) const {
    return now > then ? now - then : Clock::duration::zero();
}

bool RateLimiter::admit(std::string_view client) {
    if (since(last_cleanup_, now_()) >= limits_.cleanup_interval) cleanup();
    const Clock::time_point now = now_();
    if (auto found = entries_.find(client); found != entries_.end()) {
        Entry& entry = found->second;
        if (since(entry.window_start, now) < limits_.window) {
            // The count stops at max_requests, so repeated refusals cannot overflow it.
            if (entry.count >= limits_.max_requests) return false;
            ++entry.count;
            return true;
        }
        // An expired entry that no sweep has removed yet is reused in place, so a returning client
        // skips the max_entries check below.
        entry = {1, now};
        return true;
    }
    if (entries_.size() >= limits_.max_entries) {
        cleanup();
        if (entries_.size() >= limits_.max_entries) return false;
    }
    // The key is copied because client is only a view.
    entries_.emplace(std::string(client), Entry{1, now});
    return true;
}

void RateLimiter::cleanup() {
    const Clock::time_point now = now_();
    std::erase_if(entries_, [&](const auto& item) { return since(item.second.window_start, now) >= limits_.window; });
    last_cleanup_ = now;
}

Response rate_limited_reply() {
    Response reply = Response::with_body(
        429, "application/problem+json",
        R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"Too many requests. Try again later."})");
    reply.headers.set("Retry-After", "60");
    return reply;
}

Layer rate_limit_middleware(state::AsyncRwLocked<RateLimiter>& limiter, bool no_rate_limit) {
    return [&limiter, no_rate_limit](Request& request, const Handler& next) -> boost::asio::awaitable<Response> {
        if (no_rate_limit) co_return co_await next(request);
        const std::string client = client_ip_from_headers(request);
        bool allowed = false;
        {
            auto access = co_await limiter.write();
            allowed = access->admit(client);
        }
        if (!allowed) {
            base::log::warn(kTarget, "Rate limit exceeded for IP: {}", client);
            co_return rate_limited_reply();
        }
        co_return co_await next(request);
    };
}

}  // namespace drelm::acme::http
