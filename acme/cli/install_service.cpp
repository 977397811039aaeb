/*
 * Drives the installation from choosing the directory to starting the service as one straight
 * sequence, reaching the terminal, systemctl, the root check and the executable path through
 * ServiceInstallSeams. The configuration is read, completed with the directory and the executable
 * path, and turned into unit texts before the root check, so the written units and the printed
 * listing come from the same validated values. systemd is reloaded before the units are enabled,
 * and the start question comes last. Report text goes through Output, which is flushed before a
 * prompt or a child program can write to the same terminal.
 */
#include "acme/cli/install_service.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/setup/child_process.hpp"
#include "acme/setup/command_output.hpp"
#include "acme/setup/installation_files.hpp"
#include "acme/setup/systemd_units.hpp"
#include "base/file.hpp"
#include "base/json_file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::cli {
namespace {

namespace fs = std::filesystem;
using certinspect::Colour;
using certinspect::Style;
using setup::green_tick;
using setup::styled;

constexpr std::string_view kDefaultDirectory = "/opt/drelm-acme";

// Borrows the stream and never closes it, so the stream must outlive this object. Text may sit in
// the stdio buffer until flush is called, which matters wherever another writer shares the
// terminal.
class Output {
public:
    explicit Output(std::FILE* out) : out_(out) {}
    void line(std::string_view text = {}) {
        raw(text);
        std::fputc('\n', out_);
    }
    void raw(std::string_view text) { setup::write_text(out_, text); }
    void flush() { std::fflush(out_); }

private:
    std::FILE* out_;
};

// ---- the terminal ----

// Shows `question` and returns the line typed, without its line end. The question goes to
// standard error, so that it stays on the screen when the report is redirected; the answer comes
// from standard input, which must be a terminal: without one nobody can answer, and the question
// fails rather than taking its default. Read a byte at a time, so that nothing of the next answer
// is taken; a line cut short by the end of input is no answer.
base::Result<std::string, std::string> ask(const std::string& question) {
    if (::isatty(STDIN_FILENO) != 1) return base::Err(std::string("Prompt failed: standard input is not a terminal"));
    // Report lines still buffered for standard output would otherwise appear after the question.
    std::fflush(stdout);
    std::fwrite(question.data(), 1, question.size(), stderr);
    std::fflush(stderr);
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        // A read interrupted by a signal has consumed nothing, so it is repeated and the
        // characters gathered so far are kept.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Err(fmt::format("Prompt failed: {}", std::strerror(errno)));
        if (n == 0) return base::Err(std::string("Prompt failed: end of input"));
        if (c == '\n') break;
        line += c;
    }
    // Removes a single carriage return, so "yes\r\n" becomes "yes"; spaces are left for the caller
    // to handle.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string question_text(std::string_view question, std::string_view hint) {
    return fmt::format("{} {} {} ", styled("?", Colour::Cyan, Style::Bold), styled(question, Colour::None, Style::Bold),
                       styled(fmt::format("[{}]:", hint), Colour::None, Style::Dim));
}

base::Result<std::string, std::string> terminal_line(std::string_view question, std::string_view default_answer) {
    auto answer = ask(question_text(question, default_answer));
    // An error and a non-empty answer both go back unchanged; only an empty line becomes the
    // default. A line of spaces is not empty and is returned as typed.
    if (!answer || !answer->empty()) return answer;
    return std::string(default_answer);
}

// Asks again until the word is recognised or asking fails, so "maybe" brings the question back
// rather than choosing the default. A failure is returned as an error, distinct from "no".
base::Result<bool, std::string> terminal_confirm(std::string_view question, bool default_answer) {
    for (;;) {
        const auto answer = ask(question_text(question, default_answer ? "Y/n" : "y/N"));
        if (!answer) return base::Err(answer.error());
        std::string word;
        const auto first = answer->find_first_not_of(" \t");
        // Cuts out the part between the outer blanks: for " Yes " the first kept index is 1 and
        // the last is 3, giving substr(1, 3), "Yes". A line of blanks leaves the word empty and so
        // takes the default.
        if (first != std::string::npos) word = answer->substr(first, answer->find_last_not_of(" \t") - first + 1);
        // tolower is undefined for negative values other than EOF, and bytes above 127 are
        // negative where char is signed, hence the cast.
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word.empty()) return default_answer;
        if (word == "y" || word == "yes") return true;
        if (word == "n" || word == "no") return false;
    }
}

