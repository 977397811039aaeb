#pragma once
// Finding an existing installation on this machine: the first of the fixed installation
// directories that holds `acme-config.json` or CA material, described for the maintenance menu.
// Detection only reads and never fails: whatever cannot be read counts as not present.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace drelm::acme::setup {

struct InstallationInfo {
    std::filesystem::path path;  // the candidate directory as listed, not canonicalised
    // Members of acme-config.json, each when it has the right JSON type.
    std::optional<std::string> version;
    std::optional<std::string> external_url;
    std::optional<std::uint16_t> port;  // the low 16 bits of a non-negative integer
    bool initialized = false;           // ca/ holds config.json, root-config.json or issuing-ca.crt
    bool service_installed = false;     // the unit file exists
    bool service_running = false;       // `systemctl is-active drelm-acme.service` says "active"
};

// "/opt/drelm-acme", "/var/lib/drelm-acme", "/usr/local/drelm-acme", in the order they are tried.
std::span<const std::filesystem::path> installation_directories();

// Detection over the given candidates and unit file; `detect_installation` uses the fixed ones.
std::optional<InstallationInfo> detect_installation_in(std::span<const std::filesystem::path> candidates,
                                                       const std::filesystem::path& service_unit_file);

std::optional<InstallationInfo> detect_installation();

}  // namespace drelm::acme::setup
