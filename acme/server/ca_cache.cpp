#include "acme/server/ca_cache.hpp"

#include <string_view>

#include "base/json_file.hpp"
#include "base/log.hpp"

namespace drelm::acme::server {

namespace {

constexpr std::string_view kTarget = "drelm_acme::server";

}  // namespace

std::optional<state::LoadedCa> cache_ca_at_startup(const AcmeServerConfig& config) {
    if (!config.state_dir) return std::nullopt;
    std::optional<std::string_view> passphrase;
    if (config.lockbox_passphrase) passphrase = config.lockbox_passphrase->view();
    auto loaded = state::load_local_ca(*config.state_dir, config.ca_id, passphrase);
    if (!loaded) return std::nullopt;
    state::LoadedCa ca = std::move(loaded).value();
    if (config.cdp_url) ca.authority.crl_url = *config.cdp_url;
    if (config.aia_base_url) ca.authority.aia_base_url = *config.aia_base_url;
    base::log::info(kTarget, std::string_view("CA cached at startup — finalize and CRL requests will use in-memory CA"));
    return ca;
}

}  // namespace drelm::acme::server
