/*
 * Checks the summary judgments on plain certificate records, without parsing a certificate. The
 * summary tests start from the same clean 90-day record, usually judged ten days into its
 * validity, and change what the case is about, so a different result comes from that change.
 * Table-driven tests take a fresh record for each row. The last two tests call the hash and
 * policy-name lookups directly, the latter with its own registry, first without and then with a
 * names file.
 */
#include "certinspect/summary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "certinspect/test_certificates.hpp"

namespace drelm::certinspect {
namespace {

using base::UtcTime;
using Strings = std::vector<std::string>;
constexpr std::int64_t day = 86'400;
const UtcTime start = UtcTime::from_unix(1'750'000'000);

InspectedCertificate leaf() { return testing::server_record(start); }
// About 11 % elapsed and 80 days left: outside both the seven-day window and the 70 % threshold,
// so time costs no points unless a test moves it.
const UtcTime ten_days_in = start + std::chrono::seconds(10 * day);

TEST(Summary, ScoreGradeAndWarnings) {
    struct Case {
        const char* name;
        std::function<void(InspectedCertificate&, UtcTime&)> change;
        std::int32_t score;
        char grade;
        Strings warnings;
    };
    auto rsa = [](InspectedCertificate& c, std::uint32_t bits) {
        c.public_key_algorithm = "RSA";
        c.curve.reset();
        c.key_size = bits;
    };
    // Most rows change one property, so the gap to 100 shows a single rule: SHA-1 gives 100 - 30 =
    // 70, a missing SAN 100 - 15 = 85.
    const std::vector<Case> cases = {
        {"clean EC leaf", [](auto&, auto&) {}, 100, 'A', {}},
        {"clean RSA-2048 leaf", [&](auto& c, auto&) { rsa(c, 2048); }, 95, 'A', {}},
        {"RSA-3072", [&](auto& c, auto&) { rsa(c, 3072); }, 100, 'A', {}},
        {"RSA-1024", [&](auto& c, auto&) { rsa(c, 1024); }, 60, 'D', {"weak key"}},
        {"EC of 160 bits", [](auto& c, auto&) { c.key_size = 160; }, 60, 'D', {"weak key"}},
        {"EC of unknown size", [](auto& c, auto&) { c.key_size = 0; }, 100, 'A', {}},
        {"no alternative names", [](auto& c, auto&) { c.subject_alt_names.clear(); }, 85, 'B', {"no SAN"}},
        {"no timestamps, OCSP or CRL",
         [](auto& c, auto&) {
             // The leaf has no CRL URL, so clearing the OCSP one leaves no revocation source: 100
             // - 5 - 10 = 85. Neither deduction adds a warning.
             c.scts.clear();
             c.ocsp_urls.clear();
         },
         85, 'B', {}},
        {"a CRL is as good as OCSP",
         [](auto& c, auto&) {
             c.ocsp_urls.clear();
             c.crl_urls = {"http://crl.example"};
         },
         100, 'A', {}},
        {"SHA-1 signature", [](auto& c, auto&) { c.signature_algorithm_oid = "1.2.840.113549.1.1.5"; }, 70, 'C', {"SHA-1"}},
        {"ECDSA with SHA-1", [](auto& c, auto&) { c.signature_algorithm_oid = "1.2.840.10045.4.1"; }, 70, 'C', {"SHA-1"}},
        {"MD5 signature", [](auto& c, auto&) { c.signature_algorithm_oid = "1.2.840.113549.1.1.4"; }, 50, 'D', {"MD5"}},
        {"five days left", [](auto& c, auto& now) { now = c.not_after - std::chrono::seconds(5 * day); }, 80, 'B',
         {"expiring"}},
        {"at its not-after instant", [](auto& c, auto& now) { now = c.not_after; }, 80, 'B', {"expiring"}},
        {"one second later", [](auto& c, auto& now) { now = c.not_after + std::chrono::seconds(1); }, 0, 'F', {"expired"}},
        {"70 % elapsed", [](auto& c, auto& now) { now = c.not_before + std::chrono::seconds(63 * day); }, 90, 'A', {}},
        {"lifetime of zero, a month ahead",
         [](auto& c, auto& now) {
             // A lifetime of 0 counts as 100 % elapsed. With 30 days left the certificate is
             // neither expired nor expiring, so the 70 % rule takes 10 and gives 90.
             c.not_before = c.not_after;
             now = c.not_after - std::chrono::seconds(30 * day);
         },
         90, 'A', {}},
        {"CA without publication",
         [](auto& c, auto&) {
             // The same gaps would cost a leaf 5 + 10 + 15 = 30 points and a "no SAN" warning; the
             // CA flag waives them.
             c.is_ca = true;
             c.scts.clear();
             c.ocsp_urls.clear();
             c.subject_alt_names.clear();
         },
         100, 'A', {}},
        {"self-signed without publication",
         [](auto& c, auto&) {
             // Equal name texts alone make the record self-signed, which waives the same 30
             // points.
             c.issuer = c.subject;
             c.scts.clear();
             c.ocsp_urls.clear();
             c.subject_alt_names.clear();
         },
         100, 'A', {}},
        {"everything wrong",
         [&](auto& c, auto& now) {
             // 60 for the weak key, then 30 off for SHA-1, 100 for expiry, 5 for timestamps, 10
             // for revocation URLs and 15 for the SAN: -100. Warnings are compared in the order in
             // which the checks run.
             rsa(c, 1024);
             c.signature_algorithm_oid = "1.2.840.113549.1.1.5";
             c.scts.clear();
             c.ocsp_urls.clear();
             c.subject_alt_names.clear();
             now = c.not_after + std::chrono::seconds(day);
         },
         -100, 'F', {"weak key", "SHA-1", "expired", "no SAN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Record and moment are rebuilt for each row, so no change leaks into the next one.
        auto cert = leaf();
        UtcTime now = ten_days_in;
        c.change(cert, now);
        const auto s = summarise_certificate(cert, now);
        EXPECT_EQ(s.score, c.score);
        EXPECT_EQ(s.grade, c.grade);
        EXPECT_EQ(s.warnings, c.warnings);
    }
}

TEST(Summary, GradeBoundaries) {
    // RSA-2048 (95) less 10 for the missing revocation sources and 5 for the missing timestamps:
    // 80 is still a B; one more deduction of 10 (70 % elapsed) makes it a C.
    auto cert = leaf();
    // Algorithm and size change together: RSA with the leaf's 256 bits would be a weak key
    // starting at 60.
    cert.public_key_algorithm = "RSA";
    cert.key_size = 2048;
    cert.scts.clear();
    cert.ocsp_urls.clear();
    EXPECT_EQ(summarise_certificate(cert, ten_days_in).grade, 'B');
    // 80 of 90 days is about 89 % elapsed, and ten days left is outside the seven-day window, so
    // only 10 is taken; 70 is the lowest score for a C.
    EXPECT_EQ(summarise_certificate(cert, cert.not_before + std::chrono::seconds(80 * day)).score, 70);
    EXPECT_EQ(summarise_certificate(cert, cert.not_before + std::chrono::seconds(80 * day)).grade, 'C');
}

TEST(Summary, ElapsedShareOfTheValidity) {
    auto cert = leaf();
    EXPECT_DOUBLE_EQ(summarise_certificate(cert, cert.not_before).elapsed_percent, 0.0);
    // 45 of 90 days is 50 %. The next two checks step a day outside the validity period, where raw
    // shares of about -1.1 and 101.1 are clamped.
    EXPECT_DOUBLE_EQ(summarise_certificate(cert, cert.not_before + std::chrono::seconds(45 * day)).elapsed_percent, 50.0);
    EXPECT_DOUBLE_EQ(summarise_certificate(cert, cert.not_before - std::chrono::seconds(day)).elapsed_percent, 0.0);
    EXPECT_DOUBLE_EQ(summarise_certificate(cert, cert.not_after + std::chrono::seconds(day)).elapsed_percent, 100.0);
    // A lifetime of -1 s skips the division. Elapsed time is 0 here, so dividing would give 0
    // instead of the expected 100.
    cert.not_after = cert.not_before - std::chrono::seconds(1);
    EXPECT_DOUBLE_EQ(summarise_certificate(cert, cert.not_before).elapsed_percent, 100.0);
}

TEST(Summary, ValidationLevelIsTheFirstKnownPolicy) {
    // The first row lists DV ahead of EV and expects DV: order counts, not the strength of the
    // level. The second skips an identifier that has a display name but no level.
    const std::vector<std::pair<Strings, std::optional<std::string>>> cases = {
        {{"2.23.140.1.2.1", "2.23.140.1.1"}, "DV"},
        {{"1.3.6.1.4.1.44947.1.1.1", "2.23.140.1.2.2"}, "OV"},
        {{"2.23.140.1.1"}, "EV"},
        {{"2.23.140.1.2.3"}, "IV"},
        {{"2.23.140.1.2.9"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [policies, level] : cases) {
        auto cert = leaf();
        cert.policies = policies;
        EXPECT_EQ(summarise_certificate(cert, ten_days_in).validation_level, level) << ::testing::PrintToString(policies);
    }
}

TEST(Summary, UsageLabels) {
    struct Case {
        bool is_ca;
        Strings purposes;
        const char* usage;
    };
    // The rows with repeated purposes show the difference between labels: Server is listed once,
    // Timestamping twice. Purposes without a label add nothing, so a list of only such purposes
    // reads like an empty one.
    const Case cases[] = {
        {false, {"Server Authentication (1.3.6.1.5.5.7.3.1)", "Client Authentication (1.3.6.1.5.5.7.3.2)"}, "Server, Client"},
        {true, {"Server Authentication (1.3.6.1.5.5.7.3.1)", "Client Authentication (1.3.6.1.5.5.7.3.2)"}, "CA, Server, Client"},
        {true, {}, "CA"},
        {false, {}, "General Purpose"},
        {false, {"Server Authentication (1.3.6.1.5.5.7.3.1)", "Server Authentication (1.3.6.1.5.5.7.3.1)"}, "Server"},
        {false, {"Time Stamping (1.3.6.1.5.5.7.3.8)", "Time Stamping (1.3.6.1.5.5.7.3.8)"}, "Timestamping, Timestamping"},
        {false, {"Document Signing (1.3.6.1.4.1.311.10.3.12)", "1.2.3.4"}, "General Purpose"},
        {false,
         {"Code Signing (1.3.6.1.5.5.7.3.3)", "OCSP Signing (1.3.6.1.5.5.7.3.9)", "Email Protection (1.3.6.1.5.5.7.3.4)"},
         "Code Signing, OCSP, Email/S-MIME"},
        {false, {"TLS Web Client Authentication", "E-mail Protection"}, "Client, Email/S-MIME"},
    };
    for (const auto& c : cases) {
        auto cert = leaf();
        cert.is_ca = c.is_ca;
        cert.extended_key_usage = c.purposes;
        EXPECT_EQ(summarise_certificate(cert, ten_days_in).usage, c.usage) << ::testing::PrintToString(c.purposes);
    }
}

TEST(Summary, IssuerBrand) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"C=US, O=Let's Encrypt, CN=R3", "Let's Encrypt"},
        {"CN=letsencrypt staging", "Let's Encrypt"},
        {"C=US, CN=DIGICERT Global Root G2", "DigiCert"},
        {"O=Comodo Group, CN=DigiCert bridge", "DigiCert"},  // the earlier row wins
        {"O=Sectigo Limited", "Sectigo"},
        {"O=Lawson Systems", "Amazon/AWS"},  // a plain substring test: "aws" inside a word
        {"O=Microsoft Corporation", "Microsoft"},
        {"O=Google Trust Services LLC", "Google Trust Services"},
        {"O=SSL Corporation, CN=SSL.com Root", "SSL.com"},
        {"O=Example CA", std::nullopt},
    };
    for (const auto& [issuer, brand] : cases) {
        auto cert = leaf();
        cert.issuer = issuer;
        EXPECT_EQ(summarise_certificate(cert, ten_days_in).brand, brand) << issuer;
    }
}

TEST(Summary, SelfSignedMeansTheSameNameText) {
    auto cert = leaf();
    cert.issuer = cert.subject;
    EXPECT_TRUE(summarise_certificate(cert, ten_days_in).self_signed);
    // One trailing space is enough to differ: the names are compared as text, without
    // normalisation.
    cert.issuer = cert.subject + " ";
    EXPECT_FALSE(summarise_certificate(cert, ten_days_in).self_signed);
}

TEST(Summary, SignatureHashByIdentifier) {
    EXPECT_EQ(signature_hash("1.2.840.113549.1.1.5"), SignatureHash::Sha1);
    EXPECT_EQ(signature_hash("1.2.840.10040.4.3"), SignatureHash::Sha1);
    EXPECT_EQ(signature_hash("1.2.840.113549.1.1.4"), SignatureHash::Md5);
    EXPECT_EQ(signature_hash("1.2.840.113549.1.1.11"), SignatureHash::Sha256);
    EXPECT_EQ(signature_hash("1.2.840.10045.4.3.2"), SignatureHash::Sha256);
    EXPECT_EQ(signature_hash("1.2.840.10045.4.3.3"), SignatureHash::Other);
    EXPECT_EQ(signature_hash("sha1WithRSAEncryption"), SignatureHash::Other);  // names are not identifiers
}

TEST(Summary, PolicyNames) {
    // A registry of the test's own keeps the shared one out of these checks. No file is set yet,
    // so the built-in names answer.
    OidNameRegistry names;
    EXPECT_EQ(certificate_policy_name("2.23.140.1.2.1", names), "Domain Validated (2.23.140.1.2.1)");
    EXPECT_EQ(certificate_policy_name("2.5.29.32.0", names), "Any Policy (2.5.29.32.0)");
    EXPECT_EQ(certificate_policy_name("1.3.6.1.4.1.32473.1.1.4", names),
              "id-vrask-cp-medium-hardware (1.3.6.1.4.1.32473.1.1.4)");
    EXPECT_EQ(certificate_policy_name("1.2.3.4", names), "1.2.3.4");
    EXPECT_EQ(certificate_policy_name("2.23.140.1.2.1.", names), "2.23.140.1.2.1.");  // exact text only

    testing::ScratchDir dir;
    testing::write_text(dir / "names.toml", "[policy]\n\"2.23.140.1.2.1\" = \"Our DV\"\n\"1.2.3.4\" = \"Lab\"\n");
    // From here the file answers first: it replaces a built-in name, names an identifier the table
    // lacks, and leaves unlisted ones to the table.
    names.set_path(dir / "names.toml");
    EXPECT_EQ(certificate_policy_name("2.23.140.1.2.1", names), "Our DV (2.23.140.1.2.1)");
    EXPECT_EQ(certificate_policy_name("1.2.3.4", names), "Lab (1.2.3.4)");
    EXPECT_EQ(certificate_policy_name("2.23.140.1.1", names), "Extended Validation (2.23.140.1.1)");
}

}  // namespace
}  // namespace drelm::certinspect
