// The executable: parses the command line, builds the runtime and runs the mode it selects.
//
// The runtime is one io_context served by as many threads as the process may run on (the main
// thread among them), and a separate pool for blocking work (Argon2, SQLite, PostgreSQL, file
// writes, slow signatures), so that such work never holds up a thread that serves connections.
//
// The allocator is jemalloc, linked into the executable (not into the tests, sanitizer or fuzz
// builds): every thread allocates and frees small blocks all the time, which jemalloc's
// per-thread caches serve with less CPU than glibc's arenas. It runs with its defaults (no
// mallopt, which is glibc's, and no MALLOC_CONF).

#include <utility>  // before any Asio header

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "acme/cli/cli.hpp"
#include "acme/cli/dispatch.hpp"
#include "base/thread_pool.hpp"

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    using drelm::acme::cli::DispatchError;

    // Styled output of every mode is coloured, whatever the output is; inherited by children.
    ::setenv("CLICOLOR_FORCE", "1", 1);
    drelm::acme::cli::Cli cli = drelm::acme::cli::parse_cli_or_exit(std::vector<std::string>(argv, argv + argc));

    const std::size_t threads = drelm::base::available_processors();
    asio::io_context io(static_cast<int>(threads));
    asio::thread_pool blocking(threads);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });

    std::future<drelm::base::Result<void, DispatchError>> done = asio::co_spawn(
        io, drelm::acme::cli::dispatch_command(
                  std::move(cli), drelm::acme::cli::Modes::process(drelm::acme::server::ServerRuntime{blocking.get_executor()})), asio::use_future);
    std::thread main_worker([&io] { io.run(); });
    int status = 0;
    try {
        auto result = done.get();
        if (!result) {
            std::fprintf(stderr, "Error: %s\n", result.error().debug_text().c_str());
            status = 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks of the mode may still be running (a server's connections): end without waiting for
    // them, as the mode's result is final.
    std::_Exit(status);
}
