/*
 * Runs start-up as far as the hand-over and checks what it leaves behind: the configuration, the
 * log lines, the file modes and the requested exit status. A test arranges files, environment
 * variables and options, calls `prepare` on the fixture and then inspects the result and the log
 * capture. The environment belongs to the whole process, so the fixture clears its variables
 * before and after a test, and two of these tests must not run at once in one process. Tables that
 * loop over cases share one directory and one capture, so a round removes or clears what the round
 * before left.
 */
#include "acme/server/start_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "acme/http/admin_credentials.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/result_matchers.hpp"
#include "common/lockbox.hpp"

namespace drelm::acme::server {
namespace {

namespace ip = boost::asio::ip;
using base::log::Level;
using base::testing::IsErrWithText;
using base::testing::IsOk;
using state::testing::LogCapture;
using state::testing::ScratchDir;
using ::testing::HasSubstr;

constexpr std::string_view kTarget = "drelm_acme::server_startup";
// Cleared around each test, so that neither the shell that runs the tests nor an earlier test
// decides an outcome. A variable that a new test sets belongs in this list too, or it leaks into
// the tests after it.
constexpr const char* kEnvironment[] = {"DRELM_DATABASE_URL",      "DRELM_ALLOW_AUTO_VALIDATE", "DRELM_LOCKBOX_PASSPHRASE",
                                        "DRELM_KEYSTORE_PASSPHRASE", "DRELM_ADMIN_USER",        "DRELM_ADMIN_PASSWORD"};

mode_t mode_of(const std::filesystem::path& path) {
    // Zeroed first, so a path that cannot be read gives mode 0 and fails the comparison instead of
    // comparing stack garbage.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// A state directory, a log capture, the machine's answers fixed (host name "db1", outbound
// address 192.0.2.10) and the process exit recorded instead of taken.
class StartServer : public ::testing::Test {
protected:
    // The directory starts at 0700 so that the permission repair finds nothing to change or log
    // unless a test loosens the mode itself.
    StartServer() {
        for (const char* name : kEnvironment) ::unsetenv(name);
        ::chmod(dir_.path().c_str(), 0700);
        // The lambdas read the members when they are called, so a test may change `host_name_` or
        // `outbound_` after construction and the next `prepare` sees it.
        seams_.host_name = [this]() -> std::optional<std::string> { return host_name_; };
        seams_.outbound_address = [this]() -> std::optional<ip::address> { return outbound_; };
        // Unlike the real exit this one returns, so the code after the call still runs; tests
        // therefore expect an error value as well as the recorded status.
        seams_.checks.exit_process = [this](int status) { exit_status_ = status; };
    }
    ~StartServer() override {
        for (const char* name : kEnvironment) ::unsetenv(name);
    }

    Cli cli() const {
        Cli cli;
        cli.state_dir = dir_.path();
        return cli;
    }
    // Takes the options by value and moves them on; a test that prepares twice needs a fresh
    // `cli()` for the second call.
    base::Result<PreparedServer, ServerError> prepare(Cli cli) { return prepare_server(std::move(cli), seams_); }
    std::string write(const std::string& name, std::string_view text) { return dir_.write(name, text); }
    // A lockbox under the passphrase "lockbox pass", holding a "tls-server" key when `tls_key` is set.
    void make_lockbox(std::optional<std::string_view> tls_key) {
        // The lockbox object is local and gone when the helper returns, so start-up opens the file
        // anew with the passphrase it obtains itself.
        auto lockbox = common::Lockbox::open(dir_ / "keystore.db", "lockbox pass");
        // A failed ASSERT leaves this helper but not the calling test, which then goes on without
        // a usable lockbox and reports further failures.
        ASSERT_TRUE(lockbox.has_value());
        if (tls_key) {
            ASSERT_TRUE(lockbox->store_key("tls-server", base::as_bytes(*tls_key), std::nullopt, std::nullopt));
        }
    }
    // Matches by prefix and start-up's own log target, so lines from other targets do not count
    // and the variable end of a message need not be spelled out.
    bool logged_starting(Level level, std::string_view prefix) const {
        return capture_.count_starting(level, kTarget, prefix) > 0;
    }

    ScratchDir dir_{"drelm-startup"};
    LogCapture capture_;
    // Starts from the real seams; the constructor replaces the two address look-ups and the exit.
    // The passphrase and lockbox checks stay real unless a test swaps them.
    StartupSeams seams_ = StartupSeams::process();
    std::optional<std::string> host_name_ = "db1";
    std::optional<ip::address> outbound_ = ip::make_address("192.0.2.10");
    // Empty as long as no exit was requested, which keeps "not called" apart from a status of 0.
    std::optional<int> exit_status_;
};

// ---- bind address and external URL ----

TEST_F(StartServer, BindAddressTakesIpLiteralsOnly) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::optional<std::string> bound;  // none: refused
    };
    const Case cases[] = {
        {"0.0.0.0", 8080, "0.0.0.0:8080"},   {"127.0.0.1", 9443, "127.0.0.1:9443"}, {"[::]", 8080, "[::]:8080"},
        {"[::1]", 0, "[::1]:0"},             {"localhost", 8080, std::nullopt},     {"db1.example", 80, std::nullopt},
        {"::", 8080, std::nullopt},          {"[127.0.0.1]", 80, std::nullopt},     {"[fe80::1%lo]", 80, std::nullopt},
        {"127.0.0.1:80", 80, std::nullopt},  {"", 80, std::nullopt},                {"1.2.3", 80, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const auto parsed = parse_bind_address(c.host, c.port);
        if (c.bound) {
            ASSERT_THAT(parsed, IsOk());
            std::ostringstream text;
            // Asio prints an endpoint as address and port, with brackets around IPv6, so one
            // string comparison covers both halves.
            text << *parsed;
            EXPECT_EQ(text.str(), *c.bound);
        } else {
            EXPECT_THAT(parsed, IsErrWithText("invalid socket address syntax"));
        }
    }
}

TEST_F(StartServer, HostLocalhostEndsStartUpBeforeAnythingElse) {
    Cli options = cli();
    options.host = "localhost";
    EXPECT_THAT(prepare(std::move(options)), IsErrWithText("invalid socket address syntax"));
    // The URL line comes from a later step; its absence shows that the address was checked first.
    EXPECT_FALSE(logged_starting(Level::Info, "External URL"));
}

TEST_F(StartServer, DefaultUrlHostFallsBackFromHostNameToOutboundAddressToWildcard) {
    struct Case {
        std::string host;
        std::optional<std::string> host_name;
        std::optional<std::string> outbound;
        std::string expected;
    };
    // The literal "db\xff" "1" is split because a hex escape would otherwise swallow the 1 as
    // another digit. The stray byte FF comes out as EF BF BD, the UTF-8 form of U+FFFD, so a host
    // name that is not UTF-8 is repaired, not rejected.
    const Case cases[] = {
        {"0.0.0.0", "db1", "192.0.2.10", "db1"},
        {"0.0.0.0", "  db1\n", "192.0.2.10", "db1"},
        {"0.0.0.0", "db\xff" "1", "192.0.2.10", "db\xEF\xBF\xBD" "1"},
        {"0.0.0.0", "localhost", "192.0.2.10", "192.0.2.10"},
        {"0.0.0.0", "", "192.0.2.10", "192.0.2.10"},
        {"0.0.0.0", std::nullopt, "192.0.2.10", "192.0.2.10"},
        {"0.0.0.0", "localhost", "127.0.0.1", "0.0.0.0"},
        {"0.0.0.0", "localhost", "0.0.0.0", "0.0.0.0"},
        {"0.0.0.0", "localhost", std::nullopt, "0.0.0.0"},
        // Any other host is used as given, with no look-up.
        {"127.0.0.1", "db1", "192.0.2.10", "127.0.0.1"},
        {"[::]", "db1", "192.0.2.10", "[::]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " / " + c.host_name.value_or("(none)"));
        host_name_ = c.host_name;
        outbound_ = c.outbound ? std::optional(ip::make_address(*c.outbound)) : std::nullopt;
        bool looked_up = false;
        // The spy goes into a copy because its lambda refers to this round's `looked_up`; kept in
        // `seams_` it would outlive that variable.
        StartupSeams seams = seams_;
        seams.host_name = [&]() -> std::optional<std::string> {
            looked_up = true;
            return host_name_;
        };
        EXPECT_EQ(default_url_host(c.host, seams), c.expected);
        EXPECT_EQ(looked_up, c.host == "0.0.0.0");
    }
}

TEST_F(StartServer, ExternalUrlIsHttpsExactlyWhenTlsEndsUpOn) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::optional<std::string> tls_key_in_lockbox;
        std::string url;
    };
    // https needs a certificate together with a key, and the key may come from a file or from the
    // lockbox. Either half alone leaves the URL at http, so the URL never promises TLS for half
    // the material in this table.
    const Case cases[] = {
        {"no TLS material", {}, std::nullopt, "http://db1:8080"},
        {"certificate and key files", {"tls/server.crt", "tls/server.key"}, std::nullopt, "https://db1:8080"},
        {"certificate, key in the lockbox", {"tls/server-chain.crt"}, "KEY PEM", "https://db1:8080"},
        {"certificate, lockbox without a key", {"tls/server.crt"}, std::nullopt, "http://db1:8080"},
        {"key without certificate", {"tls/server.key"}, std::nullopt, "http://db1:8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "tls");
        // SQLite's side files go together with the database; a leftover -wal file would belong to
        // the deleted database, not to the one made next.
        for (const char* name : {"keystore.db", "keystore.db-wal", "keystore.db-shm"}) std::filesystem::remove(dir_ / name);
        for (const auto& file : c.files) write(file, "PEM");
        // The case is picked by name because an absent `tls_key_in_lockbox` has two meanings in
        // the table: no lockbox at all, or a lockbox without a key. The string_view makes this a
        // comparison of text instead of pointers.
        if (c.name == std::string_view("certificate, key in the lockbox") ||
            c.name == std::string_view("certificate, lockbox without a key")) {
            make_lockbox(c.tls_key_in_lockbox);
            ::setenv("DRELM_LOCKBOX_PASSPHRASE", "lockbox pass", 1);
        }
        ::testing::internal::CaptureStdout();
        // Standard output is captured around this call just to keep the lockbox notice out of the
        // test output; the text is dropped.
        auto prepared = prepare(cli());
        ::testing::internal::GetCapturedStdout();
        ASSERT_THAT(prepared, IsOk());
        EXPECT_EQ(prepared->config.external_url, c.url);
        // The logged URL must be the configured one, since the operator learns the derived address
        // from this line.
        EXPECT_TRUE(capture_.has(Level::Info, kTarget, "External URL: " + c.url));
    }
}

TEST_F(StartServer, GivenExternalUrlIsUsedUnchanged) {
    Cli options = cli();
    // The path and the closing slash must survive, and https stays although no TLS material is
    // present: a given URL is not matched against the TLS state.
    options.external_url = "https://acme.example/base/";
    options.host = "127.0.0.1";
    options.port = 9443;
    auto prepared = prepare(std::move(options));
    ASSERT_THAT(prepared, IsOk());
    EXPECT_EQ(prepared->config.external_url, "https://acme.example/base/");
    // Host and port still decide the bind address; the external URL has no part in it.
    EXPECT_EQ(prepared->config.bind_addr, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 9443));
}

TEST_F(StartServer, WildcardIpv6HostKeepsItsBracketsInTheUrl) {
    Cli options = cli();
    options.host = "[::]";
    auto prepared = prepare(std::move(options));
    ASSERT_THAT(prepared, IsOk());
    EXPECT_EQ(prepared->config.external_url, "http://[::]:8080");
    EXPECT_TRUE(prepared->config.bind_addr.address().is_v6());
}

// ---- options and state-directory files ----

TEST_F(StartServer, PlainOptionsReachTheConfiguration) {
    Cli options = cli();
    options.ca_id = "ca-2";
    options.terms_of_service = "https://tos.example";
    options.website = "https://www.example";
    // The doubled entry shows that the list is passed on as it is, without removing duplicates.
    options.caa_identity = {"ca.example", "ca.example"};
    options.external_account_required = true;
    options.cdp_url = "http://pki.example/crl";
    options.aia_base_url = "http://pki.example";
    options.http_challenge_dir = "/srv/challenges";
    // Zero days with 30 minutes must arrive as two separate values; preparing neither merges them
    // nor replaces the zero by a default.
    options.cert_validity_days = 0;
    options.cert_validity_minutes = 30;
    options.no_rate_limit = true;
    options.test_winrm = true;
    auto prepared = prepare(std::move(options));
    ASSERT_THAT(prepared, IsOk());
    const AcmeServerConfig& config = prepared->config;
    EXPECT_EQ(config.ca_id, "ca-2");
    EXPECT_EQ(config.state_dir, dir_.path());
    EXPECT_EQ(config.terms_of_service, "https://tos.example");
    EXPECT_EQ(config.website, "https://www.example");
    EXPECT_EQ(config.caa_identities, (std::vector<std::string>{"ca.example", "ca.example"}));
    EXPECT_TRUE(config.external_account_required);
    EXPECT_EQ(config.cdp_url, "http://pki.example/crl");
    EXPECT_EQ(config.aia_base_url, "http://pki.example");
    EXPECT_EQ(config.http_challenge_dir, std::filesystem::path("/srv/challenges"));
    EXPECT_EQ(config.cert_validity_days, 0u);
    EXPECT_EQ(config.cert_validity_minutes, 30u);
    EXPECT_TRUE(config.no_rate_limit);
    EXPECT_TRUE(config.test_winrm);
    // No credentials, token or lockbox were supplied, so these optional secrets must be absent,
    // not present and empty.
    EXPECT_FALSE(config.admin_credentials || config.admin_token || config.tls_key_pem || config.lockbox_passphrase);
}

TEST_F(StartServer, NoCaaIdentityLeavesTheListAbsentNotEmpty) {
    auto prepared = prepare(cli());
    ASSERT_THAT(prepared, IsOk());
    // The option is a plain list, empty when not given, while the configuration holds an optional
    // list. Start-up has to turn the empty list into "none" for this to hold.
    EXPECT_FALSE(prepared->config.caa_identities.has_value());
}

TEST_F(StartServer, TlsAndClientCaFilesDefaultFromTheStateDirectory) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::optional<std::string> cert;
        std::optional<std::string> key;
        std::optional<std::string> client_ca;
    };
    // The chain file is preferred when both certificates exist, here with server.crt present as
    // the losing candidate. The client CA default depends on the issuing CA file alone and needs
    // no TLS files.
    const Case cases[] = {
        {"nothing", {}, std::nullopt, std::nullopt, std::nullopt},
        {"only server.crt", {"tls/server.crt"}, "tls/server.crt", std::nullopt, std::nullopt},
        {"chain wins over server.crt", {"tls/server.crt", "tls/server-chain.crt", "tls/server.key"},
         "tls/server-chain.crt", "tls/server.key", std::nullopt},
        {"issuing CA certificate", {"ca/issuing-ca.crt"}, std::nullopt, std::nullopt, "ca/issuing-ca.crt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_ / "tls");
        std::filesystem::remove_all(dir_ / "ca");
        // The contents do not matter at this stage: "PEM" is no certificate, yet the path is taken
        // because the file is there.
        for (const auto& file : c.files) write(file, "PEM");
        auto prepared = prepare(cli());
        ASSERT_THAT(prepared, IsOk());
        // Turns a name from the table into a full path and keeps "none" as none, so one comparison
        // covers both the found and the absent case.
        const auto under = [&](const std::optional<std::string>& name) -> std::optional<std::filesystem::path> {
            if (!name) return std::nullopt;
            return dir_ / *name;
        };
        EXPECT_EQ(prepared->config.tls_cert, under(c.cert));
        EXPECT_EQ(prepared->config.tls_key, under(c.key));
        EXPECT_EQ(prepared->config.client_ca, under(c.client_ca));
    }
}

