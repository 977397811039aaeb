/*
 * Turns the command line into a configuration and a database handle, then passes both to the
 * server run. prepare_server merges the options with files of the state directory and stops at the
 * first step that returns an error. Its order matters: the lockbox is opened before the default
 * URL is formed, and the database comes last, so a bad configuration is reported before a
 * connection is tried. Host lookups and start-up checks arrive through StartupSeams, so a caller
 * can replace the system's answers.
 */
#include "acme/server/start_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8_text.hpp"
#include "acme/server/domain_policy_file.hpp"
#include "acme/server/run_server.hpp"
#include "acme/server/start_server_files.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::server {

namespace {

namespace ip = boost::asio::ip;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "drelm_acme::server_startup";

std::optional<std::string> system_host_name() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
    // POSIX does not say whether a name cut to fit ends in a null byte, so strnlen bounds the read
    // to the buffer.
    return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

// The local address of a UDP socket connected to a public resolver: the address the routing
// table would send from. Connecting a datagram socket sends nothing.
std::optional<ip::address> system_outbound_address() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in resolver{};
    resolver.sin_family = AF_INET;
    resolver.sin_port = htons(53);
    ::inet_pton(AF_INET, "8.8.8.8", &resolver.sin_addr);
    sockaddr_in local{};
    socklen_t local_size = sizeof local;
    // The chain stops at the first call that fails, and its outcome is kept in `ok` so that the
    // descriptor is closed on success and failure alike.
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&resolver), sizeof resolver) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return ip::address_v4(ntohl(local.sin_addr.s_addr));
}

// The three keys start-up takes from acme-config.json.
struct AcmeConfigFile {
    bool auto_validate = false;
    bool allow_wildcards = false;
    std::optional<std::string> dns_server;
};

AcmeConfigFile read_acme_config(const fs::path& state_dir) {
    AcmeConfigFile file;
    const std::optional<nlohmann::json> document = read_settings_object(state_dir, "acme-config.json");
    // No usable settings object means the defaults: both flags off and no DNS server.
    if (!document) return file;
    const auto flag = [&](const char* key) {
        const auto it = document->find(key);
        // The type is tested before get, which throws on a mismatch. A value of another type
        // counts as false, so "auto_validate": "true", a string, does not turn the flag on.
        return it != document->end() && it->is_boolean() && it->get<bool>();
    };
    file.auto_validate = flag("auto_validate");
    file.allow_wildcards = flag("allow_wildcards");
    if (const auto it = document->find("dns_server"); it != document->end() && it->is_string())
        file.dns_server = it->get<std::string>();
    return file;
}

// `option` when given, else `default_file` under the state directory when it exists.
std::optional<fs::path> file_default(const std::optional<fs::path>& option, const std::optional<fs::path>& state_dir,
                                     std::initializer_list<const char*> candidates) {
    // A path given as an option is returned without a look at the disk, so a mistyped one is not
    // quietly replaced by a default. Among the candidates the first that exists wins, which puts
    // tls/server-chain.crt ahead of tls/server.crt.
    if (option) return option;
    if (!state_dir) return std::nullopt;
    for (const char* candidate : candidates) {
        if (path_exists(*state_dir / candidate)) return *state_dir / candidate;
    }
    return std::nullopt;
}

// Says so when only half of the TLS material is there: the server then answers in plain HTTP.
void warn_half_tls(const AcmeServerConfig& config) {
    // A key file and a lockbox key count alike, as in the `tls_on` test of prepare_server; the two
    // must agree, or the warning and the URL's scheme would contradict each other. With both
    // halves present, or neither, nothing is logged.
    const bool has_key = config.tls_key || config.tls_key_pem;
    if (config.tls_cert && !has_key) {
        base::log::warn(kTarget, "TLS certificate has no private key (--tls-key, tls/server.key or the lockbox entry "
                                 "\"tls-server\"); serving plain HTTP",
                        {{"certificate", *config.tls_cert}});
    } else if (!config.tls_cert && has_key) {
        // For a lockbox key the log gets the entry's name, not the key text in tls_key_pem.
        const std::string key = config.tls_key ? config.tls_key->string() : "lockbox entry \"tls-server\"";
        base::log::warn(kTarget, "TLS private key has no certificate (--tls-cert, tls/server-chain.crt or "
                                 "tls/server.crt); serving plain HTTP",
                        {{"key", key}});
    }
}

