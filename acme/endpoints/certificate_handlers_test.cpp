// Certificate download refusals and revocation with its replies and log events. The download of
// an issued certificate is in order_handlers_test.cpp, after its finalization.

#include <utility>  // before any Asio header

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/endpoints/certificate_handlers.hpp"
#include "acme/endpoints/testing/endpoint_fixture.hpp"
#include "acme/engine/testing/test_ca.hpp"
#include "acme/state/certificate_metadata.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/encoding.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::endpoints {
namespace {

using base::log::Level;
using engine::JwsAlgorithm;
using state::testing::LogCapture;
using testing::EndpointFixture;
using testing::header;
using testing::header_names;
using testing::key_of;
using testing::problem_of;
using testing::run;
using testing::url;

constexpr std::string_view kHandlers = "drelm_acme::server::handlers";

// Signs its requests with one ES256 key for one account. key_ is declared before owner_ because
// members are initialised in declaration order and add_account reads key_.
class CertificateHandlersTest : public EndpointFixture {
protected:
    CertificateHandlersTest() : key_(key_of(JwsAlgorithm::ES256)), owner_(add_account(key_)) {}

    http::Response download(const std::string& id) {
        // One string serves as both the requested path and the path given to the signed body. If
        // the two differed, the request would be refused before the certificate's owner is looked
        // at.
        const std::string target = "/cert/" + id;
        return run(get_certificate(state_, id, post(target, kid_body(key_, owner_, target))));
    }
    http::Response revoke(std::string body) { return run(revoke_cert(state_, post("/revoke-cert", std::move(body)))); }

    const testing::TestKey& key_;
    const state::Account owner_;
};

TEST_F(CertificateHandlersTest, ADownloadNeedsTheBundleAndAnOrderOfTheAccount) {
    const state::Order order = add_order(owner_, {"a.example"}, state::OrderStatus::Valid);
    engine().certificates.value->store(order.id, {"CERT\r\n", "", std::nullopt}).value();
    const http::Response reply = download(order.id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The trailing "\r\n" is cut from the certificate and one line feed put back. The empty chain
    // still adds its own line feed, hence two at the end.
    EXPECT_EQ(reply.body, "CERT\n\n");

    // A bundle whose order is no longer held shows no owner.
    engine().certificates.value->store("orphan", {"CERT\n", "CHAIN\n", std::nullopt}).value();
    EXPECT_EQ(problem_of(download("orphan")),
              "403 urn:ietf:params:acme:error:unauthorized Unauthorized: Account does not own this certificate");
    const state::Order without = add_order(owner_, {"a.example"});
    // The account owns this order but no bundle was stored under its id, so the answer is 404 and
    // not the 403 of the orphan.
    EXPECT_EQ(problem_of(download(without.id)),
              "404 urn:ietf:params:acme:error:malformed Certificate not found: " + without.id);
}

TEST_F(CertificateHandlersTest, ARevocationAnswersAnEmptyReplyAndASecondOneIsAlreadyRevoked) {
    const auto& ca = engine::testing::shared_ca(core::algo::AlgorithmId::EcdsaP256);
    engine().cached_ca = engine::testing::loaded_copy(ca);
    // A certificate the account ordered: the CA's own will do as the bundle's certificate.
    const state::Order order = add_order(owner_, {"a.example"}, state::OrderStatus::Valid);
    state::Order valid = order;
    // The URL ends in the order's id, the key under which the bundle is stored below, so order and
    // bundle point at each other.
    valid.certificate = url("/cert/") + order.id;
    engine().orders.value->update(valid).value();
    engine()
        .certificates.value
        ->store(order.id, {ca.certificate_pem, "", state::extract_certificate_metadata(ca.certificate_pem)})
        .value();
    // The certificate travels as base64url of its DER form, not as the PEM kept in the bundle.
    // Reason 1 is keyCompromise.
    const nlohmann::ordered_json payload{{"certificate", base::base64url_encode(ca.certificate_der)}, {"reason", 1}};

    // Capturing starts after the set-up, so the counts below cover the three revocation requests
    // alone.
    LogCapture log;
    const http::Response revoked = revoke(kid_body(key_, owner_, "/revoke-cert", payload.dump()));
    ASSERT_EQ(revoked.status, 200) << revoked.body;
    EXPECT_TRUE(revoked.body.empty());
    EXPECT_EQ(header_names(revoked), (std::vector<std::string>{"content-type", "Replay-Nonce"}));
    EXPECT_EQ(header(revoked, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(log.count(Level::Info, kHandlers, "Certificate revoked successfully via ACME"), 1u);

    // A fresh body with its own nonce gets past the nonce check and reaches the "already revoked"
    // answer. It is kept in a variable so that the very same bytes can be sent again.
    const std::string again = kid_body(key_, owner_, "/revoke-cert", payload.dump());
    const http::Response twice = revoke(again);
    EXPECT_THAT(problem_of(twice), ::testing::StartsWith("409 urn:ietf:params:acme:error:alreadyRevoked Certificate already revoked: "));
    EXPECT_EQ(log.count(Level::Warn, kHandlers, "ACME revocation failed: " + testing::detail_of(twice)), 1u);
    // The nonce was used up by the 409 reply's request, so the replay fails before the revocation
    // state matters. It still logs a refusal, which makes two warnings in total.
    EXPECT_EQ(problem_of(revoke(again)), "400 urn:ietf:params:acme:error:badNonce Invalid or missing nonce");
    EXPECT_EQ(log.count_starting(Level::Warn, kHandlers, "ACME revocation failed: "), 2u);
    // Three requests were sent, but only the first one counts; neither refusal moves the metric.
    EXPECT_EQ(engine().metrics.certificates_revoked.load(), 1u);
}

}  // namespace
}  // namespace drelm::acme::endpoints
