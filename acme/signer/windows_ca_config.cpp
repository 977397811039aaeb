/*
 * Turns the JSON settings of a Windows CA into checked values and a login, in two stages.
 * read_windows_ca_settings reads leniently, keeping defaults for absent or mistyped keys, and
 * settles the login: client certificate first, then the password variable, then the lockbox. It
 * reports unusable settings by a log line and an empty result. check_windows_ca_target is the
 * strict stage, which limits the length and characters of each name and returns the first
 * violation as a Configuration error. Reading the password variable removes it, so a second read
 * in the same process does not find it.
 */
#include "acme/signer/windows_ca_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::signer {
namespace {

constexpr std::string_view kStartupTarget = "drelm_acme::server";
constexpr std::string_view kPasswordVariable = "DRELM_WINDOWS_CA_PASSWORD";

// Compares against ASCII ranges instead of calling std::isalnum, so the result does not depend on
// the locale and bytes of 0x80 and above are refused.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Looks a key up without throwing: a value that is not an object, or lacks the key, gives null.
// The pointer refers into `object` and is good only as long as that is unchanged.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Leaves `out` untouched when the key is absent or no string, which is how the defaults of
// WindowsCaConfig survive. An empty string does count and overwrites the default.
void read_text(const nlohmann::json& object, std::string_view key, std::string& out) {
    if (const auto* value = member(object, key); value && value->is_string()) out = value->get<std::string>();
}
void read_text(const nlohmann::json& object, std::string_view key, std::optional<std::string>& out) {
    if (const auto* value = member(object, key); value && value->is_string()) out = value->get<std::string>();
}
void read_flag(const nlohmann::json& object, std::string_view key, bool& out) {
    if (const auto* value = member(object, key); value && value->is_boolean()) out = value->get<bool>();
}
std::optional<std::uint64_t> read_unsigned(const nlohmann::json& object, std::string_view key) {
    // A parsed text holds non-negative integers as unsigned; a value built in code may hold them
    // as signed.
    const auto* value = member(object, key);
    // Floating-point numbers are refused, so 443.0 counts as absent, and so does a negative number
    // such as -1.
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
}

// The value of the password variable, taken out of the environment: its bytes are wiped where
// they lie and the variable removed, so no child process inherits it. Unset, or not UTF-8:
// nothing; set but empty: an empty text.
std::optional<base::SecretString> take_password_variable() {
    const std::string name(kPasswordVariable);
    // getenv returns a pointer into the environment itself, not a copy, so wiping through it
    // clears the original bytes.
    char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    std::optional<base::SecretString> taken;
    // The copy has to be made before the wipe below. A value that is not UTF-8 is not copied, but
    // it is still wiped and removed.
    if (base::is_valid_utf8(value)) taken.emplace(std::string_view(value));
    // Has to come before unsetenv, after which the old bytes could no longer be reached through
    // the variable.
    base::secure_wipe(value, std::strlen(value));
    ::unsetenv(name.c_str());
    return taken;
}

std::optional<base::SecretString> password_from_lockbox(const std::optional<std::filesystem::path>& state_dir,
                                                        const base::SecretString& passphrase) {
    // Without a state directory this would be a bare "keystore.db" in the working directory; the
    // test of state_dir below keeps that path from being used.
    const std::filesystem::path path = state_dir.value_or(std::filesystem::path()) / "keystore.db";
    struct stat info {};
    // Checking for the file first gives a missing lockbox its own warning, apart from one that
    // exists but cannot be opened.
    if (!state_dir || ::stat(path.c_str(), &info) != 0) {
        base::log::warn(kStartupTarget, std::string_view("Windows Bridge configured but lockbox not found"));
        return std::nullopt;
    }
    auto lockbox = common::Lockbox::open(path, passphrase.view());
    if (!lockbox) {
        base::log::warn(kStartupTarget, "Failed to open lockbox for Windows CA: {}", lockbox.error().to_string());
        return std::nullopt;
    }
    auto stored = lockbox->get_key(common::kLockboxWindowsCaPassword);
    if (!stored) {
        base::log::warn(kStartupTarget, "Failed to load Windows CA password from lockbox: {}",
                        stored.error().to_string());
        return std::nullopt;
    }
    // A view of the bytes `stored` owns, so it must not be used after `stored` is gone.
    const std::string_view text = base::as_text(stored->view());
    if (!base::is_valid_utf8(text)) {
        base::log::warn(kStartupTarget, std::string_view("Windows CA password in lockbox is not valid UTF-8"));
        return std::nullopt;
    }
    return base::SecretString(text);  // `stored` wipes the decrypted bytes; the lockbox closes here
}

}  // namespace

