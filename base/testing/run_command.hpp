#pragma once
// Test-only: runs a shell command (openssl, node, python3 ...) and captures its output and exit
// status, for tests that hold our code against independent peers.

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace drelm::base::testing {

// Where the command's standard error goes.
enum class Stderr {
    Merged,     // into the captured output, after 2>&1
    Discarded,  // to /dev/null
    Inherited,  // to the test's own standard error
};

struct CommandResult {
    int status = -1;     // the exit status; -1 when it could not run or was killed by a signal
    std::string output;  // standard output (and standard error when merged)
    bool ok() const { return status == 0; }
};

inline CommandResult run_command(const std::string& command, Stderr err = Stderr::Merged) {
    CommandResult result;
    const std::string line = err == Stderr::Merged      ? command + " 2>&1"
                             : err == Stderr::Discarded ? command + " 2>/dev/null"
                                                        : command;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    result.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// `text` single-quoted for the shell, inner quotes included.
inline std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

}  // namespace drelm::base::testing
