#pragma once
// A real PostgreSQL server for tests and benchmarks, with the store's schema loaded.
//
// `TestDatabase::shared()` gives one fresh database per process, made on first use: on the
// server that DRELM_TEST_DATABASE_URL names when it is set (the role needs CREATEDB), otherwise
// on a throw-away cluster started here (initdb + pg_ctl from Debian's postgresql package, run as
// the postgres user when we are root) on a free loopback port in a temporary directory. The
// database is dropped, and the cluster stopped and removed, when the process ends; a watcher
// process stops the cluster even when the test process is killed.

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pqxx/connection>
#include <pqxx/nontransaction>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"
#include "db/connection_pool.hpp"

namespace drelm::db::testing {

namespace detail {

inline std::filesystem::path postgres_bin_dir() {
    if (const char* dir = std::getenv("DRELM_PG_BINDIR"); dir && *dir) return dir;
    std::filesystem::path best;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const auto bin = entry.path() / "bin";
        if (std::filesystem::exists(bin / "initdb") && (best.empty() || entry.path().filename() > best.parent_path().filename()))
            best = bin;
    }
    if (best.empty()) throw std::runtime_error("no PostgreSQL server found under /usr/lib/postgresql (set DRELM_PG_BINDIR)");
    return best;
}

inline bool running_as_root() { return ::geteuid() == 0; }

// The command line, run as the postgres user when we are root.
inline std::vector<std::string> as_postgres(std::vector<std::string> args) {
    if (!running_as_root()) return args;
    std::vector<std::string> out = {"runuser", "-u", "postgres", "--"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// Runs a command with its output appended to `log`; returns its exit status.
inline int run(const std::vector<std::string>& args, const std::filesystem::path& log) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace detail

// A throw-away cluster, stopped and removed when the object goes away (or its process dies).
class PostgresCluster {
public:
    PostgresCluster() : dir_("drelm-pg") {
        const auto bin = detail::postgres_bin_dir();
        const auto data = dir_.path() / "data";
        const auto log = dir_.path() / "setup.log";
        if (detail::running_as_root()) {
            const passwd* pw = ::getpwnam("postgres");
            if (pw == nullptr) throw std::runtime_error("running as root, but there is no postgres user");
            if (::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot hand " + dir_.path().string() + " to the postgres user");
        }
        if (detail::run(detail::as_postgres({(bin / "initdb").string(), "-D", data.string(), "-A", "trust", "-U",
                                             "postgres", "-E", "UTF8", "--locale=C", "--no-sync"}),
                        log) != 0)
            throw std::runtime_error("initdb failed:\n" + base::testing::read_text(log));

        for (int attempt = 0;; ++attempt) {
            port_ = detail::free_loopback_port();
            const std::string options = "-p " + std::to_string(port_) + " -k " + dir_.path().string() +
                                        " -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off"
                                        " -c full_page_writes=off -c shared_buffers=16MB -c max_connections=50";
            if (detail::run(detail::as_postgres({(bin / "pg_ctl").string(), "-D", data.string(), "-l",
                                                 (dir_.path() / "server.log").string(), "-o", options, "-w", "-t",
                                                 "60", "start"}),
                            log) == 0)
                break;
            if (attempt == 2)
                throw std::runtime_error("pg_ctl start failed:\n" + base::testing::read_text(log) +
                                         base::testing::read_text(dir_.path() / "server.log"));
        }
        start_watcher(bin, data);
    }

    // Closing the pipe tells the watcher to stop the cluster; its exit means it has.
    ~PostgresCluster() {
        ::close(watcher_pipe_);
        int status = 0;
        ::waitpid(watcher_, &status, 0);
    }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // The superuser's URL of the "postgres" database.
    std::string url() const { return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres"; }

private:
    void start_watcher(const std::filesystem::path& bin, const std::filesystem::path& data) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::string stop;
        for (const auto& a : detail::as_postgres({(bin / "pg_ctl").string(), "-D", data.string(), "-m", "fast", "-w", "stop"}))
            stop += base::testing::shell_quote(a) + " ";
        const std::string script = "cat >/dev/null; " + stop + ">/dev/null 2>&1; rm -rf " + base::testing::shell_quote(dir_.path().string());
        watcher_ = ::fork();
        if (watcher_ < 0) throw std::runtime_error("fork failed");
        if (watcher_ == 0) {
            ::setsid();  // out of the terminal's process group: an interrupt must not skip the clean-up
            ::dup2(fds[0], 0);
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[0]);
        watcher_pipe_ = fds[1];
    }

    base::testing::ScratchDir dir_;  // removed by the watcher; this removal finds nothing left
    int port_ = 0;
    pid_t watcher_ = -1;
    int watcher_pipe_ = -1;
};

class TestDatabase {
public:
    // The process's database, made on first use.
    static TestDatabase& shared() {
        static std::unique_ptr<TestDatabase> instance(new TestDatabase());
        return *instance;
    }

    ~TestDatabase() {
        try {
            pqxx::connection admin(admin_url_);
            pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (const std::exception&) {
            // The cluster goes away with everything in it.
        }
    }

    // The URL of the database, schema loaded.
    const std::string& url() const { return url_; }
    // The URL with further connection keywords, e.g. {"application_name", "x"}.
    std::string url_with(const std::vector<std::pair<std::string, std::string>>& overrides) const {
        auto url = connection_string(admin_url_, std::chrono::seconds(10), with_dbname(overrides));
        if (!url) throw std::runtime_error(url.error().to_string());
        return *url;
    }
    // A direct connection to the database, for looking at and changing what the store wrote.
    std::unique_ptr<pqxx::connection> connect() const { return std::make_unique<pqxx::connection>(url_); }

private:
    TestDatabase() {
        if (const char* given = std::getenv("DRELM_TEST_DATABASE_URL"); given && *given) {
            admin_url_ = given;
        } else {
            cluster_ = std::make_unique<PostgresCluster>();
            admin_url_ = cluster_->url();
        }
        std::random_device rd;
        name_ = "drelm_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
        {
            pqxx::connection admin(admin_url_);
            pqxx::nontransaction(admin).exec("CREATE DATABASE " + name_);
        }
        url_ = url_with({});
        pqxx::connection db(url_);
        // This header sits in db/testing/, beside the schema's folder.
        const auto schema = std::filesystem::path(__FILE__).parent_path().parent_path() / "schema.sql";
        const std::string sql = base::testing::read_text(schema);
        if (sql.empty()) throw std::runtime_error("cannot read " + schema.string());
        pqxx::nontransaction(db).exec(sql);
    }

    std::vector<std::pair<std::string, std::string>> with_dbname(std::vector<std::pair<std::string, std::string>> more) const {
        more.insert(more.begin(), {"dbname", name_});
        return more;
    }

    std::unique_ptr<PostgresCluster> cluster_;  // declared first: destroyed after the database is dropped
    std::string admin_url_;
    std::string name_;
    std::string url_;
};

}  // namespace drelm::db::testing
