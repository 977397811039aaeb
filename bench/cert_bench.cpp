// Issuing one leaf certificate from a request (decode + verify + build + sign) with a P-256 and
// an ML-DSA-65 CA, next to one bare signature of the CA's algorithm over a message of the same
// size: the ratio "issue/X" to "sign/X" shows what the certificate layer adds to the signature.
// The issuance is also split into its phases: decoding the request, verifying its signature,
// building and encoding the TBSCertificate, the CA's signature over it, and the PEM; and
// "build_encode" runs everything issuance does except the two signature operations.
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

// A signing back end that answers at once with one signature made beforehand: a CA using it
// spends nothing on its own signature.
class PresignedBackend : public cert::ExternalSigningBackend {
public:
    // The algorithm has to be that of the CA certificate it will stand behind, and the signature
    // one of that algorithm, so that the certificate comes out at a realistic size.
    PresignedBackend(AlgorithmId algorithm, base::Bytes signature)
        : algorithm_(algorithm), signature_(std::move(signature)) {}
    AlgorithmId algorithm() const override { return algorithm_; }
    // Ignores the message and hands back a copy of the stored signature. What it is used to sign
    // has the right form but does not verify.
    base::Result<base::Bytes, algo::CoreError> sign(base::ByteView) const override { return signature_; }
    std::string name() const override { return "presigned"; }

private:
    AlgorithmId algorithm_;
    base::Bytes signature_;
};

struct Setup {
    // The CA with its real key; null when creating it failed.
    std::unique_ptr<cert::CaCreated> ca;
    // The same CA certificate with the presigned back end.
    std::unique_ptr<cert::CertificateAuthority> presigned_ca;
    // Empty when setup stopped before the request was built. If it is filled, ca is set too,
    // because make_setup fills ca first.
    base::Bytes csr_der;
    // Left at 0 by make_setup; the benchmarks that produce a TBSCertificate write it and report it
    // as a counter.
    std::size_t tbs_size = 0;
};

// Shared by the full issuance, its phases and build_encode, so that they work on the same kind of
// request: no optional overrides and 90 days of validity.
cert::IssueRequest issue_request(cert::CertificationRequest csr) {
    return cert::IssueRequest{std::move(csr), std::nullopt, std::nullopt, cert::Validity::for_days(90)};
}

// A root CA of `id` and a request made with a key of the same algorithm.
Setup make_setup(AlgorithmId id) {
    // Set before the first key is made, and in build_crl_100k too, which does not come through
    // here.
    algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    Setup s;
    auto ca = cert::init_root(cert::CaParams::root("Bench CA", id));
    // Failure is reported by returning what has been filled so far, in the order ca, csr_der,
    // presigned_ca. Callers check the fields they use and skip with "setup failed".
    if (!ca) return s;
    s.ca = std::make_unique<cert::CaCreated>(std::move(ca).value());
    auto key = algo::KeyPair::generate(id);
    if (!key) return s;
    cert::CsrParams params{cert::SubjectName("leaf.bench.example"), {"leaf.bench.example", "www.bench.example"}};
    auto der = cert::build_csr_der(params, *key.value());
    if (!der) return s;
    s.csr_der = std::move(der).value();
    // The request's bytes serve merely as something to sign. What matters is getting a signature
    // of the CA's algorithm, with its usual length, for the presigned back end to replay.
    auto signature = s.ca->authority.signer().sign(s.csr_der);
    if (!signature) return s;
    // Built on the same certificate as the real CA, so templates and encodings made through either
    // one are comparable and just the signer differs.
    auto presigned = cert::CertificateAuthority::with_signer(
        cert::CaKind::Root, s.ca->certificate_der,
        cert::CaSigner::external(std::make_shared<PresignedBackend>(id, std::move(signature).value())), 1);
    // A failure here leaves the pointer null, which stops build_encode and none of the other
    // benchmarks.
    if (presigned) s.presigned_ca = std::make_unique<cert::CertificateAuthority>(std::move(presigned).value());
    return s;
}

// The whole path in one iteration: parse the DER bytes, then let the authority check, build, sign
// and wrap the certificate. Parsing is inside the loop because the parsed request is moved into
// issue_from_csr and used up.
void issue_from_csr(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    if (!s.ca || s.csr_der.empty()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        auto csr = cert::CertificationRequest::from_der(s.csr_der);
        if (!csr) return state.SkipWithError(csr.error().to_string().c_str());
        auto issued = s.ca->authority.issue_from_csr(issue_request(std::move(csr).value()));
        if (!issued) return state.SkipWithError(issued.error().to_string().c_str());
        s.tbs_size = issued->certificate.tbs_der.size();
        benchmark::DoNotOptimize(issued);
    }
    // The size from the last iteration. Compare it with the fixed message lengths in bare_sign
    // when judging whether the ratio is fair.
    state.counters["tbs_bytes"] = static_cast<double>(s.tbs_size);
}

