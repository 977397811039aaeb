// Key generation, signing and verification of the 19 algorithms through KeyPair, and the same
// operations done with OpenSSL directly for the classical ones, so the cost of the key-pair
// layer shows as a ratio: compare "keypair/sign/EcdsaP256" with "openssl/sign/EcdsaP256".

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/bytes.hpp"
#include "core/algo/key_pair.hpp"

namespace {

using drelm::core::algo::AlgorithmId;
using drelm::core::algo::KeyPair;
namespace algo = drelm::core::algo;

// A message the size of a typical TBSCertificate.
const drelm::base::Bytes kMessage(1200, 0x5a);

// Gives null when generation fails. The flag is set on this path as well as in keypair_generate,
// so a run filtered down to one benchmark does not depend on another having set it first.
std::unique_ptr<KeyPair> make_key(AlgorithmId id) {
    algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    auto key = KeyPair::generate(id);
    return key ? std::move(key).value() : nullptr;
}

// The key is declared inside the loop body, so the time covers releasing it as well as generating
// it.
void keypair_generate(benchmark::State& state, AlgorithmId id) {
    algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    for (auto _ : state) {
        auto key = KeyPair::generate(id);
        if (!key) state.SkipWithError(key.error().to_string().c_str());
        benchmark::DoNotOptimize(key);
    }
}

// The key is made once, before the loop, so generation stays out of the time. Allocating and
// freeing the returned signature is part of it.
void keypair_sign(benchmark::State& state, AlgorithmId id) {
    auto key = make_key(id);
    for (auto _ : state) {
        auto signature = key->sign(kMessage);
        benchmark::DoNotOptimize(signature);
    }
}

// Key and signature are made once and reused, so an iteration is one verification of the same
// 1,200-byte message.
void keypair_verify(benchmark::State& state, AlgorithmId id) {
    auto key = make_key(id);
    const auto signature = key->sign(kMessage).value();
    for (auto _ : state) {
        auto ok = key->verify(kMessage, signature);
        // Two separate failures end up here: the verification could not be carried out (no value),
        // or it ran and said no (a value of false).
        if (!ok || !*ok) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(ok);
    }
}

// ---- OpenSSL directly ----

struct Classical {
    AlgorithmId id;
    // Key type name handed to EVP_PKEY_CTX_new_from_name.
    const char* type;
    const char* curve;  // or nullptr
    unsigned bits;      // RSA modulus, or 0
    // Null for Ed25519, which hashes the message itself: OpenSSL must then be given no digest at
    // all. The sign and verify functions test the pointer before calling it.
    const EVP_MD* (*md)();
    // Makes set_pss choose PSS with MGF1 over SHA-256 and a 32-byte salt. Those values are fixed
    // there, so a row that sets this should also have EVP_sha256 as its digest.
    bool pss;
};

// The caller owns the returned key and releases it with EVP_PKEY_free. The curve or modulus size
// has to be set between keygen_init and generate; Ed25519 has neither and goes straight through.
EVP_PKEY* openssl_generate(const Classical& c) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, c.type, nullptr);
    // Must start as null: EVP_PKEY_generate then allocates the key itself.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    if (c.curve) EVP_PKEY_CTX_set_group_name(ctx, c.curve);
    if (c.bits) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(c.bits));
    EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Handles all padding, not just PSS. EcdsaP256 (no bits, no pss) is left untouched, Rsa2048 gets
// PKCS #1 v1.5, and Rsa3072Pss gets PSS. Call it after the DigestSign or DigestVerify init, which
// is what creates pctx.
void set_pss(EVP_PKEY_CTX* pctx, const Classical& c) {
    if (!c.pss) {
        if (c.bits) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
        return;
    }
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
}

drelm::base::Bytes openssl_sign(EVP_PKEY* key, const Classical& c) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx is lent by ctx and goes away with EVP_MD_CTX_free, so it is not freed separately.
    EVP_DigestSignInit(ctx, &pctx, c.md ? c.md() : nullptr, nullptr, key);
    set_pss(pctx, c);
    std::size_t length = 0;
    // With a null output buffer this call signs nothing and reports the largest size the signature
    // can have.
    EVP_DigestSign(ctx, nullptr, &length, kMessage.data(), kMessage.size());
    drelm::base::Bytes signature(length);
    EVP_DigestSign(ctx, signature.data(), &length, kMessage.data(), kMessage.size());
    // The second call stored the real length. A DER-encoded ECDSA signature varies: for P-256 the
    // limit is 72 bytes but 70 or 71 are common, and the unused tail must not reach the verifier.
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    return signature;
}

