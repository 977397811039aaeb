/*
 * Carries out one visit to the menu: a question picks an area, that area's action asks what it
 * needs and runs to its end, and the result goes back up. The coroutine builds a ConfigureMenu
 * over its own parameters, and run picks the action by the index of the chosen item. Installation
 * files are addressed below the installation's path, while trust stores and web servers come from
 * the system argument. A failing step returns its message at once; declining a question or
 * choosing Back is a success.
 */
#include "acme/setup/configure_menu.hpp"

#include <fmt/format.h>

#include "acme/setup/command_output.hpp"
#include "acme/setup/installation_files.hpp"
#include "acme/setup/menu_screen.hpp"
#include "acme/setup/web_ui_settings.hpp"
#include "base/file.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/builder.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::setup {
namespace fs = std::filesystem;
namespace {

using certinspect::Colour;
using certinspect::Style;
using core::algo::AlgorithmId;

// Stands in when the installation has no port of its own.
constexpr std::uint16_t kDefaultAcmePort = 6446;
// Used for the certificate and for the line that reports its validity, so the two agree.
constexpr std::uint32_t kTlsValidityDays = 365;

// Keeps references to the installation, the prompter and the system, so all three must outlive the
// object; only the directory is copied. configure_menu meets this by using a temporary over
// parameters that live as long as its coroutine.
class ConfigureMenu {
public:
    ConfigureMenu(const InstallationInfo& installation, Prompter& prompter, const ConfigureMenuSystem& system)
        : installation_(installation), dir_(installation.path), prompter_(prompter), system_(system) {}

    WizardResult run();

private:
    std::FILE* out() const { return system_.screen.out; }
    void line(std::string_view text = {}) const { write_line(out(), text); }
    // Screens and questions go to different streams: what was printed shows before the question.
    Prompter& ask() const {
        // Asking through this method, not through prompter_ directly, is what keeps that order.
        // The admin and web interface menus get the bare prompter and do not pass through here.
        std::fflush(out());
        return prompter_;
    }
    // Regenerating, importing and the found check all take the pair's paths from these two
    // methods, so a changed name stays consistent between them.
    fs::path tls_certificate() const { return dir_ / "tls" / "server-chain.crt"; }
    fs::path tls_key() const { return dir_ / "tls" / "server.key"; }

    WizardResult web_ui();
    WizardResult tls_settings();
    WizardResult regenerate_tls();
    WizardResult import_tls();
    WizardResult trust_ca();
    WizardResult proxy();

