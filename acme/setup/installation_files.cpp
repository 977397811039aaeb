/*
 * Holds small conversions for installation files, error texts, hosts, dates and environment
 * values. Most turn an unusable input into an empty optional or a fixed fallback, so callers
 * cannot tell a missing value from a malformed one. The environment helpers share one reader that
 * treats ill-formed UTF-8 like an unset variable.
 */
#include "acme/setup/installation_files.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/setup/command_output.hpp"
#include "base/utf8.hpp"
#include "base/utf8_text.hpp"

namespace drelm::acme::setup {

base::FileResult<void> write_sensitive_file(const std::filesystem::path& path, base::ByteView content) {
    return base::write_file_atomically(path, content, {.mode = base::kSensitiveFileMode});
}

std::optional<std::string> external_host_from_config(std::optional<std::string> host, const nlohmann::json& config) {
    // A given host wins before the config is looked at, whatever the config holds.
    if (host) return host;
    if (!config.is_object()) return std::nullopt;
    const auto member = config.find("external_url");
    if (member == config.end() || !member->is_string()) return std::nullopt;
    std::string_view url = member->get_ref<const std::string&>();
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.starts_with("http://")) url.remove_prefix(7);
    // Tested before the cut at ":", because an IPv6 address contains colons itself. For
    // "[2001:db8::1]:8443/" the bracket closes at index 12, and the 11 characters from index 1 are
    // the address.
    if (url.starts_with('[')) {
        if (const std::size_t close = url.find(']'); close != std::string_view::npos)
            return std::string(url.substr(1, close - 1));
    }
    // When the character is absent, find returns npos and substr keeps the whole text.
    // "ca.example:8443/acme" is cut at index 10, leaving "ca.example" with nothing for the next
    // cut to remove.
    url = url.substr(0, url.find(':'));
    url = url.substr(0, url.find('/'));
    return std::string(url);
}

std::optional<std::string> bytes_to_string_lossy(std::optional<base::ByteView> bytes) {
    if (!bytes) return std::nullopt;
    return base::utf8_lossy(*bytes);
}

std::string installer_error(std::string_view phrase, std::string_view detail) {
    return fmt::format("{}: {}", phrase, detail);
}

std::string installer_error(std::string_view phrase, std::size_t position, std::string_view detail) {
    return fmt::format("{} {}: {}", phrase, position, detail);
}

std::optional<std::string> bytes_to_string_checked(std::optional<base::ByteView> bytes) {
    if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(base::as_text(*bytes));
}

std::string host_or_localhost(std::optional<std::string> host) { return host ? std::move(*host) : "localhost"; }

std::optional<nlohmann::json> clone_json_object(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    return value;
}

std::string string_or_empty(const base::FileResult<std::string>& read) { return read ? *read : std::string(); }

bool is_active_output(const std::optional<std::string>& output) {
    // The trim matters because systemctl ends its output with a newline.
    return output && trim_white_space(*output) == "active";
}

namespace {

std::optional<std::string> utf8_environment(const char* name) {
    const char* value = std::getenv(name);
    // The null test has to come first, since building a string_view from a null pointer is
    // undefined.
    if (value == nullptr || !base::is_valid_utf8(std::string_view(value))) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::string> fallback_keystore_passphrase() {
    if (auto value = utf8_environment("DRELM_LOCKBOX_PASSPHRASE")) return value;
    return utf8_environment("DRELM_KEYSTORE_PASSPHRASE");
}

std::string policy_domain_of_host(std::string_view host) {
    const auto dot = host.find('.');
    // Asking for a second dot keeps a lone last label from being proposed: after "ca." only
    // "example" is left, so the whole host is returned.
    if (dot != std::string_view::npos && host.substr(dot + 1).find('.') != std::string_view::npos)
        return std::string(host.substr(dot + 1));
    return std::string(host);
}

std::string expiry_date_text(std::int64_t seconds) {
    // Years 0 to 9999: what four digits can show.
    constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
    // Rejecting the range first keeps the year within the four digits of the format below.
    if (seconds < kFirst || seconds > kLast) return "Unknown";
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (::gmtime_r(&time, &parts) == nullptr) return "Unknown";
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 print as 2026-03.
    return fmt::format("{:04}-{:02}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

std::string home_dir_or_tmp() { return utf8_environment("HOME").value_or("/tmp"); }

std::string home_dir_or_dot() { return utf8_environment("HOME").value_or("."); }

std::string current_dir_or_dot() {
    // With an error_code, current_path reports a failure here instead of throwing.
    std::error_code error;
    auto directory = std::filesystem::current_path(error);
    return error ? std::string(".") : directory.string();
}

}  // namespace drelm::acme::setup
