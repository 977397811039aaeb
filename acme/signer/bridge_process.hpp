#pragma once
// The WinRM bridge's child process: started with an argument vector and an explicit environment,
// only its three standard streams open, its pipes and its exit readable on the io_context
// without ever blocking it. A child that is dropped before it has been reaped (after a time-out,
// or when the run that owns it is abandoned) goes to a process-wide reaper: SIGTERM at once,
// SIGKILL 5 s later if it is still there, and waitpid once it has gone.

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace drelm::acme::signer {

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
    int code = -1;    // -1 when a signal ended it
    int signal = 0;   // 0 when it exited
    bool success() const { return signal == 0 && code == 0; }
    // "1", "signal 9".
    std::string to_string() const;
};

enum class ChildStdio {
    Pipes,    // standard input, output and error are pipes to this process
    Discard,  // all three on /dev/null
};

class ChildProcess {
public:
    // Time between SIGTERM and SIGKILL for a child that is given up.
    static constexpr std::chrono::seconds kKillGrace{5};

    // Starts `program` (looked up on this process's PATH unless it holds a "/") with `args` after
    // it and exactly `environment` ("NAME=value" texts). The error is the system's message.
    static base::Result<ChildProcess, std::string> spawn(const boost::asio::any_io_executor& executor,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::string>& environment,
                                                         ChildStdio stdio);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();  // a child not yet reaped goes to the reaper

    pid_t pid() const { return pid_; }
    // The pipes (closed descriptors with ChildStdio::Discard).
    boost::asio::posix::stream_descriptor& stdin_pipe() { return in_; }
    boost::asio::posix::stream_descriptor& stdout_pipe() { return out_; }
    boost::asio::posix::stream_descriptor& stderr_pipe() { return err_; }
    // Becomes readable once the child has ended.
    boost::asio::posix::stream_descriptor& exit_watch() { return exit_; }

    // Collects the exit of a child that has ended (exit_watch readable); none while it runs.
    std::optional<ChildExit> try_reap();
    // Closes the pipes and hands the child to the reaper now; nothing is left to do afterwards.
    void give_up();

private:
    ChildProcess(pid_t pid, boost::asio::posix::stream_descriptor in, boost::asio::posix::stream_descriptor out,
                 boost::asio::posix::stream_descriptor err, boost::asio::posix::stream_descriptor exit);

    pid_t pid_ = -1;  // -1 once reaped or given up
    boost::asio::posix::stream_descriptor in_;
    boost::asio::posix::stream_descriptor out_;
    boost::asio::posix::stream_descriptor err_;
    boost::asio::posix::stream_descriptor exit_;
};

// The environment a bridge child gets: PATH, HOME, LANG, LC_ALL and the proxy variables, each
// as this process has it (when set), and nothing else.
std::vector<std::string> bridge_environment();

// Children handed to the reaper that it has not yet reaped.
std::size_t children_awaiting_reaper();

}  // namespace drelm::acme::signer
