/*
 * Runs the complete setup against a scratch directory and checks what it leaves behind: files,
 * modes, certificates, lockbox entries, screen output and programs started. Each test builds a
 * StepsRun, adjusts its answers or environment, calls `run` and then reads the results through
 * small helpers. The certificates are judged by the openssl program, so it must be installed, and
 * the checks do not rest on the project's own certificate code alone. Secrets and ordinary output
 * are collected separately, which lets the tests prove that a password reached one and not the
 * other.
 */
#include "acme/setup/setup_steps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/setup/child_process.hpp"
#include "acme/setup/testing/pty_session.hpp"
#include "base/file.hpp"
#include "base/testing/scratch_dir.hpp"
#include "common/lockbox.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;

// Thirteen characters, above the minimum of eight. The space in it also checks that the
// environment file carries the passphrase unchanged.
constexpr std::string_view kPassphrase = "correct horse";

std::string read_text(const fs::path& path) {
    auto text = base::read_file(path);
    // An unreadable file gives a marker with its path instead of an error, so a failed comparison
    // names the file that was missing.
    return text ? *text : std::string("<unreadable " + path.string() + ">");
}

// The marker for an unreadable file is not JSON, so a missing file makes the parser throw and the
// test fail.
nlohmann::json read_json(const fs::path& path) { return nlohmann::json::parse(read_text(path)); }

unsigned mode_of(const fs::path& path) {
    struct stat status {};
    // A file that cannot be examined gives 0, which matches none of the modes the tests expect.
    // The mask keeps the set-id and sticky bits, so an unexpected one of those is noticed too.
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// What openssl prints on standard output for `arguments`.
std::string openssl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "openssl");
    // A program that did not start gives a marker text, which then fails the caller's comparison
    // and says why.
    return run_capturing_output(arguments).value_or("<openssl did not start>");
}

// One run of the steps on a pseudo-terminal into which `keys` were typed (then end of input, so
// an unexpected question fails the run instead of waiting), as a user other than root, with
// stand-ins for the secrets' terminal, the programs run and the PKCS#12 reader.
struct StepsRun {
    // The directory is declared first and therefore destroyed last, after the members that may
    // still refer to something in it.
    base::testing::ScratchDir dir;
    testing::Session session;
    testing::Questions screen;
    testing::Questions errors;
    SetupStepsEnvironment environment;
    WizardAnswers answers;
    std::string secrets;
    std::vector<std::vector<std::string>> programs;
    // Gives a raw wait status, not an exit code: 0 is a clean exit, while exit code 1 is written
    // as 1 << 8.
    std::function<int(const std::vector<std::string>&)> program_status = [](const std::vector<std::string>&) { return 0; };
    std::optional<PfxCa> pfx;

    // The appended control-D is the terminal's end-of-input character; it comes after the keys the
    // test meant to type.
    explicit StepsRun(const std::string& keys) : session(keys + "\x04") {
        environment.prompter = session.prompter;
        environment.out = screen.stream();
        environment.err = errors.stream();
        environment.input_is_terminal = true;
        environment.running_as_root = false;
        // A two-line script stands for the program. The tests later compare the installed copy
        // with this exact text.
        const fs::path executable = dir.path() / "drelm-acme-build";
        (void)base::write_file_atomically(executable, base::as_bytes(std::string_view("#!/bin/sh\nexit 0\n")));
        environment.running_executable = executable;
        environment.unit_directory = dir.path() / "units";
        fs::create_directories(environment.unit_directory);
        environment.show_secret = [this](std::string_view text) -> base::Result<void, std::string> {
            secrets += text;
            return {};
        };
        environment.run_program = [this](const std::vector<std::string>& argv) -> base::Result<int, std::string> {
            // The call is recorded before its status is decided, so programs that are made to fail
            // appear in the list as well.
            programs.push_back(argv);
            return program_status(argv);
        };
        environment.read_pfx = [this](std::span<const std::uint8_t>, std::string_view password)
            -> base::Result<PfxCa, std::string> {
            // Only the password is looked at, not the bytes of the file. A test that gives the
            // right password must have filled `pfx` first.
            if (password != "pfx-pass") return base::Err(std::string("Failed to parse PKCS#12: mac verify failure"));
            // The private key is cloned so that `pfx` keeps its own copy after the steps have
            // taken theirs.
            PfxCa copy{pfx->certificate_der, pfx->private_key_der.clone(), pfx->algorithm, pfx->parents_der};
            return copy;
        };

        answers.organization = "Example Org";
        answers.root_ca_name = "Example Root CA";
        answers.issuing_ca_name = "Example Issuing CA";
        // Neither "opt" nor the directory below it exists yet, so the run has to create the
        // missing parents itself.
        answers.install_path = (dir.path() / "opt" / "drelm-acme").string();
        answers.external_hostname = "ca.example.test";
        answers.organizational_units = {"PKI"};
        answers.domain_components = {"example", "test"};
        answers.trust_ca = false;
        answers.admin_ui = true;
        answers.configure_proxy = false;
        answers.fips_mode = true;
        answers.algorithm = CaAlgorithm::EcdsaP256;
    }

