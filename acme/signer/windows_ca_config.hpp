#pragma once
// The settings of the Windows AD CS signer (the "windows_ca" object of ca/config.json), the
// checked values that alone may enter a PowerShell script, and where the WinRM password comes
// from.
//
// Only values these checks admit (a host name of letters, digits and hyphens; a CA name and a
// template of letters, digits, "-", "_" and, for the CA name, space; 40 hexadecimal digits) are
// ever placed into a script, so nothing a setting holds needs quoting there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "acme/signer/signer_error.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace drelm::acme::signer {

struct WindowsCaConfig {
    std::string hostname = "localhost";
    std::uint16_t port = 5986;
    bool use_https = true;
    std::string username;
    base::SecretString password;  // empty under certificate authentication
    std::string template_name = "WebServer";
    std::string ca_name;
    std::optional<std::string> ca_cert_path;
    std::optional<std::string> ca_thumbprint;
    std::uint64_t max_concurrent_requests = 5;
    std::uint64_t timeout_secs = 60;
    bool auto_approve = true;
    std::optional<std::string> client_cert_path;
    std::optional<std::string> client_key_path;

    // Client-certificate login: both paths given.
    bool uses_certificate_auth() const { return client_cert_path.has_value() && client_key_path.has_value(); }

    // Reads the members of the "windows_ca" object. A member that is missing or of another JSON
    // type takes its default (numbers must be unsigned integers; only the low 16 bits of "port"
    // count); a value that is not an object gives every default. Never fails: the values are
    // checked by `check_windows_ca_target` and the signer's constructor.
    static WindowsCaConfig from_json(const nlohmann::json& windows_ca);
};

// A host name of at most 253 bytes, in labels of 1 to 63 ASCII letters, digits and inner hyphens.
class WindowsHost {
public:
    static base::Result<WindowsHost, SignerError> parse(std::string_view text);
    const std::string& text() const { return text_; }

private:
    explicit WindowsHost(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A CA's common name: 1 to 64 ASCII letters, digits, "-", "_" and spaces.
class CaName {
public:
    static base::Result<CaName, SignerError> parse(std::string_view text);
    const std::string& text() const { return text_; }

private:
    explicit CaName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A certificate template name: 1 to 64 ASCII letters, digits, "-" and "_".
class TemplateName {
public:
    static base::Result<TemplateName, SignerError> parse(std::string_view text);
    const std::string& text() const { return text_; }

private:
    explicit TemplateName(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A certificate thumbprint: 40 hexadecimal digits once white space and ":" are removed, held in
// upper case, as Windows compares them.
class Thumbprint {
public:
    static base::Result<Thumbprint, SignerError> parse(std::string_view text);
    const std::string& text() const { return text_; }

private:
    explicit Thumbprint(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// The CA a signer talks to, every part checked.
struct WindowsCaTarget {
    WindowsHost host;
    CaName ca_name;
    TemplateName template_name;
    std::optional<Thumbprint> thumbprint;
};

// Checks host, CA name, template and thumbprint in that order; the first fault is the result
// (Configuration, with the text naming it).
base::Result<WindowsCaTarget, SignerError> check_windows_ca_target(const WindowsCaConfig& config);

// The settings as server start-up hands them to the signer: the "windows_ca" object read, the
// login chosen and the password found. Certificate login when both client paths are given (INFO
// "Windows CA Bridge using certificate-based WinRM auth"); with one of them a WARN naming it and
// password login. The password comes from DRELM_WINDOWS_CA_PASSWORD (INFO naming the variable;
// the variable leaves the environment once read, its bytes wiped, so no child inherits it; set
// but empty is refused), else from the lockbox entry "windows-ca-password" of
// `<state_dir>/keystore.db` opened with `lockbox_passphrase` (no log line). Every way this ends
// without usable settings logs its WARN under `drelm_acme::server` and gives nothing, as does an
// empty user name with password login. Opens the lockbox (one Argon2id derivation): call it on
// the start-up task or the blocking pool.
std::optional<WindowsCaConfig> read_windows_ca_settings(const nlohmann::json& windows_ca,
                                                        const std::optional<std::filesystem::path>& state_dir,
                                                        const base::SecretString* lockbox_passphrase);

}  // namespace drelm::acme::signer
