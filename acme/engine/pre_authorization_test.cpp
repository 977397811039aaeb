/*
 * Tests process_new_authz with signed requests, first against the in-memory maps alone and then
 * with PostgreSQL. The in-memory tests check the normalized identifier, the challenges offered,
 * the stored copy and the log, and that refused requests leave nothing behind. The database tests
 * compare the written rows with the returned authorization, and check that losing the database
 * costs a warning but not the result. Both fixtures set a domain policy before any request, and
 * the expected refusals depend on it.
 */
#include <utility>  // before any Asio header

#include "acme/engine/pre_authorization.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/engine/testing/order_test_support.hpp"
#include "acme/state/testing/state_test_support.hpp"

namespace drelm::acme::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using base::log::Level;
using state::testing::LogCapture;
using testing::challenge_types;
using testing::EngineFixture;
using testing::key_of;
using testing::run;
using testing::url;
using testing::verdict;

constexpr std::string_view kTarget = "drelm_acme::server::processing";

// Gives the plain object form of the payload; cases that need the array form or broken JSON spell
// it out as raw strings.
std::string authz_payload(std::string_view type, std::string_view value) {
    return nlohmann::ordered_json{{"identifier", {{"type", type}, {"value", value}}}}.dump();
}

class PreAuthorizationTest : public EngineFixture {
protected:
    // The denied name lies inside an allowed pattern, so a refusal of it shows that the deny list
    // wins over the allow list.
    PreAuthorizationTest() {
        state_.domain_policy = DomainPolicy({"**.shop.example", "**.other.example"}, {"denied.other.example"});
        account_ = add_account(key_of(JwsAlgorithm::ES256));
    }
    AcmeResult<Authorization> new_authz(std::string_view payload) {
        // Kept in a named string because process_new_authz receives a view of its bytes, which
        // must stay valid until run returns.
        const std::string body = kid_request(key_of(JwsAlgorithm::ES256), account_, "/new-authz", payload);
        return run(process_new_authz(state_, base::as_bytes(body)));
    }

    state::Account account_;
};