// A URL's scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
bool has_url_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(text[0])) return false;
    for (const char c : text.substr(1, colon - 1)) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

base::Result<std::shared_ptr<db::DbStore>, ServerError> connect_database() {
    const char* url = std::getenv("DRELM_DATABASE_URL");
    // A value that is not valid UTF-8 is treated like an unset variable. Both give a null store,
    // which is a success and means memory only; a URL that is present but fails below is an error
    // and stops start-up.
    if (url == nullptr || !base::is_valid_utf8(url)) {
        base::log::info(kTarget, "No DRELM_DATABASE_URL set — certificates will only be stored in memory");
        return std::shared_ptr<db::DbStore>();
    }
    base::log::info(kTarget, "Database URL configured — certificates will be persisted to PostgreSQL");
    // Only the scheme is checked here, leaving the rest of the URL to connect. The message does
    // not repeat the value, since a database URL can carry a password.
    if (!has_url_scheme(url)) return base::Err(ServerError("Failed to create database pool: not a URL"));
    auto store = db::DbStore::connect(url);
    if (!store) return base::Err(ServerError(fmt::format("Failed to create database pool: {}", store.error().to_string())));
    return std::move(*store);
}

}  // namespace

StartupSeams StartupSeams::process() {
    return StartupSeams{
        .host_name = system_host_name,
        .outbound_address = system_outbound_address,
        .checks = StartupChecks::process(),
    };
}

base::Result<ip::tcp::endpoint, ServerError> parse_bind_address(std::string_view host, std::uint16_t port) {
    const auto invalid = [] { return base::Err(ServerError("invalid socket address syntax")); };
    boost::system::error_code error;
    ip::address address;
    // Brackets select IPv6 and everything else is read as IPv4, so "[::1]" is accepted while "::1"
    // and "localhost" are errors; names are not resolved.
    if (host.starts_with('[') && host.ends_with(']')) {
        const std::string inner(host.substr(1, host.size() - 2));
        // make_address_v6 would accept a scope such as "fe80::1%eth0", so the percent sign is
        // turned down before parsing.
        if (inner.find('%') != std::string::npos) return invalid();
        address = ip::make_address_v6(inner, error);
    } else {
        address = ip::make_address_v4(std::string(host), error);
    }
    if (error) return invalid();
    return ip::tcp::endpoint(address, port);
}

std::string default_url_host(std::string_view host, const StartupSeams& seams) {
    // Only the IPv4 wildcard is replaced, as it is no address for a client to call. Other hosts
    // pass unchanged, so an IPv6 host keeps the brackets that a URL needs.
    if (host != "0.0.0.0") return std::string(host);
    if (const auto name = seams.host_name()) {
        // Host names come as raw bytes, so they are made valid UTF-8 and trimmed before the test.
        // A blank name or "localhost" would not lead another machine here, and the outbound
        // address is tried next.
        const std::string cleaned(trim_white_space(base::utf8_lossy(base::as_bytes(std::string_view(*name)))));
        if (!cleaned.empty() && cleaned != "localhost") return cleaned;
    }
    if (const auto address = seams.outbound_address()) {
        if (!address->is_loopback() && !address->is_unspecified()) return address->to_string();
    }
    return "0.0.0.0";
}

