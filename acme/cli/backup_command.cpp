#include "acme/cli/backup_command.hpp"

#include <system_error>

#include <fmt/format.h>

#include "acme/setup/backup_schedule.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/state/lockbox_access.hpp"
#include "base/log.hpp"
#include "base/utf8_text.hpp"
#include "common/backup_creation.hpp"
#include "common/backup_listing.hpp"
#include "common/backup_restore.hpp"

namespace drelm::acme::cli {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return base::utf8_lossy(base::as_bytes(std::string_view(path.native()))); }

// Keeps the newest `keep` backups of `backup_dir` (the one just made always among them) and
// removes the others. A failure to list or to remove is a warning: the backup itself was made.
void remove_old_backups(const fs::path& backup_dir, const fs::path& made, std::uint64_t keep, std::FILE* err) {
    auto listed = common::list_backups(backup_dir);
    if (!listed) {
        base::log::warn(setup::kCommandsLogTarget, "Old backups not removed: {}", listed.error().to_string());
        return;
    }
    std::uint64_t kept = 1;  // the new one
    std::error_code error;
    for (const common::BackupInfo& backup : *listed) {
        if (fs::equivalent(backup.path, made, error)) continue;
        if (kept < keep) {
            ++kept;
            continue;
        }
        if (!fs::remove(backup.path, error) && error) {
            base::log::warn(setup::kCommandsLogTarget, "Failed to remove old backup {}: {}", shown(backup.path),
                            error.message());
            continue;
        }
        base::log::info(setup::kCommandsLogTarget, "Removed old backup: {}", shown(backup.path));
        setup::write_line(err, fmt::format("Removed old backup: {}", shown(backup.path)));
    }
}

}  // namespace

base::Result<fs::path, DispatchError> make_scheduled_backup(const fs::path& state_dir, const fs::path& backup_dir,
                                                            bool encrypt, std::optional<std::string_view> passphrase,
                                                            std::FILE* out, std::FILE* err) {
    // Refused before the state directory is read: the backup would be assembled only to be dropped.
    if (encrypt && !passphrase)
        return base::Err(DispatchError(common::CommonError::encryption("Passphrase required for encryption").to_string()));
    // Read first too: a file that says nothing usable must not be found out after the backup.
    auto keep = setup::recorded_retention_count(state_dir);
    auto made = common::create_backup(state_dir, backup_dir, encrypt, passphrase);
    if (!made) return base::Err(DispatchError(made.error().to_string()));
    setup::write_line(out, shown(*made));
    std::fflush(out);
    // Old backups go only once the new one has been read back whole: a backup that cannot be
    // restored (damaged on the disk, or refused for its size) must not replace the ones that can.
    auto verified = common::restore_backup(*made, backup_dir, passphrase, true);
    if (!verified)
        return base::Err(DispatchError(fmt::format("The new backup {} does not verify, so no old backup was removed: {}",
                                                   shown(*made), verified.error().to_string())));
    if (!keep)
        base::log::warn(setup::kCommandsLogTarget, "Old backups kept, the number to keep is unknown: {}", keep.error());
    else if (*keep && **keep > 0)
        remove_old_backups(backup_dir, *made, **keep, err);
    return std::move(made).value();
}

base::Result<void, DispatchError> run_backup_command(const server::Cli& cli) {
    std::optional<base::SecretString> passphrase;
    if (cli.encrypt) passphrase = state::passphrase_from_environment(setup::kCommandsLogTarget);
    std::optional<std::string_view> offered;
    if (passphrase) offered = passphrase->view();
    auto made = make_scheduled_backup(*cli.state_dir, *cli.backup_dir, cli.encrypt, offered, stdout, stderr);
    if (!made) return base::Err(std::move(made).error());
    return {};
}

}  // namespace drelm::acme::cli
