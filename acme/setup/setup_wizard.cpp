/*
 * Runs the interactive setup of the ACME server: it asks the questions on the terminal, gathers
 * the replies in one WizardAnswers and hands them to environment.run_setup_steps once the review
 * is accepted. run_setup_wizard decides the order, while Interview holds the screens. Later
 * screens read what earlier ones stored, above all answers.deployment, so they can't be reordered
 * freely. The old installation, if one is purged, is deleted before the questions start, not after
 * the review. Systemctl calls, web server detection and the WinRM test go through callbacks in
 * WizardEnvironment, which WizardEnvironment::system binds to the real implementations.
 */
#include "acme/setup/setup_wizard.hpp"

#include <unistd.h>

#include <openssl/crypto.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "acme/setup/child_process.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/setup/installation_files.hpp"
#include "acme/setup/reverse_proxy.hpp"
#include "acme/setup/setup_steps.hpp"
#include "acme/setup/subject_dn.hpp"
#include "acme/setup/wizard_values.hpp"
#include "acme/signer/winrm_client.hpp"
#include "core/algo/key_pair.hpp"

namespace drelm::acme::setup {
namespace {

using certinspect::Colour;
using certinspect::Style;

std::string tick() { return styled("✔", Colour::Green); }
std::string dim(std::string_view text) { return styled(text, Colour::None, Style::Dim); }
std::string yellow(std::string_view text) { return styled(text, Colour::Yellow); }

// Each entry is one terminal line, printed in order by Interview::terms(); an empty entry gives a
// blank line. Nothing wraps the text, so a longer clause has to be split into further entries by
// hand.
constexpr std::string_view kTerms[] = {
    "",
    "DRELM ACME SERVER - SUBSCRIBER AGREEMENT AND TERMS OF SERVICE",
    "═════════════════════════════════════════════════════════════",
    "Version 1.0, effective 1 January 2026",
    "",
    "NOTICE: This software is pre-release. The certificate authority it creates is a",
    "private CA: it is not publicly trusted, and browsers and operating systems will",
    "not accept its certificates unless you install its root certificate yourself.",
    "",
    "1. Licence. You may use this software without charge for evaluation, development",
    "   and testing. Use in production is permitted only at your own risk and under",
    "   the responsibilities below.",
    "",
    "2. Your obligations. You will:",
    "   - use the certificates issued only for purposes permitted by law and by your",
    "     organisation's policies;",
    "   - protect the private keys of the CA and of every certificate, and request",
    "     revocation within 24 hours of learning that a key was compromised;",
    "   - accept that the software is provided as is, and that its makers are not",
    "     liable for any loss arising from its use;",
    "   - indemnify the CA operator and the makers of the software against claims",
    "     arising from your use of the certificates.",
    "",
    "3. The full agreement is served by the running server at its \"/terms\" endpoint.",
    "",
    "4. Governing law. This agreement is governed by the laws of the place where the",
    "   CA operator is established.",
    "",
};

// An interview step that may end the wizard early with success.
enum class Flow { Go, Stop };
using StepResult = base::Result<Flow, std::string>;

// Turns a prompter result into the form the interview steps return: the value is moved out, and an
// error is reduced to its text. The parameter is an rvalue reference because the result is
// consumed; callers pass the prompter call directly.
template <typename T>
base::Result<T, std::string> prompt_value(PromptResult<T>&& result) {
    if (!result) return base::Err(result.error().to_string());
    return std::move(result).value();
}

// Holds the answers so far and the screens that fill them. It keeps only a reference to the
// environment, so the environment must outlive it; run_setup_wizard ensures that by keeping both
// in the same coroutine frame. Steps that only ask return Result<void>, while those that may end
// the wizard without an error return StepResult.
class Interview {
public:
    explicit Interview(WizardEnvironment& environment) : env_(environment) {}

    WizardAnswers answers;

    void line(std::string_view text = {}) { write_line(env_.out, text); }
    // Erases the whole screen and then homes the cursor. Both sequences are needed: "ESC[2J"
    // leaves the cursor where it was, so without "ESC[H" the next screen would start partway down.
    void clear() {
        write_text(env_.out, "\r\x1b[2J\r\x1b[H");
    }
    // The underline takes one "═" for each byte of the title, so it matches the width only for
    // plain ASCII titles. A title with a three-byte character would get two strokes too many.
    void header(std::string_view title) {
        line();
        line(styled(title, Colour::Cyan, Style::Bold));
        line(styled(repeat("═", title.size()), Colour::Cyan));
        line();
    }
    void auto_answer(std::string_view text) { line(fmt::format("  {} {}", tick(), text)); }
    bool assume_yes() const { return env_.assume_yes; }

    // Gives access to the prompter after flushing the output stream. Screens are written through
    // buffered stdio, so the flush makes the explanatory lines appear before the question they
    // belong to. New prompts should go through here rather than use env_.prompter directly.
    Prompter& ask() {
        std::fflush(env_.out);
        return env_.prompter;
    }

    // With assume_yes this succeeds at once and never reaches the prompter, so purely informative
    // screens don't hold up an unattended run.
    base::Result<void, std::string> press_enter() {
        if (env_.assume_yes) return {};
        auto acknowledged = ask().acknowledge(dim("  Press Enter to continue..."));
        if (!acknowledged) return base::Err(acknowledged.error().to_string());
        return {};
    }

    // Returns the zero-based position of the chosen item, not its text; preselected is a position
    // too. Callers map the number back by order, so reordering a list of items means changing the
    // code that reads the result as well.
    base::Result<std::size_t, std::string> menu(std::string_view prompt, const std::vector<std::string>& items,
                                                std::size_t preselected) {
        return prompt_value(ask().select(prompt, items, preselected));
    }
    base::Result<bool, std::string> yes_no(std::string_view question, bool default_answer) {
        return prompt_value(ask().confirm(question, default_answer));
    }
    base::Result<std::string, std::string> text(std::string_view prompt, std::optional<std::string_view> default_answer) {
        return prompt_value(ask().text(prompt, default_answer));
    }
    base::Result<std::uint16_t, std::string> number(std::string_view prompt, std::uint16_t default_answer) {
        return prompt_value(ask().number(prompt, default_answer));
    }
    // Doesn't go through prompt_value because password() yields a secret object that has to be
    // read through view(), whereas the callers store a std::string.
    base::Result<std::string, std::string> hidden(std::string_view prompt) {
        auto secret = ask().password(prompt);
        if (!secret) return base::Err(secret.error().to_string());
        return std::string(secret->view());
    }

