/*
 * Turns lists of alternative names into a DER GeneralNames SEQUENCE and back, and converts IP
 * addresses between text and octets. Encoding goes through the lists kind by kind and leaves any
 * fault in the writer, where finish() reports it. Decoding checks each name in full, but only DNS
 * names, IP addresses, e-mail addresses and URIs are kept; the other forms are validated and
 * dropped. Decoding and encoding again can therefore lose names and change their order. Both
 * directions apply dns_name_fault, so a DNS name that cannot be written is not accepted on reading
 * either.
 */
#include "core/cert/subject_alt_names.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "core/cert/x509_types.hpp"
#include "core/der/charset.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::cert {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
    return IpAddress(base::Bytes(octets.begin(), octets.end()));
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> octets) {
    return IpAddress(base::Bytes(octets.begin(), octets.end()));
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton wants a terminated string; an embedded NUL would cut the text short.
    if (text.find('\0') != std::string_view::npos || text.size() > 64) return std::nullopt;
    const std::string z(text);
    std::array<std::uint8_t, 4> four{};
    // Fifteen characters are the longest dotted form, four groups of three digits and three dots;
    // longer text goes straight to the IPv6 reading. An IPv6 text with an IPv4 tail stays a
    // 16-octet address.
    if (text.size() <= 15 && inet_pton(AF_INET, z.c_str(), four.data()) == 1) return v4(four);
    std::array<std::uint8_t, 16> sixteen{};
    if (inet_pton(AF_INET6, z.c_str(), sixteen.data()) == 1) return v6(sixteen);
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_octets(base::ByteView octets) {
    // These are the lengths of a plain address; the address with a mask that name constraints use,
    // 8 or 32 octets, is refused.
    if (octets.size() != 4 && octets.size() != 16) return std::nullopt;
    return IpAddress(base::Bytes(octets.begin(), octets.end()));
}

std::string IpAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop reads 4 or 16 octets as the family says, so the length rule kept by v4, v6 and
    // from_octets matters here. The buffer takes the longer IPv6 text with its terminator.
    inet_ntop(is_v4() ? AF_INET : AF_INET6, octets_.data(), text, sizeof text);
    return text;
}

// On a named object the call leaves the object alone and returns an enlarged copy; on a temporary
// the next overload extends the list in place, so a chain of calls does not copy the lists again.
SubjectAltNames SubjectAltNames::add_dns_name(std::string name) const& {
    SubjectAltNames copy = *this;
    return std::move(copy).add_dns_name(std::move(name));
}
SubjectAltNames SubjectAltNames::add_dns_name(std::string name) && {
    // The name is not checked here; write_ia5_name refuses a bad one when the list is encoded.
    dns_names.push_back(std::move(name));
    return std::move(*this);
}
SubjectAltNames SubjectAltNames::add_ip_address(IpAddress address) const& {
    SubjectAltNames copy = *this;
    return std::move(copy).add_ip_address(std::move(address));
}
SubjectAltNames SubjectAltNames::add_ip_address(IpAddress address) && {
    ip_addresses.push_back(std::move(address));
    return std::move(*this);
}

}  // namespace drelm::core::cert