TEST_F(StartServer, TlsOptionsWinOverTheStateDirectoryFiles) {
    // All three default files exist, so a default that wrongly won over its option would show up
    // in the comparisons below.
    write("tls/server-chain.crt", "PEM");
    write("tls/server.key", "PEM");
    write("ca/issuing-ca.crt", "PEM");
    Cli options = cli();
    options.tls_cert = "/etc/ssl/mine.crt";  // not checked here: the TLS set-up reads it
    options.tls_key = "/etc/ssl/mine.key";
    options.client_ca = "/etc/ssl/clients.pem";
    auto prepared = prepare(std::move(options));
    ASSERT_THAT(prepared, IsOk());
    EXPECT_EQ(prepared->config.tls_cert, std::filesystem::path("/etc/ssl/mine.crt"));
    EXPECT_EQ(prepared->config.tls_key, std::filesystem::path("/etc/ssl/mine.key"));
    EXPECT_EQ(prepared->config.client_ca, std::filesystem::path("/etc/ssl/clients.pem"));
    // Two given paths are enough for https here, just as two default files are.
    EXPECT_EQ(prepared->config.external_url, "https://db1:8080");
}

// Three rounds: certificate alone, key alone, then both. In each of the first two, the warning for
// the other half must stay away, so a swapped pair of messages would be caught.
TEST_F(StartServer, HalfTlsMaterialWarnsNamingTheMissingHalf) {
    write("tls/server.crt", "PEM");
    auto prepared = prepare(cli());
    ASSERT_THAT(prepared, IsOk());
    EXPECT_TRUE(logged_starting(Level::Warn, "TLS certificate has no private key"));
    EXPECT_FALSE(logged_starting(Level::Warn, "TLS private key has no certificate"));

    // Without this the first round's warning would still be in the capture and fail the check for
    // its absence below.
    capture_.clear();
    std::filesystem::remove_all(dir_ / "tls");
    write("tls/server.key", "PEM");
    prepared = prepare(cli());
    ASSERT_THAT(prepared, IsOk());
    EXPECT_TRUE(logged_starting(Level::Warn, "TLS private key has no certificate"));
    EXPECT_FALSE(logged_starting(Level::Warn, "TLS certificate has no private key"));
    EXPECT_EQ(prepared->config.external_url, "http://db1:8080");

    capture_.clear();
    // The key from the second round is still in place, so adding the certificate completes the
    // pair.
    write("tls/server.crt", "PEM");
    ASSERT_THAT(prepare(cli()), IsOk());
    // Both warnings begin with "TLS", so this one prefix rules out either.
    EXPECT_FALSE(logged_starting(Level::Warn, "TLS"));
}

