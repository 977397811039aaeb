#include "acme/setup/controlling_terminal.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

// Runs the write in a child whose standard output goes to `stdout_file`; with `with_terminal`
// the child gets a pseudo-terminal as its controlling terminal, else a new session without one.
// Returns the child's exit status and what reached the terminal.
std::pair<int, std::string> write_in_child(bool with_terminal, const std::string& stdout_file) {
    int master = -1;
    const pid_t pid = with_terminal ? ::forkpty(&master, nullptr, nullptr, nullptr) : ::fork();
    if (pid == 0) {
        if (!with_terminal) ::setsid();
        const int out = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        auto written = write_to_controlling_terminal("PFX password: s3cret\r\n");
        ::_exit(written ? 0 : (written.error().starts_with("No controlling terminal: ") ? 3 : 4));
    }
    std::string seen;
    if (master >= 0) {
        char buffer[256];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<std::size_t>(n));
        ::close(master);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen};
}

TEST(ControllingTerminal, SecretsReachTheTerminalAndNeverAPipedStdout) {
    base::testing::ScratchDir dir;
    const auto [status, seen] = write_in_child(true, dir.path("stdout"));
    EXPECT_EQ(status, 0);
    EXPECT_NE(seen.find("PFX password: s3cret"), std::string::npos) << seen;
    EXPECT_EQ(dir.read_text("stdout"), "");
}

TEST(ControllingTerminal, WithoutOneTheWriteFailsAndNothingLeaks) {
    base::testing::ScratchDir dir;
    const auto [status, seen] = write_in_child(false, dir.path("stdout"));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(dir.read_text("stdout"), "");
}

}  // namespace
}  // namespace drelm::acme::setup
