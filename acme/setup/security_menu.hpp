#pragma once
// The security menu of an existing installation: the permission audit, hardening and the repair
// of key-file permissions.

#include <filesystem>

#include "acme/setup/installation.hpp"
#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"

namespace drelm::acme::setup {

// Only a failing prompt is an error; the routines report their own failures and the menu goes on.
WizardResult security_menu(const InstallationInfo& installation, Prompter prompter);

// As root, sets the files that hold the CA's secrets to 0600 and prints a line for each present
// file and the count; otherwise prints only that root is required.
void fix_key_permissions(const std::filesystem::path& installation_dir);

}  // namespace drelm::acme::setup
