#include "acme/server/banner.hpp"

#include <array>
#include <string_view>

#include <fmt/core.h>

#include "base/log.hpp"

namespace drelm::acme::server {

namespace {

namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server";

// Fixed whatever the route table holds: the banner lists the core endpoints only.
constexpr std::array<std::string_view, 9> kAcmeEndpoints = {
    "Endpoints:",
    "  GET  /directory           - ACME directory",
    "  HEAD /new-nonce           - Get nonce",
    "  POST /new-acct            - Create account",
    "  POST /new-order           - Create order",
    "  POST /authz/{id}          - Get authorization",
    "  POST /chall/{id}          - Respond to challenge",
    "  POST /order/{id}/finalize - Submit CSR",
    "  POST /cert/{id}           - Download certificate",
};
constexpr std::array<std::string_view, 5> kCaCertificates = {
    "CA Certificates (public):",
    "  GET  /ca.crt              - CA certificate (PEM)",
    "  GET  /ca.cer              - CA certificate (DER)",
    "  GET  /ca.p7c              - CA certificate (PKCS#7)",
    "  GET  /chain.p7c           - Full chain (PKCS#7)",
};
constexpr std::array<std::string_view, 4> kDistributionPoints = {
    "Distribution Points:",
    "  GET  /terms               - Terms of service",
    "  GET  /crl/:filename       - CRL distribution",
    "  GET  /aia/:filename       - Authority Information Access",
};
constexpr std::array<std::string_view, 6> kAdminInterface = {
    "Admin Interface:",
    "  GET  /admin               - Admin dashboard",
    "  GET  /admin/api/status    - Server status",
    "  GET  /admin/api/ca        - CA information",
    "  GET  /admin/api/certs     - Issued certificates",
    "  GET  /admin/api/accounts  - ACME accounts",
};

template <std::size_t N>
void info_lines(const std::array<std::string_view, N>& lines) {
    for (const std::string_view line : lines) log::info(kTarget, line);
}

void blank_line() { log::info(kTarget, std::string_view()); }

void log_domain_policy(const AcmeServerConfig& config) {
    const std::string source = config.domain_policy_source.value_or("none");
    if (config.allowed_domains) {
        log::info(kTarget, "  Domain policy: allow-list active ({} patterns, source: {})",
                  config.allowed_domains->size(), source);
        for (const std::string& pattern : *config.allowed_domains) log::info(kTarget, "    allow: {}", pattern);
    } else {
        log::warn(kTarget, std::string_view("  Domain policy: DENY-BY-DEFAULT (no allowed domains configured)"));
        log::warn(kTarget, std::string_view("  All certificate requests will be rejected until domains are allowed."));
        log::warn(kTarget, std::string_view("  Use --allow-domain, --domain-policy-file, or domain-policy.toml in state dir."));
    }
    if (config.denied_domains) {
        log::info(kTarget, "  Domain policy: deny-list active ({} patterns, source: {})",
                  config.denied_domains->size(), source);
        for (const std::string& pattern : *config.denied_domains) log::info(kTarget, "    deny:  {}", pattern);
    }
}

void log_admin_authentication(const AcmeServerConfig& config) {
    if (!config.admin_token && !config.admin_credentials) {
        log::error(kTarget, std::string_view("  *** SECURITY: No admin authentication configured ***"));
        log::error(kTarget, std::string_view("  *** Admin endpoints will reject ALL requests until auth is set ***"));
        log::error(kTarget, std::string_view(
                                "  *** Set --admin-user with DRELM_ADMIN_PASSWORD or --admin-password-file (HTTP Basic), "
                                "or admin_pfx_password_hash in webui-config.json (Bearer token) ***"));
        return;
    }
    if (config.admin_token) log::info(kTarget, std::string_view("  Admin auth: Bearer token (enabled)"));
    if (config.admin_credentials) log::info(kTarget, std::string_view("  Admin auth: HTTP Basic Auth (enabled)"));
}

}  // namespace

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void log_startup_banner(const AcmeServerConfig& config, bool tls_on) {
    log::info(kTarget, std::string_view("DRELM ACME Server starting"));
    log::info(kTarget, "  Listening on: {}://{}", std::string_view(tls_on ? "https" : "http"),
              endpoint_text(config.bind_addr));
    log::info(kTarget, "  External URL: {}", config.external_url);
    if (tls_on) log::info(kTarget, std::string_view("  TLS: enabled"));
    log_domain_policy(config);
    blank_line();
    info_lines(kAcmeEndpoints);
    blank_line();
    info_lines(kCaCertificates);
    blank_line();
    info_lines(kDistributionPoints);
    blank_line();
    info_lines(kAdminInterface);
    log_admin_authentication(config);
    blank_line();
}

}  // namespace drelm::acme::server
