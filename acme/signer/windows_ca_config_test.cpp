/*
 * Exercises how the Windows CA settings are read, checked and completed with a password. The plain
 * tests feed JSON to from_json and hand-built settings to check_windows_ca_target, comparing
 * values and exact error texts. The fixture tests call read_windows_ca_settings with its password
 * sources under control: the environment variable, a lockbox in a scratch directory and the
 * passphrase pointer. That function returns only an optional, so the captured log lines tell one
 * failure from another. The environment belongs to the whole process, so each fixture test sets or
 * clears the variable through ScopedEnv before its first read.
 */
#include "acme/signer/windows_ca_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/scratch_dir.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::signer {
namespace {

using base::log::Level;
using state::testing::LogCapture;

// The log target expected on the start-up lines; a line with the right text under another target
// must not satisfy these tests.
constexpr std::string_view kServer = "drelm_acme::server";

// Settings that pass every check, so a case that overwrites one field can fail for that field
// alone. The values also use the less common permitted characters: dots in the host, spaces and a
// hyphen in the CA name, an underscore in the template, and both letter cases in the thumbprint.
WindowsCaConfig valid_config() {
    WindowsCaConfig config;
    config.hostname = "ca01.corp.example";
    config.ca_name = "Corp Issuing CA-1";
    config.template_name = "Web_Server-2";
    config.ca_thumbprint = "0123456789abcdef0123456789ABCDEF01234567";
    return config;
}

// A wrong type must not be converted. The string "false" and the number 0 both leave their
// switches at true, and the string "5985" leaves the port at 5986.
TEST(WindowsCaConfigTest, MembersOfTheWrongTypeTakeTheirDefaults) {
    const auto read = WindowsCaConfig::from_json(nlohmann::json::parse(R"({
        "hostname": 7, "port": "5985", "use_https": "false", "username": null, "template": ["x"],
        "max_concurrent_requests": -1, "timeout_secs": 2.5, "auto_approve": 0, "ca_thumbprint": false})"));
    EXPECT_EQ(read.hostname, "localhost");
    EXPECT_EQ(read.port, 5986);
    EXPECT_TRUE(read.use_https);
    EXPECT_EQ(read.username, "");
    EXPECT_EQ(read.template_name, "WebServer");
    EXPECT_EQ(read.max_concurrent_requests, 5u);
    EXPECT_EQ(read.timeout_secs, 60u);
    EXPECT_TRUE(read.auto_approve);
    EXPECT_FALSE(read.ca_thumbprint);

    // Each value here differs from its default, so a member that was not read would show. The
    // zeros are kept as given: from_json does not judge them, and a zero max_concurrent_requests
    // is refused only when the signer is created.
    const auto given = WindowsCaConfig::from_json(nlohmann::json::parse(R"({
        "hostname": "ca01", "port": 70000, "use_https": false, "username": "CORP\\svc", "template": "T",
        "ca_name": "CA", "ca_cert_path": "/c.pem", "ca_thumbprint": "ab", "max_concurrent_requests": 0,
        "timeout_secs": 0, "auto_approve": false, "client_cert_path": "/x", "client_key_path": "/y"})"));
    EXPECT_EQ(given.hostname, "ca01");
    // Only the low 16 bits count: 70000 - 65536 = 4464.
    EXPECT_EQ(given.port, 70000 & 0xFFFF);
    EXPECT_FALSE(given.use_https);
    EXPECT_EQ(given.username, "CORP\\svc");
    EXPECT_EQ(given.ca_cert_path, "/c.pem");
    EXPECT_EQ(given.max_concurrent_requests, 0u);
    EXPECT_EQ(given.timeout_secs, 0u);
    EXPECT_FALSE(given.auto_approve);
    EXPECT_TRUE(given.uses_certificate_auth());

    // Built in code, where non-negative numbers may be signed.
    const auto built = WindowsCaConfig::from_json({{"port", 5985}, {"max_concurrent_requests", 2}, {"timeout_secs", -3}});
    EXPECT_EQ(built.port, 5985);
    EXPECT_EQ(built.max_concurrent_requests, 2u);
    // A negative number falls back to the default; converted to unsigned, -3 would become a
    // timeout of nearly 2^64 seconds.
    EXPECT_EQ(built.timeout_secs, 60u);

    // Not an object: every default.
    EXPECT_EQ(WindowsCaConfig::from_json(nlohmann::json::array()).hostname, "localhost");
}

TEST(WindowsCaConfigTest, CheckedValuesAreAccepted) {
    auto target = check_windows_ca_target(valid_config());
    ASSERT_TRUE(target) << target.error().to_string();
    EXPECT_EQ(target->host.text(), "ca01.corp.example");
    // The configured thumbprint mixes both letter cases; the checked one is upper case throughout.
    EXPECT_EQ(target->thumbprint->text(), "0123456789ABCDEF0123456789ABCDEF01234567");

    // 20 colon-separated lower-case pairs are searched in upper case without colons.
    auto pairs = Thumbprint::parse("01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67");
    ASSERT_TRUE(pairs);
    EXPECT_EQ(pairs->text(), "0123456789ABCDEF0123456789ABCDEF01234567");

    EXPECT_TRUE(WindowsHost::parse("my-ca.example"));
    // Both limits are met exactly: labels of 63, and 3 * 63 + 61 letters plus 3 dots = 253.
    EXPECT_TRUE(WindowsHost::parse(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                   "." + std::string(61, 'd')));  // 253 bytes
}

// Every setting a script could be steered by: none may reach a script.
TEST(WindowsCaConfigTest, HostileSettingsAreRefused) {
    // One byte over the limit: 3 * 63 + 62 letters plus 3 dots = 254. No label exceeds 63, so only
    // the check of the whole length can refuse it.
    const std::string long_host =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd');
    ASSERT_EQ(long_host.size(), 254u);
    // The members are std::string and not C strings because some values and their error texts hold
    // a NUL byte, which would otherwise cut them short.
    struct Case {
        std::string field;  // hostname, ca_name, template, ca_thumbprint
        std::string value;
        std::string error;
    };
    const std::string host_chars = "Only alphanumeric and hyphens allowed.";
    const std::string ca_chars = "Only alphanumeric, hyphens, underscores, and spaces allowed.";
    const std::string template_chars = "Only alphanumeric, hyphens, and underscores allowed.";
    // The expected texts also fix which check speaks first. A thumbprint of 39 digits stops at the
    // length, while 39 digits plus a quote or a NUL make 40 characters and so reach the digit
    // check. The typographic quotes U+2018 and U+201C are included because PowerShell accepts them
    // as string delimiters, just like the ASCII ones.
    const std::vector<Case> cases = {
        {"hostname", "", "Hostname cannot be empty"},
        {"hostname", long_host, "Hostname too long (max 253 characters)"},
        {"hostname", "a..b", "Invalid hostname label length: ''"},
        {"hostname", std::string(64, 'a') + ".b", "Invalid hostname label length: '" + std::string(64, 'a') + "'"},
        {"hostname", "-ca.example", "Hostname label cannot start or end with hyphen: '-ca'"},
        {"hostname", "ca_01.example", "Invalid characters in hostname: 'ca_01.example'. " + host_chars},
        {"hostname", "ca';calc;'", "Invalid characters in hostname: 'ca';calc;''. " + host_chars},
        {"hostname", "ca$(whoami)", "Invalid characters in hostname: 'ca$(whoami)'. " + host_chars},
        {"hostname", std::string("ca\0x", 4), "Invalid characters in hostname: '" + std::string("ca\0x", 4) + "'. " + host_chars},
        {"ca_name", "Corp CA'; Remove-Item C:\\", "Invalid characters in CA name: 'Corp CA'; Remove-Item C:\\'. " + ca_chars},
        {"ca_name", "Corp \"CA\"", "Invalid characters in CA name: 'Corp \"CA\"'. " + ca_chars},
        {"ca_name", "CA`n", "Invalid characters in CA name: 'CA`n'. " + ca_chars},
        {"ca_name", "CA\r\nWrite-Output x", "Invalid characters in CA name: 'CA\r\nWrite-Output x'. " + ca_chars},
        {"ca_name", "CA\xE2\x80\x98x", "Invalid characters in CA name: 'CA\xE2\x80\x98x'. " + ca_chars},  // U+2018
        {"ca_name", "", "CA name cannot be empty"},
        {"ca_name", std::string(65, 'C'), "CA name too long (max 64 characters)"},
        {"template", "Web;Server", "Invalid characters in template: 'Web;Server'. " + template_chars},
        {"template", "Web Server", "Invalid characters in template: 'Web Server'. " + template_chars},
        {"template", "Web\xE2\x80\x9CServer", "Invalid characters in template: 'Web\xE2\x80\x9CServer'. " + template_chars},  // U+201C
        {"template", "Web\nServer", "Invalid characters in template: 'Web\nServer'. " + template_chars},
        {"template", "", "Template name cannot be empty"},
        {"template", std::string(65, 'T'), "Template name too long (max 64 characters)"},
        {"ca_thumbprint", "", "Thumbprint cannot be empty"},
        {"ca_thumbprint", std::string(39, 'a'), "Invalid thumbprint length: expected 40 hex characters, got 39"},
        {"ca_thumbprint", std::string(39, 'a') + "'", "Thumbprint must contain only hex characters (0-9, a-f, A-F)"},
        {"ca_thumbprint", std::string(39, 'a') + std::string(1, '\0'),
         "Thumbprint must contain only hex characters (0-9, a-f, A-F)"},
    };
    for (const Case& c : cases) {
        WindowsCaConfig config = valid_config();
        // A misspelt field name would match none of these lines, leave the settings valid and so
        // fail the assertion below, which keeps the table honest.
        if (c.field == "hostname") config.hostname = c.value;
        if (c.field == "ca_name") config.ca_name = c.value;
        if (c.field == "template") config.template_name = c.value;
        if (c.field == "ca_thumbprint") config.ca_thumbprint = c.value;
        auto checked = check_windows_ca_target(config);
        // An assertion that ends the test, because the lines after it read error(), which exists
        // only when the check refused the value.
        ASSERT_FALSE(checked) << c.field << " " << c.value;
        EXPECT_EQ(checked.error().kind(), SignerError::Kind::Configuration);
        EXPECT_EQ(checked.error().detail(), c.error) << c.field;
    }
}

// Where the password comes from, and every way start-up ends without one.
class WindowsCaSettingsTest : public ::testing::Test {
protected:
    // The least that password login needs besides the password. GoogleTest builds a new fixture
    // for each test, so a test may change this object freely.
    nlohmann::json settings = nlohmann::json::parse(R"({"hostname": "ca01", "ca_name": "CA", "username": "svc"})");
    base::testing::ScratchDir state{"drelm-wincas"};
    base::SecretString passphrase{std::string_view("lockbox passphrase")};
    LogCapture logs;