    const InstallationInfo& installation_;
    fs::path dir_;
    Prompter& prompter_;
    const ConfigureMenuSystem& system_;
};

WizardResult ConfigureMenu::run() {
    write_menu_heading(out(), "Configure DRELM ACME");
    // The switch below goes by position, so the items and the case numbers must change together.
    // Back is index 4 and falls to the default, which leaves the success set beforehand.
    const std::vector<std::string> items{
        "Web UI        - Install/configure admin portal",
        "TLS Settings  - Update certificates and settings",
        "Proxy Config  - Configure Apache/Nginx reverse proxy",
        "Admin Certs   - Manage admin certificates",
        "Back          - Return to main menu",
    };
    const std::size_t chosen = DRELM_TRY(menu_answer(ask().select("Configuration option", items, 0)));
    WizardResult result = base::Ok{};
    switch (chosen) {
    case 0: result = web_ui(); break;
    case 1: result = tls_settings(); break;
    case 2: result = proxy(); break;
    case 3: result = manage_admin_certificates(installation_, prompter_, system_.screen); break;
    default: break;
    }
    // Shows what the action printed after its last question, whether it succeeded or failed. A
    // failed selection returns before this point, but ask() had flushed by then.
    std::fflush(out());
    return result;
}

WizardResult ConfigureMenu::web_ui() {
    write_menu_heading(out(), "Web UI Configuration");
    const fs::path webui = dir_ / "webui";
    // The directory decides whether the interface counts as installed; webui-config.json is not
    // consulted.
    if (!path_present(webui)) {
        line("  Web UI is not installed");
        line();
        line("  The DRELM Admin Web UI provides:");
        line("    - Certificate management interface");
        line("    - CA status dashboard");
        line("    - Audit log viewer");
        line();
        const bool install = DRELM_TRY(menu_answer(ask().confirm("Install Web UI?", true)));
        if (!install) return base::Ok{};
        return configure_web_ui(installation_, prompter_, out());
    }
    line(fmt::format("  {} Web UI is already installed", green_tick()));
    line();
    const std::vector<std::string> items{
        "Reconfigure - Update settings",
        "Uninstall   - Remove Web UI",
        "Back        - Return to menu",
    };
    const std::size_t chosen = DRELM_TRY(menu_answer(ask().select("Web UI option", items, 0)));
    if (chosen == 0) return configure_web_ui(installation_, prompter_, out());
    if (chosen == 1) {
        // The default is no, so Enter alone leaves the directory in place. Installing, above,
        // defaults to yes.
        const bool remove = DRELM_TRY(menu_answer(ask().confirm("Remove Web UI?", false)));
        if (!remove) return base::Ok{};
        line("  Removing Web UI...");
        std::error_code ignored;
        fs::remove_all(webui, ignored);
        line(fmt::format("  {} Web UI removed", green_tick()));
    }
    // Reached by Back (index 2) and after a removal.
    return base::Ok{};
}

WizardResult ConfigureMenu::tls_settings() {
    write_menu_heading(out(), "TLS Configuration");
    // Both files must be present: a certificate without its key is reported as not found. This
    // only changes what is shown, as the same options follow either way.
    if (path_present(tls_certificate()) && path_present(tls_key())) {
        line(fmt::format("  {} TLS certificate found", green_tick()));
        line("    Cert: " + tls_certificate().string());
        line("    Key:  " + tls_key().string());
    } else {
        line(fmt::format("  {} TLS certificate not found", red_cross()));
    }
    line();
    const std::vector<std::string> items{
        "Regenerate  - Create new TLS certificate from CA",
        "Import      - Import existing certificate",
        "Trust CA    - Add CA to system trust store",
        "Back        - Return to menu",
    };
    const std::size_t chosen = DRELM_TRY(menu_answer(ask().select("TLS option", items, 0)));
    switch (chosen) {
    case 0: return regenerate_tls();
    case 1: return import_tls();
    case 2: return trust_ca();
    default: return base::Ok{};
    }
}

// A self-signed ECDSA P-256 server certificate for one host name, valid for a year; the key is
// written 0600 from its first byte.
WizardResult ConfigureMenu::regenerate_tls() {
    line();
    // The answer serves twice, as the common name of the subject and as the single DNS name of the
    // certificate.
    const std::string host = DRELM_TRY(menu_answer(ask().text("  Server hostname (for certificate SAN)", "localhost")));
    line(fmt::format("  Generating TLS certificate for {}...", host));
    // Shows the progress line before the key is generated, not together with the outcome.
    std::fflush(out());

    // The result wraps a pointer to the pair, hence `(*key)->` for its members and `**key` for the
    // pair itself when signing.
    auto key = core::algo::KeyPair::generate(AlgorithmId::EcdsaP256);
    if (!key) return base::Err(fmt::format("Key generation failed: {}", key.error().to_string()));
    auto public_key = (*key)->public_key_der();
    if (!public_key) return base::Err(fmt::format("Public key export failed: {}", public_key.error().to_string()));

    // The builder gets the public half of the same key that signs below, which makes the
    // certificate self-signed. The algorithm named here has to match the one the key was generated
    // with.
    core::cert::CertificateBuilder builder(core::cert::SubjectName(host).with_organization("DRELM CA"),
                                           std::move(public_key).value(), AlgorithmId::EcdsaP256);
    builder.validity = core::cert::Validity::for_days(kTlsValidityDays);
    builder.subject_alt_names = core::cert::SubjectAltNames{}.add_dns_name(host);
    builder.extended_key_usage = core::cert::server_auth_eku();
    auto certificate = builder.sign_to_summary(**key);
    if (!certificate)
        return base::Err(installer_error(installer_phrase::kCertificateGeneration, certificate.error().to_string()));

    // Nothing has touched the disk so far, so a failure to generate, export the public key or sign
    // leaves an existing pair as it was.
    std::error_code error;
    fs::create_directories(dir_ / "tls", error);
    if (error) return base::Err(fmt::format("Failed to create {}: {}", (dir_ / "tls").string(), error.message()));
    // The text has CRLF line ends, and the test expects them.
    const std::string pem = core::der::pem_encode("CERTIFICATE", certificate->der, core::der::pem_crlf);
    if (auto written = base::write_file_atomically(tls_certificate(), base::as_bytes(std::string_view(pem))); !written)
        return base::Err(written.error().to_string());

    auto key_pem = (*key)->private_key_pem();
    if (!key_pem) return base::Err(installer_error(installer_phrase::kKeyExport, key_pem.error().to_string()));
    if (auto written = write_sensitive_file(tls_key(), base::as_bytes(key_pem->view())); !written)
        return base::Err(written.error().to_string());

    line(fmt::format("  {} TLS certificate regenerated", green_tick()));
    line("    Cert: " + tls_certificate().string());
    line("    Key:  " + tls_key().string());
    line("    SAN:  " + host);
    line(fmt::format("    Validity: {} days", kTlsValidityDays));
    return base::Ok{};
}

// The operator's certificate and key, neither parsed: the certificate keeps its source's
// permission bits, the key is written 0600 whatever its source's were.
WizardResult ConfigureMenu::import_tls() {
    line();
    // No default is offered, so an empty answer is asked again. Both paths are collected before
    // anything is created or copied, and a prompt that fails leaves the files alone.
    const std::string certificate = DRELM_TRY(menu_answer(ask().text("  Certificate file path", std::nullopt)));
    const std::string key = DRELM_TRY(menu_answer(ask().text("  Private key file path", std::nullopt)));

    std::error_code error;
    fs::create_directories(dir_ / "tls", error);
    if (error) return base::Err(fmt::format("Failed to create {}: {}", (dir_ / "tls").string(), error.message()));

    // Gives each copy failure one form that names source and target, such as "Failed to copy a.crt
    // to <dir>/tls/server-chain.crt: <detail>".
    const auto copy_failed = [](const std::string& source, const fs::path& target, std::string_view detail) {
        return fmt::format("Failed to copy {} to {}: {}", source, target.string(), detail);
    };
    // Read in full before the target is written, so an unreadable source leaves the old
    // certificate in place.
    auto certificate_bytes = base::read_file(certificate);
    if (!certificate_bytes) return base::Err(copy_failed(certificate, tls_certificate(), certificate_bytes.error().to_string()));
    // status follows symbolic links, so a linked source yields the bits of the file it points to,
    // not those of the link.
    const fs::file_status source = fs::status(certificate, error);
    if (error) return base::Err(copy_failed(certificate, tls_certificate(), error.message()));
    // The mask drops the marker values of fs::perms outside the mode bits; a 0640 source gives
    // 0640 here.
    const auto mode = static_cast<mode_t>(source.permissions() & fs::perms::mask);
    if (auto written = base::write_file_atomically(tls_certificate(), base::as_bytes(std::string_view(*certificate_bytes)),
                                                   {.mode = mode});
        !written)
        return base::Err(copy_failed(certificate, tls_certificate(), written.error().to_string()));

    auto key_bytes = base::read_secret_file(key);
    if (!key_bytes) return base::Err(copy_failed(key, tls_key(), key_bytes.error().to_string()));
    if (auto written = write_sensitive_file(tls_key(), key_bytes->view()); !written)
        return base::Err(copy_failed(key, tls_key(), written.error().to_string()));

    line(fmt::format("  {} Certificate imported", green_tick()));
    return base::Ok{};
}

// The certificate clients of this machine are to trust: the issuing CA's, which the setup and the
// PKCS#12 import write, else the root of a two-tier CA.
WizardResult ConfigureMenu::trust_ca() {
    std::optional<fs::path> certificate;
    // The order is the preference: the first file present wins, so root.crt is taken only when
    // there is no issuing.crt.
    for (const fs::path& candidate : {dir_ / "ca" / "issuing.crt", dir_ / "ca" / "root.crt"}) {
        if (path_present(candidate)) {
            certificate = candidate;
            break;
        }
    }
    if (!certificate) {
        line(fmt::format("  {} CA certificate not found", red_cross()));
        // A missing CA is shown on the screen and, like a failed store update below, still counts
        // as a completed visit.
        return base::Ok{};
    }
    // Puts the text shown so far ahead of anything the store's update command may print.
    std::fflush(out());
    if (auto trusted = install_ca_trust(*certificate, system_.trust_stores); trusted)
        line(fmt::format("  {} CA added to system trust store", green_tick()));
    else
        line(fmt::format("  {} Failed to add CA to trust store: {}", red_cross(), trusted.error()));
    return base::Ok{};
}

WizardResult ConfigureMenu::proxy() {
    write_menu_heading(out(), "Reverse Proxy Configuration");
    // Detection comes before the question, so without a web server nothing is asked and nothing is
    // written.
    const WebServerKind kind = detect_web_servers(system_.web_servers);
    switch (kind) {
    case WebServerKind::Apache: line(fmt::format("  {} Apache detected", green_tick())); break;
    case WebServerKind::Nginx: line(fmt::format("  {} Nginx detected", green_tick())); break;
    default:
        line(fmt::format("  {} No web server detected", styled("○", Colour::Yellow)));
        line("  Install Apache or Nginx first to use reverse proxy.");
        return base::Ok{};
    }
    line();
    const ProxySettings settings{.state_dir = dir_,
                                 .server_name = installation_external_host(installation_),
                                 .acme_port = installation_.port.value_or(kDefaultAcmePort)};
    const bool generate = DRELM_TRY(menu_answer(ask().confirm("Generate reverse proxy configuration?", true)));
    if (!generate) return base::Ok{};
    std::fflush(out());
    DRELM_TRY_VOID(write_reverse_proxy_config(kind, settings, system_.web_servers));
    line();
    line(fmt::format("  {} Proxy configuration generated", green_tick()));
    return base::Ok{};
}

}  // namespace

// Supplies the real machine's trust stores and web server paths through the defaults of
// ConfigureMenuSystem, then defers to the overload below.
boost::asio::awaitable<WizardResult> configure_menu(InstallationInfo installation, Prompter prompter) {
    ConfigureMenuSystem system;
    WizardResult result = co_await configure_menu(std::move(installation), prompter, std::move(system));
    co_return result;
}

// The parameters are taken by value so that they live in the coroutine's frame while the menu
// refers to them. run() never suspends: the thread driving the coroutine is held through every
// question and file operation until the visit ends.
boost::asio::awaitable<WizardResult> configure_menu(InstallationInfo installation, Prompter prompter,
                                                    ConfigureMenuSystem system) {
    WizardResult result = ConfigureMenu(installation, prompter, system).run();
    co_return result;
}

}  // namespace drelm::acme::setup
