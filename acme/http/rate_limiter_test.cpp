#include <utility>  // before any Asio header

#include "acme/http/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "acme/http/testing/http_test_support.hpp"

namespace drelm::acme::http {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;
using testing::RecordingHandler;
using testing::run_coroutine;
using base::log::Level;

constexpr std::string_view kTarget = "drelm_acme::server::middleware";


TEST(RateLimiterTest, SixHundredPerFixedWindowThenRefusedUntilTheWindowEnds) {
    ManualClock clock;
    RateLimiter limiter({}, clock.reader());
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(limiter.admit("192.0.2.1")) << i;
    EXPECT_FALSE(limiter.admit("192.0.2.1"));
    EXPECT_TRUE(limiter.admit("192.0.2.2")) << "another client has its own budget";
    clock.now += 59s;
    EXPECT_FALSE(limiter.admit("192.0.2.1"));
    clock.now += 999ms;
    EXPECT_FALSE(limiter.admit("192.0.2.1")) << "refused until 60 s after the window began";
    clock.now += 1ms;
    // A new window with count 1: 600 more, then refused again.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(limiter.admit("192.0.2.1")) << i;
    EXPECT_FALSE(limiter.admit("192.0.2.1"));
}

TEST(RateLimiterTest, TheWindowIsFixedFromTheFirstRequestNotSliding) {
    ManualClock clock;
    RateLimiter limiter({}, clock.reader());
    ASSERT_TRUE(limiter.admit("c"));  // window begins at 0 s
    clock.now += 59s;
    for (int i = 0; i < 599; ++i) ASSERT_TRUE(limiter.admit("c"));
    EXPECT_FALSE(limiter.admit("c"));
    clock.now += 1s;  // 60 s: the window that began at 0 s is over, though 599 came a second ago
    EXPECT_TRUE(limiter.admit("c"));
}

TEST(RateLimiterTest, SweepsAtMostOnceAMinuteRemovingWindowsThatRanOut) {
    ManualClock clock;
    RateLimiter limiter({}, clock.reader());
    limiter.admit("a");  // window 0 s
    clock.now += 50s;
    limiter.admit("b");  // window 50 s
    clock.now += 10s;    // 60 s: a sweep is due; "a" is exactly one window old
    limiter.admit("c");
    EXPECT_EQ(limiter.size(), 2u) << "b and c";
    clock.now += 50s;  // 110 s: "b" ran out at 110 s, but the next sweep is only due at 120 s
    limiter.admit("c");
    EXPECT_EQ(limiter.size(), 2u);
    clock.now += 10s;  // 120 s
    limiter.admit("d");
    EXPECT_EQ(limiter.size(), 1u) << "only d: the windows of b (50 s) and c (60 s) have run out";
}

TEST(RateLimiterTest, AFullTableRefusesANewClientUntilASweepFreesRoom) {
    ManualClock clock;
    RateLimiter limiter({}, clock.reader());
    ASSERT_EQ(limiter.limits().max_entries, 100'000u);
    for (int i = 0; i < 100'000; ++i) ASSERT_TRUE(limiter.admit(fmt::format("client-{}", i)));
    clock.now += 30s;
    limiter.admit("client-0");  // known clients go on being counted
    EXPECT_FALSE(limiter.admit("newcomer")) << "every tracked client is inside its window";
    EXPECT_EQ(limiter.size(), 100'000u);
    clock.now += 30s;  // 60 s: every window has run out
    EXPECT_TRUE(limiter.admit("newcomer"));
    EXPECT_EQ(limiter.size(), 1u);

    // The extra sweep of a full table runs whatever the sweep clock says.
    ManualClock clock2;
    RateLimiter small({.cleanup_interval = 3600s, .max_entries = 2}, clock2.reader());
    small.admit("a");
    clock2.now += 30s;
    small.admit("b");
    EXPECT_FALSE(small.admit("c"));
    clock2.now += 30s;  // "a" ran out, no regular sweep due for an hour
    EXPECT_TRUE(small.admit("c"));
    EXPECT_FALSE(small.admit("d"));
}

// The layer over a limiter with a manual clock, and a peer address per request.
class RateLimitLayerTest : public ::testing::Test {
protected:
    Response send(std::string_view peer, Headers headers = {}, bool no_rate_limit = false) {
        Request request{.method = "POST", .target = "/new-order", .headers = std::move(headers),
                        .peer = boost::asio::ip::make_address(std::string(peer))};
        const Handler stack = wrap(rate_limit_middleware(limiter, no_rate_limit), end.handler());
        return run_coroutine(stack(request));
    }

    ManualClock clock;
    state::AsyncRwLocked<RateLimiter> limiter{RateLimits{}, clock.reader()};
    RecordingHandler end;
};

TEST_F(RateLimitLayerTest, TheSixHundredAndFirstRequestGetsTheFixedRefusalAndAWarning) {
    LogCapture log;
    for (int i = 0; i < 600; ++i) ASSERT_EQ(send("192.0.2.7").status, 200) << i;
    const Response refused = send("192.0.2.7");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.headers.fields(), (std::vector<HeaderField>{{"content-type", "application/problem+json"},
                                                                  {"Retry-After", "60"}}));
    EXPECT_EQ(refused.body, R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"Too many requests. Try again later."})");
    EXPECT_EQ(end.calls, 600) << "a refused request never reaches the handler";
    EXPECT_EQ(log.count(Level::Warn, kTarget, "Rate limit exceeded for IP: 192.0.2.7"), 1u);

    clock.now += 60s;
    EXPECT_EQ(send("192.0.2.7").status, 200);
}

TEST_F(RateLimitLayerTest, ClientsBehindTheLocalProxyAreCountedApartAndDirectClaimsIgnored) {
    for (int i = 0; i < 600; ++i) ASSERT_EQ(send("127.0.0.1", {{"x-real-ip", "203.0.113.1"}}).status, 200);
    EXPECT_EQ(send("127.0.0.1", {{"x-real-ip", "203.0.113.1"}}).status, 429);
    EXPECT_EQ(send("127.0.0.1", {{"x-real-ip", "203.0.113.2"}}).status, 200);
    EXPECT_EQ(send("127.0.0.1", {{"x-forwarded-for", "198.51.100.9, 203.0.113.1"}}).status, 429);

    // A direct client cannot pick a fresh identity with its own forwarding headers...
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(send("192.0.2.8", {{"x-forwarded-for", fmt::format("10.0.{}.{}", i / 256, i % 256)}}).status, 200);
    EXPECT_EQ(send("192.0.2.8", {{"x-real-ip", "10.9.9.9"}}).status, 429);
    // ...nor spend another's budget, and a mapped peer is its IPv4 address.
    EXPECT_EQ(send("192.0.2.9", {{"x-real-ip", "192.0.2.8"}}).status, 200);
    EXPECT_EQ(send("::ffff:192.0.2.8").status, 429);
}

TEST_F(RateLimitLayerTest, RequestsWithoutAPeerShareOneCounter) {
    LogCapture log;
    const Handler stack = wrap(rate_limit_middleware(limiter, false), end.handler());
    for (int i = 0; i <= 600; ++i) {
        Request request{.method = "POST", .target = "/new-acct"};
        const Response reply = run_coroutine(stack(request));
        EXPECT_EQ(reply.status, i < 600 ? 200 : 429) << i;
    }
    EXPECT_TRUE(log.has(Level::Warn, kTarget, "Rate limit exceeded for IP: unknown"));
}

TEST_F(RateLimitLayerTest, TheNoRateLimitFlagLetsEverythingThroughAndRecordsNothing) {
    LogCapture log;
    end.reply = Response::text(202, "handled");
    for (int i = 0; i < 1000; ++i) {
        const Response reply = send("192.0.2.7", {}, true);
        ASSERT_EQ(reply.status, 202);
        ASSERT_EQ(reply.body, "handled");
    }
    EXPECT_EQ(end.calls, 1000);
    EXPECT_EQ(limiter.unshared().size(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace drelm::acme::http