// Never rejects anything: a missing or mistyped key keeps its default. The names and the
// thumbprint are taken unchecked and have to go through check_windows_ca_target.
WindowsCaConfig WindowsCaConfig::from_json(const nlohmann::json& windows_ca) {
    WindowsCaConfig config;
    read_text(windows_ca, "hostname", config.hostname);
    // Only the low 16 bits are kept, so 8443 stays 8443 while 70000 becomes 4464.
    if (auto port = read_unsigned(windows_ca, "port")) config.port = static_cast<std::uint16_t>(*port & 0xFFFF);
    read_flag(windows_ca, "use_https", config.use_https);
    read_text(windows_ca, "username", config.username);
    read_text(windows_ca, "template", config.template_name);
    read_text(windows_ca, "ca_name", config.ca_name);
    read_text(windows_ca, "ca_cert_path", config.ca_cert_path);
    read_text(windows_ca, "ca_thumbprint", config.ca_thumbprint);
    if (auto n = read_unsigned(windows_ca, "max_concurrent_requests")) config.max_concurrent_requests = *n;
    if (auto n = read_unsigned(windows_ca, "timeout_secs")) config.timeout_secs = *n;
    read_flag(windows_ca, "auto_approve", config.auto_approve);
    read_text(windows_ca, "client_cert_path", config.client_cert_path);
    read_text(windows_ca, "client_key_path", config.client_key_path);
    return config;
}

base::Result<WindowsHost, SignerError> WindowsHost::parse(std::string_view text) {
    if (text.empty()) return base::Err(SignerError::configuration("Hostname cannot be empty"));
    if (text.size() > 253) return base::Err(SignerError::configuration("Hostname too long (max 253 characters)"));
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // The last label has no dot after it and runs to the end of the text. For "ca.example" the
        // labels are "ca" (start 0, dot 2) and "example" (start 3).
        const std::string_view label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // The empty case also catches "ca..example", ".example" and a trailing dot as in
        // "example.". It has to come before front() and back(), which need at least one character.
        if (label.empty() || label.size() > 63)
            return base::Err(SignerError::configuration(fmt::format("Invalid hostname label length: '{}'", label)));
        if (label.front() == '-' || label.back() == '-')
            return base::Err(SignerError::configuration(
                fmt::format("Hostname label cannot start or end with hyphen: '{}'", label)));
        if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; }))
            return base::Err(SignerError::configuration(fmt::format(
                "Invalid characters in hostname: '{}'. Only alphanumeric and hyphens allowed.", text)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return WindowsHost(std::string(text));
}

// Spaces are allowed, as in "Corp Issuing CA", but no quotes, backslashes or other punctuation.
// The name is therefore the bare CA name, without the host part that certreq puts before a
// backslash.
base::Result<CaName, SignerError> CaName::parse(std::string_view text) {
    if (text.empty()) return base::Err(SignerError::configuration("CA name cannot be empty"));
    if (text.size() > 64) return base::Err(SignerError::configuration("CA name too long (max 64 characters)"));
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == ' '; }))
        return base::Err(SignerError::configuration(fmt::format(
            "Invalid characters in CA name: '{}'. Only alphanumeric, hyphens, underscores, and spaces allowed.", text)));
    return CaName(std::string(text));
}

// The same rule as for a CA name, but without spaces, so a template's display name with spaces is
// refused.
base::Result<TemplateName, SignerError> TemplateName::parse(std::string_view text) {
    if (text.empty()) return base::Err(SignerError::configuration("Template name cannot be empty"));
    if (text.size() > 64) return base::Err(SignerError::configuration("Template name too long (max 64 characters)"));
    if (!std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }))
        return base::Err(SignerError::configuration(fmt::format(
            "Invalid characters in template: '{}'. Only alphanumeric, hyphens, and underscores allowed.", text)));
    return TemplateName(std::string(text));
}