TEST_F(StartServer, AcmeConfigTakesOnlyRealBooleansAndStrings) {
    struct Case {
        const char* json;
        bool option_auto_validate;
        std::optional<std::string> option_dns;
        bool auto_validate;
        bool allow_wildcards;
        std::optional<std::string> dns_server;
    };
    // A value of the wrong type, such as the string "true", the number 1 or the port number 53,
    // counts as not given. An empty `dns_server` string is a string and is kept. In the fourth
    // case the options win: auto-validation stays on against `false` in the file, and the option's
    // DNS server replaces the file's.
    const Case cases[] = {
        {R"({"auto_validate": true, "allow_wildcards": true, "dns_server": "10.0.0.53:53"})", false, std::nullopt, true,
         true, "10.0.0.53:53"},
        {R"({"auto_validate": "true", "allow_wildcards": 1, "dns_server": 53})", false, std::nullopt, false, false,
         std::nullopt},
        {R"({"dns_server": ""})", false, std::nullopt, false, false, ""},
        {R"({"auto_validate": false, "dns_server": "10.0.0.53:53"})", true, "127.0.0.1:5353", true, false,
         "127.0.0.1:5353"},
        {R"({"other": true})", false, std::nullopt, false, false, std::nullopt},
    };
    ::setenv("DRELM_ALLOW_AUTO_VALIDATE", kAutoValidateAcknowledgement.data(), 1);
    // The acknowledgement set above is needed by the rounds that end with auto-validation on;
    // without it they would be refused before a configuration could be compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        write("acme-config.json", c.json);
        Cli options = cli();
        options.auto_validate = c.option_auto_validate;
        options.dns_server = c.option_dns;
        capture_.clear();
        auto prepared = prepare(std::move(options));
        ASSERT_THAT(prepared, IsOk());
        EXPECT_EQ(prepared->config.auto_validate_challenges, c.auto_validate);
        EXPECT_EQ(prepared->config.allow_wildcards, c.allow_wildcards);
        EXPECT_EQ(prepared->config.dns_server, c.dns_server);
        if (c.dns_server) {
            EXPECT_TRUE(capture_.has(Level::Info, kTarget, "Using custom DNS server for validation: " + *c.dns_server));
        }
        // Keys of the wrong type are passed over silently; the "Failed to" warnings are for files
        // that cannot be read or parsed as an object.
        EXPECT_FALSE(logged_starting(Level::Warn, "Failed to"));
    }
}

