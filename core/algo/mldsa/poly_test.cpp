#include "core/algo/mldsa/poly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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

namespace drelm::core::algo::mldsa {
namespace {

// Coefficients in [0, q) with the rounding edges over-represented: the multiples of 2 gamma2
// and their neighbours, the top range of Decompose, and 0 and q - 1.
template <std::int32_t Gamma2>
Poly edgy_poly(std::mt19937& rng) {
    std::uniform_int_distribution<std::int32_t> any(0, kQ - 1), kind(0, 3), step(-2, 2);
    std::uniform_int_distribution<std::int32_t> multiple(0, (kQ - 1) / (2 * Gamma2));
    Poly p;
    for (std::int32_t& c : p) {
        switch (kind(rng)) {
            case 0: c = any(rng); break;
            case 1: c = multiple(rng) * 2 * Gamma2 + step(rng); break;
            case 2: c = multiple(rng) * 2 * Gamma2 - Gamma2 + step(rng); break;
            default: c = kQ - 1 - std::abs(step(rng)) * Gamma2 / 2 + step(rng); break;
        }
        c = (c % kQ + kQ) % kQ;
    }
    return p;
}

template <std::int32_t Gamma2>
void check_rounding_steps(std::mt19937& rng, int round) {
    const Poly r = edgy_poly<Gamma2>(rng);
    const Poly small = random_poly(rng, -(kQ - 1), kQ - 1);  // an NTT_inverse output
    Poly hint = random_poly(rng, 0, 1);
    {  // caddq from (-q, q): the edgy values less q half of the time
        Poly p = r, v = r, p1, v1;
        for (int i = 0; i < kN; i += 2) p[i] = v[i] = r[i] - kQ;
        portable::commitment<Gamma2>(p, p1);
        avx2::commitment<Gamma2>(v, v1);
        ASSERT_EQ(p, v) << round;
        ASSERT_EQ(p1, v1) << round;
    }
    for (std::int32_t limit : {Gamma2 - 196, Gamma2 - 78, 1, Gamma2}) {
        Poly p = small, v = small;
        const bool reach_p = portable::subtract_low_bits_reach<Gamma2>(r, p, limit);
        const bool reach_v = avx2::subtract_low_bits_reach<Gamma2>(r, v, limit);
        ASSERT_EQ(p, v) << round;
        ASSERT_EQ(reach_p, reach_v) << round << " limit " << limit;
    }
    {
        Poly ct0 = random_poly(rng, -Gamma2, Gamma2), hp, hv;
        const int ones_p = portable::make_hints<Gamma2>(r, ct0, hp);
        const int ones_v = avx2::make_hints<Gamma2>(r, ct0, hv);
        ASSERT_EQ(hp, hv) << round;
        ASSERT_EQ(ones_p, ones_v) << round;
    }
    {
        Poly p = r, v = r;
        for (int i = 1; i < kN; i += 2) p[i] = v[i] = r[i] - kQ;
        portable::use_hints<Gamma2>(hint, p);
        avx2::use_hints<Gamma2>(hint, v);
        ASSERT_EQ(p, v) << round;
    }
}

// The coefficient-wise steps and the sampler parsers of the vector code must repeat the
// portable code exactly, flags and counts included.
TEST(PolyStepKernels, Avx2MatchesThePortableCode) {
    if (!avx2_available()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        check_rounding_steps<MlDsa44Params::gamma2>(rng, round);
        check_rounding_steps<MlDsa65Params::gamma2>(rng, round);
        if (HasFatalFailure()) return;

        const Poly y = random_poly(rng, -(1 << 19) + 1, 1 << 19);
        const Poly cs = random_poly(rng, -(kQ - 1), kQ - 1);
        Poly p = cs, v = cs;
        portable::add_centred(y, p);
        avx2::add_centred(y, v);
        ASSERT_EQ(p, v) << round;

        const Poly t = random_poly(rng, -(kQ - 1), kQ - 1), s2 = random_poly(rng, -4, 4);
        Poly tp = t, tv = t, t0p, t0v;
        portable::power2round(tp, s2, t0p);
        avx2::power2round(tv, s2, t0v);
        ASSERT_EQ(tp, tv) << round;
        ASSERT_EQ(t0p, t0v) << round;

        for (std::int32_t bound : {(1 << 19) - 196, (1 << 17) - 78, 261888, 4 * kQ / 9}) {
            const Poly w = random_poly(rng, -bound - 3, bound + 3);
            ASSERT_EQ(portable::infinity_norm_below(w, bound), avx2::infinity_norm_below(w, bound)) << round;
        }
    }
}

TEST(PolyStepKernels, Avx2SamplerParsersMatchThePortableCode) {
    if (!avx2_available()) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> bytes(5 * 168 + 8);
    for (int round = 0; round < 300; ++round) {
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(byte(rng));
        // Candidates at and around q, and bytes of rejected nibbles, now and then.
        if (round % 3 == 0)
            for (std::size_t i = 0; i + 3 <= bytes.size(); i += 9) {
                bytes[i] = 0x01, bytes[i + 1] = 0xE0, bytes[i + 2] = static_cast<std::uint8_t>(0x7F | (round & 0x80));
            }
        // Different starting fill levels and sizes, to reach the scalar tails.
        const int start = round % 7 == 0 ? 250 : round % 5;
        for (std::size_t size : {std::size_t{168}, std::size_t{5 * 168}, std::size_t{136}, std::size_t{2 * 136}, std::size_t{29}}) {
            Poly p{}, v{};
            const int jp = portable::rej_uniform(p, start, bytes.data(), size);
            const int jv = avx2::rej_uniform(v, start, bytes.data(), size);
            ASSERT_EQ(jp, jv) << round << " size " << size;
            ASSERT_TRUE(std::equal(p.begin(), p.begin() + jp, v.begin())) << round;
            // The vector code may write past the last accepted coefficient; only those count.
            const int j2 = portable::rej_bounded<2>(p, start, bytes.data(), size);
            ASSERT_EQ(j2, avx2::rej_bounded<2>(v, start, bytes.data(), size)) << round;
            ASSERT_TRUE(std::equal(p.begin(), p.begin() + j2, v.begin())) << round;
            const int j4 = portable::rej_bounded<4>(p, start, bytes.data(), size);
            ASSERT_EQ(j4, avx2::rej_bounded<4>(v, start, bytes.data(), size)) << round;
            ASSERT_TRUE(std::equal(p.begin(), p.begin() + j4, v.begin())) << round;
        }
        Poly p, v;
        portable::unpack_mask<(1 << 17)>(bytes.data(), p);
        avx2::unpack_mask<(1 << 17)>(bytes.data(), v);
        ASSERT_EQ(p, v) << round;
        portable::unpack_mask<(1 << 19)>(bytes.data(), p);
        avx2::unpack_mask<(1 << 19)>(bytes.data(), v);
        ASSERT_EQ(p, v) << round;
        portable::unpack_eta<2>(bytes.data(), p);
        avx2::unpack_eta<2>(bytes.data(), v);
        ASSERT_EQ(p, v) << round;
        portable::unpack_eta<4>(bytes.data(), p);
        avx2::unpack_eta<4>(bytes.data(), v);
        ASSERT_EQ(p, v) << round;
        // t0 from a buffer of exactly one encoding, as at the end of a secret key: the address
        // sanitizer run catches a read past it.
        const std::vector<std::uint8_t> t0(bytes.begin(), bytes.begin() + 32 * kD);
        portable::unpack_t0(t0.data(), p);
        avx2::unpack_t0(t0.data(), v);
        ASSERT_EQ(p, v) << round;
    }
}

}  // namespace
}  // namespace drelm::core::algo::mldsa
