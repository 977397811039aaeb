#pragma once
// The server's counters and two duration gauges, each a 64-bit atomic. Counters only ever grow,
// by one per event, and are never reset while the process runs; nothing is persisted.
//
// Who counts what: the engine counts challenge attempts by type, validation outcomes and ACME
// revocations; the ACME handlers count created accounts and orders and finalization outcomes
// (each issuing finalization also sets `last_issuance_duration_ms`); the router counts every
// reply it sends (`requests`) and among them every status of 400 or more (`errors`), through
// `count_reply`. The metrics endpoint exposes them all; the health endpoint reads two.
//
// A reader sees each value with its own atomic load: one scrape need not be a consistent
// snapshot (`orders_finalized` may already include a finalization `certificates_issued` does not).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace drelm::acme::http {

struct ServerMetrics {
    using Counter = std::atomic<std::uint64_t>;
    using Gauge = std::atomic<std::uint64_t>;

    // Indexed by challenge type in this order: HTTP-01, DNS-01, TLS-ALPN-01.
    enum class ChallengeType : std::uint8_t { Http01, Dns01, TlsAlpn01 };

    Counter certificates_issued{0};
    Counter certificates_revoked{0};
    Counter orders_created{0};
    Counter orders_finalized{0};
    Counter orders_failed{0};
    Counter challenges_validated{0};
    Counter challenges_failed{0};
    Counter accounts_created{0};
    Counter requests{0};
    Counter errors{0};
    Counter challenges_http01{0};
    Counter challenges_dns01{0};
    Counter challenges_tlsalpn01{0};
    Gauge last_issuance_duration_ms{0};
    Gauge last_signer_duration_ms{0};
    // The base of the uptime the metrics report.
    const std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

    Counter& challenges_of(ChallengeType type) {
        switch (type) {
        case ChallengeType::Http01: return challenges_http01;
        case ChallengeType::Dns01: return challenges_dns01;
        case ChallengeType::TlsAlpn01: return challenges_tlsalpn01;
        }
        return challenges_http01;
    }

    static void increment(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
    static std::uint64_t read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

    // Sets a duration gauge to `elapsed` in whole milliseconds (0 for a negative span).
    static void set_duration(Gauge& gauge, std::chrono::steady_clock::duration elapsed) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        gauge.store(ms > 0 ? static_cast<std::uint64_t>(ms) : 0, std::memory_order_relaxed);
    }

    // One reply sent with `status`: counted in `requests`, and in `errors` when the status is
    // 400 or more.
    void count_reply(std::uint16_t status) {
        increment(requests);
        if (status >= 400) increment(errors);
    }
};

// Whole seconds from `start` to `now`; 0 when the clock reads earlier.
inline std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start,
                                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

}  // namespace drelm::acme::http
