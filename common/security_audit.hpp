#pragma once
// The security audit of an installation directory: the permission bits of the files that hold
// secrets and of the configuration files, the owner of the directory, and whether the service
// account exists. It only reads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/security_config.hpp"

namespace drelm::common {

enum class Severity : std::uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

// "LOW", "MEDIUM", "HIGH", "CRITICAL".
std::string_view severity_label(Severity severity);

struct SecurityIssue {
    std::string message;
    Severity severity = Severity::Low;
};

struct SecurityAudit {
    std::vector<SecurityIssue> issues;  // in the order found
    bool running_as_root = false;       // the effective user id is 0
    bool user_exists = false;           // the service account exists

    // No finding of High severity or above: Medium findings alone pass.
    bool passed() const;
};

// The files under `installation_dir` that hold secrets, relative to it, in the order they are
// checked: the CA, TLS, enrolment and RA keys, the databases, the environment file with the
// lockbox passphrase, the admin PFX files (admin/admins/*.pfx in name order) and the API-key
// secret. Names that are not there are listed too; each routine skips what it cannot stat.
std::vector<std::string> key_file_names(const std::filesystem::path& installation_dir);

// The configuration files, relative to the installation directory, in the order they are checked.
const std::vector<std::string>& config_file_names();

// A key file fails with any permission bit outside 0600 and a configuration file with any bit
// outside 0640 (so 0400 passes, 0407 does not); a root-owned installation directory is a Medium
// finding. The account is looked up with "id", whose output is captured. Writes nothing.
SecurityAudit audit_security(const std::filesystem::path& installation_dir, const SecurityConfig& config);

}  // namespace drelm::common