namespace drelm::core::cert {

namespace {

using namespace general_name_form;

bool is_ia5(base::ByteView bytes) {
    for (auto b : bytes)
        if (b >= 0x80) return false;
    return true;
}

void write_ia5_name(der::Writer& w, std::uint32_t kind, std::string_view text) {
    // This test comes before the DNS rules, so a dNSName holding byte 0xC3 is reported as an
    // invalid IA5String value, not as dNSName outside ASCII. Nothing is written for a refused
    // name; the writer holds the fault until finish().
    if (!is_ia5(base::as_bytes(text))) {
        w.fail(der::DerError(der::DerError::Kind::InvalidValue, std::nullopt,
                             "invalid IA5String value in GeneralName [" + std::to_string(kind) + "]"));
        return;
    }
    if (kind == kDnsName) {
        if (auto fault = dns_name_fault(text)) {
            w.fail(der::DerError(der::DerError::Kind::InvalidValue, std::nullopt,
                                 std::string(*fault) + " in GeneralName [2]"));
            return;
        }
    }
    w.implicit(kind, base::as_bytes(text));
}

}  // namespace

std::optional<std::string_view> dns_name_fault(std::string_view name) {
    if (name.empty()) return "empty dNSName";
    for (char c : name) {
        // char may be signed: without the cast, byte 0xC3 would be negative, pass the first test
        // and be reported as a control character by the second.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return "dNSName outside ASCII";
        if (u <= 0x20 || u == 0x7F) return "dNSName with a blank or a control character";
    }
    // The rule is about dots alone: a..b fails, and so does a name with a closing dot. Letters are
    // not restricted here, so a wildcard such as *.example passes.
    if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
        return "dNSName with an empty label";
    return std::nullopt;
}

// Names go out by kind, then in the order they were added. Four empty lists give an empty
// SEQUENCE, not a fault.
void write_general_names(der::Writer& w, const SubjectAltNames& names) {
    w.sequence([&] {
        for (const auto& dns : names.dns_names) write_ia5_name(w, kDnsName, dns);
        for (const auto& ip : names.ip_addresses) w.implicit(kIpAddress, ip.octets());
        for (const auto& mail : names.email_addresses) write_ia5_name(w, kRfc822Name, mail);
        for (const auto& uri : names.uris) write_ia5_name(w, kUri, uri);
    });
}

base::Result<base::Bytes, der::DerError> encode_general_names(const SubjectAltNames& names) {
    der::Writer w;
    write_general_names(w, names);
    return std::move(w).finish();
}

namespace {

using der::DerError;
using der::Reader;
using der::Tag;

DerError malformed(const der::Element& e) {
    return DerError(DerError::Kind::Malformed, e.offset, "malformed ASN.1 DER value for " + e.tag.name());
}

// The one element a [n] EXPLICIT wrapper holds.
base::Result<der::Element, DerError> only_element(const der::Element& wrapper) {
    Reader inner = wrapper.reader();
    // Emptiness is tested first so that the fault names the wrapper itself; expect_end then
    // refuses a second element.
    if (inner.empty()) return base::Err(malformed(wrapper));
    auto e = DRELM_TRY(inner.read_element());
    DRELM_TRY_VOID(inner.expect_end());
    return e;
}

// The contents of an IMPLICIT-tagged primitive string of a single-byte character set.
base::Result<void, DerError> check_implicit_text(const der::Element& e, Tag string_tag) {
    if (e.tag.constructed) return base::Err(malformed(e));
    // bad counts from the start of the contents: with contents at offset 12 and the numeric string
    // 1A, the A has index 1 and the fault is placed at 13.
    const std::size_t bad = der::first_outside_charset(string_tag, e.contents());
    if (bad != der::no_fault)
        return base::Err(DerError(DerError::Kind::Malformed, e.contents_offset() + bad,
                                  "malformed ASN.1 DER value for " + e.tag.name()));
    return {};
}

// A string of one of the listed types, well-formed for its type.
base::Result<void, DerError> check_string_of(const der::Element& e, std::initializer_list<Tag> allowed) {
    if (std::find(allowed.begin(), allowed.end(), e.tag) == allowed.end())
        return base::Err(DerError(DerError::Kind::UnexpectedTag, e.offset, "unexpected ASN.1 DER tag: got " + e.tag.name()));
    // The decoded text is dropped; the call is there for its check of the characters.
    DRELM_TRY(der::decode_string(e));
    return {};
}

// DirectoryString: teletexString, printableString, universalString, utf8String, bmpString.
base::Result<void, DerError> check_directory_string(const der::Element& e) {
    return check_string_of(e, {der::tag::teletex_string, der::tag::printable_string, der::tag::universal_string,
                               der::tag::utf8_string, der::tag::bmp_string});
}

// otherName: [0] IMPLICIT SEQUENCE { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY }.
base::Result<void, DerError> check_other_name(const der::Element& e) {
    Reader r = e.reader();
    DRELM_TRY(r.read_oid());
    auto value = DRELM_TRY(only_element(DRELM_TRY(r.read(Tag::context(0, true)))));
    // The value may be of any type, so only its DER form can be checked.
    DRELM_TRY_VOID(der::validate_element(value));
    return r.expect_end();
}

// x400Address: [3] IMPLICIT ORAddress (X.411 as RFC 5280's appendix A gives it):
//   SEQUENCE { built-in-standard-attributes, built-in-domain-defined-attributes OPTIONAL,
//              extension-attributes OPTIONAL }
base::Result<void, DerError> check_x400_address(const der::Element& e) {
    using namespace der::tag;
    Reader address = e.reader();
    // BuiltInStandardAttributes: each component optional, in this order.
    Reader standard = DRELM_TRY(address.read_sequence());
    // Both are CHOICE types, so the tag wraps a complete string element, unlike the implicit
    // strings below, whose characters sit directly under the tag.
    for (std::uint32_t n : {1u, 2u}) {  // country-name, administration-domain-name
        if (auto choice = DRELM_TRY(standard.read_optional(Tag::application(n, true))))
            DRELM_TRY_VOID(check_string_of(DRELM_TRY(only_element(*choice)), {numeric_string, printable_string}));
    }
    if (auto network = DRELM_TRY(standard.read_optional(Tag::context(0, false))))
        DRELM_TRY_VOID(check_implicit_text(*network, numeric_string));
    if (auto terminal = DRELM_TRY(standard.read_optional(Tag::context(1, false))))
        DRELM_TRY_VOID(check_implicit_text(*terminal, printable_string));
    if (auto domain = DRELM_TRY(standard.read_optional(Tag::context(2, true))))
        DRELM_TRY_VOID(check_string_of(DRELM_TRY(only_element(*domain)), {numeric_string, printable_string}));
    if (auto organization = DRELM_TRY(standard.read_optional(Tag::context(3, false))))
        DRELM_TRY_VOID(check_implicit_text(*organization, printable_string));
    if (auto user = DRELM_TRY(standard.read_optional(Tag::context(4, false))))
        DRELM_TRY_VOID(check_implicit_text(*user, numeric_string));
    if (auto personal = DRELM_TRY(standard.read_optional(Tag::context(5, true)))) {
        // PersonalName: SET { surname [0], given-name [1] OPTIONAL, initials [2] OPTIONAL,
        // generation-qualifier [3] OPTIONAL }, in tag order.
        Reader parts = personal->reader();
        // read instead of read_optional makes the surname the one compulsory part.
        DRELM_TRY_VOID(check_implicit_text(DRELM_TRY(parts.read(Tag::context(0, false))), printable_string));
        for (std::uint32_t n : {1u, 2u, 3u})
            if (auto part = DRELM_TRY(parts.read_optional(Tag::context(n, false))))
                DRELM_TRY_VOID(check_implicit_text(*part, printable_string));
        DRELM_TRY_VOID(parts.expect_end());
    }
    if (auto units = DRELM_TRY(standard.read_optional(Tag::context(6, true)))) {
        Reader list = units->reader();  // SEQUENCE SIZE (1..4) OF PrintableString
        if (list.empty()) return base::Err(malformed(*units));
        while (!list.empty()) DRELM_TRY(list.read_string(printable_string));
    }
    // The components are tried once each in their fixed order, so one that is out of order or
    // unknown is left unread and refused here.
    DRELM_TRY_VOID(standard.expect_end());
    // BuiltInDomainDefinedAttributes: SEQUENCE OF SEQUENCE { type, value PrintableString }.
    if (auto defined = DRELM_TRY(address.read_optional(sequence))) {
        Reader list = defined->reader();
        if (list.empty()) return base::Err(malformed(*defined));
        while (!list.empty()) {
            Reader pair = DRELM_TRY(list.read_sequence());
            DRELM_TRY(pair.read_string(printable_string));
            DRELM_TRY(pair.read_string(printable_string));
            DRELM_TRY_VOID(pair.expect_end());
        }
    }
    // ExtensionAttributes: SET OF SEQUENCE { type [0] IMPLICIT INTEGER, value [1] EXPLICIT ANY }.
    if (address.peek_is(set)) {
        auto members = DRELM_TRY(address.read_set_of(der::SetOrder::Strict));
        if (members.empty()) return base::Err(malformed(e));
        for (const auto& member : members) {
            // The member's own offset is passed on so that faults inside it are placed in the
            // whole input and not counted from zero.
            Reader attribute = DRELM_TRY(Reader(member.encoding, member.offset).read_sequence());
            // The implicit tag replaces INTEGER's own, so the contents are decoded directly.
            DRELM_TRY(der::decode_integer_contents(DRELM_TRY(attribute.read(Tag::context(0, false)))));
            DRELM_TRY_VOID(der::validate_element(DRELM_TRY(only_element(DRELM_TRY(attribute.read(Tag::context(1, true)))))));
            DRELM_TRY_VOID(attribute.expect_end());
        }
    }
    return address.expect_end();
}

// directoryName: [4] EXPLICIT Name, read as a requested subject is, and naming something.
base::Result<void, DerError> check_directory_name(const der::Element& e) {
    Reader r = e.reader();
    auto name = DRELM_TRY(read_name(r, NameReading::Requested));
    // An empty Name is 30 00, two bytes, so it gets past the empty-contents test in
    // read_general_name and needs a test of its own.
    if (name.empty()) return base::Err(malformed(e));
    return r.expect_end();
}

// ediPartyName: [5] IMPLICIT SEQUENCE { nameAssigner [0] DirectoryString OPTIONAL,
// partyName [1] DirectoryString } (the tags are explicit: DirectoryString is a CHOICE).
base::Result<void, DerError> check_edi_party_name(const der::Element& e) {
    Reader r = e.reader();
    if (auto assigner = DRELM_TRY(r.read_optional(Tag::context(0, true))))
        DRELM_TRY_VOID(check_directory_string(DRELM_TRY(only_element(*assigner))));
    DRELM_TRY_VOID(check_directory_string(DRELM_TRY(only_element(DRELM_TRY(r.read(Tag::context(1, true)))))));
    return r.expect_end();
}

// One GeneralName, decoded in full; the forms the lists hold are added to `out`.
base::Result<void, DerError> read_general_name(const der::Element& e, SubjectAltNames& out) {
    // With numbers above registeredID refused and the five primitive forms returning from the
    // first switch, only 0, 3, 4 and 5 reach the second, so its default stands for ediPartyName
    // alone.
    if (e.tag.tag_class != der::TagClass::ContextSpecific || e.tag.number > kRegisteredId)
        return base::Err(DerError(DerError::Kind::UnexpectedTag, e.offset, "unexpected ASN.1 DER tag: got " + e.tag.name()));
    const auto c = e.contents();
    switch (e.tag.number) {
        case kRfc822Name:
        case kDnsName:
        case kUri: {
            if (e.tag.constructed || !is_ia5(c)) return base::Err(malformed(e));
            std::string text(base::as_text(c));
            if (e.tag.number == kDnsName) {
                if (auto fault = dns_name_fault(text))
                    return base::Err(DerError(DerError::Kind::Malformed, e.offset, std::string(*fault)));
                out.dns_names.push_back(std::move(text));
            } else if (e.tag.number == kRfc822Name) {
                out.email_addresses.push_back(std::move(text));
            } else {
                out.uris.push_back(std::move(text));
            }
            return {};
        }
        case kIpAddress: {
            auto ip = e.tag.constructed ? std::nullopt : IpAddress::from_octets(c);
            if (!ip) return base::Err(malformed(e));
            out.ip_addresses.push_back(*ip);
            return {};
        }
        case kRegisteredId:
            if (e.tag.constructed) return base::Err(malformed(e));
            // The identifier is parsed only as a check; nothing is added to out.
            DRELM_TRY(der::Oid::from_contents(c, e.contents_offset()));
            return {};
    }
    // The constructed forms: none is empty.
    if (!e.tag.constructed || c.empty()) return base::Err(malformed(e));
    // These forms leave no trace in out, so a caller cannot tell from the lists that they were
    // there.
    switch (e.tag.number) {
        case kOtherName: return check_other_name(e);
        case kX400Address: return check_x400_address(e);
        case kDirectoryName: return check_directory_name(e);
        default: return check_edi_party_name(e);
    }
}

}  // namespace

// base_offset is where value starts in the enclosing input, so faults carry positions in that
// input. An empty SEQUENCE gives four empty lists, and a fault in one name refuses them all.
base::Result<SubjectAltNames, der::DerError> decode_general_names(base::ByteView value,
                                                                 std::size_t base_offset) {
    Reader top(value, base_offset);
    auto seq = DRELM_TRY(top.read_sequence());
    DRELM_TRY_VOID(top.expect_end());
    SubjectAltNames out;
    while (!seq.empty()) DRELM_TRY_VOID(read_general_name(DRELM_TRY(seq.read_element()), out));
    return out;
}

}  // namespace drelm::core::cert
