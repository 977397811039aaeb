/*
 * Turns the argument list into a filled Cli, or into the text and status with which the process
 * ends. Command declares the option table on a CLI11 parser whose callbacks write into the
 * caller's Cli, so both objects have to live through the parse. parse_cli takes the password from
 * the environment, refuses flags written with a value, then runs the parser and maps its
 * exceptions to a ParseExit. The checks of an option run before its callback, which lets the
 * callbacks convert without testing again. A final callback settles what depends on more than one
 * option.
 */
#include "acme/cli/cli.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/version.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::cli {

namespace {

namespace fs = std::filesystem;

// Heads the help text. A test compares its opening words, so a change here needs one there.
constexpr const char* kAbout =
    "DRELM ACME Server - Automatic Certificate Management Environment\n\n"
    "Run without arguments to auto-detect: starts setup wizard if no installation exists, or shows upgrade/uninstall "
    "menu if already installed.";

// A decimal number from 0 to `max`, optionally led by "+"; the parser's own conversion would also
// take hexadecimal and octal forms.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
    // One sign at most is taken off: "+8080" gives 8080, while "++5" keeps a plus and is refused
    // by the next line.
    if (text.starts_with('+')) text.remove_prefix(1);
    // Refuses empty text, which is also what a lone "+" leaves, and with it a minus sign, blanks
    // and the "x" of "0x10".
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With only digits left, what can still fail is the range: 65536 does not fit a 16-bit T and
    // gives no value instead of a wrapped one.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Uses parse_decimal itself, so a text that passes the check is sure to convert in the option's
// callback. An empty result means "accepted" to the library, and the empty description keeps the
// check out of the value name in the help.
template <typename T>
CLI::Validator decimal_validator() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (parse_decimal<T>(text)) return {};
            return "Value " + text + " is not a decimal number from 0 to " + std::to_string(std::numeric_limits<T>::max());
        },
        "", "decimal");
}

// One object, built at the first call, serves the text options. It tests the encoding only, not
// what the text says.
const CLI::Validator& utf8_validator() {
    static const CLI::Validator validator(
        [](std::string& text) -> std::string { return base::is_valid_utf8(text) ? std::string() : "invalid UTF-8"; },
        "", "utf8");
    return validator;
}

// The option table, bound to `cli`. `flags` collects the long names of the flags, which take no
// value in any form.
class Command {
public:
    // The callbacks made in declare() hold `this` or references to fields of `cli`, so this object
    // must not be moved and must not outlive `cli`. declare() runs in the body, when the members
    // it fills have been initialised.
    explicit Command(Cli& cli) : app_(kAbout, std::string(kCommandName)), cli_(cli) {
        // The version text given here comes back as the message of CallForVersion, which parse_cli
        // prints.
        app_.set_version_flag("-V,--version", std::string(kCommandName) + " " + base::kVersion);
        app_.get_formatter()->column_width(32);
        declare();
    }

