#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include "acme/api/rest_enrolment.hpp"
#include "acme/api/testing/rest_fixture.hpp"
#include "acme/engine/der_readers.hpp"
#include "base/encoding.hpp"
#include "base/uuid.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::api {
namespace {

using namespace testing;
using core::algo::AlgorithmId;

class RestEnrolmentTest : public RestFixture {
protected:
    // Does the Base64 step and calls the handler directly with a ready key, so header reading
    // plays no part. Cases with malformed Base64 build EnrollRequest by hand instead.
    http::Response enroll(std::vector<std::string> sans, base::ByteView der,
                          state::ApiKeyScope scope = state::ApiKeyScope::Enroll) {
        return run(api_enroll(state_, key(scope), EnrollRequest{base::base64_encode(der), std::move(sans)}));
    }
    // The request names ignored.example and x.example, which no caller asks for. The local CA path
    // takes its names from sans and still succeeds; with a signer installed the mismatch would be
    // refused, so those tests pass their own request.
    http::Response enroll(std::vector<std::string> sans) { return enroll(sans, request_der("ignored.example", {"x.example"})); }

    static core::cert::Certificate certificate_of(const http::Response& reply) {
        const std::string pem = body_of(reply)["cert_pem"].get<std::string>();
        return core::cert::decode_certificate_der(core::der::pem_decode(pem).value().der,
                                                  core::cert::RepeatedExtensions::Keep)
            .value();
    }
};

TEST_F(RestEnrolmentTest, TheLocalCaIssuesTheCheckedNamesInTheirOneFormAndStoresTheCertificate) {
    engine().settings.allow_wildcards = true;
    // Each name exercises one conversion: upper case to lower, a non-ASCII label to its xn-- form,
    // and a wildcard whose star survives. The literal is split after \xbc because the c of cher is
    // a hex digit and would be read as part of the escape.
    const http::Response reply = enroll({"Www.Example.com", "b\xc3\xbc" "cher.example", "*.Wild.example"});
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    const auto body = body_of(reply);
    std::vector<std::string> members;
    for (const auto& [name, value] : body.items()) members.push_back(name);
    // nlohmann's json sorts; the text itself keeps the order.
    EXPECT_TRUE(reply.body.starts_with(R"({"cert_pem":)")) << reply.body;
    EXPECT_LT(reply.body.find("\"chain_pem\""), reply.body.find("\"serial\""));
    EXPECT_LT(reply.body.find("\"serial\""), reply.body.find("\"not_after\""));
    EXPECT_TRUE(body["not_after"].get<std::string>().ends_with("+00:00")) << body["not_after"];
    EXPECT_EQ(body["chain_pem"], core::der::pem_encode("CERTIFICATE", ca().authority.certificate_der()));

    const core::cert::Certificate certificate = certificate_of(reply);
    EXPECT_EQ(engine::san_dns_names_from_certificate(certificate),
              (std::vector<std::string>{"www.example.com", "xn--bcher-kva.example", "*.wild.example"}));
    EXPECT_EQ(core::cert::subject_common_name(certificate.subject), "www.example.com");
    const std::string serial = body["serial"];
    EXPECT_EQ(engine::certificate_serial_hex(core::der::pem_decode(body["cert_pem"].get<std::string>()).value().der).value(),
              serial);

    // The serial in the answer has to find exactly one stored bundle, and that bundle's id is a
    // UUID rather than the serial.
    const auto ids = engine().certificates.value->ids_with_serial(serial);
    ASSERT_EQ(ids.size(), 1u);
    const state::PersistentCertBundle* stored = engine().certificates.value->get(ids.front());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->certificate_pem, body["cert_pem"]);
    EXPECT_EQ(stored->chain_pem, body["chain_pem"]);
    ASSERT_TRUE(stored->metadata.has_value());
    EXPECT_EQ(base::Uuid::parse(ids.front()).has_value(), true);
    // Read back from the file on disk, since a counter advanced only in memory could give out the
    // same serial again after a restart.
    EXPECT_GT(nlohmann::json::parse(state::testing::read_text(dir_ / "config.json")).at("serial_counter").get<int>(), 1)
        << "the advanced counter is saved";
}

TEST_F(RestEnrolmentTest, AFirstNameTooLongForACommonNameLeavesTheSubjectEmpty) {
    // The label stays within the 63-character DNS limit, so the name is valid; with the 8
    // characters of .example it comes to 59 + 8 = 67, over the 64 a common name may hold. The
    // second name would fit but is not promoted.
    const std::string long_label(59, 'a');
    const std::string first = long_label + ".example";  // 67 characters
    const http::Response reply = enroll({first, "short.example"});
    ASSERT_EQ(reply.status, 201) << reply.body;
    const core::cert::Certificate certificate = certificate_of(reply);
    EXPECT_EQ(core::cert::subject_common_name(certificate.subject), "");
    EXPECT_EQ(engine::san_dns_names_from_certificate(certificate), (std::vector<std::string>{first, "short.example"}));
}

