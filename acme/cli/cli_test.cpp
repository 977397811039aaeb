/*
 * Tests the command line through parse_cli alone, so no process ends and nothing is printed by the
 * parser. The fixture keeps the two environment variables unset around each test and wraps the
 * call in two helpers, one for lines that should parse and one for lines that should end the
 * process. The tests then cover defaults, the binding of options to fields, the written forms of
 * values, refusals, help and version, and the environment. Expected limits and texts are written
 * out here instead of being taken from the option table, so a change there shows up as a failure.
 */
#include "acme/cli/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/version.hpp"

namespace drelm::acme::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The environment belongs to the whole process. Clearing it before a test shuts out what the
// caller had set, and clearing it afterwards keeps one test's variables from the next.
class CommandLine : public ::testing::Test {
protected:
    CommandLine() { clear_environment(); }
    ~CommandLine() override { clear_environment(); }
    static void clear_environment() {
        ::unsetenv("DRELM_ADMIN_USER");
        ::unsetenv("DRELM_ADMIN_PASSWORD");
    }

    // Puts the program's name in front, since parse_cli does not read the first element as an
    // option.
    static std::vector<std::string> words(std::initializer_list<std::string> rest) {
        std::vector<std::string> args{"drelm-acme"};
        args.insert(args.end(), rest);
        return args;
    }
    // For lines that should parse. A fatal assertion cannot be used in a function that returns a
    // value, so an unexpected end is recorded as a failure and a default record lets the caller go
    // on.
    static Cli parsed(std::initializer_list<std::string> rest) {
        auto result = parse_cli(words(rest));
        if (auto* exit = std::get_if<ParseExit>(&result)) {
            ADD_FAILURE() << "parse ended with " << exit->status << ": " << exit->error_output;
            return Cli{};
        }
        // The record sits inside the local variant, so it is moved out explicitly to avoid a copy.
        return std::move(std::get<Cli>(result));
    }
    // The counterpart for lines that should end the process: here a successful parse is the
    // failure, and the empty result has status 0.
    static ParseExit exited(std::initializer_list<std::string> rest) {
        auto result = parse_cli(words(rest));
        if (!std::holds_alternative<ParseExit>(result)) {
            ADD_FAILURE() << "parse succeeded";
            return {};
        }
        return std::get<ParseExit>(result);
    }
};

TEST_F(CommandLine, NoArgumentsGiveTheDefaults) {
    const Cli cli = parsed({});
    EXPECT_EQ(cli.port, 8080);
    EXPECT_EQ(cli.host, "0.0.0.0");
    EXPECT_EQ(cli.ca_id, "default");
    EXPECT_EQ(cli.cert_validity_days, 90u);
    EXPECT_EQ(cli.log_level, "info");
    EXPECT_EQ(cli.algorithm, "ecdsa-p256");
    // The flags are read in one loop; a failure tells that one of them is set, not which.
    for (const bool flag : {cli.uninstall, cli.install_service, cli.status, cli.update_crl, cli.renew_tls,
                            cli.auto_validate, cli.allow_wildcards, cli.external_account_required, cli.yes,
                            cli.no_rate_limit, cli.generate_subordinate_csr, cli.test_winrm}) {
        EXPECT_FALSE(flag);
    }
    // An optional tests as true when it holds a value, even an empty or zero one, so this demands
    // that the fields were left untouched.
    EXPECT_FALSE(cli.external_url || cli.dns_server || cli.terms_of_service || cli.website || cli.cdp_url ||
                 cli.aia_base_url || cli.admin_user || cli.org || cli.cn || cli.cert_validity_minutes ||
                 cli.admin_password);
    EXPECT_FALSE(cli.state_dir || cli.tls_cert || cli.tls_key || cli.client_ca || cli.http_challenge_dir ||
                 cli.import_cert || cli.import_chain || cli.domain_policy_file || cli.admin_password_file);
    EXPECT_TRUE(cli.caa_identity.empty() && cli.allow_domain.empty() && cli.deny_domain.empty());
}

