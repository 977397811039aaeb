/*
 * Runs the terminal dialogs that show, create and revoke admin certificates of one installation.
 * manage prints a status and hands over to list, create or revoke, while create can also be
 * entered directly. The record files in the admin directory are the shared state: create writes
 * them, list and count read them, and revoke rewrites one. Ordinary output goes to the screen's
 * stream, questions go through the prompter, and the new secrets go to show_credentials alone. A
 * prompt or step that fails ends the dialog with its message.
 */
#include "acme/setup/admin_certificate_menus.hpp"

#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/setup/admin_certificate.hpp"
#include "acme/setup/admin_records.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/setup/installation_files.hpp"
#include "acme/setup/menu_screen.hpp"
#include "acme/state/ca_algorithm.hpp"
#include "acme/state/lockbox_access.hpp"
#include "base/file.hpp"
#include "base/time.hpp"
#include "core/algo/key_pair.hpp"

namespace drelm::acme::setup {
namespace fs = std::filesystem;
namespace {

using certinspect::Colour;
using certinspect::Style;
using core::algo::AlgorithmId;
using nlohmann::json;

std::string arrow() { return styled("→", Colour::None, Style::Dim); }
std::string bold(std::string_view text) { return styled(text, Colour::None, Style::Bold); }
std::string warning_sign() { return styled("⚠", Colour::Yellow); }

// The parsed record at `path`, or none when it cannot be read or is no JSON.
std::optional<json> read_record(const fs::path& path) {
    auto text = base::read_file(path);
    if (!text) return std::nullopt;
    // With exceptions turned off, bad JSON comes back as a discarded value. Valid JSON that is no
    // object, such as a bare number, still passes, which is why the callers test is_object()
    // themselves.
    json record = json::parse(*text, nullptr, false);
    if (record.is_discarded()) return std::nullopt;
    return record;
}

// Fails with the system's message when `dir` exists but cannot be listed.
base::Result<void, std::string> check_listable(const fs::path& dir) {
    // Only opens the directory and drops the iterator; the error code overload reports a failure
    // instead of throwing. Callers run it first because the loops over list_admin_records have no
    // error to look at.
    std::error_code error;
    fs::directory_iterator listing(dir, error);
    if (error) return base::Err(fmt::format("Failed to read {}: {}", dir.string(), error.message()));
    return base::Ok{};
}

// Counts the ".json" files by name without reading them, so revoked admins count too and the
// ".pfx" files beside them do not. A directory that is missing or cannot be read gives zero, and
// an error midway ends the count there.
std::size_t count_admin_records(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".json") ++count;
    return count;
}

// One dialog's worth of state: the installation directory, the source of answers and the place for
// output. The entry points below build it for a single call.
class AdminMenus {
public:
    AdminMenus(const fs::path& state_dir, Prompter& prompter, const AdminMenuScreen& screen)
        : dir_(state_dir), prompter_(prompter), screen_(screen) {}

    WizardResult manage();
    WizardResult list();
    WizardResult revoke();
    WizardResult create();

private:
    void line(std::string_view text = {}) const { write_line(screen_.out, text); }
    // Screens and questions go to different streams: what was printed shows before the question.
    Prompter& ask() const {
        // Without this flush, text still buffered in the output stream could appear after the
        // question it belongs to.
        std::fflush(screen_.out);
        return prompter_;
    }
    base::Result<std::uint32_t, std::string> validity_days();
    // The key's PEM text, from the lockbox under key_name or else from key_file; only the source
    // chosen by `lockbox` is looked at.
    base::Result<base::SecretString, std::string> ca_key_text(bool lockbox, std::string_view key_name,
                                                              const std::optional<fs::path>& key_file);