// Counts just a return of 1 as success, since EVP_DigestVerify gives 0 for a mismatch and may give
// a negative number for other errors.
bool openssl_verify(EVP_PKEY* key, const Classical& c, const drelm::base::Bytes& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit(ctx, &pctx, c.md ? c.md() : nullptr, nullptr, key);
    set_pss(pctx, c);
    const bool ok = EVP_DigestVerify(ctx, signature.data(), signature.size(), kMessage.data(), kMessage.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void openssl_generate_bench(benchmark::State& state, Classical c) {
    for (auto _ : state) EVP_PKEY_free(openssl_generate(c));
}

// The time includes creating and freeing the digest context and the signature buffer, because
// openssl_sign does all of that per call.
void openssl_sign_bench(benchmark::State& state, Classical c) {
    EVP_PKEY* key = openssl_generate(c);
    for (auto _ : state) benchmark::DoNotOptimize(openssl_sign(key, c));
    EVP_PKEY_free(key);
}

void openssl_verify_bench(benchmark::State& state, Classical c) {
    EVP_PKEY* key = openssl_generate(c);
    const auto signature = openssl_sign(key, c);
    for (auto _ : state)
        if (!openssl_verify(key, c, signature)) state.SkipWithError("signature did not verify");
    EVP_PKEY_free(key);
}

const Classical kClassical[] = {
    {AlgorithmId::Ed25519, "ED25519", nullptr, 0, nullptr, false},
    {AlgorithmId::EcdsaP256, "EC", "prime256v1", 0, EVP_sha256, false},
    {AlgorithmId::EcdsaP384, "EC", "secp384r1", 0, EVP_sha384, false},
    {AlgorithmId::EcdsaP521, "EC", "secp521r1", 0, EVP_sha512, false},
    {AlgorithmId::Rsa2048, "RSA", nullptr, 2048, EVP_sha256, false},
    {AlgorithmId::Rsa3072, "RSA", nullptr, 3072, EVP_sha384, false},
    {AlgorithmId::Rsa4096, "RSA", nullptr, 4096, EVP_sha256, false},
    {AlgorithmId::Rsa3072Pss, "RSA-PSS", nullptr, 3072, EVP_sha256, true},
    {AlgorithmId::Rsa4096Pss, "RSA-PSS", nullptr, 4096, EVP_sha256, true},
};

// RSA key generation and SLH-DSA signing take from tens of milliseconds to seconds: a few
// iterations are enough.
int iterations_for_generation(AlgorithmId id) { return algo::is_rsa(id) ? 5 : 0; }

// The initialiser runs before main, so the benchmarks are registered by the time the library looks
// for them. It loops over kClassical and therefore stays below it; the returned 0 merely gives the
// constant a value.
const int registered = [] {
    for (AlgorithmId id : algo::kAllAlgorithms) {
        const std::string name(algo::variant_name(id));
        auto* g = benchmark::RegisterBenchmark(("keypair/generate/" + name).c_str(), keypair_generate, id);
        // A result of 0 skips the call and leaves the library to choose the iteration count; an
        // RSA key gets 5.
        if (int n = iterations_for_generation(id)) g->Iterations(n);
        g->Unit(benchmark::kMicrosecond);
        auto* s = benchmark::RegisterBenchmark(("keypair/sign/" + name).c_str(), keypair_sign, id);
        s->Unit(benchmark::kMicrosecond);
        if (algo::is_slh_dsa(id)) s->Iterations(5);
        benchmark::RegisterBenchmark(("keypair/verify/" + name).c_str(), keypair_verify, id)->Unit(benchmark::kMicrosecond);
    }
    for (const Classical& c : kClassical) {
        // Same variant_name as in the loop above, so the two families end in the same suffix and
        // can be paired by name.
        const std::string name(algo::variant_name(c.id));
        auto* g = benchmark::RegisterBenchmark(("openssl/generate/" + name).c_str(), openssl_generate_bench, c);
        if (int n = iterations_for_generation(c.id)) g->Iterations(n);
        g->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("openssl/sign/" + name).c_str(), openssl_sign_bench, c)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("openssl/verify/" + name).c_str(), openssl_verify_bench, c)->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();

}  // namespace