    fs::path state() const { return answers.install_path; }

    // Calls the synchronous overload with the prepared environment, so the real terminal and
    // systemctl are not involved.
    WizardResult run(bool assume_yes) { return run_setup_steps(answers, assume_yes, environment); }

    std::string shown() { return screen.text(); }
};

void expect_markers_in_order(const std::string& shown, int last) {
    std::size_t at = 0;
    for (int step = 1; step <= last; ++step) {
        // Each search starts where the previous marker was found, which is what proves the order.
        // The opening bracket keeps "[1/12]" from matching inside "[11/12]".
        const std::size_t found = shown.find(fmt::format("[{}/12]", step), at);
        ASSERT_NE(found, std::string::npos) << "marker " << step << " missing or out of order in\n" << shown;
        at = found;
    }
    // The step after the last one must not have begun: with `last` = 3 this looks for "[4/12]".
    // For a complete run it looks for "[13/12]", which no step prints.
    EXPECT_EQ(shown.find(fmt::format("[{}/12]", last + 1)), std::string::npos) << shown;
}

// The value after "<name>=" in the environment file.
std::string env_value(const std::string& env, std::string_view name) {
    // For "DRELM_ADMIN_USER=admin" at the start of the text, `at` is 0, `begin` is 17 and the
    // newline at 22 gives five characters. A last line without a newline is read to its end.
    const std::size_t at = env.find(std::string(name) + "=");
    if (at == std::string::npos) return {};
    const std::size_t begin = at + name.size() + 1;
    return env.substr(begin, env.find('\n', begin) - begin);
}

