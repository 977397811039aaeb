/*
 * Turns one inspected certificate and a moment into judgments: usage, validation level, issuer
 * brand, warnings, and a score that becomes a letter grade. Constant tables hold the known
 * identifiers and texts; small helpers search them by exact text or, for the issuer, by substring.
 * The score starts from the key and then loses points for signature hash, time and missing
 * publication data, so the grade is taken last. Naming a policy is a separate path, which asks a
 * name registry before the built-in table.
 */
#include "certinspect/summary.hpp"

#include <algorithm>
#include <array>

namespace drelm::certinspect {
namespace {

struct Row {
    std::string_view key;
    std::string_view value;
};

constexpr std::array<Row, 4> validation_levels{{
    {"2.23.140.1.1", "EV"},
    {"2.23.140.1.2.2", "OV"},
    {"2.23.140.1.2.1", "DV"},
    {"2.23.140.1.2.3", "IV"},
}};

// Purpose names (the text of an extended-key-usage entry before " (") to short labels.
constexpr std::array<Row, 9> usage_labels{{
    {"Code Signing", "Code Signing"},
    {"OCSP Signing", "OCSP"},
    {"Time Stamping", "Timestamping"},
    {"Email Protection", "Email/S-MIME"},
    {"E-mail Protection", "Email/S-MIME"},
    {"Server Authentication", "Server"},
    {"TLS Web Server Authentication", "Server"},
    {"Client Authentication", "Client"},
    {"TLS Web Client Authentication", "Client"},
}};

// A brand with one search text leaves the second view empty. brand_of has to skip it, because an
// empty text is found in every string.
struct Brand {
    std::array<std::string_view, 2> texts;  // any of them, sought in the lower-cased issuer
    std::string_view label;
};
// Row order decides when an issuer contains the texts of two brands. The texts must be lower case,
// since only the issuer is converted before the search.
constexpr std::array<Brand, 16> brands{{
    {{"let's encrypt", "letsencrypt"}, "Let's Encrypt"},
    {{"digicert"}, "DigiCert"},
    {{"comodo", "sectigo"}, "Sectigo"},
    {{"globalsign"}, "GlobalSign"},
    {{"godaddy"}, "GoDaddy"},
    {{"entrust"}, "Entrust"},
    {{"geotrust"}, "GeoTrust"},
    {{"thawte"}, "Thawte"},
    {{"verisign", "symantec"}, "Symantec/VeriSign"},
    {{"amazon", "aws"}, "Amazon/AWS"},
    {{"microsoft", "azure"}, "Microsoft"},
    {{"google"}, "Google Trust Services"},
    {{"cloudflare"}, "Cloudflare"},
    {{"zerossl"}, "ZeroSSL"},
    {{"buypass"}, "Buypass"},
    {{"ssl.com"}, "SSL.com"},
}};

constexpr std::array<Row, 31> policy_names{{
    {"2.5.29.32.0", "Any Policy"},
    {"2.23.140.1.1", "Extended Validation"},
    {"2.23.140.1.2.1", "Domain Validated"},
    {"2.23.140.1.2.2", "Organization Validated"},
    {"2.23.140.1.2.3", "Individual Validated"},
    {"1.3.6.1.4.1.4146.1.1", "GlobalSign EV"},
    {"2.16.840.1.114412.1.1", "DigiCert EV"},
    {"2.16.840.1.114412.1.2", "DigiCert OV"},
    {"2.16.840.1.114412.2.1", "DigiCert DV"},
    {"1.3.6.1.4.1.44947.1.1.1", "Let's Encrypt CP"},
    {"1.3.6.1.4.1.6449.1.2.1.5.1", "Sectigo EV"},
    {"2.16.840.1.114413.1.7.23.3", "GoDaddy EV"},
    {"2.16.840.1.101.3.2.1.3.6", "id-fpki-common-policy"},
    {"2.16.840.1.101.3.2.1.3.7", "id-fpki-common-hardware"},
    {"2.16.840.1.101.3.2.1.3.8", "id-fpki-common-devices"},
    {"2.16.840.1.101.3.2.1.3.13", "id-fpki-common-authentication"},
    {"2.16.840.1.101.3.2.1.3.16", "id-fpki-common-High"},
    {"2.16.840.1.101.3.2.1.3.17", "id-fpki-common-cardAuth"},
    {"2.16.840.1.101.3.2.1.3.36", "id-fpki-common-devicesHardware"},
    {"2.16.840.1.101.3.2.1.3.39", "id-fpki-common-piv-contentSigning"},
    {"2.16.840.1.101.3.2.1.3.12", "id-fpki-certpolicy-mediumAssurance"},
    {"2.16.840.1.101.3.2.1.3.12.2", "id-fpki-certpolicy-mediumHardware"},
    {"2.16.840.1.101.3.2.1.3.18", "id-fpki-certpolicy-pivi-hardware"},
    {"2.16.840.1.101.3.2.1.3.19", "id-fpki-certpolicy-pivi-cardAuth"},
    {"2.16.840.1.101.3.2.1.3.20", "id-fpki-certpolicy-pivi-contentSigning"},
    {"1.3.6.1.4.1.32473.1.1.0", "DRELM Evaluation"},
    {"1.3.6.1.4.1.32473.1.1.1", "id-vrask-cp-rudimentary"},
    {"1.3.6.1.4.1.32473.1.1.2", "id-vrask-cp-basic"},
    {"1.3.6.1.4.1.32473.1.1.3", "id-vrask-cp-medium"},
    {"1.3.6.1.4.1.32473.1.1.4", "id-vrask-cp-medium-hardware"},
    {"1.3.6.1.4.1.32473.1.1.5", "id-vrask-cp-high"},
}};

struct HashOf {
    std::string_view oid;
    SignatureHash hash;
};
constexpr std::array<HashOf, 11> signature_hashes{{
    {"1.2.840.113549.1.1.4", SignatureHash::Md5},   // md5WithRSAEncryption
    {"1.3.14.3.2.3", SignatureHash::Md5},           // md5WithRSA (OIW)
    {"1.3.14.3.2.25", SignatureHash::Md5},          // md5WithRSASignature (OIW)
    {"1.2.840.113549.1.1.5", SignatureHash::Sha1},  // sha1WithRSAEncryption
    {"1.2.840.10045.4.1", SignatureHash::Sha1},     // ecdsa-with-SHA1
    {"1.2.840.10040.4.3", SignatureHash::Sha1},     // dsa-with-sha1
    {"1.3.14.3.2.29", SignatureHash::Sha1},         // sha1WithRSASignature (OIW)
    {"1.3.14.3.2.27", SignatureHash::Sha1},         // dsaWithSHA1 (OIW)
    {"1.2.840.113549.1.1.11", SignatureHash::Sha256},
    {"1.2.840.10045.4.3.2", SignatureHash::Sha256},
    {"2.16.840.1.101.3.4.3.2", SignatureHash::Sha256},  // dsa-with-sha256
}};

// Linear search for an exact key; the first match wins. The returned view points into the table's
// string literals, so it stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> find_row(const std::array<Row, N>& table, std::string_view key) {
    for (const auto& row : table)
        if (row.key == key) return row.value;
    return std::nullopt;
}

// The certificate's own policy order decides, not the order of the table: DV followed by EV gives
// "DV". Unlisted identifiers are passed over.
std::optional<std::string> validation_level_of(const std::vector<std::string>& policies) {
    for (const auto& policy : policies)
        if (auto level = find_row(validation_levels, policy)) return std::string(*level);
    return std::nullopt;
}

// Labels follow the order of the entries, with CA in front. "General Purpose" also results when
// entries exist but none has a label.
std::string usage_of(const InspectedCertificate& cert) {
    std::vector<std::string_view> labels;
    if (cert.is_ca) labels.push_back("CA");
    for (const auto& entry : cert.extended_key_usage) {
        std::string_view name = entry;
        // "Server Authentication (1.3.6.1.5.5.7.3.1)" is cut to "Server Authentication". An entry
        // without " (" is looked up whole, so a bare identifier finds no label.
        if (auto cut = name.find(" ("); cut != std::string_view::npos) name = name.substr(0, cut);
        auto label = find_row(usage_labels, name);
        if (!label) continue;
        // Server and Client appear once however many entries map to them. Other labels repeat, so
        // two time-stamping entries give "Timestamping, Timestamping".
        bool once_only = *label == "Server" || *label == "Client";
        if (once_only && std::find(labels.begin(), labels.end(), *label) != labels.end()) continue;
        labels.push_back(*label);
    }
    if (labels.empty()) return "General Purpose";
    std::string usage;
    for (auto label : labels) {
        if (!usage.empty()) usage += ", ";
        usage += label;
    }
    return usage;
}

std::optional<std::string> brand_of(std::string_view issuer) {
    std::string lower(issuer);
    // Converts A to Z only, whatever the locale; the bytes of non-ASCII UTF-8 text pass through
    // unchanged.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& brand : brands)
        for (auto text : brand.texts)
            if (!text.empty() && lower.find(text) != std::string::npos) return std::string(brand.label);
    return std::nullopt;
}

// Lower bounds are inclusive, and D spans twenty points: 69 and 50 are both D, while 49 and any
// negative score are F.
char grade_of(std::int32_t score) {
    if (score >= 90) return 'A';
    if (score >= 80) return 'B';
    if (score >= 70) return 'C';
    if (score >= 50) return 'D';
    return 'F';
}

}  // namespace

