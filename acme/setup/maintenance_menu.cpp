/*
 * Runs the menu for an installation that already exists: it shows a summary once, then asks for an
 * action, carries it out and asks again until the operator exits or uninstalls, or an error
 * occurs. Menu does the printing, the questions and the backup submenu, while the larger actions
 * are functions held in MaintenanceEnvironment and can be replaced there. The configuration and
 * schedule dialogs are awaited, so the coroutine at the end calls them itself. Errors travel up as
 * results and end the menu.
 */
#include "acme/setup/maintenance_menu.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acme/setup/backup_schedule.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/setup/configure_menu.hpp"
#include "acme/setup/security_menu.hpp"
#include "base/secret.hpp"
#include "common/backup_creation.hpp"
#include "common/backup_listing.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;
using certinspect::Colour;
using certinspect::Style;

// `count` times the double rule of boxes and section headers.
std::string double_rule(std::size_t count) {
    // The rule character takes three bytes in UTF-8, so the string cannot be filled with a single
    // char: a rule of 62 is 186 bytes long.
    std::string rule;
    for (std::size_t i = 0; i < count; ++i) rule += "═";
    return rule;
}

// Divides by 1024 * 1024, so 1572864 bytes give 1.5. The lists label the result "MB".
double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

std::string file_name(const fs::path& path) { return path.filename().string(); }

// The index of the chosen line is cast to this type, so the enumerators must stand in the order of
// kMainItems: index 2 is Backup in both. An item added or moved in one list has to change in the
// other too.
enum class MainItem { Upgrade, Configure, Backup, Security, Uninstall, Status, Exit };
const std::vector<std::string> kMainItems = {
    "Upgrade    - Update binary (creates full backup first)",
    "Configure  - Web UI, TLS, proxy settings",
    "Backup     - Create, restore, or schedule backups",
    "Security   - Permissions, encryption, hardening",
    "Uninstall  - Remove installation completely",
    "Status     - Show detailed status",
    "Exit       - Exit without changes",
};

// Tied to kBackupItems by position in the same way: index 3 is Schedule.
enum class BackupItem { Create, Restore, List, Schedule, Back };
const std::vector<std::string> kBackupItems = {
    "Create Backup  - Full backup now",
    "Restore        - Restore from backup",
    "List Backups   - Show available backups",
    "Schedule       - Configure automatic backups",
    "Back           - Return to main menu",
};

// Keeps references to the installation and the environment, so both must outlive it.
class Menu {
public:
    Menu(const InstallationInfo& installation, MaintenanceEnvironment& environment)
        : info_(installation), env_(environment) {}

    void line(std::string_view text = {}) { write_line(env_.out, text); }
    // Every question of this class goes through here, so that buffered lines are on the screen
    // before the prompt appears.
    Prompter& ask() {
        std::fflush(env_.out);
        return env_.prompter;
    }

    void show_installation() {
        // Clearing the screen leaves the cursor where it was, hence the second sequence, which
        // moves it to the top left corner.
        write_text(env_.out, "\r\x1b[2J\r\x1b[H");
        line();
        line(styled("╔" + double_rule(62) + "╗", Colour::Cyan));
        line(styled("║         DRELM ACME - Existing Installation Detected         ║", Colour::Cyan));
        line(styled("╚" + double_rule(62) + "╝", Colour::Cyan));
        line();
        line("  " + styled("Current Installation:", Colour::Yellow, Style::Bold));
        line();
        line("    Location:     " + white(info_.path.native()));
        // These three values come from the configuration and may be missing; their lines are then
        // left out.
        if (info_.external_url) line("    External URL: " + white(*info_.external_url));
        if (info_.port) line("    Port:         " + white(std::to_string(*info_.port)));
        if (info_.version) line("    Version:      " + white(*info_.version));
        line();
        line("    CA Status:      " + (info_.initialized ? styled("Initialized", Colour::Green)
                                                         : styled("Not initialized", Colour::Red)));
        std::string service;
        // The missing unit is tested first, so a service without one shows as not installed
        // whatever service_running says.
        if (!info_.service_installed)
            service = styled("Not installed", Colour::None, Style::Dim);
        else if (info_.service_running)
            service = styled("Running", Colour::Green);
        else
            service = styled("Installed (stopped)", Colour::Yellow);
        line("    Service:        " + service);
        line();
    }

    // Returns the position in `items` and starts with the first one highlighted. Callers give the
    // index its meaning.
    base::Result<std::size_t, std::string> choose(std::string_view prompt, std::span<const std::string> items) {
        auto chosen = ask().select(prompt, items, 0);
        if (!chosen) return base::Err(chosen.error().to_string());
        return *chosen;
    }