// Decoding and verifying the request alone.
void verify_csr(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    // The CA is not used below, so the request is the one thing that has to exist.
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
    // Takes the key pair itself rather than going through signer(), and can fail, in which case
    // the benchmark is skipped.
    auto key = s.ca->authority.key_pair();
    if (!key) return state.SkipWithError(key.error().to_string().c_str());
    // 700 bytes for P-256 and 2,400 otherwise. An ML-DSA-65 public key alone takes 1,952 bytes of
    // the TBSCertificate, which accounts for most of the difference. Another algorithm added to
    // the list would get 2,400 and may need its own length.
    const base::Bytes message(id == AlgorithmId::EcdsaP256 ? 700 : 2400, 0x5a);
    for (auto _ : state) {
        auto signature = key.value()->sign(message);
        benchmark::DoNotOptimize(signature);
    }
}

// ---- the phases of issue_from_csr ----

void phase_decode_request(benchmark::State& state, AlgorithmId id) {
    // Parsing alone, from the same bytes as issue_from_csr starts with.
    Setup s = make_setup(id);
    if (s.csr_der.empty()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        auto csr = cert::CertificationRequest::from_der(s.csr_der);
        if (!csr) return state.SkipWithError(csr.error().to_string().c_str());
        benchmark::DoNotOptimize(csr);
    }
}

void phase_verify_request(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    if (s.csr_der.empty()) return state.SkipWithError("setup failed");
    // Parsed once outside the loop; this is what separates the phase from verify_csr, which
    // decodes again in each iteration.
    const auto csr = cert::CertificationRequest::from_der(s.csr_der);
    if (!csr) return state.SkipWithError(csr.error().to_string().c_str());
    for (auto _ : state) {
        auto ok = cert::verify_csr_signature(*csr);
        // Either no answer or an answer of false ends the run, so a time is never reported for a
        // request that was rejected.
        if (!ok || !*ok) return state.SkipWithError("the request does not verify");
        benchmark::DoNotOptimize(ok);
    }
}

// The template of the request and its TBSCertificate encoding.
void phase_build_tbs(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    if (!s.ca || s.csr_der.empty()) return state.SkipWithError("setup failed");
    const auto csr = cert::CertificationRequest::from_der(s.csr_der);
    if (!csr) return state.SkipWithError(csr.error().to_string().c_str());
    // The request is built once and passed by reference, so copying the parsed request is not in
    // the time.
    const cert::IssueRequest request = issue_request(*csr);
    for (auto _ : state) {
        auto b = s.ca->authority.template_for_request(request);
        if (!b) return state.SkipWithError(b.error().to_string().c_str());
        // The CA's algorithm is needed before any signing, since a TBSCertificate names the
        // algorithm its signature will use.
        auto tbs = b->tbs_certificate_der(s.ca->authority.algorithm());
        if (!tbs) return state.SkipWithError(tbs.error().to_string().c_str());
        s.tbs_size = tbs->size();
        benchmark::DoNotOptimize(tbs);
    }
    state.counters["tbs_bytes"] = static_cast<double>(s.tbs_size);
}

void phase_ca_signature(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    if (!s.ca || s.csr_der.empty()) return state.SkipWithError("setup failed");
    const auto csr = cert::CertificationRequest::from_der(s.csr_der);
    if (!csr) return state.SkipWithError(csr.error().to_string().c_str());
    // Template and encoding are done once here, so the loop holds nothing but the CA's signature,
    // over a real TBSCertificate instead of bare_sign's filler bytes.
    auto tbs = s.ca->authority.template_for_request(issue_request(*csr)).value().tbs_certificate_der(
        s.ca->authority.algorithm());
    if (!tbs) return state.SkipWithError(tbs.error().to_string().c_str());
    for (auto _ : state) {
        // Goes through signer(), the interface that the presigned back end also plugs into,
        // whereas bare_sign calls the key pair directly.
        auto signature = s.ca->authority.signer().sign(*tbs);
        if (!signature) return state.SkipWithError(signature.error().to_string().c_str());
        benchmark::DoNotOptimize(signature);
    }
}

void phase_pem(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    if (!s.ca || s.csr_der.empty()) return state.SkipWithError("setup failed");
    // One real issuance supplies the DER; the loop then repeats just its conversion to text.
    auto issued = s.ca->authority.issue_from_csr(issue_request(cert::CertificationRequest::from_der(s.csr_der).value()));
    if (!issued) return state.SkipWithError(issued.error().to_string().c_str());
    for (auto _ : state) {
        auto pem = cert::certificate_der_to_pem(issued->der);
        benchmark::DoNotOptimize(pem);
    }
}

