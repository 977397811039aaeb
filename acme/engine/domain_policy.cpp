/*
 * Decides whether a DNS identifier may be certified, by comparing its normalized name with
 * compiled deny and allow patterns. The constructor compiles both lists once; a check then
 * validates the name, splits off a leading "*.", tries the deny patterns, and turns to the allow
 * patterns if none matched. A wildcard is judged by its base name and, for denial, also by the
 * names it would cover. An order is the same check applied to its identifiers in turn, while
 * contact addresses get a separate test of shape that consults neither list.
 */
#include "acme/engine/domain_policy.hpp"

#include <fmt/format.h>

#include "acme/engine/identifier_name.hpp"
#include "acme/engine/unicode_text.hpp"
#include "base/log.hpp"

namespace drelm::acme::engine {

namespace {

namespace log = base::log;
using base::Err;
using Form = DomainPolicy::Pattern::Form;

// `name` is `parent` preceded by "." and a prefix. Gives the prefix, or nothing.
std::optional<std::string_view> prefix_before(std::string_view name, std::string_view parent) {
    // The size test comes first so that the index of the dot cannot wrap below zero. For
    // "a.b.example.com" and "example.com" the dot is at 15 - 11 - 1 = 3 and the prefix is "a.b";
    // "badexample.com" has a "d" at that place and gives nothing. The result is a view into
    // `name`.
    if (name.size() <= parent.size() || !name.ends_with(parent) || name[name.size() - parent.size() - 1] != '.')
        return std::nullopt;
    return name.substr(0, name.size() - parent.size() - 1);
}

// `name` is one label (non-empty, without ".") followed by "." and `parent`.
bool is_child_of(std::string_view name, std::string_view parent) {
    const auto prefix = prefix_before(name, parent);
    return prefix && !prefix->empty() && prefix->find('.') == std::string_view::npos;
}

// Compares octet by octet, so both the name and the pattern's name part must already be in
// identifier form.
bool matches(const DomainPolicy::Pattern& pattern, std::string_view name) {
    switch (pattern.form) {
    case Form::Everything: return true;
    case Form::Subtree: return name == pattern.name || prefix_before(name, pattern.name).has_value();
    case Form::OneLabel: {
        if (name == pattern.name) return false;
        const auto prefix = prefix_before(name, pattern.name);
        // A dot in the prefix means more than one label: "*.example.com" takes "a.example.com" but
        // not "a.b.example.com".
        return prefix && prefix->find('.') == std::string_view::npos;
    }
    case Form::Exact: return name == pattern.name;
    }
    return false;
}

// Whether the pattern matches some name that the wildcard "*." + `base` covers: one label, "."
// and `base`. Worked out per form rather than by trying labels:
//   "**." + t  matches such a name when t is the base, lies above it, or is itself one of them;
//   "*." + t   only when t is the base (one label over t is one label over the base);
//   exact t    when t is one of them.
bool matches_a_covered_name(const DomainPolicy::Pattern& pattern, std::string_view base) {
    switch (pattern.form) {
    case Form::Everything: return true;
    // With base "example.com", "**.com" matches through the base itself, and "**.bad.example.com"
    // because "bad.example.com" is one label above the base. "**.a.bad.example.com" does neither,
    // since "a.bad" is two labels.
    case Form::Subtree: return matches(pattern, base) || is_child_of(pattern.name, base);
    case Form::OneLabel: return pattern.name == base;
    case Form::Exact: return is_child_of(pattern.name, base);
    }
    return false;
}

// A pattern's name part in the form names are compared in; a text the IDNA mapping refuses is
// kept lower-cased, so it matches only a name spelt the same way.
std::string comparable_name(std::string_view text) {
    if (auto ascii = idna_ascii_form(text)) return std::move(*ascii);
    return lower_case_unicode(text);
}

// Keeps the order and the number of the patterns. The policy check relies on this: it uses the
// index of a compiled pattern to quote the configured text.
std::vector<DomainPolicy::Pattern> compile_all(const std::vector<std::string>& patterns) {
    std::vector<DomainPolicy::Pattern> out;
    out.reserve(patterns.size());
    for (const std::string& pattern : patterns) out.push_back(DomainPolicy::compile(pattern));
    return out;
}

}  // namespace

// A text that fits none of the three wildcard shapes is an exact name, which is how "*" alone ends
// up there. The prefix is cut off before the mapping, so IDNA sees just the name part:
// "**.example.com" becomes Subtree with "example.com".
DomainPolicy::Pattern DomainPolicy::compile(std::string_view pattern) {
    if (pattern == "**") return {Form::Everything, {}};
    if (pattern.starts_with("**.")) return {Form::Subtree, comparable_name(pattern.substr(3))};
    if (pattern.starts_with("*.")) return {Form::OneLabel, comparable_name(pattern.substr(2))};
    return {Form::Exact, comparable_name(pattern)};
}

// The patterns are compiled from the members, because the parameters have been moved from by then.
// Members are initialized in the order the class declares them, so the two text lists must stay
// declared ahead of the two pattern lists.
DomainPolicy::DomainPolicy(std::vector<std::string> allowed, std::vector<std::string> denied)
    : allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      allow_patterns_(compile_all(allowed_)),
      deny_patterns_(compile_all(denied_)) {}

// Compiles the pattern on every call; the policy's own check uses the patterns compiled at
// construction instead.
bool domain_matches_pattern(std::string_view name, std::string_view pattern) {
    return matches(DomainPolicy::compile(pattern), name);
}

base::Result<void, AcmeError> DomainPolicy::check(const state::Identifier& identifier) const {
    const std::string_view domain = identifier.value;
    // Any type other than "dns" is accepted here, before the name validation and both lists.
    if (identifier.type != "dns") {
        log::debug(kDomainPolicyLogTarget, "Domain policy: non-DNS identifier, bypassing checks",
                   {{"identifier.type_", identifier.type}, {"identifier.value", domain}});
        return {};
    }

    auto normalized = validate_domain_name(domain);
    if (!normalized) {
        // The text is taken for the log before the error is moved into the return value below.
        const std::string error = normalized.error().to_string();
        log::warn(kDomainPolicyLogTarget, "Domain policy: DENIED — not a valid DNS name",
                  {{"domain", domain}, {"error", error}});
        return Err(std::move(normalized).error());
    }
    const bool wildcard = is_wildcard_name(*normalized);
    // Without its first two characters "*.example.com" is judged as "example.com". The view points
    // into `normalized`, which must stay alive and unchanged until the check ends.
    const std::string_view base = std::string_view(*normalized).substr(wildcard ? 2 : 0);
    log::info(kDomainPolicyLogTarget, "Domain policy: evaluating identifier",
              {{"domain", domain}, {"base_domain", base}, {"is_wildcard", wildcard}});

    // Denial is tried before the allow list is even looked at, so an allow pattern cannot override
    // it. With several matches, the first in configured order is the one named in the refusal.
    for (std::size_t i = 0; i < deny_patterns_.size(); ++i) {
        const Pattern& pattern = deny_patterns_[i];
        if (matches(pattern, base) || (wildcard && matches_a_covered_name(pattern, base))) {
            log::warn(kDomainPolicyLogTarget, "Domain policy: DENIED — matched deny-list pattern",
                      {{"domain", domain}, {"matched_deny_pattern", denied_[i]}});
            return Err(AcmeError::rejected_identifier(
                fmt::format("Domain '{}' is denied by policy (matches '{}')", domain, denied_[i])));
        }
    }
    log::debug(kDomainPolicyLogTarget, "Domain policy: passed deny-list check (no matches)",
               {{"domain", domain}, {"deny_patterns", denied_}});

    // Standing after the deny loop, this lets a denied name get the refusal that quotes its
    // pattern even when no allow pattern exists.
    if (allow_patterns_.empty()) {
        log::warn(kDomainPolicyLogTarget, "Domain policy: DENIED — no allowed domains configured (deny-by-default)",
                  {{"domain", domain}});
        return Err(AcmeError::rejected_identifier(fmt::format(
            "Domain '{}' rejected: no allowed domains configured (deny-by-default policy)", domain)));
    }
    for (std::size_t i = 0; i < allow_patterns_.size(); ++i) {
        const Pattern& pattern = allow_patterns_[i];
        // A one-label pattern does not match its own name part, so "*.example.com" would fail
        // against the base "example.com" without the second test. Covered names are not considered
        // here as they are for denial: allowing "bad.example.com" does not admit the whole
        // wildcard.
        if (matches(pattern, base) || (wildcard && pattern.form == Form::OneLabel && pattern.name == base)) {
            log::info(kDomainPolicyLogTarget, "Domain policy: ALLOWED — matched allow-list pattern",
                      {{"domain", domain}, {"matched_allow_pattern", allowed_[i]}});
            return {};
        }
    }
    log::warn(kDomainPolicyLogTarget, "Domain policy: DENIED — no matching allow-list pattern",
              {{"domain", domain}, {"allow_patterns", allowed_}});
    return Err(AcmeError::rejected_identifier(fmt::format("Domain '{}' is not in the allowed domains list", domain)));
}

base::Result<void, AcmeError> DomainPolicy::check_order(std::span<const state::Identifier> identifiers) const {
    std::vector<std::string> requested;
    requested.reserve(identifiers.size());
    for (const state::Identifier& identifier : identifiers) requested.push_back(identifier.value);
    // The level is tested first so that the message is not formatted when it would not be logged.
    if (log::enabled(log::Level::Info, kDomainPolicyLogTarget))
        log::info(kDomainPolicyLogTarget,
                  fmt::format("Domain policy: checking order ({} identifier{})", identifiers.size(),
                              identifiers.size() == 1 ? "" : "s"),
                  {{"requested_domains", requested}});
    // Approval needs every identifier to pass, and an order without identifiers passes too.
    for (const state::Identifier& identifier : identifiers) DRELM_TRY(check(identifier));
    log::info(kDomainPolicyLogTarget, "Domain policy: order APPROVED — all identifiers passed",
              {{"requested_domains", requested}});
    return {};
}

base::Result<void, AcmeError> check_contact_policy(std::string_view email) {
    const std::size_t at = email.find('@');
    if (at == std::string_view::npos)
        return Err(AcmeError::invalid_contact(fmt::format("Invalid email address (no @ symbol): {}", email)));
    const std::string domain = lower_case_unicode(email.substr(at + 1));
    if (domain.find('.') == std::string::npos)
        return Err(AcmeError::invalid_contact(
            fmt::format("Invalid email domain '{}': must be a fully qualified domain", domain)));
    log::info(kDomainPolicyLogTarget, "Contact policy: email accepted (domain policy does not constrain contacts)",
              {{"email", email}, {"email_domain", domain}});
    return {};
}

}  // namespace drelm::acme::engine
