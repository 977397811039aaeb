#pragma once
// CAA checking (RFC 8659, with the accounturi and validationmethods parameters of RFC 8657):
// whether the DNS Certification Authority Authorization records of a name let this CA, known by
// its configured issuer identities, issue for it.
//
// The check is split from the resolver: `check_caa` walks from the name toward the root through
// an injected lookup, so that the validation resolver plugs in and tests answer from tables.
// Everything here fails closed: a lookup that fails, at any level of the walk, refuses issuance.

#include <utility>  // before any Asio header

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/engine/validation_hooks.hpp"
#include "base/result.hpp"

namespace drelm::acme::engine::validation {

// One CAA resource record as it came off the wire (RFC 8659 section 4.1).
struct CaaRecord {
    bool critical = false;  // the issuer-critical flag (bit 128 of the flags octet)
    std::string tag;        // as received; matched without regard to letter case
    std::string value;      // the property value, unparsed

    bool operator==(const CaaRecord&) const = default;
};

// What a lookup of the CAA records of one name found: records, a negative answer (no such name,
// or a name without CAA records), or a failure (no usable server, SERVFAIL, time-out, ...).
// Records of other types (the aliases followed to reach the records) are not part of an answer.
struct CaaLookupResult {
    enum class Kind : std::uint8_t { Records, NoRecords, Failed };
    Kind kind = Kind::NoRecords;
    std::vector<CaaRecord> records;  // Records: in answer order
    std::string reason;              // NoRecords and Failed: the resolver's description

    static CaaLookupResult found(std::vector<CaaRecord> records) { return {Kind::Records, std::move(records), {}}; }
    static CaaLookupResult none(std::string reason) { return {Kind::NoRecords, {}, std::move(reason)}; }
    static CaaLookupResult failed(std::string reason) { return {Kind::Failed, {}, std::move(reason)}; }
};

// Looks up the CAA records of one name (A-labels, lower case, no trailing dot).
using CaaLookup = std::function<boost::asio::awaitable<CaaLookupResult>(std::string name)>;

// An issue or issuewild value read by the grammar of RFC 8659 section 4.2. A trailing "." on the
// issuer domain name is tolerated (it names the same issuer).
struct IssuerValue {
    std::optional<std::string> issuer;  // absent when the value names none (a lone ";")
    std::vector<std::pair<std::string, std::string>> parameters;  // (key, value) in record order
};
// Nothing when the value does not follow the grammar.
std::optional<IssuerValue> parse_issuer_value(std::string_view value);

// What one check is about. `identifier` is a DNS identifier value in the engine's normal form,
// possibly beginning with "*."; a wildcard is checked at the name below it, by its issuewild
// records. `validation_method` is the challenge type that proved control ("http-01", "dns-01",
// "tls-alpn-01"), when known.
struct CaaQuery {
    std::string identifier;
    std::vector<std::string> caa_identities;
    std::optional<std::string> account_uri;
    std::optional<std::string> validation_method;
};

// The judgement of the relevant records (issue, or issuewild for a wildcard) of one name: Allowed
// when one record names one of the identities and its accounturi and validationmethods
// parameters, where present, hold for this request; Denied otherwise.
CaaVerdict evaluate_caa_rrset(const std::vector<CaaRecord>& records, const std::vector<std::string>& caa_identities,
                              std::string_view name, const std::optional<std::string>& account_uri,
                              const std::optional<std::string>& validation_method);

// The verdict for one identifier: from the name itself toward the root (the top-level name
// included, the root not), the first name with CAA records decides; none anywhere allows. A
// failed lookup at any level is a DnsError.
boost::asio::awaitable<CaaVerdict> check_caa(CaaQuery query, CaaLookup lookup);

// Builds the lookup one identifier is checked with, from the configured DNS servers text
// (absent: the system's resolver configuration), or says why it cannot.
using CaaLookupFactory =
    std::function<base::Result<CaaLookup, std::string>(const std::optional<std::string>& dns_server)>;

// The engine's CAA hook: each call builds its own lookup from `make_lookup` (so nothing is
// cached from one identifier to the next) and runs `check_caa` with it. A lookup that cannot be
// built is a DnsError.
CaaChecker make_caa_checker(CaaLookupFactory make_lookup);

}  // namespace drelm::acme::engine::validation
