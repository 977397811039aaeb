#pragma once
// The setup interview a fresh machine sees: root check, an existing installation, the terms, the
// deployment type, FIPS mode and algorithm, the CA's names, the deployment's own settings, the
// server settings and the optional features, then a review on which single answers are edited,
// and finally the hand-over of the answers to the setup steps.
//
// Screens go to `out`; questions go through the prompt layer (on standard error). Everything the
// interview needs from the machine is in `WizardEnvironment`, so that a test can run it on a
// pseudo-terminal with its own stand-ins.

#include <utility>  // before any Asio header

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/setup/installer_result.hpp"
#include "acme/setup/prompts.hpp"
#include "acme/setup/wizard_answers.hpp"

namespace drelm::acme::setup {

// What the WinRM connectivity test came to.
struct WinRmTestOutcome {
    enum class Kind { Connected, ClientFailed, TestFailed };
    Kind kind = Kind::TestFailed;
    std::string text;  // what the Windows host printed, or the error's message
};

struct WizardEnvironment {
    Prompter prompter = Prompter::terminal();
    std::FILE* out = stdout;
    bool assume_yes = false;
    bool running_as_root = false;
    std::string version;         // shown in the welcome box
    std::string crypto_backend;  // named on the FIPS screen
    std::string default_external_hostname = "localhost";
    std::string default_windows_ca_hostname = "ca01.corp.example";
    // The system-wide installation directory, and where its units are.
    std::filesystem::path system_install_path{kDefaultInstallPath};
    std::filesystem::path unit_directory{"/etc/systemd/system"};

    std::function<WebServerKind()> detect_web_servers;
    // Builds the WinRM client from the answers and runs "$env:COMPUTERNAME" on the host.
    std::function<boost::asio::awaitable<WinRmTestOutcome>(WindowsBridgeSettings)> test_winrm;
    // Runs systemctl with the arguments, output discarded, outcome ignored.
    std::function<void(std::vector<std::string>)> run_systemctl;
    std::function<boost::asio::awaitable<WizardResult>(WizardAnswers, bool)> run_setup_steps;

    // This process's: the terminal, the effective user, OpenSSL's version text, the web servers
    // installed here, the WinRM bridge, systemctl, and `run_setup_steps` (setup_steps.hpp).
    static WizardEnvironment system(bool assume_yes, std::string version);
};

// The directories tried for an existing installation: the system one, and for a user other than
// root also home_dir_or_tmp() + "/.local/share/drelm-acme".
std::vector<std::filesystem::path> installation_candidates(const WizardEnvironment& environment);
// The first candidate that exists and holds acme-config.json, ca or bin/drelm-acme.
std::optional<std::filesystem::path> find_existing_installation(const std::vector<std::filesystem::path>& candidates);

// The interview; success after every cancellation, else the result of the setup steps.
boost::asio::awaitable<WizardResult> run_setup_wizard(WizardEnvironment environment);

// The connectivity test of the Windows CA screens: the WinRM client built from the answers, then
// "$env:COMPUTERNAME" run on the host through the bridge.
boost::asio::awaitable<WinRmTestOutcome> test_winrm_connection(WindowsBridgeSettings settings);

}  // namespace drelm::acme::setup
