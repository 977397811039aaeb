#pragma once
// The admin certificates of an existing installation: a short status, then one action: list them,
// generate a new one from the installation's CA, or mark one revoked in its record. Revocation
// touches only the record; the CA's revocation list and the files are left as they are.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "acme/setup/controlling_terminal.hpp"
#include "acme/setup/installation.hpp"
#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"
#include "base/result.hpp"

namespace drelm::acme::setup {

// Where the screens go. The once-shown PKCS#12 password and recovery code go to
// `show_credentials` alone, the controlling terminal, so that a redirected output never holds them.
struct AdminMenuScreen {
    std::FILE* out = stdout;
    std::function<base::Result<void, std::string>(std::string_view)> show_credentials = write_to_controlling_terminal;
};

// The status and the menu of one action. The error is the failing prompt's or step's message;
// nothing is printed for it.
WizardResult manage_admin_certificates(const InstallationInfo& installation, Prompter& prompter,
                                       const AdminMenuScreen& screen = {});

// The dialog of a new admin certificate under `state_dir`: the CA key from the lockbox (or an
// older installation's key file) under the algorithm its configuration names, the bundle written
// as "<name>.pfx" (0600) and "<name>.json" in admin/admins, the secrets shown once. Missing CA
// material is reported on the screen and ends with success.
WizardResult create_admin_certificate_interactive(const std::filesystem::path& state_dir, Prompter& prompter,
                                                  const AdminMenuScreen& screen = {});

}  // namespace drelm::acme::setup
