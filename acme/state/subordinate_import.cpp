/*
 * Decides whether a moment lies within a certificate's validity window, and words the errors of
 * the subordinate import. The forms without a time argument read the clock and hand over to the
 * `_at` forms. A decoded certificate is first reduced to its two encoded times by walking its DER;
 * each time is then turned into a UTC point and compared. DER faults and unreadable times both
 * leave as InvalidCertificate, so a caller can tell them from a window that is merely closed.
 */
#include "acme/state/subordinate_import.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "acme/state/testing/state_seams.hpp"
#include "core/cert/subject_name.hpp"
#include "core/der/reader.hpp"
#include "core/der/tag.hpp"

namespace drelm::acme::state {
namespace {

constexpr std::uint8_t kUtcTimeTag = 0x17;
constexpr std::uint8_t kGeneralizedTimeTag = 0x18;

// A decimal number with an optional sign ('-' only when `allow_minus`); nothing when the text is
// not one.
std::optional<std::int64_t> decimal(std::string_view text, bool allow_minus) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Checked after the sign is removed, so a lone "+" is refused. Nine digits at most keep the
    // value far below overflow, here and in the cast to unsigned.
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

SubordinateImportError format_error(std::string detail) {
    return SubordinateImportError::invalid_certificate(std::move(detail));
}

}  // namespace

std::string SubordinateImportError::to_string() const {
    switch (kind_) {
    case Kind::KeyMismatch: return "Certificate does not match pending private key";
    case Kind::NotCaCertificate: return "Certificate is not a CA certificate (BasicConstraints CA:TRUE required)";
    case Kind::MissingKeyCertSign: return "Certificate missing KeyUsage extension with keyCertSign bit";
    case Kind::PathTraversal: return "Path contains invalid traversal components";
    case Kind::SubjectMismatch:
        return fmt::format("Certificate subject does not match expected CN: expected '{}', got '{}'", detail_, got_);
    case Kind::Expired: return "Certificate has expired";
    case Kind::NotYetValid: return "Certificate is not yet valid";
    case Kind::NoPendingSubordinate: return "No pending subordinate CA found in state directory";
    case Kind::InvalidCertificate: return "Invalid certificate format: " + detail_;
    case Kind::Io: return "IO error: " + detail_;
    case Kind::Key: return "Key error: " + detail_;
    }
    // Each listed kind returns inside the switch. Leaving out a default label lets the compiler
    // warn when a new kind has no text.
    return detail_;
}

base::Result<base::UtcTime, SubordinateImportError> decode_x509_time(const X509Time& time) {
    // The Time as one DER element with a one-byte length, the form the fields are read from.
    if (time.contents.size() > 127) return base::Err(format_error("failed to encode time: contents too long"));
    std::string encoded;
    encoded.push_back(static_cast<char>(time.tag));
    encoded.push_back(static_cast<char>(time.contents.size()));
    encoded += time.contents;
    const auto announced = static_cast<std::size_t>(static_cast<std::uint8_t>(encoded[1]));
    if (encoded.size() < announced + 2) return base::Err(format_error("time truncated"));
    const std::string_view text = std::string_view(encoded).substr(2, announced);
    // Comes before the tag and length checks, so text that is not UTF-8 gets this message whatever
    // its tag.
    if (!core::cert::utf8_length(text)) return base::Err(format_error("invalid time encoding"));

    const bool utc = time.tag == kUtcTimeTag;
    if (!utc && time.tag != kGeneralizedTimeTag)
        return base::Err(format_error(fmt::format("unknown time tag: 0x{:02x}", time.tag)));
    // The minimum reaches just to the end of the seconds: 2 year digits and five pairs make 12, 4
    // year digits and five pairs make 14. The closing Z is not required by this check.
    if (utc && text.size() < 12) return base::Err(format_error("UTCTime too short"));
    if (!utc && text.size() < 14) return base::Err(format_error("GeneralizedTime too short"));

    std::int64_t year = 0;
    if (utc) {
        const std::int64_t yy = decimal(text.substr(0, 2), true).value_or(0);
        // Two-digit years pivot at 50: "49" is 2049 and "50" is 1950. An unreadable year counts as
        // 0 and so becomes 2000.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
    } else {
        year = decimal(text.substr(0, 4), true).value_or(2000);
    }
    // Offset of the month; the fields below are counted from it, so both forms share one reader.
    const std::size_t p = utc ? 2 : 4;
    // Reads two characters, or gives the fallback when they are not a number: "+2" is 2, "ab" is
    // the fallback. Month and day fall back to 1 because neither has a zero.
    const auto field = [&](std::size_t at, unsigned fallback) {
        const auto value = decimal(text.substr(p + at, 2), false);
        return value ? static_cast<unsigned>(*value) : fallback;
    };
    // Whatever follows the seconds is not parsed, so "20240229120000.25Z" gives 12:00:00.
    const base::CivilTime civil{year, field(0, 1), field(2, 1), field(4, 0), field(6, 0), field(8, 0), 0};
    auto point = base::from_civil(civil);
    // Range and calendar faults surface here, such as month 13, hour 24 or 29 February 2025.
    if (!point) return base::Err(format_error(utc ? "invalid UTC time values" : "invalid GeneralizedTime values"));
    return *point;
}

base::Result<void, SubordinateImportError> check_certificate_validity_period(const CertificateValidityTimes& validity) {
    return check_certificate_validity_period_at(validity, base::UtcTime::now());
}

base::Result<void, SubordinateImportError> check_certificate_validity_period_at(const CertificateValidityTimes& validity,
                                                                                base::UtcTime now) {
    const base::UtcTime not_before = DRELM_TRY(decode_x509_time(validity.not_before));
    // Returning before notAfter is decoded means a certificate that has not started yet is
    // reported as such even when its end is unreadable. Both comparisons are strict, which keeps
    // the two end points inside the window.
    if (now < not_before) return base::Err(SubordinateImportError::not_yet_valid());
    const base::UtcTime not_after = DRELM_TRY(decode_x509_time(validity.not_after));
    if (now > not_after) return base::Err(SubordinateImportError::expired());
    return base::Ok{};
}

base::Result<void, SubordinateImportError> check_certificate_validity_period(const core::cert::Certificate& certificate) {
    return check_certificate_validity_period_at(certificate, base::UtcTime::now());
}

base::Result<void, SubordinateImportError> check_certificate_validity_period_at(
    const core::cert::Certificate& certificate, base::UtcTime now) {
    // Works from the raw DER, so this form and the one taking encoded times share the same
    // decoding and messages.
    const CertificateValidityTimes times = DRELM_TRY(validity_times_of(certificate.der));
    return check_certificate_validity_period_at(times, now);
}

base::Result<CertificateValidityTimes, SubordinateImportError> validity_times_of(base::ByteView certificate_der) {
    namespace der = core::der;
    const auto fail = [](const der::DerError& e) { return base::Err(format_error(e.to_string())); };
    der::Reader input(certificate_der);
    auto certificate = input.read_sequence();
    if (!certificate) return fail(certificate.error());
    auto tbs = certificate->read_sequence();
    if (!tbs) return fail(tbs.error());
    // The version is optional in DER: a version 1 certificate leaves it out and begins with the
    // serial number.
    if (tbs->peek_is(der::Tag::context(0, true))) {
        if (auto version = tbs->read_explicit(0); !version) return fail(version.error());
    }
    // Serial number, signature algorithm and issuer stand before the validity and must be read in
    // this order to reach it.
    for (const der::Tag skipped : {der::tag::integer, der::tag::sequence, der::tag::sequence}) {
        if (auto element = tbs->read(skipped); !element) return fail(element.error());
    }
    auto validity = tbs->read_sequence();
    if (!validity) return fail(validity.error());
    CertificateValidityTimes out;
    for (X509Time* time : {&out.not_before, &out.not_after}) {
        auto element = validity->read_element();
        if (!element) return fail(element.error());
        // The tag is taken as found; one that is neither time type is refused later by
        // `decode_x509_time`.
        time->tag = element->encoding.empty() ? 0 : element->encoding.front();
        // Copied into a string, so the result does not depend on the certificate's bytes staying
        // alive.
        time->contents = std::string(base::as_text(element->contents()));
    }
    return out;
}

}  // namespace drelm::acme::state
