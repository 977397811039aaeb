#include "acme/cli/dispatch.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "acme/setup/installation.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::cli {
namespace {

using ::testing::HasSubstr;

// Runs the dispatcher with a server start-up that records what it was handed.
struct Dispatch {
    std::optional<server::Cli> started;
    std::optional<std::string> server_error;
    std::optional<server::Cli> interviewed;
    std::optional<std::string> wizard_error;

    base::Result<void, DispatchError> run(server::Cli cli) {
        Modes modes{.start_server = [this](server::Cli handed) -> boost::asio::awaitable<base::Result<void, server::ServerError>> {
            started = std::move(handed);
            if (server_error) co_return base::Err(server::ServerError(*server_error));
            co_return base::Result<void, server::ServerError>{};
        },
                    .run_setup_wizard = [this](server::Cli handed) -> boost::asio::awaitable<base::Result<void, std::string>> {
            interviewed = std::move(handed);
            if (wizard_error) co_return base::Err(std::string(*wizard_error));
            co_return base::Result<void, std::string>{};
        }};
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, dispatch_command(std::move(cli), std::move(modes)), boost::asio::use_future);
        io.run();
        return done.get();
    }
};

server::Cli with_state_dir() {
    server::Cli cli;
    cli.state_dir = "/var/lib/drelm";
    return cli;
}

TEST(Dispatch, TheFirstModeInTheFixedOrderRuns) {
    struct Case {
        const char* name;
        std::function<void(server::Cli&)> set;
        // Named by the error of a mode not built yet, of the uninstallation (no installation in
        // the directory), of the CRL update (no CA certificate in the state directory) or of the
        // service installation (acme-config.json is no JSON); empty for a mode that succeeds (the
        // status report, a renewal with nothing to renew).
        std::string mode;
    };
    const std::string no_certificate = "CA certificate not found at";
    const Case cases[] = {
        {"status before CRL update", [](server::Cli& c) { c.status = c.update_crl = true; }, ""},
        // A directory without an installation is refused before anything is asked or removed
        // (a user other than root is refused before that).
        {"uninstall before everything",
         [](server::Cli& c) {
             c.uninstall = c.install_service = c.status = true;
             c.state_dir = *c.state_dir / "ca";
         },
         ::geteuid() == 0 ? "holds no DRELM ACME installation" : "Root privileges required"},
        {"install before status", [](server::Cli& c) { c.install_service = c.status = true; }, "JSON error"},
        {"CRL update before TLS renewal", [](server::Cli& c) { c.update_crl = c.renew_tls = true; }, no_certificate},
        // With no TLS certificate the renewal has nothing to do and succeeds, where the request,
        // lacking --org, would fail.
        {"renewal before the subordinate request",
         [](server::Cli& c) { c.renew_tls = c.generate_subordinate_csr = true; }, ""},
        {"subordinate request", [](server::Cli& c) { c.generate_subordinate_csr = true; }, "--org <organization name>"},
        {"a one-shot flag with a state directory never starts the server", [](server::Cli& c) { c.update_crl = true; },
         no_certificate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::testing::ScratchDir state;
        std::filesystem::create_directories(state / "ca");
        // An installation whose configuration the service installation cannot read, so that it
        // ends with an error before anything is written; the status report takes it as it is.
        state.write("acme-config.json", "{not json");
        server::Cli cli;
        cli.state_dir = state.path();
        c.set(cli);
        Dispatch dispatch;
        const auto result = dispatch.run(std::move(cli));
        if (c.mode.empty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_THAT(result.error().to_string(), HasSubstr(c.mode));
        }
        EXPECT_FALSE(dispatch.started);
    }
}

TEST(Dispatch, TheImportRunsBeforeTheRequest) {
    // Without a pending state the import reports that and succeeds, where the request, lacking
    // --org, would fail.
    base::testing::ScratchDir dir;
    server::Cli cli;
    cli.state_dir = dir.path();
    cli.import_cert = dir.path() / "signed.crt";
    cli.generate_subordinate_csr = true;
    Dispatch dispatch;
    EXPECT_TRUE(dispatch.run(std::move(cli)).has_value());
    EXPECT_FALSE(dispatch.started);
}

TEST(Dispatch, WithoutStateDirectoryTheServerNeverStarts) {
    const auto command_line = [] {
        server::Cli cli;
        cli.port = 9000;
        cli.import_chain = "chain.crt";  // no effect without --import-cert
        cli.yes = true;
        return cli;
    };
    // No installation on this machine: the setup interview runs, with the whole command line.
    if (setup::detect_installation()) GTEST_SKIP() << "this machine has an installation";
    Dispatch dispatch;
    EXPECT_TRUE(dispatch.run(command_line()).has_value());
    ASSERT_TRUE(dispatch.interviewed);
    EXPECT_TRUE(dispatch.interviewed->yes);
    EXPECT_FALSE(dispatch.started);

    // Its failure is the program's, as a message of its own.
    Dispatch failing;
    failing.wizard_error = "Prompt failed: standard input is not a terminal";
    const auto result = failing.run(command_line());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug_text(), "\"Prompt failed: standard input is not a terminal\"");
    EXPECT_FALSE(failing.started);
}

