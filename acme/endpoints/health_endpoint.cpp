#include "acme/endpoints/health_endpoint.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acme/endpoints/api_key_auth.hpp"
#include "acme/engine/unicode_text.hpp"
#include "acme/http/admin_credentials.hpp"
#include "base/file.hpp"
#include "base/version.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::endpoints {
namespace {

constexpr std::string_view kVersion = base::kVersion;
constexpr std::string_view kBasic = "Basic ";

struct SignerHealth {
    std::string description;
    bool healthy = false;
    std::optional<std::string> error;
};

// Whether the caller may see the detailed reply: a valid API key first, else the admin user's
// Basic credentials (checked on the blocking pool: Argon2 is slow and memory-hard).
boost::asio::awaitable<bool> is_authorised(EndpointState& state, const http::Headers& headers) {
    if (const auto key = presented_api_key(headers); key && co_await validate_api_key(state, *key)) co_return true;
    const std::optional<http::AdminCredentials>& admin = state.settings.admin_credentials;
    if (!admin) co_return false;
    const auto authorization = headers.get("authorization");
    if (!authorization || !is_plain_ascii_value(*authorization) || !authorization->starts_with(kBasic))
        co_return false;
    co_return co_await http::basic_authorization_matches_on(state.engine.blocking, *authorization, *admin);
}

// The text of `ca/crl-last-update` without surrounding white space; none when there is no state
// directory or the file cannot be read as UTF-8.
std::optional<std::string> crl_last_update(const std::optional<std::filesystem::path>& state_dir) {
    if (!state_dir) return std::nullopt;
    auto text = base::read_file(*state_dir / "ca" / "crl-last-update");
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
    return std::string(engine::trim_unicode_white_space(*text));
}

template <typename Store>
boost::asio::awaitable<std::uint64_t> count_under_read_lock(engine::Locked<Store>& locked) {
    auto guard = co_await locked.lock.lock_shared();
    co_return locked.value->count();
}

}  // namespace

boost::asio::awaitable<http::Response> get_health(EndpointState& state, const http::Headers& headers) {
    engine::EngineState& engine = state.engine;
    // Start-up fills the cached CA once and nothing changes it afterwards; its mutex guards the
    // signing with it, which may take long (SLH-DSA): waiting for it here would hold up a thread
    // that serves requests, only to learn what is known without it.
    const bool ca_cached = engine.cached_ca.has_value();
    std::optional<SignerHealth> signer;
    if (engine.signer) {
        auto checked = co_await engine.signer->health_check();
        signer = SignerHealth{std::string(engine.signer->name()), checked.has_value(), std::nullopt};
        if (!checked) signer->error = checked.error().to_string();
    }
    const bool ca_available = ca_cached || signer.has_value();
    const std::string_view status = !ca_available                  ? "unhealthy"
                                    : signer && !signer->healthy ? "degraded"
                                                                 : "healthy";
    const std::uint16_t http_status = ca_available ? 200 : 503;
    const nlohmann::ordered_json ca{{"available", ca_available}};

    if (!co_await is_authorised(state, headers)) {
        const nlohmann::ordered_json body{{"status", status}, {"ca", ca}};
        co_return http::Response::json(http_status, body.dump());
    }

    const std::uint64_t accounts = co_await count_under_read_lock(engine.accounts);
    const std::uint64_t orders = co_await count_under_read_lock(engine.orders);
    std::uint64_t revocations = 0;
    {
        auto guard = co_await engine.revocations.lock.lock_shared();
        revocations = engine.revocations.value.size();
    }
    const std::uint64_t certificates_issued = http::ServerMetrics::read(engine.metrics.certificates_issued);
    const std::uint64_t requests = http::ServerMetrics::read(engine.metrics.requests);
    const std::optional<std::string> crl_update = crl_last_update(engine.settings.state_dir);

    nlohmann::ordered_json body;
    body["status"] = status;
    body["version"] = kVersion;
    body["uptime_seconds"] = http::whole_seconds_since(state.started_at);
    body["ca"] = ca;
    if (signer) {
        nlohmann::ordered_json described{{"description", signer->description}, {"healthy", signer->healthy}};
        if (signer->error) described["error"] = *signer->error;
        body["signer"] = std::move(described);
    }
    body["stats"] = {{"accounts", accounts},
                     {"orders", orders},
                     {"revocations", revocations},
                     {"certificates_issued", certificates_issued},
                     {"requests_total", requests}};
    if (crl_update) body["crl_last_update"] = *crl_update;
    co_return http::Response::json(http_status, body.dump());
}

}  // namespace drelm::acme::endpoints