// Covers the two hierarchies the installer creates itself, one with typed answers and one with
// automatic acceptance, and follows them from the CA files to the service units. The cases differ
// in which tier signs, so the expected tier file and chain differ too.
TEST(SetupSteps, StandaloneHierarchiesRunAllTwelveStepsWithoutRoot) {
    struct Case {
        DeploymentType deployment;
        bool assume_yes;
        std::string keys;
        const char* tier_file;
        std::uint64_t serial_counter;
    };
    // The passphrase is typed twice because creating the lockbox asks for it and then for a
    // repetition. Automatic acceptance does not answer this question, so both cases need it.
    const std::string typed = std::string(kPassphrase) + "\n" + std::string(kPassphrase) + "\n";
    const Case cases[] = {
        // The acknowledgement of the saved secrets is answered with its default (no).
        {DeploymentType::Standalone2Tier, false, typed + "\n", "config.json", 2},
        {DeploymentType::Standalone3Tier, true, typed, "issuing-config.json", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tier_file);
        // A new StepsRun for each case gives it an empty directory, so the second hierarchy does
        // not meet the CA of the first.
        StepsRun run(c.keys);
        run.answers.deployment = c.deployment;
        const WizardResult result = run.run(c.assume_yes);
        const std::string shown = run.shown();
        ASSERT_TRUE(result.has_value()) << result.error() << "\n" << shown;
        expect_markers_in_order(shown, 12);
        const fs::path s = run.state();
        const fs::path ca = s / "ca";

        // The CA tiers and the serial counter the server goes on from.
        const nlohmann::json tier = read_json(ca / c.tier_file);
        // The counter is read from the tier that signed the server certificate: the root's
        // config.json with two tiers, issuing-config.json with three.
        EXPECT_EQ(tier["serial_counter"], c.serial_counter);
        EXPECT_EQ(tier["algorithm"], "ecdsa-p256");
        const std::string root_text = openssl({"x509", "-in", (ca / "root.crt").string(), "-noout", "-text"});
        if (c.deployment == DeploymentType::Standalone3Tier) {
            // The three-tier root may have one CA below it, hence path length 1. The two-tier root
            // signs end certificates directly and gets 0.
            EXPECT_EQ(read_json(ca / "root-config.json")["path_length_constraint"], 1);
            EXPECT_EQ(tier["parent"], "root");
            EXPECT_NE(root_text.find("CA:TRUE, pathlen:1"), std::string::npos) << root_text;
            EXPECT_EQ(read_text(ca / "chain.crt"), read_text(ca / "issuing.crt") + "\n" + read_text(ca / "root.crt"));
            // chain.crt is issuing then root, so the server's chain file comes out as server,
            // issuing, root, with one newline inserted before each added part.
            EXPECT_EQ(read_text(s / "tls/server-chain.crt"), read_text(s / "tls/server.crt") + "\n" + read_text(ca / "chain.crt"));
            // The root is the only trust anchor here and the issuing certificate is passed as
            // untrusted, so openssl has to build the path through it.
            EXPECT_EQ(openssl({"verify", "-CAfile", (ca / "root.crt").string(), "-untrusted", (ca / "issuing.crt").string(),
                               (s / "tls/server.crt").string()}),
                      (s / "tls/server.crt").string() + ": OK\n");
        } else {
            EXPECT_EQ(tier["type"], "root");
            EXPECT_NE(root_text.find("CA:TRUE, pathlen:0"), std::string::npos) << root_text;
            // This absence matters beyond the CA directory: step 5 takes a present issuing.crt as
            // the sign to sign with the issuing key instead of the root key.
            EXPECT_FALSE(fs::exists(ca / "issuing.crt"));
            EXPECT_EQ(read_text(s / "tls/server-chain.crt"), read_text(s / "tls/server.crt") + "\n" + read_text(ca / "root.crt"));
            EXPECT_EQ(openssl({"verify", "-CAfile", (ca / "root.crt").string(), (s / "tls/server.crt").string()}),
                      (s / "tls/server.crt").string() + ": OK\n");
        }
        // The components must appear in this order, with the domain components first. The spacing
        // around "=" comes from the openssl program, not from the setup.
        EXPECT_NE(root_text.find("Subject: DC = example, DC = test, O = Example Org, OU = PKI, CN = Example Root CA"),
                  std::string::npos)
            << root_text;
        const std::string tls_text = openssl({"x509", "-in", (s / "tls/server.crt").string(), "-noout", "-text"});
        EXPECT_NE(tls_text.find("DNS:ca.example.test"), std::string::npos) << tls_text;

        // Files, modes and the units left for a later installation as root.
        EXPECT_EQ(read_json(s / "acme-config.json")["external_url"], "https://ca.example.test:6446");
        EXPECT_NE(read_text(s / "domain-policy.toml").find("example.test"), std::string::npos);
        EXPECT_EQ(read_text(s / "bin/drelm-acme"), "#!/bin/sh\nexit 0\n");
        EXPECT_EQ(mode_of(s / "bin/drelm-acme"), 0755u);
        EXPECT_EQ(mode_of(s / "drelm-acme.env"), 0600u);
        EXPECT_EQ(mode_of(s / "admin/superadmin.pfx"), 0600u);
        EXPECT_EQ(mode_of(s / "keystore.db"), 0600u);
        for (const char* directory : {"ca", "tls", "admin"}) EXPECT_EQ(mode_of(s / directory), 0700u) << directory;
        EXPECT_EQ(read_json(s / "admin/superadmin.json")["type"], "superadmin");
        EXPECT_TRUE(fs::exists(s / "CA_LOCKED"));
        const std::string unit = read_text(s / "drelm-acme.service");
        // The newline directly after "admin" is part of the match: it shows that no further
        // argument, such as the password, follows the user name on the command line.
        EXPECT_NE(unit.find("ExecStart=" + s.string() + "/bin/drelm-acme -s " + s.string() +
                            " --port 6446 --host 0.0.0.0 --external-url https://ca.example.test:6446 --admin-user admin\n"),
                  std::string::npos)
            << unit;
        EXPECT_NE(read_text(s / "drelm-acme-crl.service").find("EnvironmentFile=-" + s.string() + "/drelm-acme.env\n"),
                  std::string::npos);
        EXPECT_NE(read_text(s / "drelm-acme-crl.timer").find("OnUnitActiveSec=6h"), std::string::npos);
        EXPECT_FALSE(fs::exists(s / "drelm-acme-renew.service"));
        // Without root the unit files stay in the state directory: the system's unit directory
        // remains empty and no systemctl call is made.
        EXPECT_TRUE(fs::is_empty(run.environment.unit_directory));
        EXPECT_TRUE(run.programs.empty());

        // The secrets reach the secrets' terminal only; the environment file holds what was shown.
        const std::string env = read_text(s / "drelm-acme.env");
        EXPECT_EQ(env_value(env, "DRELM_LOCKBOX_PASSPHRASE"), "correct horse");
        EXPECT_EQ(env_value(env, "DRELM_ADMIN_USER"), "admin");
        // The password is random, so the test takes it from the environment file and then looks
        // for that value in the two outputs.
        const std::string password = env_value(env, "DRELM_ADMIN_PASSWORD");
        EXPECT_EQ(password.size(), 20u);
        EXPECT_NE(run.secrets.find(password), std::string::npos);
        EXPECT_NE(run.secrets.find("PFX Password:"), std::string::npos);
        // The ordinary output can end up in a log, so neither the password, the box that holds the
        // PFX password nor the passphrase may occur in it.
        EXPECT_EQ(shown.find(password), std::string::npos);
        EXPECT_EQ(shown.find("PFX Password:"), std::string::npos);
        EXPECT_EQ(shown.find(kPassphrase), std::string::npos);
        if (c.assume_yes) {
            EXPECT_NE(shown.find("Auto-accepting: password saved acknowledgment"), std::string::npos);
        }
        EXPECT_NE(shown.find("To start manually:"), std::string::npos);
        EXPECT_NE(shown.find("CA locked down (CA_LOCKED created -- drelm-shell modifications blocked)"), std::string::npos);
    }
}

