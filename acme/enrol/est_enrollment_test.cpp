/*
 * Tests the EST enrolment core, first the body reader alone and then whole enrolments run against
 * a fixture with a certificate store, a saved counter and a local CA. Successful replies are
 * unpacked and compared with the CA and the store; refusals are checked for status, text, headers,
 * log line and an untouched store. Later tests change the domain policy, remove the cached CA or
 * plug in an external signer to reach the remaining branches.
 */
#include "acme/enrol/est_enrollment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/endpoints/testing/pki_test_support.hpp"
#include "acme/enrol/est_endpoints.hpp"
#include "acme/enrol/testing/enrol_test_support.hpp"
#include "base/encoding.hpp"
#include "core/cert/certificate.hpp"
#include "core/der/reader.hpp"

namespace drelm::acme::enrol {
namespace {

using base::log::Level;
using core::algo::AlgorithmId;
using state::testing::LogCapture;
using testing::request_der;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kTarget = "drelm_acme::est";

std::string b64(base::ByteView der) { return base::base64_encode(der); }

// The text broken into lines of `width` characters joined by `line_end`.
std::string wrapped(std::string_view text, std::size_t width, std::string_view line_end) {
    // The line end goes between pieces, not after the last one. With width 64, a text of 150
    // characters is cut at 0, 64 and 128, so the first line end stands at offset 64, which is the
    // offset the wrapped cases expect.
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) {
        if (i > 0) out += line_end;
        out += text.substr(i, width);
    }
    return out;
}

TEST(ReadEstRequestBody, TrimsTheEndsOnlyAndReadsStrictBase64AndDer) {
    const base::Bytes der = request_der("device.example", {"a.example"});
    const std::string text = b64(der);
    // The widest wrapping used below is 76 columns. A shorter text would come out of it without
    // any line break and would be accepted, so the case would prove nothing.
    ASSERT_GT(text.size(), 80u);
    // A complete request followed by one zero byte, to show that bytes left over after the outer
    // element are refused.
    base::Bytes trailing = der;
    trailing.push_back(0);
    // The request's outer SEQUENCE with an indefinite length (BER), its end-of-contents after it.
    base::Bytes indefinite = {0x30, 0x80};
    {
        // Only the outer header is replaced; the contents are copied unchanged, so a refusal can
        // only come from the form of the length.
        core::der::Reader reader(der);
        auto outer = reader.read_element();
        ASSERT_TRUE(outer.has_value());
        const base::ByteView contents = outer->contents();
        indefinite.insert(indefinite.end(), contents.begin(), contents.end());
        indefinite.insert(indefinite.end(), {0x00, 0x00});
    }

    struct Case {
        std::string name;
        std::string body;
        std::optional<EstBodyFault::Kind> fault;  // absent: reads
        std::string detail;                       // the fault's detail, when it is fixed
    };
    // Symbols are decimal byte values: 10 is a line feed, 13 a carriage return, 45 a hyphen and
    // 194 (0xC2) the first byte of a UTF-8 no-break space. That space follows eight characters of
    // text, hence offset 8. The PEM body fails at its very first hyphen. The white space case
    // trims to an empty text, which is valid Base64 for no bytes, so it is the DER reader that
    // refuses it.
    const Case cases[] = {
        {"as sent", text, std::nullopt, ""},
        {"trailing line feed", text + "\n", std::nullopt, ""},
        {"blank lines around", "\r\n\r\n" + text + "\r\n\r\n", std::nullopt, ""},
        {"ideographic spaces around", "\xe3\x80\x80" + text + "\xe3\x80\x80", std::nullopt, ""},
        {"empty", "", EstBodyFault::Kind::Empty, ""},
        {"not UTF-8", text + "\xff", EstBodyFault::Kind::NotUtf8, ""},
        {"64 columns", wrapped(text, 64, "\n"), EstBodyFault::Kind::Base64, "Invalid symbol 10, offset 64."},
        {"64 columns, CR LF", wrapped(text, 64, "\r\n"), EstBodyFault::Kind::Base64, "Invalid symbol 13, offset 64."},
        {"76 columns", wrapped(text, 76, "\n"), EstBodyFault::Kind::Base64, "Invalid symbol 10, offset 76."},
        {"PEM body",
         "-----BEGIN CERTIFICATE REQUEST-----\n" + wrapped(text, 64, "\n") + "\n-----END CERTIFICATE REQUEST-----\n",
         EstBodyFault::Kind::Base64, "Invalid symbol 45, offset 0."},
        {"no-break space inside", text.substr(0, 8) + "\xc2\xa0" + text.substr(8), EstBodyFault::Kind::Base64,
         "Invalid symbol 194, offset 8."},
        {"whitespace only", " \t\r\n ", EstBodyFault::Kind::Request, ""},
        {"trailing byte after the request", b64(trailing), EstBodyFault::Kind::Request, ""},
        {"BER indefinite length", b64(indefinite), EstBodyFault::Kind::Request, ""},
        {"a certificate in place of a request", b64(testing::StandInSigner::outside_ca().certificate_der),
         EstBodyFault::Kind::Request, ""},
    };
    for (const Case& c : cases) {
        auto read = read_est_request_body(c.body);
        if (!c.fault) {
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().detail;
            // Comparing the encodings shows that trimming took away nothing that belonged to the
            // request.
            EXPECT_EQ(read->der, der) << c.name;
            continue;
        }
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error().kind, *c.fault) << c.name;
        // An empty detail means that the text is not pinned down, as for the DER faults, where
        // only the kind is checked.
        if (!c.detail.empty()) {
            EXPECT_EQ(read.error().detail, c.detail) << c.name;
        }
    }
    // Unpadded and URL-safe texts are refused by the Base64 step (a request's own text has
    // padding, and "+" or "/", only for some lengths and keys).
    const std::string padded = b64(base::Bytes{1, 2, 3, 4});  // "AQIDBA=="
    // The first six characters, "AQIDBA", carry all four bytes and lack only the "==", so padding
    // is the one thing left to refuse.
    EXPECT_EQ(read_est_request_body(padded.substr(0, 6)).error().detail, "Invalid padding");
    // Both "-" and "_" are outside the standard alphabet; the first of them, byte 45, is the one
    // reported.
    EXPECT_EQ(read_est_request_body("-_8=").error().detail, "Invalid symbol 45, offset 0.");  // "+/8=" URL-safe
}

