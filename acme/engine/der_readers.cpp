/*
 * Reads serial numbers, public keys and subject alternative names out of DER certificates and
 * requests, and compares keys and names with the ACME data they must agree with. The strict core
 * decoder runs first, and the small readers here work on the parts it yields; only the serial path
 * looks at raw octets, to word an error after decoding has failed. Name checks share one route:
 * pick the subjectAltName extensions, split each into tagged entries, then judge or collect the
 * entries by form. Key checks branch on the JWK's type and end in a comparison of octets.
 */
#include "acme/engine/der_readers.hpp"

#include <algorithm>
#include <string_view>

#include "acme/engine/jws_request.hpp"
#include "acme/engine/unicode_text.hpp"
#include "base/encoding.hpp"
#include "core/cert/subject_alt_names.hpp"
#include "core/cert/x509_types.hpp"
#include "core/der/reader.hpp"

namespace drelm::acme::engine {

namespace {

using core::cert::Certificate;
using core::cert::Extension;
using core::cert::IpAddress;
using core::der::Reader;
using core::der::TagClass;

using namespace core::cert::general_name_form;

// One name, with the context tag number as its form. The contents are a view and not a copy, so
// the extension's octets must outlive the entry.
struct GeneralNameEntry {
    std::uint32_t form;
    base::ByteView contents;
};

// The entries of a GeneralNames value that the strict decoder has already accepted; a value that
// still does not read gives the entries up to the fault.
std::vector<GeneralNameEntry> general_name_entries(base::ByteView value) {
    std::vector<GeneralNameEntry> entries;
    Reader outer(value);
    auto names = outer.read_sequence();
    if (!names) return entries;
    while (!names->empty()) {
        auto element = names->read_element();
        // An unreadable element or one of another tag class ends the walk. What was collected
        // before it is still returned, so callers get no sign that the list was cut short.
        if (!element || element->tag.tag_class != TagClass::ContextSpecific) break;
        entries.push_back({element->tag.number, element->contents()});
    }
    return entries;
}

std::string_view as_text(base::ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_subject_alt_name(const Extension& extension) {
    return extension.oid == core::cert::oids::subject_alt_name;
}

// Where the element whose tag stands at `pos` has its contents, by the length octet alone.
std::optional<std::size_t> contents_start(base::ByteView d, std::size_t pos) {
    if (pos + 1 >= d.size()) return std::nullopt;
    const std::uint8_t length = d[pos + 1];
    // A length octet below 0x80 is the length itself, and contents follow at pos + 2. From 0x80
    // up, its low seven bits count the further length octets: 0x82 means two more, so contents
    // start at pos + 4.
    const std::size_t start = pos + 2 + (length >= 0x80 ? (length & 0x7f) : 0);
    // A start equal to the size is let through, as for an empty element at the end, so callers
    // must compare with the size before reading there.
    if (start > d.size()) return std::nullopt;
    return start;
}

// The serial reader's own texts for faults visible in the certificate's outline.
std::optional<std::string> serial_outline_fault(base::ByteView d) {
    // This must come first, as the next line reads d[0] without a check of its own.
    if (d.size() < 10) return "Certificate too short";
    if (d[0] != 0x30) return "Not a SEQUENCE";
    auto pos = contents_start(d, 0);
    if (!pos || *pos >= d.size() || d[*pos] != 0x30) return "TBSCertificate not a SEQUENCE";
    pos = contents_start(d, *pos);
    if (!pos || *pos >= d.size()) return "Serial truncated";
    // The optional version field stands before the serial under tag 0xA0. For the usual A0 03 02
    // 01 02 at offset 8, the step is 2 + 3, which puts the serial's tag at offset 13. Without the
    // field, pos already stands on the serial.
    if (d[*pos] == 0xA0) {
        if (*pos + 1 >= d.size()) return "Serial truncated";
        *pos += 2 + d[*pos + 1];
    }
    if (*pos >= d.size()) return "Serial truncated";
    if (d[*pos] != 0x02) return "Serial not an INTEGER";
    if (*pos + 1 >= d.size() || *pos + 2 + d[*pos + 1] > d.size()) return "Serial truncated";
    // No value means that the outline shows no fault, and the caller then reports the decoder's
    // own error.
    return std::nullopt;
}

base::Result<base::Bytes, AcmeError> jwk_member(const std::optional<std::string>& member, const char* fault) {
    // The member is dereferenced unchecked, so callers must first make sure that it is present.
    // The decoder's own message is replaced by the given fault.
    auto decoded = b64url_decode_described(*member);
    if (!decoded) return base::Err(AcmeError::invalid_jws(fault));
    return std::move(decoded).value();
}

AcmeError mismatch() { return AcmeError::unauthorized("JWK does not match certificate public key"); }

base::Result<void, AcmeError> check_ec_key(const state::Jwk& jwk, base::ByteView point) {
    if (point.empty()) return base::Err(AcmeError::invalid_csr("Cannot parse EC key: BIT STRING too short"));
    if (!jwk.x || !jwk.y) return base::Err(AcmeError::invalid_jws("EC JWK missing x or y coordinate"));
    const auto x = DRELM_TRY(jwk_member(jwk.x, "Invalid x coordinate encoding"));
    const auto y = DRELM_TRY(jwk_member(jwk.y, "Invalid y coordinate encoding"));
    // 0x04 marks an uncompressed point, and three octets are the least that leave one for each
    // coordinate.
    if (point.size() < 3 || point[0] != 0x04)
        return base::Err(AcmeError::invalid_csr("Certificate has compressed EC point"));
    // A P-256 point has 65 octets, so k is 32: x takes octets 1 to 32 and y takes 33 to 64.
    const std::size_t k = (point.size() - 1) / 2;
    const auto px = point.subspan(1, k);
    const auto py = point.subspan(1 + k);
    // Lengths count too, so a JWK coordinate whose leading zero octets were dropped does not
    // match.
    if (!std::ranges::equal(x, px) || !std::ranges::equal(y, py)) return base::Err(mismatch());
    return {};
}

// One INTEGER of an RSAPublicKey, without the single 00 octet that keeps it positive.
base::Result<base::ByteView, AcmeError> rsa_integer(Reader& r, const char* fault) {
    auto value = r.read_integer_bytes();
    if (!value) return base::Err(AcmeError::invalid_csr(std::string("Cannot parse RSA key: ") + fault));
    base::ByteView bytes = *value;
    // DER puts 00 before a modulus whose top bit is set, while a JWK carries the bare magnitude,
    // so 00 C1 ... becomes C1 .... The size test keeps a lone 00, the value zero, from turning
    // into nothing.
    if (bytes.size() >= 2 && bytes[0] == 0x00) bytes = bytes.subspan(1);
    return bytes;
}

base::Result<void, AcmeError> check_rsa_key(const state::Jwk& jwk, base::ByteView key) {
    Reader outer(key);
    auto sequence = outer.read_sequence();
    // Octets left over after the sequence are refused as well as a value that is no sequence.
    if (!sequence || !outer.empty())
        return base::Err(AcmeError::invalid_csr("Cannot parse RSA key: RSAPublicKey not a SEQUENCE"));
    const auto modulus = DRELM_TRY(rsa_integer(*sequence, "Modulus not INTEGER"));
    const auto exponent = DRELM_TRY(rsa_integer(*sequence, "Exponent not INTEGER"));
    // Comes after the certificate's integers are read, so when both sides are bad the
    // certificate's fault is the one reported.
    if (!jwk.n || !jwk.e) return base::Err(AcmeError::invalid_jws("RSA JWK missing n or e parameter"));
    const auto n = DRELM_TRY(jwk_member(jwk.n, "Invalid modulus encoding"));
    const auto e = DRELM_TRY(jwk_member(jwk.e, "Invalid exponent encoding"));
    if (!std::ranges::equal(n, modulus) || !std::ranges::equal(e, exponent)) return base::Err(mismatch());
    return {};
}

bool matches_dns(std::string_view name, const std::vector<state::Identifier>& identifiers) {
    // Both sides are lowered, so Shop.Example matches an identifier shop.example. A wildcard gets
    // no special meaning: *.example matches only the identifier *.example.
    const std::string lowered = lower_case_unicode(name);
    return std::ranges::any_of(identifiers, [&](const state::Identifier& id) {
        return id.type == "dns" && lower_case_unicode(id.value) == lowered;
    });
}

// Compares text, not address octets, so an identifier must be spelled just as
// IpAddress::to_string() writes the address.
bool matches_ip(std::string_view text, const std::vector<state::Identifier>& identifiers) {
    return std::ranges::any_of(identifiers,
                               [&](const state::Identifier& id) { return id.type == "ip" && id.value == text; });
}

// The entry as text when it is outside the identifiers.
std::optional<std::string> entry_outside(const GeneralNameEntry& entry,
                                         const std::vector<state::Identifier>& identifiers) {
    // Only DNS names and IP addresses can be inside the identifiers. Every other form is outside
    // by its kind alone and is returned as a label for the error text.
    switch (entry.form) {
        case kDnsName: {
            const std::string name(as_text(entry.contents));
            if (matches_dns(name, identifiers)) return std::nullopt;
            return name;
        }
        case kIpAddress: {
            auto address = IpAddress::from_octets(entry.contents);
            // Octets that make no address cannot match anything, so they are reported in hex.
            if (!address) return "iPAddress " + base::hex_encode(entry.contents);
            const std::string text = address->to_string();
            if (matches_ip(text, identifiers)) return std::nullopt;
            return text;
        }
        case kRfc822Name: return "email:" + std::string(as_text(entry.contents));
        case kUri: return "uri:" + std::string(as_text(entry.contents));
        case kOtherName: return std::string("otherName");
        case kX400Address: return std::string("x400Address");
        case kDirectoryName: return std::string("directoryName");
        case kEdiPartyName: return std::string("ediPartyName");
        case kRegisteredId: return std::string("registeredID");
        // Reached by tag numbers beyond the standard forms; number 9 gives "GeneralName [9]".
        default: return "GeneralName [" + std::to_string(entry.form) + "]";
    }
}

}  // namespace

base::Result<std::string, std::string> certificate_serial_hex(base::ByteView certificate_der) {
    auto certificate = core::cert::decode_certificate_der(certificate_der, core::cert::RepeatedExtensions::Keep);
    if (!certificate) {
        // The outline is consulted only after decoding has failed, and its text wins over the
        // decoder's. An input of five octets thus gives "Certificate too short".
        if (auto fault = serial_outline_fault(certificate_der)) return base::Err(std::move(*fault));
        return base::Err(certificate.error().to_string());
    }
    return base::hex_encode(certificate->serial);
}

// The error kind tells which side is at fault: invalid_csr for the certificate's key, invalid_jws
// for the JWK, and unauthorized when both read well but differ.
base::Result<void, AcmeError> check_jwk_matches_certificate(const state::Jwk& jwk, base::ByteView certificate_der) {
    auto certificate = core::cert::decode_certificate_der(certificate_der, core::cert::RepeatedExtensions::Keep);
    if (!certificate)
        return base::Err(AcmeError::invalid_csr("Cannot extract public key: " + certificate.error().to_string()));
    const base::ByteView key = certificate->public_key_info.subject_public_key.bytes;
    // The JWK's type picks the check, and the certificate's algorithm is not consulted. An RSA JWK
    // against an EC certificate fails because a point starting with 04 is no SEQUENCE.
    if (jwk.kty == "EC") return check_ec_key(jwk, key);
    if (jwk.kty == "RSA") return check_rsa_key(jwk, key);
    return base::Err(AcmeError::invalid_jws("Unsupported key type: " + jwk.kty));
}

std::vector<std::string> san_names_from_request(const core::cert::CertificationRequest& request) {
    std::vector<std::string> names;
    for (const Extension& extension : request.requested_extensions()) {
        if (!is_subject_alt_name(extension)) continue;
        for (const auto& entry : general_name_entries(extension.value)) {
            if (entry.form == kDnsName) {
                names.emplace_back(as_text(entry.contents));
            } else if (entry.form == kIpAddress && entry.contents.size() == 4) {
                // Four octets always form an IPv4 address, which is why the result is dereferenced
                // without a test. Addresses of other lengths, IPv6 included, are not listed.
                names.push_back(IpAddress::from_octets(entry.contents)->to_string());
            }
        }
    }
    return names;
}

std::vector<std::string> san_names_from_der(base::ByteView csr_der) {
    auto request = core::cert::CertificationRequest::from_der(csr_der);
    // An unreadable request gives the same empty list as one without names, so callers cannot tell
    // the two apart here.
    if (!request) return {};
    return san_names_from_request(*request);
}

std::vector<std::string> san_dns_names_from_certificate(const Certificate& certificate) {
    std::vector<std::string> names;
    for (const Extension& extension : certificate.extensions) {
        if (!is_subject_alt_name(extension)) continue;
        for (const auto& entry : general_name_entries(extension.value))
            if (entry.form == kDnsName) names.emplace_back(as_text(entry.contents));
    }
    return names;
}

// Returns the first name that no identifier covers, or no value when all are covered. Extensions
// are searched before the subject, so an outside alternative name is reported ahead of an outside
// common name.
std::optional<std::string> first_name_outside(const std::vector<Extension>& extensions,
                                              const core::cert::DistinguishedName& subject,
                                              const std::vector<state::Identifier>& identifiers) {
    for (const Extension& extension : extensions) {
        if (!is_subject_alt_name(extension)) continue;
        for (const auto& entry : general_name_entries(extension.value))
            if (auto outside = entry_outside(entry, identifiers)) return outside;
    }
    const std::string common_name = core::cert::subject_common_name(subject);
    if (!common_name.empty() && !matches_dns(common_name, identifiers) && !matches_ip(common_name, identifiers))
        return common_name;
    return std::nullopt;
}

}  // namespace drelm::acme::engine
