#pragma once
// Upgrading an installation to the executable the operator is running: the service stopped, the installed executable kept as
// `bin/drelm-acme.backup`, the running one installed in its place, the service unit rewritten
// and the service started again. Nothing is downloaded, and configuration, keys and CA data stay
// as they are.
//
// Both copies go through a temporary beside the target that is renamed over it, so the old
// executable stays whole while it runs and an upgrade started from `bin/drelm-acme` itself does
// not destroy it.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "acme/setup/installation.hpp"
#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"
#include "base/result.hpp"

namespace drelm::acme::setup {

struct UpgradeEnvironment {
    Prompter prompter = Prompter::terminal();
    std::FILE* out = stdout;
    bool running_as_root = false;
    std::filesystem::path unit_directory;
    // Where the running executable's bytes are read from, or the error's text.
    std::function<base::Result<std::filesystem::path, std::string>()> executable_path;
    // Runs systemctl with the arguments and this process's standard streams and waits for it:
    // its wait status, or the error's text when it cannot be started.
    std::function<base::Result<int, std::string>(std::vector<std::string>)> run_systemctl;

    // The terminal, standard output, the effective user, /proc/self/exe, /etc/systemd/system
    // and systemctl found on PATH.
    static UpgradeEnvironment system(Prompter prompter);
};

// Success also when the operator declines, when not running as root (only the refusal is
// printed) and when the final service start fails; the error of a step that cannot go on.
WizardResult upgrade_installation(const InstallationInfo& installation, const UpgradeEnvironment& environment);

}  // namespace drelm::acme::setup