    // The external host name, asked until it is one the service can be reached by.
    base::Result<std::string, std::string> host_name(std::string_view prompt, std::string_view default_answer,
                                                     bool report) {
        // A rejected name is reported and asked for again with the same default; only an
        // acceptable name or a prompter error leaves the loop. The check runs on the normalized
        // form, and that form is returned, so the stored name can differ from what was typed.
        // report decides whether normalize_hostname gets the output stream or a null pointer.
        for (;;) {
            auto answer = text(prompt, default_answer);
            if (!answer) return answer;
            std::string host = normalize_hostname(*answer, report ? env_.out : nullptr);
            const auto problem = host_name_problem(host);
            if (!problem) return host;
            line(fmt::format("  {} {}", red_cross(), styled(*problem, Colour::Red)));
        }
    }
    // Works like host_name but without normalization: the text that passes bind_address_problem is
    // returned exactly as typed.
    base::Result<std::string, std::string> bind_address(std::string_view default_answer) {
        for (;;) {
            auto answer = text("Bind address", default_answer);
            if (!answer) return answer;
            const auto problem = bind_address_problem(*answer);
            if (!problem) return answer;
            line(fmt::format("  {} {}", red_cross(), styled(*problem, Colour::Red)));
        }
    }

    StepResult root_check(std::vector<std::filesystem::path>& candidates);
    StepResult existing_installation(const std::vector<std::filesystem::path>& candidates);
    base::Result<void, std::string> welcome();
    StepResult terms();
    base::Result<void, std::string> deployment_type();
    base::Result<void, std::string> architecture();
    base::Result<void, std::string> fips_and_algorithm();
    base::Result<void, std::string> identity();
    base::Result<void, std::string> pfx_import();
    base::Result<void, std::string> csr_location();
    base::Result<WindowsBridgeSettings, std::string> windows_bridge_answers();
    StepResult after_winrm_test(const WinRmTestOutcome& outcome);
    base::Result<void, std::string> server_settings();
    base::Result<void, std::string> optional_features();
    StepResult review();

    WizardEnvironment& env_;
};

// Fills candidates before anything else, because existing_installation needs the list whichever
// way this step goes on. Root passes silently. Other users see a warning and must agree, with "no"
// as the default, unless assume_yes agrees for them. Declining is a Stop, not an error.
StepResult Interview::root_check(std::vector<std::filesystem::path>& candidates) {
    candidates = installation_candidates(env_);
    if (env_.running_as_root) return Flow::Go;
    // The text is measured in bytes, but padding must count characters. inner has 48 bytes, of
    // which "║" takes three, so 46 characters are shown. Padding of 57 - 46 = 11 spaces plus the
    // closing "║" gives 58, the same as the top edge: 2 spaces, a corner, 54 strokes and a corner.
    // Another multi-byte character in the text would need a larger correction than 2.
    const std::string inner = "  ║   WARNING: Running without root privileges";
    // 58 characters in all; the frame characters are one character each, three bytes.
    const std::size_t shown = inner.size() - 2;
    line(styled("  ╔" + repeat("═", 54) + "╗", Colour::Red));
    line(styled(inner + std::string(57 - shown, ' ') + "║", Colour::Red, Style::Bold));
    line(styled("  ╚" + repeat("═", 54) + "╝", Colour::Red));
    line();
    line("  For system-wide installation (/opt/drelm-acme), run:");
    line(fmt::format("    {} sudo ./drelm-acme", dim("$")));
    line();
    line("  Or continue for user-local installation (~/.local/share/drelm-acme)");
    line();
    if (env_.assume_yes) {
        auto_answer("Auto-accepting: Continue without root");
        return Flow::Go;
    }
    auto go_on = yes_no("Continue without root?", false);
    if (!go_on) return base::Err(std::move(go_on).error());
    if (*go_on) return Flow::Go;
    line();
    line("  Run: sudo ./drelm-acme");
    return Flow::Stop;
}

// Offers to purge, keep or cancel when a candidate directory holds an installation; with none
// found it goes straight on. Only the first match is handled, so a second installation in a later
// candidate is neither shown nor removed. Keeping the data changes nothing on disk and records
// nothing in answers.
StepResult Interview::existing_installation(const std::vector<std::filesystem::path>& candidates) {
    const auto found = find_existing_installation(candidates);
    if (!found) return Flow::Go;
    const std::filesystem::path& directory = *found;
    const std::string rule = styled("  " + repeat("═", 56), Colour::Yellow);
    line();
    line(rule);
    line(styled("  EXISTING INSTALLATION DETECTED", Colour::Yellow, Style::Bold));
    line(rule);
    line();
    line("  Found at: " + directory.string());
    // These three paths are the same markers find_existing_installation tests, so at least one
    // bullet is printed. A new marker belongs in both places.
    if (path_present(directory / "acme-config.json")) line(fmt::format("    {} ACME configuration", dim("•")));
    if (path_present(directory / "ca")) line(fmt::format("    {} CA files", dim("•")));
    if (path_present(directory / "bin" / "drelm-acme")) line(fmt::format("    {} Installed binary", dim("•")));
    line();

    // Zero is the purge item, and it is also what assume_yes leaves in place: an unattended run
    // deletes an existing installation without asking. Interactively the preselected item is 2,
    // the cancel entry, so accepting the default deletes nothing.
    std::size_t choice = 0;
    if (env_.assume_yes) {
        auto_answer("Auto-selecting: Purge and reinstall");
    } else {
        auto chosen = menu("What would you like to do?",
                           {"Purge and reinstall (DELETES ALL DATA)", "Continue (keep existing data, reconfigure)",
                            "Cancel installation"},
                           2);
        if (!chosen) return base::Err(std::move(chosen).error());
        choice = *chosen;
    }
    if (choice == 1) {
        line();
        line(fmt::format("  {} Keeping existing data at {}", styled("→", Colour::Cyan), directory.string()));
        line();
        return Flow::Go;
    }
    if (choice == 2) {
        line();
        line(yellow("  Installation cancelled."));
        line("  Use --uninstall to remove the existing installation first.");
        return Flow::Stop;
    }
    // From here on the choice is 0 and the purge begins. The order matters: stop the units,
    // disable them, delete their files, reload systemd, and only then remove the data directory.
    line();
    line("  Stopping existing service...");
    std::fflush(env_.out);
    // Stopping comes first so that the server isn't using the directory while it is deleted, and
    // the timer is stopped so that it can't trigger its job meanwhile. Disabling is done while the
    // unit files still exist, because it works on the links that enable them. The results aren't
    // looked at, so a unit that was never installed doesn't end the purge.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"stop", "drelm-acme.service"},
                                                                        {"stop", "drelm-acme-crl.timer"},
                                                                        {"disable", "drelm-acme.service"},
                                                                        {"disable", "drelm-acme-crl.timer"}})
        env_.run_systemctl(arguments);
    // Removal is best effort: the error_code overload doesn't throw, and the code is dropped, so a
    // missing or undeletable unit file doesn't stop the loop. The CRL service appears here though
    // not above, since it has a unit file of its own beside the timer's.
    for (const char* unit : {"drelm-acme.service", "drelm-acme-crl.service", "drelm-acme-crl.timer"}) {
        std::error_code ignored;
        std::filesystem::remove(env_.unit_directory / unit, ignored);
    }
    // systemd keeps loaded unit definitions in memory, so it must reread them after the files have
    // gone.
    env_.run_systemctl({"daemon-reload"});
    line("  Removing " + directory.string() + "...");
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    // Unlike the unit files, a data directory that can't be removed ends the wizard, with a text
    // such as "/opt/drelm-acme: Permission denied". By then the units are already stopped and
    // their files may be gone; nothing is rolled back.
    if (error) return base::Err(fmt::format("{}: {}", directory.string(), error.message()));
    line(fmt::format("  {} Existing installation purged", green_tick()));
    line();
    return Flow::Go;
}

