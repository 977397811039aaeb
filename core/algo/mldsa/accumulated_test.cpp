// The accumulated known answers: one SHAKE128 stream feeds the seeds of N key generations, a
// second SHAKE128 absorbs every public key and deterministic signature of the empty message,
// and its first 32 bytes must equal the published value. Each signature must also verify.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "core/algo/keccak/keccak.hpp"
#include "base/encoding.hpp"
#include "core/algo/mldsa/mldsa.hpp"

namespace drelm::core::algo::mldsa {
namespace {

std::string accumulate(ParameterSet set, int iterations) {
    keccak::Shake128 source, accumulator;
    for (int i = 0; i < iterations; ++i) {
        std::uint8_t seed[kSeedSize];
        source.squeeze(seed, sizeof seed);
        base::Bytes pk;
        base::SecretBytes sk;
        EXPECT_TRUE(key_gen(set, seed, pk, sk));
        accumulator.absorb(pk);
        const base::Bytes signature = sign(set, sk.view(), {});
        EXPECT_EQ(signature.size(), signature_size(set));
        accumulator.absorb(signature);
        EXPECT_TRUE(verify(set, pk, {}, signature)) << "iteration " << i;
        if (::testing::Test::HasFailure()) return {};
    }
    std::uint8_t digest[32];
    accumulator.squeeze(digest, sizeof digest);
    return base::hex_encode(digest);
}

bool slow_tests_enabled() {
    const char* value = std::getenv("DRELM_SLOW_TESTS");
    return value != nullptr && std::string(value) == "1";
}

struct Case {
    const char* name;
    ParameterSet set;
    const char* after_100;
    const char* after_10000;
};

const Case kCases[] = {
    {"MlDsa44", ParameterSet::MlDsa44,
     "d51148e1f9f4fa1a723a6cf42e25f2a99eb5c1b378b3d2dbbd561b1203beeae4",
     "e7fd21f6a59bcba60d65adc44404bb29a7c00e5d8d3ec06a732c00a306a7d143"},
    {"MlDsa65", ParameterSet::MlDsa65,
     "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199",
     "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329"},
    {"MlDsa87", ParameterSet::MlDsa87,
     "8c3ad714777622b8f21ce31bb35f71394f23bc0fcf3c78ace5d608990f3b061b",
     "80a8cf39317f7d0be0e24972c51ac152bd2a3e09bc0c32ce29dd82c4e7385e60"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& value, std::ostream* out) { *out << value.name; }

class AccumulatedTest : public ::testing::TestWithParam<Case> {};

TEST_P(AccumulatedTest, HundredIterations) {
    EXPECT_EQ(accumulate(GetParam().set, 100), GetParam().after_100);
}

TEST_P(AccumulatedTest, TenThousandIterations) {
    if (!slow_tests_enabled()) GTEST_SKIP() << "set DRELM_SLOW_TESTS=1 for the long runs";
    EXPECT_EQ(accumulate(GetParam().set, 10000), GetParam().after_10000);
}

INSTANTIATE_TEST_SUITE_P(MlDsa, AccumulatedTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drelm::core::algo::mldsa
