#include "core/cert/subject_alt_names.hpp"

#include <arpa/inet.h>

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
    if (text.size() <= 15 && inet_pton(AF_INET, z.c_str(), four.data()) == 1) return v4(four);
    std::array<std::uint8_t, 16> sixteen{};
    if (inet_pton(AF_INET6, z.c_str(), sixteen.data()) == 1) return v6(sixteen);
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_octets(base::ByteView octets) {
    if (octets.size() != 4 && octets.size() != 16) return std::nullopt;
    return IpAddress(base::Bytes(octets.begin(), octets.end()));
}

std::string IpAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v4() ? AF_INET : AF_INET6, octets_.data(), text, sizeof text);
    return text;
}

SubjectAltNames SubjectAltNames::add_dns_name(std::string name) const& {
    SubjectAltNames copy = *this;
    return std::move(copy).add_dns_name(std::move(name));
}
SubjectAltNames SubjectAltNames::add_dns_name(std::string name) && {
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

constexpr std::uint32_t kRfc822Name = 1;
constexpr std::uint32_t kDnsName = 2;
constexpr std::uint32_t kUri = 6;
constexpr std::uint32_t kIpAddress = 7;

bool is_ia5(base::ByteView bytes) {
    for (auto b : bytes)
        if (b >= 0x80) return false;
    return true;
}

void write_ia5_name(der::Writer& w, std::uint32_t kind, std::string_view text) {
    if (!is_ia5(base::as_bytes(text))) {
        w.fail(der::DerError(der::DerError::Kind::InvalidValue, std::nullopt,
                             "invalid IA5String value in GeneralName [" + std::to_string(kind) + "]"));
        return;
    }
    w.implicit(kind, base::as_bytes(text));
}

}  // namespace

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

base::Result<SubjectAltNames, der::DerError> decode_general_names(base::ByteView value,
                                                                 std::size_t base_offset) {
    using der::DerError;
    der::Reader top(value, base_offset);
    auto seq = DRELM_TRY(top.read_sequence());
    DRELM_TRY_VOID(top.expect_end());
    SubjectAltNames out;
    while (!seq.empty()) {
        auto e = DRELM_TRY(seq.read_element());
        auto malformed = [&] {
            return DerError(DerError::Kind::Malformed, e.offset,
                            "malformed ASN.1 DER value for " + e.tag.name());
        };
        if (e.tag.tag_class != der::TagClass::ContextSpecific || e.tag.number > 8)
            return base::Err(DerError(DerError::Kind::UnexpectedTag, e.offset,
                                      "unexpected ASN.1 DER tag: got " + e.tag.name()));
        const auto c = e.contents();
        const std::string text(base::as_text(c));
        switch (e.tag.number) {
            case kDnsName:
            case kRfc822Name:
            case kUri:
                if (e.tag.constructed || !is_ia5(c)) return base::Err(malformed());
                if (e.tag.number == kDnsName) out.dns_names.push_back(text);
                else if (e.tag.number == kRfc822Name) out.email_addresses.push_back(text);
                else out.uris.push_back(text);
                break;
            case kIpAddress: {
                auto ip = e.tag.constructed ? std::nullopt : IpAddress::from_octets(c);
                if (!ip) return base::Err(malformed());
                out.ip_addresses.push_back(*ip);
                break;
            }
            case 8:  // registeredID: an OBJECT IDENTIFIER's contents
                if (e.tag.constructed) return base::Err(malformed());
                DRELM_TRY(der::Oid::from_contents(c, e.contents_offset()));
                break;
            default:  // otherName [0], x400Address [3], directoryName [4], ediPartyName [5]
                if (!e.tag.constructed) return base::Err(malformed());
                break;
        }
    }
    return out;
}

}  // namespace drelm::core::cert