base::Result<void, std::string> Interview::welcome() {
    const auto boxed = [this](std::string_view text) { line(styled(text, Colour::Cyan)); };
    boxed("╔" + repeat("═", 62) + "╗");
    boxed("║" + std::string(62, ' ') + "║");
    boxed("║              DRELM ACME Server                               ║");
    boxed("║              Interactive Setup                               ║");
    // The inner width is 62: 19 spaces, the "v" and a version padded to 42. The 42 is a minimum,
    // so a longer version string isn't cut but pushes the right edge out.
    boxed(fmt::format("║{}v{:<42}║", std::string(19, ' '), env_.version));
    boxed("║" + std::string(62, ' ') + "║");
    boxed("╚" + repeat("═", 62) + "╝");
    line();
    line("  Welcome! This wizard will set up a complete ACME server");
    line("  with its own Certificate Authority in just a few steps.");
    line();
    line("  What you'll get:");
    for (const char* feature : {"RFC 8555 compliant ACME server", "Automatic TLS certificate issuance",
                                "Post-quantum cryptography ready", "No external dependencies"})
        line(fmt::format("    {} {}", styled("•", Colour::Green), feature));
    line();
    return press_enter();
}

// Shows the agreement and requires the accept phrase; any other reply is a Stop. White space
// around the reply is trimmed before the comparison. assume_yes counts as acceptance, and a line
// saying so is written in place of the question.
StepResult Interview::terms() {
    clear();
    for (const std::string_view text : kTerms) line(text);
    if (env_.assume_yes) {
        auto_answer("Auto-accepting: Terms of service (--yes flag)");
    } else {
        line("  " + yellow("Type \"I ACCEPT\" to agree to these terms, or anything else to cancel:"));
        auto answer = text("  ", std::nullopt);
        if (!answer) return base::Err(std::move(answer).error());
        if (!is_accept_phrase(trim_white_space(*answer))) {
            line();
            line(styled("Setup cancelled. You must type \"I ACCEPT\" to agree to the terms.", Colour::Red));
            return Flow::Stop;
        }
    }
    // Clears the agreement away here because deployment_type, the next screen, prints its header
    // without clearing first.
    clear();
    return Flow::Go;
}

// Sets answers.deployment, on which most later steps branch. The Windows item stands for two
// deployments, so it leads to a second menu; for the other three items the first choice is final.
base::Result<void, std::string> Interview::deployment_type() {
    header("CA DEPLOYMENT TYPE");
    auto chosen = menu("Select deployment type",
                       {"Standalone 2-Tier (Root CA → ACME) - Simplest setup",
                        "Standalone 3-Tier (Root → Issuing → ACME) - Production recommended", "Windows CA Integration",
                        "Import existing CA (PFX/PKCS#12 file)"},
                       1);
    if (!chosen) return base::Err(std::move(chosen).error());
    // Indexed by menu position, so its order must match the item list above. Position 1, the
    // preselected one, gives Standalone3Tier. Position 2 gives WindowsSubCa as a provisional value
    // that the second menu confirms or replaces with WindowsProxy.
    static constexpr DeploymentType kByItem[] = {DeploymentType::Standalone2Tier, DeploymentType::Standalone3Tier,
                                                 DeploymentType::WindowsSubCa, DeploymentType::ImportPfx};
    answers.deployment = kByItem[*chosen];
    if (answers.deployment != DeploymentType::WindowsSubCa) return {};
    header("WINDOWS CA MODE");
    auto mode = menu("How should DRELM integrate with your Windows CA?",
                     {"Local Sub-CA (generate CSR for AD CS) - DRELM signs certs locally, no Windows dependency after setup",
                      "Direct Proxy (WinRM to AD CS) - Windows signs everything, DRELM provides ACME interface"},
                     0);
    if (!mode) return base::Err(std::move(mode).error());
    answers.deployment = *mode == 0 ? DeploymentType::WindowsSubCa : DeploymentType::WindowsProxy;
    return {};
}

