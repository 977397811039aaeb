#pragma once
// The protocol fields SCEP carries as signed attributes of a CMS SignerInfo (RFC 8894), and how
// they are read and written. Attributes are read leniently: the first attribute of a type that
// has a value, the content octets of its first value whatever its tag. They are written
// strictly: exactly one value each, PrintableString text checked against its alphabet.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/cms/scep_error.hpp"
#include "core/der/oid.hpp"
#include "core/der/tag.hpp"

namespace drelm::core::cms {

namespace scep_oid {
using namespace der::literals;
inline constexpr der::Oid message_type = "2.16.840.1.113733.1.9.2"_oid;
inline constexpr der::Oid pki_status = "2.16.840.1.113733.1.9.3"_oid;
inline constexpr der::Oid fail_info = "2.16.840.1.113733.1.9.4"_oid;
inline constexpr der::Oid sender_nonce = "2.16.840.1.113733.1.9.5"_oid;
inline constexpr der::Oid recipient_nonce = "2.16.840.1.113733.1.9.6"_oid;
inline constexpr der::Oid transaction_id = "2.16.840.1.113733.1.9.7"_oid;
inline constexpr der::Oid content_type = "1.2.840.113549.1.9.3"_oid;
inline constexpr der::Oid message_digest = "1.2.840.113549.1.9.4"_oid;
inline constexpr der::Oid id_data = "1.2.840.113549.1.7.1"_oid;
inline constexpr der::Oid id_signed_data = "1.2.840.113549.1.7.2"_oid;
inline constexpr der::Oid id_enveloped_data = "1.2.840.113549.1.7.3"_oid;
inline constexpr der::Oid id_sha256 = "2.16.840.1.101.3.4.2.1"_oid;
inline constexpr der::Oid sha256_with_rsa = "1.2.840.113549.1.1.11"_oid;
}  // namespace scep_oid

// One decoded attribute value: its tag and content octets.
struct AttributeValue {
    der::Tag tag;
    base::Bytes contents;
    bool operator==(const AttributeValue&) const = default;
};

// { attrType, attrValues } as decoded, values in their order in the message.
struct CmsAttribute {
    der::Oid type;
    std::vector<AttributeValue> values;
    bool operator==(const CmsAttribute&) const = default;
};
// Signed attributes in the order they were decoded.
using AttributeList = std::vector<CmsAttribute>;

// The message types the server recognises, by their numbers.
enum class ScepMessageType { CertRep = 3, PKCSReq = 19, GetCert = 21, GetCRL = 22 };
// "3", "19", "21", "22".
std::string_view message_type_text(ScepMessageType type);
// Exact text comparison: "3", "19", "21" and "22" only (no spaces, no leading zeros).
std::optional<ScepMessageType> parse_message_type(std::string_view text);

enum class PkiStatus { Success, Failure, Pending };
// "0", "2", "3".
std::string_view pki_status_text(PkiStatus status);
std::optional<PkiStatus> parse_pki_status(std::string_view text);

enum class FailInfo { BadAlg = 0, BadMessageCheck = 1, BadRequest = 2, BadTime = 3, BadCertId = 4 };
// "0" to "4".
std::string_view fail_info_code(FailInfo info);
// "badAlg", "badMessageCheck", "badRequest", "badTime", "badCertId".
std::string_view fail_info_name(FailInfo info);

// The content octets of the first value of the first attribute of `type` that has a value, as
// UTF-8 text with every ill-formed sequence replaced by U+FFFD; none when there is none.
std::optional<std::string> get_string_attribute(const AttributeList& attributes, const der::Oid& type);
// The same search, as protocol text: the value only when it is a PrintableString or a
// UTF8String (decoded as get_string_attribute does); none when its first value has another type.
// A reply's pkiStatus and failInfo are read so: a value of another type is not the field.
std::optional<std::string> get_text_attribute(const AttributeList& attributes, const der::Oid& type);
// The same search for senderNonce; the content octets of whatever length.
std::optional<base::Bytes> get_sender_nonce(const AttributeList& attributes);

// The DER of Attribute { type, SET { PrintableString text } }. A byte outside the PrintableString
// alphabet is InvalidCms "invalid PrintableString: {DER fault}".
base::Result<base::Bytes, ScepError> printable_string_attribute(const der::Oid& type, std::string_view text);
// The DER of Attribute { type, SET { OCTET STRING bytes } }. A value too long for a DER length
// is InvalidCms "OctetString: {DER fault}".
base::Result<base::Bytes, ScepError> octet_string_attribute(const der::Oid& type, base::ByteView bytes);
// The DER of Attribute { type, SET { OBJECT IDENTIFIER value } }.
base::Result<base::Bytes, ScepError> oid_attribute(const der::Oid& type, const der::Oid& value);

}  // namespace drelm::core::cms