// Each test gets a fresh fixture, so changes to the engine or the signer do not carry over to the
// next test.
class EstEnrollment : public testing::EnrolFixture {
protected:
    // Runs the coroutine to its end, so tests work with a plain reply. Text goes in as it is,
    // while the overload below takes DER and encodes it first.
    http::Response enrol(std::string body) { return testing::run(process_est_enrollment(context(), std::move(body))); }
    http::Response enrol(base::ByteView der) { return enrol(b64(der)); }

    // Nothing issued or kept: the store and the saved counter as they were.
    void expect_nothing_issued(std::string_view name) {
        // The saved counter starts at 1 and rises by one with each certificate, so a value of 1
        // means that no certificate was numbered.
        EXPECT_EQ(stored_count(), 0u) << name;
        EXPECT_EQ(saved_counter(), 1u) << name;
    }
};

// The certificates of a successful reply as openssl reads them, in bundle order.
std::vector<base::Bytes> reply_certificates(const http::Response& reply) {
    EXPECT_EQ(reply.body.find_first_of("\r\n"), std::string::npos);
    auto der = base::base64_decode(reply.body);
    EXPECT_TRUE(der.has_value());
    // The expectation above records a failure but does not stop the function, so this return keeps
    // the dereference below from running on an error. A fatal assertion is not possible in a
    // function that returns a value.
    if (!der) return {};
    return endpoints::testing::bundle_certificates(std::string(base::as_text(*der)));
}

std::string header(const http::Response& reply, std::string_view name) {
    // The placeholder makes a missing header differ from any expected value and shows up plainly
    // in the failure output.
    return std::string(reply.headers.get(name).value_or("<none>"));
}