// Draws how the chosen deployment fits together and waits for Enter. It only reads
// answers.deployment, so it has to follow deployment_type. The screen isn't cleared first, so the
// drawing appears below the menu just answered.
base::Result<void, std::string> Interview::architecture() {
    // Building blocks for the drawings: T is the top edge of a box, B a closed bottom edge, M a
    // bottom edge with a line leaving it, P a piece of that line and A its arrow head. The line
    // sits in the same column in M, P and A, so a box that has another below it must end in M, and
    // the last one in B.
    constexpr std::string_view T = "  ┌─────────────────────┐";
    constexpr std::string_view M = "  └──────────┬──────────┘";
    constexpr std::string_view B = "  └─────────────────────┘";
    constexpr std::string_view P = "             │";
    constexpr std::string_view A = "             ▼";
    line();
    // Holds views of string literals only, which live for the whole program. A view of a temporary
    // std::string would dangle by the time the lines are printed below.
    std::vector<std::string_view> diagram;
    switch (answers.deployment) {
    case DeploymentType::Standalone2Tier:
        diagram = {T, "  │     Root CA         │  (signs end-entity certs)", M, P, A, T,
                   "  │   ACME Server       │  (this server)", B, ""};
        break;
    case DeploymentType::Standalone3Tier:
        diagram = {T, "  │     Root CA         │  (offline, kept secure)", M, "             │ signs", A, T,
                   "  │   Issuing CA        │  (intermediate)", M, "             │ signs", A, T,
                   "  │   ACME Server       │  (this server)", B, ""};
        break;
    case DeploymentType::WindowsSubCa:
        diagram = {T, "  │  Windows AD CS      │  (your existing CA)", "  │   Enterprise CA     │", M,
                   "             │ signs CSR", A, T, "  │  DRELM Issuing CA   │  (subordinate)", M,
                   "             │ signs", A, T, "  │   ACME Server       │  (this server)", B, ""};
        break;
    case DeploymentType::WindowsProxy:
        diagram = {T, "  │  Windows AD CS      │  (your existing CA)", "  │   Enterprise CA     │", M,
                   "             │ WinRM", A, T, "  │  DRELM ACME Server  │  (proxy mode)",
                   "  │   → submits CSRs    │", "  │   → retrieves certs │", B, ""};
        break;
    // Nothing is drawn for an import; the branch below prints a short text instead. The case is
    // listed so that the switch names each deployment it handles.
    case DeploymentType::ImportPfx: break;
    }
    if (answers.deployment == DeploymentType::ImportPfx) {
        line(yellow("  Import Mode:"));
        line("  You'll import an existing CA certificate and");
        line("  private key from a PFX/PKCS#12 file.");
        line();
    } else {
        line(yellow("  Architecture:"));
        for (const auto text : diagram) line(text);
        if (answers.deployment == DeploymentType::WindowsProxy) {
            line(styled("  Note:", Colour::Cyan));
            line("  DRELM acts as an ACME server and proxy certificate");
            line("  requests to your Windows CA via WinRM.");
            line();
        }
    }
    return press_enter();
}

// Asks for the FIPS mode first, because it decides which algorithms the second menu offers.
// run_setup_wizard skips this step for WindowsProxy and ImportPfx, so for those fips_mode and
// algorithm keep their initial values and the global algorithm switch isn't touched here.
base::Result<void, std::string> Interview::fips_and_algorithm() {
    clear();
    header("FIPS 140-3 MODE");
    // Only the backend's own version is named: no certified module is part of this build.
    line("  This binary uses " + styled(env_.crypto_backend, Colour::Green));
    line("  for all cryptographic operations.");
    line();
    line("  " + styled("FIPS On", Colour::Green, Style::Bold) + " restricts algorithms to FIPS-approved set:");
    line("    ECDSA P-256/P-384, RSA ≥3072, RSA-PSS ≥3072");
    line();
    line("  " + styled("FIPS Off", Colour::Yellow, Style::Bold) + " allows all algorithms (Ed25519, RSA-2048, PQC):");
    line("    algorithm policy restrictions are relaxed.");
    line();
    auto fips = menu("FIPS Mode",
                     {"FIPS On  - FIPS-approved algorithms only (Recommended)",
                      "FIPS Off - All algorithms available (Ed25519, RSA-2048, PQC)"},
                     0);
    if (!fips) return base::Err(std::move(fips).error());
    answers.fips_mode = *fips == 0;
    // Set before the algorithm menu, and never reset: every key the steps generate follows it.
    if (!answers.fips_mode) core::algo::ALLOW_NON_FIPS_ALGORITHMS.store(true);

    clear();
    header("CRYPTOGRAPHIC ALGORITHM");
    std::vector<CaAlgorithm> offered;
    if (answers.fips_mode) {
        line("  " + styled("FIPS Mode: On", Colour::Green, Style::Bold) + " — showing FIPS-approved algorithms only");
        offered.assign(kFipsCaAlgorithms.begin(), kFipsCaAlgorithms.end());
    } else {
        line("  " + styled("FIPS Mode: Off", Colour::Yellow, Style::Bold) + " — showing all algorithms");
        offered.assign(kAllCaAlgorithms.begin(), kAllCaAlgorithms.end());
    }
    line();
    // items is built from offered in the same order, so the chosen position indexes offered
    // directly. Filtering or sorting one without the other would store a different algorithm from
    // the one shown.
    std::vector<std::string> items;
    for (const CaAlgorithm algorithm : offered) items.emplace_back(menu_item(algorithm));
    auto chosen = menu("Select signing algorithm", items, 0);
    if (!chosen) return base::Err(std::move(chosen).error());
    answers.algorithm = offered[*chosen];
    return {};
}

// Collects the subject parts and derives both CA names from the organization: "Example" gives
// "Example Root CA" and "Example Issuing CA". The names are set for every deployment and then
// offered as defaults only where that CA is created, so WindowsProxy and ImportPfx keep the
// derived ones.
base::Result<void, std::string> Interview::identity() {
    clear();
    header("CA IDENTITY");
    auto subject = prompt_subject_dn(ask(), env_.out, std::nullopt);
    if (!subject) return base::Err(subject.error().to_string());
    answers.organization = subject->organization;
    answers.organizational_units = subject->organizational_units;
    answers.domain_components = subject->domain_components;
    answers.root_ca_name = answers.organization + " Root CA";
    answers.issuing_ca_name = answers.organization + " Issuing CA";
    const DeploymentType type = answers.deployment;
    if (type == DeploymentType::Standalone2Tier || type == DeploymentType::Standalone3Tier) {
        auto name = text("Root CA Common Name", answers.root_ca_name);
        if (!name) return base::Err(std::move(name).error());
        answers.root_ca_name = *name;
    }
    // A three-tier setup is asked for both names, a Windows sub-CA only for the issuing one, since
    // its root is the existing Windows CA.
    if (type == DeploymentType::Standalone3Tier || type == DeploymentType::WindowsSubCa) {
        auto name = text("Issuing CA Common Name", answers.issuing_ca_name);
        if (!name) return base::Err(std::move(name).error());
        answers.issuing_ca_name = *name;
    }
    return {};
}

