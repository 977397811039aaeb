#pragma once
// Adding the installed CA to the operating system's trust store, so clients on this machine trust
// what it issues.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace drelm::acme::setup {

// One distribution family's trust-store layout.
struct TrustStoreFamily {
    std::filesystem::path anchor_dir;  // tested for existence; receives "drelm-ca.crt"
    std::vector<std::string> update_command;
    std::string failure_text;  // when the update command exits with a status other than 0
};

// The Debian family's layout, then the Red Hat family's.
std::vector<TrustStoreFamily> system_trust_stores();

// Copies `certificate` byte for byte (and with its permission bits) to "drelm-ca.crt" in the first
// family whose anchor directory exists, replacing an older copy, then runs that family's update
// command on the terminal. Fails with "Could not find system CA trust store" (nothing touched),
// the copy's system error (no command run), the command's start error, or the family's failure
// text (the copy stays). Prints nothing.
base::Result<void, std::string> install_ca_trust(const std::filesystem::path& certificate,
                                                 const std::vector<TrustStoreFamily>& families = system_trust_stores());

}  // namespace drelm::acme::setup
