/*
 * Goes through the candidate directories in order and returns a description of the first one that
 * qualifies, by its config file or by its CA markers. The CA check comes first because its result
 * both fills the description and decides the case without a config file. The unit file and
 * systemctl are consulted only once a directory has qualified.
 */
#include "acme/setup/installation.hpp"

#include <nlohmann/json.hpp>

#include "acme/setup/child_process.hpp"
#include "acme/setup/command_output.hpp"
#include "base/json_file.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;

bool ca_initialized(const fs::path& dir) {
    const fs::path ca = dir / "ca";
    if (!path_present(ca)) return false;
    // One marker is enough, so a partly written CA counts while an empty ca/ does not.
    for (const char* marker : {"config.json", "root-config.json", "issuing-ca.crt"})
        if (path_present(ca / marker)) return true;
    return false;
}

void read_config_members(const fs::path& file, InstallationInfo& info) {
    auto document = base::read_json_file(file);
    // The members stay unset on unreadable JSON, yet the directory still qualifies, since the
    // caller tests only that the file is present.
    if (!document || !document->is_object()) return;
    if (auto url = document->find("external_url"); url != document->end() && url->is_string())
        info.external_url = url->get<std::string>();
    if (auto version = document->find("version"); version != document->end() && version->is_string())
        info.version = version->get<std::string>();
    if (auto port = document->find("port"); port != document->end() && port->is_number_unsigned())
        info.port = static_cast<std::uint16_t>(port->get<std::uint64_t>() & 0xFFFFu);
}

}  // namespace

std::span<const fs::path> installation_directories() {
    // Static storage, because the returned span points into this array and would dangle with a
    // local one.
    static const fs::path kDirectories[] = {"/opt/drelm-acme", "/var/lib/drelm-acme", "/usr/local/drelm-acme"};
    return kDirectories;
}

std::optional<InstallationInfo> detect_installation_in(std::span<const fs::path> candidates,
                                                       const fs::path& service_unit_file) {
    for (const fs::path& dir : candidates) {
        if (!path_present(dir)) continue;
        InstallationInfo info;
        info.path = dir;
        info.initialized = ca_initialized(dir);
        const fs::path config = dir / "acme-config.json";
        if (path_present(config)) {
            read_config_members(config, info);
        } else if (!info.initialized) {
            // Moving on keeps an empty earlier directory from hiding an installation in a later
            // one.
            continue;
        }
        info.service_installed = path_present(service_unit_file);
        info.service_running = systemctl_is_active("drelm-acme.service") == "active";
        return info;
    }
    return std::nullopt;
}

std::optional<InstallationInfo> detect_installation() {
    return detect_installation_in(installation_directories(), "/etc/systemd/system/drelm-acme.service");
}

}  // namespace drelm::acme::setup