// Only records the path and password; the file isn't opened here, so a wrong path or password
// doesn't show at this point. Neither answer is stored until both prompts have succeeded.
base::Result<void, std::string> Interview::pfx_import() {
    clear();
    header("PFX IMPORT");
    auto path = text("Path to PFX file", std::nullopt);
    if (!path) return base::Err(std::move(path).error());
    auto password = hidden("PFX password");
    if (!password) return base::Err(std::move(password).error());
    answers.pfx_path = *path;
    answers.pfx_password = std::move(*password);
    return {};
}

// Only stores where the request should go; no file is written at this step. The default lies under
// the directory returned by home_dir_or_dot().
base::Result<void, std::string> Interview::csr_location() {
    clear();
    header("CSR GENERATION");
    line("  A Certificate Signing Request (CSR) will be generated.");
    line("  Submit this to your Windows CA to get it signed.");
    line();
    auto path = text("Save CSR to", home_dir_or_dot() + "/drelm-acme.csr");
    if (!path) return base::Err(std::move(path).error());
    answers.csr_path = *path;
    return {};
}

// Gathers the connection details and returns them instead of storing them. The caller first runs
// the connection test with them and then moves them into answers.windows_ca. The first prompt that
// fails ends the step, and the values typed so far are dropped.
base::Result<WindowsBridgeSettings, std::string> Interview::windows_bridge_answers() {
    clear();
    header("WINDOWS CA BRIDGE CONFIGURATION");
    line("  " + yellow("DRELM will act as an ACME server and proxy certificate"));
    line("  " + yellow("requests to your Windows CA via WinRM."));
    line();
    line(styled("  Prerequisites:", Colour::Cyan));
    for (const char* item : {"WinRM enabled on the Windows CA server", "Account with certificate enrollment rights",
                             "Network access to WinRM port (5985/5986)"})
        line(fmt::format("    {} {}", dim("•"), item));
    line();
    // The default-constructed settings supply the suggested port and HTTPS choice, so changing
    // those initial values changes what the prompts offer.
    WindowsBridgeSettings settings;
    auto host = text("Windows CA hostname", env_.default_windows_ca_hostname);
    if (!host) return base::Err(std::move(host).error());
    settings.hostname = *host;
    auto port = number("WinRM port", settings.port);
    if (!port) return base::Err(std::move(port).error());
    settings.port = *port;
    auto https = yes_no("Use HTTPS for WinRM?", settings.use_https);
    if (!https) return base::Err(std::move(https).error());
    settings.use_https = *https;
    line();
    line("  " + styled("Note:", Colour::Cyan) + " Enter credentials in DOMAIN\\username format");
    auto user = text("Domain username (DOMAIN\\user)", std::nullopt);
    if (!user) return base::Err(std::move(user).error());
    settings.username = *user;
    auto password = hidden("Password");
    if (!password) return base::Err(std::move(password).error());
    settings.password = std::move(*password);
    line();
    line("  " + dim("Tip:") + " Find CA name with: certutil -config - -ping");
    auto ca_name = text("CA name (from certutil -config)", std::nullopt);
    if (!ca_name) return base::Err(std::move(ca_name).error());
    settings.ca_name = *ca_name;
    auto template_name = text("Certificate template", "WebServer");
    if (!template_name) return base::Err(std::move(template_name).error());
    settings.template_name = *template_name;
    line();
    line(yellow("  Testing WinRM connection..."));
    // No prompt follows to flush the stream, and the caller now waits on the network. Without this
    // the "Testing" line could stay in the buffer until the test is over.
    std::fflush(env_.out);
    return settings;
}

// A successful test prints the remote output, trimmed because command output usually ends in a
// line break. A failed one isn't final: the user may go on, for example when the host isn't
// reachable yet, but "no" is the default and yields Stop. ClientFailed and TestFailed differ only
// in the message.
StepResult Interview::after_winrm_test(const WinRmTestOutcome& outcome) {
    if (outcome.kind == WinRmTestOutcome::Kind::Connected) {
        line(fmt::format("  {} Connected to: {}", green_tick(), trim_white_space(outcome.text)));
        return Flow::Go;
    }
    const char* what = outcome.kind == WinRmTestOutcome::Kind::ClientFailed ? "Failed to create WinRM client"
                                                                            : "Connection test failed";
    line(fmt::format("  {} {}: {}", red_cross(), what, outcome.text));
    line();
    auto go_on = yes_no("Continue anyway?", false);
    if (!go_on) return base::Err(std::move(go_on).error());
    if (*go_on) return Flow::Go;
    line(yellow("  Setup cancelled."));
    return Flow::Stop;
}

// Asks for the address clients use, the port, the bind address and the target directory. One port
// serves both the external URL and the listening socket, as the review shows. The typed directory
// is stored only after resolve_install_path has processed it.
base::Result<void, std::string> Interview::server_settings() {
    clear();
    header("SERVER CONFIGURATION");
    auto host = host_name("External hostname (domain name or IP clients will use)", env_.default_external_hostname, true);
    if (!host) return base::Err(std::move(host).error());
    answers.external_hostname = *host;
    auto port = number("ACME server port", kDefaultAcmePort);
    if (!port) return base::Err(std::move(port).error());
    answers.acme_port = *port;
    line();
    line("  " + dim("Tip:") + " Bind to 0.0.0.0 to listen on all network interfaces.");
    auto bind = bind_address(kDefaultBindAddress);
    if (!bind) return base::Err(std::move(bind).error());
    answers.bind_address = *bind;
    line();
    line("  " + yellow("Where should DRELM ACME be installed?"));
    line("  Recommended locations:");
    line("    /opt/drelm-acme       - Standard for optional software");
    line("    /var/lib/drelm-acme   - Standard for variable data");
    line();
    auto directory = text("Installation directory", kDefaultInstallPath);
    if (!directory) return base::Err(std::move(directory).error());
    answers.install_path = resolve_install_path(*directory);
    return {};
}

