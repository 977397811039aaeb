/*
 * Plays whole visits to the configure menu by typing keys into a pseudo-terminal, then checks the
 * returned result, the screen text, the questions and the files left behind. MenuRun ties this
 * together: a test builds it with its keys, adjusts the installation, system or files, and only
 * then calls run, which drives the coroutine to its end. Each MenuRun has a scratch directory of
 * its own, so visits share no state. The certificate tests call the openssl program to judge the
 * written files independently.
 */
#include "acme/setup/configure_menu.hpp"

#include <utility>  // before any Asio header

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "acme/setup/testing/pty_session.hpp"
#include "base/file.hpp"
#include "base/testing/fake_programs.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::testing::run_command;
using base::testing::shell_quote;

// The escape sequences a terminal sends for the cursor keys. A selection starts at its first item,
// so n downs and Enter choose index n.
constexpr const char* kDown = "\x1b[B";
constexpr const char* kUp = "\x1b[A";

std::string downs(int times) {
    std::string keys;
    for (int i = 0; i < times; ++i) keys += kDown;
    return keys;
}

// Makes the parent directories too, so tests can name nested files directly. The function returns
// void because ASSERT_TRUE needs that; a failed assertion leaves this helper only, and the calling
// test goes on.
void write(const fs::path& path, std::string_view text, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(base::write_file_atomically(path, base::as_bytes(text), {.mode = mode}));
}

// Uses EXPECT_EQ because ASSERT_EQ cannot be used in a function that returns a value. If stat
// fails, the zeroed structure gives mode 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return info.st_mode & 07777;
}

// The menu on a pseudo-terminal into which `keys` were typed, for an installation in a scratch
// directory, with the machine's trust store and web servers inside it too. The end-of-file
// character after the keys fails a question the script did not expect.
struct MenuRun {
    // Declared first and so destroyed last: the directory outlasts the members that are set up
    // with paths inside it.
    base::testing::ScratchDir dir;
    testing::Session session;
    testing::Questions screen;
    InstallationInfo installation;
    ConfigureMenuSystem system;

    explicit MenuRun(std::string keys) : session(keys + "\x04") {
        installation.path = dir / "opt";
        fs::create_directories(installation.path);
        system.screen.out = screen.stream();
        // Reports success without showing anything, so no test depends on a real credentials
        // screen.
        system.screen.show_credentials = [](std::string_view) -> base::Result<void, std::string> { return base::Ok{}; };
        // One store family: its directory, its update command and the message for a failed update.
        // The program `true` succeeds without doing anything, and a test can swap it for `false`.
        system.trust_stores = {{dir / "anchors", {"true"}, "update failed"}};
        const fs::path etc = dir / "etc";
        // These paths are only named, not created. A test that wants a web server detected makes
        // the matching directory itself.
        system.web_servers.apache_dirs = {etc / "apache2"};
        system.web_servers.nginx_dirs = {etc / "nginx"};
        system.web_servers.nginx_sites_available = etc / "nginx/sites-available";
        system.web_servers.nginx_sites_enabled = etc / "nginx/sites-enabled";
        system.web_servers.apache_sites_available = etc / "apache2/sites-available";
        system.web_servers.apache_sites_enabled = etc / "apache2/sites-enabled";
    }
    fs::path at(std::string_view relative) const { return installation.path / relative; }

    // Runs the coroutine on a private io_context in the calling thread. io.run() returns once the
    // coroutine has finished, so the future is ready and get() does not wait; an exception thrown
    // in the menu would come out of it. The installation and system are passed as copies taken
    // now, so changes must be made before the call.
    WizardResult run() {
        asio::io_context io;
        auto done = asio::co_spawn(io, configure_menu(installation, session.prompter, system), asio::use_future);
        io.run();
        return done.get();
    }
};

// A bold cyan title over a cyan rule, with blank lines around them. It opens each visit.
const std::string kHeading =
    "\n\x1b[1;36mConfigure DRELM ACME\x1b[0m\n\x1b[36m════════════════════\x1b[0m\n\n";

