#include "core/algo/mldsa/poly.hpp"

#include <gtest/gtest.h>

#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "core/algo/mldsa/field.hpp"
#include "core/algo/mldsa/poly_kernels.hpp"

namespace drelm::core::algo::mldsa {
namespace {

struct KernelSet {
    const char* name;
    void (*ntt)(Poly&) noexcept;
    void (*ntt_inverse)(Poly&) noexcept;
    void (*multiply)(const Poly&, const Poly&, Poly&) noexcept;
    void (*multiply_accumulate)(const Poly*, const Poly*, int, Poly&) noexcept;
};

const KernelSet kPortable{"portable", portable::NTT, portable::NTT_inverse, portable::MultiplyNTT,
                          portable::MultiplyAccumulateNTT};
const KernelSet kAvx2{"avx2", avx2::NTT, avx2::NTT_inverse, avx2::MultiplyNTT,
                      avx2::MultiplyAccumulateNTT};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KernelSet& value, std::ostream* out) { *out << value.name; }

class NttTest : public ::testing::TestWithParam<KernelSet> {
protected:
    void SetUp() override {
        if (std::string(GetParam().name) == "avx2" && !avx2_available()) GTEST_SKIP() << "no AVX2";
    }
};

// The schoolbook product in Z_q[X]/(X^256 + 1).
Poly negacyclic_product(const Poly& a, const Poly& b) {
    std::array<std::int64_t, kN> acc{};
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) {
            const std::int64_t p = std::int64_t{a[i]} * b[j] % kQ;
            if (i + j < kN) acc[i + j] = (acc[i + j] + p) % kQ;
            else acc[i + j - kN] = (acc[i + j - kN] - p) % kQ;
        }
    Poly out;
    for (int i = 0; i < kN; ++i) out[i] = static_cast<std::int32_t>((acc[i] % kQ + kQ) % kQ);
    return out;
}

Poly random_poly(std::mt19937& rng, std::int32_t low, std::int32_t high) {
    std::uniform_int_distribution<std::int32_t> d(low, high);
    Poly p;
    for (std::int32_t& c : p) c = d(rng);
    return p;
}

// Multiplying through the transform must give the ring product, for inputs up to the bounds the
// signing code relies on: small secrets, y-sized values and full-range coefficients.
TEST_P(NttTest, ProductThroughTheTransformIsTheRingProduct) {
    const KernelSet& k = GetParam();
    std::mt19937 rng(11);
    struct Range { std::int32_t low, high; };
    const Range ranges[][2] = {
        {{-4, 4}, {-(1 << 19) + 1, 1 << 19}},
        {{-(kQ - 1), kQ - 1}, {-(kQ - 1), kQ - 1}},
        {{kQ - 1, kQ - 1}, {kQ - 1, kQ - 1}},
        {{-(kQ - 1), -(kQ - 1)}, {kQ - 1, kQ - 1}},
    };
    for (const auto& pair : ranges) {
        const Poly a = random_poly(rng, pair[0].low, pair[0].high);
        const Poly b = random_poly(rng, pair[1].low, pair[1].high);
        Poly a_hat = a, b_hat = b, product;
        k.ntt(a_hat);
        k.ntt(b_hat);
        k.multiply(a_hat, b_hat, product);
        k.ntt_inverse(product);
        for (std::int32_t& c : product) {
            ASSERT_GT(c, -kQ);
            ASSERT_LT(c, kQ);
            c = caddq(c);
        }
        EXPECT_EQ(product, negacyclic_product(a, b)) << "ranges " << pair[0].low << ".." << pair[1].high;
    }
}

// The inverse transform on coefficients at the edge of its input range must not overflow:
// NTT(NTT_inverse(w)) gives w * 2^32 back.
TEST_P(NttTest, InverseAtTheEdgeOfItsRangeRoundTrips) {
    const KernelSet& k = GetParam();
    const std::int64_t r_mod_q = (1ll << 32) % kQ;
    for (std::int32_t fill : {kQ - 1, -(kQ - 1)}) {
        Poly w;
        w.fill(fill);
        for (int i = 1; i < kN; i += 3) w[i] = -fill;
        Poly back = w;
        k.ntt_inverse(back);
        k.ntt(back);
        for (int i = 0; i < kN; ++i) {
            const std::int64_t expected = ((w[i] * r_mod_q) % kQ + kQ) % kQ;
            ASSERT_EQ(((back[i] % kQ) + kQ) % kQ, expected) << i;
        }
    }
}

// The matrix row product: Σ a_j ∘ b_j with Â-sized a and NTT-output-sized b, up to 8 terms.
TEST_P(NttTest, MultiplyAccumulateIsTheSumOfProducts) {
    const KernelSet& k = GetParam();
    std::mt19937 rng(5);
    for (int terms : {1, 4, 8}) {
        std::vector<Poly> a, b;
        for (int j = 0; j < terms; ++j) {
            a.push_back(random_poly(rng, 0, kQ - 1));
            b.push_back(random_poly(rng, -9 * kQ + 1, 9 * kQ - 1));
        }
        Poly sum;
        k.multiply_accumulate(a.data(), b.data(), terms, sum);
        for (int i = 0; i < kN; ++i) {
            std::int64_t expected = 0;
            for (int j = 0; j < terms; ++j) expected = (expected + std::int64_t{a[j][i]} * b[j][i]) % kQ;
            // The result carries the Montgomery factor 2^-32: sum * 2^32 ≡ expected.
            ASSERT_GT(sum[i], -kQ);
            ASSERT_LT(sum[i], kQ);
            const std::int64_t scaled = std::int64_t{sum[i]} % kQ * ((1ll << 32) % kQ) % kQ;
            ASSERT_EQ(((scaled - expected) % kQ + kQ) % kQ, 0) << terms << " terms, coefficient " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, NttTest, ::testing::Values(kPortable, kAvx2),
                         [](const auto& info) { return std::string(info.param.name); });

// The vector code must repeat the portable code exactly, representatives included, on random
// inputs over the whole accepted ranges.
TEST(NttKernels, Avx2MatchesThePortableCode) {
    if (!avx2_available()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        const Poly in = random_poly(rng, -(kQ - 1), kQ - 1);
        Poly p = in, v = in;
        portable::NTT(p);
        avx2::NTT(v);
        ASSERT_EQ(p, v) << "NTT, round " << round;
        p = in, v = in;
        portable::NTT_inverse(p);
        avx2::NTT_inverse(v);
        ASSERT_EQ(p, v) << "NTT_inverse, round " << round;
        const Poly other = random_poly(rng, -9 * kQ + 1, 9 * kQ - 1);
        portable::MultiplyNTT(in, other, p);
        avx2::MultiplyNTT(in, other, v);
        ASSERT_EQ(p, v) << "MultiplyNTT, round " << round;
    }
}

}  // namespace
}  // namespace drelm::core::algo::mldsa
