/*
 * Runs the setup interview end to end on a pseudo-terminal and checks what it printed, what it
 * asked and what it handed over. A test builds a `WizardRun` from scripted keystrokes, adjusts its
 * environment or detected web server, and then calls `run()`, which drives the coroutine on a
 * local `io_context` until it finishes. Callbacks in the environment write into the fixture, so
 * the assertions read the recorded systemctl calls and answers from there. Screens and questions
 * are captured separately, in `screen` and `session`. The fixture changes process-wide state,
 * `HOME` and the non-FIPS switch, so two of them must not be alive at once.
 */
#include "acme/setup/setup_wizard.hpp"

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "acme/setup/testing/pty_session.hpp"
#include "base/file.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/algo/key_pair.hpp"

namespace drelm::acme::setup {
namespace {

namespace asio = boost::asio;

// Terminal escape sequences for the cursor keys, as a menu receives them; Enter then takes the
// highlighted entry.
constexpr const char* kDown = "\x1b[B";
constexpr const char* kUp = "\x1b[A";

// The interview on a pseudo-terminal into which `keys` were typed, with stand-ins for the
// machine: what it printed, the systemctl calls and the record handed to the setup steps.
struct WizardRun {
    // Declared first and so destroyed last: the scratch tree outlives the session and the
    // environment whose paths point into it.
    base::testing::ScratchDir dir;
    testing::Session session;
    testing::Questions screen;
    // Its callbacks capture `this`, and the copy given to the interview still points back here, so
    // a `WizardRun` must stay where it was built.
    WizardEnvironment environment;
    std::vector<std::vector<std::string>> systemctl_calls;
    // Stays empty unless the interview reaches the setup steps. A cancelled run also returns
    // success, so this is what tells the two apart.
    std::optional<WizardAnswers> handed_over;
    std::optional<bool> handed_assume_yes;
    // Read when the interview asks for it, not at construction, so a test may set it any time
    // before `run()`.
    WebServerKind detected = WebServerKind::None;
    std::string old_home;

    // The keys end with the end-of-file character, so that a question the script did not expect
    // fails the run instead of waiting.
    explicit WizardRun(std::string keys) : session(keys + "\x04") {
        // The old value is copied before `setenv`, which may invalidate the pointer `getenv`
        // returned. The new home lies in the scratch directory, so "~/ca" resolves there and not
        // in the real home of whoever runs the tests.
        if (const char* home = std::getenv("HOME")) old_home = home;
        ::setenv("HOME", (dir / "home").c_str(), 1);
        environment.prompter = session.prompter;
        environment.out = screen.stream();
        environment.version = "0.5.2";
        environment.crypto_backend = "OpenSSL 3.0.test";
        // The purge really deletes files, so both the installation and the unit directory must lie
        // inside the scratch directory.
        environment.system_install_path = dir / "opt" / "drelm-acme";
        environment.unit_directory = dir / "units";
        environment.detect_web_servers = [this] { return detected; };
        environment.test_winrm = test_winrm_connection;  // over HTTP it fails before any child starts
        environment.run_systemctl = [this](std::vector<std::string> arguments) { systemctl_calls.push_back(arguments); };
        // A coroutine lambda reaches its captures through the closure object, which must therefore
        // still exist when the awaitable runs, not just when it is created. The `std::function`
        // holding it provides that.
        environment.run_setup_steps = [this](WizardAnswers answers, bool assume_yes) -> asio::awaitable<WizardResult> {
            handed_over = std::move(answers);
            handed_assume_yes = assume_yes;
            co_return WizardResult{};
        };
    }
    ~WizardRun() {
        ::setenv("HOME", old_home.c_str(), 1);
        // Choosing FIPS off in the interview sets this process-wide flag; without the reset it
        // would leak into later tests.
        core::algo::ALLOW_NON_FIPS_ALGORITHMS = false;
    }

