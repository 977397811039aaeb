#pragma once
// The parsed command line of `drelm-acme`: every option of the executable, with its default. The
// parser that fills it lives with the entry point (acme/cli/cli.hpp); the record lives here
// because server start-up, the setup wizard and the one-shot commands all read it, and server
// start-up sits below the entry point.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.hpp"

namespace drelm::acme::server {

struct Cli {
    // Mode flags of the one-shot commands.
    bool uninstall = false;  // also --remove
    bool install_service = false;
    bool status = false;
    bool update_crl = false;
    bool renew_tls = false;
    // The `backup` command: one full backup of --state-dir into `backup_dir`, encrypted with the
    // lockbox passphrase when `encrypt`.
    bool backup = false;
    std::optional<std::filesystem::path> backup_dir;
    bool encrypt = false;

    std::uint16_t port = 8080;
    // An IP literal: start-up refuses host names.
    std::string host = "0.0.0.0";
    std::optional<std::string> external_url;
    std::string ca_id = "default";
    std::optional<std::filesystem::path> state_dir;
    bool auto_validate = false;
    bool allow_wildcards = false;
    std::optional<std::string> dns_server;
    std::uint32_t cert_validity_days = 90;
    std::optional<std::uint32_t> cert_validity_minutes;
    std::optional<std::string> terms_of_service;
    std::optional<std::string> website;
    std::vector<std::string> caa_identity;
    bool external_account_required = false;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    std::optional<std::filesystem::path> client_ca;
    std::optional<std::string> cdp_url;
    std::optional<std::string> aia_base_url;
    std::optional<std::filesystem::path> http_challenge_dir;
    std::string log_level = "info";
    bool yes = false;
    std::optional<std::filesystem::path> import_cert;
    std::optional<std::filesystem::path> import_chain;
    bool no_rate_limit = false;
    std::vector<std::string> allow_domain;
    std::vector<std::string> deny_domain;
    std::optional<std::filesystem::path> domain_policy_file;
    // --admin-user, else DRELM_ADMIN_USER.
    std::optional<std::string> admin_user;
    // Only ever from DRELM_ADMIN_PASSWORD, so that the password never shows in the process list.
    std::optional<base::SecretString> admin_password;
    std::optional<std::filesystem::path> admin_password_file;
    bool generate_subordinate_csr = false;
    std::optional<std::string> org;
    std::optional<std::string> cn;
    std::string algorithm = "ecdsa-p256";
    bool test_winrm = false;
};

}  // namespace drelm::acme::server
