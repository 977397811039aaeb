/*
 * Turns a finished configuration into the shared application state in two stages. First everything
 * that comes from the state directory is loaded, and a failure there returns before any state
 * exists. Then the configuration is moved into a new state, and the loaded parts, the engine's
 * settings and its network checks are put in place around it. The connectivity test runs later on
 * that finished state and can end the process.
 */
#include "acme/server/app_state_assembly.hpp"

#include <cstdlib>
#include <string_view>

#include "acme/engine/validation/caa.hpp"
#include "acme/engine/validation/challenge_validation.hpp"
#include "acme/engine/validation/dns_resolver.hpp"
#include "acme/server/ca_cache.hpp"
#include "acme/server/signer_selection.hpp"
#include "acme/state/api_key_store.hpp"
#include "acme/state/revocation.hpp"
#include "base/log.hpp"

namespace drelm::acme::server {

namespace {

namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server";

// Copies rather than moves, because the state keeps the whole configuration beside these settings.
// The passphrase is duplicated by an explicit clone, and only if one is set.
engine::EngineSettings engine_settings(const AcmeServerConfig& config) {
    engine::EngineSettings settings;
    settings.external_url = config.external_url;
    settings.ca_id = config.ca_id;
    settings.state_dir = config.state_dir;
    if (config.lockbox_passphrase) settings.lockbox_passphrase = config.lockbox_passphrase->clone();
    settings.allow_wildcards = config.allow_wildcards;
    settings.caa_identities = config.caa_identities;
    settings.dns_server = config.dns_server;
    settings.auto_validate = config.auto_validate_challenges;
    settings.terms_of_service = config.terms_of_service;
    settings.external_account_required = config.external_account_required;
    settings.cert_validity_days = config.cert_validity_days;
    settings.cert_validity_minutes = config.cert_validity_minutes;
    settings.cdp_url = config.cdp_url;
    settings.aia_base_url = config.aia_base_url;
    return settings;
}

// Everything that is loaded before the state exists, so that its clocks start after the loading.
struct Loaded {
    std::unique_ptr<state::AccountStore> accounts;
    std::unique_ptr<state::OrderStore> orders;
    std::unique_ptr<state::CertStore> certificates;
    state::RevocationMap revocations;
    // Stays empty whenever `signer` is set.
    std::optional<state::LoadedCa> cached_ca;
    std::shared_ptr<state::ApiKeyStore> api_keys;
    // Null means that the local CA is the one to sign.
    std::shared_ptr<signer::ExternalSigner> signer;
};

// Stops at the first store that cannot be built, so the later ones are not attempted. The
// configuration is only read, as the caller still needs it afterwards.
base::Result<Loaded, ServerError> load_state(const AcmeServerConfig& config, const FatalStop& stop) {
    const ServerError stopped("Start-up stopped: the state directory cannot hold the stores");
    Loaded loaded;
    loaded.accounts = build_account_store(config, stop);
    // A null store is reached only if `stop` returned; the default one aborts the process instead.
    if (!loaded.accounts) return base::Err(stopped);
    loaded.orders = build_order_store(config, stop);
    if (!loaded.orders) return base::Err(stopped);
    loaded.certificates = build_certificate_store(config, stop);
    if (!loaded.certificates) return base::Err(stopped);

    // Without a state directory the map stays empty.
    if (config.state_dir) {
        auto revocations = state::load_revocations(*config.state_dir);
        if (!revocations) return base::Err(ServerError(revocations.error().to_string()));
        loaded.revocations = std::move(revocations).value();
    }

    // With an external signer the local CA signs nothing, so it is not loaded.
    loaded.signer = select_signer(config);
    // The signer has to be selected first, since its absence decides whether the CA is loaded.
    if (!loaded.signer) loaded.cached_ca = cache_ca_at_startup(config);

    loaded.api_keys = state::ApiKeyStore::load(config.state_dir);
    return loaded;
}

}  // namespace

base::Result<std::shared_ptr<AppState>, ServerError> assemble_app_state(AcmeServerConfig config,
                                                                        std::shared_ptr<db::DbStore> db,
                                                                        const ServerRuntime& runtime,
                                                                        const FatalStop& stop) {
    // Has to come before the configuration is moved into the state below, because the loading
    // reads it.
    auto loaded = load_state(config, stop);
    if (!loaded) return base::Err(std::move(loaded).error());

    // Copies the token and the credentials out while `config` still holds them; the session key is
    // new on each call.
    http::AdminAuthSettings admin_auth{
        .admin_token = config.admin_token ? std::optional<std::string>(config.admin_token->view()) : std::nullopt,
        .admin_credentials = config.admin_credentials,
        .session_key = http::SessionKey::generate(),
    };
    // `config` is moved from after this line, so everything below reads the settings through the
    // state's own copy.
    auto state = std::make_shared<AppState>(std::move(config), std::move(admin_auth));
    const AcmeServerConfig& settings = state->config;

    engine::EngineState& engine = state->endpoints.engine;
    engine.settings = engine_settings(settings);
    engine.signer = std::move(loaded->signer);
    // A list that is not configured becomes an empty one.
    engine.domain_policy = engine::DomainPolicy(settings.allowed_domains.value_or(std::vector<std::string>{}),
                                                settings.denied_domains.value_or(std::vector<std::string>{}));
    engine.cached_ca = std::move(loaded->cached_ca);
    // With auto-validation the validator is left unset, while the CAA check on the next line is
    // installed in both cases.
    if (!settings.auto_validate_challenges) engine.validate_challenge = engine::validation::make_challenge_validator();
    engine.check_caa = engine::validation::make_caa_checker(engine::validation::resolver_caa_lookup_factory());
    engine.db = std::move(db);
    engine.blocking = runtime.blocking;
    // The values behind the locks are set directly, without locking, because no other code holds
    // the state yet.
    engine.accounts.value = std::move(loaded->accounts);
    engine.orders.value = std::move(loaded->orders);
    engine.certificates.value = std::move(loaded->certificates);
    engine.revocations.value = std::move(loaded->revocations);

    state->endpoints.settings = endpoints::EndpointSettings{
        .website = settings.website,
        .tls_cert = settings.tls_cert ? std::optional<std::string>(settings.tls_cert->string()) : std::nullopt,
        .admin_credentials = settings.admin_credentials,
    };
    state->endpoints.api_keys = std::move(loaded->api_keys);
    return state;
}

boost::asio::awaitable<void> test_signer_connectivity(const AppState& state) {
    if (!state.config.test_winrm) co_return;
    // Holds its own reference, so the signer stays alive while the health check is awaited.
    const std::shared_ptr<signer::ExternalSigner> signer = state.endpoints.engine.signer;
    if (!signer) {
        log::warn(kTarget, std::string_view("--test-winrm set but no Windows CA signer is configured; ignoring"));
        co_return;
    }
    log::info(kTarget, std::string_view("Testing WinRM connectivity to Windows CA..."));
    const auto checked = co_await signer->health_check();
    if (!checked) {
        log::error(kTarget, "WinRM connectivity test failed: {}", checked.error().to_string());
        // Ends the whole process from inside the coroutine; nothing is returned to the caller, so
        // no later start-up step runs.
        std::exit(1);
    }
    log::info(kTarget, "WinRM connectivity test passed ({})", signer->name());
}

}  // namespace drelm::acme::server