    WizardResult run() {
        asio::io_context io;
        // The interview gets a copy of the environment, so changes must be made before this call.
        auto done = asio::co_spawn(io, run_setup_wizard(environment), asio::use_future);
        io.run();
        // `io.run()` returns once the coroutine has finished, so the future is ready here. Calling
        // `get()` before `run()` would block forever, as this thread is the one that does the
        // work. An exception from the interview is rethrown here.
        return done.get();
    }
};

TEST(SetupWizard, FipsOffHybridThreeTierAsAnOperatorAnswersIt) {
    // The keys must match the questions one for one; a question added to or removed from the
    // interview shifts the answers after it. A bare newline accepts the proposed value.
    const std::string keys = std::string("y\n") +  // continue without root
                             "\n" +                // welcome
                             "  I accept  \n" +    // terms
                             "\n" +                // deployment: the preselected three tiers
                             "\n" +                // architecture
                             kDown + "\n" +        // FIPS off
                             kUp + "\n" +          // the last algorithm, by wrapping round
                             "example.com\nExample Org\n\n\n" +  // subject, confirmed
                             "\n\n" +              // both CA names as proposed
                             "https://ca.example.com:8443/acme\n\n\n~/ca\n" +
                             "\nn\n" +             // trust store yes, admin UI no
                             "y\n" +               // reverse proxy for the detected nginx
                             "\n";                 // proceed
    WizardRun wizard(keys);
    wizard.detected = WebServerKind::Nginx;
    const WizardResult result = wizard.run();
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(wizard.handed_over) << wizard.screen.text();
    const WizardAnswers& a = *wizard.handed_over;
    EXPECT_EQ(a.deployment, DeploymentType::Standalone3Tier);
    EXPECT_FALSE(a.fips_mode);
    EXPECT_EQ(a.algorithm, CaAlgorithm::MlDsa65EcdsaP256);
    EXPECT_TRUE(core::algo::ALLOW_NON_FIPS_ALGORITHMS.load());
    EXPECT_EQ(a.organization, "Example Org");
    EXPECT_EQ(a.domain_components, (std::vector<std::string>{"example", "com"}));
    EXPECT_TRUE(a.organizational_units.empty());
    EXPECT_EQ(a.root_ca_name, "Example Org Root CA");
    EXPECT_EQ(a.issuing_ca_name, "Example Org Issuing CA");
    EXPECT_EQ(a.external_hostname, "ca.example.com");
    EXPECT_EQ(a.acme_port, 6446);
    EXPECT_EQ(a.bind_address, "0.0.0.0");
    EXPECT_EQ(a.install_path, (wizard.dir / "home").string() + "/ca");
    EXPECT_TRUE(a.trust_ca);
    EXPECT_FALSE(a.admin_ui);
    // The port keeps its default even though the admin UI was declined.
    EXPECT_EQ(a.admin_ui_port, 6447);
    EXPECT_EQ(a.web_server, WebServerKind::Nginx);
    EXPECT_TRUE(a.configure_proxy);
    EXPECT_FALSE(a.pfx_path || a.pfx_password || a.csr_path || a.windows_ca);
    // An empty optional does not equal `false`, so this also proves that the flag was passed on.
    EXPECT_EQ(wizard.handed_assume_yes, false);

    const std::string shown = wizard.screen.text();
    EXPECT_NE(shown.find("  \x1b[33m⚠\x1b[0m Stripped path from hostname: ca.example.com:8443/acme → ca.example.com:8443\n"), std::string::npos);
    EXPECT_NE(shown.find("[7] \x1b[33mExternal URL:\x1b[0m https://ca.example.com:6446\n"), std::string::npos);
    EXPECT_NE(shown.find("[P] \x1b[33mProxy:\x1b[0m \x1b[32mYes\x1b[0m (Nginx)\n"), std::string::npos);
    EXPECT_NE(shown.find("This binary uses \x1b[32mOpenSSL 3.0.test\x1b[0m\n"), std::string::npos);
    EXPECT_EQ(shown.find("NIST Certificate"), std::string::npos);
    EXPECT_EQ(shown.find("FIPS-certified"), std::string::npos);
    EXPECT_TRUE(shown.ends_with("\n\x1b[1;36mSETTING UP...\x1b[0m\n\x1b[36m════════════\x1b[0m\n\n")) << shown;
}

TEST(SetupWizard, WindowsProxyOverHttpFailsTheTestAndCanBeCancelled) {
    // Running as root drops the question about continuing without it, so no "y" comes first. The
    // terms are accepted here in capitals and in the other script with surrounding spaces.
    const std::string keys = std::string("\n\nI ACCEPT\n") + kDown + "\n" + kDown + "\n" +  // proxy mode
                             "\n" +                                     // architecture
                             "\nExample\n\ny\n" +                       // subject
                             "\n\nn\nCORP\\svc\n" "pw\n" "CORP-CA\n\n" +  // host, port 5986, HTTP
                             "\n";                                      // do not continue
    WizardRun wizard(keys);
    wizard.environment.running_as_root = true;
    const WizardResult result = wizard.run();
    ASSERT_TRUE(result.has_value()) << result.error();
    // Cancelling counts as success, so the result alone would not show that the setup steps were
    // skipped.
    EXPECT_FALSE(wizard.handed_over);
    const std::string shown = wizard.screen.text();
    EXPECT_NE(shown.find("  \x1b[31m✗\x1b[0m Failed to create WinRM client: HTTPS required (HTTP only allowed in "
                         "test mode)\n\n"),
              std::string::npos)
        << shown;
    EXPECT_TRUE(shown.ends_with("\x1b[33m  Setup cancelled.\x1b[0m\n"));
    // The FIPS and algorithm screens are not shown for the proxy mode.
    EXPECT_EQ(shown.find("FIPS 140-3 MODE"), std::string::npos);
    const std::string asked = wizard.session.questions.text();
    // The two prompts are adjacent because the Enter that accepted 5986 is not part of the
    // captured question text.
    EXPECT_NE(asked.find("WinRM port [5986]: Use HTTPS for WinRM? [Y/n] "), std::string::npos);
    EXPECT_NE(asked.find("Password: \n"), std::string::npos);
    // The password must not be echoed. The search works because no prompt in this run contains
    // "pw" itself.
    EXPECT_EQ(asked.find("pw"), std::string::npos);
}

TEST(SetupWizard, AnExistingInstallationIsKeptOnCancelAndPurgedWithYes) {
    for (const bool assume_yes : {false, true}) {
        SCOPED_TRACE(assume_yes);
        // Cancel is preselected; with --yes the purge is automatic and the interview goes on
        // until the input ends.
        WizardRun wizard(assume_yes ? "" : "\n");
        wizard.environment.running_as_root = true;
        wizard.environment.assume_yes = assume_yes;
        const auto installed = wizard.environment.system_install_path;
        // An empty `ca` directory is enough for the installation to be recognised, and it yields
        // the single "CA files" entry checked below.
        std::filesystem::create_directories(installed / "ca");
        std::filesystem::create_directories(wizard.environment.unit_directory);
        // Two units belong to the installation; `other.service` is there to show that the purge
        // leaves foreign units alone.
        for (const char* unit : {"drelm-acme.service", "drelm-acme-crl.timer", "other.service"})
            ASSERT_TRUE(base::write_file_atomically(wizard.environment.unit_directory / unit,
                                                    base::as_bytes(std::string_view("[Unit]\n"))));
        // With --yes the first question after the purge is the deployment menu: the input ends there.
        std::thread typist([&wizard, assume_yes] {
            // In canonical mode the terminal driver takes \x04 as end of file instead of passing
            // it on as a character. Waiting until the menu has switched `ICANON` off lets this one
            // arrive as a key.
            if (assume_yes && wizard.session.terminal.wait_for_mode_without(ICANON)) wizard.session.terminal.type("\x04");
        });
        const WizardResult result = wizard.run();
        // The thread uses `wizard`, and destroying an unjoined thread ends the process, so the
        // join comes before any `ASSERT` that could leave the function.
        typist.join();
        const std::string shown = wizard.screen.text();
        EXPECT_NE(shown.find("  Found at: " + installed.string() + "\n    \x1b[2m•\x1b[0m CA files\n\n"),
                  std::string::npos);
        if (!assume_yes) {
            ASSERT_TRUE(result.has_value());
            EXPECT_TRUE(std::filesystem::exists(installed / "ca"));
            EXPECT_TRUE(wizard.systemctl_calls.empty());
            EXPECT_TRUE(shown.ends_with("\x1b[33m  Installation cancelled.\x1b[0m\n"
                                        "  Use --uninstall to remove the existing installation first.\n"));
            continue;
        }
        ASSERT_FALSE(result.has_value());
        // The error comes from the deployment menu, after the purge has finished; the deletions
        // checked next are not undone by it.
        EXPECT_EQ(result.error(), "Prompt failed: Quit not allowed in this case");
        EXPECT_FALSE(std::filesystem::exists(installed));
        EXPECT_FALSE(std::filesystem::exists(wizard.environment.unit_directory / "drelm-acme.service"));
        EXPECT_TRUE(std::filesystem::exists(wizard.environment.unit_directory / "other.service"));
        // The order matters: both units are stopped, then both disabled, and systemd is reloaded
        // once at the end. `other.service` appears in no call.
        EXPECT_EQ(wizard.systemctl_calls,
                  (std::vector<std::vector<std::string>>{{"stop", "drelm-acme.service"},
                                                         {"stop", "drelm-acme-crl.timer"},
                                                         {"disable", "drelm-acme.service"},
                                                         {"disable", "drelm-acme-crl.timer"},
                                                         {"daemon-reload"}}));
        EXPECT_NE(shown.find("  \x1b[32m✔\x1b[0m Auto-selecting: Purge and reinstall\n"), std::string::npos);
        EXPECT_NE(shown.find("  \x1b[32m✓\x1b[0m Existing installation purged\n"), std::string::npos);
        EXPECT_NE(shown.find("Auto-accepting: Terms of service (--yes flag)"), std::string::npos);
    }
}

}  // namespace
}  // namespace drelm::acme::setup
