/*
 * Drives an installation from its answers to the summary, and gives the steps their shared helpers
 * for printing and for writing files. `run_setup_steps` builds one SetupRun and hands it to
 * `run_all`, which calls the steps in a fixed order; earlier steps leave in the run what later
 * ones read, such as the lockbox, the CA and the dashboard credentials. A step that returns an
 * error ends the sequence with that message. The awaitable overload supplies the real machine's
 * environment and then takes the same path.
 */
#include "acme/setup/setup_steps.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "acme/setup/child_process.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/setup/controlling_terminal.hpp"
#include "acme/setup/setup_steps_internal.hpp"
#include "acme/setup/state_files.hpp"

namespace drelm::acme::setup {

namespace steps {

using certinspect::Colour;
using certinspect::Style;

// `answers` and `env` are held by reference, so both must outlive the run. `ca_dir` is computed
// from `state_dir`, which works because `state_dir` is declared, and so initialised, before it.
SetupRun::SetupRun(const WizardAnswers& answers_in, bool assume_yes_in, SetupStepsEnvironment& env_in)
    : answers(answers_in),
      assume_yes(assume_yes_in),
      env(env_in),
      state_dir(answers_in.install_path),
      ca_dir(state_dir / "ca") {}

void SetupRun::header(int step, std::string_view title, bool skipped) const {
    const std::string marker = fmt::format("[{}/12]", step);
    line(fmt::format("  {} {}", skipped ? styled(marker, Colour::None, Style::Dim) : styled(marker, Colour::Cyan), title));
}

void SetupRun::done(std::string_view text) const { line("       " + styled("✓", Colour::Green) + " " + std::string(text)); }
void SetupRun::detail(std::string_view text) const {
    line("       " + styled("→", Colour::None, Style::Dim) + " " + std::string(text));
}
void SetupRun::warning(std::string_view text) const {
    line("       " + styled("⚠", Colour::Yellow) + " " + std::string(text));
}
void SetupRun::advice(std::string_view text) const { line("       " + styled("ℹ", Colour::Cyan) + " " + std::string(text)); }
void SetupRun::locked(std::string_view text) const {
    line("       " + styled("🔒", Colour::None, Style::Dim) + " " + std::string(text));
}
void SetupRun::line(std::string_view text) const { write_line(env.out, text); }
void SetupRun::auto_accepted(std::string_view what) const {
    line("  " + styled("✔", Colour::Green) + " Auto-accepting: " + std::string(what));
}

std::string file_error_text(const base::FileError& error) {
    return fmt::format("{}: {}", error.to_string(), error.path.string());
}

StepResult write_whole(const std::filesystem::path& path, std::string_view content) {
    if (auto written = base::write_file_atomically(path, base::as_bytes(content)); !written)
        return base::Err(file_error_text(written.error()));
    return {};
}

StepResult write_state_file(const std::filesystem::path& path, const nlohmann::json& object) {
    if (auto written = write_state_json(path, object); !written) return base::Err(file_error_text(written.error()));
    return {};
}

StepResult make_directories(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload reports failure without throwing, and a directory that already
    // exists is not an error.
    std::filesystem::create_directories(path, error);
    if (error) return base::Err(fmt::format("I/O error: {}: {}", error.message(), path.string()));
    return {};
}

namespace {

StepResult run_all(SetupRun& run) {
    DRELM_TRY_VOID(create_state_directory(run));
    DRELM_TRY_VOID(set_up_lockbox(run));
    const bool go_on = DRELM_TRY(set_up_certificate_authority(run));
    // False is a normal end: a Windows subordinate CA waits for its signed certificate, so nothing
    // can be issued yet and the run succeeds after step 3.
    if (!go_on) return {};
    DRELM_TRY_VOID(issue_tls_certificate(run));
    DRELM_TRY_VOID(create_admin_credentials(run));
    DRELM_TRY_VOID(write_server_configuration(run));
    DRELM_TRY_VOID(install_executable(run));
    DRELM_TRY_VOID(install_service(run));
    // From here to the lockdown the steps return nothing and so cannot end the run. A missing
    // trust store, for example, gives a warning and the summary is still reached.
    install_trust(run);
    describe_admin_ui(run);
    configure_reverse_proxy(run);
    lock_down(run);
    return print_summary(run);
}

}  // namespace

}  // namespace steps

std::string existing_ca_message(const std::filesystem::path& state_dir) {
    return fmt::format("An existing CA was found in {}: purge it or choose another installation directory",
                       state_dir.string());
}

SetupStepsEnvironment SetupStepsEnvironment::system() {
    SetupStepsEnvironment environment;
    environment.input_is_terminal = ::isatty(STDIN_FILENO) == 1;
    environment.running_as_root = ::geteuid() == 0;
    std::error_code error;
    // If the link cannot be read, this overload gives an empty path instead of throwing.
    environment.running_executable = std::filesystem::read_symlink("/proc/self/exe", error);
    environment.trust_stores = system_trust_stores();
    environment.show_secret = write_to_controlling_terminal;
    environment.run_program = run_attached;
    environment.read_pfx = read_pfx_ca;
    return environment;
}

WizardResult run_setup_steps(const WizardAnswers& answers, bool assume_yes, SetupStepsEnvironment& environment) {
    // The run's end, successful or not, closes the lockbox and wipes the secrets it carried.
    steps::SetupRun run(answers, assume_yes, environment);
    WizardResult result = steps::run_all(run);
    std::fflush(environment.out);
    return result;
}

boost::asio::awaitable<WizardResult> run_setup_steps(WizardAnswers answers, bool assume_yes) {
    // The environment and the by-value answers live in the coroutine's frame, which keeps the
    // run's references valid. Nothing is awaited, so the steps block the calling thread until they
    // finish.
    SetupStepsEnvironment environment = SetupStepsEnvironment::system();
    co_return run_setup_steps(answers, assume_yes, environment);
}

}  // namespace drelm::acme::setup
