/*
 * Checks the two gates around an external CA: a request has to parse as a PEM certificate request,
 * and a returned certificate has to answer that request. A throwaway openssl CA supplies the input
 * of both tests, so the code is judged against output of an independent program. The second test
 * also fixes the exact wording of the refusals, which the Windows signer's errors repeat after a
 * fixed prefix.
 */
#include "acme/signer/returned_certificate_check.hpp"

#include <gtest/gtest.h>

#include "acme/signer/testing/openssl_ca.hpp"
#include "acme/signer/windows_output.hpp"

namespace drelm::acme::signer {
namespace {

TEST(ReturnedCertificateCheckTest, RequestsAreDecodedStrictly) {
    testing::OpensslCa ca;
    EXPECT_TRUE(decode_request_pem(ca.request("a", "a.example", "DNS:a.example")));
    const auto not_pem = decode_request_pem("garbage");
    ASSERT_FALSE(not_pem);
    EXPECT_EQ(not_pem.error().kind(), SignerError::Kind::InvalidCsr);
    // Well-formed PEM of another type: a certificate must not pass for a request.
    const auto certificate = decode_request_pem(ca.ca_pem());
    ASSERT_FALSE(certificate);
    EXPECT_EQ(certificate.error().kind(), SignerError::Kind::InvalidCsr);
    // The PEM label is the right one here, so the refusal has to come from the body.
    const auto truncated = decode_request_pem("-----BEGIN CERTIFICATE REQUEST-----\nMAA=\n-----END CERTIFICATE REQUEST-----\n");
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().kind(), SignerError::Kind::InvalidCsr);
}

// What a CA may send back for a request with CN www.example and SANs DNS:www.example,
// DNS:Api.Example, IP:192.0.2.7, email:ops@example: only certificates for that key, whose names
// all stand in the request.
TEST(ReturnedCertificateCheckTest, OnlyTheRequestsKeyAndNamesPass) {
    testing::OpensslCa ca;
    const std::string csr =
        ca.request("asked", "www.example", "DNS:www.example,DNS:Api.Example,IP:192.0.2.7,email:ops@example");
    // The CN and DNS name also stand in the main request, so in the "another key" case only the
    // key can cause the refusal.
    const std::string other_csr = ca.request("other", "www.example", "DNS:www.example");
    const auto request = decode_request_pem(csr).value();
    struct Case {
        std::string name;
        std::string csr;  // whose key the certificate gets
        std::string cn;
        std::string sans;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"as asked", csr, "www.example", "DNS:www.example,DNS:Api.Example,IP:192.0.2.7,email:ops@example", {}},
        {"fewer names, other case", csr, "WWW.example", "DNS:api.example", {}},
        {"no names at all", csr, "www.example", "", {}},
        {"CN taken from a SAN", csr, "api.example", "DNS:www.example", {}},
        {"another key", other_csr, "www.example", "DNS:www.example", "its public key is not the one in the request"},
        {"extra DNS name", csr, "www.example", "DNS:www.example,DNS:evil.example",
         "its subjectAltName dNSName \"evil.example\" is not in the request"},
        {"extra IP address", csr, "www.example", "DNS:www.example,IP:192.0.2.8",
         "its subjectAltName iPAddress entry is not in the request"},
        {"extra e-mail address", csr, "www.example", "email:root@example",
         "its subjectAltName rfc822Name entry is not in the request"},
        {"extra URI", csr, "www.example", "URI:https://evil.example/",
         "its subjectAltName uniformResourceIdentifier entry is not in the request"},
        {"extra registered ID", csr, "www.example", "RID:1.2.3.4",
         "its subjectAltName registeredID entry is not in the request"},
        {"other CN", csr, "evil.example", "DNS:www.example", "its common name \"evil.example\" is not in the request"},
    };
    for (const Case& c : cases) {
        // The names come from the case and not from the CSR: issue() sets its own subject and
        // extensions, and takes just the key from c.csr.
        auto parsed = parse_certificate_pem(ca.issue(c.csr, c.cn, c.sans));
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(certificate_mismatch(request, parsed->certificate), c.reason) << c.name;
    }
    EXPECT_EQ(mismatch_error("why").to_string(), "Internal error: Returned certificate does not match the request: why");
}

}  // namespace
}  // namespace drelm::acme::signer