    CLI::App& app() { return app_; }
    // Complete once the constructor has returned; flag_given_a_value compares the arguments with
    // it.
    const std::vector<std::string>& flags() const { return flags_; }

private:
    static std::string value_name(std::string_view field) {
        std::string name(field);
        // toupper is undefined for negative values other than EOF, so the character goes through
        // unsigned char first.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }
    // "state_dir" becomes "--state-dir". The parser's name and the entry in flags_ both come from
    // here, so the two cannot drift apart.
    static std::string long_name(std::string_view field) {
        std::string name(field);
        for (char& c : name) {
            if (c == '_') c = '-';
        }
        return "--" + name;
    }
    // "port" with "-p" gives "-p,--port", the form in which CLI11 takes two names for one option.
    static std::string names(std::string_view field, std::string_view short_name) {
        std::string out = long_name(field);
        if (!short_name.empty()) out = std::string(short_name) + "," + out;
        return out;
    }

    // By default a repeated flag is accepted and the last one counts; the Throw policy turns
    // "--yes --yes" into an error. disable_flag_override stops "--yes=false" but not "--yes=true",
    // hence the entry in flags_.
    void flag(std::string_view field, bool& target, const char* help, std::string_view short_name = "") {
        app_.add_flag(names(field, short_name), target, help)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->disable_flag_override();
        flags_.push_back(long_name(field));
    }
    // The check is attached before the default is set, so the default has to pass it too. Whether
    // the text makes sense, for instance as a log level, is not decided here.
    CLI::Option* text(std::string_view field, std::string& target, const char* default_value, const char* help) {
        return app_.add_option(names(field, ""), target, help)
            ->type_name(value_name(field))
            ->check(utf8_validator())
            ->default_val(default_value);
    }
    // There is no default, so the callback runs only for a value that was given, and an absent
    // option leaves the target without one.
    CLI::Option* optional_text(std::string_view field, std::optional<std::string>& target, const char* help) {
        return app_
            .add_option_function<std::string>(
                names(field, ""), [&target](const std::string& value) { target = value; }, help)
            ->type_name(value_name(field))
            ->check(utf8_validator());
    }
    // No UTF-8 check, unlike the text options, since a file name may hold other bytes. Nor is the
    // file looked for, so a path that does not exist passes.
    void optional_path(std::string_view field, std::optional<fs::path>& target, const char* help,
                       std::string_view short_name = "") {
        app_.add_option_function<std::string>(
                names(field, short_name), [&target](const std::string& value) { target = fs::path(value); }, help)
            ->type_name(value_name(field));
    }
    // Each occurrence adds one value, duplicates included. Without allow_extra_args(false) the
    // option would go on collecting, and "--allow-domain a.test b.test" would take the second word
    // instead of being refused.
    void texts(std::string_view field, std::vector<std::string>& target, const char* help) {
        app_.add_option(names(field, ""), target, help)
            ->type_name(value_name(field))
            ->allow_extra_args(false)
            ->check(utf8_validator());
    }
    // The dereference relies on the check attached below: it runs before the callback, so
    // parse_decimal has already succeeded on this text. Without that check a malformed number
    // would be undefined behaviour. The upper limit follows from the type of the field, so
    // widening the field widens the option.
    template <typename T>
    void number(std::string_view field, T& target, const char* default_value, const char* help,
                std::string_view short_name = "") {
        app_.add_option_function<std::string>(
                names(field, short_name), [&target](const std::string& value) { target = *parse_decimal<T>(value); },
                help)
            ->type_name(value_name(field))
            ->check(decimal_validator<T>())
            ->default_val(default_value);
    }
    // For a field that must tell "not given" from a number, 0 included. The optional is assigned
    // as it comes, so nothing is dereferenced.
    template <typename T>
    void optional_number(std::string_view field, std::optional<T>& target, const char* help) {
        app_.add_option_function<std::string>(
                names(field, ""), [&target](const std::string& value) { target = parse_decimal<T>(value); }, help)
            ->type_name(value_name(field))
            ->check(decimal_validator<T>());
    }

    // The help lists the options in the order of these calls, and a test checks that order for
    // some of them, so a new option belongs where it should be shown.
    void declare() {
        flag("uninstall", cli_.uninstall, "Uninstall/remove an existing installation");
        // Same flag, another name; the help shows only --uninstall.
        app_.add_flag("--remove", remove_)->group("")->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->disable_flag_override();
        // Entered by hand because this flag does not go through flag(); without the entry
        // "--remove=true" would be accepted.
        flags_.push_back("--remove");
        flag("install_service", cli_.install_service, "Install systemd service");
        flag("status", cli_.status, "Show installation status");
        flag("update_crl", cli_.update_crl, "Regenerate CRL (run periodically via cron/timer)");
        flag("renew_tls", cli_.renew_tls, "Renew TLS certificate if expiring soon (run periodically via timer)");
        number("port", cli_.port, "8080", "Port to listen on", "-p");
        text("host", cli_.host, "0.0.0.0", "Host to bind to");
        optional_text("external_url", cli_.external_url, "External URL (for generating URLs in responses)");
        text("ca_id", cli_.ca_id, "default", "CA ID for certificate issuance");
        optional_path("state_dir", cli_.state_dir, "State directory for CA storage (e.g., .drelm)", "-s");
        flag("auto_validate", cli_.auto_validate, "Auto-validate challenges (for testing only, INSECURE!)");
        flag("allow_wildcards", cli_.allow_wildcards,
             "Allow wildcard certificates (disabled by default) When enabled, wildcards still require DNS-01 with real "
             "TXT record verification");
        optional_text("dns_server", cli_.dns_server,
                      "Custom DNS server for challenge validation (e.g., 8.8.8.8:53 or 127.0.0.1:5353) If not set, "
                      "uses system default DNS");
        // Here 0 is an ordinary accepted number and reaches the field unchanged; what it stands
        // for is left to the code that reads the field.
        number("cert_validity_days", cli_.cert_validity_days, "90",
               "Certificate validity period in days (default: 90, matching Let's Encrypt convention). Set to 1 for "
               "short-lived/zero-trust certificates, or 0 for 24-hour ephemeral certs. Values <= 7 disable CDP/AIA "
               "extensions (short-lived certs expire before revocation)");
        optional_number("cert_validity_minutes", cli_.cert_validity_minutes,
                        "Certificate validity in minutes (overrides --cert-validity-days when set). For stress testing "
                        "or zero-trust architectures with very short-lived certs. Example: --cert-validity-minutes 30 "
                        "for 30-minute certificates");
        optional_text("terms_of_service", cli_.terms_of_service, "Terms of service URL");
        optional_text("website", cli_.website, "Website URL");
        texts("caa_identity", cli_.caa_identity, "CAA identity (can be specified multiple times)");
        flag("external_account_required", cli_.external_account_required, "Require external account binding");
        optional_path("tls_cert", cli_.tls_cert, "TLS certificate path (enables HTTPS)");
        optional_path("tls_key", cli_.tls_key, "TLS private key path");
        optional_path("client_ca", cli_.client_ca,
                      "Client CA certificate for optional mTLS verification (PEM) When set, client certificates from "
                      "this CA are validated at TLS handshake. Connections without client certs are still allowed "
                      "(for ACME protocol)");
        optional_text("cdp_url", cli_.cdp_url,
                      "CRL Distribution Point URL (included in issued certificates) Example: "
                      "http://pki.example.com/crl/issuing-ca.crl");
        optional_text("aia_base_url", cli_.aia_base_url,
                      "Authority Information Access base URL (for OCSP and CA Issuer in issued certificates) OCSP URL "
                      "will be {base}/ocsp, CA Issuer will be {base}/{ca-name}.crt Example: http://pki.example.com");
        optional_path("http_challenge_dir", cli_.http_challenge_dir,
                      "HTTP-01 challenge directory for certbot webroot mode When set, the HTTP redirect server (port "
                      "80) will serve challenge files from this directory instead of redirecting them to HTTPS. "
                      "Example: /var/www/html/.well-known/acme-challenge");
        text("log_level", cli_.log_level, "info", "Log level (trace, debug, info, warn, error)");
        flag("yes", cli_.yes, "Auto-accept all confirmation prompts (for automated/scripted setup)", "-y");
        optional_path("import_cert", cli_.import_cert,
                      "Import a signed subordinate CA certificate (after Windows CA signs the CSR)");
        optional_path("import_chain", cli_.import_chain,
                      "Import parent CA certificate for chain building (optional, for subordinate CAs)");
        flag("no_rate_limit", cli_.no_rate_limit,
             "Disable rate limiting (for stress testing only — NEVER use in production)");
        texts("allow_domain", cli_.allow_domain,
              "Allowed domain patterns (glob-style, can be specified multiple times). When set, only domains matching "
              "at least one pattern are accepted. Examples: --allow-domain '*.internal.example' --allow-domain "
              "'intranet.example' Patterns: *.example.com matches one label level, **.example.com matches any depth, "
              "example.com matches exactly");
        texts("deny_domain", cli_.deny_domain,
              "Denied domain patterns (glob-style, can be specified multiple times). Checked before allowed domains — "
              "explicit deny always wins. Examples: --deny-domain '*.prod.internal.example' --deny-domain "
              "'secret.internal.example'");
        optional_path("domain_policy_file", cli_.domain_policy_file,
                      "Domain policy file path (TOML format with [allowed] and [denied] sections). Patterns from this "
                      "file are merged with --allow-domain / --deny-domain CLI flags. Default: "
                      "{state_dir}/domain-policy.toml (if it exists)");
        // A value on the command line wins over the variable, and an empty variable counts as
        // absent.
        optional_text("admin_user", cli_.admin_user,
                      "Admin username for Basic Auth on /admin routes. Pair with DRELM_ADMIN_PASSWORD env var or "
                      "--admin-password-file. Enables browser-based login to the admin dashboard")
            ->envname("DRELM_ADMIN_USER");
        // Only the path is recorded; the file is not opened during the parse.
        optional_path("admin_password_file", cli_.admin_password_file,
                      "Path to a file containing the admin password (alternative to DRELM_ADMIN_PASSWORD env var). "
                      "The file should contain the password as plain text; trailing whitespace is trimmed. Prefer this "
                      "over env vars in environments where /proc/*/environ is readable");
        flag("generate_subordinate_csr", cli_.generate_subordinate_csr,
             "Generate subordinate CA CSR (non-interactive mode) Requires: --org, --cn, --external-url, and passphrase "
             "via DRELM_LOCKBOX_PASSPHRASE env");
        optional_text("org", cli_.org,
                      "Organization name for certificate subject (used with --generate-subordinate-csr)");
        optional_text("cn", cli_.cn, "Common Name for the subordinate CA (used with --generate-subordinate-csr)");
        text("algorithm", cli_.algorithm, "ecdsa-p256",
             "Algorithm for CSR (used with --generate-subordinate-csr) Options: ecdsa-p256, ecdsa-p384, rsa-2048, "
             "rsa-4096");
        flag("test_winrm", cli_.test_winrm,
             "Test WinRM connectivity at startup instead of waiting for the first request. When a Windows CA Bridge "
             "signer is configured, this eagerly connects to the Windows CA and fetches its certificate. Exits with an "
             "error if unreachable");
        declare_backup();
        // Runs after the whole line has been read, which is why --state-dir may stand on either
        // side of the command word.
        app_.callback([this] {
            // The alias has its own variable and is merged here, so either name sets the field and
            // giving both is not a repetition.
            cli_.uninstall = cli_.uninstall || remove_;
            cli_.backup = backup_->parsed();
            // Other modes may go without a state directory, so the option cannot be marked as
            // required in the table. The exception leaves app.parse like one of the parser's own
            // and ends as status 2.
            if (cli_.backup && !cli_.state_dir) throw CLI::RequiredError("backup: --state-dir");
        });
    }

    // The one command word: what the backup timer's service runs. The options of the command line
    // (--state-dir among them) may follow it.
    void declare_backup() {
        backup_ = app_.add_subcommand("backup", "Make one full backup of --state-dir into --backup-dir without "
                                                "asking, print its path, and keep the newest backups that "
                                                "backup-config.json asks for (what the backup timer runs)");
        // Hands options this command does not know to the main one; without it "backup --state-dir
        // S" would be refused. A stray word after the command is still an error.
        backup_->fallthrough();
        // A requirement of a subcommand counts only when its word is given, so the other modes do
        // not ask for this option. Without the word the option is unknown and refused.
        backup_
            ->add_option_function<std::string>(
                "--backup-dir", [this](const std::string& value) { cli_.backup_dir = fs::path(value); },
                "Directory that receives the backup")
            ->type_name("BACKUP_DIR")
            ->required();
        // Set up as flag() would do it, but by hand, because flag() adds to the main command and
        // this one belongs to `backup`.
        backup_->add_flag("--encrypt", cli_.encrypt, "Encrypt the backup with DRELM_LOCKBOX_PASSPHRASE")
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->disable_flag_override();
        flags_.push_back("--encrypt");
    }

    CLI::App app_;
    Cli& cli_;
    // Owned by app_. Set in declare_backup and read in the final callback to learn whether the
    // word was given.
    CLI::App* backup_ = nullptr;
    bool remove_ = false;
    std::vector<std::string> flags_;
};

// The parser lets "--flag=true" through; a flag takes no value in any form.
std::optional<std::string> flag_given_a_value(const std::vector<std::string>& args, const std::vector<std::string>& flags) {
    // Starts at 1, since the first element is the program's name and may contain anything.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const std::size_t equals = arg.find('=');
        // Short forms and words without "=" are left to the parser.
        if (!arg.starts_with("--") || equals == std::string::npos) continue;
        // For "--yes=false" the name is "--yes". It must equal a listed name in full, so
        // "--port=9000" passes and keeps its value.
        const std::string name = arg.substr(0, equals);
        for (const std::string& flag : flags) {
            if (flag == name) return name + ": a flag takes no value";
        }
    }
    return std::nullopt;
}

