/*
 * Puts an Apache or nginx site in front of the local ACME listener. Detection weighs directory
 * checks against systemd unit states to choose one server, and that choice later selects an
 * installer. Both installers take the same path: build the site text from the settings, write the
 * copy in the state directory, then, if the server has a sites directory, write the site there,
 * enable it, test and reload. Nothing is remembered between calls except on disk, so a later call
 * overwrites the texts and meets the link an earlier one left.
 */
#include "acme/setup/reverse_proxy.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "acme/setup/child_process.hpp"
#include "acme/setup/command_output.hpp"
#include "common/system_command.hpp"

namespace drelm::acme::setup {
namespace fs = std::filesystem;
namespace {

// Inserted into both nginx location blocks as the "headers" argument. The text ends with its own
// newline, so the template adds none after the placeholder. fmt does not parse an argument again,
// so names such as $host come through unchanged.
constexpr std::string_view kForwardedHeaders =
    "        proxy_set_header Host $host;\n"
    "        proxy_set_header X-Real-IP $remote_addr;\n"
    "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
    "        proxy_set_header X-Forwarded-Proto $scheme;\n";

bool any_present(const std::vector<fs::path>& dirs) {
    for (const fs::path& dir : dirs)
        if (path_present(dir)) return true;
    return false;
}

// Only the exact answer "active" counts; a unit that is "activating" or "failed" is treated as not
// running.
bool is_running(const std::string& unit) { return systemctl_is_active(unit) == "active"; }

base::Result<void, std::string> write_text_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return base::Err(fmt::format("Failed to write {}: {}", path.string(), std::strerror(errno)));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so an error such as a full disk may show up only here. The
    // stream must therefore be checked after the close, not just after the write.
    out.close();
    if (!out) return base::Err(fmt::format("Failed to write {}: {}", path.string(), std::strerror(errno)));
    return base::Ok{};
}

// Whether an Apache site text has an SSLCertificateFile directive that is not commented out.
bool names_a_certificate(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // On a blank line the search gives npos, and the minimum turns that into the whole length,
        // because remove_prefix must not go past the end. "    # SSLCertificateFile /x" is cut to
        // a text that starts with "#", so a commented directive does not match below.
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.starts_with("SSLCertificateFile ") || line.starts_with("SSLCertificateFile\t")) return true;
        // If the last line has no newline, end equals the size and start becomes size + 1, which
        // ends the loop.
        start = end + 1;
    }
    return false;
}

bool succeeds(const std::vector<std::string>& argv) {
    // A missing status counts as a failure just like a nonzero exit, so callers need to handle
    // only one kind of bad result.
    auto status = common::run_attached(argv);
    return status && common::exited_zero(*status);
}

std::string test_failure(std::string_view server, const fs::path& site) {
    return fmt::format("{} configuration test failed: {} is saved but not enabled; set its certificate paths and "
                       "enable it",
                       server, site.string());
}

void print_saved(const fs::path& copy) {
    write_line(stdout, fmt::format("       {} Config saved to: {}", styled("→", certinspect::Colour::None,
                                                                             certinspect::Style::Dim),
                                   copy.string()));
}

base::Result<void, std::string> install_nginx(const ProxySettings& settings, const WebServerPaths& paths) {
    const std::string text = nginx_proxy_config(settings);
    const fs::path copy = settings.state_dir / "nginx-proxy.conf";
    DRELM_TRY_VOID(write_text_file(copy, text));
    // Without this directory only the copy is written, and the operator has to put it in place by
    // hand.
    if (path_present(paths.nginx_sites_available)) {
        const fs::path site = paths.nginx_sites_available / "drelm-acme";
        DRELM_TRY_VOID(write_text_file(site, text));
        const fs::path link = paths.nginx_sites_enabled / "drelm-acme";
        // Records whether this call made the link. It stays false when the link was there already
        // or could not be created, so a failed test removes only what this call added.
        bool linked_now = false;
        if (!path_present(link)) {
            std::error_code ignored;
            fs::create_symlink(site, link, ignored);
            linked_now = !ignored;
        }
        // The site must be linked before this test, since nginx -t reads the whole active
        // configuration and would not see an unlinked file. For the same reason a mistake in
        // another site also fails here.
        if (!succeeds({"nginx", "-t"})) {
            if (linked_now) {
                std::error_code ignored;
                fs::remove(link, ignored);
            }
            return base::Err(test_failure("nginx", site));
        }
        (void)common::run_attached({"systemctl", "reload", "nginx"});
    }
    print_saved(copy);
    return base::Ok{};
}

