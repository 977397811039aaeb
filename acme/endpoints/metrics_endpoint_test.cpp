/*
 * Tests the metrics text at two levels. The fixture-based tests send headers through get_metrics
 * against a state with known keys, accounts and orders, while the MetricsExpositionTest cases call
 * the formatter directly with no endpoint state. exposition_of rebuilds the expected text from its
 * own table, so a changed name, help text, type or block order shows up as a mismatch. The last
 * test hands the text to promtool and fails when that program is not installed.
 */
#include <utility>  // before any Asio header

#include "acme/endpoints/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acme/endpoints/testing/monitoring_fixture.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::endpoints {
namespace {

using testing::kReadKey;
using testing::kUnknownKey;
using testing::run_coroutine;

// Every block of a scrape in order, each value given.
std::string exposition_of(const std::vector<std::uint64_t>& values) {
    // The columns are name, help text and type, which is not the field order of the endpoint's own
    // table. The first 15 rows are the counters' blocks and the last three are the gauges computed
    // at scrape time, so callers must pass their values in that order.
    static const char* const kBlocks[18][3] = {
        {"drelm_certificates_issued_total", "Total certificates issued", "counter"},
        {"drelm_certificates_revoked_total", "Total certificates revoked", "counter"},
        {"drelm_orders_created_total", "Total orders created", "counter"},
        {"drelm_orders_finalized_total", "Total orders finalized successfully", "counter"},
        {"drelm_orders_failed_total", "Total orders that failed during finalization", "counter"},
        {"drelm_challenges_validated_total", "Total challenges that passed validation", "counter"},
        {"drelm_challenges_failed_total", "Total challenges that failed validation", "counter"},
        {"drelm_accounts_created_total", "Total accounts created", "counter"},
        {"drelm_requests_total", "Total HTTP requests served", "counter"},
        {"drelm_errors_total", "Total error responses returned", "counter"},
        {"drelm_challenges_http01_total", "Total HTTP-01 challenges attempted", "counter"},
        {"drelm_challenges_dns01_total", "Total DNS-01 challenges attempted", "counter"},
        {"drelm_challenges_tlsalpn01_total", "Total TLS-ALPN-01 challenges attempted", "counter"},
        {"drelm_last_issuance_duration_ms", "Duration of the most recent certificate issuance in milliseconds", "gauge"},
        {"drelm_last_signer_duration_ms", "Duration of the most recent signer operation in milliseconds", "gauge"},
        {"drelm_accounts_active", "Number of active accounts", "gauge"},
        {"drelm_orders_pending", "Number of orders with pending status", "gauge"},
        {"drelm_uptime_seconds", "Seconds since server start", "gauge"},
    };
    std::string text;
    for (std::size_t i = 0; i < 18; ++i) {
        text += std::string("# HELP ") + kBlocks[i][0] + " " + kBlocks[i][1] + "\n";
        text += std::string("# TYPE ") + kBlocks[i][0] + " " + kBlocks[i][2] + "\n";
        // at() throws when fewer than 18 values are given, so a short list fails the test instead
        // of reading past the end. Values after the eighteenth would be ignored.
        text += std::string(kBlocks[i][0]) + " " + std::to_string(values.at(i)) + "\n\n";
    }
    return text;
}

class MetricsEndpointTest : public testing::MonitoringFixture {
protected:
    // get_metrics keeps a reference to the headers, and this by-value parameter is what it refers
    // to. It lives long enough because run_coroutine returns the finished reply before scrape
    // ends.
    http::Response scrape(http::Headers headers) {
        return run_coroutine([&] { return get_metrics(state_, headers); });
    }
    // The fresh UUID serves as the thumbprint too, so several accounts made in one test differ in
    // both values.
    state::Account account(state::AccountStatus status) {
        state::Account out;
        out.id = base::Uuid::new_v4().to_string();
        out.status = status;
        out.jwk_thumbprint = out.id;
        return state_.engine.accounts.value->create(out).value();
    }
    // ASSERT_TRUE needs a function returning void. A failure leaves this helper only; the calling
    // test carries on and is marked as failed.
    void order(state::OrderStatus status) {
        state::Order out = state::Order::create("acct", {}, "https://acme.test");
        out.status = status;
        ASSERT_TRUE(state_.engine.orders.value->create(out).has_value());
    }
};

TEST_F(MetricsEndpointTest, AFreshServerShowsEighteenZeroBlocksToAReadKey) {
    const http::Response reply = scrape({{"authorization", "Bearer " + std::string(kReadKey)}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.fields(),
              (std::vector<http::HeaderField>{{"content-type", "text/plain; version=0.0.4; charset=utf-8"}}));
    // The eighteen zeros include the uptime, so this holds only while less than one whole second
    // has passed since started_at.
    EXPECT_EQ(reply.body, exposition_of(std::vector<std::uint64_t>(18, 0)));
    EXPECT_TRUE(reply.body.ends_with("\n\n"));
    EXPECT_TRUE(key_use_recorded()) << "a scrape records the key's use like every validation";
}

TEST_F(MetricsEndpointTest, TheKeyComesFromABearerValueOrElseFromXApiKey) {
    const std::string key(kReadKey);
    const std::string required = "API key required for /metrics";
    const std::string invalid = "Invalid API key";
    struct Case {
        std::string name;
        http::Headers headers;
        std::uint16_t status;
        std::string body;  // empty: the exposition
    };
    // The two 401 texts tell the cases apart: "required" means no key was found in the headers,
    // "invalid" means one was found and refused. An empty value still counts as a key, and
    // "Bearer" is matched with its case and one space, so after two spaces the key begins with a
    // space. Once a bearer key is found, x-api-key is not tried, even if it would be accepted; a
    // bearer value that is not ASCII counts as absent and lets x-api-key decide.
    const std::vector<Case> cases = {
        {"no header", {}, 401, required},
        {"Basic only", {{"authorization", "Basic dXNlcjpwdw=="}}, 401, required},
        {"lower-case bearer only", {{"authorization", "bearer " + key}}, 401, required},
        {"bearer without its space", {{"authorization", "Bearer" + key}}, 401, required},
        {"unknown x-api-key", {{"x-api-key", std::string(kUnknownKey)}}, 401, invalid},
        {"empty x-api-key", {{"x-api-key", ""}}, 401, invalid},
        {"empty bearer", {{"authorization", "Bearer "}}, 401, invalid},
        {"a second space is part of the key", {{"authorization", "Bearer  " + key}}, 401, invalid},
        {"bearer key", {{"authorization", "Bearer " + key}}, 200, ""},
        {"x-api-key", {{"x-api-key", key}}, 200, ""},
        {"x-api-key beside a Basic value", {{"authorization", "Basic dXNlcjpwdw=="}, {"x-api-key", key}}, 200, ""},
        {"a bearer key wins over x-api-key", {{"authorization", "Bearer " + std::string(kUnknownKey)}, {"x-api-key", key}},
         401, invalid},
        {"a bearer value that is not ASCII is passed over", {{"authorization", "Bearer \xc3\xa9"}, {"x-api-key", key}},
         200, ""},
        {"an x-api-key that is not ASCII is no key", {{"x-api-key", key + "\x80"}}, 401, required},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response reply = scrape(c.headers);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply.body, c.body);
            EXPECT_EQ(reply.headers.fields(),
                      (std::vector<http::HeaderField>{{"content-type", "text/plain; charset=utf-8"}}))
                << "no authentication challenge";
        } else {
            // The start of the first block is enough to tell an exposition from an error text; the
            // complete text is compared in the tests with known values.
            EXPECT_TRUE(reply.body.starts_with("# HELP drelm_certificates_issued_total ")) << reply.body;
        }
    }
}

