/*
 * Checks the reply counters and a duration gauge on real ServerMetrics objects. The first test
 * sends replies of rising status through the layer from one recording handler and reads the totals
 * after each; the second sets the gauge directly, without a layer.
 */
#include <utility>  // before any Asio header

#include "acme/http/reply_counting.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "acme/http/testing/http_test_support.hpp"

namespace drelm::acme::http {
namespace {

using testing::RecordingHandler;
using testing::run_coroutine;

TEST(ReplyCountingTest, EveryReplyCountsAsARequestAndEveryStatusFrom400OnAsAnError) {
    ServerMetrics metrics;
    RecordingHandler end;
    const Handler stack = wrap(reply_counting_layer(metrics), end.handler());
    struct Case {
        std::uint16_t status;
        std::uint64_t requests;
        std::uint64_t errors;
    };
    // The totals are cumulative because all cases share one metrics object, so the order of the
    // rows matters: 400 is the fifth request and the first error, while 399 just before it adds no
    // error.
    const std::vector<Case> cases = {{200, 1, 0}, {204, 2, 0}, {307, 3, 0}, {399, 4, 0}, {400, 5, 1},
                                     {404, 6, 2}, {429, 7, 3}, {500, 8, 4}, {503, 9, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        end.reply = Response::text(c.status, "x");
        Request request{.method = "GET", .target = "/"};
        const Response reply = run_coroutine([&] { return stack(request); });
        EXPECT_EQ(reply.status, c.status) << "the reply passes unchanged";
        EXPECT_EQ(ServerMetrics::read(metrics.requests), c.requests);
        EXPECT_EQ(ServerMetrics::read(metrics.errors), c.errors);
    }
    EXPECT_EQ(ServerMetrics::read(metrics.accounts_created), 0u);
}

TEST(ServerMetricsTest, DurationGaugesHoldWholeMillisecondsOfTheLastSpan) {
    ServerMetrics metrics;
    // 12,999 microseconds is 12.999 ms; the fraction is dropped, not rounded up to 13.
    ServerMetrics::set_duration(metrics.last_issuance_duration_ms, std::chrono::microseconds(12'999));
    EXPECT_EQ(ServerMetrics::read(metrics.last_issuance_duration_ms), 12u);
    ServerMetrics::set_duration(metrics.last_issuance_duration_ms, std::chrono::seconds(2));
    EXPECT_EQ(ServerMetrics::read(metrics.last_issuance_duration_ms), 2000u) << "the last span replaces the earlier";
    // A negative span reads back as 0 and still replaces the earlier 2000.
    ServerMetrics::set_duration(metrics.last_issuance_duration_ms, -std::chrono::seconds(1));
    EXPECT_EQ(ServerMetrics::read(metrics.last_issuance_duration_ms), 0u);
}

}  // namespace
}  // namespace drelm::acme::http
