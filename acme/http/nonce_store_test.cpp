#include "acme/http/nonce_store.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acme/http/testing/http_test_support.hpp"

namespace drelm::acme::http {
namespace {

using namespace std::chrono_literals;

using testing::ManualClock;

TEST(NonceStoreTest, NonceIsAcceptedOnceAndUnknownTextsNever) {
    NonceStore store;
    const std::string nonce = store.issue_nonce();
    EXPECT_EQ(nonce.size(), 43u);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_TRUE(store.consume_nonce(nonce));
    EXPECT_FALSE(store.consume_nonce(nonce));
    EXPECT_FALSE(store.consume_nonce(""));
    EXPECT_FALSE(store.consume_nonce("never-issued"));
    EXPECT_NE(store.issue_nonce(), store.issue_nonce());
}

TEST(NonceStoreTest, LifetimeEndsAfterExactlyTtlEvenWithoutASweep) {
    ManualClock clock;
    NonceStore store(NonceStore::kDefaultMaxNonces, clock.reader());
    const std::string at_limit = store.issue_nonce();
    const std::string too_old = store.issue_nonce();
    clock.now += 1800s;
    EXPECT_TRUE(store.consume_nonce(at_limit));
    clock.now += 1ns;
    EXPECT_FALSE(store.consume_nonce(too_old));
    EXPECT_FALSE(store.consume_nonce(too_old)) << "a refused nonce is removed as well";
}

TEST(NonceStoreTest, IssuingSweepsExpiredNoncesAtMostOncePerMinute) {
    ManualClock clock;  // t = 0: the store counts as swept
    NonceStore store(NonceStore::kDefaultMaxNonces, clock.reader());
    store.issue_nonce();
    store.issue_nonce();
    clock.now += 1000s;
    store.issue_nonce();  // C, made at 1000 s; sweeps, nothing has expired
    EXPECT_EQ(store.size(), 3u);
    clock.now += 801s;    // 1801 s: the first two are past their lifetime
    store.issue_nonce();  // sweeps
    EXPECT_EQ(store.size(), 2u);
    clock.now += 989s;    // 2790 s: C is 1790 s old
    store.issue_nonce();  // sweeps, keeps C
    EXPECT_EQ(store.size(), 3u);
    clock.now += 30s;     // 2820 s: C has expired, but the last sweep was 30 s ago
    store.issue_nonce();
    EXPECT_EQ(store.size(), 4u);
    clock.now += 30s;     // 2850 s: 60 s since the last sweep
    store.issue_nonce();  // sweeps C away
    EXPECT_EQ(store.size(), 4u);
}

TEST(NonceStoreTest, FullMapDropsTheOldestHalfFirst) {
    ManualClock clock;
    NonceStore store(10, clock.reader());
    std::vector<std::string> issued;
    for (int i = 0; i < 10; ++i) {
        issued.push_back(store.issue_nonce());
        clock.now += 1ms;
    }
    ASSERT_TRUE(store.consume_nonce(issued[1]));  // a hole among the oldest: skipped, not counted
    issued.push_back(store.issue_nonce());       // 9 held: no eviction yet
    EXPECT_EQ(store.size(), 10u);
    const std::string newest = store.issue_nonce();  // full: the 5 oldest live ones go first
    EXPECT_EQ(store.size(), 6u);
    for (int i : {0, 2, 3, 4, 5}) EXPECT_FALSE(store.consume_nonce(issued[i])) << i;
    for (int i : {6, 7, 8, 9, 10}) EXPECT_TRUE(store.consume_nonce(issued[i])) << i;
    EXPECT_TRUE(store.consume_nonce(newest));
}

TEST(NonceStoreTest, DefaultStoreHoldsAtMostMaxNonces) {
    NonceStore store;
    for (std::size_t i = 0; i < NonceStore::kDefaultMaxNonces; ++i) store.issue_nonce();
    EXPECT_EQ(store.size(), 100'000u);
    store.issue_nonce();
    EXPECT_EQ(store.size(), 50'001u);
}

TEST(NonceStoreTest, RedeemedNoncesDoNotKeepTheQueueFromEvictingCorrectly) {
    // Many redemptions make the queue rebuild itself; eviction afterwards still goes by age.
    ManualClock clock;
    NonceStore store(4000, clock.reader());
    std::vector<std::string> kept;
    for (int i = 0; i < 3000; ++i) {
        const std::string nonce = store.issue_nonce();
        clock.now += 1ms;
        if (i % 3 == 0) kept.push_back(nonce);
        else ASSERT_TRUE(store.consume_nonce(nonce));
    }
    for (int i = 0; i <= 3000; ++i) store.issue_nonce();  // fills to 4000, then evicts 2000
    for (const auto& nonce : kept) EXPECT_FALSE(store.consume_nonce(nonce)) << "the oldest go first";
}

TEST(NonceStoreTest, ConcurrentRedemptionsAcceptEachNonceOnce) {
    NonceStore store;
    std::vector<std::string> nonces;
    for (int i = 0; i < 2000; ++i) nonces.push_back(store.issue_nonce());
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (const auto& nonce : nonces)
                if (store.consume_nonce(nonce)) ++accepted;
            store.issue_nonce();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 2000);
}

}  // namespace
}  // namespace drelm::acme::http