    fs::path dir_;
    Prompter& prompter_;
    // Held by reference, like the prompter, so both must outlive the object. The defaulted
    // argument of the entry points lasts until their call returns, which is long enough.
    const AdminMenuScreen& screen_;
};

WizardResult AdminMenus::manage() {
    write_menu_heading(screen_.out, "Admin Certificate Management");
    // Presence is judged by the bundle file, while the expiry date comes from the separate record;
    // a missing or unreadable record only drops the date line.
    if (path_present(superadmin_pfx_path(dir_))) {
        line(fmt::format("  {} SuperAdmin certificate exists", green_tick()));
        if (auto record = read_record(superadmin_record_path(dir_)); record && record->is_object()) {
            // A record without an integer expiry is passed over here, so that no date is printed
            // for it.
            if (auto it = record->find("expires_at"); it != record->end() && it->is_number_integer())
                line(fmt::format("       {} Expires: {}", arrow(), summarize_admin_record(*record).expires));
        }
    } else {
        line(fmt::format("  {} SuperAdmin certificate not found", warning_sign()));
        line(fmt::format("       {} Run installer to generate SuperAdmin cert", arrow()));
    }
    line(fmt::format("  {} {} Admin certificates", styled("•", Colour::None, Style::Dim),
                     count_admin_records(admin_records_dir(dir_))));
    line();

    const std::vector<std::string> items{
        "List Admins    - Show all admin certificates",
        "New Admin      - Generate new admin certificate",
        "Revoke Admin   - Revoke an admin certificate",
        "Back           - Return to menu",
    };
    // The chosen index follows the order of `items`, so entries and cases must be changed
    // together. Index 3, Back, falls to the default case and returns success.
    const std::size_t chosen = DRELM_TRY(menu_answer(ask().select("Admin certificate option", items, 0)));
    switch (chosen) {
    case 0: return list();
    case 1: return create();
    case 2: return revoke();
    default: return base::Ok{};
    }
}

// Shows the SuperAdmin first, if its record can be read, and then the records of the admin
// directory. A missing admin directory is an ordinary empty result, while one that exists but
// cannot be listed is an error.
WizardResult AdminMenus::list() {
    write_menu_heading(screen_.out, "Admin Certificates");
    if (auto record = read_record(superadmin_record_path(dir_)); record && record->is_object()) {
        const AdminRecordSummary superadmin = summarize_admin_record(*record);
        line(fmt::format("  {} {} (SuperAdmin)", styled("★", Colour::Yellow, Style::Bold), bold(superadmin.cn)));
        line("       Serial: " + superadmin.serial);
        line("       Expires: " + superadmin.expires);
        line();
    }
    const fs::path admins = admin_records_dir(dir_);
    if (!path_present(admins)) {
        line("  No admin certificates found.");
        line();
        std::fflush(screen_.out);
        return base::Ok{};
    }
    DRELM_TRY_VOID(check_listable(admins));
    for (const AdminRecordSummary& admin : list_admin_records(admins)) {
        line(fmt::format("  {} {} ({})", admin.revoked ? red_cross() : green_tick(), bold(admin.cn),
                         admin.access_level));
        line("       Serial: " + admin.serial);
        line("       Expires: " + admin.expires);
        if (admin.revoked) line("       " + styled("REVOKED", Colour::Red, Style::Bold));
        line();
    }
    std::fflush(screen_.out);
    return base::Ok{};
}

// Offers the records not yet revoked, asks for confirmation and rewrites the chosen one. Nothing
// is written before the confirmation, and having nothing to revoke or declining ends with success.
WizardResult AdminMenus::revoke() {
    write_menu_heading(screen_.out, "Revoke Admin Certificate");
    const fs::path admins = admin_records_dir(dir_);
    if (!path_present(admins)) {
        line("  No admin certificates found.");
        std::fflush(screen_.out);
        return base::Ok{};
    }
    DRELM_TRY_VOID(check_listable(admins));
    // Filtering happens before the menu is built, so an index into `items` is also an index into
    // `active`.
    std::vector<AdminRecordSummary> active;
    for (AdminRecordSummary& admin : list_admin_records(admins))
        if (!admin.revoked) active.push_back(std::move(admin));
    if (active.empty()) {
        line("  No active admin certificates to revoke.");
        std::fflush(screen_.out);
        return base::Ok{};
    }
    std::vector<std::string> items;
    // The serial tells apart admins who share a name.
    for (const AdminRecordSummary& admin : active) items.push_back(fmt::format("{} ({})", admin.cn, admin.serial));
    const std::size_t chosen = DRELM_TRY(menu_answer(ask().select("Select certificate to revoke", items, 0)));
    const AdminRecordSummary& target = active[chosen];

    line();
    line(fmt::format("  {} You are about to revoke: {}", warning_sign(), target.cn));
    line("  Serial: " + target.serial);
    line();
    // The default answer is no, so pressing Enter alone leaves the record as it was.
    const bool sure = DRELM_TRY(menu_answer(ask().confirm("Are you sure you want to revoke this certificate?", false)));
    if (!sure) {
        line("  Revocation cancelled.");
        std::fflush(screen_.out);
        return base::Ok{};
    }
    // A record that changed under us into something that is no record is left alone.
    if (auto record = read_record(target.path); !record || !record->is_object()) return base::Ok{};
    // The record is found again through the path stored in its summary, not through name or
    // serial.
    DRELM_TRY_VOID(revoke_admin_record(target.path, base::UtcTime::now()));
    line();
    line(fmt::format("  {} Certificate revoked: {}", green_tick(), target.cn));
    line(fmt::format("       {} This certificate can no longer be used for admin access", arrow()));
    std::fflush(screen_.out);
    return base::Ok{};
}

// A whole number of days that fits 32 bits; an empty answer takes 365.
base::Result<std::uint32_t, std::string> AdminMenus::validity_days() {
    // Repeats until the answer is valid; only a failing prompt leaves the loop otherwise.
    for (;;) {
        const std::string text = DRELM_TRY(menu_answer(ask().input("Validity (days)", "365")));
        const std::string_view trimmed = trim_white_space(text);
        std::uint32_t days = 0;
        const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), days);
        // Success alone is not enough, since from_chars stops at the first character that is no
        // digit: "30d" parses as 30 but leaves "d" unread and is refused. A value such as
        // 4294967296 fails with an out-of-range error, and "-5" is refused because the type is
        // unsigned.
        if (error == std::errc{} && end == trimmed.data() + trimmed.size() && !trimmed.empty()) return days;
        line("  Please enter a whole number of days.");
    }
}

