#pragma once
// The twelve numbered setup steps that turn the interview's answers into an installation: the
// state directory, the lockbox, the CA hierarchy (created, imported or delegated to a Windows CA),
// the server's TLS certificate, the SuperAdmin certificate and dashboard credentials, the server
// configuration, the installed executable, the service units, the trust store, the admin web UI,
// the reverse proxy, the lockdown and the summary.
//
// A step prints its "[n/12]" header, acts, and prints its result lines; the first failing action
// ends the run with its message and nothing written before it is undone. No step ever replaces a
// CA: a state directory that already holds one ends the run before anything of the CA is written.
// Whatever way the run ends, the lockbox is closed and the passphrase and the dashboard password
// are wiped from memory.

#include <utility>  // before any Asio header

#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acme/setup/installer_result.hpp"
#include "acme/setup/pfx_import.hpp"
#include "acme/setup/prompts.hpp"
#include "acme/setup/trust_store.hpp"
#include "acme/setup/wizard_answers.hpp"
#include "base/result.hpp"

namespace drelm::acme::setup {

// What the steps need from the machine. `system()` gives this process's own; a test replaces the
// terminal, the output streams and the programs run.
struct SetupStepsEnvironment {
    Prompter prompter = Prompter::terminal();
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool input_is_terminal = false;
    bool running_as_root = false;
    // The executable copied into the installation.
    std::filesystem::path running_executable;
    std::filesystem::path unit_directory{"/etc/systemd/system"};
    std::vector<TrustStoreFamily> trust_stores;
    // Secrets shown once (the credential boxes) go here, never to `out`.
    std::function<base::Result<void, std::string>(std::string_view)> show_secret;
    // Runs a program on the terminal and gives its wait status.
    std::function<base::Result<int, std::string>(const std::vector<std::string>&)> run_program;
    std::function<base::Result<PfxCa, std::string>(std::span<const std::uint8_t>, std::string_view)> read_pfx;

    // Standard input, output and error; the effective user; /proc/self/exe; /etc/systemd/system;
    // the system trust stores; the controlling terminal; programs attached to the terminal; the
    // PKCS#12 reader.
    static SetupStepsEnvironment system();
};

// The message of a state directory that already holds a CA.
std::string existing_ca_message(const std::filesystem::path& state_dir);

// The steps on `environment`; `assume_yes` answers the two confirmations (never the passphrase).
WizardResult run_setup_steps(const WizardAnswers& answers, bool assume_yes, SetupStepsEnvironment& environment);

// The steps on this process's terminal, as the wizard hands over to them.
boost::asio::awaitable<WizardResult> run_setup_steps(WizardAnswers answers, bool assume_yes);

}  // namespace drelm::acme::setup
