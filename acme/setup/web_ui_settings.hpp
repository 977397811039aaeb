#pragma once
// The settings file of the admin web interface, webui-config.json in the installation directory,
// and the dialog that writes it. Server start-up reads only `admin_pfx_password_hash` from it: the
// SHA-256 of the admin bundle's password, which doubles as the admin bearer token.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acme/setup/installation.hpp"
#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"
#include "base/result.hpp"

namespace drelm::acme::setup {

inline constexpr std::uint16_t kDefaultWebUiPort = 6447;

struct WebUiConfig {
    bool enabled = true;
    std::uint16_t port = kDefaultWebUiPort;
    std::string bind_address = "0.0.0.0";
    bool tls_enabled = true;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    bool mtls_required = false;
    std::optional<std::filesystem::path> client_ca_cert;
    std::optional<std::filesystem::path> admin_pfx_path;
    std::optional<std::string> admin_pfx_password_hash;  // 64 lower-case hexadecimal digits
    std::vector<std::string> allowed_client_cns;
};

// The file's text: one object with the members in declaration order, two-space indentation, an
// absent value as null, no line feed at the end. A path or text that is not valid UTF-8 cannot
// be written: the error says which.
base::Result<std::string, std::string> encode_web_ui_config(const WebUiConfig& config);

// The host an installation is announced under: its external URL with every "https://" removed,
// up to the first ":"; "localhost" without one.
std::string installation_external_host(const InstallationInfo& installation);

// The dialog: the port, whether client certificates are required and then the admin bundle's
// password (typed twice; only its hash is kept), then the file written whole. Screens go to
// `out`, questions through `prompter`. The error is the failing prompt's, the serialization's or
// the write's; nothing is printed for it.
WizardResult configure_web_ui(const InstallationInfo& installation, Prompter& prompter, std::FILE* out);

}  // namespace drelm::acme::setup