base::Result<void, std::string> install_apache(const ProxySettings& settings, const WebServerPaths& paths) {
    const std::string text = apache_proxy_config(settings);
    const fs::path copy = settings.state_dir / "apache-proxy.conf";
    DRELM_TRY_VOID(write_text_file(copy, text));
    if (path_present(paths.apache_sites_available)) {
        const fs::path site = paths.apache_sites_available / "drelm-acme.conf";
        DRELM_TRY_VOID(write_text_file(site, text));
        // Has to be read before a2ensite runs, which creates this very entry; read later, it would
        // make a new site look like an old one and the failure branch would leave it enabled.
        const bool enabled_before = path_present(paths.apache_sites_enabled / "drelm-acme.conf");
        (void)common::run_attached({"a2ensite", "drelm-acme"});
        (void)common::run_attached({"a2enmod", "proxy", "proxy_http", "ssl"});
        // configtest checks only the syntax: a virtual host with SSLEngine on and no certificate
        // passes it, and the reload then stops Apache altogether. Such a site fails here too.
        if (!succeeds({"apache2ctl", "configtest"}) || !names_a_certificate(text)) {
            if (!enabled_before) (void)common::run_attached({"a2dissite", "drelm-acme"});
            return base::Err(test_failure("Apache", site));
        }
        (void)common::run_attached({"systemctl", "reload", "apache2"});
    }
    print_saved(copy);
    return base::Ok{};
}

}  // namespace

WebServerKind detect_web_servers(const WebServerPaths& paths) {
    const bool apache_installed = any_present(paths.apache_dirs);
    const bool nginx_installed = any_present(paths.nginx_dirs);
    // The unit is called apache2 on Debian and httpd on Red Hat systems, so either one counts.
    const bool apache_running = is_running("apache2") || is_running("httpd");
    const bool nginx_running = is_running("nginx");
    if (apache_running) return WebServerKind::Apache;
    // Running states are settled before installed ones: with nginx running and Apache merely
    // installed, this line chooses nginx.
    if (nginx_running) return WebServerKind::Nginx;
    if (apache_installed) return WebServerKind::Apache;
    if (nginx_installed) return WebServerKind::Nginx;
    return WebServerKind::None;
}

std::string nginx_proxy_config(const ProxySettings& settings) {
    // Doubled braces become single ones in the output. proxy_pass has no path after the upstream
    // name, so nginx forwards the request path as it came: /admin/x stays /admin/x.
    return fmt::format(
        "# DRELM ACME Reverse Proxy Configuration\n"
        "# Generated by drelm-acme installer\n"
        "\n"
        "upstream drelm_acme {{\n"
        "    server 127.0.0.1:{port};\n"
        "}}\n"
        "\n"
        "server {{\n"
        "    listen 443 ssl http2;\n"
        "    server_name {name};\n"
        "\n"
        "    # SSL configuration - update paths to your certificates\n"
        "    # ssl_certificate /path/to/your/cert.pem;\n"
        "    # ssl_certificate_key /path/to/your/key.pem;\n"
        "\n"
        "    # ACME endpoints\n"
        "    location / {{\n"
        "        proxy_pass https://drelm_acme;\n"
        "{headers}"
        "    }}\n"
        "\n"
        "    # Admin UI, served by the same listener\n"
        "    location /admin/ {{\n"
        "        proxy_pass https://drelm_acme;\n"
        "{headers}"
        "    }}\n"
        "}}\n",
        fmt::arg("port", settings.acme_port), fmt::arg("name", settings.server_name),
        fmt::arg("headers", kForwardedHeaders));
}

std::string apache_proxy_config(const ProxySettings& settings) {
    // SSLProxyEngine is needed because the backend address is https. No forwarding headers are set
    // as in the nginx text, since mod_proxy_http adds X-Forwarded-For itself. Both proxy lines
    // need the same trailing slashes for paths to map one to one.
    return fmt::format(
        "# DRELM ACME Reverse Proxy Configuration\n"
        "# Generated by drelm-acme installer\n"
        "\n"
        "<VirtualHost *:443>\n"
        "    ServerName {name}\n"
        "\n"
        "    # Enable SSL with your existing certificates\n"
        "    SSLEngine on\n"
        "    # SSLCertificateFile /path/to/your/cert.pem\n"
        "    # SSLCertificateKeyFile /path/to/your/key.pem\n"
        "\n"
        "    # ACME server proxy (the admin UI included)\n"
        "    SSLProxyEngine on\n"
        "    ProxyPreserveHost On\n"
        "    ProxyPass / https://127.0.0.1:{port}/\n"
        "    ProxyPassReverse / https://127.0.0.1:{port}/\n"
        "</VirtualHost>\n",
        fmt::arg("port", settings.acme_port), fmt::arg("name", settings.server_name));
}

base::Result<void, std::string> write_reverse_proxy_config(WebServerKind kind, const ProxySettings& settings,
                                                           const WebServerPaths& paths) {
    // With no default label, the compiler can warn when a new kind is left out.
    switch (kind) {
        case WebServerKind::Nginx: return install_nginx(settings, paths);
        case WebServerKind::Apache: return install_apache(settings, paths);
        case WebServerKind::None: return base::Ok{};
    }
    return base::Ok{};
}

}  // namespace drelm::acme::setup
