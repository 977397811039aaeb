#pragma once
// The one text form of every identifier the server certifies. A name or address is put into it
// once, where it enters, and every later step (domain policy, CAA, validation, the request check,
// the certificate) compares that form only, so spellings that mean the same name (capitals,
// full-width letters, ideographic full stops, U-labels) cannot be judged differently by two steps.
//
//   DNS name    lower-case A-labels joined by ".", a leading "*." kept: "*.xn--bcher-kva.example"
//   IP address  the text inet_ntop writes for the address: "192.0.2.7", "2001:db8::1"

#include <optional>
#include <string>
#include <string_view>

#include "acme/engine/acme_error.hpp"
#include "acme/state/problem.hpp"
#include "base/result.hpp"

namespace drelm::acme::engine {

// Checks the syntax of a DNS name or wildcard name as a client wrote it and returns its form
// above. One leading "*." is set aside; the rest is mapped by IDNA (UTS #46 non-transitional
// processing, IDNA 2008 code points, no STD3 rule); then the ASCII form must be at most 253
// bytes, hold no empty label, and consist of at least two labels of at most 63 letters, digits
// and inner hyphens. The first failing check gives a `Malformed` error naming it.
base::Result<std::string, AcmeError> validate_domain_name(std::string_view name);

// An IP identifier's value: Unicode white space around it removed, the rest one IPv4 address in
// dotted-decimal form or one IPv6 address in RFC 4291 text (no brackets, port or zone), written
// back in canonical form. `Malformed` "Invalid IP address: {}" (the trimmed value) otherwise.
base::Result<std::string, AcmeError> normalize_ip_address(std::string_view value);

// The identifier in its one form: type "dns" through `validate_domain_name`, type "ip" through
// `normalize_ip_address`; any other type (types are compared exactly, so "DNS" too) gives
// `Malformed` "Unsupported identifier type: {}" with the type as sent.
base::Result<state::Identifier, AcmeError> normalize_identifier(const state::Identifier& identifier);

// Whether a name in the form above is a wildcard ("*." and a base name).
inline bool is_wildcard_name(std::string_view normalized) { return normalized.starts_with("*."); }

// The IDNA mapping alone, without the syntax checks: the ASCII form of a text, or nothing when
// the mapping refuses it (a disallowed code point, a bad A-label, text that is not UTF-8). Used
// for configured patterns, which are compared in the same form as the names.
std::optional<std::string> idna_ascii_form(std::string_view text);

}  // namespace drelm::acme::engine
