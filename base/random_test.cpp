#include "base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>

namespace drelm::base {
namespace {

TEST(Random, SuccessiveDrawsDiffer) {
    auto a = random_bytes(32);
    auto b = random_bytes(32);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    auto secret = random_secret(32);
    ASSERT_TRUE(secret.has_value());
    EXPECT_NE(Bytes(secret->view().begin(), secret->view().end()), *a);
    EXPECT_TRUE(random_bytes(0).has_value());
}

// A buffer far larger than one read of the generator must be filled to its end: every 4 KiB
// page, the last one included, holds many distinct byte values rather than the zeros it began with.
TEST(Random, LargeBuffersAreFilledToTheEnd) {
    constexpr std::size_t kPage = 4096;
    Bytes buffer(64 * kPage + 17, 0);
    ASSERT_TRUE(fill_random(buffer).has_value());
    for (std::size_t start = 0; start < buffer.size(); start += kPage) {
        std::array<bool, 256> seen{};
        std::size_t distinct = 0;
        for (std::size_t i = start; i < std::min(start + kPage, buffer.size()); ++i)
            if (!std::exchange(seen[buffer[i]], true)) ++distinct;
        EXPECT_GT(distinct, start + kPage > buffer.size() ? 8u : 200u) << "page at " << start;
    }
}

}  // namespace
}  // namespace drelm::base
