#pragma once
// The X.509 building blocks shared by certificates, requests and CRLs, decoded into owned
// records (they keep no reference to the input), with their strict DER readers and writers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/core_error.hpp"
#include "core/der/error.hpp"
#include "core/der/oid.hpp"
#include "core/der/reader.hpp"
#include "core/der/tag.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cert {

using algo::CoreError;

// One ASN.1 element of any type, held as its tag and its content bytes.
struct AnyValue {
    der::Tag tag;
    base::Bytes content;

    static AnyValue from_element(const der::Element& e);
    void write(der::Writer& w) const;
    // The full encoding (tag, length, content).
    base::Bytes encoding() const;
    bool operator==(const AnyValue&) const = default;
};

struct AttributeTypeAndValue {
    der::Oid type;
    AnyValue value;
    bool operator==(const AttributeTypeAndValue&) const = default;
};

// The members of one RDN, held in DER order.
using RelativeDistinguishedName = std::vector<AttributeTypeAndValue>;
// An X.509 Name: the RDNs in order.
using DistinguishedName = std::vector<RelativeDistinguishedName>;

struct AlgorithmIdentifier {
    der::Oid oid;
    std::optional<AnyValue> parameters;  // absent is distinct from a NULL element

    void write(der::Writer& w) const;
    base::Bytes encoding() const;
    bool operator==(const AlgorithmIdentifier&) const = default;
};

struct BitStringValue {
    base::Bytes bytes;
    std::uint8_t unused_bits = 0;
    bool operator==(const BitStringValue&) const = default;
};

struct SubjectPublicKeyInfo {
    AlgorithmIdentifier algorithm;
    BitStringValue subject_public_key;

    void write(der::Writer& w) const;
    base::Result<base::Bytes, der::DerError> encoding() const;
    bool operator==(const SubjectPublicKeyInfo&) const = default;
};

struct Extension {
    der::Oid oid;
    bool critical = false;
    base::Bytes value;  // the contents of the extnValue OCTET STRING
    bool operator==(const Extension&) const = default;
};

// ---- strict readers (SET OF members are put into DER order; equal members are refused) ----

// How a Name is read. AsIs takes each RDN's members into DER order and attribute values of any
// type, as names made elsewhere (certificates) are read. Requested is for a name a client asks
// to have certified: members out of DER order are refused (the client signed those bytes, not
// sorted ones), every value must pass `der::validate_element`, and every attribute that
// becomes text (`holds_text`) must be a value of a string type.
enum class NameReading { AsIs, Requested };
base::Result<DistinguishedName, der::DerError> read_name(der::Reader& r, NameReading reading = NameReading::AsIs);
// True for the attribute types whose values the system reads as text: those of the subject
// record (CN, serialNumber, C, L, ST, O, OU, DC, emailAddress, UID).
bool holds_text(const der::Oid& attribute_type);
// With `validate_parameters` the parameters, held as they are, must pass `der::validate_element`.
base::Result<AlgorithmIdentifier, der::DerError> read_algorithm_identifier(der::Reader& r,
                                                                          bool validate_parameters = false);
base::Result<BitStringValue, der::DerError> read_bit_string_value(der::Reader& r);
base::Result<SubjectPublicKeyInfo, der::DerError> read_spki(der::Reader& r, bool validate_parameters = false);
// Whether an extension type may appear more than once (summaries of stored certificates keep
// every occurrence in order; everything else refuses the certificate).
enum class RepeatedExtensions { Refuse, Keep };
// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension; a repeated extension type is refused unless
// `repeated` keeps it, and an explicit critical FALSE is refused (DER leaves the default out).
// `allow_empty` admits an empty sequence (requests whose extensionRequest lists nothing).
base::Result<std::vector<Extension>, der::DerError> read_extensions(
    der::Reader& r, bool allow_empty = false, RepeatedExtensions repeated = RepeatedExtensions::Refuse);
// The checks of read_extensions (repeats refused), with its errors, and nothing kept.
base::Result<void, der::DerError> check_extensions(der::Reader& r, bool allow_empty = false);

// A whole input that must be exactly one Name / SubjectPublicKeyInfo / Extensions.
base::Result<DistinguishedName, der::DerError> decode_name(base::ByteView der);
base::Result<SubjectPublicKeyInfo, der::DerError> decode_spki(base::ByteView der);

// ---- writers ----
void write_name(der::Writer& w, const DistinguishedName& name);
base::Result<base::Bytes, der::DerError> encode_distinguished_name(const DistinguishedName& name);

// The text of a string-typed attribute value, decoded by its type (UTF8String, PrintableString,
// IA5String, BMPString, TeletexString as Latin-1 ...). Content outside its type's character set,
// and values of non-string types, give their content bytes unchanged: a name is never dropped
// or disguised because of how it was encoded.
std::string attribute_value_text(const AnyValue& value);

// `CoreError::Decoding` / `CoreError::Encoding` of a codec error: its description followed by
// " at DER byte {offset}" when the position is known.
CoreError decoding_error_from_der(const der::DerError& e);
CoreError encoding_error_from_der(const der::DerError& e);