// One long line sets the options together, which also shows that modes such as --uninstall and
// --status do not exclude each other in the parser. Related options get different values, for
// example a.crt and a.key, so two swapped bindings would be seen. The files named here need not
// exist.
TEST_F(CommandLine, EveryOptionFillsItsField) {
    const Cli cli = parsed({"--uninstall", "--install-service", "--status", "--update-crl", "--renew-tls", "-p", "9443",
                            "--host", "[::]", "--external-url", "https://ca.example", "--ca-id", "ca2", "-s",
                            "/var/lib/drelm", "--auto-validate", "--allow-wildcards", "--dns-server", "127.0.0.1:5353",
                            "--cert-validity-days", "0", "--cert-validity-minutes", "30", "--terms-of-service", "t",
                            "--website", "w", "--caa-identity", "c", "--external-account-required", "--tls-cert", "a.crt",
                            "--tls-key", "a.key", "--client-ca", "ca.pem", "--cdp-url", "cdp", "--aia-base-url", "aia",
                            "--http-challenge-dir", "/srv/h", "--log-level", "debug", "-y", "--import-cert", "i.crt",
                            "--import-chain", "i-chain.crt", "--no-rate-limit", "--allow-domain", "*.test",
                            "--deny-domain", "bad.test", "--domain-policy-file", "p.toml", "--admin-user", "admin",
                            "--admin-password-file", "pw.txt", "--generate-subordinate-csr", "--org", "Org", "--cn",
                            "Sub CA", "--algorithm", "rsa-4096", "--test-winrm"});
    EXPECT_TRUE(cli.uninstall && cli.install_service && cli.status && cli.update_crl && cli.renew_tls &&
                cli.auto_validate && cli.allow_wildcards && cli.external_account_required && cli.yes &&
                cli.no_rate_limit && cli.generate_subordinate_csr && cli.test_winrm);
    EXPECT_EQ(cli.port, 9443);
    EXPECT_EQ(cli.host, "[::]");
    EXPECT_EQ(cli.external_url, "https://ca.example");
    EXPECT_EQ(cli.ca_id, "ca2");
    EXPECT_EQ(cli.state_dir, std::filesystem::path("/var/lib/drelm"));
    EXPECT_EQ(cli.dns_server, "127.0.0.1:5353");
    // Differs from the default of 90, so it shows that a given 0 is stored and not mistaken for
    // "not given".
    EXPECT_EQ(cli.cert_validity_days, 0u);
    EXPECT_EQ(cli.cert_validity_minutes, 30u);
    EXPECT_EQ(cli.terms_of_service, "t");
    EXPECT_EQ(cli.website, "w");
    EXPECT_EQ(cli.caa_identity, std::vector<std::string>{"c"});
    EXPECT_EQ(cli.tls_cert, std::filesystem::path("a.crt"));
    EXPECT_EQ(cli.tls_key, std::filesystem::path("a.key"));
    EXPECT_EQ(cli.client_ca, std::filesystem::path("ca.pem"));
    EXPECT_EQ(cli.cdp_url, "cdp");
    EXPECT_EQ(cli.aia_base_url, "aia");
    EXPECT_EQ(cli.http_challenge_dir, std::filesystem::path("/srv/h"));
    EXPECT_EQ(cli.log_level, "debug");
    EXPECT_EQ(cli.import_cert, std::filesystem::path("i.crt"));
    EXPECT_EQ(cli.import_chain, std::filesystem::path("i-chain.crt"));
    EXPECT_EQ(cli.allow_domain, std::vector<std::string>{"*.test"});
    EXPECT_EQ(cli.deny_domain, std::vector<std::string>{"bad.test"});
    EXPECT_EQ(cli.domain_policy_file, std::filesystem::path("p.toml"));
    EXPECT_EQ(cli.admin_user, "admin");
    EXPECT_EQ(cli.admin_password_file, std::filesystem::path("pw.txt"));
    EXPECT_EQ(cli.org, "Org");
    EXPECT_EQ(cli.cn, "Sub CA");
    EXPECT_EQ(cli.algorithm, "rsa-4096");
}