    // Puts the password under the key that the start-up code looks up; opening the lockbox here
    // also creates keystore.db when it is not there yet. The lockbox object is gone on return,
    // before the code under test opens the same file. A failed ASSERT leaves only this helper, not
    // the calling test.
    void store_password(std::string_view value) {
        auto lockbox = common::Lockbox::open(state.path() / "keystore.db", passphrase.view());
        ASSERT_TRUE(lockbox);
        ASSERT_TRUE(lockbox->store_key(common::kLockboxWindowsCaPassword, base::as_bytes(value), std::nullopt,
                                       std::nullopt));
    }
};

TEST_F(WindowsCaSettingsTest, TheEnvironmentPasswordIsTakenOutOfTheEnvironment) {
    base::testing::ScopedEnv env("DRELM_WINDOWS_CA_PASSWORD", "s3cret pass");
    // No passphrase is passed, so the lockbox cannot be the source and the variable alone must
    // supply the password.
    auto config = read_windows_ca_settings(settings, state.path(), nullptr);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->password.view(), "s3cret pass");
    EXPECT_EQ(std::getenv("DRELM_WINDOWS_CA_PASSWORD"), nullptr);
    EXPECT_TRUE(logs.has(Level::Info, kServer, "Using Windows CA password from DRELM_WINDOWS_CA_PASSWORD env var"));
}