TEST_F(EstEnrollment, IssuesForRequestsOfEachKeyTypeAndKeepsTheCertificate) {
    const AlgorithmId algorithms[] = {AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384, AlgorithmId::Ed25519,
                                      AlgorithmId::Rsa2048};
    LogCapture log;
    std::size_t issued = 0;
    for (const AlgorithmId algorithm : algorithms) {
        const auto reply = enrol(request_der("device.example", {"a.example", "b.example"}, algorithm));
        // Fatal, because a refusal has no bundle for the lines below to unpack.
        ASSERT_EQ(reply.status, 200) << reply.body;
        ++issued;
        EXPECT_EQ(header(reply, "content-type"), "application/pkcs7-mime; smime-type=certs-only");
        EXPECT_EQ(header(reply, "content-transfer-encoding"), "base64");
        EXPECT_EQ(reply.headers.fields().size(), 2u);
        const auto certificates = reply_certificates(reply);
        ASSERT_EQ(certificates.size(), 2u);
        // The set in DER order: the issued certificate and the CA certificate.
        EXPECT_TRUE(std::ranges::lexicographical_compare(certificates[0], certificates[1]));
        // Which certificate comes first depends on its encoded bytes and can change from run to
        // run, so the CA certificate is found by comparison and the leaf is the other one.
        const bool ca_first = certificates[0] == ca().certificate_der;
        const base::Bytes& leaf = certificates[ca_first ? 1 : 0];
        EXPECT_EQ(certificates[ca_first ? 0 : 1], ca().certificate_der);
        engine::testing::expect_verifies(ca(), core::cert::certificate_der_to_pem(leaf));
        const auto decoded = core::cert::decode_certificate_der(leaf).value();
        EXPECT_EQ(core::cert::subject_common_name(decoded.subject), "device.example");
        // Looking up the serial number of the leaf ties the certificate sent to the client to
        // exactly one entry in the store.
        EXPECT_EQ(engine_.certificates.value->ids_with_serial(decoded.serial_hex()).size(), 1u);
    }
    // With four key types the store ends with 4 entries and the counter moves from 1 to 5.
    EXPECT_EQ(stored_count(), issued);
    EXPECT_EQ(saved_counter(), 1u + issued);
    EXPECT_EQ(log.count(Level::Info, kTarget, "EST enrollment: CSR validated cn=device.example san_count=2"), issued);
    EXPECT_EQ(log.count(Level::Info, kTarget, "EST certificate issued successfully cn=device.example"), issued);
}

TEST_F(EstEnrollment, RefusalsAnswerInPlainTextAndIssueNothing) {
    // The first list allows and the second denies. "bad.example" matches both, so its refusal
    // below shows that a denial wins over the wildcard.
    engine_.domain_policy = engine::DomainPolicy({"**.example"}, {"bad.example"});
    base::Bytes forged = request_der("device.example", {"a.example"});
    // One flipped bit leaves the DER lengths intact, so the request still parses and it is the
    // signature check that refuses it.
    forged.back() ^= 0x01;  // the last byte of the signature
    struct Case {
        std::string name;
        std::string body;
        std::uint16_t status;
        std::string reply;  // the whole body, or its start when it ends in "..."
        Level level;
        std::string log;  // the line's start
    };
    const std::string request = b64(request_der("device.example", {"a.example"}));
    // Level Off with an empty line marks a case whose log is not checked. In the UTF-8 case, 0xC3
    // opens a two-byte sequence and 0x28 is not a valid continuation byte.
    const Case cases[] = {
        {"empty body", "", 400, "Empty request body", Level::Off, ""},
        {"not UTF-8", "\xc3\x28", 400, "Request body is not valid UTF-8", Level::Off, ""},
        {"wrapped at 64", wrapped(request, 64, "\n"), 400, "Invalid base64 encoding: Invalid symbol 10, offset 64.",
         Level::Debug, "EST: base64 decode failed: Invalid symbol 10, offset 64."},
        {"whitespace only", "  \n", 400, "Invalid PKCS#10 CSR: ...", Level::Debug, "EST: CSR parse failed: "},
        {"failed proof of possession", b64(forged), 400, "CSR signature verification failed (proof of possession)",
         Level::Warn, "EST: CSR signature verification failed"},
        {"denied SAN", b64(request_der("device.example", {"a.example", "bad.example"})), 403,
         "Domain policy violation: Rejected identifier: Domain 'bad.example' is denied by policy (matches "
         "'bad.example')",
         Level::Warn, "EST: domain policy rejected CSR domain=bad.example "},
        {"bare-host CN", b64(request_der("printer", {"a.example"})), 403, "Domain policy violation: ...", Level::Warn,
         "EST: domain policy rejected CSR domain=printer "},
        {"CN outside the allow list", b64(request_der("device.org")), 403,
         "Domain policy violation: Rejected identifier: Domain 'device.org' is not in the allowed domains list",
         Level::Warn, "EST: domain policy rejected CSR domain=device.org "},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that the count of 1 below cannot include lines from an
        // earlier case.
        LogCapture log;
        const auto reply = enrol(c.body);
        EXPECT_EQ(reply.status, c.status) << c.name;
        // The three dots are cut off and the rest is compared as a prefix: "Invalid PKCS#10 CSR:
        // ..." only requires the reply to start with "Invalid PKCS#10 CSR: ".
        if (c.reply.ends_with("...")) {
            EXPECT_THAT(reply.body, StartsWith(c.reply.substr(0, c.reply.size() - 3))) << c.name;
        } else {
            EXPECT_EQ(reply.body, c.reply) << c.name;
        }
        EXPECT_EQ(header(reply, "content-type"), "text/plain; charset=utf-8") << c.name;
        // The content type is the only header, so a refusal does not carry the transfer encoding
        // of a successful reply.
        EXPECT_EQ(reply.headers.fields().size(), 1u) << c.name;
        if (!c.log.empty()) {
            EXPECT_EQ(log.count_starting(c.level, kTarget, c.log), 1u) << c.name;
        }
        // The store is shared by all cases of this test, so one wrongly issued certificate fails
        // its own case and those after it.
        expect_nothing_issued(c.name);
    }
}

