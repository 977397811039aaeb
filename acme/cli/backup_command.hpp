#pragma once
// `backup --state-dir S --backup-dir X [--encrypt]`: one Full backup of S into X without a prompt,
// what the backup timer's service runs. The new file's path goes to standard output. With
// --encrypt the passphrase is the lockbox's, from DRELM_LOCKBOX_PASSPHRASE (the service reads it
// from the installation's environment file). After a backup is made, only the newest backups of
// X are kept, as many as "retention_count" of S/backup-config.json says (0, or no such file:
// all); each removal is reported. Nothing is removed unless the new backup verifies: a backup
// that cannot be restored is a failure of the command (status 1), and the older ones stay.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "acme/cli/dispatch.hpp"
#include "acme/server/command_line.hpp"
#include "base/result.hpp"

namespace drelm::acme::cli {

// The work of the command: the path on `out`, the removals on `err`. Without a passphrase an
// encrypted backup fails with "Passphrase required for encryption" and nothing is written.
base::Result<std::filesystem::path, DispatchError> make_scheduled_backup(const std::filesystem::path& state_dir,
                                                                         const std::filesystem::path& backup_dir,
                                                                         bool encrypt,
                                                                         std::optional<std::string_view> passphrase,
                                                                         std::FILE* out, std::FILE* err);

// The command as the dispatcher runs it, the passphrase taken out of the environment.
base::Result<void, DispatchError> run_backup_command(const server::Cli& cli);

}  // namespace drelm::acme::cli
