#pragma once
// Hardening of an installation directory, run as root: the service account is made, the
// directory handed to it, and the files that hold secrets and the configuration files narrowed.
// What root itself runs and reads (bin/ and drelm-acme.env) stays root's.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/security_config.hpp"

namespace drelm::common {

struct HardeningReport {
    std::vector<std::string> errors;  // in the order they arose
    std::uint32_t files_secured = 0;  // key and configuration files whose mode was set
    bool success = true;              // exactly when `errors` is empty
};

// Runs every step whatever failed before, logging each failure and recording it in the report:
// the account, "chown -R user:group" of the directory, bin/ and drelm-acme.env back to root:root
// (bin/ 0755), the directory's mode, then each present key file and configuration file. A
// symbolic link among the files is refused, never followed. A directory that does not exist
// gets no step but the account.
HardeningReport harden_installation(const std::filesystem::path& installation_dir, const SecurityConfig& config);

// The files the permission repair sets to 0600, relative to the installation directory, in order.
const std::vector<std::string>& repaired_file_names();

}  // namespace drelm::common
