/*
 * Starts a child process with piped or null standard streams, watches it through a pidfd, and sees
 * to its end when the owner loses interest. spawn prepares pipes, stream setup and signal state,
 * then wraps this process's ends and the pidfd in a ChildProcess. The owner polls try_reap for the
 * exit; a child not yet reaped at give_up or destruction goes to the Reaper, a background thread
 * shared by the whole process, which sends SIGKILL if SIGTERM was not enough. A pid_ of -1 means
 * that there is no child left to reap.
 */
#include "acme/signer/bridge_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/core.h>

namespace drelm::acme::signer {
namespace {

std::string system_message(int error) { return std::strerror(error); }

// Takes ChildExit from a wait status.
ChildExit exit_of(int status) {
    ChildExit exit;
    // At most one of code and signal is set. Signal numbers start at 1, so to_string can take a
    // nonzero signal as the sign of a killed child.
    if (WIFEXITED(status)) {
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    return exit;
}

// The six pipe ends of a child being started; what has not been handed on is closed on every
// path out.
struct PipeEnds {
    // -1 means no descriptor, so a child without pipes leaves the destructor nothing to close.
    int in_read = -1, in_write = -1, out_read = -1, out_write = -1, err_read = -1, err_write = -1;

    ~PipeEnds() {
        for (int* fd : {&in_read, &in_write, &out_read, &out_write, &err_read, &err_write}) close(*fd);
    }
    // Resetting to -1 makes a second close harmless, so ends closed early in spawn are not closed
    // again by the destructor, when the number may belong to another file.
    static void close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Passes ownership to the caller; the destructor then skips this end.
    static int take(int& fd) { return std::exchange(fd, -1); }
};

// One reaper thread for the whole process. It never ends: it sleeps in poll() on the pidfds of
// the children it holds (and an eventfd that tells it of new ones), kills those past their grace
// and reaps each as soon as it has gone.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper();  // never destroyed: its thread may outlive main
        return *reaper;
    }

    void adopt(pid_t pid, int pidfd) {
        ::pidfd_send_signal(pidfd, SIGTERM, nullptr, 0);
        {
            std::lock_guard lock(mutex_);
            // The grace period counts from the SIGTERM just sent.
            incoming_.push_back({pid, pidfd, std::chrono::steady_clock::now() + ChildProcess::kKillGrace, false});
            ++held_;
        }
        // The wake-up follows the push. The other way round, the thread could drain the eventfd,
        // find nothing new and go back to sleep without a time limit.
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    std::size_t held() const { return held_.load(); }

private:
    // `killed` keeps SIGKILL from being sent twice and takes the entry out of the timeout
    // calculation, since only its exit is awaited from then on.
    struct Entry {
        pid_t pid;
        int pidfd;
        std::chrono::steady_clock::time_point kill_at;
        bool killed;
    };

    // The thread starts in the body, after all members are initialised, so loop may use them at
    // once.
    Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) { std::thread([this] { loop(); }).detach(); }

    void loop() {
        // Only this thread touches `entries`, so it needs no lock; new children arrive through
        // incoming_.
        std::vector<Entry> entries;
        std::vector<pollfd> fds;
        for (;;) {
            // Slot 0 is the eventfd, so the child in entries[i] is at fds[i + 1].
            fds.assign(1, pollfd{wake_, POLLIN, 0});
            // -1 lets poll sleep without limit; it stays so when no child has a deadline pending.
            int timeout_ms = -1;
            const auto now = std::chrono::steady_clock::now();
            for (const Entry& entry : entries) {
                fds.push_back(pollfd{entry.pidfd, POLLIN, 0});
                if (entry.killed) continue;
                // Rounded up: with 0.4 ms left, poll waits 1 ms. Rounding down would give 0 and
                // spin until the deadline.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(entry.kill_at - now).count();
                // A deadline already past gives 0, because poll would take a negative number as no
                // limit.
                const int wait = static_cast<int>(std::max<std::int64_t>(left, 0));
                if (timeout_ms < 0 || wait < timeout_ms) timeout_ms = wait;
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
            if (ready < 0 && errno != EINTR) continue;
            if (fds[0].revents & POLLIN) {
                // Reading resets the eventfd's counter; otherwise each later poll would return at
                // once.
                std::uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
            }
            std::vector<Entry> still;
            // The clock is read again because `now` dates from before the sleep.
            const auto after = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < entries.size(); ++i) {
                Entry& entry = entries[i];
                int status = 0;
                // A pidfd becomes readable when its process exits. A waitpid result of -1 also
                // drops the entry, since there is then no child left to collect.
                if ((fds[i + 1].revents & (POLLIN | POLLHUP)) && ::waitpid(entry.pid, &status, WNOHANG) != 0) {
                    ::close(entry.pidfd);
                    --held_;
                    continue;
                }
                if (!entry.killed && after >= entry.kill_at) {
                    ::pidfd_send_signal(entry.pidfd, SIGKILL, nullptr, 0);
                    entry.killed = true;
                }
                still.push_back(entry);
            }
            {
                // New children join only after the loop above, as they had no slot in this round's
                // `fds`; the next round gives them one.
                std::lock_guard lock(mutex_);
                still.insert(still.end(), incoming_.begin(), incoming_.end());
                incoming_.clear();
            }
            entries = std::move(still);
        }
    }

