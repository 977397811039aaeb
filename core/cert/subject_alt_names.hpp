#pragma once
// The subject-alternative-name lists given to issuance, and IP addresses as certificates hold
// them (4 or 16 octets).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/der/error.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cert {

// The GeneralName forms (RFC 5280 section 4.2.1.6), by their context tag number.
namespace general_name_form {
inline constexpr std::uint32_t kOtherName = 0;
inline constexpr std::uint32_t kRfc822Name = 1;
inline constexpr std::uint32_t kDnsName = 2;
inline constexpr std::uint32_t kX400Address = 3;
inline constexpr std::uint32_t kDirectoryName = 4;
inline constexpr std::uint32_t kEdiPartyName = 5;
inline constexpr std::uint32_t kUri = 6;
inline constexpr std::uint32_t kIpAddress = 7;
inline constexpr std::uint32_t kRegisteredId = 8;
}  // namespace general_name_form

class IpAddress {
public:
    static IpAddress v4(std::array<std::uint8_t, 4> octets);
    static IpAddress v6(std::array<std::uint8_t, 16> octets);
    // Dotted IPv4 ("192.0.2.1") or IPv6 text ("2001:db8::1"); nullopt for anything else.
    static std::optional<IpAddress> parse(std::string_view text);
    // From the octets of an iPAddress GeneralName: exactly 4 or 16 of them.
    static std::optional<IpAddress> from_octets(base::ByteView octets);

    bool is_v4() const { return octets_.size() == 4; }
    const base::Bytes& octets() const { return octets_; }
    // "192.0.2.1" or the RFC 5952 form "2001:db8::1".
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;

private:
    explicit IpAddress(base::Bytes octets) : octets_(std::move(octets)) {}
    base::Bytes octets_;
};

struct SubjectAltNames {
    std::vector<std::string> dns_names;        // dNSName, written first
    std::vector<IpAddress> ip_addresses;       // iPAddress
    std::vector<std::string> email_addresses;  // rfc822Name
    std::vector<std::string> uris;             // uniformResourceIdentifier

    SubjectAltNames add_dns_name(std::string name) const&;
    SubjectAltNames add_dns_name(std::string name) &&;
    SubjectAltNames add_ip_address(IpAddress address) const&;
    SubjectAltNames add_ip_address(IpAddress address) &&;

    bool empty() const {
        return dns_names.empty() && ip_addresses.empty() && email_addresses.empty() &&
               uris.empty();
    }
    bool operator==(const SubjectAltNames&) const = default;
};

// The floor every dNSName meets, in a request and in a certificate: why `name` cannot be a host
// name (empty, outside ASCII, a blank or a control character such as NUL, an empty label as in
// "a..b", ".a" or "a."), or nothing when it can be one. Policies on top decide which names are
// allowed; this only keeps out what no host can be called.
std::optional<std::string_view> dns_name_fault(std::string_view name);

// GeneralNames of the lists, in the order dNSName [2], iPAddress [7], rfc822Name [1],
// uniformResourceIdentifier [6], each list in its own order. The texts are IA5String: a
// character outside ASCII is an encoding error, and so is a dNSName below the floor above.
void write_general_names(der::Writer& w, const SubjectAltNames& names);
base::Result<base::Bytes, der::DerError> encode_general_names(const SubjectAltNames& names);

// Reads a GeneralNames value strictly, every form in full: dNSName, rfc822Name and URI must be
// IA5 text (a dNSName above the floor), an iPAddress 4 or 16 octets, a registeredID a valid
// object identifier, an otherName a type and one [0] EXPLICIT value, a directoryName one
// non-empty Name read as a requested subject is, an ediPartyName its DirectoryStrings and an
// x400Address an ORAddress. Only the forms the lists hold come out. An empty sequence is
// accepted. `base_offset` places error offsets.
base::Result<SubjectAltNames, der::DerError> decode_general_names(base::ByteView value,
                                                                 std::size_t base_offset = 0);

}  // namespace drelm::core::cert