TEST_F(WindowsCaSettingsTest, AnEmptyVariableEndsTheSearchEvenWithALockbox) {
    // The lockbox holds a usable password and the right passphrase is passed below, so getting no
    // settings proves that the empty variable ends the search instead of falling through.
    store_password("from lockbox");
    base::testing::ScopedEnv env("DRELM_WINDOWS_CA_PASSWORD", "");
    EXPECT_FALSE(read_windows_ca_settings(settings, state.path(), &passphrase));
    EXPECT_TRUE(logs.has(Level::Warn, kServer, "DRELM_WINDOWS_CA_PASSWORD is set but empty"));
}

TEST_F(WindowsCaSettingsTest, TheLockboxGivesThePasswordWithoutALogLine) {
    // The null value keeps the variable unset; one inherited from the developer's shell would win
    // over the lockbox.
    base::testing::ScopedEnv env("DRELM_WINDOWS_CA_PASSWORD", nullptr);
    store_password("from lockbox");
    auto config = read_windows_ca_settings(settings, state.path(), &passphrase);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->password.view(), "from lockbox");
    // Looks for the word that the INFO line for the environment source contains, so a similar line
    // announcing the lockbox would fail here.
    for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("password"), std::string::npos) << line;
}

// Each step removes the previous obstacle and gets one stage further: no passphrase, no lockbox
// file, a wrong passphrase, then an entry that opens but is not text. The order matters, because
// store_password creates the file whose absence the second step needs.
TEST_F(WindowsCaSettingsTest, LockboxFailuresAreNamed) {
    base::testing::ScopedEnv env("DRELM_WINDOWS_CA_PASSWORD", nullptr);
    EXPECT_FALSE(read_windows_ca_settings(settings, state.path(), nullptr));
    EXPECT_TRUE(logs.has(Level::Warn, kServer,
                         "Windows Bridge configured but no password source (set DRELM_WINDOWS_CA_PASSWORD, use "
                         "lockbox, or configure certificate auth)"));

    EXPECT_FALSE(read_windows_ca_settings(settings, state.path(), &passphrase));
    EXPECT_TRUE(logs.has(Level::Warn, kServer, "Windows Bridge configured but lockbox not found"));

    store_password("x");
    const base::SecretString wrong(std::string_view("wrong"));
    EXPECT_FALSE(read_windows_ca_settings(settings, state.path(), &wrong));
    EXPECT_TRUE(logs.has(Level::Warn, kServer, "Failed to open lockbox for Windows CA: Wrong passphrase"));

    {
        auto lockbox = common::Lockbox::open(state.path() / "keystore.db", passphrase.view());
        ASSERT_TRUE(lockbox);
        // The bytes FF and FE cannot occur in UTF-8. They go under the same key as the "x" stored
        // before, so the next read must find them in its place.
        ASSERT_TRUE(lockbox->store_key(common::kLockboxWindowsCaPassword, base::as_bytes(std::string_view("\xff\xfe")),
                                       std::nullopt, std::nullopt));
    }
    EXPECT_FALSE(read_windows_ca_settings(settings, state.path(), &passphrase));
    EXPECT_TRUE(logs.has(Level::Warn, kServer, "Windows CA password in lockbox is not valid UTF-8"));
}