// Asks about CA trust, the admin UI and a reverse proxy. With assume_yes the first two are
// accepted and the proxy is declined, but the admin UI port is still requested through the
// prompter.
base::Result<void, std::string> Interview::optional_features() {
    clear();
    header("OPTIONAL FEATURES");
    line("  " + yellow("CA Trust Installation"));
    line("  Adding the CA certificate to the system trust store allows");
    line("  ACME clients (like certbot) to connect without SSL warnings.");
    line();
    if (env_.assume_yes) {
        auto_answer("Auto-accepting: Add CA to system trust store");
        answers.trust_ca = true;
    } else {
        auto trust = yes_no("Add CA to system trust store?", true);
        if (!trust) return base::Err(std::move(trust).error());
        answers.trust_ca = *trust;
    }
    line();
    line("  " + yellow("Admin Web UI"));
    line("  A web-based management interface for viewing certificates,");
    line("  managing accounts, and monitoring the ACME server.");
    line();
    if (env_.assume_yes) {
        auto_answer("Auto-accepting: Install Admin Web UI");
        answers.admin_ui = true;
    } else {
        auto admin = yes_no("Install Admin Web UI?", true);
        if (!admin) return base::Err(std::move(admin).error());
        answers.admin_ui = *admin;
    }
    // The port is set even when the UI is declined, because the review can switch the UI on later
    // and needs a value to show and edit.
    answers.admin_ui_port = kDefaultAdminUiPort;
    if (answers.admin_ui) {
        auto port = number("Admin UI port", kDefaultAdminUiPort);
        if (!port) return base::Err(std::move(port).error());
        answers.admin_ui_port = *port;
    }
    line();
    line("  " + yellow("Web Server Detection"));
    write_text(env_.out, "  Scanning for web servers... ");
    std::fflush(env_.out);
    const WebServerKind kind = env_.detect_web_servers();
    line(styled(display_name(kind), Colour::Green));
    // Set before the early returns below, so that both the case without a web server and the
    // unattended case leave the proxy off.
    answers.configure_proxy = false;
    // With no web server there is nothing to configure. The empty optional also makes the review
    // hide its proxy row and its proxy toggle.
    if (kind == WebServerKind::None) {
        answers.web_server.reset();
        return {};
    }
    answers.web_server = kind;
    line();
    line("  A reverse proxy can provide:");
    for (const char* item : {"SSL termination with your existing certificates", "Standard ports (443) for ACME endpoints",
                             "Load balancing and caching"})
        line(fmt::format("    {} {}", dim("•"), item));
    line();
    if (env_.assume_yes) {
        auto_answer("Auto-skipping: reverse proxy configuration");
        return {};
    }
    auto proxy = yes_no(fmt::format("Configure {} as reverse proxy?", display_name(kind)), false);
    if (!proxy) return base::Err(std::move(proxy).error());
    answers.configure_proxy = *proxy;
    return {};
}

// Tells whether the root CA name matters for a deployment. The review uses it for both the row and
// the edit entry, which keeps the two in step. WindowsProxy is included although identity()
// doesn't ask for its name, so there the derived name is shown and can be edited.
bool shows_root_name(DeploymentType type) {
    return type == DeploymentType::Standalone2Tier || type == DeploymentType::Standalone3Tier ||
           type == DeploymentType::WindowsProxy;
}
// The counterpart for the issuing CA name. ImportPfx satisfies neither function, so its review
// shows no CA name rows.
bool shows_issuing_name(DeploymentType type) {
    return type == DeploymentType::Standalone3Tier || type == DeploymentType::WindowsSubCa;
}

std::string enabled_text(bool on) { return on ? styled("Enabled", Colour::Green) : styled("Disabled", Colour::Yellow); }

