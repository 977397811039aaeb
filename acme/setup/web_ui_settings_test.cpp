/*
 * Plays the settings dialog on a pseudo-terminal and compares the file it writes, byte for byte,
 * with a text assembled by hand in golden. DialogRun keeps two outputs apart: the questions, read
 * from the session, and the screens, read from screen. A test may change installation before
 * run(), but the keys are fixed at construction. The last test needs no terminal and checks the
 * announced host alone.
 */
#include "acme/setup/web_ui_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "acme/setup/testing/pty_session.hpp"
#include "base/file.hpp"
#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

namespace fs = std::filesystem;

// The dialog on a pseudo-terminal into which `keys` were typed, for an installation in a scratch
// directory; the end-of-file character after the keys fails a question the script did not expect.
struct DialogRun {
    // Declared first so that it is destroyed last, after the session and the screen.
    base::testing::ScratchDir dir;
    testing::Session session;
    testing::Questions screen;
    InstallationInfo installation;

    explicit DialogRun(std::string keys) : session(keys + "\x04") {
        installation.path = dir / "opt";
        fs::create_directories(installation.path);
    }
    WizardResult run() { return configure_web_ui(installation, session.prompter, screen.stream()); }
    std::string file() const { return base::read_file(installation.path / "webui-config.json").value(); }
};

// Spelled out instead of calling encode_web_ui_config, so that a change in member order,
// indentation or null handling shows up. The path goes in unescaped, which suits only directories
// without quotes, backslashes or control characters. The hash is used only when mtls is true.
std::string golden(const fs::path& dir, std::uint16_t port, bool mtls, std::string_view hash) {
    const std::string d = dir.string();
    return "{\n"
           "  \"enabled\": true,\n"
           "  \"port\": " + std::to_string(port) + ",\n"
           "  \"bind_address\": \"0.0.0.0\",\n"
           "  \"tls_enabled\": true,\n"
           "  \"tls_cert\": \"" + d + "/tls/server-chain.crt\",\n"
           "  \"tls_key\": \"" + d + "/tls/server.key\",\n"
           "  \"mtls_required\": " + (mtls ? "true" : "false") + ",\n"
           "  \"client_ca_cert\": \"" + d + "/ca/issuing-ca.crt\",\n"
           "  \"admin_pfx_path\": " + (mtls ? "\"" + d + "/admin-client.pfx\"" : "null") + ",\n"
           "  \"admin_pfx_password_hash\": " + (mtls ? "\"" + std::string(hash) + "\"" : "null") + ",\n"
           "  \"allowed_client_cns\": []\n"
           "}";
}

TEST(ConfigureWebUi, DefaultsWithoutClientCertificatesAskNoPassword) {
    // The empty line takes the default port 6447, and "n" overrides the default yes of the second
    // question.
    DialogRun dialog("\nn\n");
    const WizardResult result = dialog.run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(dialog.file(), golden(dialog.installation.path, 6447, false, ""));
    // Comparing the whole text proves that no password question followed and that the typed keys
    // are not echoed into it.
    EXPECT_EQ(dialog.session.questions.text(), "  Web UI port [6447]:   Require client certificate (mTLS) [Y/n] ");
    const std::string shown = dialog.screen.text();
    EXPECT_EQ(shown.find("Admin Client Certificate"), std::string::npos);
    EXPECT_TRUE(shown.ends_with("\n  \x1b[32m✓\x1b[0m Web UI configuration saved\n  Config: " +
                                (dialog.installation.path / "webui-config.json").string() +
                                "\n\n  \x1b[2m→\x1b[0m Web UI will be available at: https://localhost:6447\n"))
        << shown;
}

// The keys in turn: 70000 exceeds the 65535 a 16-bit port can hold, "port" is no number, 8443 is
// taken, the empty line accepts client certificates, "first" and "second" differ and bring the
// password question back, and "secret" twice settles it.
TEST(ConfigureWebUi, ClientCertificatesStoreOnlyTheHashOfTheConfirmedPassword) {
    // A refused port, then a mismatched pair before the confirmed one.
    DialogRun dialog("70000\nport\n8443\n\nfirst\nsecond\nsecret\nsecret\n");
    // Its port differs from the 8443 typed, so the address shown at the end tells which of the two
    // is used.
    dialog.installation.external_url = "https://ca.example.com:6446";
    const WizardResult result = dialog.run();
    ASSERT_TRUE(result) << result.error();
    // SHA-256 of "secret".
    EXPECT_EQ(dialog.file(), golden(dialog.installation.path, 8443, true,
                                    "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b"));
    // The dialog only records where the bundle will be; it does not create it.
    EXPECT_FALSE(fs::exists(dialog.installation.path / "admin-client.pfx"));
    const std::string asked = dialog.session.questions.text();
    EXPECT_NE(asked.find("Passwords don't match"), std::string::npos) << asked;
    // The password must not be echoed while it is typed.
    EXPECT_EQ(asked.find("secret"), std::string::npos);
    const std::string shown = dialog.screen.text();
    EXPECT_NE(shown.find("  A PFX file will be generated for admin access.\n"), std::string::npos);
    EXPECT_NE(shown.find("Admin PFX will be created at: " + (dialog.installation.path / "admin-client.pfx").string()),
              std::string::npos);
    EXPECT_NE(shown.find("Web UI will be available at: https://ca.example.com:8443\n"), std::string::npos) << shown;

    // A second run replaces the file whole.
    DialogRun again("\nn\n");
    // Points the second dialog at the first one's directory. Its text is shorter, with null for
    // path and hash, so anything left of the old file would break the comparison.
    again.installation.path = dialog.installation.path;
    ASSERT_TRUE(again.run());
    EXPECT_EQ(again.file(), golden(dialog.installation.path, 6447, false, ""));
}

TEST(ConfigureWebUi, FailuresWriteNothing) {
    {
        DialogRun closed("\n");  // the input ends at the second question
        const WizardResult result = closed.run();
        ASSERT_FALSE(result);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(result.error().rfind("Prompt failed: ", 0), 0u) << result.error();
        EXPECT_FALSE(fs::exists(closed.installation.path / "webui-config.json"));
    }
    {
        // A directory name that is no UTF-8 cannot go into the file.
        DialogRun odd("\nn\n");
        // The byte 0xff occurs nowhere in valid UTF-8, yet a Linux file name may contain it. The
        // directory can therefore be created, and the failure comes from the encoding, ahead of
        // the write.
        odd.installation.path = odd.dir / "inst\xff";
        fs::create_directories(odd.installation.path);
        const WizardResult result = odd.run();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("Failed to serialize Web UI configuration"), std::string::npos) << result.error();
        EXPECT_FALSE(fs::exists(odd.installation.path / "webui-config.json"));
        // The success message must come after the write, so a failed run does not announce a saved
        // file.
        EXPECT_EQ(odd.screen.text().find("saved"), std::string::npos);
    }
}

TEST(InstallationExternalHost, DropsTheSchemeAndCutsAtTheFirstColon) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "localhost"},
        {"https://ca.example.com:6446", "ca.example.com"},
        {"https://ca.example.com", "ca.example.com"},
        // Without a colon the path stays: the text is taken whole.
        {"ca.example.com/acme", "ca.example.com/acme"},
        {"https://https://ca.example.com:1", "ca.example.com"},
    };
    for (const auto& [url, host] : cases) {
        InstallationInfo installation;
        installation.external_url = url;
        EXPECT_EQ(installation_external_host(installation), host) << url.value_or("(none)");
    }
}

}  // namespace
}  // namespace drelm::acme::setup
