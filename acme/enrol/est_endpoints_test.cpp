/*
 * Checks the bundle builder byte by byte and the four handlers by their replies, log lines and
 * stored certificates. The builder tests come first and fix the layout and the order of the set,
 * so the cacerts test can compare its decoded body with the builder's own result. The handler
 * tests use the fixture's CA, signer and admin credentials and change them between requests to
 * reach the refusals and failures.
 */
#include "acme/enrol/est_endpoints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/endpoints/testing/pki_test_support.hpp"
#include "acme/enrol/testing/enrol_test_support.hpp"
#include "base/encoding.hpp"
#include "core/der/reader.hpp"

namespace drelm::acme::enrol {
namespace {

using base::log::Level;
using core::algo::AlgorithmId;
using state::testing::LogCapture;

constexpr std::string_view kTarget = "drelm_acme::est";

// For DER that is known to decode; a failure is not reported as a test expectation.
core::cert::Certificate decoded(const base::Bytes& der) { return core::cert::decode_certificate_der(der).value(); }

const core::cert::CaCreated& second_ca() {
    // Static, so the CA is made once and the reference the caller keeps stays valid.
    static core::cert::CaCreated created = engine::testing::make_root_ca(AlgorithmId::EcdsaP384, "Second CA");
    return created;
}

TEST(BuildEstCertsOnlyPkcs7, OneCertificateInTheFixedLayout) {
    const base::Bytes& certificate = testing::StandInSigner::outside_ca().certificate_der;
    const base::Bytes bundle = build_est_certs_only_pkcs7({decoded(certificate)}).value();
    // 30 len, id-signedData, A0 len, 30 len, 02 01 01, 31 00, 30 0B id-data, A0 len certificate, 31 00.
    const base::Bytes signed_data_oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    // Runs from the version to the end of the id-data identifier: version 1, an empty digest SET,
    // then a SEQUENCE of 0x0B = 11 bytes, which are the tag, the length and the nine bytes of the
    // identifier. As nothing follows inside those 11 bytes, there is no content.
    const base::Bytes after_version = {0x02, 0x01, 0x01, 0x31, 0x00, 0x30, 0x0B, 0x06, 0x09, 0x2A,
                                       0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    core::der::Reader outer(bundle);
    auto content_info = outer.read_element().value();
    // Nothing may follow the outer SEQUENCE.
    EXPECT_TRUE(outer.empty());
    core::der::Reader info = content_info.reader();
    EXPECT_TRUE(std::ranges::equal(info.read_element().value().encoding, signed_data_oid));
    auto explicit_content = info.read_element().value();
    EXPECT_EQ(explicit_content.encoding[0], 0xA0);
    EXPECT_TRUE(info.empty());
    core::der::Reader signed_data = explicit_content.reader().read_element().value().reader();
    const base::ByteView rest = signed_data.rest();
    // Guards first() and subspan() below, which need at least that many bytes.
    ASSERT_GT(rest.size(), after_version.size());
    EXPECT_TRUE(std::ranges::equal(rest.first(after_version.size()), after_version));
    const base::ByteView tail = rest.subspan(after_version.size());
    core::der::Reader certificates(tail);
    auto set = certificates.read_element().value();
    EXPECT_EQ(set.encoding[0], 0xA0);
    // The A0 tag stands in place of the SET tag, so its contents are directly the certificate's
    // own bytes, with no further wrapper.
    EXPECT_TRUE(std::ranges::equal(set.contents(), certificate));
    // CRLs would stand between the certificates and the signers, so finding just the empty signer
    // SET here rules out both.
    EXPECT_TRUE(std::ranges::equal(certificates.rest(), base::Bytes{0x31, 0x00}));
    EXPECT_EQ(endpoints::testing::bundle_certificates(std::string(base::as_text(bundle))),
              std::vector<base::Bytes>{certificate});
}

TEST(BuildEstCertsOnlyPkcs7, TheSetIsInDerOrderWhateverTheOrderGiven) {
    const base::Bytes& a = testing::StandInSigner::outside_ca().certificate_der;
    const base::Bytes& b = second_ca().certificate_der;
    // A plain byte comparison is enough to predict the order. It could differ from the zero-padded
    // rule only if one encoding were the beginning of the other, and a DER element, which states
    // its own length, cannot be a proper prefix of another.
    const bool a_first = std::ranges::lexicographical_compare(a, b);
    const std::vector<base::Bytes> expected = a_first ? std::vector{a, b} : std::vector{b, a};
    const base::Bytes forward = build_est_certs_only_pkcs7({decoded(a), decoded(b)}).value();
    const base::Bytes backward = build_est_certs_only_pkcs7({decoded(b), decoded(a)}).value();
    // Equal bytes for both input orders show that the order given leaves no trace in the bundle.
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(endpoints::testing::bundle_certificates(std::string(base::as_text(forward))), expected);
    EXPECT_FALSE(build_est_certs_only_pkcs7({}).has_value());
}

class EstEndpoints : public testing::EnrolFixture {};

TEST_F(EstEndpoints, CacertsHoldsTheOneCaCertificate) {
    LogCapture log;
    const http::Response reply = testing::run(handle_est_cacerts(context()));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers.get("content-type"), "application/pkcs7-mime; smime-type=certs-only");
    EXPECT_EQ(reply.headers.get("content-transfer-encoding"), "base64");
    // Exactly the two headers checked above and no others.
    EXPECT_EQ(reply.headers.fields().size(), 2u);
    EXPECT_EQ(reply.body.find_first_of("\r\n"), std::string::npos);
    // Padded Base64 comes in groups of four characters.
    EXPECT_EQ(reply.body.size() % 4, 0u);
    const base::Bytes der = base::base64_decode(reply.body).value();
    // Comparing with the builder's output for the CA certificate alone also shows that no chain is
    // added.
    EXPECT_EQ(der, build_est_certs_only_pkcs7({decoded(ca().certificate_der)}).value());
    EXPECT_EQ(endpoints::testing::bundle_certificates(std::string(base::as_text(der))),
              std::vector<base::Bytes>{ca().certificate_der});
    EXPECT_TRUE(log.has(Level::Debug, kTarget, "EST cacerts request"));
    EXPECT_TRUE(log.has(Level::Info, kTarget,
                        "EST cacerts: returning CA certificate (" + std::to_string(der.size()) + " bytes DER)"));
}

TEST_F(EstEndpoints, CacertsFailures) {
    {
        // Without a cached CA there is nothing to fetch, which gives the 503.
        engine_.cached_ca.reset();
        LogCapture log;
        const http::Response reply = testing::run(handle_est_cacerts(context()));
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, "No CA certificate available");
        EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
        EXPECT_TRUE(log.has(Level::Warn, kTarget, "EST cacerts: no CA certificate available"));
    }
    {
        testing::StandInSigner& signer = use_signer();
        // Well-formed PEM around "AQID", the bytes 01 02 03. The fetch therefore yields something,
        // and it is the certificate decoding that fails, giving 500 instead of 503.
        signer.cached_ca_pem = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
        LogCapture log;
        const http::Response reply = testing::run(handle_est_cacerts(context()));
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "Failed to encode CA certificate");
        EXPECT_EQ(log.count_starting(Level::Error, kTarget, "EST cacerts: failed to build PKCS#7: Invalid certificate DER: "),
                  1u);
    }
}

