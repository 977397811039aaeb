#pragma once
// The server's configuration: built once at start-up from the options, a few files of the state
// directory and the environment, then kept read-only in the application state for the life of
// the process.

#include <utility>  // before any Asio header

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "acme/http/admin_credentials.hpp"
#include "base/secret.hpp"

namespace drelm::acme::server {

struct AcmeServerConfig {
    // Base URL of the server in replies and redirects.
    std::string external_url;
    std::string ca_id = "default";
    // Absent: everything is kept in memory.
    std::optional<std::filesystem::path> state_dir;
    std::optional<std::string> terms_of_service;
    std::optional<std::string> website;
    // Absent (never an empty list) when no identity was given.
    std::optional<std::vector<std::string>> caa_identities;
    bool external_account_required = false;
    bool auto_validate_challenges = false;
    bool allow_wildcards = false;
    // Resolver for challenge validation.
    std::optional<std::string> dns_server;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    // The TLS key taken from the lockbox entry "tls-server".
    std::optional<base::SecretString> tls_key_pem;
    // "admin_pfx_password_hash" of webui-config.json.
    std::optional<base::SecretString> admin_token;
    std::optional<http::AdminCredentials> admin_credentials;
    std::optional<std::string> cdp_url;
    std::optional<std::string> aia_base_url;
    std::optional<std::filesystem::path> http_challenge_dir;
    // The passphrase the lockbox was opened with; absent when it was not opened.
    std::optional<base::SecretString> lockbox_passphrase;
    // CA bundle for optional client certificates.
    std::optional<std::filesystem::path> client_ca;
    std::uint32_t cert_validity_days = 90;
    std::optional<std::uint32_t> cert_validity_minutes;
    bool no_rate_limit = false;
    // Host-name patterns of the domain policy; each absent when empty.
    std::optional<std::vector<std::string>> allowed_domains;
    std::optional<std::vector<std::string>> denied_domains;
    // Where the patterns came from.
    std::optional<std::string> domain_policy_source;
    boost::asio::ip::tcp::endpoint bind_addr{boost::asio::ip::make_address("0.0.0.0"), 8080};
    bool test_winrm = false;

    // The store builders take copies; secrets are cloned, so each copy wipes its own.
    AcmeServerConfig clone() const;
};

}  // namespace drelm::acme::server