// The exit status is not looked at: a failing systemctl has said why on the terminal already.
std::optional<std::string> run_inheriting_streams(const std::vector<std::string>& argv) {
    auto ran = setup::run_attached(argv);
    if (!ran) return ran.error();
    return std::nullopt;
}

// ---- the steps ----

std::string rule(int length) {
    std::string text;
    // The bar character takes three bytes in UTF-8, so it is appended as a string; length counts
    // characters on the screen, not bytes.
    for (int i = 0; i < length; ++i) text += "═";
    return text;
}

// Puts the program name in front of the arguments, so {"daemon-reload"} runs "systemctl
// daemon-reload". A failure to start becomes a warning and is not returned, so the caller's
// remaining steps still run.
void systemctl(const ServiceInstallSeams& seams, std::vector<std::string> argv, std::string_view failure) {
    argv.insert(argv.begin(), "systemctl");
    if (auto error = seams.run_program(argv))
        base::log::warn(setup::kCommandsLogTarget, fmt::format("{}: {}", failure, *error));
}

// Each failure ends as a DispatchError with the text of the stage that failed. The caller still
// has to set the directory and the executable, which it knows from elsewhere.
base::Result<setup::ServiceUnitValues, DispatchError> read_config(const fs::path& file) {
    auto text = base::read_file(file);
    if (!text) return base::Err(DispatchError(text.error().to_string()));
    // Tested before parsing, so a wrongly encoded file is reported as an I/O error and not as a
    // JSON error.
    if (!base::is_valid_utf8(*text)) return base::Err(DispatchError("I/O error: stream did not contain valid UTF-8"));
    auto document = base::parse_json_strict(*text);
    if (!document) return base::Err(DispatchError(document.error().to_string()));
    return setup::service_values_from_config(*document);
}

void print_manual_listing(Output& out, const std::string& directory, const fs::path& unit_directory,
                          const std::array<setup::UnitFile, 5>& units) {
    out.line(styled("  ERROR: Must run as root to install services.", Colour::Red));
    out.line(fmt::format("  Try: sudo ./drelm-acme --install-service -s {}", directory));
    out.line();
    out.line("  Or manually create these files:");
    out.line();
    for (const setup::UnitFile& unit : units) {
        out.line(styled(fmt::format("  {}:", (unit_directory / unit.name).native()), Colour::Yellow));
        // The unit text is written as it is, without colour codes or indentation, so that it can
        // be copied into a file unchanged.
        out.raw(unit.text);
        out.line();
    }
}

void print_summary(Output& out) {
    out.line();
    out.line(styled("  Service installed successfully!", Colour::Green, Style::Bold));
    out.line();
    out.line("  Commands:");
    out.line("    sudo systemctl start drelm-acme      # Start server");
    out.line("    sudo systemctl stop drelm-acme       # Stop server");
    out.line("    sudo systemctl status drelm-acme     # Check status");
    out.line("    sudo journalctl -u drelm-acme -f     # View logs");
    out.line();
    out.line("  Automatic maintenance:");
    out.line("    CRL updates every 6 hours (7-day CRL lifetime)");
    out.line("    TLS certificate renewal check every 24 hours");
    out.line();
}

}  // namespace

ServiceInstallSeams ServiceInstallSeams::process() {
    return ServiceInstallSeams{
        .unit_directory = fs::path(setup::kSystemdUnitDirectory),
        .running_as_root = [] { return ::geteuid() == 0; },
        .executable_path = []() -> base::Result<fs::path, std::string> {
            std::error_code error;
            // On Linux this link names the binary of the running process, so the result does not
            // depend on how the command was typed or on the working directory.
            fs::path path = fs::read_symlink("/proc/self/exe", error);
            if (error) return base::Err(fmt::format("I/O error: {}", error.message()));
            return path;
        },
        .ask_line = terminal_line,
        .confirm = terminal_confirm,
        .run_program = run_inheriting_streams,
        .out = stdout,
    };
}

