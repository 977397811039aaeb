#pragma once
// `--uninstall`: after two confirmations, stops and disables the service and the timers, deletes
// their unit files and the service environment file, takes the CA certificate out of the system
// trust store, deletes the reverse-proxy site files and finally the whole installation directory.
// Every step before the last is best effort (a failure is a WARN event and the next item is
// tried); only the directory's removal ends the command with an error. Requires root.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acme/cli/dispatch.hpp"
#include "acme/server/command_line.hpp"
#include "acme/setup/prompts.hpp"
#include "base/result.hpp"

namespace drelm::acme::cli {

// Where the files an installation puts outside its own directory live on this machine.
struct MachinePaths {
    std::filesystem::path systemd_units;  // the unit files' directory
    std::vector<std::filesystem::path> trust_store_copies;
    std::vector<std::filesystem::path> proxy_site_files;  // in the order they are removed

    // /etc/systemd/system, the Debian and Red Hat trust-store anchors, the nginx, Apache and
    // Caddy site files.
    static MachinePaths system();
};

// Whether `dir` holds an installation: `acme-config.json`, `keystore.db` or `ca` in it. Nothing
// else is removed, so that a mistyped directory never costs someone their files.
bool holds_installation(const std::filesystem::path& dir);

// How a run reaches the operator and the machine.
struct UninstallSession {
    std::FILE* out;
    setup::Prompter prompter;
    MachinePaths paths;
    // Runs a program (systemctl, update-ca-certificates) and waits for it; the error is the
    // system's message when it cannot be started.
    std::function<base::Result<int, std::string>(const std::vector<std::string>&)> run_program;
};

// Everything after the privilege check: clears the screen, asks for the directory when
// `state_dir` is none, shows what will go, asks twice, then removes.
base::Result<void, DispatchError> run_uninstall(const std::optional<std::filesystem::path>& state_dir,
                                                UninstallSession& session);

// The command as the dispatcher and the maintenance menu run it: the state directory of `cli`, or
// the operator's answer; the terminal; the machine's own paths and programs found on PATH.
base::Result<void, DispatchError> uninstall(const server::Cli& cli);

}  // namespace drelm::acme::cli