TEST(Dispatch, WithStateDirectoryTheServerGetsTheWholeCommandLine) {
    server::Cli cli = with_state_dir();
    cli.port = 9443;
    cli.admin_password = base::SecretString("pw");
    Dispatch dispatch;
    EXPECT_TRUE(dispatch.run(std::move(cli)).has_value());
    ASSERT_TRUE(dispatch.started);
    EXPECT_EQ(dispatch.started->port, 9443);
    EXPECT_EQ(dispatch.started->admin_password->view(), "pw");

    Dispatch failing;
    failing.server_error = "invalid socket address syntax";
    const auto result = failing.run(with_state_dir());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "invalid socket address syntax");
}

// The executable itself: one "Error: " line and status 1 for a mode that fails, the parser's
// statuses for the rest.
TEST(Executable, ExitStatusesAndTheErrorLine) {
    using base::testing::run_command;
    using base::testing::shell_quote;
    base::testing::ScratchDir dir;
    base::testing::ScratchDir crl_state;  // a CA directory without a certificate
    std::filesystem::create_directories(crl_state / "ca");
    const std::string exe = shell_quote(DRELM_EXECUTABLE);
    struct Case {
        std::string args;
        int status;
        std::string stderr_text;  // all of standard error
    };
    const Case cases[] = {
        {"--update-crl -s " + crl_state.path().string(), 1,
         "Error: \"CA certificate not found at " + (crl_state / "ca" / "root.crt").string() + "\"\n"},
        {"-s " + dir.path().string() + " --host localhost", 1, "Error: invalid socket address syntax\n"},
        {"-s " + dir.path().string() + " --domain-policy-file " + dir.path("absent.toml"), 1,
         "Error: Failed to read domain policy file '" + dir.path("absent.toml") + "': No such file or directory\n"},
        {"-s " + dir.path().string() + " --admin-user admin", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const auto err = run_command("env -u DRELM_ADMIN_PASSWORD NO_COLOR=1 " + exe + " " + c.args + " 2>&1 >/dev/null",
                                     base::testing::Stderr::Inherited);
        EXPECT_EQ(err.status, c.status);
        EXPECT_EQ(err.output, c.stderr_text);
    }
    // The admin check's ERROR line is a log line on standard output.
    const auto out = run_command("env -u DRELM_ADMIN_PASSWORD NO_COLOR=1 " + exe + " -s " + dir.path().string() +
                                     " --admin-user admin 2>/dev/null",
                                 base::testing::Stderr::Inherited);
    EXPECT_EQ(out.status, 1);
    EXPECT_THAT(out.output, HasSubstr("ERROR drelm_acme::server_startup: Both --admin-user and admin password"));

    EXPECT_EQ(run_command(exe + " --version").output, "drelm-acme 0.5.2\n");
    EXPECT_EQ(run_command(exe + " --port 70000 >/dev/null 2>&1").status, 2);
    EXPECT_EQ(run_command(exe + " --help >/dev/null").status, 0);
}

}  // namespace
}  // namespace drelm::acme::cli
