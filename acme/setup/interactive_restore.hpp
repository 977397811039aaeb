#pragma once
// The restore dialog of the maintenance menu: the passphrase of an encrypted backup, a check of
// the whole backup, a refusal while the service runs (it would write its own state back over the
// restored files), the operator's confirmation, then the restore into the installation.

#include <cstdio>
#include <filesystem>
#include <functional>

#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"

namespace drelm::acme::setup {

struct RestoreDialog {
    Prompter prompter = Prompter::terminal();
    std::FILE* out = stdout;
    // Whether drelm-acme.service is active now.
    std::function<bool()> service_active;

    // The given prompter, standard output and `systemctl is-active drelm-acme.service`.
    static RestoreDialog system(Prompter prompter);
};

// Whether the backup file is to be opened with a passphrase: it begins with "DRELM_ENC", or its
// file name (not the directory's) holds ".enc".
bool backup_needs_passphrase(const std::filesystem::path& backup);

// Success when restored, cancelled, or refused because the service runs; the error of a prompt,
// the verification (printed) or the restore (unprinted) otherwise.
WizardResult restore_backup_interactive(const std::filesystem::path& backup, const std::filesystem::path& installation,
                                        RestoreDialog dialog);

}  // namespace drelm::acme::setup