TEST(ConfigureMenu, BackReturnsAtOnce) {
    MenuRun menu(std::string(kUp) + "\n");  // the last item, by wrapping round
    const WizardResult result = menu.run();
    ASSERT_TRUE(result) << result.error();
    // Compares the whole text: the items and the question go to the session's own stream, so the
    // heading is all the screen holds.
    EXPECT_EQ(menu.screen.text(), kHeading);
}

TEST(ConfigureMenu, WebUiInstallsTheSettingsAndUninstallsTheDirectory) {
    {
        MenuRun menu("\ny\n\nn\n");  // Web UI, install, default port, no mTLS
        ASSERT_TRUE(menu.run()) << menu.screen.text();
        const std::string shown = menu.screen.text();
        EXPECT_NE(shown.find("  Web UI is not installed\n\n  The DRELM Admin Web UI provides:\n"
                             "    - Certificate management interface\n    - CA status dashboard\n"
                             "    - Audit log viewer\n\n"),
                  std::string::npos)
            << shown;
        // The settings land beside the webui directory, not inside it, which is why the uninstall
        // below concerns another path.
        EXPECT_TRUE(fs::exists(menu.at("webui-config.json")));
        // Installing writes the settings only: the next visit is again the not-installed screen.
        EXPECT_FALSE(fs::exists(menu.at("webui")));
    }
    {
        // The directory alone makes it installed, without a settings file.
        MenuRun menu(std::string("\n") + kDown + "\ny\n");
        // Has to exist before run(), since the menu looks for the directory when the action
        // starts. The keys then choose Web UI, move down to Uninstall and confirm.
        write(menu.at("webui/index.html"), "<html></html>");
        ASSERT_TRUE(menu.run()) << menu.screen.text();
        const std::string shown = menu.screen.text();
        EXPECT_NE(shown.find("  \x1b[32m✓\x1b[0m Web UI is already installed\n\n"), std::string::npos) << shown;
        EXPECT_TRUE(shown.ends_with("  Removing Web UI...\n  \x1b[32m✓\x1b[0m Web UI removed\n")) << shown;
        EXPECT_FALSE(fs::exists(menu.at("webui")));
        // The capital N shows that removal is not the default, so the script has to type the y.
        EXPECT_NE(menu.session.questions.text().find("Remove Web UI? [y/N] "), std::string::npos);
    }
}