TEST_F(EstEnrollment, NamesWithoutPolicyNamesAreIssuedWhateverThePolicy) {
    engine_.domain_policy = engine::DomainPolicy();  // every DNS name refused
    // An IP address as common name gives the policy no DNS name to judge, so it passes even here;
    // the next line shows the same policy stopping a DNS name.
    EXPECT_EQ(enrol(request_der("192.0.2.7")).status, 200);
    EXPECT_EQ(enrol(request_der("device.example")).status, 403);
}

TEST_F(EstEnrollment, WithoutASignerAValidRequestGets503AndAnInvalidOneItsOwnReply) {
    // The fixture has no external signer by default, so dropping the cached CA leaves nothing that
    // could sign.
    engine_.cached_ca.reset();
    LogCapture log;
    const auto reply = enrol(request_der("device.example"));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "No CA signer available for EST enrollment");
    EXPECT_TRUE(log.has(Level::Warn, kTarget, "EST: no signer available"));
    // There is still no signer here. The 400, and the 403 after it, show that the body and the
    // policy are judged before a signer is looked for; otherwise both would be 503.
    EXPECT_EQ(enrol("!").status, 400);
    engine_.domain_policy = engine::DomainPolicy();
    EXPECT_EQ(enrol(request_der("device.example")).status, 403);
}

TEST_F(EstEnrollment, TheExternalSignerIssuesAndItsCaCertificateGoesWithIt) {
    testing::StandInSigner& signer = use_signer();
    const auto& outside = testing::StandInSigner::outside_ca();
    // A CA other than the fixture's own, so finding its certificate in the reply proves that it
    // came from the signer.
    signer.cached_ca_pem = outside.certificate_pem;
    const auto reply = enrol(request_der("device.example", {"b.example", "a.example"}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The signer receives the alternative names in request order, not sorted, and the common name
    // is not added to them.
    EXPECT_EQ(signer.sent_names, (std::vector<std::string>{"b.example", "a.example"}));
    const auto certificates = reply_certificates(reply);
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_TRUE(certificates[0] == outside.certificate_der || certificates[1] == outside.certificate_der);
    EXPECT_EQ(stored_count(), 1u);

    // Before the signer holds its CA certificate, the reply holds the issued one alone.
    signer.cached_ca_pem.clear();
    EXPECT_EQ(reply_certificates(enrol(request_der("device.example"))).size(), 1u);
}

TEST_F(EstEnrollment, SignerFailuresAreServerErrors) {
    testing::StandInSigner& signer = use_signer();
    struct Case {
        std::string name;
        base::Result<signer::SignedCertificate, signer::SignerError> answer;
        std::string reply;
        std::string log;
    };
    // Each answer fails at a later stage: the signer refuses, then the text is not PEM, then the
    // PEM is well formed but "AQID" holds just the bytes 1, 2 and 3, which are not a certificate.
    const Case cases[] = {
        {"refused", base::Err(signer::SignerError::issuance_denied("template refuses")),
         "Certificate issuance failed: Certificate issuance denied: template refuses",
         "EST certificate issuance failed cn=device.example error=\"Certificate issuance denied: template refuses\""},
        {"not a certificate", signer::SignedCertificate{"garbage", std::nullopt}, "Certificate encoding error",
         "EST: failed to convert issued cert to DER: PEM parse error: "},
        {"not DER under the label", signer::SignedCertificate{"-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n", std::nullopt},
         "Failed to encode certificate response", "EST: failed to build PKCS#7 response: Invalid issued certificate DER: "},
    };
    for (const Case& c : cases) {
        signer.answer = c.answer;
        LogCapture log;
        const auto reply = enrol(request_der("device.example"));
        EXPECT_EQ(reply.status, 500) << c.name;
        EXPECT_EQ(reply.body, c.reply) << c.name;
        bool found = false;
        // Searches the whole line without regard to level, because these failures are logged
        // partly as warnings and partly as errors.
        for (const std::string& line : log.lines()) found = found || line.find(c.log) != std::string::npos;
        EXPECT_TRUE(found) << c.name;
        EXPECT_EQ(stored_count(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace drelm::acme::enrol
