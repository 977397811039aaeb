#pragma once
// The values of the X.509 v3 extensions the system writes (RFC 5280 section 4.2) and the
// private issuer-metadata extension.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/version.hpp"
#include "core/cert/x509_types.hpp"
#include "core/der/oid.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cert {

enum class KeyUsageBit : std::uint8_t {
    DigitalSignature = 0,
    ContentCommitment = 1,  // formerly nonRepudiation
    KeyEncipherment = 2,
    DataEncipherment = 3,
    KeyAgreement = 4,
    KeyCertSign = 5,
    CrlSign = 6,
    EncipherOnly = 7,
    DecipherOnly = 8,
};

// A set of KeyUsage bits: bit n of `bits` is KeyUsage bit n (bit 0 digitalSignature).
struct KeyUsage {
    std::uint16_t bits = 0;

    static KeyUsage of(std::initializer_list<KeyUsageBit> usages);
    bool has(KeyUsageBit bit) const { return (bits >> static_cast<unsigned>(bit)) & 1u; }
    bool empty() const { return bits == 0; }
    bool operator==(const KeyUsage&) const = default;
};

struct BasicConstraints {
    bool ca = false;
    std::optional<std::uint8_t> path_len;  // pathLenConstraint, written only with cA TRUE
    bool operator==(const BasicConstraints&) const = default;
};

// Authority information access: OCSP responders and CA-issuer locations (OCSP written first).
struct AuthorityInfoAccess {
    std::vector<std::string> ocsp_urls;
    std::vector<std::string> ca_issuer_urls;
    bool operator==(const AuthorityInfoAccess&) const = default;
};

// One access description of the subjectInfoAccess extension, with a URI location.
struct AccessDescription {
    der::Oid method;
    std::string uri;
    bool operator==(const AccessDescription&) const = default;
};

struct PolicyQualifierInfo {
    der::Oid qualifier_id;
    AnyValue qualifier;
    bool operator==(const PolicyQualifierInfo&) const = default;
};

struct PolicyInformation {
    der::Oid policy;
    std::vector<PolicyQualifierInfo> qualifiers;
    bool operator==(const PolicyInformation&) const = default;
};

// Certificate policies; the extension carries `policy_information`, `policy_oids` lists the
// same policies' identifiers.
struct CertificatePolicies {
    std::vector<der::Oid> policy_oids;
    std::vector<PolicyInformation> policy_information;

    // The system's default policy 1.3.6.1.4.1.32473.1.1.0, without qualifiers.
    static CertificatePolicies default_policy();
    // Policies without qualifiers.
    static CertificatePolicies from_oids(std::vector<der::Oid> oids);
    bool operator==(const CertificatePolicies&) const = default;
};

struct PolicyMapping {
    der::Oid issuer_domain_policy;
    der::Oid subject_domain_policy;
    bool operator==(const PolicyMapping&) const = default;
};

// Name constraints over DNS names (dNSName subtrees).
struct NameConstraints {
    std::vector<std::string> permitted_dns;
    std::vector<std::string> excluded_dns;
    bool operator==(const NameConstraints&) const = default;
};

struct PolicyConstraints {
    std::optional<std::uint32_t> require_explicit_policy;
    std::optional<std::uint32_t> inhibit_policy_mapping;
    bool operator==(const PolicyConstraints&) const = default;
};

// The record of the private issuer-metadata extension (1.3.6.1.4.1.32473.1.2.4): which software
// issued the certificate, when, and for which CA.
struct IssuerMetadata {
    static constexpr const char* kSoftware = "DRELM";
    static constexpr const char* kVersion = base::kVersion;
    static constexpr const char* kBuild = "drelm-2025.01";  // 13 characters

    std::string software;
    std::string version;
    std::string build;
    std::string issued_at;  // RFC 3339, UTC
    std::string ca_id;

    // The record for `ca_id`, issued now.
    static IssuerMetadata create(std::string ca_id);
    // The JSON object {"software", "version", "build", "issued_at", "ca_id"} in that order.
    std::string to_json() const;
    // to_json split around the issued_at value: what comes before it (through "issued_at":) and
    // after it (from ,"ca_id":), so a writer of many records that differ only in their time
    // joins the parts instead of building each record anew.
    struct JsonAround {
        std::string head;
        std::string tail;
    };
    JsonAround json_around_issued_at() const;
    // Equal but perhaps for issued_at.
    bool same_but_time(const IssuerMetadata& other) const {
        return ca_id == other.ca_id && software == other.software && version == other.version && build == other.build;
    }
    bool operator==(const IssuerMetadata&) const = default;
};

// The extension values (the contents of extnValue), each a DER encoding.
base::Result<base::Bytes, der::DerError> basic_constraints_value(const BasicConstraints& bc);
base::Result<base::Bytes, der::DerError> key_usage_value(KeyUsage usage);
base::Result<base::Bytes, der::DerError> ext_key_usage_value(const std::vector<der::Oid>& purposes);
base::Result<base::Bytes, der::DerError> authority_key_identifier_value(base::ByteView key_id);
base::Result<base::Bytes, der::DerError> distribution_points_value(const std::vector<std::string>& urls);
base::Result<base::Bytes, der::DerError> authority_info_access_value(const AuthorityInfoAccess& aia);
base::Result<base::Bytes, der::DerError> subject_info_access_value(const std::vector<AccessDescription>& sia);
base::Result<base::Bytes, der::DerError> certificate_policies_value(const CertificatePolicies& policies);
base::Result<base::Bytes, der::DerError> policy_mappings_value(const std::vector<PolicyMapping>& mappings);
base::Result<base::Bytes, der::DerError> name_constraints_value(const NameConstraints& constraints);
base::Result<base::Bytes, der::DerError> policy_constraints_value(const PolicyConstraints& constraints);
base::Result<base::Bytes, der::DerError> inhibit_any_policy_value(std::uint32_t skip_certs);
base::Result<base::Bytes, der::DerError> issuer_metadata_value(const IssuerMetadata& metadata);
// The same for a record whose JSON is `around` joined with `issued_at` (see
// IssuerMetadata::json_around_issued_at).
base::Result<base::Bytes, der::DerError> issuer_metadata_value(const IssuerMetadata::JsonAround& around,
                                                               std::string_view issued_at);

// Writes Extensions ::= SEQUENCE OF Extension (critical written only when TRUE).
void write_extensions(der::Writer& w, const std::vector<Extension>& extensions);
void write_extension(der::Writer& w, const Extension& extension);

}  // namespace drelm::core::cert
