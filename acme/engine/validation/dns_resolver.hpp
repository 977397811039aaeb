#pragma once
// The validation resolver: the DNS stub resolver through which the server looks at identifiers
// (the TXT records of DNS-01, the addresses HTTP-01 connects to, the CAA records checked before
// issuance). It asks the configured `dns_server` list, or the name servers of the system's
// resolver configuration, and nothing else (no search list, no hosts file). A resolver is built
// for one validation or one checked identifier and dropped after it.
//
// Lookups are coroutines on the caller's executor: the resolver's sockets and timers are driven
// by Asio, so no thread waits on the network. They run on the io_context of the first lookup
// (any of its threads, concurrently); the resolver must be dropped while that io_context still
// runs. Dropping it ends the lookups still in flight with a ServerFailure ("the resolver was shut
// down"). There is no answer cache: a resolver lives for one validation.

#include <utility>  // before any Asio header

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "acme/engine/validation/caa.hpp"
#include "base/result.hpp"

namespace drelm::acme::engine::validation {

// Why a lookup gave no usable answer.
struct DnsError {
    enum class Kind : std::uint8_t {
        NoRecords,      // the name exists but has no records of the type asked for
        NoSuchName,     // NXDOMAIN
        Timeout,        // no answer from any server within the time-outs and attempts
        ServerFailure,  // SERVFAIL, REFUSED, a malformed answer, or no usable server
        InvalidName,    // the name asked for is not a DNS name
    };
    Kind kind = Kind::ServerFailure;
    std::string detail;  // a readable description, naming the name and the record type

    std::string to_string() const { return detail; }
};

// One record of an answer section, in answer order. TXT records keep their character-strings as
// received; other types (the CNAME records of aliases followed) keep their data in presentation
// form.
struct DnsRecord {
    std::string name;  // owner name, no trailing dot
    std::uint16_t type = 0;
    std::vector<std::string> txt_strings;  // TXT only: the character-strings, raw bytes
    std::string presentation;              // other types: the record data in presentation form
};

class DnsResolver {
public:
    virtual ~DnsResolver() = default;

    // The TXT records of `name` (the answer section, aliases included, in answer order). An
    // answer without records is a NoRecords error.
    virtual boost::asio::awaitable<base::Result<std::vector<DnsRecord>, DnsError>> lookup_txt(std::string name) = 0;

    // The addresses of `host`: an IPv4 or IPv6 address text is its own answer, without a query;
    // a name is looked up for A and AAAA records (IPv4 first, each in answer order). No address
    // at all is a NoRecords error.
    virtual boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::address>, DnsError>> lookup_addresses(
        std::string host) = 0;

    // The CAA records of `name`, as the CAA check wants them: records, a negative answer (no such
    // name, or no CAA records), or a failure.
    virtual boost::asio::awaitable<CaaLookupResult> lookup_caa(std::string name) = 0;
};

// One name server a resolver asks, over UDP (TCP only for an answer too long for UDP).
struct NameServer {
    boost::asio::ip::address address;
    std::uint16_t port = 53;

    bool operator==(const NameServer&) const = default;
};

// The `dns_server` text read as name servers: split at every ",", each piece trimmed of white
// space and read as "IPv4:port" or "[IPv6]:port". The first piece that does not read fails with
// "Invalid DNS server address '{piece}': invalid socket address syntax".
base::Result<std::vector<NameServer>, std::string> parse_dns_servers(std::string_view text);

// The `nameserver` lines of a resolver configuration file, in order, each on port 53; every
// other line (search, domain, options) is ignored. A file that cannot be read fails with
// "Failed to read system DNS config: {why}".
base::Result<std::vector<NameServer>, std::string> read_system_name_servers(std::string_view path);

// Builds a resolver from the `dns_server` setting (comma-separated "IPv4:port" and
// "[IPv6]:port" entries, white space around each allowed), or, when it is absent, from the name
// servers listed in the system resolver configuration at `system_config`. The error texts are
// "Invalid DNS server address '{}': {}" and "Failed to read system DNS config: {}".
base::Result<std::shared_ptr<DnsResolver>, std::string> build_dns_resolver(
    const std::optional<std::string>& dns_servers, std::string_view system_config = "/etc/resolv.conf");

// The resolver-backed CAA lookup for `make_caa_checker`: every call builds a resolver of its own
// from the `dns_server` text (or the system configuration), so nothing is shared between the
// identifiers checked; a resolver that cannot be built is the factory's error text.
CaaLookupFactory resolver_caa_lookup_factory(std::string system_config = "/etc/resolv.conf");

}  // namespace drelm::acme::engine::validation