base::Result<base::SecretString, std::string> AdminMenus::ca_key_text(bool lockbox, std::string_view key_name,
                                                                      const std::optional<fs::path>& key_file) {
    if (!lockbox) {
        // create() has already ruled out the case of neither lockbox nor key file, but this test
        // keeps the optional from being read when empty.
        if (!key_file) return base::Err(std::string("CA key path not available"));
        auto read = base::read_secret_file(*key_file);
        if (!read) return base::Err(read.error().to_string());
        return base::SecretString(base::as_text(read->view()));
    }
    line("  Loading CA key from encrypted lockbox...");
    // Flushed now, before the passphrase is fetched and the lockbox opened, so the user sees what
    // the program is doing.
    std::fflush(screen_.out);
    auto passphrase = state::get_lockbox_passphrase();
    if (!passphrase) return base::Err(passphrase.error().to_string());
    auto opened = state::open_lockbox(dir_, passphrase->view());
    if (!opened) return base::Err(opened.error().to_string());
    auto key = state::load_key_from_lockbox(*opened, key_name);
    if (!key) return base::Err(key.error().to_string());
    return std::move(key).value();
}

// Gathers the CA files, asks the questions, loads the CA key, generates the certificate, writes
// the files and then shows the secrets. The checks for CA files come first so that nobody answers
// questions in vain. Files are written only after generation has succeeded, and the secrets appear
// only after the files are in place.
WizardResult AdminMenus::create() {
    write_menu_heading(screen_.out, "Generate New Admin Certificate");
    const fs::path ca = dir_ / "ca";
    // Returns the first candidate that exists, so the order of the list is the order of
    // preference: issuing CA files go before those of the root.
    const auto first_present = [](std::initializer_list<fs::path> candidates) -> std::optional<fs::path> {
        for (const fs::path& candidate : candidates)
            if (path_present(candidate)) return candidate;
        return std::nullopt;
    };
    // The lockbox wins whenever keystore.db exists, even if a key file is there too.
    const bool lockbox = path_present(dir_ / "keystore.db");
    const bool issuing = path_present(ca / "issuing.crt");
    // The lockbox entry must belong to the CA whose certificate signs, so the choice depends on
    // issuing.crt.
    const std::string_view key_name = issuing ? common::kLockboxIssuingCaKey : common::kLockboxRootCaKey;
    const std::optional<fs::path> key_file = first_present({ca / "issuing.key", ca / "root.key"});
    if (!lockbox && !key_file) {
        line(fmt::format("  {} CA not available", red_cross()));
        line("  Cannot generate admin certificates without CA.");
        std::fflush(screen_.out);
        return base::Ok{};
    }
    const std::optional<fs::path> certificate = first_present({ca / "issuing.crt", ca / "root.crt"});
    const std::optional<fs::path> certificate_der = first_present({ca / "issuing.der", ca / "root.der"});
    const std::optional<fs::path> config_file = first_present({ca / "issuing-config.json", ca / "config.json"});
    // The ".crt" file is only tested for presence; the certificate that is used comes from the
    // ".der" file.
    if (!certificate || !certificate_der || !config_file) {
        line(fmt::format("  {} CA files not found", red_cross()));
        std::fflush(screen_.out);
        return base::Ok{};
    }

    const std::string cn = DRELM_TRY(menu_answer(ask().text("Admin name (CN)", std::nullopt)));
    const std::string org = DRELM_TRY(menu_answer(ask().text("Organization (optional)", std::nullopt, true)));
    const std::vector<std::string> levels{
        "Admin    - Revoke certs, manage CRLs, issue certs",
        "Operator - Issue certs, view logs",
        "Viewer   - View-only access",
    };
    const std::size_t level_index = DRELM_TRY(menu_answer(ask().select("Access level", levels, 0)));
    // Must keep the order of `levels`, which runs from most to least access and is not the order
    // of the enum. SuperAdmin is not offered.
    constexpr AccessLevel kLevels[] = {AccessLevel::Admin, AccessLevel::Operator, AccessLevel::Viewer};
    const AccessLevel level = kLevels[level_index];
    const std::uint32_t days = DRELM_TRY(validity_days());

    line();
    line("  Generating admin certificate...");
    auto config_text = base::read_file(*config_file);
    if (!config_text) return base::Err(config_text.error().to_string());
    const json config = json::parse(*config_text, nullptr, false);
    if (config.is_discarded()) return base::Err(fmt::format("Failed to parse {}: not valid JSON", config_file->string()));
    // A name the system never writes falls back to P-256, and loading such a key then says why.
    AlgorithmId algorithm = AlgorithmId::EcdsaP256;
    // On JSON that is no object, find returns the end iterator, so a bare array or number keeps
    // the default just as a missing name does.
    if (auto it = config.find("algorithm"); config.is_object() && it != config.end() && it->is_string())
        algorithm = state::algorithm_from_stored_name(it->get_ref<const std::string&>()).value_or(algorithm);

    // Loaded only after the last question on the certificate, so the key is in memory for the
    // signing and not while the user types.
    const base::SecretString key_text = DRELM_TRY(ca_key_text(lockbox, key_name, key_file));
    auto key = core::algo::KeyPair::from_pem(algorithm, key_text.view());
    if (!key) return base::Err(installer_error(installer_phrase::kLoadCaKey, key.error().to_string()));
    auto der = base::read_file(*certificate_der);
    if (!der) return base::Err(der.error().to_string());
    const std::string_view der_text = *der;
    const AdminSigningCa signing{base::Bytes(der_text.begin(), der_text.end()), std::move(key).value()};

    AdminCertProfile profile{.cn = cn, .org = std::nullopt, .validity_days = days, .access_level = level};
    // An empty answer leaves the organization unset, so neither certificate nor record carries an
    // empty name.
    if (!org.empty()) profile = AdminCertProfile::with_org(std::move(profile), org);
    auto bundle = generate_admin_certificate(signing, profile);
    if (!bundle) return base::Err(installer_error(installer_phrase::kGenerateAdminCert, bundle.error().to_string()));

    // The directory is created as late as this so that a failed key load or signing leaves none
    // behind.
    const fs::path admins = admin_records_dir(dir_);
    std::error_code error;
    fs::create_directories(admins, error);
    if (error) return base::Err(fmt::format("Failed to create {}: {}", admins.string(), error.message()));
    // One time serves both the file name and the record, so the two agree.
    const base::UtcTime created = base::UtcTime::now();
    const std::string stem = admin_file_stem(cn, created);
    const fs::path pfx_path = admins / (stem + ".pfx");
    // Both files share one stem, which ties a bundle to its record.
    DRELM_TRY_VOID(write_admin_files(pfx_path, admins / (stem + ".json"), bundle->pfx,
                                     admin_record(cn, profile.org, level, *bundle, created)));

    line(fmt::format("  {} Admin certificate generated", green_tick()));
    line(fmt::format("       {} {}", arrow(), pfx_path.string()));
    line();
    std::fflush(screen_.out);

    const auto yellow = [](std::string_view text) { return styled(text, Colour::Yellow); };
    std::string rule;
    for (int i = 0; i < 62; ++i) rule += "═";
    // The whole box is assembled in a SecretString and handed over in one piece, since it holds
    // both secrets in plain text.
    base::SecretString box(
        yellow("  ╔" + rule + "╗") + "\n" +
        styled("  ║    ⚠️  SAVE THESE CREDENTIALS NOW - SHOWN ONLY ONCE!  ⚠️      ║", Colour::Yellow, Style::Bold) + "\n" +
        yellow("  ╠" + rule + "╣") + "\n" + yellow("  ║  PFX Password:    ") +
        styled(bundle->pfx_password, Colour::Green, Style::Bold) + yellow("                  ║") + "\n" +
        yellow("  ║  Recovery Code:   ") + styled(bundle->recovery_code, Colour::Green, Style::Bold) +
        yellow("               ║") + "\n" + yellow("  ╚" + rule + "╝") + "\n");
    // The single place where the password and recovery code leave the program readable; printing
    // them through line() would put them into redirected output.
    DRELM_TRY_VOID(screen_.show_credentials(box.view()));

    // The question that follows only gives the user time to copy the secrets. Its answer is
    // dropped, and so is an error, because the certificate already exists by then.
    line();
    std::fflush(screen_.out);
    (void)ask().confirm("I have saved the password and recovery code", false);
    return base::Ok{};
}

}  // namespace

WizardResult manage_admin_certificates(const InstallationInfo& installation, Prompter& prompter,
                                       const AdminMenuScreen& screen) {
    return AdminMenus(installation.path, prompter, screen).manage();
}

WizardResult create_admin_certificate_interactive(const fs::path& state_dir, Prompter& prompter,
                                                  const AdminMenuScreen& screen) {
    return AdminMenus(state_dir, prompter, screen).create();
}

}  // namespace drelm::acme::setup
