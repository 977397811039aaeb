#include "acme/engine/identifier_name.hpp"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <memory>

#include <fmt/format.h>

#include "acme/engine/unicode_text.hpp"

namespace drelm::acme::engine {

namespace {

using base::Err;

constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// UTS #46 non-transitional processing ("ß" stays "ß", as IDNA 2008 has it), with no STD3 rule:
// ASCII punctuation is left for the label checks to name.
constexpr int kIdnaFlags = IDN2_NONTRANSITIONAL;

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

bool has_ace_prefix(std::string_view label) { return label.size() >= 4 && lower_case_ascii(label.substr(0, 4)) == "xn--"; }

bool is_ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

struct AsciiForm {
    std::string text;
    bool refused = false;     // the mapping itself failed: no ASCII form
    bool stand_ins = false;   // a piece was replaced by a stand-in that fails a later check
};

// Maps the text piece by piece, a piece being what lies between ASCII full stops. A piece of
// plain ASCII only has its capitals lowered: that is all IDNA does to such a label, and libidn2
// would also apply its own length and hyphen rules, which the checks after the mapping report
// with their own texts. Every other piece, and an ASCII piece that claims to be an A-label
// ("xn--"), goes through libidn2; such a piece can come out as several labels, since the
// mapping turns the other full stops (U+3002, U+FF0E, U+FF61) into ".". When libidn2 refuses a
// piece only for its length or for a hyphen at its edge, a stand-in that fails the same later
// check takes its place, so that the checks still report in their usual order.
AsciiForm map_to_ascii(std::string_view text) {
    AsciiForm out;
    out.text.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (is_ascii(piece) && !has_ace_prefix(piece)) {
            out.text += lower_case_ascii(piece);
        } else if (piece.find('\0') != std::string_view::npos) {
            out.refused = true;
            return out;
        } else {
            char* converted = nullptr;
            const int rc = idn2_to_ascii_8z(std::string(piece).c_str(), &converted, kIdnaFlags);
            const std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
            switch (rc) {
            case IDN2_OK: out.text += converted; break;
            case IDN2_TOO_BIG_LABEL:
            case IDN2_PUNYCODE_BIG_OUTPUT:  // the A-label would not fit in 63 bytes
                out.text.append(kMaxLabelBytes + 1, 'x');
                out.stand_ins = true;
                break;
            case IDN2_TOO_BIG_DOMAIN:
                out.text.append(kMaxNameBytes + 1, 'x');
                out.stand_ins = true;
                break;
            case IDN2_HYPHEN_STARTEND:
                out.text += '-';
                out.stand_ins = true;
                break;
            default: out.refused = true; return out;
            }
        }
        if (dot == std::string_view::npos) return out;
        out.text += '.';
        start = dot + 1;
    }
}

// The checks of one label of the ASCII form; nothing when it passes.
std::optional<std::string> label_fault(std::string_view label) {
    if (label.empty()) return "Empty label in domain name";
    if (label.size() > kMaxLabelBytes) return "Domain label exceeds 63 characters";
    for (char c : label)
        if (!is_ldh(c)) return fmt::format("Invalid character in domain label: {}", label);
    if (label.front() == '-' || label.back() == '-') return "Domain label must not start or end with a hyphen";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> idna_ascii_form(std::string_view text) {
    AsciiForm form = map_to_ascii(text);
    if (form.refused || form.stand_ins) return std::nullopt;
    return std::move(form.text);
}

base::Result<std::string, AcmeError> validate_domain_name(std::string_view name) {
    const bool wildcard = name.size() >= 2 && name.starts_with("*.");
    const std::string_view rest = wildcard ? name.substr(2) : name;
    if (rest.empty()) return Err(AcmeError::malformed("Empty domain name"));

    const AsciiForm form = map_to_ascii(rest);
    if (form.refused) return Err(AcmeError::malformed(fmt::format("Invalid internationalized domain name: {}", rest)));
    const std::string& ascii = form.text;

    if (ascii.size() > kMaxNameBytes) return Err(AcmeError::malformed("Domain name exceeds 253 characters"));
    if (!ascii.empty()) {
        if (ascii.front() == '.' || ascii.back() == '.')
            return Err(AcmeError::malformed("Domain name must not start or end with a dot"));
        if (ascii.find("..") != std::string::npos)
            return Err(AcmeError::malformed("Domain name must not contain consecutive dots"));
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = ascii.find('.', start);
        const std::string_view label =
            std::string_view(ascii).substr(start, dot == std::string::npos ? dot : dot - start);
        if (auto fault = label_fault(label)) return Err(AcmeError::malformed(std::move(*fault)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (ascii.find('.') == std::string::npos) return Err(AcmeError::malformed("Domain name must have at least two labels"));
    return wildcard ? "*." + ascii : ascii;
}

base::Result<std::string, AcmeError> normalize_ip_address(std::string_view value) {
    const std::string trimmed(trim_unicode_white_space(value));
    if (trimmed.find('\0') == std::string::npos) {
        in_addr v4{};
        in6_addr v6{};
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_pton(AF_INET, trimmed.c_str(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, text, sizeof text))
            return std::string(text);
        if (::inet_pton(AF_INET6, trimmed.c_str(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, text, sizeof text))
            return std::string(text);
    }
    return Err(AcmeError::malformed(fmt::format("Invalid IP address: {}", trimmed)));
}

base::Result<state::Identifier, AcmeError> normalize_identifier(const state::Identifier& identifier) {
    if (identifier.type == "dns")
        return state::Identifier{identifier.type, DRELM_TRY(validate_domain_name(identifier.value))};
    if (identifier.type == "ip")
        return state::Identifier{identifier.type, DRELM_TRY(normalize_ip_address(identifier.value))};
    return Err(AcmeError::malformed(fmt::format("Unsupported identifier type: {}", identifier.type)));
}

}  // namespace drelm::acme::engine
