#pragma once
// `--install-service`: turns an installation (a directory holding acme-config.json) into the
// five systemd units of acme/setup/systemd_units.hpp, reloads systemd, enables the server service
// and both timers, and offers to start them. Without root it writes nothing and prints the five
// unit texts instead. systemctl runs with this process's standard streams; only a failure to
// start it is noticed (a WARN event), never its exit status.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/cli/dispatch.hpp"
#include "acme/server/command_line.hpp"
#include "base/result.hpp"

namespace drelm::acme::cli {

// What the command does to the machine and asks of the operator; tests replace them.
struct ServiceInstallSeams {
    std::filesystem::path unit_directory;
    std::function<bool()> running_as_root;
    // The absolute path of the running executable, or the I/O error text.
    std::function<base::Result<std::filesystem::path, std::string>()> executable_path;
    // A line of input (question, default answer) and a yes/no question (question, default
    // answer); the error text when the terminal cannot be asked.
    std::function<base::Result<std::string, std::string>(std::string_view, std::string_view)> ask_line;
    std::function<base::Result<bool, std::string>(std::string_view, bool)> confirm;
    // Runs a program found on PATH with this process's standard streams and waits for it; the
    // operating system's error text when it cannot be started.
    std::function<std::optional<std::string>(const std::vector<std::string>&)> run_program;
    std::FILE* out = stdout;

    // The real ones: /etc/systemd/system, the effective user id, /proc/self/exe, the terminal.
    static ServiceInstallSeams process();
};

enum class ServiceInstallOutcome {
    Installed,       // the units are written and enabled (started or not, as answered)
    NoInstallation,  // no acme-config.json in the directory: its "ERROR:" lines were printed
    NotRoot,         // not root: the "ERROR:" lines and the five unit texts were printed
};

// The whole command; errors are those of the directory prompt, reading and parsing
// acme-config.json, the executable path, values unsafe in a unit, writing a unit file and the
// closing question.
base::Result<ServiceInstallOutcome, DispatchError> run_service_installation(const server::Cli& cli,
                                                                           const ServiceInstallSeams& seams);

// The command as the dispatcher runs it: the "ERROR:" outcomes end the process with status 1,
// their lines being the whole report.
base::Result<void, DispatchError> install_service(const server::Cli& cli);

}  // namespace drelm::acme::cli
