/*
 * Asks the operator for the admin web interface's settings and stores them as JSON in the
 * installation directory. configure_web_ui collects the answers into a WebUiConfig,
 * encode_web_ui_config turns that into text, and the text replaces the file in one atomic write. A
 * failing prompt or encoding returns before the write, so an earlier settings file survives it.
 * The closing address combines the port just chosen with the host from installation_external_host.
 */
#include "acme/setup/web_ui_settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/setup/command_output.hpp"
#include "base/encoding.hpp"
#include "base/file.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::setup {
namespace {

using certinspect::Colour;
using certinspect::Style;
using nlohmann::ordered_json;

ordered_json optional_path(const std::optional<std::filesystem::path>& path) {
    return path ? ordered_json(path->string()) : ordered_json(nullptr);
}

std::string arrow() { return styled("→", Colour::None, Style::Dim); }

}  // namespace

base::Result<std::string, std::string> encode_web_ui_config(const WebUiConfig& config) {
    // ordered_json keeps insertion order where plain json would sort the keys, so the order of
    // these assignments is the order in the file.
    ordered_json object;
    object["enabled"] = config.enabled;
    object["port"] = config.port;
    object["bind_address"] = config.bind_address;
    object["tls_enabled"] = config.tls_enabled;
    object["tls_cert"] = optional_path(config.tls_cert);
    object["tls_key"] = optional_path(config.tls_key);
    object["mtls_required"] = config.mtls_required;
    object["client_ca_cert"] = optional_path(config.client_ca_cert);
    object["admin_pfx_path"] = optional_path(config.admin_pfx_path);
    object["admin_pfx_password_hash"] =
        config.admin_pfx_password_hash ? ordered_json(*config.admin_pfx_password_hash) : ordered_json(nullptr);
    object["allowed_client_cns"] = config.allowed_client_cns;
    // dump throws on a string that is not valid UTF-8, which a path on Linux may well be; the
    // exception becomes an error value here.
    try {
        return object.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return base::Err(fmt::format("Failed to serialize Web UI configuration: {}", error.what()));
    }
}

std::string installation_external_host(const InstallationInfo& installation) {
    if (!installation.external_url) return "localhost";
    std::string url = *installation.external_url;
    for (std::size_t at; (at = url.find("https://")) != std::string::npos;) url.erase(at, 8);
    // Without a colon find gives npos, and substr then takes the whole text.
    return url.substr(0, url.find(':'));
}

WizardResult configure_web_ui(const InstallationInfo& installation, Prompter& prompter, std::FILE* out) {
    const auto line = [out](std::string_view text = {}) { write_line(out, text); };
    // Questions do not go through `out`, so text still in its buffer could otherwise appear after
    // the question it introduces.
    const auto before_question = [out] { std::fflush(out); };

    line();
    line("  " + styled("Web UI Settings:", Colour::Yellow));
    line();
    before_question();
    auto port = prompter.number("  Web UI port", kDefaultWebUiPort);
    if (!port) return base::Err(port.error().to_string());
    auto mtls = prompter.confirm("  Require client certificate (mTLS)", true);
    if (!mtls) return base::Err(mtls.error().to_string());

    const std::filesystem::path& dir = installation.path;
    WebUiConfig config;
    config.port = *port;
    config.tls_cert = dir / "tls/server-chain.crt";
    config.tls_key = dir / "tls/server.key";
    config.mtls_required = *mtls;
    config.client_ca_cert = dir / "ca/issuing-ca.crt";

    // Without client certificates no password is asked, and the bundle's path and hash stay absent
    // and are written as null.
    if (*mtls) {
        line();
        line("  " + styled("Admin Client Certificate:", Colour::Yellow));
        line("  A PFX file will be generated for admin access.");
        line();
        before_question();
        auto password = prompter.password("  Set PFX password",
                                          PasswordConfirmation{"  Confirm password", "Passwords don't match"});
        if (!password) return base::Err(password.error().to_string());
        config.admin_pfx_path = dir / "admin-client.pfx";
        // The 32-byte digest becomes 64 hexadecimal digits; the password itself goes neither into
        // the configuration nor onto the screen.
        config.admin_pfx_password_hash = base::hex_encode(core::cert::sha256(base::as_bytes(password->view())));
        line();
        line(fmt::format("  {} Admin PFX will be created at: {}", arrow(), config.admin_pfx_path->string()));
        line(fmt::format("  {} Import this file into your browser to access the Web UI", arrow()));
    }

    auto text = encode_web_ui_config(config);
    if (!text) return base::Err(std::move(text).error());
    const std::filesystem::path file = dir / "webui-config.json";
    if (auto written = base::write_file_atomically(file, base::as_bytes(std::string_view(*text))); !written)
        return base::Err(written.error().to_string());

    line();
    line(fmt::format("  {} Web UI configuration saved", green_tick()));
    line("  Config: " + file.string());
    line();
    line(fmt::format("  {} Web UI will be available at: https://{}:{}", arrow(), installation_external_host(installation),
                     *port));
    std::fflush(out);
    return base::Ok{};
}

}  // namespace drelm::acme::setup