SignatureHash signature_hash(std::string_view signature_algorithm_oid) {
    for (const auto& row : signature_hashes)
        if (row.oid == signature_algorithm_oid) return row.hash;
    return SignatureHash::Other;
}

CertificateSummary summarise_certificate(const InspectedCertificate& cert, base::UtcTime now) {
    // Without the fraction, a moment 0.4 s after a whole-second not_after equals not_after and
    // does not yet count as expired.
    now = now.floor_seconds();
    CertificateSummary s;
    s.self_signed = cert.subject == cert.issuer;
    s.validation_level = validation_level_of(cert.policies);
    s.usage = usage_of(cert);
    s.brand = brand_of(cert.issuer);

    const std::int64_t lifetime = base::seconds_between(cert.not_before, cert.not_after);
    const std::int64_t remaining = base::seconds_between(now, cert.not_after);
    const std::int64_t elapsed = base::seconds_between(cert.not_before, now);
    if (lifetime <= 0) {
        // A zero or reversed validity period cannot be divided by sensibly, so it counts as fully
        // elapsed.
        s.elapsed_percent = 100;
    } else {
        double percent = static_cast<double>(elapsed) / static_cast<double>(lifetime) * 100.0;
        s.elapsed_percent = std::clamp(percent, 0.0, 100.0);
    }

    const bool rsa = cert.public_key_algorithm == "RSA";
    const bool ec = cert.public_key_algorithm == "EC";
    s.score = rsa && cert.key_size == 2048 ? 95 : 100;
    // An EC size of 0 means unknown and is not called weak. Key types other than RSA and EC start
    // from 100 whatever their size.
    if ((ec && cert.key_size >= 1 && cert.key_size <= 255) || (rsa && cert.key_size < 2048)) {
        s.warnings.emplace_back("weak key");
        // Assigns instead of subtracting, so it must run before the deductions or it would erase
        // them. RSA-1024 signed with SHA-1 gives 60 - 30 = 30.
        s.score = 60;
    }

    switch (signature_hash(cert.signature_algorithm_oid)) {
        case SignatureHash::Sha1:
            s.warnings.emplace_back("SHA-1");
            s.score -= 30;
            break;
        case SignatureHash::Md5:
            s.warnings.emplace_back("MD5");
            s.score -= 50;
            break;
        default:
            break;
    }

    // At most one time penalty applies. At exactly not_after the remainder is 0, so the
    // certificate is expiring, not expired; the limit of 604,800 s is seven days.
    if (now > cert.not_after) {
        s.warnings.emplace_back("expired");
        s.score -= 100;
    } else if (remaining < 604'800) {
        s.warnings.emplace_back("expiring");
        s.score -= 20;
    } else if (s.elapsed_percent >= 70.0) {
        // Adds no warning. A zero-length validity lying a month ahead also lands here, its elapsed
        // share being 100.
        s.score -= 10;
    }

    // CA and self-signed certificates are exempt from the checks for timestamps, revocation URLs
    // and alternative names.
    if (!s.self_signed && !cert.is_ca) {
        if (cert.scts.empty()) s.score -= 5;
        if (cert.ocsp_urls.empty() && cert.crl_urls.empty()) s.score -= 10;
        if (cert.subject_alt_names.empty()) {
            s.warnings.emplace_back("no SAN");
            s.score -= 15;
        }
    }

    s.grade = grade_of(s.score);
    return s;
}

std::string certificate_policy_name(std::string_view policy_oid) {
    return certificate_policy_name(policy_oid, *OidNameRegistry::instance());
}

// The built-in table is matched on the complete text: a trailing dot is enough to miss it.
std::string certificate_policy_name(std::string_view policy_oid, OidNameRegistry& names) {
    std::string oid(policy_oid);
    if (auto configured = names.lookup(OidTable::Policy, oid)) return *configured + " (" + oid + ")";
    if (auto builtin = find_row(policy_names, oid)) return std::string(*builtin) + " (" + oid + ")";
    return oid;
}

}  // namespace drelm::certinspect