// Checks the branch taken as root, where units go to the unit directory and systemctl is called.
// One unit is made to fail in order to show that success lines depend on the exit status and that
// later calls are still made.
TEST(SetupSteps, AsRootTheUnitsAreEnabledAndSuccessIsClaimedOnlyAfterExitZero) {
    const std::string typed = std::string(kPassphrase) + "\n" + std::string(kPassphrase) + "\n";
    StepsRun run(typed);
    run.environment.running_as_root = true;
    run.answers.deployment = DeploymentType::Standalone2Tier;
    run.answers.trust_ca = true;  // no trust store on the stand-in machine: a warning only
    run.program_status = [](const std::vector<std::string>& argv) {
        // The timer's name is the last argument of its enable and start calls, so exactly those
        // two fail. The final status call ends in "-l" and succeeds.
        return argv.back() == "drelm-acme-crl.timer" ? (1 << 8) : 0;  // exit status 1
    };
    const WizardResult result = run.run(true);
    const std::string shown = run.shown();
    // The failed systemctl calls appear as messages and do not turn the whole run into an error.
    ASSERT_TRUE(result.has_value()) << result.error() << "\n" << shown;
    const fs::path units = run.environment.unit_directory;
    for (const char* name : {"drelm-acme.service", "drelm-acme-crl.service", "drelm-acme-crl.timer"}) {
        EXPECT_TRUE(fs::exists(units / name)) << name;
        EXPECT_NE(shown.find("Created " + (units / name).string()), std::string::npos) << name;
    }
    // The colour reset after the tick is included in the match, which ties the text to a success
    // line and not to some other mention of the unit.
    EXPECT_NE(shown.find("✓\x1b[0m Enabled drelm-acme.service\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Enabled drelm-acme-crl.timer"), std::string::npos) << shown;
    EXPECT_NE(shown.find("systemctl enable drelm-acme-crl.timer failed with exit status 1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Could not install CA trust: Could not find system CA trust store"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Auto-accepting: Start the service now"), std::string::npos);
    EXPECT_NE(shown.find("systemctl start drelm-acme-crl.timer failed with exit status 1"), std::string::npos) << shown;
    // The main service did start, but the timer did not, and that is enough to withhold the
    // overall success message.
    EXPECT_EQ(shown.find("Service started!"), std::string::npos) << shown;
    // The whole list is compared, so order and number count: the reload precedes enabling, both
    // enables precede the starts, and the status query comes last.
    const std::vector<std::vector<std::string>> expected = {
        {"systemctl", "daemon-reload"},
        {"systemctl", "enable", "drelm-acme.service"},
        {"systemctl", "enable", "drelm-acme-crl.timer"},
        {"systemctl", "start", "drelm-acme.service"},
        {"systemctl", "start", "drelm-acme-crl.timer"},
        {"systemctl", "status", "drelm-acme.service", "--no-pager", "-l"},
    };
    EXPECT_EQ(run.programs, expected);
}

// In this mode the run ends successfully after step 3 with a signing request for the Windows CA.
// The test checks the request, the instructions on screen and that nothing of the later steps
// exists.
TEST(SetupSteps, WindowsSubordinateStopsAfterTheRequest) {
    const std::string typed = std::string(kPassphrase) + "\n" + std::string(kPassphrase) + "\n";
    StepsRun run(typed);
    run.answers.deployment = DeploymentType::WindowsSubCa;
    const WizardResult result = run.run(true);
    const std::string shown = run.shown();
    ASSERT_TRUE(result.has_value()) << result.error() << "\n" << shown;
    expect_markers_in_order(shown, 3);
    const fs::path s = run.state();
    const fs::path csr = s / "ca/drelm-acme.csr";
    const nlohmann::json config = read_json(s / "ca/config.json");
    EXPECT_EQ(config["type"], "pending_subordinate");
    EXPECT_EQ(config["csr_path"], csr.string());
    EXPECT_EQ(config["external_url"], "https://ca.example.test:6446");
    const std::string verified = openssl({"req", "-in", csr.string(), "-noout", "-verify", "-subject"});
    // The request carries the issuing CA's name, since the certificate asked for is that of the
    // subordinate.
    EXPECT_NE(verified.find("CN = Example Issuing CA"), std::string::npos) << verified;
    EXPECT_NE(shown.find("     certreq -submit -attrib \"CertificateTemplate:SubCA\" " + csr.string() + "\n"),
              std::string::npos);
    EXPECT_NE(shown.find("     ./drelm-acme --state-dir " + s.string() + " --port 6446\n"), std::string::npos);
    for (const char* absent : {"acme-config.json", "drelm-acme.env", "drelm-acme.service", "tls"})
        EXPECT_FALSE(fs::exists(s / absent)) << absent;
    // Opening the lockbox again with the typed passphrase shows that it was created with that
    // passphrase and can be used once the run has ended.
    auto lockbox = common::Lockbox::open(s / "keystore.db", kPassphrase);
    ASSERT_TRUE(lockbox.has_value());
    // A query that fails counts as "not there", so an error cannot pass for a stored key.
    EXPECT_TRUE(lockbox->contains(common::kLockboxPendingSubordinateKey).value_or(false));
}

// There is no local CA in this mode, yet all twelve steps must run. An IP address serves as host
// name, so the test also covers the address branch of the certificate's names.
TEST(SetupSteps, WindowsProxyGetsASelfSignedServerCertificateAndNoSuperAdmin) {
    const std::string typed = std::string(kPassphrase) + "\n" + std::string(kPassphrase) + "\n";
    StepsRun run(typed);
    run.answers.deployment = DeploymentType::WindowsProxy;
    run.answers.external_hostname = "192.0.2.10";
    // The interview takes a bare IPv6 listen address; start-up reads it in brackets.
    run.answers.bind_address = "::";
    run.answers.trust_ca = true;
    WindowsBridgeSettings windows;
    windows.hostname = "ca01.corp.example";
    windows.username = "svc-acme";
    windows.password = "WinRM-secret";
    windows.ca_name = "Corp Issuing";
    run.answers.windows_ca = windows;
    const WizardResult result = run.run(true);
    const std::string shown = run.shown();
    ASSERT_TRUE(result.has_value()) << result.error() << "\n" << shown;
    expect_markers_in_order(shown, 12);
    const fs::path s = run.state();
    EXPECT_EQ(read_text(s / "tls/server-chain.crt"), read_text(s / "tls/server.crt"));
    const std::string text = openssl({"x509", "-in", (s / "tls/server.crt").string(), "-noout", "-text"});
    EXPECT_NE(text.find("IP Address:192.0.2.10"), std::string::npos) << text;
    // An address must not appear as a DNS name as well, so no DNS entry at all is allowed in this
    // certificate.
    EXPECT_EQ(text.find("DNS:"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    EXPECT_EQ(text.find("CA:TRUE"), std::string::npos) << text;
    EXPECT_EQ(read_json(s / "ca/config.json")["type"], "windows_bridge");
    // The whole file is searched as text, so the password would be found under any key.
    EXPECT_EQ(read_text(s / "ca/config.json").find("WinRM-secret"), std::string::npos);
    EXPECT_EQ(read_json(s / "acme-config.json")["bind"], "[::]");
    EXPECT_NE(read_text(s / "drelm-acme.service").find(" --host [::] "), std::string::npos) << read_text(s / "drelm-acme.service");
    EXPECT_NE(shown.find("CA: ca01.corp.example\\Corp Issuing"), std::string::npos) << shown;
    // Missing CA files lead to warnings in step 5 and at the trust installation, although
    // `trust_ca` was switched on; neither ends the run.
    EXPECT_NE(shown.find("CA not available, skipping SuperAdmin cert"), std::string::npos);
    EXPECT_NE(shown.find("CA certificate not found, skipping trust installation"), std::string::npos);
    EXPECT_FALSE(fs::exists(s / "admin/superadmin.pfx"));
    // Skipping the SuperAdmin certificate must not skip the dashboard credentials, which the same
    // step produces.
    EXPECT_NE(run.secrets.find("ADMIN DASHBOARD CREDENTIALS"), std::string::npos);
}

// Imports a CA once as an issuing certificate with its parent and once as a lone root. The PKCS#12
// reader is replaced, so the test concerns the files written from its result.
TEST(SetupSteps, ImportedCaWritesItsChainAndItsRoot) {
    using core::algo::AlgorithmId;
    auto root = core::cert::init_root(core::cert::CaParams::root("Imported Root", AlgorithmId::EcdsaP256));
    ASSERT_TRUE(root.has_value());
    auto issuing = core::cert::init_intermediate(core::cert::CaParams::intermediate("Imported Issuing", AlgorithmId::EcdsaP256),
                                                 root->authority);
    ASSERT_TRUE(issuing.has_value());
    // The created CA holds its key as PEM while the reader's result wants DER, so the key is
    // parsed and exported again, anew for each case.
    const auto key_der = [](const core::cert::CaCreated& created) {
        return core::algo::KeyPair::from_pem(AlgorithmId::EcdsaP256, created.private_key_pem.view()).value()->private_key_der().value();
    };
    struct Case {
        const char* name;
        bool with_parent;
    };
    for (const Case c : {Case{"issuing CA with its root", true}, Case{"root alone", false}}) {
        SCOPED_TRACE(c.name);
        const std::string typed = std::string(kPassphrase) + "\n" + std::string(kPassphrase) + "\n";
        StepsRun run(typed);
        run.answers.deployment = DeploymentType::ImportPfx;
        run.answers.pfx_path = (run.dir.path() / "ca.pfx").string();
        run.answers.pfx_password = "pfx-pass";
        (void)base::write_file_atomically(*run.answers.pfx_path, base::as_bytes(std::string_view("not read by the stand-in")));
        const core::cert::CaCreated& imported = c.with_parent ? *issuing : *root;
        run.pfx = PfxCa{imported.certificate_der, key_der(imported), AlgorithmId::EcdsaP256, {}};
        // One parent, the root, makes the chain longer than the imported certificate alone. The
        // lone root leaves the list empty.
        if (c.with_parent) run.pfx->parents_der.push_back(root->certificate_der);
        const WizardResult result = run.run(true);
        const std::string shown = run.shown();
        ASSERT_TRUE(result.has_value()) << result.error() << "\n" << shown;
        const fs::path ca = run.state() / "ca";
        const nlohmann::json config = read_json(ca / "config.json");
        EXPECT_EQ(config["type"], "imported");
        // An imported CA records the algorithm's display name, unlike a created one, whose file
        // says "ecdsa-p256".
        EXPECT_EQ(config["algorithm"], "ECDSA P-256");
        EXPECT_EQ(config["chain_certs"], c.with_parent ? 1 : 0);
        EXPECT_EQ(config["serial_counter"], 2);
        // The imported certificate is stored as issuing.crt even when it is a root. Step 5
        // therefore signs with the issuing key in both cases.
        EXPECT_EQ(read_text(ca / "issuing.crt"), imported.authority.certificate_pem());
        // root.crt is the self-signed end of the chain, whichever certificate that is.
        EXPECT_EQ(read_text(ca / "root.der"), std::string(base::as_text(root->certificate_der)));
        EXPECT_EQ(fs::exists(ca / "chain-0.crt"), c.with_parent);
        const std::string chain = read_text(ca / "chain.crt");
        EXPECT_TRUE(chain.starts_with(imported.authority.certificate_pem()));
        EXPECT_EQ(openssl({"verify", "-CAfile", (ca / "root.crt").string(), "-untrusted", (ca / "chain.crt").string(),
                           (run.state() / "tls/server.crt").string()}),
                  (run.state() / "tls/server.crt").string() + ": OK\n");
        EXPECT_NE(shown.find("Detected algorithm: ECDSA P-256"), std::string::npos);
        // Comparing the two truth values checks both directions: the line is printed with a parent
        // and absent without one.
        EXPECT_EQ(shown.find("parent certificate(s) saved") != std::string::npos, c.with_parent);
        EXPECT_TRUE(fs::exists(run.state() / "admin/superadmin.pfx"));
    }
}

// Uses the real PKCS#12 reader on a file made by openssl, so it covers the reading that the
// previous test replaces.
TEST(SetupSteps, AnOpensslExportedPfxImportsWithItsParent) {
    const std::string typed = std::string(kPassphrase) + "\n" + std::string(kPassphrase) + "\n";
    StepsRun run(typed);
    run.environment.read_pfx = read_pfx_ca;
    const fs::path pki = run.dir.path() / "pki";
    fs::create_directories(pki);
    const auto at = [&pki](const char* name) { return (pki / name).string(); };
    (void)base::write_file_atomically(
        pki / "ext.cnf",
        base::as_bytes(std::string_view("basicConstraints=critical,CA:TRUE,pathlen:0\n"
                                        "keyUsage=critical,keyCertSign,cRLSign,digitalSignature\n")));
    // The root needs its CA extensions stated here, because the finished chain is later verified
    // by openssl, which checks them.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", at("root.key"),
             "-out", at("root.crt"), "-subj", "/CN=PFX Root", "-days", "30", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", at("issuing.key"),
             "-out", at("issuing.csr"), "-subj", "/CN=PFX Issuing"});
    // Signing a request with `x509 -req` does not take over extensions by default, so the CA
    // constraint and key usage come from ext.cnf. Without them the issuing certificate could not
    // validly sign the server's.
    openssl({"x509", "-req", "-in", at("issuing.csr"), "-CA", at("root.crt"), "-CAkey", at("root.key"), "-CAcreateserial",
             "-days", "30", "-extfile", at("ext.cnf"), "-out", at("issuing.crt")});
    // The key and the issuing certificate go in as a pair; `-certfile` adds the root, which the
    // import should find as the one parent.
    openssl({"pkcs12", "-export", "-inkey", at("issuing.key"), "-in", at("issuing.crt"), "-certfile", at("root.crt"),
             "-passout", "pass:pfx-pass", "-out", at("ca.pfx")});
    // The results of the openssl calls above are not looked at one by one. A failure in any of
    // them should show here, before the setup is blamed for it.
    ASSERT_TRUE(fs::exists(pki / "ca.pfx"));
    run.answers.deployment = DeploymentType::ImportPfx;
    run.answers.pfx_path = at("ca.pfx");
    run.answers.pfx_password = "pfx-pass";

    const WizardResult result = run.run(true);
    ASSERT_TRUE(result.has_value()) << result.error() << "\n" << run.shown();
    const fs::path ca = run.state() / "ca";
    EXPECT_EQ(read_json(ca / "config.json")["chain_certs"], 1);
    // Fingerprints compare the certificates themselves, so a difference in line breaks or
    // surrounding text does not matter.
    const auto fingerprint = [](const fs::path& path) {
        return openssl({"x509", "-in", path.string(), "-noout", "-fingerprint", "-sha256"});
    };
    EXPECT_EQ(fingerprint(ca / "root.crt"), fingerprint(pki / "root.crt"));
    EXPECT_EQ(fingerprint(ca / "issuing.crt"), fingerprint(pki / "issuing.crt"));
    const fs::path server = run.state() / "tls/server.crt";
    // The trust anchor is the original root, not the copy in the state directory, so the check
    // spans the whole way from the PFX to the server certificate.
    EXPECT_EQ(openssl({"verify", "-CAfile", at("root.crt"), "-untrusted", (ca / "chain.crt").string(), server.string()}),
              server.string() + ": OK\n");
}

// Each case breaks one condition of the import: no path, no password, an unreadable file and a
// wrong password. The lockbox already exists by then, but no CA key may be in it.
TEST(SetupSteps, ImportFailuresEndTheRunBeforeAnythingIsStored) {
    const std::string typed = std::string(kPassphrase) + "\n" + std::string(kPassphrase) + "\n";
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> password;
        const char* message;
    };
    const Case cases[] = {
        {std::nullopt, "pfx-pass", "PFX path not configured"},
        {"ca.pfx", std::nullopt, "PFX password not configured"},
        {"missing.pfx", "pfx-pass", "Failed to read PFX file: "},
        {"ca.pfx", "wrong", "Failed to parse PKCS#12: mac verify failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        StepsRun run(typed);
        run.answers.deployment = DeploymentType::ImportPfx;
        (void)base::write_file_atomically(run.dir.path() / "ca.pfx", base::as_bytes(std::string_view("x")));
        if (c.path) run.answers.pfx_path = (run.dir.path() / *c.path).string();
        run.answers.pfx_password = c.password;
        const WizardResult result = run.run(true);
        ASSERT_FALSE(result.has_value());
        // Only the beginning is compared, because the message for a missing file goes on with a
        // detail that depends on the machine.
        EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        auto lockbox = common::Lockbox::open(run.state() / "keystore.db", kPassphrase);
        ASSERT_TRUE(lockbox.has_value());
        // A query that fails counts as "present" here, the opposite default to a test that expects
        // a key, so that an error cannot pass for absence.
        EXPECT_FALSE(lockbox->contains(common::kLockboxIssuingCaKey).value_or(true));
    }
}

// Installs once and then runs again on the same directory with another deployment type. The second
// case removes config.json first, so the lockbox alone must be enough to recognise the existing
// CA.
TEST(SetupSteps, AnExistingCaIsNeverReplaced) {
    const std::string typed = std::string(kPassphrase) + "\n" + std::string(kPassphrase) + "\n";
    struct Case {
        const char* name;
        std::vector<const char*> removed;  // of the first installation, before the second run
    };
    const Case cases[] = {
        {"the CA files and the lockbox", {}},
        {"the lockbox alone", {"ca/config.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepsRun first(typed);
        first.answers.deployment = DeploymentType::Standalone2Tier;
        ASSERT_TRUE(first.run(true).has_value()) << first.shown();
        for (const char* removed : c.removed) fs::remove(first.state() / removed);
        const std::string root_before = read_text(first.state() / "ca/root.der");

        StepsRun second(typed);
        // Copying the answers takes over the install path, so the second run works in the first
        // one's directory. `first` must stay alive meanwhile, because it owns that directory.
        second.answers = first.answers;
        // A three-tier run would write issuing.crt, which the first installation does not have.
        // Its absence below shows that the refusal came before any CA file was written.
        second.answers.deployment = DeploymentType::Standalone3Tier;
        const WizardResult result = second.run(true);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "An existing CA was found in " + first.state().string() +
                                      ": purge it or choose another installation directory");
        EXPECT_EQ(read_text(first.state() / "ca/root.der"), root_before);
        EXPECT_FALSE(fs::exists(first.state() / "ca/issuing.crt"));
        expect_markers_in_order(second.shown(), 3);
    }
}

// All runs here use automatic acceptance, which shows that it does not replace typing the
// passphrase. The failing cases must end in step 2 without a lockbox file.
TEST(SetupSteps, ThePassphraseIsTypedAndLongEnough) {
    struct Case {
        std::string keys;
        bool input_is_terminal;
        const char* message;
    };
    // The first entry has seven characters, one too few. In the last, both entries have eight, so
    // only their difference is at fault; the question is put again and then meets the end of
    // input.
    const Case cases[] = {
        {"seven77\nseven77\n", true, "Passphrase must be at least 8 characters"},
        {"", false, "No TTY available. Lockbox creation requires interactive passphrase entry."},
        {"eight888\nother888\n", true, "Prompt failed: "},  // mismatch, then the end of input
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        StepsRun run(c.keys);
        run.environment.input_is_terminal = c.input_is_terminal;
        const WizardResult result = run.run(true);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        EXPECT_FALSE(fs::exists(run.state() / "keystore.db"));
        expect_markers_in_order(run.shown(), 2);
    }
    // Exactly eight bytes open the lockbox.
    StepsRun run("eight888\neight888\n");
    // This deployment ends after step 3, which is the shortest successful run that still creates a
    // lockbox.
    run.answers.deployment = DeploymentType::WindowsSubCa;
    ASSERT_TRUE(run.run(true).has_value()) << run.shown();
    EXPECT_TRUE(common::Lockbox::open(run.state() / "keystore.db", "eight888").has_value());
}

}  // namespace
}  // namespace drelm::acme::setup
