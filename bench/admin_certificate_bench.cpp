// Admin client certificate generation, whole and split into its parts (the key, the CA's
// signature, the two Argon2id hashes, the PKCS#12 bundle), for P-256, RSA-3072 and ML-DSA-65
// CAs. The bundle writer is measured against OpenSSL's PKCS12_create with the same choices
// (40-bit RC2 over the certificates, triple DES over the key, 2048 iterations) in the same
// process; OpenSSL 3.0 cannot put an ML-DSA key into a bundle, so that ratio is classical only.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "acme/setup/admin_certificate.hpp"
#include "acme/setup/admin_pfx.hpp"
#include "acme/setup/pkcs12_library.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/builder.hpp"

namespace {

using drelm::core::algo::AlgorithmId;
using drelm::core::algo::KeyPair;
namespace cert = drelm::core::cert;
namespace setup = drelm::acme::setup;

// The position in this array is the benchmark argument (0 for P-256, 1 for RSA-3072, 2 for
// ML-DSA-65) and also the fixture slot, so a change of order or size must be carried into both.
constexpr std::array<AlgorithmId, 3> kAlgorithms{AlgorithmId::EcdsaP256, AlgorithmId::Rsa3072, AlgorithmId::MlDsa65};

// One CA, one admin key and one signed admin certificate per algorithm, made once.
struct Fixture {
    setup::AdminSigningCa ca;
    std::unique_ptr<KeyPair> admin_key;
    drelm::base::Bytes admin_der;
};

// Builds the fixture on first use and returns the same one afterwards, so setup is paid once per
// algorithm and outside the timed loops. The algorithm must be one listed in kAlgorithms, since
// its position picks the slot. Slots are filled without a lock, which fits benchmarks registered
// to run on a single thread.
const Fixture& fixture(AlgorithmId algorithm) {
    static std::array<std::unique_ptr<Fixture>, 3> made;
    const std::size_t index = static_cast<std::size_t>(
        std::find(kAlgorithms.begin(), kAlgorithms.end(), algorithm) - kAlgorithms.begin());
    if (!made[index]) {
        // Set before the first key or certificate is made, and left set for the benchmarks that
        // follow.
        drelm::core::algo::ALLOW_NON_FIPS_ALGORITHMS = true;
        auto root = cert::init_root(cert::CaParams::root("Bench Root CA", algorithm)).value();
        auto f = std::make_unique<Fixture>();
        f->ca.ca_certificate_der = root.certificate_der;
        f->ca.ca_key = KeyPair::from_pem(algorithm, root.private_key_pem.view()).value();
        auto bundle = setup::generate_admin_certificate(f->ca, setup::AdminCertProfile::superadmin()).value();
        f->admin_key = KeyPair::generate(algorithm).value();
        cert::CertificateBuilder builder(cert::SubjectName("bench"), f->admin_key->public_key_der().value(), algorithm);
        // The issuer is the CA's own encoded subject, taken from its certificate, so the two names
        // match byte for byte.
        builder.issuer_der = cert::decode_certificate_der(f->ca.ca_certificate_der).value().subject_der;
        f->admin_der = builder.sign_with_key(*f->ca.ca_key).value().der;
        // Stored only once complete, so a step that throws leaves the slot empty and the next call
        // starts again.
        made[index] = std::move(f);
    }
    return *made[index];
}

AlgorithmId algorithm_of(const benchmark::State& state) { return kAlgorithms[static_cast<std::size_t>(state.range(0))]; }

// Registers one run per position in kAlgorithms. Real time makes the library judge by wall clock
// instead of the main thread's CPU time, so work done on other threads would count too.
void name_algorithms(benchmark::internal::Benchmark* b) {
    b->ArgName("alg")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_GenerateAdminCertificate(benchmark::State& state) {
    const Fixture& f = fixture(algorithm_of(state));
    for (auto _ : state) {
        auto bundle = setup::generate_admin_certificate(f.ca, setup::AdminCertProfile::superadmin());
        if (!bundle) state.SkipWithError(bundle.error().to_string().c_str());
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(bundle);
    }
    // Shows the algorithm's name in the output beside the bare argument number.
    state.SetLabel(std::string(drelm::core::algo::display_name(algorithm_of(state))));
}
BENCHMARK(BM_GenerateAdminCertificate)->Apply(name_algorithms);

// The fixture is requested only for its side effects, so that its setup falls before the timing.
// RSA results spread more than the others because the search for primes takes a random number of
// tries.
void BM_AdminKey(benchmark::State& state) {
    (void)fixture(algorithm_of(state));
    for (auto _ : state) benchmark::DoNotOptimize(KeyPair::generate(algorithm_of(state)));
}
BENCHMARK(BM_AdminKey)->Apply(name_algorithms);

// The builder is filled once before the loop, so key export and CA decoding are not timed, only
// sign_with_key.
void BM_AdminSignature(benchmark::State& state) {
    const Fixture& f = fixture(algorithm_of(state));
    cert::CertificateBuilder builder(cert::SubjectName("bench"), f.admin_key->public_key_der().value(),
                                     algorithm_of(state));
    builder.issuer_der = cert::decode_certificate_der(f.ca.ca_certificate_der).value().subject_der;
    for (auto _ : state) benchmark::DoNotOptimize(builder.sign_with_key(*f.ca.ca_key));
}
BENCHMARK(BM_AdminSignature)->Apply(name_algorithms);

// Takes no algorithm argument because the hashes do not depend on the CA; one iteration covers
// both, a 16-character and an 8-character secret.
void BM_AdminTwoArgon2idHashes(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup::hash_secret_argon2id("ABCDEFGHJKLMNPQR"));
        benchmark::DoNotOptimize(setup::hash_secret_argon2id("ABCD2345"));
    }
}
BENCHMARK(BM_AdminTwoArgon2idHashes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildAdminPfx(benchmark::State& state) {
    const Fixture& f = fixture(algorithm_of(state));
    // Exported once outside the loop, so the timing covers the bundle writer alone.
    const auto key = f.admin_key->private_key_der().value();
    for (auto _ : state)
        benchmark::DoNotOptimize(setup::build_admin_pfx(key.view(), f.admin_der, f.ca.ca_certificate_der, "pw"));
}
BENCHMARK(BM_BuildAdminPfx)->Apply(name_algorithms);

// OpenSSL's own writer with the same algorithms and counts, from the installer's PKCS#12 library
// context (the legacy provider, for RC2, beside the default one).
void BM_OpensslPkcs12Create(benchmark::State& state) {
    const Fixture& f = fixture(algorithm_of(state));
    OSSL_LIB_CTX* context = setup::pkcs12_library_context();
    const auto key_der = f.admin_key->private_key_der().value();
    // The d2i functions advance the pointer they are given, so a separate cursor is used and set
    // anew for each input.
    const unsigned char* p = key_der.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size()));
    p = f.admin_der.data();
    X509* admin = d2i_X509(nullptr, &p, static_cast<long>(f.admin_der.size()));
    p = f.ca.ca_certificate_der.data();
    X509* ca = d2i_X509(nullptr, &p, static_cast<long>(f.ca.ca_certificate_der.size()));
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The stack now holds the CA certificate, and freeing the chain below frees it too; the admin
    // certificate and the key are freed on their own.
    sk_X509_push(chain, ca);
    for (auto _ : state) {
        // The key's cipher comes before the certificates' cipher, then the encryption and MAC
        // iteration counts. The inputs are only borrowed, so every pass can use them again.
        PKCS12* p12 = PKCS12_create_ex("pw", "DRELM Admin", pkey, admin, chain, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                       NID_pbe_WithSHA1And40BitRC2_CBC, setup::kAdminPfxIterations,
                                       setup::kAdminPfxIterations, 0, context, nullptr);
        if (p12 == nullptr) {
            state.SkipWithError("PKCS12_create failed");
            // Leaves the loop instead of returning, so the cleanup after it still runs.
            break;
        }
        // A null pointer makes i2d_PKCS12 allocate the output, so encoding, allocation and both
        // frees are part of the measured time.
        unsigned char* out = nullptr;
        benchmark::DoNotOptimize(i2d_PKCS12(p12, &out));
        OPENSSL_free(out);
        PKCS12_free(p12);
    }
    sk_X509_pop_free(chain, X509_free);
    X509_free(admin);
    EVP_PKEY_free(pkey);
}
// Arguments are written out here because name_algorithms would also register position 2,
// ML-DSA-65.
BENCHMARK(BM_OpensslPkcs12Create)->ArgName("alg")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