TEST_F(EstEndpoints, CsrattrsIsAnEmptyListForEveryone) {
    // The handler takes neither context nor headers, so the reply cannot depend on who asks.
    const http::Response reply = handle_est_csrattrs();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "MAA=");
    EXPECT_EQ(base::base64_decode(reply.body).value(), (base::Bytes{0x30, 0x00}));
    EXPECT_EQ(reply.headers.get("content-type"), "application/csrattrs");
    EXPECT_EQ(reply.headers.get("content-transfer-encoding"), "base64");
}

TEST_F(EstEndpoints, EnrolAndReEnrolAuthenticateFirstAndAnswerAlike) {
    const std::string body = base::base64_encode(testing::request_der("device.example"));
    http::Headers none;
    // The fixture has no admin credentials yet, so both handlers must refuse even a valid request.
    for (const bool re_enrol : {false, true}) {
        LogCapture log;
        const http::Response reply =
            testing::run(re_enrol ? handle_est_simplereenroll(context(), none, body)
                                  : handle_est_simpleenroll(context(), none, body));
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body, "EST authentication required but no credentials configured");
        // body_len counts the Base64 text as received, not the decoded request.
        const std::string line = std::string(re_enrol ? "EST simplereenroll request" : "EST simpleenroll request") +
                                 " body_len=" + std::to_string(body.size());
        EXPECT_TRUE(log.has(Level::Debug, kTarget, line)) << line;
    }
    // The refused requests must not have stored a certificate.
    EXPECT_EQ(stored_count(), 0u);

    admin_credentials_ = http::AdminCredentials{"admin", testing::cheap_hash("pw")};
    const http::Headers right{{"Authorization", testing::basic_value("admin:pw")}};
    const http::Headers wrong{{"Authorization", testing::basic_value("admin:x")}};
    for (const bool re_enrol : {false, true}) {
        // The body is taken by value and moved on, so the same text can be sent again in later
        // calls.
        const auto handle = [&](const http::Headers& headers, std::string sent) {
            return testing::run(re_enrol ? handle_est_simplereenroll(context(), headers, std::move(sent))
                                         : handle_est_simpleenroll(context(), headers, std::move(sent)));
        };
        const http::Response issued = handle(right, body);
        EXPECT_EQ(issued.status, 200) << issued.body;
        // A refused caller's body is never looked at.
        const http::Response refused = handle(wrong, "not base64");
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, "Invalid credentials");
        // The same body that drew 401 with the wrong password draws 400 with the right one, so
        // authentication comes before decoding.
        EXPECT_EQ(handle(right, "not base64").status, 400);
    }
    // Of the three requests to each handler only the first issues, so two handlers store two
    // certificates, although both were sent the same request.
    EXPECT_EQ(stored_count(), 2u);
}

}  // namespace
}  // namespace drelm::acme::enrol
