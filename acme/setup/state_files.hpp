#pragma once
// The small files the setup leaves in the state directory for the server, the signers, the CA
// loaders and the maintenance commands: acme-config.json, the CA and tier records, the TLS
// certificate's record, the proposed domain policy, the service's environment file and the lock
// marker. JSON files hold one object, keys in ascending byte order, indented by two spaces, no
// line end after the closing brace; timestamps are RFC 3339 in UTC written with "+00:00".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/setup/wizard_answers.hpp"
#include "base/file.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"

namespace drelm::acme::setup {

// A timestamp as these files write it: "2025-03-01T10:15:30.123456789+00:00".
std::string state_timestamp(base::UtcTime time);

// Replaces `path` (created or truncated, no temporary) with `object` in the files' JSON form; the
// new file gets 0666 less the umask.
base::FileResult<void> write_state_json(const std::filesystem::path& path, const nlohmann::json& object);
// The bytes `write_state_json` writes.
std::string state_json_text(const nlohmann::json& object);

// acme-config.json: bind, external_url, port, state_dir.
nlohmann::json acme_config_json(std::string_view bind, std::string_view external_hostname, std::uint16_t port,
                                std::string_view state_dir);

// One locally created CA tier: ca/config.json of type "root" (two tiers), ca/root-config.json
// and ca/issuing-config.json (three tiers).
struct CaTierConfig {
    std::string type;  // "root" or "issuing"
    std::string cn;
    std::string algorithm;  // the wizard's stored name
    std::string organization;
    std::vector<std::string> organizational_units;
    std::vector<std::string> domain_components;
    bool fips_mode = true;
    std::optional<std::string> parent;  // "root" for the issuing tier
    std::uint64_t path_length_constraint = 0;
    std::uint64_t serial_counter = 1;
    base::UtcTime created{};
};
nlohmann::json ca_tier_config_json(const CaTierConfig& tier);

// ca/config.json of a Windows sub-CA that waits for its certificate.
nlohmann::json pending_subordinate_config_json(std::string_view cn, CaAlgorithm algorithm, bool fips_mode,
                                               std::string_view csr_path, std::string_view external_url,
                                               base::UtcTime created);
// ca/config.json of the Windows proxy mode; the password is not in it.
nlohmann::json windows_bridge_config_json(const WindowsBridgeSettings& windows, base::UtcTime created);
// ca/config.json of a CA imported from a PKCS#12 file.
struct ImportedCaConfig {
    std::string source;               // the PFX path as displayed
    std::string algorithm;            // display name of the detected algorithm, "ECDSA P-256"
    std::string cn;                   // the issuing CA common name answer
    std::string organization;
    std::uint64_t chain_certs = 0;    // parent certificates found in the file
    base::UtcTime imported{};
};
nlohmann::json imported_ca_config_json(const ImportedCaConfig& imported);

// tls/server-config.json of a certificate the local CA issued.
struct IssuedServerCertConfig {
    std::string algorithm;  // the wizard's stored name
    std::string cn;         // the external host name
    bool fips_mode = true;
    std::string issuer;     // the issuer name text
    std::string serial_hex;
    base::UtcTime not_before{};
    base::UtcTime not_after{};
};
nlohmann::json issued_server_cert_config_json(const IssuedServerCertConfig& cert);
// tls/server-config.json of the self-signed certificate of the Windows proxy mode.
nlohmann::json self_signed_server_cert_config_json(std::string_view cn, base::UtcTime created);

// domain-policy.toml as proposed for `host`.
std::string domain_policy_text(std::string_view host);
// Writes it only when `path` does not exist yet; true when it was written.
base::FileResult<bool> write_domain_policy_if_absent(const std::filesystem::path& path, std::string_view host);

// One value of drelm-acme.env as systemd reads it back unchanged: as it is when systemd would
// keep it, else double-quoted with "\" and "\"" escaped.
std::string environment_file_value(std::string_view value);
// The three lines of drelm-acme.env.
base::SecretString environment_file_text(std::string_view lockbox_passphrase, std::string_view admin_user,
                                         std::string_view admin_password);
// Writes them as a 0600 file owned by the user running the setup (never wider, not even while
// being written).
base::FileResult<void> write_environment_file(const std::filesystem::path& path, std::string_view lockbox_passphrase,
                                              std::string_view admin_user, std::string_view admin_password);

// CA_LOCKED written at `locked_at`.
std::string ca_locked_text(base::UtcTime locked_at);

}  // namespace drelm::acme::setup