    // The backup submenu: one action at most, then back to the main menu. Returns the item
    // chosen; the schedule dialog is left to the caller, which awaits it.
    base::Result<BackupItem, std::string> backup_menu() {
        line();
        line(styled("Backup Management", Colour::Cyan, Style::Bold));
        line(styled(double_rule(17), Colour::Cyan));
        line();
        const auto chosen = static_cast<BackupItem>(DRELM_TRY(choose("Backup option", kBackupItems)));
        // Starts as success, so Schedule and Back pass the error test below without having done
        // anything.
        WizardResult done;
        switch (chosen) {
        case BackupItem::Create: done = create_backup(); break;
        case BackupItem::Restore: done = restore(); break;
        case BackupItem::List: done = list(); break;
        case BackupItem::Schedule:
        case BackupItem::Back: break;
        }
        if (!done) return base::Err(std::move(done).error());
        return chosen;
    }

private:
    static std::string white(std::string_view text) { return styled(text, Colour::White); }
    void subtitle(std::string_view title) {
        line();
        line("  " + styled(title, Colour::Yellow));
        line();
    }

    // Asks all its questions before the backup is begun, so a prompt that fails leaves no partial
    // backup behind.
    WizardResult create_backup() {
        subtitle("Create Backup");
        // The directory typed here serves this one backup. Restore and list keep looking in
        // env_.backup_directory, so a backup stored elsewhere has to be restored by its path.
        auto directory = ask().input("  Backup directory", env_.backup_directory.native());
        if (!directory) return base::Err(directory.error().to_string());
        auto encrypt = ask().confirm("  Encrypt backup?", true);
        if (!encrypt) return base::Err(encrypt.error().to_string());
        // Declared outside the block because `given` below is a view into it and is used until
        // create_backup returns.
        std::optional<base::SecretString> passphrase;
        if (*encrypt) {
            // The passphrase is asked twice, as a mistyped one would leave a backup that cannot be
            // opened.
            auto typed = ask().password("  Backup passphrase",
                                        PasswordConfirmation{"  Confirm passphrase", "Passphrases don't match"});
            if (!typed) return base::Err(typed.error().to_string());
            passphrase = std::move(typed).value();
        }
        line();
        line("  Creating backup...");
        // Shows the line above while the backup is still being made.
        std::fflush(env_.out);
        std::optional<std::string_view> given;
        if (passphrase) given = passphrase->view();
        auto created = common::create_backup(info_.path, fs::path(*directory), *encrypt, given);
        if (!created) return base::Err(created.error().to_string());
        line();
        line(fmt::format("  {} Backup created successfully", green_tick()));
        line("  Location: " + created->native());
        return {};
    }

    // Only finds out which file to restore; the check, the warning and the confirmation belong to
    // env_.restore.
    WizardResult restore() {
        subtitle("Restore from Backup");
        auto listed = common::list_backups(env_.backup_directory);
        if (!listed) return base::Err(listed.error().to_string());

        // Remains empty when the operator cancels, by either of the two ways below.
        std::optional<fs::path> chosen;
        if (!listed->empty()) {
            line("  Available backups:");
            line();
            std::vector<std::string> items;
            for (const common::BackupInfo& backup : *listed)
                items.push_back(fmt::format("{} ({:.2f} MB){}", file_name(backup.path), mebibytes(backup.size),
                                            backup.encrypted ? " [encrypted]" : ""));
            // Two entries follow the backups, and the index tells them apart. With three backups,
            // 0 to 2 are backups, 3 is the custom path and 4 is Cancel, which matches neither
            // branch below.
            items.emplace_back("Enter custom path");
            items.emplace_back("Cancel");
            const std::size_t index = DRELM_TRY(choose("  Select backup to restore", items));
            if (index < listed->size()) {
                chosen = (*listed)[index].path;
            } else if (index == listed->size()) {
                auto typed = ask().text("  Backup file path", std::nullopt);
                if (!typed) return base::Err(typed.error().to_string());
                chosen = fs::path(*typed);
            }
        } else {
            line("  No backups found in " + env_.backup_directory.native());
            line();
            // There is no Cancel entry in this case, so the last argument allows an empty answer,
            // which leaves `chosen` unset.
            auto typed = ask().text("  Enter backup file path (or press Enter to cancel)", std::nullopt, true);
            if (!typed) return base::Err(typed.error().to_string());
            if (!typed->empty()) chosen = fs::path(*typed);
        }
        // Cancelling is a success: an error would end the whole menu instead of returning to it.
        if (!chosen) return {};
        std::fflush(env_.out);
        return env_.restore(*chosen, info_.path);
    }

