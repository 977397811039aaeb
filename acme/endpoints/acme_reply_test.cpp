#include "acme/endpoints/acme_reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace drelm::acme::endpoints {
namespace {

using engine::AcmeError;

TEST(AcmeErrorResponseTest, CarriesTheProblemItsStatusAndTheNonceAndNothingElse) {
    struct Case {
        AcmeError error;
        std::uint16_t status;
        std::string body;
    };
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
        EXPECT_EQ(reply.headers.fields(), (std::vector<http::HeaderField>{{"content-type", "application/problem+json"},
                                                                          {"Replay-Nonce", "nonce-1"}}));
        EXPECT_EQ(nlohmann::json::parse(reply.body)["status"], reply.status);
    }
}

TEST(JsonReplyTest, HeadersApplyInOrderOverTheJsonContentType) {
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
