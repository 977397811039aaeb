#pragma once
// The parsed, display-ready view of one X.509 certificate. Every value is already in its final
// form (names resolved, identifiers and digests as text), so the report and the summary only
// read it. The record owns all its values and is built fresh for every inspection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/time.hpp"

namespace drelm::certinspect {

// One subject alternative name as the report shows it: a kind and its text.
struct SanEntry {
    enum class Kind {
        Dns,    // dNSName, as encoded
        Ip,     // iPAddress: dotted decimal, eight full hexadecimal groups, or plain hex
        Email,  // rfc822Name, as encoded
        Uri,    // uniformResourceIdentifier, as encoded
        Other,  // free text; inspection never produces it
    };
    Kind kind = Kind::Other;
    std::string value;

    bool operator==(const SanEntry&) const = default;
};

// The text form of an alternative name: "DNS:", "IP:", "email:" or "URI:" and the payload; an
// Other entry is its payload alone.
std::string to_text(const SanEntry& entry);

// One embedded signed-certificate-timestamp list. The list itself is not decoded; the entry
// records only that it was there and when it was seen.
struct SctEntry {
    std::string source = "embedded";
    base::UtcTime seen_at;

    bool operator==(const SctEntry&) const = default;
};

struct InspectedCertificate {
    std::string serial;  // unsigned big-endian, lower-case hex, no leading zeros; "0" for zero
    std::string subject;
    std::string issuer;
    std::string signature_algorithm_oid;
    std::string signature_algorithm;
    std::string public_key_algorithm_oid;
    std::string public_key_algorithm;
    std::optional<std::string> curve;        // "EC" keys only: "P-256", "brainpoolP256r1", ..., "Unknown (1.2.3.4)" or "Unknown"
    std::optional<std::string> modulus_hex;  // "RSA" keys only: the first 64 bytes of the modulus
    std::vector<std::string> key_usage;
    std::vector<std::string> extended_key_usage;
    std::vector<SanEntry> subject_alt_names;
    std::optional<std::string> subject_key_id;
    std::optional<std::string> authority_key_id;
    std::vector<std::string> ocsp_urls;
    std::vector<std::string> ca_issuer_urls;
    std::vector<std::string> crl_urls;
    std::vector<std::string> policies;  // dotted policy identifiers, qualifiers dropped
    std::vector<SctEntry> scts;
    std::string fingerprint_sha256;  // 64 lower-case hex digits over the whole input
    std::string fingerprint_sha1;    // 40 lower-case hex digits over the whole input
    std::string spki_sha256;         // base64 of SHA-256 over the subjectPublicKeyInfo
    base::Bytes der;
    std::optional<std::uint32_t> exponent;  // "RSA" keys only, and only with modulus_hex
    base::UtcTime not_before;  // whole seconds
    base::UtcTime not_after;   // whole seconds
    std::uint32_t version = 1;   // 1, 2 or 3, as people write it
    std::uint32_t key_size = 0;  // bits (an RSA modulus's exact length); 0 where not known or not meaningful
    std::int32_t path_len = -1;  // -1 when basicConstraints or its path length is absent
    bool is_ca = false;
    bool basic_constraints_critical = false;
    bool key_usage_critical = false;
    bool must_staple = false;  // the TLS feature extension is present, whatever it says

    bool operator==(const InspectedCertificate&) const = default;
};

}  // namespace drelm::certinspect
