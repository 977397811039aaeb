// Accumulated known answers: a SHAKE128 stream supplies the seeds of N key pairs, and a second
// SHAKE128 absorbs every public key and deterministic signature of the empty message; 32 bytes
// squeezed at the end stand for the whole run.

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "core/algo/slhdsa/slhdsa.hpp"

namespace drelm::core::algo::slhdsa {
namespace {

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestCtx shake128() {
    DigestCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake128(), nullptr) != 1) ctx.reset();
    return ctx;
}

// The accumulated value after `iterations` rounds; every signature must also verify.
std::string accumulate(ParameterSet set, std::size_t iterations) {
    const std::size_t n = slhdsa::n(set);
    // OpenSSL's SHAKE squeezes once, so the source is drawn in one piece of the whole length.
    base::Bytes source(3 * n * iterations);
    DigestCtx src = shake128();
    DigestCtx acc = shake128();
    if (!src || !acc || EVP_DigestFinalXOF(src.get(), source.data(), source.size()) != 1) {
        ADD_FAILURE() << "SHAKE128 unavailable";
        return {};
    }
    for (std::size_t i = 0; i < iterations; ++i) {
        const base::ByteView seeds = base::ByteView(source).subspan(3 * n * i, 3 * n);
        base::Bytes pk;
        base::SecretBytes sk;
        EXPECT_TRUE(key_gen_from_seeds(set, seeds.subspan(0, n), seeds.subspan(n, n), seeds.subspan(2 * n, n), pk, sk));
        const base::Bytes sig = sign(set, sk.view(), {});
        EXPECT_TRUE(verify(set, pk, {}, sig)) << "iteration " << i;
        EVP_DigestUpdate(acc.get(), pk.data(), pk.size());
        EVP_DigestUpdate(acc.get(), sig.data(), sig.size());
    }
    base::Bytes out(32);
    EXPECT_EQ(EVP_DigestFinalXOF(acc.get(), out.data(), out.size()), 1);
    return base::hex_encode(out);
}

struct AccumulatedCase {
    const char* name;
    ParameterSet set;
    const char* two_iterations;  // computed with @noble/post-quantum 0.8.0 running the same procedure
    const char* hundred_iterations;  // the published value
};
void PrintTo(const AccumulatedCase& c, std::ostream* os) { *os << c.name; }

const AccumulatedCase cases[] = {
    {"Sha2_128s", ParameterSet::Sha2_128s, "c5dc709ee35885c60773b8068eacabcd6caaf9283eb2809e8c424274895001e1",
     "204ec8adca997fed097415973f199a00b371a54a0b44f181a2335207ea024917"},
    {"Sha2_192s", ParameterSet::Sha2_192s, "ed702056c9c0579c28b885bced280b4115eab07dc15d55dcef44b69c1556f92f",
     "80661992ac7d8c9acf2bda64afd461f0bee6f6c814b409d5a0d8c5c40c51edd4"},
    {"Sha2_256s", ParameterSet::Sha2_256s, "ddd2a333eb4a397ee5dfa608528d868550aec2775a0aa962ffd0f83ab3729db4",
     "b8056b89ea3cf2e085c736e2484ae613ffbedff604b0a3122d725bc0ba4b60a9"},
};

class SlhDsaAccumulated : public ::testing::TestWithParam<AccumulatedCase> {};

TEST_P(SlhDsaAccumulated, TwoIterations) {
    EXPECT_EQ(accumulate(GetParam().set, 2), GetParam().two_iterations);
}

TEST_P(SlhDsaAccumulated, HundredIterations) {
    const char* slow = std::getenv("DRELM_SLOW_TESTS");
    if (slow == nullptr || std::string(slow) != "1") GTEST_SKIP() << "set DRELM_SLOW_TESTS=1 for the long run";
    EXPECT_EQ(accumulate(GetParam().set, 100), GetParam().hundred_iterations);
}

INSTANTIATE_TEST_SUITE_P(AllSets, SlhDsaAccumulated, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drelm::core::algo::slhdsa
