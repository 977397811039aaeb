/*
 * Leads the operator through a restore by calling common::restore_backup twice, first as a check
 * against /dev/null and then into the installation. A failed check, a running service or a refused
 * confirmation returns before the second call, so nothing is written to the installation until all
 * three are passed. The passphrase, if needed, is asked once and serves both calls. Printed lines
 * go to the dialog's own stream, which is flushed before each question so that they appear ahead
 * of it.
 */
#include "acme/setup/interactive_restore.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "acme/setup/child_process.hpp"
#include "acme/setup/command_output.hpp"
#include "base/secret.hpp"
#include "common/backup_restore.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;
using certinspect::Colour;
using certinspect::Style;

// What both envelope versions begin with.
constexpr std::string_view kEnvelopeMagic = "DRELM_ENC";

bool begins_with_envelope(const fs::path& backup) {
    std::ifstream file(backup, std::ios::binary);
    std::string head(kEnvelopeMagic.size(), '\0');
    // Reading fails for a file that cannot be opened or holds fewer than the nine bytes of the
    // prefix; either counts as not encrypted.
    if (!file.read(head.data(), static_cast<std::streamsize>(head.size()))) return false;
    return head == kEnvelopeMagic;
}

}  // namespace

RestoreDialog RestoreDialog::system(Prompter prompter) {
    // Only the exact answer "active" blocks a restore; any other state lets it go on.
    return RestoreDialog{.prompter = prompter,
                         .out = stdout,
                         .service_active = [] { return systemctl_is_active("drelm-acme.service") == "active"; }};
}

bool backup_needs_passphrase(const fs::path& backup) {
    // The name is tried first, so a file named with ".enc" is not opened here at all.
    return backup.filename().native().find(".enc") != std::string::npos || begins_with_envelope(backup);
}

WizardResult restore_backup_interactive(const fs::path& backup, const fs::path& installation, RestoreDialog dialog) {
    std::FILE* out = dialog.out;
    // Must outlive `given`, which is only a view into it. Both stay empty for a plain backup.
    std::optional<base::SecretString> passphrase;
    if (backup_needs_passphrase(backup)) {
        std::fflush(out);
        auto answer = dialog.prompter.password("  Backup passphrase");
        if (!answer) return base::Err(answer.error().to_string());
        passphrase = std::move(answer).value();
    }
    std::optional<std::string_view> given;
    if (passphrase) given = passphrase->view();

    write_line(out);
    write_line(out, "  Verifying backup integrity...");
    std::fflush(out);
    // The last argument tells the two calls apart: true for the check here, false for the real
    // restore below.
    auto verified = common::restore_backup(backup, "/dev/null", given, true);
    if (!verified) {
        std::string error = verified.error().to_string();
        write_line(out, fmt::format("  {} Backup verification failed: {}", red_cross(), error));
        return base::Err(std::move(error));
    }
    write_line(out, fmt::format("  {} Backup verified: {} files", green_tick(), verified->files.size()));

    // A running server keeps its state in memory and writes it back: it would undo the restore.
    if (dialog.service_active && dialog.service_active()) {
        // Reached after the check, so a damaged backup is reported even while the service runs. A
        // dialog without service_active skips this refusal.
        write_line(out);
        write_line(out, fmt::format("  {} Stop the service first: sudo systemctl stop drelm-acme", red_cross()));
        std::fflush(out);
        return {};
    }

    write_line(out);
    write_line(out, fmt::format("  {} This will overwrite the current installation at {}",
                                styled("WARNING:", Colour::Red, Style::Bold), installation.native()));
    std::fflush(out);
    // The default is no: Enter alone cancels.
    auto proceed = dialog.prompter.confirm("  Proceed with restore?", false);
    if (!proceed) return base::Err(proceed.error().to_string());
    // A failed prompt was handled above; this is the operator's own no.
    if (!*proceed) {
        write_line(out, "  Restore cancelled.");
        std::fflush(out);
        return {};
    }

    write_line(out);
    write_line(out, "  Restoring backup...");
    std::fflush(out);
    auto restored = common::restore_backup(backup, installation, given, false);
    if (!restored) return base::Err(restored.error().to_string());
    write_line(out, fmt::format("  {} Restore complete", green_tick()));
    write_line(out);
    write_line(out, "  Restart the service to apply changes:");
    write_line(out, "    sudo systemctl restart drelm-acme");
    std::fflush(out);
    return {};
}

}  // namespace drelm::acme::setup