    WizardResult list() {
        subtitle("Available Backups");
        auto listed = common::list_backups(env_.backup_directory);
        if (!listed) return base::Err(listed.error().to_string());
        // Having no backups is an ordinary answer, not an error, so the menu goes on.
        if (listed->empty()) {
            line("  No backups found in " + env_.backup_directory.native());
            return {};
        }
        line(fmt::format("  {:<50} {:>12} {:>10}", "File", "Size", "Encrypted"));
        // 74 is the width of the header: columns of 50, 12 and 10 and the two spaces between them.
        line("  " + std::string(74, '-'));
        for (const common::BackupInfo& backup : *listed)
            line(fmt::format("  {:<50} {:>10.2f} MB {:>10}", file_name(backup.path), mebibytes(backup.size),
                             backup.encrypted ? "Yes" : "No"));
        line();
        line(fmt::format("  Total: {} backup(s)", listed->size()));
        return {};
    }

    const InstallationInfo& info_;
    MaintenanceEnvironment& env_;
};

}  // namespace

// Wires the menu to the real dialogs. Uninstalling and showing the status are supplied by the
// caller; members not set here keep their defaults.
MaintenanceEnvironment MaintenanceEnvironment::system(std::function<WizardResult(const fs::path&)> uninstall,
                                                      std::function<WizardResult(const fs::path&)> show_status) {
    MaintenanceEnvironment environment;
    environment.uninstall = std::move(uninstall);
    environment.show_status = std::move(show_status);
    // Upgrade and restore capture this copy. Replacing environment.prompter afterwards does not
    // reach them, whereas configure, security and schedule are handed the current prompter at each
    // call.
    const Prompter prompter = environment.prompter;
    environment.upgrade = [prompter](const InstallationInfo& installation) {
        return upgrade_installation(installation, UpgradeEnvironment::system(prompter));
    };
    // Returns the dialog's awaitable without running it to its end; the menu loop awaits it.
    environment.configure = [](InstallationInfo installation, Prompter prompter) {
        return configure_menu(std::move(installation), prompter);
    };
    environment.security = security_menu;
    environment.restore = [prompter](const fs::path& backup, const fs::path& installation) {
        return restore_backup_interactive(backup, installation, RestoreDialog::system(prompter));
    };
    environment.schedule = [](fs::path state_dir, Prompter prompter) {
        return configure_backup_schedule(std::move(state_dir), prompter);
    };
    return environment;
}

// Both parameters are taken by value, so they live in the coroutine's frame. That keeps the
// references held by `menu` valid while a dialog is awaited; reference parameters could dangle by
// then.
boost::asio::awaitable<WizardResult> existing_installation_menu(InstallationInfo installation,
                                                                MaintenanceEnvironment environment) {
    Menu menu(installation, environment);
    // Drawn once, before the loop: the summary is not renewed after an action and shows the state
    // found at the start.
    menu.show_installation();
    for (;;) {
        auto chosen = menu.choose("What would you like to do?", kMainItems);
        if (!chosen) co_return base::Err(std::move(chosen).error());

        // Success unless an action says otherwise, which is how a finished backup action or Back
        // leads to the next round.
        WizardResult done;
        switch (static_cast<MainItem>(*chosen)) {
        case MainItem::Upgrade: done = environment.upgrade(installation); break;
        case MainItem::Configure: {
            WizardResult configured = co_await environment.configure(installation, environment.prompter);
            done = std::move(configured);
            break;
        }
        case MainItem::Backup: {
            auto backup = menu.backup_menu();
            if (!backup) co_return base::Err(std::move(backup).error());
            // The other backup actions have already run inside backup_menu(); only the schedule is
            // left to do here.
            if (*backup == BackupItem::Schedule) {
                std::fflush(environment.out);
                WizardResult scheduled = co_await environment.schedule(installation.path, environment.prompter);
                done = std::move(scheduled);
            }
            break;
        }
        case MainItem::Security: done = environment.security(installation, environment.prompter); break;
        case MainItem::Uninstall: {
            std::fflush(environment.out);
            // Ends the menu whether or not the removal succeeded, unlike the other actions, which
            // return to the question on success.
            WizardResult removed = environment.uninstall(installation.path);
            co_return removed;
        }
        case MainItem::Status:
            // Puts the menu's own lines out before the status function can print anything.
            std::fflush(environment.out);
            done = environment.show_status(installation.path);
            break;
        case MainItem::Exit:
            menu.line();
            menu.line("  No changes made. Exiting.");
            menu.line();
            std::fflush(environment.out);
            co_return WizardResult{};
        }
        // One failed action ends the whole menu. The message is not printed here but handed to the
        // caller.
        if (!done) co_return done;
        menu.line();
    }
}

}  // namespace drelm::acme::setup