TEST_F(MetricsEndpointTest, ShowsEachCounterInItsBlockAndCountsActiveAccountsAndPendingOrders) {
    http::ServerMetrics& metrics = state_.engine.metrics;
    // The pointers stand in block order, which lets index i serve both the counter and its place
    // in the expected text.
    http::ServerMetrics::Counter* const counters[15] = {
        &metrics.certificates_issued,   &metrics.certificates_revoked, &metrics.orders_created,
        &metrics.orders_finalized,      &metrics.orders_failed,        &metrics.challenges_validated,
        &metrics.challenges_failed,     &metrics.accounts_created,     &metrics.requests,
        &metrics.errors,                &metrics.challenges_http01,    &metrics.challenges_dns01,
        &metrics.challenges_tlsalpn01,  &metrics.last_issuance_duration_ms, &metrics.last_signer_duration_ms,
    };
    std::vector<std::uint64_t> expected;
    for (std::size_t i = 0; i < 15; ++i) {
        // Each counter gets its own value from 101 to 115, so two table rows bound to each other's
        // fields would be noticed. orders_created, at index 2, must show 103 in the third block.
        counters[i]->store(101 + i);
        expected.push_back(101 + i);
    }
    // Two of the four accounts are valid and one of the three orders is pending. The counts 2 and
    // 1 differ from each other and from the totals, so swapped gauges or a missing status filter
    // would fail.
    account(state::AccountStatus::Valid);
    account(state::AccountStatus::Valid);
    account(state::AccountStatus::Deactivated);
    account(state::AccountStatus::Revoked);
    order(state::OrderStatus::Pending);
    order(state::OrderStatus::Ready);
    order(state::OrderStatus::Valid);
    expected.push_back(2);  // valid accounts only
    expected.push_back(1);  // pending orders only
    expected.push_back(0);  // uptime

    // The full comparison also shows that get_metrics does not count itself: requests was set to
    // 109 and must still read 109 in the reply.
    const http::Response reply = scrape({{"x-api-key", std::string(kReadKey)}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, exposition_of(expected));
}

TEST(MetricsExpositionTest, UptimeCountsWholeSecondsAndReadsZeroBeforeTheStart) {
    const auto start = std::chrono::steady_clock::now();
    // Part seconds are dropped, so 2999 ms gives 2. A start that lies after the given time gives 0
    // instead of a negative difference wrapped into a huge unsigned number.
    EXPECT_EQ(http::whole_seconds_since(start, start + std::chrono::milliseconds(2999)), 2u);
    EXPECT_EQ(http::whole_seconds_since(start, start - std::chrono::seconds(5)), 0u);
    // The braces fill StoreGauges in declaration order: 3 active accounts, 4 pending orders, 5
    // seconds of uptime. Distinct values tie each number to its block, and ends_with also fixes
    // the closing blank line.
    const std::string text = metrics_exposition(http::ServerMetrics{}, {3, 4, 5});
    EXPECT_TRUE(text.ends_with("drelm_accounts_active 3\n\n# HELP drelm_orders_pending Number of orders with pending "
                               "status\n# TYPE drelm_orders_pending gauge\ndrelm_orders_pending 4\n\n# HELP "
                               "drelm_uptime_seconds Seconds since server start\n# TYPE drelm_uptime_seconds "
                               "gauge\ndrelm_uptime_seconds 5\n\n"))
        << text;
}

// Prometheus' own checker on the text: no format error (exit 1). Lint notes (exit 3) are allowed
// only for the fixed names of the two duration gauges, whose unit is abbreviated.
TEST(MetricsExpositionTest, PromtoolFindsNoFaultButTheAbbreviatedUnitsOfTheDurationGauges) {
    ASSERT_TRUE(base::testing::run_command("command -v promtool").ok())
        << "promtool is missing: install the Debian package prometheus (scripts/setup.sh)";
    http::ServerMetrics metrics;
    metrics.certificates_issued = 7;
    metrics.last_issuance_duration_ms = 1234;
    base::testing::ScratchDir dir("promtool");
    // Two texts are checked, one with every value at zero and one with some values set, so the
    // format is tried with both kinds of number.
    for (const std::string& text : {metrics_exposition(http::ServerMetrics{}, {}), metrics_exposition(metrics, {1, 2, 3})}) {
        const std::string file = dir.write("metrics.txt", text);
        const auto result = base::testing::run_command("promtool check metrics < " + file);
        ASSERT_TRUE(result.status == 0 || result.status == 3) << result.status << ": " << result.output;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            // The space after each name makes the match exact, so a longer metric name with the
            // same beginning would not be excused.
            const bool duration_gauge = line.starts_with("drelm_last_issuance_duration_ms ") ||
                                        line.starts_with("drelm_last_signer_duration_ms ");
            // Both conditions must hold: another kind of note about a duration gauge fails, and so
            // does a note about units on a different metric.
            EXPECT_TRUE(duration_gauge && line.find("abbreviated units") != std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace drelm::acme::endpoints