// Covers a value after a space, after "=" and joined to a short name, and the ends of the number
// ranges.
TEST_F(CommandLine, ValuesAreTakenInEveryWrittenForm) {
    EXPECT_EQ(parsed({"--port=9000"}).port, 9000);
    EXPECT_EQ(parsed({"-p9001"}).port, 9001);
    EXPECT_EQ(parsed({"-p", "0"}).port, 0);
    // The largest 16-bit number; 65536 is among the refused lines further down.
    EXPECT_EQ(parsed({"-p", "65535"}).port, 65535);
    // The largest 32-bit number, 2^32 - 1, so the field must be unsigned and at least that wide.
    EXPECT_EQ(parsed({"--cert-validity-days", "4294967295"}).cert_validity_days, 4294967295u);
    EXPECT_EQ(parsed({"-s/tmp/x"}).state_dir, std::filesystem::path("/tmp/x"));
    // The alias has no field of its own; it shows up as `uninstall`.
    EXPECT_TRUE(parsed({"--remove"}).uninstall);
    // Paths are taken as the system gives them, UTF-8 or not.
    EXPECT_EQ(parsed({"--tls-cert", "caf\xe9.crt"}).tls_cert, std::filesystem::path("caf\xe9.crt"));
}

TEST_F(CommandLine, RepeatableOptionsKeepEveryValueInOrder) {
    // The options are mixed so that each list must keep its own order. The comma in "a,b.test"
    // does not split the value, the doubled "x.test" is kept twice, and the form with "=" adds to
    // the same list.
    const Cli cli = parsed({"--caa-identity", "b.example", "--allow-domain", "a,b.test", "--caa-identity", "a.example",
                            "--deny-domain", "x.test", "--deny-domain", "x.test", "--caa-identity=c.example"});
    EXPECT_EQ(cli.caa_identity, (std::vector<std::string>{"b.example", "a.example", "c.example"}));
    EXPECT_EQ(cli.allow_domain, std::vector<std::string>{"a,b.test"});
    EXPECT_EQ(cli.deny_domain, (std::vector<std::string>{"x.test", "x.test"}));
}

TEST_F(CommandLine, MalformedCommandLinesEndWithStatus2AndTheUsage) {
    // The numeric rows go one past the range (65536, and 4294967296 for 32 bits), below zero, or
    // hold something other than decimal digits. The others repeat an option, give a flag a value,
    // use an unknown name or a stray word, leave a value out, or pass a lone byte 0xE9, which is
    // not valid UTF-8.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "0x10"},
        {"--port", "8o80"},
        {"--port", ""},
        {"--cert-validity-days", "4294967296"},
        {"--cert-validity-minutes", "-5"},
        {"--port", "1", "--port", "2"},
        {"--yes", "--yes"},
        {"-y", "-y"},
        {"--status=true"},
        {"--yes=false"},
        {"--no-such-option"},
        {"stray"},
        {"--allow-domain", "a.test", "b.test"},
        {"--host"},
        {"--host", "caf\xe9"},
        {"--admin-password", "secret"},
    };
    for (const auto& rest : cases) {
        std::vector<std::string> args{"drelm-acme"};
        args.insert(args.end(), rest.begin(), rest.end());
        // Prints the words of the failing row, with unprintable bytes escaped.
        SCOPED_TRACE(::testing::PrintToString(rest));
        auto result = parse_cli(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
        const ParseExit& exit = std::get<ParseExit>(result);
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.output, "");
        // Holds for both ways to a refusal: the check for flags with a value, made before the
        // parser runs, and the parser's own errors.
        EXPECT_THAT(exit.error_output, HasSubstr("Usage: drelm-acme"));
    }
}