TEST(ConfigureMenu, RegenerateWritesASelfSignedServerCertificateAndA0600Key) {
    MenuRun menu(std::string(kDown) + "\n\n\n");  // TLS Settings, Regenerate, default host
    const WizardResult result = menu.run();
    ASSERT_TRUE(result) << result.error();
    const fs::path certificate = menu.at("tls/server-chain.crt");
    const fs::path key = menu.at("tls/server.key");
    const std::string shown = menu.screen.text();
    EXPECT_NE(shown.find("  \x1b[31m✗\x1b[0m TLS certificate not found\n\n"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("  Generating TLS certificate for localhost...\n"
                                "  \x1b[32m✓\x1b[0m TLS certificate regenerated\n    Cert: " + certificate.string() +
                                "\n    Key:  " + key.string() + "\n    SAN:  localhost\n    Validity: 365 days\n"))
        << shown;
    // The scratch directory had no key before, so this is the mode of a newly created file; the
    // next test covers an existing one.
    EXPECT_EQ(mode_of(key), 0600u);
    const std::string pem = base::read_file(certificate).value();
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\r\n")) << pem;
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\r\n"));

    const auto text = run_command("openssl x509 -noout -text -in " + shell_quote(certificate.string()));
    ASSERT_TRUE(text.ok()) << text.output;
    // Subject and issuer carry the same name, as they must in a self-signed certificate.
    EXPECT_NE(text.output.find("Subject: O = DRELM CA, CN = localhost\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Issuer: O = DRELM CA, CN = localhost\n"), std::string::npos);
    EXPECT_NE(text.output.find("DNS:localhost\n"), std::string::npos);
    EXPECT_NE(text.output.find("TLS Web Server Authentication\n"), std::string::npos);
    EXPECT_NE(text.output.find("ASN1 OID: prime256v1"), std::string::npos);
    // Searches again from one character past the first match, which would otherwise find itself;
    // no second hit means localhost is the only DNS name.
    EXPECT_EQ(text.output.find("DNS:", text.output.find("DNS:localhost") + 1), std::string::npos);
    // -checkend succeeds if the certificate is still valid after that many seconds. 364 days
    // (31449600 s) must pass and 366 days (31622400 s) must not, which brackets the 365 days with
    // a day of slack on either side for the time since signing.
    const auto days = run_command("openssl x509 -noout -checkend " + std::to_string(364 * 86400) + " -in " +
                                  shell_quote(certificate.string()) + " && ! openssl x509 -noout -checkend " +
                                  std::to_string(366 * 86400) + " -in " + shell_quote(certificate.string()));
    EXPECT_TRUE(days.ok()) << days.output;

    // A TLS client that trusts only this certificate completes a handshake with a server using
    // the pair, checking the host name.
    const int port = 20000 + ::getpid() % 20000;
    const std::string c = shell_quote(certificate.string());
    // The server starts in the background and may not be listening yet, so the client tries up to
    // 50 times, 0.1 s apart. ok starts at 1 and becomes 0 on the first handshake that verifies; it
    // is the exit status after the server is killed and the client's last output printed. Input
    // from /dev/null lets the client end after the handshake, and -verify_return_error turns a
    // verification failure into a failed attempt.
    const std::string script =
        "openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " + c + " -key " +
        shell_quote(key.string()) + " >/dev/null 2>&1 & pid=$!; ok=1; for i in $(seq 50); do "
        "if openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " + c +
        " -verify_hostname localhost -verify_return_error </dev/null >out.txt 2>&1; then ok=0; break; fi; "
        "sleep 0.1; done; kill $pid; cat out.txt; exit $ok";
    // The script writes out.txt to its working directory, so it runs inside the scratch directory.
    const auto handshake = run_command("cd " + shell_quote(menu.dir.path().string()) + " || exit 1; " + script);
    EXPECT_TRUE(handshake.ok()) << handshake.output;
    EXPECT_NE(handshake.output.find("Verify return code: 0 (ok)"), std::string::npos) << handshake.output;
}

TEST(ConfigureMenu, RegenerateNarrowsAnOlderWiderKeyFile) {
    MenuRun menu(std::string(kDown) + "\n\nca.example.test\n");
    // The old key is readable by everyone on purpose: the new one must not inherit the mode of the
    // file it replaces.
    write(menu.at("tls/server.key"), "old key", 0644);
    write(menu.at("tls/server-chain.crt"), "old certificate");
    ASSERT_TRUE(menu.run()) << menu.screen.text();
    EXPECT_NE(menu.screen.text().find("  \x1b[32m✓\x1b[0m TLS certificate found\n    Cert: "), std::string::npos);
    EXPECT_EQ(mode_of(menu.at("tls/server.key")), 0600u);
    const auto text = run_command("openssl x509 -noout -subject -ext subjectAltName -in " +
                                  shell_quote(menu.at("tls/server-chain.crt").string()));
    // The typed name replaces the default localhost in the subject.
    EXPECT_NE(text.output.find("subject=O = DRELM CA, CN = ca.example.test"), std::string::npos) << text.output;
    // The old content was no key at all, so openssl reading the file shows that it was replaced,
    // not just narrowed.
    const auto key = run_command("openssl pkey -noout -in " + shell_quote(menu.at("tls/server.key").string()));
    EXPECT_TRUE(key.ok()) << key.output;
}

TEST(ConfigureMenu, ImportCopiesTheFilesAndWritesTheKey0600) {
    // Down and Enter open TLS Settings, and the second pair picks Import; each block appends its
    // own answers to the path questions.
    const std::string import = std::string(kDown) + "\n" + kDown + "\n";
    {
        // A missing certificate changes nothing.
        MenuRun menu(import + "/nonexistent/cert.pem\n/nonexistent/key.pem\n");
        // An older pair is in place so that the checks below can show both files unchanged.
        write(menu.at("tls/server-chain.crt"), "old certificate");
        write(menu.at("tls/server.key"), "old key", 0600);
        const WizardResult result = menu.run();
        ASSERT_FALSE(result);
        // The message must name the source the operator typed.
        EXPECT_NE(result.error().find("/nonexistent/cert.pem"), std::string::npos) << result.error();
        EXPECT_EQ(base::read_file(menu.at("tls/server-chain.crt")).value(), "old certificate");
        EXPECT_EQ(base::read_file(menu.at("tls/server.key")).value(), "old key");
    }
    base::testing::ScratchDir sources;
    // The two modes tell the rules apart: the certificate's 0640 must survive the copy, while the
    // key's 0644 must become 0600. The contents are not PEM, which works because the import parses
    // neither file.
    write(sources / "new.crt", "new certificate", 0640);
    write(sources / "new.key", "new key", 0644);
    {
        // A missing key fails after the certificate has been replaced.
        MenuRun menu(import + (sources / "new.crt").string() + "\n/nonexistent/key.pem\n");
        const WizardResult result = menu.run();
        ASSERT_FALSE(result);
        EXPECT_EQ(base::read_file(menu.at("tls/server-chain.crt")).value(), "new certificate");
        EXPECT_FALSE(fs::exists(menu.at("tls/server.key")));
    }
    {
        // An empty path is asked again.
        MenuRun menu(import + "\n" + (sources / "new.crt").string() + "\n" + (sources / "new.key").string() + "\n");
        const WizardResult result = menu.run();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(base::read_file(menu.at("tls/server-chain.crt")).value(), "new certificate");
        EXPECT_EQ(base::read_file(menu.at("tls/server.key")).value(), "new key");
        EXPECT_EQ(mode_of(menu.at("tls/server-chain.crt")), 0640u);
        EXPECT_EQ(mode_of(menu.at("tls/server.key")), 0600u);
        EXPECT_TRUE(menu.screen.text().ends_with("  \x1b[32m✓\x1b[0m Certificate imported\n"));
    }
}

TEST(ConfigureMenu, TrustCaTakesTheIssuingCertificateElseTheRoot) {
    // One row of the table: the CA files present, the store's update command and the outcome
    // expected. Each row runs in a fresh MenuRun.
    struct Case {
        const char* name;
        std::vector<const char*> files;
        std::vector<std::string> update;
        const char* trusted;  // the file that lands in the store; none: nothing does
        const char* last_line;
    };
    const Case cases[] = {
        {"three tiers", {"ca/issuing.crt", "ca/root.crt"}, {"true"}, "ca/issuing.crt",
         "  \x1b[32m✓\x1b[0m CA added to system trust store\n"},
        {"two tiers", {"ca/root.crt"}, {"true"}, "ca/root.crt", "  \x1b[32m✓\x1b[0m CA added to system trust store\n"},
        // The name no step writes does not count.
        {"no CA", {"ca/issuing-ca.crt"}, {"true"}, nullptr, "  \x1b[31m✗\x1b[0m CA certificate not found\n"},
        {"failing update", {"ca/issuing.crt"}, {"false"}, "ca/issuing.crt",
         "  \x1b[31m✗\x1b[0m Failed to add CA to trust store: update failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MenuRun menu(std::string(kDown) + "\n" + downs(2) + "\n");
        // MenuRun only names the store's directory, so it is made here for the certificate to land
        // in.
        fs::create_directories(menu.dir / "anchors");
        menu.system.trust_stores[0].update_command = c.update;
        // Each file holds its own relative path as text, so the content of the anchor tells which
        // candidate was copied.
        for (const char* file : c.files) write(menu.at(file), file);
        const WizardResult result = menu.run();
        // Holds for all rows, including the missing CA and the failing update: both are shown on
        // the screen but are no error.
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(menu.screen.text().ends_with(c.last_line)) << menu.screen.text();
        const fs::path anchor = menu.dir / "anchors" / "drelm-ca.crt";
        // In the failing update row the anchor is expected too, since the certificate is copied
        // before the update command runs.
        if (c.trusted) EXPECT_EQ(base::read_file(anchor).value(), c.trusted);
        else EXPECT_FALSE(fs::exists(anchor));
    }
}

TEST(ConfigureMenu, ProxyNeedsAWebServerAndDefaultsThePorts) {
    const std::string proxy = downs(2) + "\n";
    // Declared outside the blocks so that it covers all three visits.
    base::testing::FakePrograms fakes(base::testing::FakePrograms::Path::FakesOnly);  // nothing runs
    {
        MenuRun menu(proxy);
        const WizardResult result = menu.run();
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(menu.screen.text().ends_with("  \x1b[33m○\x1b[0m No web server detected\n"
                                                 "  Install Apache or Nginx first to use reverse proxy.\n"))
            << menu.screen.text();
        // The visit has to end before the question, not merely decline it.
        EXPECT_EQ(menu.session.questions.text().find("Generate"), std::string::npos);
    }
    {
        // The further Enter accepts the default answer, yes.
        MenuRun menu(proxy + "\n");
        fs::create_directories(menu.dir / "etc/nginx");
        // Only the host of this URL may reach the site file. Its port 9443 must not be taken for
        // the server's: installation.port is unset, so the upstream below is the default 6446.
        menu.installation.external_url = "https://ca.example.test:9443";
        const WizardResult result = menu.run();
        ASSERT_TRUE(result) << result.error();
        const std::string shown = menu.screen.text();
        EXPECT_NE(shown.find("  \x1b[32m✓\x1b[0m Nginx detected\n\n"), std::string::npos) << shown;
        EXPECT_TRUE(shown.ends_with("\n  \x1b[32m✓\x1b[0m Proxy configuration generated\n")) << shown;
        const std::string site = base::read_file(menu.at("nginx-proxy.conf")).value();
        EXPECT_NE(site.find("127.0.0.1:6446"), std::string::npos) << site;
        EXPECT_NE(site.find("server_name ca.example.test"), std::string::npos) << site;
        EXPECT_NE(menu.session.questions.text().find("Generate reverse proxy configuration? [Y/n] "), std::string::npos);
    }
    {
        // Declining writes nothing.
        MenuRun menu(proxy + "n\n");
        // The apache2 directory alone is enough for detection; no web server program is run.
        fs::create_directories(menu.dir / "etc/apache2");
        ASSERT_TRUE(menu.run());
        EXPECT_NE(menu.screen.text().find("  \x1b[32m✓\x1b[0m Apache detected\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(menu.at("apache-proxy.conf")));
    }
}

TEST(ConfigureMenu, AdminCertsOpenTheAdminMenuAndAFailedPromptIsTheError) {
    {
        MenuRun menu(downs(3) + "\n" + kDown + "\n");  // Admin Certs, New
        // The scratch installation has no CA, so the admin menu shows its message and still
        // returns success.
        ASSERT_TRUE(menu.run());
        EXPECT_TRUE(menu.screen.text().ends_with("  \x1b[31m✗\x1b[0m CA not available\n"
                                                 "  Cannot generate admin certificates without CA.\n"))
            << menu.screen.text();
    }
    {
        // The input ends at the menu: the end-of-file key once the menu reads single keys.
        MenuRun menu("");
        // run() blocks this thread, so a second one does the typing. In canonical mode the
        // terminal itself acts on the end-of-file character; the typist waits until ICANON is off,
        // when the key reaches the menu as an ordinary byte.
        std::thread typist([&menu] {
            if (menu.session.terminal.wait_for_mode_without(ICANON)) menu.session.terminal.type("\x04");
        });
        const WizardResult result = menu.run();
        // Joined before the assertions: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the process.
        typist.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Prompt failed: Quit not allowed in this case");
    }
}

}  // namespace
}  // namespace drelm::acme::setup