TEST_F(WindowsCaSettingsTest, AMissingEntryAndAnEmptyUserNameLeaveNoSettings) {
    base::testing::ScopedEnv env("DRELM_WINDOWS_CA_PASSWORD", nullptr);
    store_password("x");
    {
        auto lockbox = common::Lockbox::open(state.path() / "keystore.db", passphrase.view());
        ASSERT_TRUE(lockbox);
        ASSERT_TRUE(lockbox->store_key("other", base::as_bytes(std::string_view("y")), std::nullopt, std::nullopt));
    }
    // A second state directory whose lockbox is opened but never filled. The file exists and the
    // passphrase fits, so only the missing entry can stop the read.
    base::testing::ScratchDir empty_state{"drelm-wincas"};
    {
        auto lockbox = common::Lockbox::open(empty_state.path() / "keystore.db", passphrase.view());
        ASSERT_TRUE(lockbox);
    }
    EXPECT_FALSE(read_windows_ca_settings(settings, empty_state.path(), &passphrase));
    // Only the fixed start of the message is compared; the lockbox's own reason follows it.
    bool named = false;
    for (const std::string& line : logs.lines())
        named |= line.find("Failed to load Windows CA password from lockbox: ") != std::string::npos;
    EXPECT_TRUE(named);

    // Back to the first directory, where the password "x" is stored, so the empty user name is the
    // only thing wanting.
    settings["username"] = "";
    EXPECT_FALSE(read_windows_ca_settings(settings, state.path(), &passphrase));
    EXPECT_TRUE(logs.has(Level::Warn, kServer, "Windows Bridge configured but username is empty"));
}

TEST_F(WindowsCaSettingsTest, CertificateLoginNeedsNoPasswordAndOnePathFallsBackToIt) {
    base::testing::ScopedEnv env("DRELM_WINDOWS_CA_PASSWORD", "pw");
    // With both client paths set, the empty user name, the absent state directory and the null
    // passphrase must not matter.
    settings["username"] = "";
    settings["client_cert_path"] = "/c.pem";
    settings["client_key_path"] = "/k.pem";
    auto config = read_windows_ca_settings(settings, std::nullopt, nullptr);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->password.empty());
    EXPECT_NE(std::getenv("DRELM_WINDOWS_CA_PASSWORD"), nullptr);  // not consulted
    EXPECT_TRUE(logs.has(Level::Info, kServer, "Windows CA Bridge using certificate-based WinRM auth"));

    // One path alone means password login, which needs a user name again. The variable survived
    // the first call, so this call can take "pw" from it; there is no state directory to fall back
    // on.
    settings.erase("client_cert_path");
    settings["username"] = "svc";
    config = read_windows_ca_settings(settings, std::nullopt, nullptr);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->password.view(), "pw");
    EXPECT_TRUE(logs.has(Level::Warn, kServer,
                         "Partial certificate auth config: only client_key_path is set. Both client_cert_path and "
                         "client_key_path are required for certificate auth. Falling back to NTLM password auth."));
}

}  // namespace
}  // namespace drelm::acme::signer