TEST_F(StartServer, DamagedConfigFilesAreIgnoredWithOneWarningEachMissingOnesSilently) {
    // The directory holds neither settings file yet, which makes this the silent case.
    ASSERT_THAT(prepare(cli()), IsOk());
    EXPECT_FALSE(logged_starting(Level::Warn, "Failed to"));

    struct Case {
        const char* file;
        std::string text;
        std::string warning;
    };
    // The wording tells where it failed. Cut-off JSON and an array fail as "parse"; the byte FF is
    // not UTF-8, so that file already fails as "read" and never reaches the JSON parser.
    const Case cases[] = {
        {"acme-config.json", "{\"auto_validate\": tru", "Failed to parse acme-config.json, ignoring"},
        {"acme-config.json", "[true]", "Failed to parse acme-config.json, ignoring"},
        {"acme-config.json", "{\"dns_server\": \"\xff\"}", "Failed to read acme-config.json, ignoring"},
        {"webui-config.json", "{\"admin_pfx_password_hash\": ", "Failed to parse webui-config.json, ignoring"},
        {"webui-config.json", "[\"admin_pfx_password_hash\"]", "Failed to parse webui-config.json, ignoring"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both files go, whichever this round writes, since a damaged file from the round before
        // would add a second warning.
        std::filesystem::remove(dir_ / "acme-config.json");
        std::filesystem::remove(dir_ / "webui-config.json");
        write(c.file, c.text);
        capture_.clear();
        auto prepared = prepare(cli());
        ASSERT_THAT(prepared, IsOk());
        EXPECT_EQ(capture_.count_starting(Level::Warn, kTarget, c.warning), 1u);
        // Together with the count above this shows that the expected warning is the only one: one
        // line with the exact text, and one "Failed to" line overall.
        EXPECT_EQ(capture_.count_starting(Level::Warn, kTarget, "Failed to"), 1u);
        EXPECT_FALSE(prepared->config.auto_validate_challenges);
        EXPECT_FALSE(prepared->config.admin_token);
    }
    // A folder in the file's place cannot be read.
    std::filesystem::remove(dir_ / "webui-config.json");
    // The path exists, so it does not count as missing, but reading a folder fails; this gives the
    // warning instead of silence.
    std::filesystem::create_directory(dir_ / "webui-config.json");
    capture_.clear();
    ASSERT_THAT(prepare(cli()), IsOk());
    EXPECT_EQ(capture_.count_starting(Level::Warn, kTarget, "Failed to read webui-config.json, ignoring"), 1u);
}

TEST_F(StartServer, AdminTokenComesFromANonEmptyStringOnly) {
    struct Case {
        const char* json;
        std::optional<std::string> token;
    };
    // An empty string must not become a token, so it is treated like a number or an absent key.
    // This differs from `dns_server`, where an empty string is kept.
    const Case cases[] = {
        {R"({"admin_pfx_password_hash": "5e88489"})", "5e88489"},
        {R"({"admin_pfx_password_hash": ""})", std::nullopt},
        {R"({"admin_pfx_password_hash": 12})", std::nullopt},
        {R"({"other": "x"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        write("webui-config.json", c.json);
        capture_.clear();
        auto prepared = prepare(cli());
        ASSERT_THAT(prepared, IsOk());
        // ASSERT instead of EXPECT because the token is dereferenced next.
        ASSERT_EQ(prepared->config.admin_token.has_value(), c.token.has_value());
        if (c.token) {
            EXPECT_EQ(prepared->config.admin_token->view(), *c.token);
        }
        // The message must appear exactly when a token was set, so the log cannot claim
        // authentication that is off.
        EXPECT_EQ(capture_.has(Level::Info, kTarget, "Admin route authentication enabled from webui config"),
                  c.token.has_value());
    }
}

TEST_F(StartServer, DomainPolicyFileOptionMustBeReadable) {
    Cli options = cli();
    // A policy file named by option must be there. A missing settings file is ignored, but here it
    // ends start-up, as going on would mean running without the policy that was asked for.
    options.domain_policy_file = dir_ / "absent.toml";
    EXPECT_THAT(prepare(std::move(options)),
                IsErrWithText("Failed to read domain policy file '" + (dir_ / "absent.toml").string() +
                              "': No such file or directory"));

    write("policy.toml", "[allowed]\n*.test\n");
    ::chmod((dir_ / "policy.toml").c_str(), 0);
    // The earlier options were moved into `prepare`, so they are built afresh.
    options = cli();
    options.domain_policy_file = dir_ / "policy.toml";
    auto prepared = prepare(std::move(options));
    if (::geteuid() == 0) {
        // root reads whatever the mode says: the file is read.
        ASSERT_THAT(prepared, IsOk());
        EXPECT_EQ(prepared->config.allowed_domains, std::vector<std::string>{"*.test"});
    } else {
        EXPECT_THAT(prepared, IsErrWithText(HasSubstr("Permission denied")));
    }
}

TEST_F(StartServer, DomainPolicyReachesTheConfiguration) {
    // The file lies under its default name in the state directory, so no option is needed to have
    // it read.
    write("domain-policy.toml", "[allowed]\n*.test\n[denied]\nbad.test\n");
    Cli options = cli();
    options.allow_domain = {"localhost"};
    auto prepared = prepare(std::move(options));
    ASSERT_THAT(prepared, IsOk());
    // Entries from the file come first and those from the command line after them; the source text
    // below names both in the same order.
    EXPECT_EQ(prepared->config.allowed_domains, (std::vector<std::string>{"*.test", "localhost"}));
    EXPECT_EQ(prepared->config.denied_domains, std::vector<std::string>{"bad.test"});
    EXPECT_EQ(prepared->config.domain_policy_source, (dir_ / "domain-policy.toml").string() + " + CLI flags");
}

// ---- the lockbox ----

TEST_F(StartServer, LockboxGivesTheTlsKeyAndKeepsThePassphrase) {
    write("tls/server-chain.crt", "PEM");
    // A plaintext key next to the lockbox. Opening the lockbox moves it in, which accounts for the
    // "Migrated 1" line and for the file being gone at the end.
    write("ca/root.key", "ROOT KEY");
    make_lockbox("TLS KEY PEM");
    ::setenv("DRELM_LOCKBOX_PASSPHRASE", "lockbox pass", 1);
    ::testing::internal::CaptureStdout();
    auto prepared = prepare(cli());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(prepared, IsOk());
    ASSERT_TRUE(prepared->config.tls_key_pem);
    EXPECT_EQ(prepared->config.tls_key_pem->view(), "TLS KEY PEM");
    // The passphrase is kept in the configuration beside the key, so later users of the lockbox
    // need not ask for it again.
    ASSERT_TRUE(prepared->config.lockbox_passphrase);
    EXPECT_EQ(prepared->config.lockbox_passphrase->view(), "lockbox pass");
    EXPECT_THAT(out, HasSubstr("Encrypted lockbox found. Passphrase required to start server.\n"));
    EXPECT_THAT(out, HasSubstr("Migrated 1 plaintext key(s) to encrypted lockbox\n"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ca/root.key"));
}

TEST_F(StartServer, LockboxWithoutTlsEntryStillKeepsThePassphrase) {
    // A lockbox without the "tls-server" entry is no error: the key stays absent and start-up goes
    // on. No plaintext key lies in the directory either, so no migration line may be printed.
    make_lockbox(std::nullopt);
    ::setenv("DRELM_LOCKBOX_PASSPHRASE", "lockbox pass", 1);
    ::testing::internal::CaptureStdout();
    auto prepared = prepare(cli());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(prepared, IsOk());
    EXPECT_FALSE(prepared->config.tls_key_pem);
    ASSERT_TRUE(prepared->config.lockbox_passphrase);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Migrated")));
}

TEST_F(StartServer, KeyFileKeepsTheLockboxClosed) {
    // This file alone decides the test: with a key file present the lockbox is not opened,
    // although it holds a TLS key of its own.
    write("tls/server.key", "KEY");
    write("ca/root.key", "ROOT KEY");
    make_lockbox("TLS KEY PEM");
    bool asked = false;
    // The spy hands out the right passphrase, so if it were asked, start-up would succeed and the
    // flag and the checks below would show it.
    seams_.checks.lockbox_passphrase = [&]() -> base::Result<base::SecretString, state::StateError> {
        asked = true;
        return base::SecretString("lockbox pass");
    };
    ::testing::internal::CaptureStdout();
    auto prepared = prepare(cli());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(prepared, IsOk());
    EXPECT_FALSE(asked);
    // Even the "Encrypted lockbox found" notice must not appear, since nothing is asked of the
    // operator.
    EXPECT_EQ(out, "");
    EXPECT_FALSE(prepared->config.lockbox_passphrase);
    EXPECT_FALSE(prepared->config.tls_key_pem);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "ca/root.key"));  // nothing migrated
}

TEST_F(StartServer, LockboxFailuresEndStartUp) {
    make_lockbox("TLS KEY PEM");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // One failure for each stage: opening with a wrong passphrase, obtaining a passphrase at all,
    // and looking up the key once the lockbox is open. The third case needs the right passphrase,
    // or it would stop at the first stage.
    const Case cases[] = {
        {"wrong passphrase", [] { ::setenv("DRELM_LOCKBOX_PASSPHRASE", "not the pass", 1); },
         "Failed to open lockbox: Wrong passphrase"},
        {"no passphrase and no terminal", [] {},
         "No TTY available and DRELM_LOCKBOX_PASSPHRASE environment variable not set. Set the environment variable "
         "or run interactively."},
        {"failing look-up of the TLS key",
         [this] {
             ::setenv("DRELM_LOCKBOX_PASSPHRASE", "lockbox pass", 1);
             seams_.checks.lockbox_contains = [](common::Lockbox&, std::string_view) -> base::Result<bool, common::LockboxError> {
                 return base::Err(common::LockboxError::sqlite("database is locked"));
             };
         },
         "Failed to look up 'tls-server' in the lockbox: SQLite error: database is locked"},
    };
    // Standard input is not a terminal for these cases, whatever runs the tests.
    const int saved_stdin = ::dup(STDIN_FILENO);
    // With a terminal on standard input, the round without a passphrase would wait for someone to
    // type instead of failing.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes a check replaced by an earlier case. This also brings back the real exit, so the
        // recording one has to be set again before `prepare`, or an exit would end the test
        // program.
        seams_.checks = StartupChecks::process();
        seams_.checks.exit_process = [this](int status) { exit_status_ = status; };
        c.arrange();
        ::testing::internal::CaptureStdout();
        auto prepared = prepare(cli());
        ::testing::internal::GetCapturedStdout();
        // EXPECT and not ASSERT inside this loop: an ASSERT would return before standard input is
        // restored below.
        EXPECT_THAT(prepared, IsErrWithText(c.error));
        // No URL line, so the lockbox step comes before the URL is worked out; the URL depends on
        // whether a TLS key was found.
        EXPECT_FALSE(logged_starting(Level::Info, "External URL"));
        ::unsetenv("DRELM_LOCKBOX_PASSPHRASE");
    }
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ::close(null_fd);
}

// ---- admin credentials and the auto-validate switch ----

TEST_F(StartServer, AdminUserAndPasswordComeOnlyInPairs) {
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::optional<std::string> password;
    };
    const Case cases[] = {
        {"user without password", "admin", std::nullopt},
        {"password without user", std::nullopt, "secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cli options = cli();
        options.admin_user = c.user;
        if (c.password) options.admin_password = base::SecretString(*c.password);
        // Auto-validation here and the mode 0755 below are bait: had start-up gone on, the first
        // would log its warning box and the second would be narrowed to 0700.
        options.auto_validate = true;
        exit_status_.reset();
        capture_.clear();
        ::chmod(dir_.path().c_str(), 0755);
        EXPECT_FALSE(prepare(std::move(options)).has_value());
        // Half a pair takes the exit path with status 1, unlike the password file errors, which
        // come back as a plain error.
        EXPECT_EQ(exit_status_, 1);
        EXPECT_TRUE(capture_.has(Level::Error, kTarget,
                                 "Both --admin-user and admin password must be set together (via DRELM_ADMIN_PASSWORD "
                                 "env, or --admin-password-file)"));
        // Nothing after the check ran: neither the auto-validate switch nor the permission repair.
        EXPECT_FALSE(logged_starting(Level::Error, "  SECURITY WARNING"));
        EXPECT_EQ(mode_of(dir_.path()), 0755u);
    }
}

TEST_F(StartServer, AdminPasswordIsKeptOnlyAsAnArgon2idHash) {
    // The outer blanks and the line feed are trimmed, while the space inside "file secret" belongs
    // to the password.
    write("admin-password", "  file secret \n");
    Cli options = cli();
    options.admin_user = "admin";
    // Both sources are filled in so that the test shows which one wins: the hash must match the
    // file's password and not this one.
    options.admin_password = base::SecretString("environment secret");
    options.admin_password_file = dir_ / "admin-password";
    auto prepared = prepare(std::move(options));
    ASSERT_THAT(prepared, IsOk());
    ASSERT_TRUE(prepared->config.admin_credentials);
    const http::AdminCredentials& credentials = *prepared->config.admin_credentials;
    EXPECT_EQ(credentials.username, "admin");
    // Only the algorithm and its cost settings can be compared (19456 KiB of memory, 2 passes, 1
    // lane); the salt and the hash after them differ from run to run.
    EXPECT_THAT(credentials.password_hash, ::testing::StartsWith("$argon2id$v=19$m=19456,t=2,p=1$"));
    EXPECT_TRUE(http::verify_password_hash("file secret", credentials.password_hash));
    EXPECT_FALSE(http::verify_password_hash("environment secret", credentials.password_hash));
    EXPECT_TRUE(capture_.has(Level::Info, kTarget, "Admin Basic Auth enabled for user 'admin'"));
}

TEST_F(StartServer, AdminPasswordFileMustHoldAPassword) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::string error;
    };
    // The blank file trims to nothing and has to be an error, or the admin account would get an
    // empty password.
    const Case cases[] = {
        {"blank file", " \n\t\n", "Admin password file is empty"},
        {"missing file", std::nullopt,
         "Failed to read admin password file '" + (dir_ / "admin-password").string() + "': No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ / "admin-password");
        if (c.text) write("admin-password", *c.text);
        Cli options = cli();  // no --admin-user: the file is read first all the same
        options.admin_password_file = dir_ / "admin-password";
        EXPECT_THAT(prepare(std::move(options)), IsErrWithText(c.error));
        // These failures are returned as errors; the exit seam is left for the unsafe settings.
        EXPECT_FALSE(exit_status_);
    }
}

