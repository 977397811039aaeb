#include "common/recovery_code.hpp"

#include <gtest/gtest.h>

#include <array>

namespace drelm::common {
namespace {

TEST(RecoveryCode, IsTwoGroupsOfFourFromTheAlphabet) {
    const std::string_view allowed = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // no I, O, 0, 1, lower case
    for (int i = 0; i < 500; ++i) {
        const std::string code = generate_recovery_code();
        ASSERT_EQ(code.size(), 9u) << code;
        for (std::size_t pos = 0; pos < code.size(); ++pos) {
            if (pos == 4) ASSERT_EQ(code[pos], '-') << code;
            else ASSERT_NE(allowed.find(code[pos]), std::string_view::npos) << code;
        }
    }
}

TEST(RecoveryCode, EveryCharacterIsEquallyLikelyInEveryPosition) {
    // 32,000 codes put about 1,000 of each character in each of the 8 positions. A chi-square
    // statistic over 31 degrees of freedom stays below 80 except with a chance under 1e-5 for a
    // uniform draw; a skewed sampler (a modulo bias, a stuck bit) goes far above it.
    constexpr int kCodes = 32000;
    std::array<std::array<int, 32>, 8> counts{};
    for (int i = 0; i < kCodes; ++i) {
        const std::string code = generate_recovery_code();
        for (int pos = 0, slot = 0; pos < 9; ++pos) {
            if (pos == 4) continue;
            const auto index = kRecoveryCodeAlphabet.find(code[pos]);
            ASSERT_NE(index, std::string_view::npos);
            ++counts[slot++][index];
        }
    }
    const double expected = kCodes / 32.0;
    for (int slot = 0; slot < 8; ++slot) {
        double chi2 = 0;
        for (int c : counts[slot]) chi2 += (c - expected) * (c - expected) / expected;
        EXPECT_LT(chi2, 80.0) << "position " << slot;
    }
}

}  // namespace
}  // namespace drelm::common
