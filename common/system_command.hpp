#pragma once
// Running a system program (account tools, systemctl, trust-store updaters) found on PATH, from
// an argument vector and never through a shell.

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace drelm::common {

struct CapturedRun {
    std::string output;  // everything the program wrote to its standard output
    int status = 0;      // the wait status, as waitpid gives it
};

// Runs `argv` (argv[0] looked up on PATH) with standard input on /dev/null, its standard output
// captured and its standard error discarded, so nothing of it reaches the terminal. None when
// the program cannot be started.
std::optional<CapturedRun> run_captured(const std::vector<std::string>& argv);

// Runs `argv` with this process's own standard streams, so what it prints reaches the operator,
// and waits for it. The wait status, or the system's message when it cannot be started or
// waited for.
base::Result<int, std::string> run_attached(const std::vector<std::string>& argv);

// Whether a wait status is a normal exit with status 0.
bool exited_zero(int status);

}  // namespace drelm::common