TEST_F(StartServer, AutoValidateNeedsTheExactAcknowledgement) {
    struct Case {
        const char* name;
        std::optional<std::string> acknowledgement;
        bool accepted;
    };
    // The value is compared byte for byte: another letter case fails, and so does a single line
    // feed at the end, which a value read from a file may carry.
    const Case cases[] = {
        {"none", std::nullopt, false},
        {"lower case", "l-bqrtvglpub-emv-iyui", false},
        {"trailing line feed", std::string(kAutoValidateAcknowledgement) + "\n", false},
        {"exact", std::string(kAutoValidateAcknowledgement), true},
    };
    // The frame line stands above and below the text, hence the count of 2 for `box[0]` further
    // down. The box is logged in accepted and refused rounds alike.
    const std::vector<std::string> box = {
        "===================================================================",
        "  SECURITY WARNING: auto_validate_challenges is ENABLED",
        "  Domain ownership is NOT being verified for HTTP-01 challenges!",
        "  An attacker can obtain certificates for ANY domain.",
        "  This mode is ONLY for isolated testing environments.",
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.acknowledgement) ::setenv("DRELM_ALLOW_AUTO_VALIDATE", c.acknowledgement->c_str(), 1);
        else ::unsetenv("DRELM_ALLOW_AUTO_VALIDATE");
        Cli options = cli();
        options.auto_validate = true;
        // Status and capture are cleared per round; otherwise the status 1 of the refused rounds
        // would still be there when the last, accepted one expects none.
        exit_status_.reset();
        capture_.clear();
        auto prepared = prepare(std::move(options));
        EXPECT_EQ(capture_.count(Level::Error, kTarget, box[0]), 2u);
        for (const auto& line : box) EXPECT_TRUE(capture_.has(Level::Error, kTarget, line));
        EXPECT_EQ(capture_.has(Level::Warn, kTarget, "Auto-validate override accepted via DRELM_ALLOW_AUTO_VALIDATE"),
                  c.accepted);
        if (c.accepted) {
            ASSERT_THAT(prepared, IsOk());
            EXPECT_TRUE(prepared->config.auto_validate_challenges);
            EXPECT_FALSE(exit_status_);
        } else {
            // The recorded exit returns, so `prepare` must still hand back an error and not a
            // configuration.
            EXPECT_FALSE(prepared.has_value());
            EXPECT_EQ(exit_status_, 1);
            EXPECT_TRUE(capture_.has(Level::Error, kTarget, "Refusing to start with auto_validate_challenges in release mode."));
            EXPECT_TRUE(capture_.has(Level::Error, kTarget, "Set DRELM_ALLOW_AUTO_VALIDATE=L-BQRTVGLPUB-EMV-IYUI to override."));
        }
    }
}

