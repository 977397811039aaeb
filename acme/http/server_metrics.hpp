#pragma once
// The server's counters: each a 64-bit atomic, only ever incremented by one, beside gauges that
// are set. The engine counts challenge attempts by type, validation outcomes and revocations;
// the endpoint handlers count created accounts and orders, finalizations and issued
// certificates. Reading them (the metrics output) comes with the endpoints.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace drelm::acme::http {

struct ServerMetrics {
    using Counter = std::atomic<std::uint64_t>;

    // Indexed by challenge type in this order: HTTP-01, DNS-01, TLS-ALPN-01.
    enum class ChallengeType : std::uint8_t { Http01, Dns01, TlsAlpn01 };

    Counter accounts_created{0};
    Counter orders_created{0};
    Counter challenges_http01{0};
    Counter challenges_dns01{0};
    Counter challenges_tlsalpn01{0};
    Counter challenges_validated{0};
    Counter challenges_failed{0};
    Counter certificates_revoked{0};
    Counter orders_finalized{0};
    Counter orders_failed{0};
    Counter certificates_issued{0};
    // A gauge: the duration of the most recent finalization that issued a certificate.
    Counter last_issuance_duration_ms{0};

    Counter& challenges_of(ChallengeType type) {
        switch (type) {
        case ChallengeType::Http01: return challenges_http01;
        case ChallengeType::Dns01: return challenges_dns01;
        case ChallengeType::TlsAlpn01: return challenges_tlsalpn01;
        }
        return challenges_http01;
    }

    static void increment(Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }
    static void set(Counter& gauge, std::uint64_t value) { gauge.store(value, std::memory_order_relaxed); }
};

}  // namespace drelm::acme::http