    int wake_;
    std::mutex mutex_;
    std::vector<Entry> incoming_;
    // Atomic because held() reads it and the loop lowers it without taking the mutex. It includes
    // children still in incoming_.
    std::atomic<std::size_t> held_{0};
};

}  // namespace

std::string ChildExit::to_string() const {
    return signal != 0 ? fmt::format("signal {}", signal) : fmt::format("{}", code);
}

base::Result<ChildProcess, std::string> ChildProcess::spawn(const boost::asio::any_io_executor& executor,
                                                            const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::vector<std::string>& environment,
                                                            ChildStdio stdio) {
    PipeEnds ends;
    if (stdio == ChildStdio::Pipes) {
        for (auto [r, w] : {std::pair{&ends.in_read, &ends.in_write}, std::pair{&ends.out_read, &ends.out_write},
                            std::pair{&ends.err_read, &ends.err_write}}) {
            int fds[2];
            // Close-on-exec keeps these descriptors out of programs started by other threads. The
            // copies that dup2 makes on 0, 1 and 2 do not inherit the flag, so this child keeps
            // its streams.
            if (::pipe2(fds, O_CLOEXEC) != 0) return base::Err(system_message(errno));
            *r = fds[0];
            *w = fds[1];
        }
        // This process's ends never block; the child's stay as a program expects them.
        for (int fd : {ends.in_write, ends.out_read, ends.err_read})
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (stdio == ChildStdio::Pipes) {
        ::posix_spawn_file_actions_adddup2(&actions, ends.in_read, STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, ends.out_write, STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, ends.err_write, STDERR_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Nothing of this process but the three streams: no listening socket, no key store.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Signals as a fresh program has them, whatever this process ignores or blocks.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once the vector is complete, since growing it could move the strings
    // and leave them dangling.
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment;
    std::vector<char*> envp;
    for (std::string& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // The child has its own copies by now. If this process kept the write ends of the output
    // pipes, reading from them would never reach end of file.
    PipeEnds::close(ends.in_read);
    PipeEnds::close(ends.out_write);
    PipeEnds::close(ends.err_write);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) return base::Err(system_message(spawned));

    const int pidfd = ::pidfd_open(pid, 0);
    // The message is built before kill and waitpid, which may overwrite errno.
    if (pidfd < 0) {
        // Without a pidfd the child cannot be watched; end it here, where waiting is brief.
        const std::string message = system_message(errno);
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
        return base::Err(message);
    }
    using boost::asio::posix::stream_descriptor;
    // Without pipes the three stream descriptors stay unopened; `exit` owns the pidfd in both
    // cases.
    stream_descriptor in(executor), out(executor), err(executor), exit(executor, pidfd);
    if (stdio == ChildStdio::Pipes) {
        in.assign(PipeEnds::take(ends.in_write));
        out.assign(PipeEnds::take(ends.out_read));
        err.assign(PipeEnds::take(ends.err_read));
    }
    return ChildProcess(pid, std::move(in), std::move(out), std::move(err), std::move(exit));
}

ChildProcess::ChildProcess(pid_t pid, boost::asio::posix::stream_descriptor in,
                           boost::asio::posix::stream_descriptor out, boost::asio::posix::stream_descriptor err,
                           boost::asio::posix::stream_descriptor exit)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)), exit_(std::move(exit)) {}

// The moved-from object gets pid -1, so its destructor does not hand the child to the reaper.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      exit_(std::move(other.exit_)) {}

ChildProcess::~ChildProcess() { give_up(); }

// Never blocks. Nothing is returned both while the child runs and after its exit was already
// delivered, so the exit comes out once.
std::optional<ChildExit> ChildProcess::try_reap() {
    if (pid_ < 0) return std::nullopt;
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid_, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == 0) return std::nullopt;
    // The kernel may reuse the number after the wait, so it is forgotten here and give_up cannot
    // signal a stranger.
    pid_ = -1;
    boost::system::error_code ignored;
    exit_.close(ignored);
    if (got < 0) return ChildExit{};  // reaped by someone else: its status is lost
    return exit_of(status);
}

void ChildProcess::give_up() {
    boost::system::error_code ignored;
    in_.close(ignored);
    out_.close(ignored);
    err_.close(ignored);
    if (pid_ < 0) return;
    // release gives up the pidfd without closing it; the reaper closes it after the child has
    // gone.
    const int pidfd = exit_.release();
    // Setting pid_ to -1 makes a repeated call, such as the destructor's after an explicit
    // give_up, stop at the check above.
    Reaper::instance().adopt(std::exchange(pid_, -1), pidfd);
}

std::vector<std::string> bridge_environment() {
    static constexpr const char* kPassed[] = {
        "PATH",       "HOME",        "LANG",     "LC_ALL",   "http_proxy", "https_proxy",
        "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy",  "ALL_PROXY",
    };
    // Only the listed names are copied. An unset one is left out, while one set to nothing is
    // passed as "NAME=".
    std::vector<std::string> environment;
    for (const char* name : kPassed)
        if (const char* value = std::getenv(name)) environment.push_back(fmt::format("{}={}", name, value));
    return environment;
}

// The first use of the reaper creates it and starts its thread, even when that use is this count.
std::size_t children_awaiting_reaper() { return Reaper::instance().held(); }

}  // namespace drelm::acme::signer