TEST_F(StartServer, WithoutAutoValidateNoWarningIsLogged) {
    ASSERT_THAT(prepare(cli()), IsOk());
    // With auto-validation at its default, an ordinary start logs nothing at Error level, so an
    // Error line in the log means that something needs attention.
    EXPECT_FALSE(logged_starting(Level::Error, ""));
}

// ---- permissions and the database ----

TEST_F(StartServer, LoosePermissionsAreNarrowed) {
    // One file and one folder start with a wrong mode (keystore.db at 0400, ca at 0755), and one
    // of each already fits (drelm.db at 0600, tls at 0700). That makes exactly two "Fixing
    // permissions" lines.
    write("keystore.db", "");
    write("drelm.db", "");
    std::filesystem::create_directories(dir_ / "ca");
    std::filesystem::create_directories(dir_ / "tls");
    // The repair expects a folder under this name. A plain file there must keep 0644: mode 0700 is
    // meant for folders.
    write("admin", "a plain file, not a folder");
    ::chmod((dir_ / "keystore.db").c_str(), 0400);
    ::chmod((dir_ / "drelm.db").c_str(), 0600);
    ::chmod((dir_ / "ca").c_str(), 0755);
    ::chmod((dir_ / "tls").c_str(), 0700);
    ::chmod((dir_ / "admin").c_str(), 0644);
    ::chmod(dir_.path().c_str(), 0750);
    // The lockbox file here is not a lockbox: a key file keeps start-up away from it.
    write("tls/server.key", "KEY");
    ASSERT_THAT(prepare(cli()), IsOk());
    // 0400 is stricter than 0600 and is changed all the same: for this file the repair sets the
    // exact mode, it does not merely remove bits.
    EXPECT_EQ(mode_of(dir_ / "keystore.db"), 0600u);
    EXPECT_EQ(mode_of(dir_ / "drelm.db"), 0600u);
    EXPECT_EQ(mode_of(dir_ / "ca"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "tls"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "admin"), 0644u);
    EXPECT_EQ(mode_of(dir_.path()), 0700u);
    EXPECT_TRUE(capture_.has(Level::Warn, kTarget, "Fixing permissions on keystore.db: 400 -> 600"));
    EXPECT_TRUE(capture_.has(Level::Warn, kTarget, "Fixing permissions on ca/: 755 -> 700"));
    EXPECT_TRUE(capture_.has(Level::Warn, kTarget, "State directory has group/other permissions (750), fixing to 0700"));
    EXPECT_EQ(capture_.count_starting(Level::Warn, kTarget, "Fixing permissions"), 2u);

    // Stricter than 0700 is left alone for the state directory itself.
    ::chmod(dir_.path().c_str(), 0500);
    capture_.clear();
    // Called directly, since the rest of start-up adds nothing to this check. 0500 has no group or
    // other bits (0500 & 0077 is 0), and those bits are what the repair of the state directory
    // looks for.
    repair_state_permissions(dir_.path());
    EXPECT_EQ(mode_of(dir_.path()), 0500u);
    EXPECT_FALSE(logged_starting(Level::Warn, "State directory"));
    ::chmod(dir_.path().c_str(), 0700);
}

