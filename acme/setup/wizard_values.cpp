/*
 * Turns typed text into a host name, an install directory or a URL, and tells whether a host or
 * bind address can be accepted. Cutting and checking are separate steps: normalize_hostname
 * shortens text but refuses nothing, so its result still has to pass host_name_problem, which
 * returns a reason or nothing. No state is kept between calls; besides their arguments the
 * functions depend on the home and current directories, and the optional report stream receives a
 * line per cut.
 */
#include "acme/setup/wizard_values.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "acme/setup/command_output.hpp"
#include "acme/setup/installation_files.hpp"

namespace drelm::acme::setup {
namespace {

// Counting colons is enough to tell an IPv6 address from host:port, which has one: "::1" counts,
// "ca:8443" does not. The groups are not checked, so "a:b:c" counts too.
bool is_bare_ipv6(std::string_view text) {
    return text.find('[') == std::string_view::npos && std::count(text.begin(), text.end(), ':') >= 2;
}

// inet_pton needs a terminated string, hence the copy. The buffer's 16 bytes fit an IPv6 address,
// the longer of the two results, which are thrown away.
bool is_ip_address(std::string_view text) {
    const std::string copy(text);
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, copy.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

// The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass
// for control characters.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Letters, digits and hyphens in labels of 1 to 63 characters, no label starting or ending with a
// hyphen, 253 characters at most; one final dot is allowed.
bool is_dns_name(std::string_view text) {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > 253) return false;
    for (;;) {
        const auto dot = text.find('.');
        // Without a further dot, `dot` is npos and the label is the whole rest. In "ca..example"
        // the second label is empty, which refuses the name.
        const auto label = text.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        const bool letters_digits_hyphens = std::all_of(label.begin(), label.end(), [](unsigned char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
        if (!letters_digits_hyphens) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

void report_cut(std::FILE* report, std::string_view what, std::string_view before, std::string_view after) {
    if (report == nullptr) return;
    write_line(report, fmt::format("  {} Stripped {} from hostname: {} → {}", styled("⚠", certinspect::Colour::Yellow),
                                   what, before, after));
}

std::string expand_home(std::string_view text, bool& expanded) {
    expanded = true;
    if (text == "~") return home_dir_or_tmp();
    if (text.starts_with("~/")) return home_dir_or_tmp() + "/" + std::string(text.substr(2));
    if (text.starts_with("/")) return std::string(text);
    expanded = false;
    return std::string(text);
}

}  // namespace

std::string normalize_hostname(std::string_view text, std::FILE* report) {
    if (text.starts_with("https://"))
        text.remove_prefix(8);
    else if (text.starts_with("http://"))
        text.remove_prefix(7);
    // The path goes before the port: "ca:8443/acme" becomes "ca:8443" and then "ca". The other way
    // round, "8443/acme" would not be all digits and the port would stay.
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        report_cut(report, "path", text, text.substr(0, slash));
        text = text.substr(0, slash);
    }
    if (!text.empty() && !text.starts_with('[') && !is_bare_ipv6(text)) {
        if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
            const auto port = text.substr(colon + 1);
            // An empty port passes this test too, so "ca.example.com:" loses its colon.
            if (std::all_of(port.begin(), port.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
                report_cut(report, "port", text, text.substr(0, colon));
                text = text.substr(0, colon);
            }
        }
    }
    return std::string(text);
}

std::string resolve_install_path(std::string_view text) {
    bool expanded = false;
    std::string path = expand_home(text, expanded);
    if (expanded) return path;
    // Joining an empty text gives the current directory with a trailing separator.
    return (std::filesystem::path(current_dir_or_dot()) / std::filesystem::path(path)).string();
}

std::string resolve_edited_install_path(std::string_view text) {
    bool expanded = false;
    return expand_home(text, expanded);
}

bool is_accept_phrase(std::string_view answer) {
    constexpr std::string_view kPhrase = "I ACCEPT";
    // Equal lengths also keep answer[i] in range below.
    if (answer.size() != kPhrase.size()) return false;
    for (std::size_t i = 0; i < kPhrase.size(); ++i) {
        char c = answer[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kPhrase[i]) return false;
    }
    return true;
}

std::optional<std::string> host_name_problem(std::string_view host) {
    // This comes first because is_ip_address reads a C string, which a NUL inside the text would
    // end early.
    if (has_control_character(host)) return std::string("the host name holds a control character");
    if (is_ip_address(host) || is_dns_name(host)) return std::nullopt;
    return fmt::format("{} is not a DNS name or an IP address (write an IPv6 address without brackets)", host);
}

std::optional<std::string> bind_address_problem(std::string_view address) {
    if (has_control_character(address)) return std::string("the bind address holds a control character");
    if (is_ip_address(address)) return std::nullopt;
    return fmt::format("{} is not an IPv4 or IPv6 address", address);
}

std::string url_host(std::string_view host) {
    return is_bare_ipv6(host) ? fmt::format("[{}]", host) : std::string(host);
}

std::string external_url(std::string_view host, std::uint16_t port) {
    return fmt::format("https://{}:{}", url_host(host), port);
}

}  // namespace drelm::acme::setup
