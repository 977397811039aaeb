#pragma once
// The single-use anti-replay nonces of ACME (RFC 8555 section 6.5), in memory only: a restart
// forgets them, and a client holding an old one is refused once and retries with the fresh
// nonce of the refusal.
//
// A nonce is the unpadded base64url text of 32 random bytes (43 characters), recorded with the
// monotonic instant it was made. It is accepted at most once, and only while it is at most `ttl`
// old (an age of exactly `ttl` still passes); redeeming removes it whatever the answer.
//
// The map never holds more than `max_nonces` entries: issuing into a full map first drops the
// oldest half of `max_nonces`. Expired entries are dropped by issuing, at most once per
// `cleanup_interval`. Both kinds of dropping take entries from the front of a queue kept in
// creation order, so their cost is the number of entries dropped, never a walk of the whole map:
// the store stays flat however many nonces are outstanding. Redeeming is one map removal.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "acme/state/string_map.hpp"

namespace drelm::acme::http {

class NonceStore {
public:
    using Clock = std::chrono::steady_clock;
    // The store reads time only through this; tests hand in a clock they move themselves.
    using Now = std::function<Clock::time_point()>;

    static constexpr std::size_t kDefaultMaxNonces = 100'000;
    static constexpr std::chrono::seconds kDefaultTtl{1800};
    static constexpr std::chrono::seconds kDefaultCleanupInterval{60};

    explicit NonceStore(std::size_t max_nonces = kDefaultMaxNonces, Now now = Clock::now);

    NonceStore(const NonceStore&) = delete;
    NonceStore& operator=(const NonceStore&) = delete;

    // A fresh nonce, recorded as issued. Stops the process when the operating system's random
    // source fails: no nonce is ever made without 32 fresh random bytes.
    std::string issue_nonce();
    // True when the store issued `nonce`, has not had it redeemed, and it is at most `ttl` old.
    bool consume_nonce(std::string_view nonce);

    std::size_t size() const;
    std::size_t max_nonces() const { return max_nonces_; }
    std::chrono::seconds ttl() const { return kDefaultTtl; }

private:
    struct Issued {
        Clock::time_point created;
        std::uint64_t sequence;  // tells this entry from a later one under the same text
    };
    struct Queued {
        std::string nonce;
        std::uint64_t sequence;
    };

    static std::chrono::nanoseconds age(Clock::time_point now, Clock::time_point created);
    // Pops queue entries whose map entry is gone or was replaced; the caller holds `mutex_`.
    void drop_stale_front();
    // Removes the oldest live entry; the caller holds `mutex_` and knows the map is not empty.
    void drop_oldest();
    // Rebuilds the queue from the map when redeemed nonces make up most of it.
    void compact_if_sparse();

    const std::size_t max_nonces_;
    const Now now_;

    mutable std::mutex mutex_;
    state::StringMap<Issued> nonces_;
    std::deque<Queued> order_;  // creation order, oldest first; may hold entries already redeemed
    std::uint64_t next_sequence_ = 0;
    Clock::time_point last_cleanup_;
};

}  // namespace drelm::acme::http
