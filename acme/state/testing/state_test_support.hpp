#pragma once
// Helpers of the state and store tests: captured log lines and killed writers, beside the shared
// scratch directories and small file operations.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/testing/log_capture.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"

namespace drelm::acme::state::testing {

using base::testing::file_names;
using base::testing::LogCapture;
using base::testing::read_text;
using base::testing::ScratchDir;
using base::testing::write_text;

// Runs `body` in a child process and returns what it reports: an empty text when all went well,
// else a description of the first fault (by convention "skip: <why>" for a condition this machine
// cannot offer). For tests that change what the whole process may do (resource limits, mounts in
// a mount namespace of its own), which must not leak into the other tests. `body` must not use
// the test framework's assertions: they would be recorded in the child only.
inline std::string run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(fds[0]);
        const std::string report = body();
        std::size_t done = 0;
        while (done < report.size()) {
            const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char chunk[512];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fmt::format("the child ended abnormally (status {:#x}): {}", status, report);
    return report;
}

// Runs `write_forever` in a child process and kills it with SIGKILL after `after`, at whatever
// point of a write it has reached. Returns whether the child was killed (rather than ending).
inline bool kill_writer_after(std::chrono::milliseconds after, const std::function<void()>& write_forever) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        write_forever();
        ::_exit(2);
    }
    std::this_thread::sleep_for(after);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status);
}

// The inode number of `path`, 0 when it cannot be read: every replacing write gives a file a new
// one, so an unchanged number shows the file was not written.
inline ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace drelm::acme::state::testing
