/*
 * Pins the exact replies built for ACME failures and for JSON successes. Each case makes an error
 * with an AcmeError factory, or passes a body straight in, and compares the status, body and
 * header fields of the finished http::Response. Bodies are compared as raw text where the member
 * order matters and parsed with nlohmann::json where the values alone do. The cases share no
 * state, so they can run in any order.
 */
#include "acme/endpoints/acme_reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace drelm::acme::endpoints {
namespace {

using engine::AcmeError;

// Compares whole replies for five errors, so an added, lost or reordered header field or JSON
// member makes it fail.
TEST(AcmeErrorResponseTest, CarriesTheProblemItsStatusAndTheNonceAndNothingElse) {
    struct Case {
        AcmeError error;
        std::uint16_t status;
        std::string body;
    };
    // The bodies are raw text, which pins the member order type, detail, status. Parsed objects
    // would compare equal in any order, and a plain nlohmann::json object is written with its keys
    // sorted, detail first.
    const std::vector<Case> cases = {
        {AcmeError::bad_nonce(), 400,
         R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"Invalid or missing nonce","status":400})"},
        {AcmeError::order_not_found("o1"), 404,
         R"({"type":"urn:ietf:params:acme:error:malformed","detail":"Order not found: o1","status":404})"},
        {AcmeError::account_required(), 401,
         R"({"type":"urn:ietf:params:acme:error:accountDoesNotExist","detail":"Account required","status":401})"},
        {AcmeError::order_not_ready(), 403,
         R"({"type":"urn:ietf:params:acme:error:orderNotReady","detail":"Order not ready for finalization","status":403})"},
        {AcmeError::already_revoked("01"), 409,
         R"({"type":"urn:ietf:params:acme:error:alreadyRevoked","detail":"Certificate already revoked: 01","status":409})"},
    };
    for (const Case& c : cases) {
        const http::Response reply = acme_error_response(c.error, "nonce-1");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Compared as a vector, so the order of the fields, the spelling of their names and the
        // absence of further fields all count.
        EXPECT_EQ(reply.headers.fields(), (std::vector<http::HeaderField>{{"content-type", "application/problem+json"},
                                                                          {"Replay-Nonce", "nonce-1"}}));
        // The status is stated twice, on the HTTP reply and inside the problem document, and the
        // two must agree.
        EXPECT_EQ(nlohmann::json::parse(reply.body)["status"], reply.status);
    }
}

