/*
 * Checks the coefficient arithmetic in three ways: one worked coefficient, a digest over the whole
 * range [0, q), and boundary plus random inputs for the reductions. The first two share one helper
 * that gathers twelve results per coefficient, so its order fixes both the expected array and the
 * hashed text. The reduction test instead checks range and congruence directly.
 */
#include "core/algo/mldsa/field.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <random>
#include <string>

#include "base/encoding.hpp"
#include "core/algo/keccak/keccak.hpp"

namespace drelm::core::algo::mldsa {
namespace {

// With these divisors 2*gamma2 divides q - 1 exactly, giving m = 44 here and m = 16 below.
constexpr std::int32_t kGamma2Small = (kQ - 1) / 88;
constexpr std::int32_t kGamma2Large = (kQ - 1) / 32;

// The twelve values of the published exhaustive check for one r in [0, q), in its order.
std::array<std::int32_t, 12> field_values(std::int32_t r) {
    const std::int32_t centred = mod_pm_q(r);
    const auto [r1, r0] = Power2Round(r);
    return {centred,
            abs_value(centred),
            r1,
            caddq(r0),
            HighBits<kGamma2Small>(r),
            UseHint<kGamma2Small>(1, r),
            LowBits<kGamma2Small>(r),
            abs_value(LowBits<kGamma2Small>(r)),
            HighBits<kGamma2Large>(r),
            UseHint<kGamma2Large>(1, r),
            LowBits<kGamma2Large>(r),
            abs_value(LowBits<kGamma2Large>(r))};
}

TEST(FieldHelpers, PublishedValuesForOneCoefficient) {
    // Here r + gamma2 - 1 = 6105231 divided by 190464 gives 32, leaving r0 = 6010000 - 6094848 =
    // -84848, so the hint steps down to 31. With the larger gamma2, r0 is positive and the hint
    // steps up from 11 to 12.
    const std::array<std::int32_t, 12> expected = {-2370417, 2370417, 734, 8377489, 32, 31,
                                                   -84848,   84848,   11,  12,      248464, 248464};
    EXPECT_EQ(field_values(6010000), expected);
}

// Every r in [0, q), each value written as a decimal line, hashed into one SHAKE128: the
// published digest covers all rounding edge cases, the top range of Decompose included.
TEST(FieldHelpers, ExhaustiveCheckOverEveryCoefficient) {
    keccak::Shake128 xof;
    // A value takes at most 8 characters, as in -4190208, plus its newline, so 12 per value is
    // enough.
    char text[12 * 12];
    for (std::int32_t r = 0; r < kQ; ++r) {
        char* end = text;
        for (std::int32_t value : field_values(r)) {
            end = std::to_chars(end, text + sizeof text, value).ptr;
            *end++ = '\n';
        }
        xof.absorb(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(end - text));
    }
    std::uint8_t digest[32];
    xof.squeeze(digest, sizeof digest);
    EXPECT_EQ(base::hex_encode(digest), "f930663417278156ab05d940294a77210a809c924d8ab63ec72f4526247602c7");
}

TEST(FieldHelpers, ReductionsKeepTheirStatedRanges) {
    std::mt19937_64 rng(7);
    const std::int64_t extremes[] = {0, 1, -1, kQ - 1, -(kQ - 1), std::int64_t{kQ} * (1ll << 31) - 1,
                                     -(std::int64_t{kQ} * (1ll << 31) - 1)};
    // A failed ASSERT leaves only this lambda, so the loops go on to their next value.
    auto check_montgomery = [](std::int64_t a) {
        const std::int32_t r = montgomery_reduce(a);
        ASSERT_GT(r, -kQ);
        ASSERT_LT(r, kQ);
        // r * 2^32 ≡ a (mod q)
        const std::int64_t lhs = ((static_cast<std::int64_t>(r) % kQ) * ((1ll << 32) % kQ)) % kQ;
        // The inner difference can be negative, hence the second step into [0, q).
        ASSERT_EQ(((lhs - a % kQ) % kQ + kQ) % kQ, 0) << a;
    };
    for (std::int64_t a : extremes) check_montgomery(a);
    std::uniform_int_distribution<std::int64_t> wide(-(std::int64_t{kQ} << 31) + 1, (std::int64_t{kQ} << 31) - 1);
    for (int i = 0; i < 10000; ++i) check_montgomery(wide(rng));

    // reduce32 adds 2^22 first, so this upper bound is the largest input whose sum still fits in
    // 32 bits.
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX - (1 << 22));
    for (std::int32_t a : {INT32_MIN, INT32_MAX - (1 << 22), 0, kQ, -kQ}) {
        const std::int32_t f = freeze(a);
        EXPECT_TRUE(f >= 0 && f < kQ) << a;
        // Widened because INT32_MIN - f would overflow 32 bits for positive f.
        EXPECT_EQ(((std::int64_t{a} - f) % kQ), 0) << a;
    }
    for (int i = 0; i < 10000; ++i) {
        const std::int32_t a = any(rng);
        const std::int32_t f = freeze(a);
        ASSERT_TRUE(f >= 0 && f < kQ) << a;
        ASSERT_EQ(((std::int64_t{a} - f) % kQ), 0) << a;
    }
}

}  // namespace
}  // namespace drelm::core::algo::mldsa