base::Result<ServiceInstallOutcome, DispatchError> run_service_installation(const server::Cli& cli,
                                                                           const ServiceInstallSeams& seams) {
    Output out(seams.out);
    out.line();
    out.line(styled("DRELM ACME Service Installer", Colour::Cyan, Style::Bold));
    out.line(styled(rule(28), Colour::Cyan));
    out.line();
    out.flush();

    fs::path dir;
    if (cli.state_dir) {
        dir = *cli.state_dir;
    } else {
        auto answer = seams.ask_line("Installation directory", kDefaultDirectory);
        if (!answer) return base::Err(DispatchError(std::move(answer).error()));
        dir = *answer;
    }
    // This string form goes into the unit values and the printed advice, while dir keeps the
    // native path for opening the configuration.
    const std::string directory = *setup::bytes_to_string_lossy(base::as_bytes(dir.native()));

    const fs::path config_file = dir / "acme-config.json";
    // A missing configuration is an outcome with its own advice, not an error. Anything present
    // under that name passes here, even a directory, and is then left to read_config to reject.
    if (!setup::path_present(config_file)) {
        out.line(styled("  ERROR: No installation found at this location.", Colour::Red));
        out.line("  Run './drelm-acme' first to set up the CA.");
        out.flush();
        return ServiceInstallOutcome::NoInstallation;
    }
    setup::ServiceUnitValues values = DRELM_TRY(read_config(config_file));
    values.directory = directory;

    auto executable = seams.executable_path();
    if (!executable) return base::Err(DispatchError(std::move(executable).error()));
    values.executable = *setup::bytes_to_string_lossy(base::as_bytes(executable->native()));

    // Checked before anything is printed or written: a refused value leaves no unit behind.
    auto units = setup::build_service_units(values);
    if (!units) return base::Err(DispatchError::message(std::move(units).error()));

    out.line("  Creating systemd service...");
    out.line();

    if (!seams.running_as_root()) {
        print_manual_listing(out, directory, seams.unit_directory, *units);
        out.flush();
        return ServiceInstallOutcome::NotRoot;
    }

    // Written in array order, stopping at the first failure. Units already written stay in place,
    // and systemd is not reloaded.
    for (const setup::UnitFile& unit : *units) {
        const fs::path path = seams.unit_directory / unit.name;
        if (auto written = base::write_file_atomically(path, base::as_bytes(unit.text)); !written) {
            out.flush();
            return base::Err(DispatchError(written.error().to_string()));
        }
        out.line(fmt::format("  {} Created {}", green_tick(), path.native()));
    }

    out.line();
    out.line("  Reloading systemd...");
    out.flush();
    // systemd has to reread its unit directory before it can act on new or changed files, so this
    // comes before the enable calls.
    systemctl(seams, {"daemon-reload"}, "Failed to reload systemd daemon");

    // The other two units are services that share their names with the timers; a systemd timer
    // activates the service of the same name by default, so they are not enabled themselves.
    for (const std::string_view unit : {"drelm-acme.service", "drelm-acme-crl.timer", "drelm-acme-renew.timer"}) {
        systemctl(seams, {"enable", std::string(unit)}, fmt::format("Failed to enable {}", unit));
        out.line(fmt::format("  {} Enabled {}", green_tick(), unit));
        out.flush();
    }

    print_summary(out);
    out.flush();

    auto start = seams.confirm("Start the service now?", true);
    // By now the units are written and the enable calls made. A failed question returns an error
    // but undoes none of that.
    if (!start) return base::Err(DispatchError(std::move(start).error()));
    if (!*start) return ServiceInstallOutcome::Installed;

    for (const std::string_view unit : {"drelm-acme.service", "drelm-acme-crl.timer", "drelm-acme-renew.timer"})
        systemctl(seams, {"start", std::string(unit)}, fmt::format("Failed to start {}", unit));
    out.line();
    out.line(fmt::format("  {} Service and timers started!", green_tick()));
    out.line();
    out.flush();
    // Without --no-pager systemctl may open a pager on a terminal, and the command would wait
    // there for a key.
    systemctl(seams, {"status", "drelm-acme.service", "--no-pager"}, "Failed to show drelm-acme.service status");
    return ServiceInstallOutcome::Installed;
}

base::Result<void, DispatchError> install_service(const server::Cli& cli) {
    const ServiceInstallOutcome outcome = DRELM_TRY(run_service_installation(cli, ServiceInstallSeams::process()));
    if (outcome != ServiceInstallOutcome::Installed) {
        // _Exit does not flush stdio buffers, so without these calls the last report lines could
        // be lost.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    }
    return {};
}

}  // namespace drelm::acme::cli