// Checks the mapping from error kind to type, status and detail on parsed bodies; the layout of
// the text is left to the test above.
TEST(AcmeErrorResponseTest, EveryKindHasItsProblemTypeAndStatus) {
    struct Case {
        AcmeError error;
        std::uint16_t status;
        std::string type;
        std::string detail;
    };
    // Type and status cannot be derived from each other: malformed comes with 404 for a missing
    // order and 400 for a bad JWS, accountDoesNotExist with 404 and 401, unauthorized with 403
    // and, for a deactivated account, 401.
    const std::vector<Case> cases = {
        {AcmeError::account_not_found("a"), 404, "accountDoesNotExist", "Account not found: a"},
        {AcmeError::order_not_found("o"), 404, "malformed", "Order not found: o"},
        {AcmeError::authorization_not_found("z"), 404, "malformed", "Authorization not found: z"},
        {AcmeError::challenge_not_found("c"), 404, "malformed", "Challenge not found: c"},
        {AcmeError::bad_nonce(), 400, "badNonce", "Invalid or missing nonce"},
        {AcmeError::invalid_jws("x"), 400, "malformed", "Invalid JWS: x"},
        {AcmeError::invalid_csr("x"), 400, "badCSR", "Invalid CSR: x"},
        {AcmeError::rejected_identifier("x"), 403, "rejectedIdentifier", "Rejected identifier: x"},
        {AcmeError::caa_forbidden("x", {}), 403, "caa", "CAA policy forbids issuance: x"},
        {AcmeError::certificate_not_found("c"), 404, "malformed", "Certificate not found: c"},
        {AcmeError::account_required(), 401, "accountDoesNotExist", "Account required"},
        {AcmeError::unauthorized("x"), 403, "unauthorized", "Unauthorized: x"},
        {AcmeError::external_account_required(), 403, "externalAccountRequired", "External account binding required"},
        {AcmeError::rate_limited(), 429, "rateLimited", "Rate limit exceeded"},
        {AcmeError::order_not_ready(), 403, "orderNotReady", "Order not ready for finalization"},
        {AcmeError::internal("x"), 500, "serverInternal", "Internal error: x"},
        {AcmeError::malformed("x"), 400, "malformed", "Malformed request: x"},
        {AcmeError::invalid_contact("x"), 400, "invalidContact", "Invalid contact: x"},
        {AcmeError::already_revoked("01"), 409, "alreadyRevoked", "Certificate already revoked: 01"},
        {AcmeError::bad_revocation_reason(7), 403, "badRevocationReason", "Unsupported revocation reason code: 7"},
        {AcmeError::bad_signature_algorithm("x"), 400, "badSignatureAlgorithm", "Bad signature algorithm: x"},
        {AcmeError::account_not_valid(), 401, "unauthorized", "Unauthorized: Account is deactivated"},
    };
    for (const Case& c : cases) {
        // The rows share the checks below, so the detail text is what tells a failing row from the
        // others.
        SCOPED_TRACE(c.detail);
        const http::Response reply = acme_error_response(c.error, "n");
        const auto body = nlohmann::json::parse(reply.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(body["type"], "urn:ietf:params:acme:error:" + c.type);
        EXPECT_EQ(body["detail"], c.detail);
        EXPECT_EQ(body["status"], c.status);
        // Without subproblems the member is left out, not written as an empty array. This holds
        // for caa_forbidden too when its list is empty, as in its row above.
        EXPECT_FALSE(body.contains("subproblems"));
    }
}

TEST(AcmeErrorResponseTest, ACaaRefusalListsItsSubproblemsAndTwoNoncesAreTheOnlyDifference) {
    // One subproblem names an identifier and the other has std::nullopt, so both shapes of a list
    // entry occur.
    const AcmeError error = AcmeError::caa_forbidden(
        "2 names", {{"urn:ietf:params:acme:error:caa", "CAA forbids a", engine::Identifier{"dns", "a.example"}},
                    {"urn:ietf:params:acme:error:caa", "CAA forbids b", std::nullopt}});
    const http::Response first = acme_error_response(error, "n1");
    // The absent identifier of the second entry is left out of its object, not written as null.
    // The subproblems follow status and keep the order in which they were given.
    EXPECT_EQ(first.body, R"({"type":"urn:ietf:params:acme:error:caa","detail":"CAA policy forbids issuance: 2 names",)"
                          R"("status":403,"subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids a",)"
                          R"("identifier":{"type":"dns","value":"a.example"}},)"
                          R"({"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids b"}]})");
    http::Response second = acme_error_response(error, "n2");
    EXPECT_EQ(second.headers.get("Replay-Nonce"), "n2");
    // Giving the second reply the first one's nonce removes the one expected difference; set
    // replaces the existing field, so the header lists then match field for field.
    second.headers.set("Replay-Nonce", "n1");
    EXPECT_EQ(second.headers, first.headers);
    EXPECT_EQ(second.body, first.body);
}

TEST(AcmeErrorResponseTest, AnIdThatIsNotUtf8StillMakesAProblemReply) {
    // The byte 0xFF cannot occur in UTF-8, and nlohmann's dump throws on such text by default,
    // which would turn this 404 into an exception.
    const http::Response reply = acme_error_response(AcmeError::order_not_found("a\xff"), "n");
    EXPECT_EQ(reply.status, 404);
    // The bad byte becomes one replacement character and the text before it is kept.
    EXPECT_EQ(nlohmann::json::parse(reply.body)["detail"], "Order not found: a\uFFFD");
}

TEST(JsonReplyTest, HeadersApplyInOrderOverTheJsonContentType) {
    // The content type is given although a JSON body brings its own; it must replace that field.
    // If it were appended, the list below would have four fields instead of three.
    const http::Response reply = json_reply(201, "{}", {{"content-type", "application/json"},
                                                        {"location", "https://a.example/acct/1"},
                                                        {"Replay-Nonce", "n"}});
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.headers.fields(), (std::vector<http::HeaderField>{{"content-type", "application/json"},
                                                                      {"location", "https://a.example/acct/1"},
                                                                      {"Replay-Nonce", "n"}}));
}

}  // namespace
}  // namespace drelm::acme::endpoints
