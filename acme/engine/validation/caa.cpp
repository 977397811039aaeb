/*
 * Decides whether a name's CAA records let this CA issue for it. A check runs from the hook
 * through the lookup factory into a walk over the name and its parents, and the first name that
 * has records settles the verdict. That record set is judged in two steps: an unknown critical
 * property denies at once, then the relevant issue or issuewild records are parsed and one that
 * authorizes the CA is enough. Finding no records permits issuance, whereas a failed lookup ends
 * the walk with a DNS error, so the two results must stay distinct.
 */
#include "acme/engine/validation/caa.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "acme/engine/unicode_text.hpp"
#include "base/log.hpp"

namespace drelm::acme::engine::validation {

namespace {

namespace log = base::log;
using boost::asio::awaitable;

constexpr std::string_view kTarget = "drelm_acme::caa";

bool is_wsp(char c) { return c == ' ' || c == '\t'; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// label = (ALPHA / DIGIT) *( *("-") (ALPHA / DIGIT)); a parameter tag has the same form.
bool is_label(std::string_view text) {
    // Hyphens may stand only inside: "a--b" passes, "-a" and "a-" do not. No length limit is
    // applied here.
    if (text.empty() || !is_alnum(text.front()) || !is_alnum(text.back())) return false;
    return std::ranges::all_of(text, [](char c) { return is_alnum(c) || c == '-'; });
}

// label *("." label), ignoring trailing dots; nothing but dots names no one.
bool is_issuer_domain_name(std::string_view text) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    // Text made only of dots is well formed, so the parser stores it as the issuer;
    // record_authorizes strips the dots, finds nothing left and refuses.
    if (text.empty()) return true;
    std::size_t start = 0;
    while (true) {
        // Each piece between dots must be a label, so "a..b" fails on the empty piece in the
        // middle.
        const std::size_t dot = text.find('.', start);
        if (!is_label(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// value = *(%x21-3A / %x3C-7E): visible characters except ";".
bool is_parameter_value_char(char c) { return c >= 0x21 && c <= 0x7E && c != ';'; }

// Only the record's tag is lowered, so `wanted` must already be in lower case.
bool tag_is(std::string_view tag, std::string_view wanted) { return lower_case_ascii(tag) == wanted; }

bool is_issuer_tag(std::string_view tag) { return tag_is(tag, "issue") || tag_is(tag, "issuewild"); }

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(kSpace);
    // Blank text has to leave here, because substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// When a key is repeated, the first one in record order counts. The pointer leads into `value` and
// is valid only as long as that object is.
const std::string* first_parameter(const IssuerValue& value, std::string_view key) {
    for (const auto& [k, v] : value.parameters)
        if (k == key) return &v;
    return nullptr;
}

// Compares whole comma-separated items: "tls-alpn-01" is found as the second item of
// "dns-01,tls-alpn-01", while "dns" would match neither. An empty list holds one empty item, which
// equals no real method.
bool method_listed(std::string_view listed, std::string_view method) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = listed.find(',', start);
        const std::string_view part =
            listed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (trim_ascii_space(part) == method) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

// Whether one issue or issuewild record authorizes this CA for this request; logs why not.
bool record_authorizes(const CaaRecord& record, const std::vector<std::string>& lowered_identities,
                       std::string_view name, const std::optional<std::string>& account_uri,
                       const std::optional<std::string>& validation_method) {
    // judge_record_set passes in only issue and issuewild records, but evaluate_caa_rrset can also
    // be called directly with others, and those must not authorize.
    if (!is_issuer_tag(record.tag)) return false;
    // A value that does not follow the grammar authorizes no one.
    const std::optional<IssuerValue> value = parse_issuer_value(record.value);
    if (!value) return false;
    // Both an empty value and a lone ";" parse without an issuer.
    if (!value->issuer) {
        log::debug(kTarget, "CAA: deny-all record (no issuer) at {}", name);
        return false;
    }
    // The trailing dots go first, then the case is lowered, so "CA.Test." is compared as "ca.test"
    // with identities that the caller has already lowered.
    std::string_view issuer_text = *value->issuer;
    while (!issuer_text.empty() && issuer_text.back() == '.') issuer_text.remove_suffix(1);
    const std::string issuer = lower_case_unicode(issuer_text);
    if (issuer.empty()) {
        log::debug(kTarget, "CAA: deny-all record at {}", name);
        return false;
    }
    // No log line here: a set may name several CAs, and a later record can still match. The caller
    // logs the denial once no record has matched.
    if (std::ranges::find(lowered_identities, issuer) == lowered_identities.end()) return false;

    if (const std::string* required = first_parameter(*value, "accounturi")) {
        if (!account_uri) {
            log::info(kTarget, "CAA: accounturi required at {} but no account URI provided", name);
            return false;
        }
        // The URIs are compared byte for byte, so an account ending in "/acct/10" does not satisfy
        // a record that requires "/acct/1".
        if (*account_uri != *required) {
            log::info(kTarget, "CAA: accounturi mismatch at {} (required: {}, actual: {})", name, *required,
                      *account_uri);
            return false;
        }
        log::debug(kTarget, "CAA: accounturi constraint satisfied at {}", name);
    }
    // This is checked in addition to accounturi, so a record carrying both parameters authorizes
    // only when both hold. Parameters with other keys have no effect on the result.
    if (const std::string* methods = first_parameter(*value, "validationmethods")) {
        if (!validation_method) {
            log::info(kTarget, "CAA: validationmethods required at {} but no method provided", name);
            return false;
        }
        if (!method_listed(*methods, *validation_method)) {
            log::info(kTarget, "CAA: validationmethods mismatch at {} (required: {}, actual: {})", name, *methods,
                      *validation_method);
            return false;
        }
        log::debug(kTarget, "CAA: validationmethods constraint satisfied at {} ({})", name, *validation_method);
    }
    log::info(kTarget, "CAA: authorized by record at {} (issuer: {})", name, issuer);
    return true;
}

// The names the walk looks at, closest first: the name and each parent, the top-level name
// included, the root (the empty name) not.
std::vector<std::string_view> walk_candidates(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // For "a.b.example" this yields "a.b.example", "b.example" and "example". An empty name yields
    // nothing, and a trailing dot adds no empty entry. The views point into the text behind
    // `name`, which must outlive the list.
    while (start < name.size()) {
        out.push_back(name.substr(start));
        const std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// A lookup that throws or is missing is a failed lookup: the check never lets an error through
// as a permission.
awaitable<CaaLookupResult> look_up(const CaaLookup& lookup, std::string name) {
    if (!lookup) co_return CaaLookupResult::failed("no CAA lookup is available");
    try {
        // The lookup is awaited inside the try because a coroutine's exception surfaces at the
        // co_await; returning the awaitable unawaited would let it escape this handler.
        co_return co_await lookup(std::move(name));
    } catch (const std::exception& e) {
        co_return CaaLookupResult::failed(e.what());
    }
}

// The verdict of the record set found at `name`.
CaaVerdict judge_record_set(const std::vector<CaaRecord>& records, std::string_view name, bool wildcard,
                            const CaaQuery& query) {
    log::info(kTarget, "CAA: found {} record(s) at {}", records.size(), name);
    // The whole set is scanned before any issuer is looked at, so an unknown critical property
    // denies even when another record names this CA. The critical flag changes nothing on issue,
    // issuewild and iodef.
    for (const CaaRecord& record : records) {
        if (record.critical && !is_issuer_tag(record.tag) && !tag_is(record.tag, "iodef")) {
            log::warn(kTarget, "CAA: unknown critical property '{}' at {}", record.tag, name);
            return CaaVerdict::denied(fmt::format("Unknown critical CAA property '{}' at {}", record.tag, name));
        }
    }
    const auto with_tag = [&](std::string_view tag) {
        std::vector<CaaRecord> out;
        for (const CaaRecord& record : records)
            if (tag_is(record.tag, tag)) out.push_back(record);
        return out;
    };
    std::vector<CaaRecord> relevant;
    // For a wildcard, issuewild records replace the issue records instead of adding to them: with
    // issue "ca.test" and issuewild "elsewhere.test", "ca.test" is refused for the wildcard. Issue
    // records serve a wildcard only when there is no issuewild record, and a plain name never
    // looks at issuewild.
    if (wildcard) relevant = with_tag("issuewild");
    if (relevant.empty()) relevant = with_tag("issue");
    // A set holding only iodef, for example, still ends the walk: the parents are not asked, and
    // issuance is permitted.
    if (relevant.empty()) {
        log::info(kTarget, "CAA: records at {} but no issue/issuewild property, permitting", name);
        return CaaVerdict::allowed();
    }
    return evaluate_caa_rrset(relevant, query.caa_identities, name, query.account_uri, query.validation_method);
}

awaitable<CaaVerdict> check_with_factory(CaaLookupFactory make_lookup, CaaQuery query,
                                         std::optional<std::string> dns_server) {
    // An empty factory becomes an error result, so it takes the same path as a factory that
    // reports a failure.
    auto lookup = make_lookup ? make_lookup(dns_server)
                              : base::Result<CaaLookup, std::string>(base::Err(std::string("no DNS resolver is available")));
    if (!lookup) {
        log::error(kTarget, "CAA: failed to create DNS resolver: {}", lookup.error());
        co_return CaaVerdict::dns_error("Failed to create DNS resolver: " + lookup.error());
    }
    co_return co_await check_caa(std::move(query), std::move(lookup).value());
}

}  // namespace

// Reads the value from left to right with one cursor, `at`, which the helper lambdas share and
// which never moves back. "ca.test; accounturi=x" gives the issuer "ca.test" and the pair
// ("accounturi", "x"). The result owns its strings, so it does not depend on `value` afterwards.
std::optional<IssuerValue> parse_issuer_value(std::string_view value) {
    IssuerValue out;
    std::size_t at = 0;
    const auto skip_wsp = [&] {
        while (at < value.size() && is_wsp(value[at])) ++at;
    };
    const auto take_while = [&](auto&& accept) {
        const std::size_t start = at;
        while (at < value.size() && accept(value[at])) ++at;
        return value.substr(start, at - start);
    };

    skip_wsp();
    const std::string_view domain = take_while([](char c) { return !is_wsp(c) && c != ';'; });
    if (!domain.empty()) {
        if (!is_issuer_domain_name(domain)) return std::nullopt;
        out.issuer = std::string(domain);
    }
    skip_wsp();
    if (at == value.size()) return out;
    // After the domain and any blanks only ";" may follow, so "ca.test foo=1" is refused as a
    // whole.
    if (value[at] != ';') return std::nullopt;
    ++at;
    skip_wsp();
    // "ca.test;" is complete here. After a parameter, however, a closing ";" leads to an empty key
    // in the loop below, and the value is refused.
    if (at == value.size()) return out;
    while (true) {
        const std::string_view key = take_while([](char c) { return is_alnum(c) || c == '-'; });
        if (!is_label(key)) return std::nullopt;
        skip_wsp();
        if (at == value.size() || value[at] != '=') return std::nullopt;
        ++at;
        skip_wsp();
        // The text may be empty: "accounturi=" is still stored and so still restricts the record.
        // It also ends at a blank, so in "validationmethods=dns-01, http-01" the "h" stands where
        // ";" is required and the value is refused.
        const std::string_view text = take_while(is_parameter_value_char);
        out.parameters.emplace_back(std::string(key), std::string(text));
        skip_wsp();
        if (at == value.size()) return out;
        if (value[at] != ';') return std::nullopt;
        ++at;
        skip_wsp();  // another parameter must follow
    }
}

CaaVerdict evaluate_caa_rrset(const std::vector<CaaRecord>& records, const std::vector<std::string>& caa_identities,
                              std::string_view name, const std::optional<std::string>& account_uri,
                              const std::optional<std::string>& validation_method) {
    // The identities are lowered once for all records, while the denial message below shows them
    // as configured. An empty record list authorizes nothing and is denied.
    std::vector<std::string> lowered;
    lowered.reserve(caa_identities.size());
    for (const std::string& identity : caa_identities) lowered.push_back(lower_case_unicode(identity));
    for (const CaaRecord& record : records)
        if (record_authorizes(record, lowered, name, account_uri, validation_method)) return CaaVerdict::allowed();
    const std::string identities = fmt::format("{}", fmt::join(caa_identities, ", "));
    log::warn(kTarget, "CAA: denied for {} — no matching issuer for CA identities [{}]", name, identities);
    return CaaVerdict::denied(fmt::format("CAA records at {} do not authorize this CA (identities: [{}])", name,
                                          identities));
}

awaitable<CaaVerdict> check_caa(CaaQuery query, CaaLookup lookup) {
    // These views point into `query`, which is taken by value and so lives in the coroutine frame
    // across each co_await. Taking it by reference could leave them dangling.
    const std::string_view identifier = query.identifier;
    const bool wildcard = identifier.size() >= 2 && identifier.starts_with("*.");
    const std::string_view name = wildcard ? identifier.substr(2) : identifier;
    const std::vector<std::string_view> candidates = walk_candidates(name);
    // An empty name, as left by "*.", gives no candidates. A single label such as "localhost"
    // gives one and is looked up.
    if (candidates.empty()) {
        log::warn(kTarget, "CAA: domain '{}' has fewer than 2 labels, permitting", identifier);
        co_return CaaVerdict::allowed();
    }
    for (const std::string_view candidate : candidates) {
        log::debug(kTarget, "CAA: querying records for {}", candidate);
        const CaaLookupResult found = co_await look_up(lookup, std::string(candidate));
        switch (found.kind) {
        case CaaLookupResult::Kind::Failed:
            log::error(kTarget, "CAA: DNS error querying {}: {}", candidate, found.reason);
            // Returning here, not moving on, keeps a parent's permissive record from standing in
            // for an answer that could not be read.
            co_return CaaVerdict::dns_error(fmt::format("DNS error querying CAA for {}: {}", candidate, found.reason));
        case CaaLookupResult::Kind::NoRecords:
            log::debug(kTarget, "CAA: no records at {} ({}), continuing walk", candidate, found.reason);
            continue;
        case CaaLookupResult::Kind::Records:
            // An empty set is handled like a negative answer; judged here, it would permit
            // issuance without asking the parents.
            if (found.records.empty()) continue;
            co_return judge_record_set(found.records, candidate, wildcard, query);
        }
    }
    log::info(kTarget, "CAA: no records found for {}, issuance permitted", identifier);
    co_return CaaVerdict::allowed();
}

CaaChecker make_caa_checker(CaaLookupFactory make_lookup) {
    // The coroutine gets its own copies: nothing it uses lives in this closure.
    return [make_lookup = std::move(make_lookup)](std::string domain, std::vector<std::string> caa_identities,
                                                  std::string account_uri,
                                                  std::optional<std::string> validation_method,
                                                  std::optional<std::string> dns_server) {
        // The account URI arrives as a plain string, so a query built here always has one, even if
        // empty. The method stays optional, and without one a record with validationmethods
        // refuses.
        return check_with_factory(make_lookup,
                                  CaaQuery{std::move(domain), std::move(caa_identities), std::move(account_uri),
                                           std::move(validation_method)},
                                  std::move(dns_server));
    };
}

}  // namespace drelm::acme::engine::validation