// Everything issuance from a request does except verifying the request's signature and making
// the CA's: decoding the request, the template, the TBSCertificate, the signed certificate
// (through the presigned back end) and what the issued record holds beside it.
struct Unsigned {
    // Complete in form, but carrying the replayed signature, so it is of use for measuring and not
    // as a certificate.
    cert::Certificate certificate;
    std::string pem;
    std::string serial_hex;
};
// Has to be given the presigned CA: with the real one the signature's cost would come back into
// the result. Being kept out of line, it stays a separate call instead of being merged into the
// timing loop.
[[gnu::noinline]] base::Result<Unsigned, algo::CoreError> issue_without_signatures(
    const cert::CertificateAuthority& presigned_ca, base::ByteView csr_der) {
    auto csr = DRELM_TRY(cert::CertificationRequest::from_der(csr_der));
    const auto b = DRELM_TRY(presigned_ca.template_for_request(issue_request(std::move(csr))));
    // The certificate is made first; the two strings start empty and are filled below from it and
    // from the template.
    Unsigned out{DRELM_TRY(b.sign_with_ca(presigned_ca.signer())), {}, {}};
    out.pem = cert::certificate_der_to_pem(out.certificate.der);
    // Read from the template, which already holds the serial, so the finished certificate need not
    // be parsed again.
    out.serial_hex = cert::serial_to_hex(b.serial);
    return out;
}

// Adding phase_verify_request and phase_ca_signature to this time should come close to
// issue_from_csr, which makes the three a check on one another.
void build_encode(benchmark::State& state, AlgorithmId id) {
    Setup s = make_setup(id);
    if (!s.presigned_ca || s.csr_der.empty()) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        auto issued = issue_without_signatures(*s.presigned_ca, s.csr_der);
        if (!issued) return state.SkipWithError(issued.error().to_string().c_str());
        benchmark::DoNotOptimize(issued);
    }
}

// Makes its own root CA instead of calling make_setup, as a CRL needs neither a leaf key nor a
// request.
void build_crl_100k(benchmark::State& state, AlgorithmId algorithm) {
    algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    auto ca = cert::init_root(cert::CaParams::root("Bench CRL CA", algorithm));
    if (!ca) return state.SkipWithError("setup failed");
    std::vector<crl::CrlEntry> entries;
    entries.reserve(100'000);
    // One instant for all entries and for the CRL itself, so the clock is not read while entries
    // are built or timed.
    const base::UtcTime now = base::UtcTime::now();
    for (std::size_t i = 0; i < 100'000; ++i) {
        base::Bytes serial = cert::generate_serial_number();
        // The last value cycles through 0 to 5: entry 5 gets 5, entry 6 gets 0 and entry 7 gets 1.
        // Over 100,000 entries each value occurs 16,666 or 16,667 times.
        entries.push_back({std::move(serial), std::nullopt, now, std::nullopt, static_cast<std::uint8_t>(i % 6)});
    }
    std::size_t size = 0;
    for (auto _ : state) {
        auto params = crl::CrlParams::for_authority(ca->authority, 7, now);
        // A fresh copy per iteration, because params is moved into build_crl below and the list
        // must survive for the next round. Copying 100,000 entries is thus part of the reported
        // time.
        params.entries = entries;
        auto built = crl::build_crl(std::move(params).with_next_update_in_7_days(), ca->authority);
        if (!built) return state.SkipWithError(built.error().to_string().c_str());
        size = built->der.size();
        benchmark::DoNotOptimize(built);
    }
    state.counters["crl_bytes"] = static_cast<double>(size);
}

// The second argument becomes the suffix of the name, as in issue_from_csr/EcdsaP256, and the
// third is passed as id. A filter on the suffix picks out one algorithm's set.
BENCHMARK_CAPTURE(issue_from_csr, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(verify_csr, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare_sign, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_decode_request, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_verify_request, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_build_tbs, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_ca_signature, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_pem, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(build_encode, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMicrosecond);
// The same nine benchmarks as for P-256, in the same order; a phase added to one set belongs in
// the other too, or it has nothing to be compared with.
BENCHMARK_CAPTURE(issue_from_csr, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(verify_csr, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bare_sign, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_decode_request, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_verify_request, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_build_tbs, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_ca_signature, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(phase_pem, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(build_encode, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMicrosecond);
// Milliseconds here, since one iteration encodes 100,000 entries and not a single certificate.
BENCHMARK_CAPTURE(build_crl_100k, EcdsaP256, AlgorithmId::EcdsaP256)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(build_crl_100k, MlDsa65, AlgorithmId::MlDsa65)->Unit(benchmark::kMillisecond);

}  // namespace