TEST_F(RestEnrolmentTest, RefusalsComeInOrderAndIssueNothing) {
    // The denied name lies inside the allowed pattern, so the bad.example case shows that a denial
    // wins over a match in the allowed list.
    engine().domain_policy = engine::DomainPolicy({"**.example"}, {"bad.example"});
    const base::Bytes der = request_der("x.example", {"x.example"});
    const std::string pem = core::cert::csr_der_to_pem(der);
    // The verdict is the start of the status and detail joined by a space; one ending in a colon
    // leaves the decoder's wording open.
    struct Case {
        std::string name;
        state::ApiKeyScope scope;
        std::string csr;
        std::vector<std::string> sans;
        std::string verdict;
    };
    const std::string good = base::base64_encode(der);
    // Where an input has several faults, the earlier check must answer: the first case has a wrong
    // scope, bad Base64 and no names, yet gets the 403. The Admin key passes the scope check and
    // fails only on its line break. 8193 bytes is one over kMaxCsrBytes. The escaped bytes after
    // BAD are a full-width dot, which becomes a plain one before the policy sees the name.
    const std::vector<Case> cases = {
        {"read key", state::ApiKeyScope::Read, "!", {}, "403 Insufficient scope: this operation requires 'enroll' but key has 'read'."},
        {"PEM text", state::ApiKeyScope::Enroll, pem, {"a.example"}, "400 Invalid base64 in CSR: "},
        {"Base64 in lines", state::ApiKeyScope::Admin, good.substr(0, 64) + "\n" + good.substr(64), {"a.example"},
         "400 Invalid base64 in CSR: "},
        {"too large", state::ApiKeyScope::Enroll, base::base64_encode(base::Bytes(8193, 1)), {"a.example"},
         "400 CSR exceeds maximum size (8193 > 8192 bytes)"},
        {"no names", state::ApiKeyScope::Enroll, good, {}, "400 At least one SAN must be specified."},
        {"second name bad", state::ApiKeyScope::Enroll, good, {"a.example", "foo_bar.example"},
         "400 Invalid DNS name 'foo_bar.example': Malformed request: Invalid character in domain label: foo_bar"},
        {"denied in another spelling", state::ApiKeyScope::Enroll, good, {"BAD\xef\xbc\x8e" "example"},
         "403 Domain 'BAD\xef\xbc\x8e" "example' not allowed: Rejected identifier: Domain 'bad.example' is denied by policy (matches 'bad.example')"},
        {"outside the allowed list", state::ApiKeyScope::Enroll, good, {"a.test"},
         "403 Domain 'a.test' not allowed: Rejected identifier: Domain 'a.test' is not in the allowed domains list"},
        {"wildcards off", state::ApiKeyScope::Enroll, good, {"*.a.example"},
         "403 Domain '*.a.example' not allowed: Rejected identifier: Wildcard certificates are disabled. Contact administrator to enable."},
        {"not a request", state::ApiKeyScope::Enroll, base::base64_encode(base::Bytes{0x30, 0x00}), {"a.example"}, "400 Invalid CSR: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response reply = run(api_enroll(state_, key(c.scope), EnrollRequest{c.csr, c.sans}));
        EXPECT_TRUE(status_and_detail(reply).starts_with(c.verdict)) << status_and_detail(reply);
        EXPECT_EQ(body_of(reply)["status"], reply.status);
    }
    EXPECT_TRUE(engine().certificates.value->list().empty());
    // Only the setting changes, so the earlier 403 for this name came from the wildcard switch and
    // not from the policy.
    engine().settings.allow_wildcards = true;
    EXPECT_EQ(run(api_enroll(state_, key(state::ApiKeyScope::Enroll), EnrollRequest{good, {"*.a.example"}})).status, 201);
}

TEST_F(RestEnrolmentTest, ALocalCaMissingOrFailingAnswers500) {
    // A request whose signature does not verify: one byte of the signature changed.
    base::Bytes tampered = request_der("x.example", {"x.example"});
    // The signature is the last field of a PKCS#10 request, so flipping a bit in the final byte
    // leaves the structure and its lengths readable and only verification fails.
    tampered.back() ^= 0x01;
    const http::Response refused = enroll({"a.example"}, tampered);
    EXPECT_EQ(status_and_detail(refused), "500 Certificate issuance failed: Invalid signature: CSR signature verification failed");
    // Done after the first call, which needs a CA to reach the signature check.
    engine().cached_ca.reset();
    EXPECT_EQ(status_and_detail(enroll({"a.example"})), "500 No CA is available for certificate issuance.");
}

TEST_F(RestEnrolmentTest, TheSignerGetsAStrictlyCheckedRequestAndOnlyTheCheckedNames) {
    StandInSigner& signer = use_signer();
    // Not real PEM, only a marker that shows below where chain_pem comes from.
    signer.cached_ca_pem = "CA PEM";
    const base::Bytes der = request_der("www.example.com", {"WWW.example.com", "xn--bcher-kva.example"});
    // The names are written differently in the request and in sans; each is one of the checked.
    const http::Response reply = enroll({"Www.Example.com", "b\xc3\xbc" "cher.example"}, der);
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(signer.sent_names, (std::vector<std::string>{"www.example.com", "xn--bcher-kva.example"}));
    EXPECT_EQ(signer.sent_csr_pem, core::cert::csr_der_to_pem(der));
    const auto body = body_of(reply);
    EXPECT_EQ(body["chain_pem"], "CA PEM");
    EXPECT_NE(body["serial"], "unknown");
    EXPECT_TRUE(body["not_after"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(engine().certificates.value->ids_with_serial(body["serial"].get<std::string>()).size(), 1u);

    struct Case {
        std::string name;
        base::Bytes der;
        std::vector<std::string> sans;
        std::string verdict;
    };
    base::Bytes tampered = request_der("a.example", {"a.example"});
    tampered.back() ^= 0x01;
    // Undecodable input is a 400, but a failed self-signature is a 500 with the same text the
    // local CA path gives. In the common name case the subjectAltName matches sans, so only
    // cn.example can cause the refusal; in the address case only the extra entry can.
    const std::vector<Case> cases = {
        {"not a request", base::Bytes{0x30, 0x00}, {"a.example"}, "400 Invalid CSR: "},
        {"bad signature", tampered, {"a.example"},
         "500 Certificate issuance failed: Invalid signature: CSR signature verification failed"},
        {"a request name outside sans", request_der("a.example", {"a.example", "other.example"}), {"a.example"},
         "400 CSR name 'other.example' is not among the requested SANs."},
        {"a common name outside sans", request_der("cn.example", {"a.example"}), {"a.example"},
         "400 CSR name 'cn.example' is not among the requested SANs."},
        {"an address in the request", request_der("a.example", {"a.example"}, AlgorithmId::EcdsaP256, {"192.0.2.1"}),
         {"a.example"}, "400 CSR name '192.0.2.1' is not among the requested SANs."},
    };
    // Taken after the successful call above, so the comparison looks for new calls and not for
    // zero.
    const int calls = signer.calls;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const http::Response refused = enroll(c.sans, c.der);
        EXPECT_TRUE(status_and_detail(refused).starts_with(c.verdict)) << status_and_detail(refused);
    }
    EXPECT_EQ(signer.calls, calls) << "nothing refused reached the signer";
}

TEST_F(RestEnrolmentTest, ASignerFailureOrAnUnreadableAnswerIs500AndStoresNothing) {
    StandInSigner& signer = use_signer();
    // Request and sans agree, so each refusal below is decided by what the signer returns.
    const base::Bytes der = request_der("a.example", {"a.example"});
    signer.answer = base::Err(signer::SignerError::issuance_denied("template says no"));
    EXPECT_EQ(status_and_detail(enroll({"a.example"}, der)),
              "500 Certificate issuance failed: Certificate issuance denied: template says no");
    signer.answer = signer::SignedCertificate{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", std::nullopt};
    const http::Response unreadable = enroll({"a.example"}, der);
    EXPECT_EQ(unreadable.status, 500) << unreadable.body;
    EXPECT_TRUE(detail_of(unreadable).starts_with("Certificate issuance failed: ")) << unreadable.body;
    // A certificate for a name nobody asked for is not handed out.
    auto other = StandInSigner::outside_ca().authority.issue_from_csr(
        {.csr = core::cert::CertificationRequest::from_der(request_der("evil.example", {"evil.example"})).value(),
         .subject_alt_names = std::nullopt,
         .subject = std::nullopt,
         .validity = core::cert::Validity::for_days(1)});
    // This one is a well-formed certificate, so decoding passes and the comparison of its names
    // with the checked ones is what refuses it.
    signer.answer = signer::SignedCertificate{other.value().pem, std::nullopt};
    EXPECT_EQ(enroll({"a.example"}, der).status, 500);
    EXPECT_TRUE(engine().certificates.value->list().empty());
}

}  // namespace
}  // namespace drelm::acme::api
