#pragma once
// Running a system program (systemctl, ss) found on PATH and reading what it prints.

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace drelm::acme::setup {

// Runs `argv` (argv[0] looked up on PATH) with standard input and error on /dev/null, waits for
// it and returns its whole standard output as bytes; none when it cannot be started. The exit
// status is not examined.
std::optional<std::string> run_capturing_output(const std::vector<std::string>& argv);

// Runs `argv` (argv[0] looked up on PATH) with this process's own standard streams, so that
// what it prints reaches the operator, and waits for it. Returns its wait status (as waitpid
// gives it) for the callers that look at it; the error is the system's message when the program
// cannot be started or waited for.
base::Result<int, std::string> run_attached(const std::vector<std::string>& argv);

// What `systemctl is-active <unit>` prints, as UTF-8 with ill-formed bytes replaced and white
// space trimmed at both ends ("active", "inactive", "failed", ...); none when systemctl cannot
// be started.
std::optional<std::string> systemctl_is_active(const std::string& unit);

}  // namespace drelm::acme::setup