// Shows all answers and loops until the user proceeds or cancels. Each edit changes answers in
// place and the next pass redraws the screen from them, which also refreshes the rows and edit
// entries that depend on a toggle. With assume_yes the first pass prints the summary and returns
// Go.
StepResult Interview::review() {
    for (;;) {
        clear();
        header("REVIEW CONFIGURATION");
        // The bracketed keys are plain labels and aren't read as input; selection goes by the two
        // menus further down. Rows can therefore be missing without the rest being renumbered.
        const auto row = [this](std::string_view key, std::string_view label, std::string_view value) {
            line(fmt::format("  {} {} {}", key, yellow(label), value));
        };
        // A reference, not a copy, so the lists built later in this pass read the live answers.
        const WizardAnswers& a = answers;
        row("[1]", "Deployment:", review_name(a.deployment));
        row("[2]", "FIPS Mode:",
            a.fips_mode ? styled("On", Colour::Green, Style::Bold) : styled("Off", Colour::Yellow, Style::Bold));
        row("[3]", "Algorithm:", stored_name(a.algorithm));
        row("[4]", "Subject DN:", format_dn_without_cn(a.organization, a.organizational_units, a.domain_components));
        if (shows_root_name(a.deployment))
            row("[5]", "Root CA DN:",
                format_subject_dn(a.root_ca_name, a.organization, a.organizational_units, a.domain_components));
        if (shows_issuing_name(a.deployment))
            row("[6]", "Issuing CA DN:",
                format_subject_dn(a.issuing_ca_name, a.organization, a.organizational_units, a.domain_components));
        line();
        row("[7]", "External URL:", external_url(a.external_hostname, a.acme_port));
        row("[8]", "Bind Address:", fmt::format("{}:{}", a.bind_address, a.acme_port));
        row("[9]", "Install Path:", a.install_path);
        if (a.pfx_path) row("[10]", "PFX File:", *a.pfx_path);
        line();
        line("  " + yellow("Optional Features:"));
        row("[T]", "Trust CA:", a.trust_ca ? styled("Yes", Colour::Green) : dim("No"));
        row("[U]", "Admin UI:",
            a.admin_ui ? styled("Yes", Colour::Green) + fmt::format(" (port {})", a.admin_ui_port) : dim("No"));
        if (a.web_server)
            row("[P]", "Proxy:",
                (a.configure_proxy ? styled("Yes", Colour::Green) : dim("No")) +
                    fmt::format(" ({})", display_name(*a.web_server)));
        line();

        std::size_t action = 0;
        if (env_.assume_yes) {
            auto_answer("Auto-proceeding with setup");
        } else {
            auto chosen = menu("What would you like to do?", {"Proceed with setup", "Edit a field", "Cancel"}, 0);
            if (!chosen) return base::Err(std::move(chosen).error());
            action = *chosen;
        }
        if (action == 0) return Flow::Go;
        if (action == 2) {
            line();
            line(yellow("Setup cancelled."));
            return Flow::Stop;
        }

        // The list depends on the deployment and the toggles, so positions shift from pass to
        // pass. The choice is therefore turned back into its text and compared by string below. An
        // entry's wording here must match its branch exactly, or choosing it does nothing.
        std::vector<std::string> fields = {"Deployment type", "Algorithm", "Subject DN"};
        if (shows_root_name(a.deployment)) fields.emplace_back("Root CA name");
        if (shows_issuing_name(a.deployment)) fields.emplace_back("Issuing CA name");
        for (const char* field : {"External hostname", "Port", "Bind address", "Install path", "Trust CA (toggle)",
                                  "Admin UI (toggle)"})
            fields.emplace_back(field);
        if (a.admin_ui) fields.emplace_back("Admin UI port");
        if (a.web_server) fields.emplace_back("Proxy config (toggle)");
        // No branch handles this entry: it falls through them all and the loop simply redraws the
        // review.
        fields.emplace_back("← Back to review");
        auto picked = menu("Which field to edit?", fields, 0);
        if (!picked) return base::Err(std::move(picked).error());
        const std::string& field = fields[*picked];
        // Starts as success and is replaced only by the branch that waits for Enter. The other
        // branches return their own errors directly, so the check at the end of the loop concerns
        // that wait alone.
        base::Result<void, std::string> edited{};
        // These two can't be edited in place because earlier steps branched on them: the
        // deployment decided which questions were asked, and the algorithm list came from the FIPS
        // choice.
        if (field == "Deployment type" || field == "Algorithm") {
            line();
            line(yellow("  To change deployment or algorithm, please restart the wizard."));
            edited = press_enter();
        } else if (field == "Subject DN") {
            line();
            // The current parts are passed in, whereas identity() passes nullopt. Changing the
            // organization here doesn't derive the CA names again; they keep their text until
            // edited through their own entries.
            auto subject = prompt_subject_dn(
                ask(), env_.out, SubjectParts{answers.organization, answers.organizational_units, answers.domain_components});
            if (!subject) return base::Err(subject.error().to_string());
            answers.organization = subject->organization;
            answers.organizational_units = subject->organizational_units;
            answers.domain_components = subject->domain_components;
        } else if (field == "Root CA name" || field == "Issuing CA name") {
            // The reference selects which answer is both offered as the default and overwritten,
            // so one branch serves both names. The port branch below works the same way.
            std::string& name = field == "Root CA name" ? answers.root_ca_name : answers.issuing_ca_name;
            auto typed = text(field == "Root CA name" ? "Root CA Common Name" : "Issuing CA Common Name", name);
            if (!typed) return base::Err(std::move(typed).error());
            name = *typed;
        } else if (field == "External hostname") {
            // Passes false for report, so normalization isn't given the output stream here, unlike
            // on the first screen.
            auto host = host_name("External hostname", answers.external_hostname, false);
            if (!host) return base::Err(std::move(host).error());
            answers.external_hostname = *host;
        } else if (field == "Port" || field == "Admin UI port") {
            std::uint16_t& port = field == "Port" ? answers.acme_port : answers.admin_ui_port;
            auto typed = number(field == "Port" ? "ACME server port" : "Admin UI port", port);
            if (!typed) return base::Err(std::move(typed).error());
            port = *typed;
        } else if (field == "Bind address") {
            auto bind = bind_address(answers.bind_address);
            if (!bind) return base::Err(std::move(bind).error());
            answers.bind_address = *bind;
        } else if (field == "Install path") {
            auto directory = text("Installation directory", answers.install_path);
            if (!directory) return base::Err(std::move(directory).error());
            // Edited paths go through resolve_edited_install_path, not the resolve_install_path
            // used for the first answer. A change to path handling has to consider both.
            answers.install_path = resolve_edited_install_path(*directory);
        } else if (field == "Trust CA (toggle)") {
            answers.trust_ca = !answers.trust_ca;
            line("  Trust CA: " + enabled_text(answers.trust_ca));
        } else if (field == "Admin UI (toggle)") {
            answers.admin_ui = !answers.admin_ui;
            line("  Admin UI: " + enabled_text(answers.admin_ui));
        } else if (field == "Proxy config (toggle)") {
            answers.configure_proxy = !answers.configure_proxy;
            line("  Proxy config: " + enabled_text(answers.configure_proxy));
        }
        if (!edited) return base::Err(std::move(edited).error());
    }
}

}  // namespace

// Lists where an installation may lie, in order of preference. The system path is always first;
// the per-user path is added only without root, so a root run never looks into a home directory.
std::vector<std::filesystem::path> installation_candidates(const WizardEnvironment& environment) {
    std::vector<std::filesystem::path> candidates{environment.system_install_path};
    if (!environment.running_as_root) candidates.emplace_back(home_dir_or_tmp() + "/.local/share/drelm-acme");
    return candidates;
}

// Returns the first candidate that exists and contains at least one marker: the configuration
// file, the ca directory or the installed binary. An empty or unrelated directory doesn't count,
// which matters because the result may be purged. If the system path exists but is empty and the
// per-user one holds "ca", the per-user path is returned.
std::optional<std::filesystem::path> find_existing_installation(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& directory : candidates) {
        if (!path_present(directory)) continue;
        if (path_present(directory / "acme-config.json") || path_present(directory / "ca") ||
            path_present(directory / "bin" / "drelm-acme"))
            return directory;
    }
    return std::nullopt;
}