// Object identifiers the certificate layer writes and reads.
namespace oids {
using namespace der::literals;
// Name attributes.
inline constexpr der::Oid common_name = "2.5.4.3"_oid;
inline constexpr der::Oid serial_number = "2.5.4.5"_oid;
inline constexpr der::Oid country = "2.5.4.6"_oid;
inline constexpr der::Oid locality = "2.5.4.7"_oid;
inline constexpr der::Oid state = "2.5.4.8"_oid;
inline constexpr der::Oid organization = "2.5.4.10"_oid;
inline constexpr der::Oid organizational_unit = "2.5.4.11"_oid;
inline constexpr der::Oid domain_component = "0.9.2342.19200300.100.1.25"_oid;
inline constexpr der::Oid user_id = "0.9.2342.19200300.100.1.1"_oid;
inline constexpr der::Oid email_address = "1.2.840.113549.1.9.1"_oid;
// PKCS#9 request attributes.
inline constexpr der::Oid unstructured_name = "1.2.840.113549.1.9.2"_oid;
inline constexpr der::Oid challenge_password = "1.2.840.113549.1.9.7"_oid;
inline constexpr der::Oid unstructured_address = "1.2.840.113549.1.9.8"_oid;
inline constexpr der::Oid extension_request = "1.2.840.113549.1.9.14"_oid;
// Microsoft's attribute of the same syntax, sent by Windows clients and honoured by AD CS.
inline constexpr der::Oid ms_extension_request = "1.3.6.1.4.1.311.2.1.14"_oid;
// Certificate and CRL extensions.
inline constexpr der::Oid subject_key_identifier = "2.5.29.14"_oid;
inline constexpr der::Oid key_usage = "2.5.29.15"_oid;
inline constexpr der::Oid subject_alt_name = "2.5.29.17"_oid;
inline constexpr der::Oid issuer_alt_name = "2.5.29.18"_oid;
inline constexpr der::Oid basic_constraints = "2.5.29.19"_oid;
inline constexpr der::Oid crl_number = "2.5.29.20"_oid;
inline constexpr der::Oid crl_reason = "2.5.29.21"_oid;
inline constexpr der::Oid invalidity_date = "2.5.29.24"_oid;
inline constexpr der::Oid delta_crl_indicator = "2.5.29.27"_oid;
inline constexpr der::Oid issuing_distribution_point = "2.5.29.28"_oid;
inline constexpr der::Oid certificate_issuer = "2.5.29.29"_oid;
inline constexpr der::Oid name_constraints = "2.5.29.30"_oid;
inline constexpr der::Oid crl_distribution_points = "2.5.29.31"_oid;
inline constexpr der::Oid certificate_policies = "2.5.29.32"_oid;
inline constexpr der::Oid policy_mappings = "2.5.29.33"_oid;
inline constexpr der::Oid authority_key_identifier = "2.5.29.35"_oid;
inline constexpr der::Oid policy_constraints = "2.5.29.36"_oid;
inline constexpr der::Oid ext_key_usage = "2.5.29.37"_oid;
inline constexpr der::Oid freshest_crl = "2.5.29.46"_oid;
inline constexpr der::Oid inhibit_any_policy = "2.5.29.54"_oid;
inline constexpr der::Oid no_rev_avail = "2.5.29.56"_oid;
inline constexpr der::Oid authority_info_access = "1.3.6.1.5.5.7.1.1"_oid;
inline constexpr der::Oid subject_info_access = "1.3.6.1.5.5.7.1.11"_oid;
inline constexpr der::Oid ad_ocsp = "1.3.6.1.5.5.7.48.1"_oid;
inline constexpr der::Oid ad_ca_issuers = "1.3.6.1.5.5.7.48.2"_oid;
// The system's private arc.
inline constexpr der::Oid default_policy = "1.3.6.1.4.1.32473.1.1.0"_oid;
inline constexpr der::Oid issuer_metadata = "1.3.6.1.4.1.32473.1.2.4"_oid;
// Extended key usages.
inline constexpr der::Oid kp_server_auth = "1.3.6.1.5.5.7.3.1"_oid;
inline constexpr der::Oid kp_client_auth = "1.3.6.1.5.5.7.3.2"_oid;
inline constexpr der::Oid kp_code_signing = "1.3.6.1.5.5.7.3.3"_oid;
inline constexpr der::Oid kp_email_protection = "1.3.6.1.5.5.7.3.4"_oid;
inline constexpr der::Oid kp_ocsp_signing = "1.3.6.1.5.5.7.3.9"_oid;
// Public keys.
inline constexpr der::Oid rsa_encryption = "1.2.840.113549.1.1.1"_oid;
inline constexpr der::Oid ec_public_key = "1.2.840.10045.2.1"_oid;
inline constexpr der::Oid curve_p256 = "1.2.840.10045.3.1.7"_oid;
inline constexpr der::Oid curve_p384 = "1.3.132.0.34"_oid;
inline constexpr der::Oid curve_p521 = "1.3.132.0.35"_oid;
}  // namespace oids

}  // namespace drelm::core::cert
