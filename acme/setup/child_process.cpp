#include "acme/setup/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/utf8_text.hpp"

extern char** environ;

namespace drelm::acme::setup {
namespace {

std::vector<char*> argument_vector(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

// The wait status, or the error of waitpid.
base::Result<int, int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return base::Err(errno);
    return status;
}

}  // namespace

std::optional<std::string> run_capturing_output(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args = argument_vector(argv);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }

    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    (void)wait_for(pid);
    return output;
}

base::Result<int, std::string> run_attached(const std::vector<std::string>& argv) {
    if (argv.empty()) return base::Err(std::string("no program given"));
    // What this process has buffered belongs before what the program prints.
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<char*> args = argument_vector(argv);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (spawned != 0) return base::Err(std::string(std::strerror(spawned)));
    auto waited = wait_for(pid);
    if (!waited) return base::Err(std::string(std::strerror(waited.error())));
    return *waited;
}

std::optional<std::string> systemctl_is_active(const std::string& unit) {
    auto output = run_capturing_output({"systemctl", "is-active", unit});
    if (!output) return std::nullopt;
    const std::string text = base::utf8_lossy(base::as_bytes(*output));
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

}  // namespace drelm::acme::setup