base::Result<PreparedServer, ServerError> prepare_server(Cli cli, const StartupSeams& seams) {
    PreparedServer prepared;
    AcmeServerConfig& config = prepared.config;

    // acme-config.json: three keys, merged with the options.
    const AcmeConfigFile file = cli.state_dir ? read_acme_config(*cli.state_dir) : AcmeConfigFile{};
    // Either source can switch a flag on and neither can switch it off again: false in the file
    // does not undo the option. For the DNS server, the option replaces the file's value.
    config.auto_validate_challenges = cli.auto_validate || file.auto_validate;
    config.allow_wildcards = cli.allow_wildcards || file.allow_wildcards;
    config.dns_server = cli.dns_server ? cli.dns_server : file.dns_server;

    // Parsed before default_url_host runs, so a malformed host ends start-up without a host
    // lookup.
    config.bind_addr = DRELM_TRY(parse_bind_address(cli.host, cli.port));
    // The URL's scheme waits for the TLS key, which may come from the lockbox.
    const std::optional<std::string> url_host =
        cli.external_url ? std::nullopt : std::optional(default_url_host(cli.host, seams));

    config.ca_id = cli.ca_id;
    config.state_dir = cli.state_dir;
    config.terms_of_service = cli.terms_of_service;
    config.website = cli.website;
    // An empty list is left absent, which is how the configuration says that no identity was
    // given.
    if (!cli.caa_identity.empty()) config.caa_identities = cli.caa_identity;
    config.external_account_required = cli.external_account_required;
    config.cdp_url = cli.cdp_url;
    config.aia_base_url = cli.aia_base_url;
    config.http_challenge_dir = cli.http_challenge_dir;
    config.cert_validity_days = cli.cert_validity_days;
    config.cert_validity_minutes = cli.cert_validity_minutes;
    config.no_rate_limit = cli.no_rate_limit;
    config.test_winrm = cli.test_winrm;

    config.tls_cert = file_default(cli.tls_cert, cli.state_dir, {"tls/server-chain.crt", "tls/server.crt"});
    config.tls_key = file_default(cli.tls_key, cli.state_dir, {"tls/server.key"});
    config.client_ca = file_default(cli.client_ca, cli.state_dir, {"ca/issuing-ca.crt"});

    auto policy = DRELM_TRY(load_domain_policy(cli.domain_policy_file, cli.state_dir, cli.allow_domain, cli.deny_domain));
    config.allowed_domains = std::move(policy.allowed_domains);
    config.denied_domains = std::move(policy.denied_domains);
    config.domain_policy_source = std::move(policy.source);

    // Must stay above the first use of tls_key_pem. Further down, a server whose key is only in
    // the lockbox would advertise http and warn that its certificate has no key.
    DRELM_TRY_VOID(unlock_lockbox(config, seams.checks));

    // Clients sent to a TLS port in clear would fail, so the default URL follows the TLS set-up.
    const bool tls_on = config.tls_cert && (config.tls_key || config.tls_key_pem);
    config.external_url =
        url_host ? fmt::format("{}://{}:{}", tls_on ? "https" : "http", *url_host, cli.port) : *cli.external_url;
    base::log::info(kTarget, "External URL: {}", config.external_url);
    warn_half_tls(config);

    load_admin_token(config);
    DRELM_TRY_VOID(load_admin_credentials(config, cli.admin_user, std::move(cli.admin_password), cli.admin_password_file,
                                     seams.checks));
    DRELM_TRY_VOID(check_auto_validate(config, seams.checks));
    if (config.dns_server) base::log::info(kTarget, "Using custom DNS server for validation: {}", *config.dns_server);
    if (config.state_dir) repair_state_permissions(*config.state_dir);

    prepared.db = DRELM_TRY(connect_database());
    return prepared;
}

boost::asio::awaitable<base::Result<void, ServerError>> start_server(Cli cli, ServerRuntime runtime) {
    // Comes first so that the lines logged by prepare_server already follow the chosen level, and
    // because `cli` is moved away in the next statement.
    base::log::install(cli.log_level);
    auto prepared = prepare_server(std::move(cli));
    if (!prepared) co_return base::Err(std::move(prepared.error()));
    AcmeServerConfig config = std::move(prepared->config);
    std::shared_ptr<db::DbStore> db = std::move(prepared->db);
    auto result = co_await run_server(std::move(config), std::move(db), std::move(runtime));
    co_return result;
}

}  // namespace drelm::acme::server
