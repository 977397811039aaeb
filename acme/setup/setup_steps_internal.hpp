#pragma once
// What the setup steps carry from one to the next, and how they print; shared by the files of the
// three groups of steps.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acme/setup/setup_steps.hpp"
#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/secret.hpp"
#include "common/lockbox.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/cert/authority.hpp"

namespace drelm::acme::setup::steps {

// The CA that signs in steps 4 and 5 (none in the Windows proxy mode).
struct CaInUse {
    core::cert::CertificateAuthority authority;
    core::algo::AlgorithmId algorithm;
};

// One run of the steps. Its end closes the lockbox and wipes the passphrase and the dashboard
// password, whichever way the run ended.
struct SetupRun {
    const WizardAnswers& answers;
    bool assume_yes;
    SetupStepsEnvironment& env;
    std::filesystem::path state_dir;  // S
    std::filesystem::path ca_dir;     // S/ca
    std::optional<common::Lockbox> lockbox;
    base::SecretString passphrase;
    std::optional<CaInUse> ca;
    std::string dashboard_user;
    base::SecretString dashboard_password;

    SetupRun(const WizardAnswers& answers, bool assume_yes, SetupStepsEnvironment& env);

    // "  [n/12] title", the marker in cyan; `skipped` dims the marker instead.
    void header(int step, std::string_view title, bool skipped = false) const;
    // Result lines: seven spaces, the symbol and the text.
    void done(std::string_view text) const;      // ✓ green
    void detail(std::string_view text) const;    // → dimmed
    void warning(std::string_view text) const;   // ⚠ yellow
    void advice(std::string_view text) const;    // ℹ cyan
    void locked(std::string_view text) const;    // 🔒 dimmed
    void line(std::string_view text = {}) const;
    // "  ✔ Auto-accepting: " and what was accepted.
    void auto_accepted(std::string_view what) const;
};

using StepResult = base::Result<void, std::string>;

// "I/O error: {detail}: {path}".
std::string file_error_text(const base::FileError& error);
// Writes the whole file (a fresh file replaces the old one), default permissions.
StepResult write_whole(const std::filesystem::path& path, std::string_view content);
// Writes one of the state directory's JSON files in their common form.
StepResult write_state_file(const std::filesystem::path& path, const nlohmann::json& object);
// The directory with all missing parents.
StepResult make_directories(const std::filesystem::path& path);

// Steps 1 to 3. The third gives false when the run ends after it (Windows sub-CA).
StepResult create_state_directory(SetupRun& run);
StepResult set_up_lockbox(SetupRun& run);
base::Result<bool, std::string> set_up_certificate_authority(SetupRun& run);

// Steps 4 to 6.
StepResult issue_tls_certificate(SetupRun& run);
StepResult create_admin_credentials(SetupRun& run);
StepResult write_server_configuration(SetupRun& run);

// Steps 7 to 12 and the lockdown between 11 and 12.
StepResult install_executable(SetupRun& run);
StepResult install_service(SetupRun& run);
void install_trust(SetupRun& run);
void describe_admin_ui(SetupRun& run);
void configure_reverse_proxy(SetupRun& run);
void lock_down(SetupRun& run);
StepResult print_summary(SetupRun& run);

}  // namespace drelm::acme::setup::steps
