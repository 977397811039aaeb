#pragma once
// The local CA loaded once at start-up, so that finalization and CRL requests do not open the
// lockbox or read the CA files for every request. A CA that cannot be loaded is no failure here:
// nothing is cached, and the requests that need the CA load it themselves.

#include <filesystem>
#include <optional>
#include <string>

#include "acme/server/server_config.hpp"
#include "acme/state/ca_loader.hpp"

namespace drelm::acme::server {

// The CA of the state directory: the lockbox first (with the passphrase start-up opened it
// with), then the CA files. A wrong passphrase is never a reason to take the files instead: the
// lockbox refused it, and nothing is cached. The configured CRL distribution and AIA base URLs
// replace the loader's. On success logs INFO "CA cached at startup — finalize and CRL requests
// will use in-memory CA" under `drelm_acme::server`; otherwise nothing of its own (the loaders
// log their events). Nothing without a state directory.
std::optional<state::LoadedCa> cache_ca_at_startup(const AcmeServerConfig& config);

}  // namespace drelm::acme::server
