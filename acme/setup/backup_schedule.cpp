/*
 * Asks the administrator how backups should run and turns the answers into a JSON config file and
 * a systemd timer and service. The choice of frequency selects a table row that supplies the name
 * for the config and the calendar expression for the timer. All answers are collected and checked
 * before the first file is written, and systemd is told to reload only after all three files are
 * in place. Choosing "Disabled" instead stops the timer and removes both units. The unit
 * directory, the systemctl runner and the output stream come in through a seams object, so the
 * dialogue can run against substitutes.
 */
#include "acme/setup/backup_schedule.hpp"

#include <sys/wait.h>

#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/setup/command_output.hpp"
#include "acme/setup/menu_screen.hpp"
#include "acme/setup/systemd_units.hpp"
#include "base/file.hpp"
#include "base/json_file.hpp"
#include "base/json_reader.hpp"
#include "base/utf8_text.hpp"
#include "common/system_command.hpp"

namespace drelm::acme::setup {

namespace fs = std::filesystem;

namespace {

struct FrequencyRow {
    BackupFrequency frequency;
    std::string_view label;
    std::string_view name;
    std::string_view calendar;
};

// row_of uses the enum value as an index, so the rows must stand in the order of the enumerators.
// The menu is built from the same rows, so the chosen index also points into this table.
constexpr std::array<FrequencyRow, 3> kFrequencies{{
    {BackupFrequency::Daily, "Daily (2 AM)", "daily", "*-*-* 02:00:00"},
    {BackupFrequency::Weekly, "Weekly (Sunday 2 AM)", "weekly", "Sun *-*-* 02:00:00"},
    {BackupFrequency::Monthly, "Monthly (1st 2 AM)", "monthly", "*-*-01 02:00:00"},
}};

const FrequencyRow& row_of(BackupFrequency frequency) {
    return kFrequencies[static_cast<std::size_t>(frequency)];
}

// A path may hold any bytes, while the units and messages made from it should be valid UTF-8.
std::string path_text(const fs::path& path) { return base::utf8_lossy(base::as_bytes(std::string_view(path.native()))); }

// Decimal digits only, optionally after one "+", within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    // std::from_chars does not accept a plus sign, so one is removed first. "+7" gives 7, while
    // "++7" fails the digit check and a lone "+" counts as empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number that is too large ends here: 18446744073709551616 is one above the 64-bit maximum
    // and gives no value.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// What `systemctl enable --now` came to, for the warning line.
std::string systemctl_outcome(const base::Result<int, std::string>& run) {
    if (!run) return fmt::format("could not be started: {}", run.error());
    // The number is a wait status, not an exit code, so it has to be taken apart: on Linux, 256
    // means exit status 1.
    if (WIFEXITED(*run)) return fmt::format("exited with status {}", WEXITSTATUS(*run));
    if (WIFSIGNALED(*run)) return fmt::format("was ended by signal {}", WTERMSIG(*run));
    return fmt::format("ended with wait status {}", *run);
}

WizardResult write_text_file(const fs::path& path, std::string_view text) {
    auto written = base::write_file_atomically(path, base::as_bytes(text));
    if (!written) return base::Err(written.error().to_string());
    return {};
}

}  // namespace

std::string_view frequency_name(BackupFrequency frequency) { return row_of(frequency).name; }
std::string_view frequency_calendar(BackupFrequency frequency) { return row_of(frequency).calendar; }

std::string backup_config_text(const BackupConfig& config) {
    // The ordered variant keeps the keys in the order they are assigned below, instead of sorting
    // them.
    nlohmann::ordered_json document;
    document["backup_dir"] = base::utf8_lossy(base::as_bytes(std::string_view(config.backup_dir)));
    document["frequency"] = frequency_name(config.frequency);
    document["retention_count"] = config.retention_count;
    document["encrypt"] = config.encrypt;
    document["remote"] = nullptr;
    // The directory was made valid UTF-8 above, so the text form cannot fail.
    return base::to_pretty_ordered_json(document).value();
}

base::Result<std::optional<std::uint64_t>, std::string> recorded_retention_count(const fs::path& state_dir) {
    const fs::path path = state_dir / kBackupConfigFile;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present and leads to a
    // read error. Only a path without an entry of its own is reported as having no recorded count.
    if (!fs::exists(fs::symlink_status(path, error))) return std::optional<std::uint64_t>();
    auto text = base::read_file(path);
    if (!text) return base::Err(text.error().to_string());
    std::uint64_t count = 0;
    // The field holds a reference to count, which is filled in while the document is read. The
    // bool returned by the callback only signals success.
    const std::array fields{base::json::required("retention_count", count, base::json::read_u64)};
    auto read = base::json::read_document<bool>(*text, [&](const base::json::Node& node) -> base::json::ReadResult<bool> {
        auto done = base::json::read_struct(node, {.name = "BackupConfig"}, fields);
        if (!done) return base::Err(std::move(done).error());
        return true;
    });
    if (!read) return base::Err(fmt::format("{}: {}", path_text(path), read.error()));
    return std::optional(count);
}

std::string backup_timer_unit(BackupFrequency frequency) {
    const std::string on_calendar = fmt::format("OnCalendar={}", frequency_calendar(frequency));
    // Persistent makes systemd catch up on a run missed while the machine was off. The random
    // delay spreads the start over up to 300 seconds, so a 02:00 backup begins between 02:00 and
    // about 02:05.
    return text_lines({"[Unit]", "Description=DRELM Backup Timer", "", "[Timer]", on_calendar, "Persistent=true",
                  "RandomizedDelaySec=300", "", "[Install]", "WantedBy=timers.target"});
}

std::string backup_service_unit(const BackupConfig& config, const fs::path& state_dir, const fs::path& program_path) {
    const std::string state = path_text(state_dir);
    // The leading "-" tells systemd to carry on if the environment file does not exist.
    const std::string environment = fmt::format("EnvironmentFile=-{}", unit_path_value(state + "/drelm-acme.env"));
    // Program and arguments go through the unit helpers because systemd splits and expands this
    // line by its own rules.
    std::string exec_start = fmt::format(
        "ExecStart={} backup --state-dir {} --backup-dir {}", unit_command_program(path_text(program_path)),
        unit_command_argument(state),
        unit_command_argument(base::utf8_lossy(base::as_bytes(std::string_view(config.backup_dir)))));
    if (config.encrypt) exec_start += " --encrypt";
    // With oneshot, the unit counts as starting until the backup command has exited. Nice and the
    // idle I/O class let other work on the machine go first.
    return text_lines({"[Unit]", "Description=DRELM Backup Service", "After=network.target", "", "[Service]",
                  "Type=oneshot", environment, exec_start, "User=root", "Nice=10", "IOSchedulingClass=idle", "",
                  "[Install]", "WantedBy=multi-user.target"});
}

// The real surroundings: the system's unit directory, the actual systemctl and standard output.
BackupScheduleSeams BackupScheduleSeams::process() {
    return BackupScheduleSeams{
        .unit_directory = fs::path(kSystemdUnitDirectory),
        .run_systemctl =
            [](const std::vector<std::string>& args) {
                // Callers pass only the arguments; the program name is put in front here.
                std::vector<std::string> argv{"systemctl"};
                argv.insert(argv.end(), args.begin(), args.end());
                return common::run_attached(argv);
            },
        .out = stdout,
    };
}

boost::asio::awaitable<WizardResult> configure_backup_schedule(fs::path state_dir, Prompter prompter) {
    WizardResult done = co_await configure_backup_schedule(std::move(state_dir), prompter, BackupScheduleSeams::process());
    co_return done;
}

boost::asio::awaitable<WizardResult> configure_backup_schedule(fs::path state_dir, Prompter prompter,
                                                               BackupScheduleSeams seams) {
    std::FILE* out = seams.out;
    write_line(out);
    write_line(out, fmt::format("  {}", styled("Backup Schedule", certinspect::Colour::Yellow)));
    write_line(out);

    std::vector<std::string> items;
    for (const FrequencyRow& row : kFrequencies) items.emplace_back(row.label);
    // Added after the table rows, so its index equals kFrequencies.size(), which is 3. The
    // comparison below relies on that.
    items.emplace_back("Disabled");
    auto chosen = menu_answer(prompter.select("  Backup frequency", items, 0));
    if (!chosen) co_return base::Err(std::move(chosen).error());

    const fs::path timer_path = seams.unit_directory / kBackupTimerUnit;
    const fs::path service_path = seams.unit_directory / kBackupServiceUnit;
    if (*chosen == kFrequencies.size()) {
        write_line(out, "  Scheduled backups disabled.");
        // A loaded timer whose file is deleted keeps firing until it is stopped: stop and disable
        // it first. Neither outcome matters here (there may be no timer at all).
        (void)seams.run_systemctl({"disable", "--now", std::string(kBackupTimerUnit)});
        std::error_code ignored;
        // Removal errors are ignored because the files may never have existed. The reload then
        // makes systemd drop the deleted units. The backup config file is left in place, so its
        // retention count can still be read.
        fs::remove(timer_path, ignored);
        fs::remove(service_path, ignored);
        (void)seams.run_systemctl({"daemon-reload"});
        co_return WizardResult{};
    }

    // "Disabled" has already returned, so the index is within the table.
    BackupConfig config{.frequency = kFrequencies[*chosen].frequency};
    auto directory = menu_answer(prompter.input("  Backup directory", kDefaultBackupDirectory));
    if (!directory) co_return base::Err(std::move(directory).error());
    config.backup_dir = std::move(directory).value();
    // Repeats only for text that is not a valid count; a prompt that ends in an error leaves the
    // function. Zero is accepted.
    for (;;) {
        auto count = menu_answer(prompter.input("  Number of backups to keep", "7"));
        if (!count) co_return base::Err(std::move(count).error());
        if (const auto parsed = parse_count(*count)) {
            config.retention_count = *parsed;
            break;
        }
        write_line(out, fmt::format("  {} is not a whole number from 0 to {}", *count,
                                    std::numeric_limits<std::uint64_t>::max()));
    }
    auto encrypt = menu_answer(prompter.confirm("  Encrypt backups?", true));
    if (!encrypt) co_return base::Err(std::move(encrypt).error());
    config.encrypt = *encrypt;

    // The service runs as root: nothing typed may start another line of its unit.
    if (has_control_character(config.backup_dir) || has_control_character(state_dir.native()))
        co_return base::Err(std::string(
            "Refusing to write the backup units: the backup or installation directory contains a control character"));

    std::error_code absolute_error;
    // systemd starts the service without this process's working directory, so a relative state
    // directory has to be made absolute before it goes into the unit.
    const fs::path absolute_state = fs::absolute(state_dir, absolute_error);
    if (absolute_error) co_return base::Err(fmt::format("{}: {}", path_text(state_dir), absolute_error.message()));

    // Each failed write returns at once and leaves the files written before it, so systemctl is
    // not called with an incomplete set.
    if (auto written = write_text_file(state_dir / kBackupConfigFile, backup_config_text(config)); !written)
        co_return written;
    if (auto written = write_text_file(timer_path, backup_timer_unit(config.frequency)); !written) co_return written;
    const std::string service = backup_service_unit(config, absolute_state, absolute_state / "bin" / "drelm-acme");
    if (auto written = write_text_file(service_path, service); !written) co_return written;

    (void)seams.run_systemctl({"daemon-reload"});
    // Must follow the reload, so that systemd works from the new unit files. Enabling covers later
    // boots, and --now starts the timer right away.
    const auto enabled = seams.run_systemctl({"enable", "--now", std::string(kBackupTimerUnit)});

    write_line(out);
    // A timer that fails to start is only a warning: the files are written, the message gives the
    // command to repeat, and the function still returns success.
    if (enabled && common::exited_zero(*enabled))
        write_line(out, fmt::format("  {} Backup schedule configured", green_tick()));
    else
        write_line(out, fmt::format("  {} Backup schedule written, but the timer is not running: systemctl enable "
                                    "--now {} {}",
                                    styled("⚠", certinspect::Colour::Yellow), kBackupTimerUnit,
                                    systemctl_outcome(enabled)));
    write_line(out, fmt::format("  Frequency: {}", frequency_name(config.frequency)));
    write_line(out, fmt::format("  Directory: {}", config.backup_dir));
    write_line(out, fmt::format("  Retention: {} backups", config.retention_count));
    if (config.encrypt) write_line(out, "  Encryption: lockbox passphrase");
    co_return WizardResult{};
}

}  // namespace drelm::acme::setup