// Drives the interview from the first screen to the installation. The environment is taken by
// value so that it lives in the coroutine frame across both awaits, where Interview still refers
// to it. The prompts run synchronously; the coroutine awaits only the WinRM test and the setup
// steps. A Stop from any step gives a default WizardResult, not an error.
boost::asio::awaitable<WizardResult> run_setup_wizard(WizardEnvironment environment) {
    Interview interview(environment);
    interview.clear();
    interview.line();
    interview.line(styled("DRELM ACME Server - Interactive Setup", Colour::Cyan, Style::Bold));
    interview.line();
    interview.line();

    // Filled by root_check and read by existing_installation, so those two calls must stay in this
    // order.
    std::vector<std::filesystem::path> candidates;
    StepResult flow = interview.root_check(candidates);
    if (flow && *flow == Flow::Go) flow = interview.existing_installation(candidates);
    base::Result<void, std::string> done{};
    if (flow && *flow == Flow::Go) done = interview.welcome();
    if (done && flow && *flow == Flow::Go) flow = interview.terms();
    if (!flow) co_return base::Err(std::move(flow).error());
    if (*flow == Flow::Stop) co_return WizardResult{};

    done = interview.deployment_type();
    if (done) done = interview.architecture();
    // Read once, after both deployment menus are done. The value stays valid because no later step
    // changes the deployment, and the review refuses to edit it.
    const DeploymentType type = interview.answers.deployment;
    // A proxy leaves signing to the Windows CA and an import brings its own key, so neither has an
    // algorithm to choose.
    if (done && type != DeploymentType::WindowsProxy && type != DeploymentType::ImportPfx)
        done = interview.fips_and_algorithm();
    if (done) done = interview.identity();
    if (done && type == DeploymentType::ImportPfx) done = interview.pfx_import();
    if (done && type == DeploymentType::WindowsSubCa) done = interview.csr_location();
    if (!done) co_return base::Err(std::move(done).error());

    if (type == DeploymentType::WindowsProxy) {
        auto settings = interview.windows_bridge_answers();
        if (!settings) co_return base::Err(std::move(settings).error());
        // The settings are still needed after the test, so they are passed without a move here and
        // moved into the answers only once the test has finished. They are stored before the user
        // decides whether to go on; a Stop discards them together with the interview.
        const WinRmTestOutcome outcome = co_await environment.test_winrm(*settings);
        interview.answers.windows_ca = std::move(*settings);
        StepResult go_on = interview.after_winrm_test(outcome);
        if (!go_on) co_return base::Err(std::move(go_on).error());
        if (*go_on == Flow::Stop) co_return WizardResult{};
    }

    done = interview.server_settings();
    if (done) done = interview.optional_features();
    if (!done) co_return base::Err(std::move(done).error());
    StepResult reviewed = interview.review();
    if (!reviewed) co_return base::Err(std::move(reviewed).error());
    if (*reviewed == Flow::Stop) co_return WizardResult{};

    interview.clear();
    interview.line();
    interview.line(styled("SETTING UP...", Colour::Cyan, Style::Bold));
    interview.line(styled(repeat("═", 12), Colour::Cyan));
    interview.line();
    // The setup steps may take a while before they write anything, so the heading is pushed out
    // first.
    std::fflush(environment.out);
    WizardAnswers answers = interview.answers;
    const bool assume_yes = environment.assume_yes;
    WizardResult result = co_await environment.run_setup_steps(std::move(answers), assume_yes);
    co_return result;
}

// The wizard's connectivity test: the bridge settings from the answers, then "$env:COMPUTERNAME"
// on the host, awaited by the interview.
boost::asio::awaitable<WinRmTestOutcome> test_winrm_connection(WindowsBridgeSettings settings) {
    WinRmTestOutcome outcome;
    auto config = signer::WinRmConfig::create(settings.hostname, settings.port, settings.use_https, settings.username,
                                              base::SecretString(settings.password), std::nullopt);
    if (!config) {
        outcome.kind = WinRmTestOutcome::Kind::ClientFailed;
        outcome.text = config.error().to_string();
        co_return outcome;
    }
    const signer::WinRmClient client(std::move(config).value());
    // A harmless command that only prints the remote computer's name. Its success shows that the
    // host answers, the login works and PowerShell can run; it doesn't check the CA name or the
    // certificate template.
    auto ran = co_await client.run_powershell("$env:COMPUTERNAME");
    if (ran) {
        outcome.kind = WinRmTestOutcome::Kind::Connected;
        outcome.text = std::move(ran).value();
    } else {
        outcome.kind = WinRmTestOutcome::Kind::TestFailed;
        outcome.text = ran.error().to_string();
    }
    co_return outcome;
}

// Builds the environment for a real run. Only the fields below are set; others, such as the output
// stream and the unit directory, keep their defaults. Replacing the callbacks lets the interview
// run without touching systemd or the network.
WizardEnvironment WizardEnvironment::system(bool assume_yes, std::string version) {
    WizardEnvironment environment;
    environment.assume_yes = assume_yes;
    // The effective user ID is what decides access to system directories, and it is 0 under sudo
    // as well.
    environment.running_as_root = ::geteuid() == 0;
    environment.version = std::move(version);
    // Asks the loaded library for its version text at run time, so the FIPS screen names the
    // OpenSSL actually in use.
    environment.crypto_backend = OpenSSL_version(OPENSSL_VERSION);
    environment.detect_web_servers = [] { return setup::detect_web_servers(); };
    environment.test_winrm = test_winrm_connection;
    // Callers pass only the arguments and the program name is put in front: {"stop",
    // "drelm-acme.service"} becomes "systemctl stop drelm-acme.service". Output and result are
    // dropped, so callers can't tell whether the command worked.
    environment.run_systemctl = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "systemctl");
        (void)run_capturing_output(arguments);
    };
    // Captures nothing and isn't a coroutine itself: it forwards the call and returns what
    // run_setup_steps gives, which the wizard then awaits. Its assume_yes is its own parameter,
    // not the one passed to system().
    environment.run_setup_steps = [](WizardAnswers answers, bool assume_yes) {
        return setup::run_setup_steps(std::move(answers), assume_yes);
    };
    return environment;
}

}  // namespace drelm::acme::setup
