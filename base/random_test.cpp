#include "base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/deny_getrandom.hpp"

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

// Small draws share blocks read from the generator at once: across many refills no two draws
// repeat, and a forked child does not hand out the bytes its parent is about to hand out.
TEST(Random, SmallDrawsNeverRepeatAcrossBlocksOrForks) {
    std::set<std::array<std::uint8_t, 8>> seen;
    for (int i = 0; i < 2000; ++i) {
        std::array<std::uint8_t, 8> draw{};
        fill_random_or_exit(draw);
        EXPECT_TRUE(seen.insert(draw).second) << "draw " << i;
    }

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::array<std::uint8_t, 16> id{};
        fill_random_or_exit(id);
        const bool written = ::write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        std::_Exit(written ? 0 : 1);
    }
    std::array<std::uint8_t, 16> parent_id{}, child_id{};
    fill_random_or_exit(parent_id);
    ASSERT_EQ(::read(pipe_ends[0], child_id.data(), child_id.size()), static_cast<ssize_t>(child_id.size()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(parent_id, child_id);
}

// Without the operating system's generator a fill fails with the system's message and gives
// out nothing; the exiting form ends the process with "Error: " and that message, status 1.
TEST(RandomDeathTest, AFailingSourceIsReportedOrEndsTheProcess) {
    const auto draw = [] {
        if (!testing::deny_getrandom()) std::_Exit(3);
        auto r = random_bytes(16);
        std::fprintf(stderr, "[%s]", r ? "drawn" : r.error().to_string().c_str());
        std::_Exit(r ? 2 : 0);
    };
    EXPECT_EXIT(draw(), ::testing::ExitedWithCode(0),
                "^\\[Randomness unavailable: getrandom: Function not implemented\\]$");
    const auto draw_or_exit = [] {
        if (!testing::deny_getrandom()) std::_Exit(3);
        std::array<std::uint8_t, 16> id{};
        fill_random_or_exit(id);
        std::_Exit(0);
    };
    EXPECT_EXIT(draw_or_exit(), ::testing::ExitedWithCode(1), "^Error: getrandom: Function not implemented\n$");
    // With the source working the exiting form just fills.
    std::array<std::uint8_t, 32> a{}, b{};
    fill_random_or_exit(a);
    fill_random_or_exit(b);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace drelm::base
