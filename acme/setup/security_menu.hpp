#pragma once
// The security menu of an existing installation: the permission audit, hardening and the repair
// of key-file permissions.

#include "acme/setup/installation.hpp"
#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"

namespace drelm::acme::setup {

// Only a failing prompt is an error; the routines report their own failures and the menu goes on.
WizardResult security_menu(const InstallationInfo& installation, Prompter prompter);

}  // namespace drelm::acme::setup
