#pragma once
// The automatic-backup dialog: a systemd timer and service that run the one-shot backup command
// of the installed executable, or their removal.
//
// The answers are recorded in backup-config.json in the state directory; the backup command
// reads the number of backups to keep from there. The service runs as root with the
// installation's environment file, so an encrypted backup takes the lockbox passphrase, and it
// runs `S/bin/drelm-acme` (root-owned, installed), never the file the dialog was started from.

#include <utility>  // before any Asio header

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"
#include "base/result.hpp"

namespace drelm::acme::setup {

inline constexpr std::string_view kBackupConfigFile = "backup-config.json";
inline constexpr std::string_view kBackupTimerUnit = "drelm-backup.timer";
inline constexpr std::string_view kBackupServiceUnit = "drelm-backup.service";
inline constexpr std::string_view kDefaultBackupDirectory = "/var/backups/drelm";

enum class BackupFrequency { Daily, Weekly, Monthly };

struct BackupConfig {
    std::string backup_dir{kDefaultBackupDirectory};  // as typed
    BackupFrequency frequency = BackupFrequency::Daily;
    std::uint64_t retention_count = 7;
    bool encrypt = true;
    // "remote" has no form beyond null, which is all that is ever written.
};

// "daily", "weekly", "monthly": the JSON text and the word of the summary.
std::string_view frequency_name(BackupFrequency frequency);
// "*-*-* 02:00:00", "Sun *-*-* 02:00:00", "*-*-01 02:00:00".
std::string_view frequency_calendar(BackupFrequency frequency);

// The bytes of backup-config.json: the five members in their order, two-space indentation, no
// line end after the closing brace.
std::string backup_config_text(const BackupConfig& config);

// The number of backups to keep, as backup-config.json in `state_dir` records it; none when there
// is no such file. A file that cannot be read or whose "retention_count" is missing or not an
// unsigned integer gives the reason.
base::Result<std::optional<std::uint64_t>, std::string> recorded_retention_count(const std::filesystem::path& state_dir);

// The unit texts. Paths go through the unit-file escaping, so a directory with blanks stays one
// argument and "%" or "$" in it stays literal; bytes that are not UTF-8 become U+FFFD.
std::string backup_timer_unit(BackupFrequency frequency);
std::string backup_service_unit(const BackupConfig& config, const std::filesystem::path& state_dir,
                                const std::filesystem::path& program_path);

// What the dialog does to the machine; tests replace them.
struct BackupScheduleSeams {
    std::filesystem::path unit_directory;
    // Runs systemctl with the arguments and this process's standard streams; its wait status, or
    // the error text when it cannot be started.
    std::function<base::Result<int, std::string>(const std::vector<std::string>&)> run_systemctl;
    std::FILE* out = stdout;

    // /etc/systemd/system, the real systemctl, standard output.
    static BackupScheduleSeams process();
};

boost::asio::awaitable<WizardResult> configure_backup_schedule(std::filesystem::path state_dir, Prompter prompter);
boost::asio::awaitable<WizardResult> configure_backup_schedule(std::filesystem::path state_dir, Prompter prompter,
                                                               BackupScheduleSeams seams);

}  // namespace drelm::acme::setup
