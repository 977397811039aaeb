/*
 * Follows enrolment from the names taken out of a request, through the policy's verdict on them,
 * to issuance by either signer and storage of the result. The name and policy tests are tables
 * over requests built from a common name and a list of SANs, with no engine involved. The issuance
 * tests run the coroutine to its end on the fixture's engine, then look at the certificate store
 * and the saved serial counter as well as the answer, because a certificate that is handed out
 * must also be findable later.
 */
#include "acme/enrol/enrolment_issuance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/enrol/testing/enrol_test_support.hpp"
#include "base/encoding.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::enrol {
namespace {

using testing::EnrolFixture;
using testing::request_for;

TEST(ContainsNameIgnoreCase, ComparesAsciiLettersWithoutCaseAndNothingElse) {
    const std::vector<std::string> names = {"shop.example", "WWW.Example.org", "grüße.example"};
    struct Case {
        std::string candidate;
        bool expected;
    };
    // "GRÜSSE.example" is as long in bytes (15) as "grüße.example", so the length check does not
    // reject it; the fourth byte does, 9C in "Ü" against BC in "ü". In the same way "shop_example"
    // has the right length and fails at the underscore.
    const Case cases[] = {
        {"shop.example", true},     {"SHOP.EXAMPLE", true},  {"www.example.ORG", true},
        {"shop.example.", false},   {"shop.exampl", false},  {"", false},
        {"GRÜSSE.example", false},  {"grüße.EXAMPLE", true},  // only A-Z and a-z fold
        {"shop_example", false},
    };
    for (const Case& c : cases) EXPECT_EQ(contains_name_ignore_case(names, c.candidate), c.expected) << c.candidate;
    EXPECT_FALSE(contains_name_ignore_case({}, "shop.example"));
}

// Each row gives a common name and SANs and expects the exact list, order included, since the
// policy reports the first name it refuses.
TEST(EnrolmentPolicyNames, SansInOrderThenTheCommonNameUnlessAnAddressOrAlreadyThere) {
    struct Case {
        std::string name;
        std::string cn;
        std::vector<std::string> sans;
        std::vector<std::string> expected;
    };
    // The full-width row shows why names are normalised before they are compared: the common name
    // becomes "shop.example", is found among the SANs and is not added again. A byte comparison of
    // the original spellings would have listed it twice.
    const Case cases[] = {
        {"sans in order, duplicates kept, cn added", "device.example", {"b.example", "a.example", "b.example"},
         {"b.example", "a.example", "b.example", "device.example"}},
        {"cn equal to a san in another case", "A.Example", {"a.example"}, {"a.example"}},
        {"cn in another spelling of a san", "ＳＨＯＰ。example", {"shop.example"}, {"shop.example"}},
        {"names put into their one form", "Device.EXAMPLE", {"WWW.Example"}, {"www.example", "device.example"}},
        {"bare host name cn is judged", "printer", {}, {"printer"}},
        {"empty cn adds nothing", "", {"a.example"}, {"a.example"}},
        {"ipv4 cn adds nothing", "192.0.2.7", {}, {}},
        {"ipv6 cn adds nothing", "2001:db8::1", {"a.example"}, {"a.example"}},
        {"a name without one form is kept as written", "John Doe", {}, {"John Doe"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(enrolment_policy_names(request_for(c.cn, c.sans)), c.expected) << c.name;
}

TEST(CheckEnrolmentPolicy, TheFirstRefusedNameDecides) {
    // The first list allows and the second denies. "bad.example" matches both "**.example" and the
    // deny list, and the expected error shows that denial wins.
    const engine::DomainPolicy policy({"**.example"}, {"bad.example", "*.deny.example"});
    struct Case {
        std::string name;
        std::string cn;
        std::vector<std::string> sans;
        std::optional<std::string> refused;  // the name refused; absent: passes
        std::string error;
    };
    // In the second row "other.org" would be refused too, being outside the allow list, but
    // "bad.example" stands before it and is the one reported. The common name comes last, so
    // "device.org" is reached only after "a.example" has passed.
    const Case cases[] = {
        {"all allowed", "device.example", {"a.example"}, std::nullopt, ""},
        {"second san denied", "device.example", {"a.example", "bad.example", "other.org"}, "bad.example",
         "Rejected identifier: Domain 'bad.example' is denied by policy (matches 'bad.example')"},
        {"cn outside the allow list", "device.org", {"a.example"}, "device.org",
         "Rejected identifier: Domain 'device.org' is not in the allowed domains list"},
        {"bare host cn", "printer", {"a.example"}, "printer", ""},
        {"address cn with no san", "192.0.2.7", {}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto refusal = check_enrolment_policy(policy, request_for(c.cn, c.sans));
        if (!c.refused) {
            // The message dereferences the refusal, which works because GoogleTest evaluates the
            // streamed part only when the expectation fails, that is, when a refusal exists.
            EXPECT_FALSE(refusal.has_value()) << c.name << ": " << refusal->error.to_string();
            continue;
        }
        // ASSERT, because the checks below dereference the refusal.
        ASSERT_TRUE(refusal.has_value()) << c.name;
        EXPECT_EQ(refusal->name, *c.refused) << c.name;
        // A row with no error text checks only which name was refused, not the wording.
        if (!c.error.empty()) {
            EXPECT_EQ(refusal->error.to_string(), c.error) << c.name;
        }
    }
    // With no allow pattern every DNS name is refused, but a request naming none passes.
    EXPECT_TRUE(check_enrolment_policy(engine::DomainPolicy(), request_for("device.example")).has_value());
    EXPECT_FALSE(check_enrolment_policy(engine::DomainPolicy(), request_for("192.0.2.7")).has_value());
}

TEST(EnrolmentRequestPem, OneLineOfBase64BetweenTheBoundaries) {
    const base::Bytes der = testing::request_der("device.example");
    const std::string pem = enrolment_request_pem(der);
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE REQUEST-----\n" + base::base64_encode(der) +
                       "\n-----END CERTIFICATE REQUEST-----");
    // Reading the text back gives the same DER, so the PEM reader accepts a long single Base64
    // line and an END line without a newline after it.
    EXPECT_EQ(core::der::pem_decode(pem, "CERTIFICATE REQUEST").value(), der);
}

class EnrolmentIssuance : public EnrolFixture {
protected:
    // Runs the coroutine to completion and returns its result. The protocol "est" is what gives
    // store ids their "est-" prefix.
    base::Result<EnrolmentIssued, EnrolmentError> issue(const core::cert::CertificationRequest& csr) {
        return testing::run(issue_enrolment(context(), csr, "est"));
    }
};

TEST_F(EnrolmentIssuance, TheLocalCaIssuesFromTheRequestAndKeepsTheCertificate) {
    const auto csr = request_for("device.example", {"a.example", "b.example"});
    // Read before issuing, so the counter checks below are relative to the fixture's starting
    // value.
    const std::uint64_t counter_before = engine_.cached_ca->authority.serial_counter;
    auto issued = issue(csr);
    ASSERT_TRUE(issued.has_value()) << issued.error().detail;
    engine::testing::expect_verifies(ca(), issued->certificate_pem);

    const auto der = core::der::pem_decode(issued->certificate_pem, "CERTIFICATE").value();
    const auto certificate = core::cert::decode_certificate_der(der).value();
    EXPECT_EQ(core::cert::subject_common_name(certificate.subject), "device.example");
    const auto span = certificate.validity.not_after.unix_seconds() - certificate.validity.not_before.unix_seconds();
    // One calendar year is 365 or 366 days, so the span may run from 31536000 seconds to 31622700,
    // the upper bound including 300 seconds of tolerance.
    EXPECT_GE(span, 365 * 86400);
    EXPECT_LE(span, 366 * 86400 + 300);

    // Kept where listing and revocation find it, and the counter saved.
    EXPECT_TRUE(issued->store_id.starts_with("est-"));
    const auto* bundle = engine_.certificates.value->get(issued->store_id);
    // Stops the test here if the id is unknown, since the lines below read through the pointer.
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->certificate_pem, issued->certificate_pem);
    EXPECT_EQ(bundle->chain_pem, ca().certificate_pem);
    ASSERT_TRUE(bundle->metadata.has_value());
    // Only the two SANs are listed; the common name "device.example" is not added to them.
    EXPECT_EQ(bundle->metadata->san_dns, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(engine_.certificates.value->ids_with_serial(certificate.serial_hex()),
              std::vector<std::string>{issued->store_id});
    // The counter in memory and the saved one must move together. If the saved one lagged, a
    // restart could hand out a serial number again.
    EXPECT_EQ(engine_.cached_ca->authority.serial_counter, counter_before + 1);
    EXPECT_EQ(saved_counter(), counter_before + 1);

    // A second enrolment is kept beside the first.
    ASSERT_TRUE(issue(csr).has_value());
    // The same request is used twice on purpose: each enrolment gets a new id and a new serial
    // number, so the second does not replace the first.
    EXPECT_EQ(stored_count(), 2u);
    EXPECT_EQ(saved_counter(), counter_before + 2);
}

TEST_F(EnrolmentIssuance, TheExternalSignerGetsThePemAndTheSanNamesOnly) {
    // The fixture's local CA stays loaded, so this also shows that a configured signer is
    // preferred to it.
    testing::StandInSigner& signer = use_signer();
    // The chain expected in the store at the end is this text, which issuance uses when the
    // signer's answer brings no chain.
    signer.cached_ca_pem = testing::StandInSigner::outside_ca().certificate_pem;
    const auto csr = request_for("device.example", {"b.example", "a.example"});
    auto issued = issue(csr);
    ASSERT_TRUE(issued.has_value()) << issued.error().detail;
    EXPECT_EQ(signer.calls, 1);
    EXPECT_EQ(signer.sent_csr_pem, enrolment_request_pem(csr.der));
    // Request order is kept and "device.example" is missing: the signer can read the common name
    // from the PEM, but it is not passed as a name.
    EXPECT_EQ(signer.sent_names, (std::vector<std::string>{"b.example", "a.example"}));
    const auto* bundle = engine_.certificates.value->get(issued->store_id);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->certificate_pem, issued->certificate_pem);
    EXPECT_EQ(bundle->chain_pem, signer.cached_ca_pem);
}

TEST_F(EnrolmentIssuance, FailuresIssueAndKeepNothing) {
    {
        // With the CA removed and no signer set, issuance ends before anything is signed. The CA
        // stays removed in the next block, where only the signer can answer.
        engine_.cached_ca.reset();
        auto issued = issue(request_for("device.example"));
        ASSERT_FALSE(issued.has_value());
        EXPECT_EQ(issued.error().kind, EnrolmentError::Kind::NoSigner);
    }
    {
        testing::StandInSigner& signer = use_signer();
        signer.answer = base::Err(signer::SignerError::issuance_denied("template refuses"));
        auto issued = issue(request_for("device.example"));
        ASSERT_FALSE(issued.has_value());
        EXPECT_EQ(issued.error().kind, EnrolmentError::Kind::IssuanceFailed);
        EXPECT_EQ(issued.error().detail, "Certificate issuance denied: template refuses");
    }
    // Covers both attempts: neither left a certificate in the store, and the saved counter reads 1
    // because no local issuance took place.
    EXPECT_EQ(stored_count(), 0u);
    EXPECT_EQ(saved_counter(), 1u);
}

TEST_F(EnrolmentIssuance, ACertificateTheStoreCannotKeepIsNotHandedOut) {
    // The file store writes under a directory that cannot be made: a file stands in its place.
    dir_.write("certificates", "not a directory");
    // Signing itself still works with this store; it is the keeping afterwards that fails. The
    // caller must then get an error and not the certificate, which could otherwise be in use
    // without being listed or revocable.
    engine_.certificates.value = std::make_unique<state::FileCertStore>(dir_ / "certificates", state::CertMap{});
    auto issued = issue(request_for("device.example"));
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().kind, EnrolmentError::Kind::IssuanceFailed);
    EXPECT_THAT(issued.error().detail, ::testing::StartsWith("Internal error: Failed to store certificate: "));
}

}  // namespace
}  // namespace drelm::acme::enrol
