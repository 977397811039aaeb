#pragma once
// A local Apache or nginx in front of the server on port 443: finding one, and writing, enabling
// and checking its site configuration.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "acme/setup/wizard_answers.hpp"
#include "base/result.hpp"

namespace drelm::acme::setup {

// Where the web servers keep their configuration (the system's own paths by default).
struct WebServerPaths {
    std::vector<std::filesystem::path> apache_dirs{"/etc/apache2", "/etc/httpd", "/usr/local/etc/apache24"};
    std::vector<std::filesystem::path> nginx_dirs{"/etc/nginx", "/usr/local/etc/nginx"};
    std::filesystem::path nginx_sites_available = "/etc/nginx/sites-available";
    std::filesystem::path nginx_sites_enabled = "/etc/nginx/sites-enabled";
    std::filesystem::path apache_sites_available = "/etc/apache2/sites-available";
    std::filesystem::path apache_sites_enabled = "/etc/apache2/sites-enabled";
};

// A running server wins over an installed one, Apache over nginx at the same level; `None` when
// neither is installed. Never fails: every error counts as "not found" or "not running".
WebServerKind detect_web_servers(const WebServerPaths& paths = {});

// What the site configuration needs to know of the installation.
struct ProxySettings {
    std::filesystem::path state_dir;  // receives the copy "nginx-proxy.conf" / "apache-proxy.conf"
    std::string server_name;          // the external host name
    std::uint16_t acme_port = 0;      // the server's HTTPS listener, which also serves /admin/
};

// The site texts. Both forward every path over HTTPS to the server's listener, keep the
// certificate lines commented for the operator to fill in, and pass the client's address on.
std::string nginx_proxy_config(const ProxySettings& settings);
std::string apache_proxy_config(const ProxySettings& settings);

// Writes the copy in the state directory and, where the web server's sites directory exists, the
// site file; enables it (a link for nginx, a2ensite and the proxy modules for Apache), runs the
// server's configuration test and reloads it only when the test passes. A failing test undoes the
// enabling this call did and fails with "{server} configuration test failed: {site} is saved but
// not enabled; set its certificate paths and enable it", so a site without certificates never
// stops the other sites at the next restart. A failed write fails with its system message,
// before anything under the web server's directory is touched when it is the copy's. Prints
// "       → Config saved to: {copy}" on success. `None` does nothing.
base::Result<void, std::string> write_reverse_proxy_config(WebServerKind kind, const ProxySettings& settings,
                                                           const WebServerPaths& paths = {});

}  // namespace drelm::acme::setup
