/*
 * Checks the readers of host output on literal text and on a CA certificate made by openssl. The
 * tables pair each input with the expected value or with the beginning of the expected error.
 */
#include "acme/signer/windows_output.hpp"

#include <gtest/gtest.h>

#include "acme/signer/testing/openssl_ca.hpp"

namespace drelm::acme::signer {
namespace {

TEST(WindowsOutputTest, RequestNumbersAreDigitsOnly) {
    struct Case {
        std::string_view output;
        std::optional<std::uint32_t> id;
    };
    // 4294967295 is the largest value 32 bits hold, and one more is refused. The long run of nines
    // would overflow 64 bits too if it were read to the end. Only one plus sign is taken off, and
    // text after the number spoils it, even on a line of its own.
    const Case cases[] = {
        {"42", 42u},
        {"  +42\r\n", 42u},
        {"\n0007\n", 7u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"42 43", std::nullopt},
        {"RequestId: 42", std::nullopt},
        {"42\r\nTaken Under Submission", std::nullopt},
        {"0x2a", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_request_id(c.output), c.id) << c.output;
}

TEST(WindowsOutputTest, MarkersAreFoundAnywhere) {
    EXPECT_TRUE(reports_winrm_ok("\r\nWinRM OK: CA01 (PowerShell 5.1.17763.1)\r\n"));
    // The colon is part of the marker.
    EXPECT_FALSE(reports_winrm_ok("WinRM OK CA01"));
    EXPECT_TRUE(holds_pem_certificate("noise\n-----BEGIN CERTIFICATE-----\n"));
    EXPECT_FALSE(holds_pem_certificate("Taken Under Submission"));
    // Cleaning looks at no label: it trims both ends and drops the carriage returns inside,
    // keeping the inner line feeds.
    EXPECT_EQ(clean_certificate_output(" \r\n-----BEGIN X-----\r\nAA==\r\n-----END X-----\r\n\r\n"),
              "-----BEGIN X-----\nAA==\n-----END X-----");
}

TEST(WindowsOutputTest, CertificatePemIsCheckedAndItsSubjectRead) {
    testing::OpensslCa ca;
    auto parsed = parse_certificate_pem(ca.ca_pem());
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->subject, "CN=Example Issuing CA,O=Example,DC=example");

    struct Case {
        std::string text;
        std::string error;
    };
    // The cases fail one stage further each time: no PEM block, a block with the wrong label, then
    // a right label around bytes that are no certificate.
    const Case cases[] = {
        {"no PEM here", "Internal error: Failed to parse certificate PEM: PEM parse error: "},
        {"-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n",
         "Internal error: Invalid PEM tag: expected 'CERTIFICATE', got 'CERTIFICATE REQUEST'"},
        {"-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n",
         "Internal error: Failed to parse X.509 certificate: "},
    };
    for (const Case& c : cases) {
        auto result = parse_certificate_pem(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().kind(), SignerError::Kind::Internal);
        EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << result.error().to_string();
    }
}

}  // namespace
}  // namespace drelm::acme::signer
