/*
 * Pins down what REST clients see from three parts: the error document, API key authentication and
 * the certificate list query. The larger tests are tables whose rows hold an input and one verdict
 * string. Success and failure are both reduced to such a string, so a single comparison per row
 * covers either outcome. The expected texts are exact, so a change of wording fails here.
 */
#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include "acme/api/api_error.hpp"
#include "acme/api/rest_key_auth.hpp"
#include "acme/api/rest_listings.hpp"
#include "acme/api/testing/rest_fixture.hpp"

namespace drelm::acme::api {
namespace {

using namespace testing;

TEST(ApiErrorTest, NamesTheStatusAndKeepsTheMemberOrder) {
    // The last three rows reach the default branch: 422 and 405 have no name of their own and
    // share serverInternal with 500.
    const std::pair<std::uint16_t, std::string_view> cases[] = {
        {400, "malformed"}, {401, "unauthorized"}, {403, "forbidden"}, {404, "notFound"},
        {409, "conflict"}, {422, "serverInternal"}, {500, "serverInternal"}, {405, "serverInternal"},
    };
    for (const auto& [status, name] : cases) {
        // The quotes in the detail check that it is escaped as JSON rather than pasted in.
        const http::Response reply = api_error(status, "x \"quoted\"");
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.headers.get("content-type"), "application/problem+json; charset=utf-8");
        // The body is compared as text because parsing it would hide the member order and any
        // added blanks. Doubled braces are format()'s way of writing literal ones.
        EXPECT_EQ(reply.body, fmt::format(R"({{"type":"urn:ietf:params:acme:error:{}","detail":"x \"quoted\"","status":{}}})",
                                          name, status));
    }
}

TEST(ApiErrorTest, ScopeRefusalNamesTheRequiredAndTheHeldScope) {
    const auto key = [](state::ApiKeyScope scope) { return state::ApiKey{"k", "n", scope, "", {}, std::nullopt}; };
    // An equal scope is enough, and so is a higher one, as the next line shows with Admin against
    // Enroll.
    EXPECT_FALSE(scope_refusal(key(state::ApiKeyScope::Admin), state::ApiKeyScope::Admin));
    EXPECT_FALSE(scope_refusal(key(state::ApiKeyScope::Admin), state::ApiKeyScope::Enroll));
    const auto read = scope_refusal(key(state::ApiKeyScope::Read), state::ApiKeyScope::Enroll);
    // ASSERT rather than EXPECT: the next line dereferences the optional, so the test must stop
    // here if it is empty.
    ASSERT_TRUE(read);
    EXPECT_EQ(status_and_detail(*read), "403 Insufficient scope: this operation requires 'enroll' but key has 'read'.");
    const auto enroll = scope_refusal(key(state::ApiKeyScope::Enroll), state::ApiKeyScope::Admin);
    ASSERT_TRUE(enroll);
    EXPECT_EQ(status_and_detail(*enroll), "403 Insufficient scope: this operation requires 'admin' but key has 'enroll'.");
}

class RestAuthTest : public RestFixture {};

