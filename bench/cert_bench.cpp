// Issuing one leaf certificate from a request (decode + verify + build + sign) with a P-256 and
// an ML-DSA-65 CA, next to one bare signature of the CA's algorithm over a message of the same
// size: the ratio "issue/X" to "sign/X" shows what the certificate layer adds to the signature.
// And building a CRL of 100,000 entries.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/serial.hpp"
#include "core/crl/crl.hpp"

namespace {

using drelm::core::algo::AlgorithmId;
namespace algo = drelm::core::algo;
namespace cert = drelm::core::cert;
namespace crl = drelm::core::crl;
namespace base = drelm::base;

struct Setup {
    std::unique_ptr<cert::CaCreated> ca;
    base::Bytes csr_der;
    std::size_t tbs_size = 0;
};

// A root CA of `id` and a request made with a key of the same algorithm.
Setup make_setup(AlgorithmId id) {
    algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    Setup s;
    auto ca = cert::init_root(cert::CaParams::root("Bench CA", id));
    if (!ca) return s;
    s.ca = std::make_unique<cert::CaCreated>(std::move(ca).value());
    auto key = algo::KeyPair::generate(id);
    if (!key) return s;
    cert::CsrParams params{cert::SubjectName("leaf.bench.example"), {"leaf.bench.example", "www.bench.example"}};
    auto der = cert::build_csr_der(params, *key.value());
    if (der) s.csr_der = std::move(der).value();
    return s;
}

void issue_from_csr(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    if (!s.ca || s.csr_der.empty()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        auto csr = cert::CertificationRequest::from_der(s.csr_der);
        if (!csr) return state.SkipWithError(csr.error().to_string().c_str());
        auto issued = s.ca->authority.issue_from_csr(
            cert::IssueRequest{std::move(csr).value(), std::nullopt, std::nullopt, cert::Validity::for_days(90)});
        if (!issued) return state.SkipWithError(issued.error().to_string().c_str());
        s.tbs_size = issued->certificate.tbs_der.size();
        benchmark::DoNotOptimize(issued);
    }
    state.counters["tbs_bytes"] = static_cast<double>(s.tbs_size);
}

// Decoding and verifying the request alone.
void verify_csr(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    if (s.csr_der.empty()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        auto csr = cert::CertificationRequest::from_der(s.csr_der);
        auto ok = cert::verify_csr_signature(csr.value());
        benchmark::DoNotOptimize(ok);
    }
}

// One signature of the CA key over a message as long as a leaf's TBSCertificate.
void bare_sign(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    if (!s.ca) return state.SkipWithError("setup failed");
    auto key = s.ca->authority.key_pair();
    if (!key) return state.SkipWithError(key.error().to_string().c_str());
    const base::Bytes message(id == AlgorithmId::EcdsaP256 ? 700 : 2400, 0x5a);
    for (auto _ : state) {
        auto signature = key.value()->sign(message);
        benchmark::DoNotOptimize(signature);
    }
}

void build_crl_100k(benchmark::State& state) {
    algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    auto ca = cert::init_root(cert::CaParams::root("Bench CRL CA", AlgorithmId::EcdsaP256));
    if (!ca) return state.SkipWithError("setup failed");
    std::vector<crl::CrlEntry> entries;
    entries.reserve(100'000);
    const base::UtcTime now = base::UtcTime::now();
    for (std::size_t i = 0; i < 100'000; ++i) {
        base::Bytes serial = cert::generate_serial_number();
        entries.push_back({std::move(serial), std::nullopt, now, std::nullopt, static_cast<std::uint8_t>(i % 6)});
    }
    std::size_t size = 0;
    for (auto _ : state) {
        auto params = crl::CrlParams::for_authority(ca->authority, 7, now);
        params.entries = entries;
        auto built = crl::build_crl(std::move(params).with_next_update_in_7_days(), ca->authority);
        if (!built) return state.SkipWithError(built.error().to_string().c_str());
        size = built->der.size();
        benchmark::DoNotOptimize(built);
    }
    state.counters["crl_bytes"] = static_cast<double>(size);
}

BENCHMARK_CAPTURE(issue_from_csr, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(verify_csr, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare_sign, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(issue_from_csr, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(verify_csr, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare_sign, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK(build_crl_100k)->Unit(benchmark::kMillisecond);

}  // namespace
