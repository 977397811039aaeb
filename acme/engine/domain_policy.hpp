#pragma once
// Which DNS names the server is willing to certify: an allow list and a deny list of name
// patterns, fixed at start-up. The deny list always wins; with no allow pattern every DNS name is
// refused. Identifiers of other types (IP addresses) are not constrained.
//
// Pattern forms, compared without regard to case:
//
//   "**"        every name
//   "**." + s   s itself and every name ending in "." + s, at any depth
//   "*." + s    one label + "." + s; not s itself, not deeper names
//   other       that name exactly ("*" alone is no wildcard: it matches only the name "*")
//
// Names and patterns are compared in the identifier form of identifier_name.hpp: a name is
// checked and mapped by `validate_domain_name` first (one that has no such form is refused with
// that check's error), and each pattern's name part is mapped by the same IDNA rules when the
// policy is built. So "ＢＡＤ。example．com" and "bad.example.com" are one name to every pattern,
// and a pattern may be written with U-labels or A-labels.
//
// A wildcard "*." + s is judged by its base name s, with two refinements:
//   - deny: it is refused by every deny pattern that matches s, and also by every deny pattern
//     that matches a name the wildcard covers, that is one label (any non-empty text without a
//     ".") + "." + s, the names a certificate for "*." + s is valid for. So "*.example.com" is
//     refused by "bad.example.com", "**.bad.example.com" and "*.example.com", not by
//     "a.bad.example.com" or "*.bad.example.com", whose names it does not cover.
//   - allow: it passes a pattern that matches s, or a pattern "*." + s.
//
// Every decision is logged under the target `drelm_acme::server::domain_policy`.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acme/engine/acme_error.hpp"
#include "acme/state/problem.hpp"
#include "base/result.hpp"

namespace drelm::acme::engine {

inline constexpr std::string_view kDomainPolicyLogTarget = "drelm_acme::server::domain_policy";

class DomainPolicy {
public:
    // No patterns: every DNS name is refused.
    DomainPolicy() = default;
    // The lists as configured, in their order; an absent list is passed as an empty one. The
    // texts are kept as written for the log and the refusal texts.
    DomainPolicy(std::vector<std::string> allowed, std::vector<std::string> denied);

    const std::vector<std::string>& allowed() const { return allowed_; }
    const std::vector<std::string>& denied() const { return denied_; }

    // One identifier {type, value}; the value may be given as the client wrote it. Refusals:
    // `RejectedIdentifier` "Domain '{}' is denied by policy (matches '{}')", "Domain '{}'
    // rejected: no allowed domains configured (deny-by-default policy)" or "Domain '{}' is not
    // in the allowed domains list", with the value as received and the pattern as configured;
    // or the `Malformed` error of `validate_domain_name` for a value that is no DNS name.
    base::Result<void, AcmeError> check(const state::Identifier& identifier) const;

    // The identifiers of one order in their order; the first refusal is returned at once.
    base::Result<void, AcmeError> check_order(std::span<const state::Identifier> identifiers) const;

    // A compiled pattern: its form and its name part in identifier form.
    struct Pattern {
        enum class Form { Everything, Subtree, OneLabel, Exact };
        Form form;
        std::string name;
    };
    static Pattern compile(std::string_view pattern);

private:
    std::vector<std::string> allowed_;
    std::vector<std::string> denied_;
    std::vector<Pattern> allow_patterns_;
    std::vector<Pattern> deny_patterns_;
};

// Whether `name`, already in identifier form (lower-case A-labels, no "*."), matches the pattern.
bool domain_matches_pattern(std::string_view name, std::string_view pattern);

inline base::Result<void, AcmeError> check_domain_policy(const state::Identifier& identifier,
                                                         const DomainPolicy& policy) {
    return policy.check(identifier);
}
inline base::Result<void, AcmeError> check_order_domain_policy(std::span<const state::Identifier> identifiers,
                                                               const DomainPolicy& policy) {
    return policy.check_order(identifiers);
}

// The check new-account runs on each contact e-mail address, given without "mailto:". Only the
// shape of the address's domain is looked at, never the lists: `InvalidContact` "Invalid email
// address (no @ symbol): {}" or "Invalid email domain '{}': must be a fully qualified domain"
// (the domain lower-cased).
base::Result<void, AcmeError> check_contact_policy(std::string_view email);

}  // namespace drelm::acme::engine