TEST_F(PreAuthorizationTest, StoresAPendingAuthorizationOfTheAccountInTheIdentifiersOneForm) {
    // Needed by the "*.shop.example" case; the refusal test below leaves the setting alone and
    // expects that same name to be refused.
    state_.settings.allow_wildcards = true;
    struct Case { std::string type, sent, normal; std::vector<std::string> challenges; };
    // Each row gives the identifier as sent, its normalized form and the challenges in order.
    // Upper case, full-width letters with an ideographic full stop, surrounding spaces and a long
    // IPv6 spelling all have to be reduced: "2001:DB8:0::1" becomes "2001:db8::1". A wildcard is
    // offered dns-01 alone, and an IP address gets the other two types without dns-01.
    const Case cases[] = {
        {"dns", "Shop.Example", "shop.example", {"http-01", "dns-01", "tls-alpn-01"}},
        {"dns", "ＷＷＷ。shop.example", "www.shop.example", {"http-01", "dns-01", "tls-alpn-01"}},
        {"dns", "*.shop.example", "*.shop.example", {"dns-01"}},
        {"ip", " 192.0.2.7 ", "192.0.2.7", {"http-01", "tls-alpn-01"}},
        {"ip", "2001:DB8:0::1", "2001:db8::1", {"http-01", "tls-alpn-01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        LogCapture log;
        const auto authz = new_authz(authz_payload(c.type, c.sent));
        ASSERT_TRUE(authz) << verdict(authz);
        EXPECT_EQ(authz->identifier, (Identifier{c.type, c.normal}));
        EXPECT_EQ(authz->status, AuthorizationStatus::Pending);
        EXPECT_EQ(authz->order_id, "");
        EXPECT_TRUE(authz->is_preauthorization());
        EXPECT_EQ(authz->account_id, account_.id);
        // The flag is left unset, not false, for a name that is no wildcard.
        EXPECT_EQ(authz->wildcard, c.normal.starts_with("*.") ? std::optional<bool>(true) : std::nullopt);
        EXPECT_THAT(challenge_types(*authz), ElementsAreArray(c.challenges));
        for (const Challenge& challenge : authz->challenges) EXPECT_EQ(challenge.url, url("/chall/") + challenge.id);
        // The answer and the stored record must be equal, challenges included.
        EXPECT_EQ(state_.authorizations.value.get_authorization(authz->id), *authz);
        EXPECT_TRUE(log.has(Level::Info, kTarget,
                            fmt::format("Pre-authorization created: {} for {} {} (RFC 8555 §7.4.1)", authz->id, c.type,
                                        c.normal)));
        // These two counts must be zero even in the wildcard and IP cases, where such lines would
        // be expected if there were any.
        EXPECT_EQ(log.count_starting(Level::Info, kTarget, "Wildcard identifier"), 0u);
        EXPECT_EQ(log.count_starting(Level::Info, kTarget, "IP identifier"), 0u);
    }
    // Succeeds only if no request above left the maps locked.
    EXPECT_TRUE(state_.authorizations.lock.try_lock());
}

TEST_F(PreAuthorizationTest, RefusalsLeaveNothingStored) {
    struct Case { std::string payload; std::string verdict_start; };
    // The wildcard rows pin the order of the checks. With wildcards off, "*.shop.example" passes
    // the policy and stops at the wildcard switch, while "*.other.example" is already refused by
    // the policy, because it matches the denied name. Policy messages quote the name as it was
    // sent, full-width letters included.
    const Case cases[] = {
        {"", "InvalidJws: Invalid JWS: Empty payload"},
        {"{}", "InvalidJws: Invalid JWS: Invalid JSON payload: missing field `identifier`"},
        {R"({"identifier": ["dns", "a.shop.example"], "identifier": ["dns", "b.shop.example"]})",
         "InvalidJws: Invalid JWS: Invalid JSON payload: duplicate field `identifier`"},
        {R"({"identifier": {"type": "dns"}})", "InvalidJws: Invalid JWS: Invalid JSON payload: missing field `value`"},
        {R"({"identifier": {"type": "dns", "value": 7}})", "InvalidJws: Invalid JWS: Invalid JSON payload: invalid type: integer"},
        {R"({"identifier": ["dns", "a.shop.example"]} [])", "InvalidJws: Invalid JWS: Invalid JSON payload: "},
        {authz_payload("DNS", "shop.example"), "Malformed: Malformed request: Unsupported identifier type: DNS"},
        {authz_payload("ip", "[2001:db8::1]"), "Malformed: Malformed request: Invalid IP address: [2001:db8::1]"},
        {authz_payload("dns", "a..shop.example"), "Malformed: Malformed request: Domain name must not contain consecutive dots"},
        {authz_payload("dns", "*.shop.example"),
         "RejectedIdentifier: Rejected identifier: Wildcard certificates are disabled. Contact administrator to enable."},
        // The domain policy applies as to an order's identifiers, judging the one form.
        {authz_payload("dns", "Denied.ｏｔｈｅｒ.example"),
         "RejectedIdentifier: Rejected identifier: Domain 'Denied.ｏｔｈｅｒ.example' is denied by policy (matches "
         "'denied.other.example')"},
        {authz_payload("dns", "*.other.example"),
         "RejectedIdentifier: Rejected identifier: Domain '*.other.example' is denied by policy (matches "
         "'denied.other.example')"},
        {authz_payload("dns", "elsewhere.example"),
         "RejectedIdentifier: Rejected identifier: Domain 'elsewhere.example' is not in the allowed domains list"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A prefix is compared because the row with trailing text after the JSON leaves the
        // parser's own wording open.
        EXPECT_THAT(verdict(new_authz(c.payload)), StartsWith(c.verdict_start));
    }
    // Must come before the accepted requests below, which do store authorizations.
    EXPECT_EQ(state_.authorizations.value.authorization_count(), 0u);
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, ""), 0u) << "a refused wildcard is not logged here";
    EXPECT_EQ(log.count_starting(Level::Info, kTarget, "Pre-authorization created"), 0u);

    // The record's array form and the identifier's are read as well.
    EXPECT_TRUE(new_authz(R"([["dns", "a.shop.example"]])"));
    // Members may come in any order, and an unknown one such as "extra" is ignored.
    EXPECT_TRUE(new_authz(R"({"identifier": {"value": "b.shop.example", "type": "dns", "extra": 1}})"));
    // The front comes first: a request signed for new-order.
    const std::string body = kid_request(key_of(JwsAlgorithm::ES256), account_, "/new-order", authz_payload("dns", "a.shop.example"));
    // The payload would be acceptable by itself, so the URL in the signed header is the reason for
    // the refusal.
    EXPECT_EQ(verdict(run(process_new_authz(state_, base::as_bytes(body)))),
              "Unauthorized: Unauthorized: JWS url mismatch: expected " + url("/new-authz"));
}

// ---- with PostgreSQL ----

class PreAuthorizationDatabaseTest : public testing::DatabaseEngineFixture {
protected:
    // The policy is set after the base class's SetUp, so it is the one in force when a test body
    // starts. It lists names only, yet the IP address in the next test is accepted.
    void SetUp() override {
        DatabaseEngineFixture::SetUp();
        state_.domain_policy = DomainPolicy({"**.shop.example"}, {});
    }
};

TEST_F(PreAuthorizationDatabaseTest, ItsRowHasNoOrderAndItsChallengeRowsAreWritten) {
    const state::Account account = database_account();
    LogCapture log;
    const auto authz = run(process_new_authz(
        state_, base::as_bytes(kid_request(signer(), account, "/new-authz", authz_payload("ip", " 2001:DB8::7 ")))));
    ASSERT_TRUE(authz) << verdict(authz);
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, ""), 0u);

    // The columns are joined into one string so that a single comparison covers them. The address
    // sent as " 2001:DB8::7 " is stored trimmed and in lower case, the wildcard column holds false
    // although the flag in memory is unset, the order is NULL and the expiry lies more than six
    // days ahead.
    EXPECT_EQ(query_one("SELECT identifier_type || '|' || identifier_value || '|' || wildcard || '|' || "
                        "(order_id IS NULL) || '|' || (expires > now() + interval '6 days') "
                        "FROM acme_authorizations WHERE authz_id = '" + authz->id + "'"),
              "ip|2001:db8::7|false|true|true");
    // Follows the order of the returned challenges. For an IP address that is http-01, then
    // tls-alpn-01, which is also alphabetical, so the query's second sort key gives the same order
    // when creation times are equal.
    std::vector<std::string> expected;
    for (const Challenge& challenge : authz->challenges)
        expected.push_back(challenge.id + "|" + std::string(to_string(challenge.type)) + "|" + challenge.token);
    // The join goes through the authorization row's own `id`; the id that clients see is in
    // `authz_id` of acme_authorizations, and the WHERE clause uses that one.
    EXPECT_THAT(query_rows("SELECT c.challenge_id || '|' || c.type || '|' || c.token FROM acme_challenges c JOIN "
                           "acme_authorizations a ON c.authz_id = a.id WHERE a.authz_id = '" + authz->id +
                           "' ORDER BY c.created_at, c.type"),
                ElementsAreArray(expected));
}

TEST_F(PreAuthorizationDatabaseTest, AnUnreachableDatabaseCostsOneWarningAndNotTheAuthorization) {
    const state::Account account = database_account();
    const std::string body = kid_request(signer(), account, "/new-authz", authz_payload("dns", "shop.example"));
    // Called after the account and the signed body are ready, so that preparing them is not
    // affected by the cut.
    cut_database_after_next_statement();

    LogCapture log;
    const auto authz = run(process_new_authz(state_, base::as_bytes(body)));
    ASSERT_TRUE(authz) << verdict(authz);
    // The maps keep the authorization although its row could not be written.
    EXPECT_TRUE(state_.authorizations.value.get_authorization(authz->id));
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget,
                                 fmt::format("Failed to persist pre-authorization {} to DB: Database error: ", authz->id)),
              1u);
    // Counts warnings of any text under this target. Together with the check above, it proves that
    // the failed authorization row gave the one warning and that no challenge row added another.
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, ""), 1u) << "no challenge row is tried";
    EXPECT_EQ(query_one("SELECT count(*) FROM acme_authorizations WHERE authz_id = '" + authz->id + "'"), "0");
}

}  // namespace
}  // namespace drelm::acme::engine
