#pragma once
// The maintenance menu a second run on an installed machine sees: what was found, then in a loop
// upgrade, configure, backup (create, restore, list, schedule), security, uninstall, status and
// exit. Screens go to `out`; questions go through the prompt layer (on standard error).
//
// Uninstall and status are commands of the command line, a layer above this one: the dispatcher
// hands them in as callbacks, each run for the menu's installation directory.

#include <utility>  // before any Asio header

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/setup/backup_schedule.hpp"
#include "acme/setup/installation.hpp"
#include "acme/setup/installer_result.hpp"
#include "acme/setup/interactive_restore.hpp"
#include "acme/setup/prompts.hpp"
#include "acme/setup/upgrade.hpp"

namespace drelm::acme::setup {

struct MaintenanceEnvironment {
    Prompter prompter = Prompter::terminal();
    std::FILE* out = stdout;
    std::filesystem::path backup_directory{kDefaultBackupDirectory};

    // The command line's `--uninstall -s D` and `--status -s D` for the installation directory D.
    std::function<WizardResult(const std::filesystem::path&)> uninstall;
    std::function<WizardResult(const std::filesystem::path&)> show_status;

    // The dialogs the menu opens; `system` fills in the real ones.
    std::function<WizardResult(const InstallationInfo&)> upgrade;
    std::function<boost::asio::awaitable<WizardResult>(InstallationInfo, Prompter)> configure;
    std::function<WizardResult(const InstallationInfo&, Prompter)> security;
    std::function<WizardResult(const std::filesystem::path& backup, const std::filesystem::path& installation)>
        restore;
    std::function<boost::asio::awaitable<WizardResult>(std::filesystem::path, Prompter)> schedule;

    // The terminal, standard output, the real dialogs, and the two commands given.
    static MaintenanceEnvironment system(std::function<WizardResult(const std::filesystem::path&)> uninstall,
                                         std::function<WizardResult(const std::filesystem::path&)> show_status);
};

// Shows the installation and runs the menu until Exit, a finished Uninstall or the first error,
// which is returned unprinted.
boost::asio::awaitable<WizardResult> existing_installation_menu(InstallationInfo installation,
                                                                MaintenanceEnvironment environment);

}  // namespace drelm::acme::setup
