// SCEP: building one CertRep (its RSA-4096 signature dominates; a bare RSA-4096 signature over
// the same attribute SET is the reference), creating the RA identity (RSA-4096 key generation
// and the self-signed certificate), reading a PKIOperation with the strict reader, and one
// enrolment end to end in process with a P-256 CA: read, sender checks, Argon2 check of the
// challenge password with the server's parameters, issuance into the store, signed CertRep.

#include <utility>  // before any Asio header

#include <memory>
#include <optional>
#include <string>

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/enrol/scep_server.hpp"
#include "acme/state/ca_loader.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/builder.hpp"
#include "core/cms/scep_cert_rep.hpp"
#include "core/cms/scep_message.hpp"
#include "core/cms/testing/scep_test_message.hpp"

namespace {

namespace asio = boost::asio;
namespace cms = drelm::core::cms;
namespace cert = drelm::core::cert;
namespace algo = drelm::core::algo;
namespace enrol = drelm::acme::enrol;
namespace base = drelm::base;
using algo::AlgorithmId;

// Shared fixtures, an RA identity and a requesting device, are built on first use and kept for the
// whole process, so repeated runs reuse the same keys. pki_message wraps the device's CSR in a
// signed request, which both the reader benchmark and the end-to-end one take as input. The
// end-to-end run ties the pieces together: the name and challenge password in that CSR have to
// agree with the domain policy and admin hash set up there. The other benchmarks time single
// steps, so their figures can be set against the whole enrolment.
const std::shared_ptr<const enrol::ScepRaIdentity>& ra() {
    static const auto identity = enrol::create_ra_identity().value();
    return identity;
}

struct Device {
    std::unique_ptr<algo::KeyPair> key;
    cert::Certificate certificate;
    base::Bytes csr;
};

// Built once by the lambda. The certificate is self-signed: it carries the public half of the same
// P-256 key that signs it, and that key signs the CSR too.
const Device& device() {
    static const Device d = [] {
        Device d;
        d.key = algo::KeyPair::generate(AlgorithmId::EcdsaP256).value();
        cert::SubjectName subject;
        subject.common_name = "bench.example.com";
        d.certificate = cert::CertificateBuilder(subject, d.key->public_key_der().value(), AlgorithmId::EcdsaP256)
                            .sign_with_key(*d.key)
                            .value();
        // The end-to-end benchmark allows *.example.com and hashes this same password, so change
        // these values in both places or the enrolment no longer answers 200.
        cert::CsrParams params{subject};
        params.dns_names = {"bench.example.com"};
        params.challenge_password = "bench-password";
        d.csr = cert::build_csr_der(params, *d.key).value();
        return d;
    }();
    return d;
}

base::Bytes pki_message() {
    cms::testing::TestPkiMessage m;
    m.content = device().csr;
    // Parentheses matter in the nonce: they make sixteen bytes of value 7, where braces would list
    // two bytes, 16 and 7.
    m.scep_attributes = {cms::printable_string_attribute(cms::scep_oid::transaction_id, "BENCH-1").value(),
                         cms::octet_string_attribute(cms::scep_oid::sender_nonce, base::Bytes(16, 7)).value(),
                         cms::printable_string_attribute(cms::scep_oid::message_type, "19").value()};
    // The certificate and key are borrowed by pointer. Both belong to the static device, so they
    // outlive the message.
    m.signer_certificate = &device().certificate;
    m.signer_key = device().key.get();
    return cms::testing::build_test_pki_message(m);
}

void BM_CertRepSuccess(benchmark::State& state) {
    // The device's own certificate is returned as the issued one, so no CA work enters the timing.
    // The reply only views these bytes, which is why they are held outside the loop.
    const base::Bytes issued = device().certificate.der;
    const cms::CertRepSigner signer{ra()->certificate, *ra()->key_pair};
    for (auto _ : state) {
        auto rep = cms::build_cert_rep({"BENCH-1", base::Bytes(16, 7), cms::PkiStatus::Success, std::nullopt,
                                        base::ByteView(issued), std::nullopt},
                                       signer);
        benchmark::DoNotOptimize(rep);
    }
}
BENCHMARK(BM_CertRepSuccess)->Unit(benchmark::kMillisecond);

void BM_CertRepFailure(benchmark::State& state) {
    const cms::CertRepSigner signer{ra()->certificate, *ra()->key_pair};
    for (auto _ : state) {
        // A failure carries a fail reason and no certificate, the reverse of the success case, so
        // the gap between the two benchmarks is the cost of embedding the certificate.
        auto rep = cms::build_cert_rep({"BENCH-1", base::Bytes(16, 7), cms::PkiStatus::Failure, cms::FailInfo::BadRequest,
                                        std::nullopt, std::nullopt},
                                       signer);
        benchmark::DoNotOptimize(rep);
    }
}
BENCHMARK(BM_CertRepFailure)->Unit(benchmark::kMillisecond);

// The reference: one RSA-4096 signature over a message the size of the attribute SET.
void BM_Rsa4096SignatureAlone(benchmark::State& state) {
    const base::Bytes message(260, 0x31);
    for (auto _ : state) benchmark::DoNotOptimize(ra()->key_pair->sign(message));
}
BENCHMARK(BM_Rsa4096SignatureAlone)->Unit(benchmark::kMillisecond);

void BM_RaIdentityCreation(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(enrol::create_ra_identity());
}
// The search for random primes makes key generation time vary widely, so the count is fixed at ten
// to bound the run while still averaging several keys.
BENCHMARK(BM_RaIdentityCreation)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReadPkiOperation(benchmark::State& state) {
    const base::Bytes body = pki_message();
    for (auto _ : state) benchmark::DoNotOptimize(cms::read_pki_message(body));
}
BENCHMARK(BM_ReadPkiOperation)->Unit(benchmark::kMicrosecond);

std::string server_hash(std::string_view password) {
    // The admin hash's parameters: Argon2id, 19,456 KiB, 2 passes, parallelism 1.
    char encoded[256];
    const unsigned char salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // The encoded form holds the parameters and salt beside the hash, so a check can repeat the
    // same work from the string alone. A 16-byte salt takes 22 base64 characters and a 32-byte
    // hash 43, which makes 97 characters with the prefix, well within the buffer.
    argon2id_hash_encoded(2, 19456, 1, password.data(), password.size(), salt, sizeof salt, 32, encoded, sizeof encoded);
    return encoded;
}

// One enrolment end to end: the handler's whole road with a P-256 CA in memory.
void BM_ScepEnrolmentEndToEnd(benchmark::State& state) {
    drelm::acme::engine::EngineState engine;
    auto created = cert::init_root(cert::CaParams::root("Bench CA", AlgorithmId::EcdsaP256)).value();
    auto key = created.authority.key_pair().value()->private_key_der().value();
    // The CA is placed straight into the engine's cache, with no state directory set up. The
    // exported key is moved in, while certificate_der is used twice and so must not be moved.
    engine.cached_ca = drelm::acme::state::LoadedCa{
        cert::CertificateAuthority::create(cert::CaKind::Root, created.certificate_der, std::move(key),
                                           AlgorithmId::EcdsaP256, 1)
            .value(),
        created.certificate_der, {}};
    engine.domain_policy = drelm::acme::engine::DomainPolicy({"*.example.com"}, {});
    const std::optional<drelm::acme::http::AdminCredentials> credentials =
        drelm::acme::http::AdminCredentials{"admin", server_hash("bench-password")};
    // The engine and credentials are declared before the service, so they are destroyed after it.
    // The callback hands out the shared RA identity instead of generating one for each service.
    enrol::ScepService service(enrol::EnrolContext{engine, credentials},
                               [] { return enrol::RaIdentityResult(ra()); });
    const base::Bytes body = pki_message();
    const std::string text(base::as_text(body));
    for (auto _ : state) {
        // A context that has run out of work is stopped and would need a restart, so each
        // iteration gets a new one.
        asio::io_context io;
        // Stays 0 if the coroutine ends with an exception, which the detached token discards, so
        // the check after the run still reports the failure.
        int status = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto reply = co_await enrol::handle_scep_post(service, "PKIOperation", text);
            status = reply.status;
        }, asio::detached);
        io.run();
        if (status != 200) state.SkipWithError("enrolment failed");
    }
}
BENCHMARK(BM_ScepEnrolmentEndToEnd)->Unit(benchmark::kMillisecond);

// The Argon2 check alone, for the share it takes of one enrolment.
void BM_Argon2ChallengeCheck(benchmark::State& state) {
    // Hashing happens once before the loop, so the timing covers the check alone.
    const std::string hash = server_hash("bench-password");
    for (auto _ : state) benchmark::DoNotOptimize(drelm::acme::http::verify_password_hash("bench-password", hash));
}
BENCHMARK(BM_Argon2ChallengeCheck)->Unit(benchmark::kMillisecond);

}  // namespace
