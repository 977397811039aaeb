// The ACME objects as clients read them, exact to the byte: member order, members left out,
// times; and the small readers of request parts (update payloads, the cursor) and the
// certificate download's body.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/endpoints/account_handlers.hpp"
#include "acme/endpoints/acme_objects.hpp"
#include "acme/endpoints/authorization_handlers.hpp"
#include "acme/endpoints/certificate_handlers.hpp"
#include "acme/endpoints/order_handlers.hpp"
#include "base/time.hpp"

namespace drelm::acme::endpoints {
namespace {

// Gives the tests fixed instants, so expiry times can be compared as exact text.
base::UtcTime at(std::string_view text) { return base::parse_rfc3339(text).value(); }

TEST(AccountObjectTest, MembersInOrderAndOnlyThoseSet) {
    // The id and thumbprint are set on purpose: the exact body below proves that neither reaches
    // the client.
    state::Account bare;
    bare.id = "11111111-1111-4111-8111-111111111111";
    bare.jwk_thumbprint = "thumb";
    state::Account full = bare;
    full.status = state::AccountStatus::Deactivated;
    full.contact = {"mailto:a@example.com", "mailto:b@example.com"};
    // False rather than true, to show that being set, not being true, decides whether the member
    // is written.
    full.terms_of_service_agreed = false;
    // nlohmann::json keeps object keys sorted, so "protected" before "payload" here comes out as
    // payload, protected, signature in the expected body.
    full.external_account_binding = nlohmann::json::parse(R"({"protected":"p","payload":"q","signature":"s"})");
    full.orders = "https://acme.test/dir/acct/1/orders";
    struct Case {
        state::Account account;
        std::string body;
    };
    const std::vector<Case> cases = {
        {bare, R"({"status":"valid"})"},
        {full, R"({"status":"deactivated","contact":["mailto:a@example.com","mailto:b@example.com"],)"
               R"("termsOfServiceAgreed":false,"externalAccountBinding":{"payload":"q","protected":"p","signature":"s"},)"
               R"("orders":"https://acme.test/dir/acct/1/orders"})"},
    };
    for (const Case& c : cases) {
        const http::Response reply = account_json(c.account);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        // Compares the whole header list, so an extra header fails the test as surely as a missing
        // one.
        EXPECT_EQ(reply.headers.fields(), (std::vector<http::HeaderField>{{"content-type", "application/json"}}));
    }
}

TEST(OrderObjectTest, MembersInOrderWithTimesInTheirShortestExactForm) {
    // The expiry follows from the creation time: 1 March 12:00 plus seven days gives 8 March
    // 12:00. The finalize URL is likewise derived, from the base URL and the id "o1". The optional
    // members stay unset, so the first body shows the shortest order.
    state::Order order = state::Order::create_at(at("2025-03-01T12:00:00Z"), "o1", "a1", {{"dns", "a.example"}},
                                                 "https://acme.test/dir");
    order.authorizations = {"https://acme.test/dir/authz/z1"};
    EXPECT_EQ(order_json_response(order).body,
              R"({"status":"pending","expires":"2025-03-08T12:00:00Z","identifiers":[{"type":"dns","value":"a.example"}],)"
              R"("authorizations":["https://acme.test/dir/authz/z1"],"finalize":"https://acme.test/dir/order/o1/finalize"})");

    order.status = state::OrderStatus::Invalid;
    // Fractions are written in groups of three digits: .5 is padded to .500, .123456 needs six
    // digits and .123456789 all nine, while the whole seconds in the first body have no fraction.
    order.not_before = at("2025-03-01T12:00:01.5Z");
    order.not_after = at("2025-03-01T12:00:00.123456Z");
    // The last field of the problem is left empty, and the expected error object accordingly ends
    // after its status.
    order.error = state::Problem{"urn:ietf:params:acme:error:serverInternal", "Internal error: x", 500, std::nullopt};
    order.certificate = "https://acme.test/dir/cert/o1";
    order.expires = at("2025-03-08T12:00:00.123456789Z");
    // An empty list must still appear as "identifiers":[] and not vanish as the unset optional
    // members do.
    order.identifiers = {};
    EXPECT_EQ(order_json_response(order).body,
              R"({"status":"invalid","expires":"2025-03-08T12:00:00.123456789Z","identifiers":[],)"
              R"("notBefore":"2025-03-01T12:00:01.500Z","notAfter":"2025-03-01T12:00:00.123456Z",)"
              R"("error":{"type":"urn:ietf:params:acme:error:serverInternal","detail":"Internal error: x","status":500},)"
              R"("authorizations":["https://acme.test/dir/authz/z1"],"finalize":"https://acme.test/dir/order/o1/finalize",)"
              R"("certificate":"https://acme.test/dir/cert/o1"})");
}

TEST(AuthorizationObjectTest, ChallengesInListOrderAndWildcardOnlyWhenSet) {
    using engine::Challenge;
    // Expiry is again seven days after creation, and the ids "z1", "o1" and "a1" must not show up
    // in the body.
    engine::Authorization authz = engine::Authorization::create_at(at("2025-03-01T00:00:00Z"), "z1",
                                                                   {"dns", "a.example"}, "o1", "a1");
    Challenge http01 = Challenge::create_with("c1", "tok1", engine::ChallengeType::Http01, "z1", "https://x");
    http01.status = engine::ChallengeStatus::Valid;
    http01.validated = at("2025-03-01T00:00:00.250Z");
    Challenge dns01 = Challenge::create_with("c2", "tok2", engine::ChallengeType::Dns01, "z1", "https://x");
    dns01.status = engine::ChallengeStatus::Invalid;
    dns01.error = state::Problem{"urn:ietf:params:acme:error:connection", "Challenge validation failed", 400, std::nullopt};
    // One challenge has only a validated time and the other only an error, so the body shows that
    // each is written just where it is set, and that the list order is kept.
    authz.challenges = {http01, dns01};
    EXPECT_EQ(authorization_json_response(authz).body,
              R"({"identifier":{"type":"dns","value":"a.example"},"status":"pending","expires":"2025-03-08T00:00:00Z",)"
              R"("challenges":[{"type":"http-01","url":"https://x/chall/c1","status":"valid","token":"tok1",)"
              R"("validated":"2025-03-01T00:00:00.250Z"},{"type":"dns-01","url":"https://x/chall/c2","status":"invalid",)"
              R"("token":"tok2","error":{"type":"urn:ietf:params:acme:error:connection",)"
              R"("detail":"Challenge validation failed","status":400}}]})");
    // The first body had no wildcard member because the optional was unset. Here it is set and
    // comes last, after a challenge list that is now empty but still written as [].
    authz.wildcard = true;
    authz.challenges.clear();
    authz.status = engine::AuthorizationStatus::Deactivated;
    EXPECT_EQ(authorization_json_response(authz).body,
              R"({"identifier":{"type":"dns","value":"a.example"},"status":"deactivated","expires":"2025-03-08T00:00:00Z",)"
              R"("challenges":[],"wildcard":true})");
}

TEST(AcmeObjectsTest, TextTheJsonWriterRefusesGivesItsPlainTextFailureAndHeadersLeaveItAlone) {
    state::Account account;
    // The byte 0xFF never occurs in UTF-8, so dump() throws inside account_json. The hex escape
    // ends at "@", which is not a hex digit. with_reply_headers then sees a 500 and applies
    // neither the 201 nor the nonce.
    account.contact = {"mailto:\xff@example.com"};
    const http::Response reply = with_reply_headers(account_json(account), 201, {{"Replay-Nonce", "n"}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(reply.headers.contains("Replay-Nonce"));
}

TEST(AccountUpdatePayloadTest, OnlyTheRecordShapeReads) {
    using state::AccountStatus;
    struct Case {
        std::string payload;
        std::optional<AccountUpdateRequest> read;
    };
    // The table separates "nothing asked" from "not readable". Unknown members are ignored and
    // null counts as absent, but an empty contact list stays distinct from no list. An array is
    // read by position, status first and then contact. Wrong letter case, a repeated key, a wrong
    // type, text after the document and bytes that are not UTF-8 all refuse the whole payload.
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {R"({})", AccountUpdateRequest{}},
        {R"({"foo":1})", AccountUpdateRequest{}},
        {R"({"contact":[]})", AccountUpdateRequest{std::nullopt, std::vector<std::string>{}}},
        {R"({"status":null,"contact":null})", AccountUpdateRequest{}},
        {R"({"status":"deactivated"})", AccountUpdateRequest{AccountStatus::Deactivated, std::nullopt}},
        {R"({"status":"revoked","contact":["mailto:x@y.z"]})",
         AccountUpdateRequest{AccountStatus::Revoked, std::vector<std::string>{"mailto:x@y.z"}}},
        {R"(["valid",null])", AccountUpdateRequest{AccountStatus::Valid, std::nullopt}},
        {R"({"status":"Deactivated"})", std::nullopt},
        {R"({"status":"deactivated","status":"deactivated"})", std::nullopt},
        {R"({"contact":"mailto:x@y.z"})", std::nullopt},
        {R"({"status":1})", std::nullopt},
        {R"({"status":"deactivated"} x)", std::nullopt},
        {"\xff", std::nullopt},
    };
    // The payload is printed on failure because the loop would otherwise not tell which row
    // failed.
    for (const Case& c : cases) EXPECT_EQ(read_account_update(base::as_bytes(c.payload)), c.read) << c.payload;
}

TEST(AuthorizationUpdatePayloadTest, AStatusOfTheSixOrNothing) {
    using engine::AuthorizationStatus;
    struct Case {
        std::string payload;
        std::optional<AuthorizationStatus> read;
    };
    // Stricter than the account update: an object without a status gives nothing instead of an
    // empty request, and the array form is refused. "ready" is a status of orders, not of
    // authorizations, so it is refused as well.
    const std::vector<Case> cases = {
        {R"({"status":"deactivated"})", AuthorizationStatus::Deactivated},
        {R"({"status":"valid","other":[1,2]})", AuthorizationStatus::Valid},
        {R"({"status":"revoked"})", AuthorizationStatus::Revoked},
        {R"({})", std::nullopt},
        {R"({"status":"Deactivated"})", std::nullopt},
        {R"({"status":"ready"})", std::nullopt},
        {R"({"status":"deactivated","status":"deactivated"})", std::nullopt},
        {R"(["deactivated"])", std::nullopt},
        {R"("deactivated")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_authorization_update(base::as_bytes(c.payload)), c.read) << c.payload;
}

TEST(CursorTest, ADecimalCountOrNothing) {
    struct Case {
        std::optional<std::string_view> query;
        std::optional<std::size_t> cursor;
    };
    // No cursor at all means 0, but a cursor that is present must be plain digits: an empty value,
    // a sign, trailing text or a repeat is refused. %31 would decode to "1" yet is refused, as the
    // value is read undecoded. Nineteen nines fit below the 64-bit maximum of
    // 18446744073709551615; twenty overflow and give nothing. "cursors" shows that the whole name
    // must match.
    const std::vector<Case> cases = {
        {std::nullopt, 0},
        {"", 0},
        {"other=1", 0},
        {"cursor=0", 0},
        {"cursor=100", 100},
        {"a=b&cursor=200&c", 200},
        {"cursor=9999999999999999999", 9'999'999'999'999'999'999ull},
        {"cursor=99999999999999999999", std::nullopt},
        {"cursor=", std::nullopt},
        {"cursor", std::nullopt},
        {"cursor=-1", std::nullopt},
        {"cursor=+1", std::nullopt},
        {"cursor=1x", std::nullopt},
        {"cursor=%31", std::nullopt},
        {"cursor=1&cursor=2", std::nullopt},
        {"cursors=5", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_cursor(c.query), c.cursor) << c.query.value_or("(no query)");
}

TEST(CertificateBodyTest, OneLineFeedAfterEachPart) {
    struct Case {
        std::string certificate, chain, body;
    };
    // White space at the end of each part is cut and one line feed added: "CHAIN\r\n\r\n" becomes
    // "CHAIN" and then "CHAIN\n". An empty chain still gets its line feed, hence "CERT\n\n". Line
    // breaks inside a part are left as they are, as "C\r\nD" shows.
    const std::vector<Case> cases = {
        {"CERT\n", "CHAIN\n", "CERT\nCHAIN\n"},
        {"CERT\r\n", "CHAIN\r\n\r\n", "CERT\nCHAIN\n"},
        {"CERT", "CHAIN \t", "CERT\nCHAIN\n"},
        {"CERT\n", "", "CERT\n\n"},
        {"A\nB\n", "C\r\nD", "A\nB\nC\r\nD\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(pem_chain_body(c.certificate, c.chain), c.body);
}

}  // namespace
}  // namespace drelm::acme::endpoints