// Brings the usual spellings of a SHA-1 thumbprint to one form: 40 uppercase hex digits. The 59
// characters "ab:cd:..." printed by openssl lose 19 colons and leave 40 digits.
base::Result<Thumbprint, SignerError> Thumbprint::parse(std::string_view text) {
    if (text.empty()) return base::Err(SignerError::configuration("Thumbprint cannot be empty"));
    std::string digits;
    for (const char c : text) {
        if (c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
        digits.push_back(c);
    }
    // Counts what is left after the separators, so a text of colons alone is reported as "got 0".
    // Length is tested before content: 39 characters with a stray 'g' give the length error.
    if (digits.size() != 40)
        return base::Err(SignerError::configuration(
            fmt::format("Invalid thumbprint length: expected 40 hex characters, got {}", digits.size())));
    if (!std::all_of(digits.begin(), digits.end(), is_hex_digit))
        return base::Err(SignerError::configuration("Thumbprint must contain only hex characters (0-9, a-f, A-F)"));
    // With one letter case, equal thumbprints are equal as strings, however they were typed.
    std::transform(digits.begin(), digits.end(), digits.begin(),
                   [](char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; });
    return Thumbprint(std::move(digits));
}

base::Result<WindowsCaTarget, SignerError> check_windows_ca_target(const WindowsCaConfig& config) {
    auto host = WindowsHost::parse(config.hostname);
    if (!host) return base::Err(host.error());
    auto ca_name = CaName::parse(config.ca_name);
    if (!ca_name) return base::Err(ca_name.error());
    auto template_name = TemplateName::parse(config.template_name);
    if (!template_name) return base::Err(template_name.error());
    std::optional<Thumbprint> thumbprint;
    // No thumbprint at all is fine and leaves the field empty, but one that is set to an empty
    // string is an error.
    if (config.ca_thumbprint) {
        auto parsed = Thumbprint::parse(*config.ca_thumbprint);
        if (!parsed) return base::Err(parsed.error());
        thumbprint = std::move(parsed).value();
    }
    return WindowsCaTarget{std::move(host).value(), std::move(ca_name).value(), std::move(template_name).value(),
                           std::move(thumbprint)};
}

// An empty result means the settings cannot be used; the reason goes to the log and not to the
// caller. `lockbox_passphrase` may be null, which rules the lockbox out as a source.
std::optional<WindowsCaConfig> read_windows_ca_settings(const nlohmann::json& windows_ca,
                                                        const std::optional<std::filesystem::path>& state_dir,
                                                        const base::SecretString* lockbox_passphrase) {
    WindowsCaConfig config = WindowsCaConfig::from_json(windows_ca);
    // Returns before the password sources, so with a client certificate the variable stays in the
    // environment and an empty username is accepted.
    if (config.uses_certificate_auth()) {
        base::log::info(kStartupTarget, std::string_view("Windows CA Bridge using certificate-based WinRM auth"));
        return config;
    }
    if (config.client_cert_path || config.client_key_path)
        base::log::warn(kStartupTarget,
                        "Partial certificate auth config: only {} is set. Both client_cert_path and client_key_path "
                        "are required for certificate auth. Falling back to NTLM password auth.",
                        config.client_cert_path ? "client_cert_path" : "client_key_path");
    // A variable that is set but empty ends the search and the lockbox is not tried. One that is
    // not valid UTF-8 counts as unset and does lead on to the lockbox.
    if (auto from_environment = take_password_variable()) {
        if (from_environment->empty()) {
            base::log::warn(kStartupTarget, std::string_view("DRELM_WINDOWS_CA_PASSWORD is set but empty"));
            return std::nullopt;
        }
        base::log::info(kStartupTarget, std::string_view("Using Windows CA password from DRELM_WINDOWS_CA_PASSWORD env var"));
        config.password = std::move(*from_environment);
    } else if (lockbox_passphrase == nullptr) {
        base::log::warn(kStartupTarget,
                        std::string_view("Windows Bridge configured but no password source (set "
                                         "DRELM_WINDOWS_CA_PASSWORD, use lockbox, or configure certificate auth)"));
        return std::nullopt;
    } else {
        auto from_lockbox = password_from_lockbox(state_dir, *lockbox_passphrase);
        if (!from_lockbox) return std::nullopt;
        config.password = std::move(*from_lockbox);
    }
    // Checked last, so a password variable has already been removed from the environment when this
    // fails.
    if (config.username.empty()) {
        base::log::warn(kStartupTarget, std::string_view("Windows Bridge configured but username is empty"));
        return std::nullopt;  // the password is wiped with `config`
    }
    return config;
}

}  // namespace drelm::acme::signer