TEST_F(CommandLine, HelpAndVersionGoToStandardOutputWithStatus0) {
    const ParseExit version = exited({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("drelm-acme ") + base::kVersion + "\n");
    // Pins the number itself, so a new version has to be entered here as well; the comparison
    // above would accept any.
    EXPECT_EQ(std::string(base::kVersion), "0.5.2");
    EXPECT_EQ(exited({"-V"}).output, version.output);

    const ParseExit help = exited({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.error_output, "");
    // Only the start is compared, so the rest of the description may change freely.
    EXPECT_THAT(help.output, ::testing::StartsWith("DRELM ACME Server - Automatic Certificate Management Environment\n\n"
                                                   "Run without arguments to auto-detect:"));
    EXPECT_EQ(exited({"-h"}).output, help.output);
    // Value names, environment fallback, the hidden alias and the hidden password.
    EXPECT_THAT(help.output, HasSubstr("--port PORT"));
    EXPECT_THAT(help.output, HasSubstr("--state-dir STATE_DIR"));
    EXPECT_THAT(help.output, HasSubstr("DRELM_ADMIN_USER"));
    // Looks through the whole help, so no other option's text may mention the alias either.
    EXPECT_THAT(help.output, Not(HasSubstr("--remove")));
    EXPECT_THAT(help.output, Not(HasSubstr("Stored as Argon2 hash")));
    // Declaration order.
    const std::vector<std::string> order = {"--uninstall", "--renew-tls", "--port", "--state-dir", "--caa-identity",
                                            "--log-level", "--yes", "--deny-domain", "--admin-user",
                                            "--admin-password-file", "--algorithm", "--test-winrm"};
    std::size_t at = 0;
    for (const std::string& name : order) {
        // Each search starts at the previous hit, so a name that occurs only before it is not
        // found. The names are a selection; options between them may come and go.
        const std::size_t found = help.output.find(name, at);
        // Fatal, because with npos as the next start the remaining searches would fail as well and
        // hide the first cause.
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order";
        at = found;
    }
}

TEST_F(CommandLine, AdminUserFallsBackToTheEnvironmentThePasswordComesOnlyFromIt) {
    // The fixture has cleared the variable, so this is the state without any source.
    EXPECT_FALSE(parsed({}).admin_user);
    ::setenv("DRELM_ADMIN_USER", "from-env", 1);
    EXPECT_EQ(parsed({}).admin_user, "from-env");
    // The variable is still set here, so this shows that the option takes precedence.
    EXPECT_EQ(parsed({"--admin-user", "from-option"}).admin_user, "from-option");

    ::setenv("DRELM_ADMIN_PASSWORD", "  secret  ", 1);
    const Cli cli = parsed({});
    // Stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(cli.admin_password);
    // Blanks at both ends survive, so the value is not trimmed on its way from the environment.
    EXPECT_EQ(cli.admin_password->view(), "  secret  ");
    // Set but empty counts as not set, for both.
    ::setenv("DRELM_ADMIN_USER", "", 1);
    ::setenv("DRELM_ADMIN_PASSWORD", "", 1);
    const Cli empty = parsed({});
    EXPECT_FALSE(empty.admin_user || empty.admin_password);
}

// A line with a single flag changes that flag only: the port stays at its default, and the user
// name still comes from the environment.
TEST_F(CommandLine, TheMenusFixedListGivesTheDefaultsAndOneFlag) {
    ::setenv("DRELM_ADMIN_USER", "ops", 1);
    const Cli cli = parsed({"--status"});
    EXPECT_TRUE(cli.status);
    EXPECT_FALSE(cli.uninstall);
    EXPECT_EQ(cli.port, 8080);
    EXPECT_EQ(cli.admin_user, "ops");
}

}  // namespace
}  // namespace drelm::acme::cli