TEST_F(RestAuthTest, HeadersArePickedInOrderAndABadBearerIsNotRetriedWithXApiKey) {
    const std::string read(kReadKey);
    const std::string admin(kAdminKey);
    struct Case {
        std::string name;
        http::Headers headers;
        std::string verdict;  // the key's id, or the refusal
    };
    const std::string missing = "401 " + std::string(kMissingApiKey);
    const std::string invalid = "401 " + std::string(kInvalidApiKey);
    // The rows fall into two groups. A header that is not a "Bearer" in that exact case, or that
    // holds a byte above 0x7E, is passed over and X-API-Key is read. Once a Bearer header is
    // accepted it decides alone: an unknown key gives the invalid text and one of spaces only
    // gives the missing text, even beside a good X-API-Key.
    const std::vector<Case> cases = {
        {"no header", {}, missing},
        {"bearer, spaces around the key", {{"Authorization", "Bearer    " + admin + "  "}}, "admin"},
        {"bearer in lower case", {{"Authorization", "bearer " + admin}}, missing},
        {"lower-case bearer, then X-API-Key", {{"Authorization", "bearer " + admin}, {"X-API-Key", read}}, "read"},
        {"basic, then X-API-Key", {{"Authorization", "Basic dTpw"}, {"x-api-key", read}}, "read"},
        {"bearer of spaces beside a good X-API-Key", {{"Authorization", "Bearer    "}, {"X-API-Key", read}}, missing},
        {"good bearer, bad X-API-Key", {{"Authorization", "Bearer " + read}, {"X-API-Key", "drelm_nope"}}, "read"},
        {"bad bearer, good X-API-Key", {{"Authorization", "Bearer drelm_nope"}, {"X-API-Key", read}}, invalid},
        {"a byte above 0x7E in the bearer", {{"Authorization", "Bearer " + admin + "\xc3\xa9"}, {"X-API-Key", read}}, "read"},
        {"a byte above 0x7E in X-API-Key", {{"X-API-Key", read + "\xff"}}, missing},
        {"X-API-Key of spaces", {{"X-API-Key", "   "}}, missing},
        {"only the first Authorization counts",
         {{"Authorization", "Basic dTpw"}, {"Authorization", "Bearer " + admin}}, missing},
        {"a key without the prefix", {{"X-API-Key", "read-key"}}, invalid},
    };
    for (const Case& c : cases) {
        // Names the row in any failure message, since all rows run through the same assertions.
        SCOPED_TRACE(c.name);
        auto result = run(authenticate_api_key(state_, c.headers));
        EXPECT_EQ(result ? result->id : status_and_detail(result.error()), c.verdict);
        if (!result) {
            EXPECT_EQ(body_of(result.error())["type"], "urn:ietf:params:acme:error:unauthorized");
            // The 401 carries no challenge header, whichever of the two refusals it is.
            EXPECT_FALSE(result.error().headers.contains("www-authenticate"));
        }
    }
}

TEST(CertListQueryTest, ReadsTheFieldsWithTheFrameworksTexts) {
    struct Case {
        QueryPairs pairs;
        std::string verdict;  // the record in short, or the error
    };
    // Absent fields show as "-" and san is quoted, so an empty san (san='') stays distinct from
    // one that was not sent (san=-).
    const auto shown = [](const CertListQuery& q) {
        return fmt::format("limit={} offset={} san={} expired={}", q.limit ? std::to_string(*q.limit) : "-",
                           q.offset ? std::to_string(*q.offset) : "-", q.san ? "'" + *q.san + "'" : "-",
                           q.expired ? (*q.expired ? "true" : "false") : "-");
    };
    // The limit rows straddle the 64-bit maximum: 18446744073709551615 is read, one more is too
    // large. In the row of twenty nines and an x, overflow is met at the twentieth digit, before
    // the x, and so names the error. A repeated field is reported as a duplicate even when its
    // second value would not parse. Names are case-sensitive, so "Limit" is ignored like any
    // unknown field.
    const std::vector<Case> cases = {
        {{}, "limit=- offset=- san=- expired=-"},
        {{{"limit", "10"}, {"offset", "+3"}, {"san", ""}, {"expired", "true"}}, "limit=10 offset=3 san='' expired=true"},
        {{{"other", "x"}, {"limit", "18446744073709551615"}}, "limit=18446744073709551615 offset=- san=- expired=-"},
        {{{"limit", "18446744073709551616"}}, "number too large to fit in target type"},
        {{{"limit", "99999999999999999999x"}}, "number too large to fit in target type"},
        {{{"limit", ""}}, "cannot parse integer from empty string"},
        {{{"limit", "+"}}, "invalid digit found in string"},
        {{{"limit", "-1"}}, "invalid digit found in string"},
        {{{"offset", "1a"}}, "invalid digit found in string"},
        {{{"offset", " 1"}}, "invalid digit found in string"},
        {{{"expired", "1"}}, "provided string was not `true` or `false`"},
        {{{"expired", "True"}}, "provided string was not `true` or `false`"},
        {{{"san", "a"}, {"san", "b"}}, "duplicate field `san`"},
        {{{"limit", "1"}, {"limit", "x"}}, "duplicate field `limit`"},
        {{{"Limit", "x"}}, "limit=- offset=- san=- expired=-"},
    };
    for (const Case& c : cases) {
        // Prints the input pairs on failure, as these rows have no name.
        auto query = read_cert_list_query(c.pairs);
        EXPECT_EQ(query ? shown(*query) : query.error(), c.verdict) << ::testing::PrintToString(c.pairs);
    }
}

}  // namespace
}  // namespace drelm::acme::api
