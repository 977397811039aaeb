#pragma once
// The subject (or issuer) distinguished name of the certificates and requests the system makes,
// as a small record of the attributes it uses, with fixed length limits.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "core/algo/core_error.hpp"
#include "core/cert/x509_types.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cert {

using algo::CoreError;

struct SubjectName {
    // Upper bounds, in characters (Unicode code points).
    static constexpr std::size_t kMaxCommonName = 64;
    static constexpr std::size_t kMaxAttribute = 128;

    std::vector<std::string> domain_components;     // DC, written first, in list order
    std::vector<std::string> organizational_units;  // OU, in list order
    std::string common_name;                        // CN; empty means no CN attribute
    std::optional<std::string> country;             // C: two upper-case ASCII letters
    std::optional<std::string> state;               // ST
    std::optional<std::string> locality;            // L
    std::optional<std::string> organization;        // O
    std::optional<std::string> serial_number;       // serialNumber (2.5.4.5)
    std::optional<std::string> email;               // emailAddress (PKCS#9)
    std::optional<std::string> user_id;             // UID (RFC 4519)

    SubjectName() = default;
    // A name holding only this common name.
    explicit SubjectName(std::string common_name) : common_name(std::move(common_name)) {}
    static SubjectName with_common_name(std::string common_name) {
        return SubjectName(std::move(common_name));
    }

    // Builders: each returns the name with one attribute set or appended.
    SubjectName with_organization(std::string value) const&;
    SubjectName with_organization(std::string value) &&;
    SubjectName add_organizational_unit(std::string value) const&;
    SubjectName add_organizational_unit(std::string value) &&;
    SubjectName add_domain_component(std::string value) const&;
    SubjectName add_domain_component(std::string value) &&;

    // True when no attribute at all is set: the encoded Name is then an empty sequence.
    bool empty() const;

    // Checks the limits: common name at most 64 characters, country exactly two upper-case
    // ASCII letters, every other attribute (each DC and OU entry included) at most 128
    // characters, e-mail address syntax, and valid UTF-8 throughout. Failures are
    // `CoreError::InvalidName`.
    base::Result<void, CoreError> validate() const;
    // The name itself when it passes `validate`, else the error.
    static base::Result<SubjectName, CoreError> validated(SubjectName name);

    // Reads the attributes this record knows out of a DER X.509 Name. Attributes of other types
    // are ignored; of repeated single-valued attributes the first wins. A name without a common
    // name fails with `CoreError::InvalidName` "No CN in subject".
    static base::Result<SubjectName, CoreError> from_x509_name(base::ByteView name_der);

    // "CN=..., O=..." style text of the set attributes, most specific first, for display.
    std::string to_display_string() const;

    bool operator==(const SubjectName&) const = default;
};

// The X.509 Name of a subject: one attribute per RDN, in the order DC (each), C, ST, L, O,
// OU (each), CN, serialNumber, emailAddress, UID; unset attributes are left out, so an empty
// record gives an empty Name. C and serialNumber are PrintableString, DC and emailAddress
// IA5String, the rest UTF8String. Failures (text outside a type's character set, invalid
// UTF-8) are `CoreError::Encoding`.
base::Result<base::Bytes, CoreError> encode_name(const SubjectName& name);
void write_subject_name(der::Writer& w, const SubjectName& name);
// That Name in decoded form, as decode_name reads back what encode_name wrote (for a name that
// encodes: every value is the text of its string type as it stands).
DistinguishedName written_distinguished_name(const SubjectName& name);

// The attributes of a decoded Name that the record knows, the first value of each
// single-valued attribute winning; never fails (a name without CN gives an empty common name).
SubjectName subject_name_from_rdns(const DistinguishedName& name);

// Number of Unicode code points of valid UTF-8 text; nullopt when the text is not valid UTF-8.
using base::utf8_length;

}  // namespace drelm::core::cert
