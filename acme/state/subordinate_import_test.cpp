/*
 * Tests the validity check from single times up to whole certificates, and the wording of the
 * import errors. Tables of hand-written times cover decoding and the edges of the window at a
 * fixed moment. A certificate freshly made by the openssl command then goes through DER reading,
 * decoding and the check, once from its extracted times and once as a decoded certificate, and
 * both ways must agree.
 */
#include "acme/state/subordinate_import.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "acme/state/testing/state_seams.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/run_command.hpp"
#include "core/cert/certificate.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::state {
namespace {

using base::UtcTime;

// Folds success and failure into one text, so that a single table can hold dates and refusals side
// by side.
std::string decoded(const X509Time& time) {
    auto point = decode_x509_time(time);
    return point ? base::format_rfc3339(*point) : point.error().to_string();
}

TEST(DecodeX509Time, FieldsCenturiesAndRefusals) {
    // The first two rows sit on either side of the century pivot. The "too short" rows are one
    // character under their minimum (11 of 12, 13 of 14), and the 200-character row exceeds the
    // 127 that a one-byte length can hold.
    const std::pair<X509Time, std::string> cases[] = {
        {{0x17, "491231235959Z"}, "2049-12-31T23:59:59Z"},
        {{0x17, "500101000000Z"}, "1950-01-01T00:00:00Z"},
        {{0x18, "20500101000000Z"}, "2050-01-01T00:00:00Z"},
        {{0x18, "99991231235959Z"}, "9999-12-31T23:59:59Z"},
        {{0x18, "20240229120000.25Z"}, "2024-02-29T12:00:00Z"},  // a fraction is ignored
        {{0x17, "24+2+3+4+5+6Z"}, "2024-02-03T04:05:06Z"},
        {{0x17, "24ab01000000Z"}, "2024-01-01T00:00:00Z"},  // an unreadable month counts as 1
        {{0x17, "49123123595"}, "Invalid certificate format: UTCTime too short"},
        {{0x18, "2050010100000"}, "Invalid certificate format: GeneralizedTime too short"},
        {{0x17, "491301000000Z"}, "Invalid certificate format: invalid UTC time values"},
        {{0x17, "490101240000Z"}, "Invalid certificate format: invalid UTC time values"},
        {{0x18, "20250229000000Z"}, "Invalid certificate format: invalid GeneralizedTime values"},
        {{0x13, "491231235959Z"}, "Invalid certificate format: unknown time tag: 0x13"},
        {{0x17, "4912312359\xff\xfeZ"}, "Invalid certificate format: invalid time encoding"},
        {{0x17, std::string(200, '1')}, "Invalid certificate format: failed to encode time: contents too long"},
    };
    for (const auto& [time, expected] : cases) EXPECT_EQ(decoded(time), expected) << time.contents;
}

TEST(CertificateValidityPeriod, BothEndsIncludedAndNotBeforeFirst) {
    // Fixed, so that the windows below can be placed one second to either side of it.
    const UtcTime now = UtcTime::from_unix(1750000000);  // 2025-06-15T15:06:40Z
    const auto window = [](std::string before, std::string after) {
        return CertificateValidityTimes{{0x17, std::move(before)}, {0x17, std::move(after)}};
    };
    struct Case {
        CertificateValidityTimes validity;
        std::string outcome;
    };
    // The first window starts and ends at `now` itself. The next two miss it by one second, at the
    // start and at the end. The two "bad" rows show the order of work: the unreadable end goes
    // unnoticed while the start lies ahead, and is refused once the start has passed. The last row
    // mixes both time types in one window.
    const Case cases[] = {
        {window("250615150640Z", "250615150640Z"), "ok"},
        {window("250615150641Z", "260101000000Z"), "Certificate is not yet valid"},
        {window("240101000000Z", "250615150639Z"), "Certificate has expired"},
        {window("250615150641Z", "bad"), "Certificate is not yet valid"},
        {window("240101000000Z", "bad"), "Invalid certificate format: UTCTime too short"},
        {{{0x17, "000101000000Z"}, {0x18, "99991231235959Z"}}, "ok"},
    };
    for (const Case& c : cases) {
        const auto checked = check_certificate_validity_period_at(c.validity, now);
        EXPECT_EQ(checked ? std::string("ok") : checked.error().to_string(), c.outcome) << c.validity.not_before.contents;
    }
}

TEST(CertificateValidityPeriod, ReadsTheTimesOfAnOpensslCertificate) {
    testing::ScratchDir dir;
    const std::string cert = (dir / "c.pem").native();
    // `-x509` yields a self-signed certificate instead of a request, and `-nodes` leaves the key
    // unencrypted so that no passphrase is asked for.
    const auto made = base::testing::run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" +
                                                     (dir / "k.pem").native() + "' -out '" + cert + "' -days 2 -subj /CN=sub",
                                                 base::testing::Stderr::Discarded);
    ASSERT_NE(made.status, -1) << "openssl did not run";
    auto der = core::der::pem_decode(testing::read_text(cert), "CERTIFICATE");
    ASSERT_TRUE(der);
    auto times = validity_times_of(*der);
    ASSERT_TRUE(times) << times.error().to_string();
    // Certificates write dates through 2049 as UTCTime, so this holds for as long as the machine's
    // clock is before 2050.
    EXPECT_EQ(times->not_before.tag, 0x17);
    // Uses the real clock: the certificate was made moments ago and runs for two days.
    EXPECT_TRUE(check_certificate_validity_period(*times));
    const auto not_after = decode_x509_time(times->not_after);
    const auto not_before = decode_x509_time(times->not_before);
    // `-days 2` sets the ends 172,800 seconds apart, which also checks that both were decoded on
    // the same scale.
    EXPECT_EQ(base::seconds_between(*not_before, *not_after), 2 * 86'400);
    // The end itself still counts as valid, so one second later is the first moment refused.
    EXPECT_FALSE(check_certificate_validity_period_at(*times, *not_after + std::chrono::seconds(1)));

    // The decoded certificate gives the same answers.
    auto decoded_certificate = core::cert::decode_certificate_der(*der);
    ASSERT_TRUE(decoded_certificate) << decoded_certificate.error().to_string();
    EXPECT_TRUE(check_certificate_validity_period(*decoded_certificate));
    // Just outside each end, the error must be the matching one and not merely some failure.
    EXPECT_EQ(check_certificate_validity_period_at(*decoded_certificate, *not_before - std::chrono::seconds(1)).error(),
              SubordinateImportError::not_yet_valid());
    EXPECT_EQ(check_certificate_validity_period_at(*decoded_certificate, *not_after + std::chrono::seconds(1)).error(),
              SubordinateImportError::expired());

    // A SEQUENCE of two bytes holding an empty SEQUENCE: the outer layers are well formed, but
    // there is no serial number to read.
    auto broken = validity_times_of(base::Bytes{0x30, 0x02, 0x30, 0x00});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), SubordinateImportError::Kind::InvalidCertificate);
}

TEST(SubordinateImportError, DisplayTexts) {
    using E = SubordinateImportError;
    // Each kind has its row, and those that carry text get a sample to show where it lands.
    // Nothing here walks the enum, so a new kind needs a row added by hand.
    const std::pair<E, std::string> cases[] = {
        {E::key_mismatch(), "Certificate does not match pending private key"},
        {E::not_ca_certificate(), "Certificate is not a CA certificate (BasicConstraints CA:TRUE required)"},
        {E::missing_key_cert_sign(), "Certificate missing KeyUsage extension with keyCertSign bit"},
        {E::path_traversal(), "Path contains invalid traversal components"},
        {E::subject_mismatch("sub", "other"),
         "Certificate subject does not match expected CN: expected 'sub', got 'other'"},
        {E::expired(), "Certificate has expired"},
        {E::not_yet_valid(), "Certificate is not yet valid"},
        {E::no_pending_subordinate(), "No pending subordinate CA found in state directory"},
        {E::invalid_certificate("time truncated"), "Invalid certificate format: time truncated"},
        {E::io("No such file or directory"), "IO error: No such file or directory"},
        {E::key("failed to load private key: x"), "Key error: failed to load private key: x"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

}  // namespace
}  // namespace drelm::acme::state