// A plain formatter gives the usage alone, without the option table that the full help would add.
std::string usage_line(const CLI::App& app) {
    return CLI::Formatter().make_usage(&app, app.get_name());
}

}  // namespace

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
    Cli cli;
    Command command(cli);
    CLI::App& app = command.app();
    // An empty variable counts as unset, and blanks around the password are kept. The variable is
    // the sole source of this field: no option writes it, so the password does not have to appear
    // in a process listing.
    if (const char* password = std::getenv("DRELM_ADMIN_PASSWORD"); password != nullptr && *password != '\0')
        cli.admin_password = base::SecretString(password);

    // Comes before the parser runs, so such a flag is reported even on a line that also asks for
    // help.
    if (const auto fault = flag_given_a_value(args, command.flags()))
        return ParseExit{2, {}, *fault + "\n" + usage_line(app)};
    std::vector<const char*> argv;
    // The pointers refer to the strings in `args`, which stay unchanged until the parse is over.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    // The parser skips the first entry as the program's name, so an empty list gets one and is
    // read as a line without options. The view covers a string literal, so data() ends in a null
    // character.
    if (argv.empty()) argv.push_back(kCommandName.data());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& e) {
        // Help and version have to be caught before ParseError, which is their base class;
        // otherwise they would end with status 2. The exception does not carry the help text, so
        // app.exit writes it into the first stream.
        std::ostringstream out, err;
        app.exit(e, out, err);
        return ParseExit{0, out.str(), {}};
    } catch (const CLI::CallForVersion& e) {
        // Here the exception's message is itself the text to print.
        return ParseExit{0, std::string(e.what()) + "\n", {}};
    } catch (const CLI::ParseError& e) {
        // The missing --state-dir thrown by the final callback arrives here too.
        return ParseExit{2, {}, std::string(e.what()) + "\n" + usage_line(app)};
    }
    return cli;
}

Cli parse_cli_or_exit(const std::vector<std::string>& args) {
    auto parsed = parse_cli(args);
    // The move is spelled out because `cli` points into `parsed`, and a plain return would copy
    // the record.
    if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
    const ParseExit& exit = std::get<ParseExit>(parsed);
    // At least one of the two texts is empty, and printing an empty one does nothing, so no case
    // has to be told apart.
    std::fputs(exit.output.c_str(), stdout);
    std::fputs(exit.error_output.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // The qualified name is needed, because the local `exit` hides the function.
    std::exit(exit.status);
}

}  // namespace drelm::acme::cli