TEST_F(StartServer, StateDirectoryThatIsAFileIsLeftToTheStoreConstruction) {
    // Every file under it is then missing: nothing is read, nothing is warned about but the mode.
    const std::string file = write("state-file", "not a directory");
    ::chmod(file.c_str(), 0644);
    Cli options = cli();
    options.state_dir = file;
    auto prepared = prepare(std::move(options));
    ASSERT_THAT(prepared, IsOk());
    EXPECT_EQ(prepared->config.state_dir, std::filesystem::path(file));
    // A path below a plain file fails with ENOTDIR, which counts as missing, so the settings files
    // are skipped in silence.
    EXPECT_FALSE(logged_starting(Level::Warn, "Failed to"));
    EXPECT_FALSE(prepared->config.tls_cert);
}

TEST_F(StartServer, DatabaseUrlIsCheckedButNotConnected) {
    // The variable is unset in this first run, which covers the in-memory notice.
    ASSERT_THAT(prepare(cli()), IsOk());
    EXPECT_TRUE(capture_.has(Level::Info, kTarget, "No DRELM_DATABASE_URL set — certificates will only be stored in memory"));

    struct Case {
        const char* url;
        std::optional<std::string> error;
    };
    // Two kinds of refusal: text without a URL form, including the "host=... dbname=..." style, is
    // "not a URL", while a bad percent escape or a foreign scheme is an "invalid connection URL".
    // The name db.invalid cannot resolve, so its success shows that no look-up is made.
    const Case cases[] = {
        // Nothing listens on port 1: a stopped database is only found by the first query.
        {"postgresql://drelm@127.0.0.1:1/drelm", std::nullopt},
        {"postgres://u:p@db.invalid/x?sslmode=require", std::nullopt},
        {"not a url", "Failed to create database pool: not a URL"},
        {"host=127.0.0.1 dbname=x", "Failed to create database pool: not a URL"},
        {"postgresql://%zz@127.0.0.1/x", "Failed to create database pool: Database error: invalid connection URL"},
        {"mysql://127.0.0.1/x", "Failed to create database pool: Database error: invalid connection URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ::setenv("DRELM_DATABASE_URL", c.url, 1);
        capture_.clear();
        auto prepared = prepare(cli());
        // Logged before the pool is made, so it appears for the refused URLs too.
        EXPECT_TRUE(capture_.has(Level::Info, kTarget, "Database URL configured — certificates will be persisted to PostgreSQL"));
        if (c.error) {
            EXPECT_THAT(prepared, IsErrWithText(*c.error));
        } else {
            ASSERT_THAT(prepared, IsOk());
            ASSERT_TRUE(prepared->db);
            // The pool exists but holds no connection yet; the first query would open one.
            EXPECT_EQ(prepared->db->pool().size(), 0u);
        }
    }
}

TEST_F(StartServer, StepsLogInOrder) {
    // The file, the options and the loose mode below are chosen so that each wanted step has
    // something to log.
    write("domain-policy.toml", "[allowed]\n*.test\n");
    Cli options = cli();
    options.dns_server = "127.0.0.1:5353";
    options.admin_user = "admin";
    options.admin_password = base::SecretString("pw");
    ::chmod(dir_.path().c_str(), 0755);
    ASSERT_THAT(prepare(std::move(options)), IsOk());
    const std::vector<std::string> wanted = {
        "Loaded domain policy file", "External URL:", "Admin Basic Auth enabled", "Using custom DNS server",
        "State directory has group/other permissions", "No DRELM_DATABASE_URL set"};
    std::size_t next = 0;
    // A single pass in which `next` moves on only when the line it waits for turns up. Other lines
    // in between are allowed. If "External URL:" came before "Loaded domain policy file", it would
    // be passed over while `next` is 0, the count would end at 1 and the failure would name
    // "External URL:".
    for (const std::string& line : capture_.lines()) {
        if (next < wanted.size() && line.find(wanted[next]) != std::string::npos) ++next;
    }
    EXPECT_EQ(next, wanted.size()) << "out of order from: " << (next < wanted.size() ? wanted[next] : "");
}

}  // namespace
}  // namespace drelm::acme::server
