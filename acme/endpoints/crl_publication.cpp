#include "acme/endpoints/crl_publication.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "acme/state/ca_loader.hpp"
#include "acme/state/crl_entries.hpp"
#include "acme/state/crl_number.hpp"
#include "base/bytes.hpp"
#include "base/file.hpp"
#include "base/result.hpp"
#include "core/crl/crl.hpp"

namespace drelm::acme::endpoints {
namespace {

namespace fs = std::filesystem;
using core::cert::CertificateAuthority;

constexpr std::string_view kCrlDer = "application/pkix-crl";
constexpr std::string_view kCrlPem = "application/x-pem-file";

bool has_status(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

http::Response der_reply(base::ByteView der) {
    return http::Response::with_body(200, std::string(kCrlDer), std::string(base::as_text(der)));
}

// The key and the parameters of a CRL of `authority`: its certificate's subject (byte for byte,
// as relying parties match it) as the issuer and its key identifier as the authority key id.
struct Signing {
    std::unique_ptr<core::algo::KeyPair> key;
    core::crl::CrlParams params;
};
base::Result<Signing, std::string> signing_for(const CertificateAuthority& authority) {
    auto key = DRELM_TRY(state::map_signing_key_error(authority.key_pair()));
    return Signing{std::move(key), core::crl::CrlParams::for_authority(authority, 0, base::UtcTime::now())};
}

// The CA an on-demand CRL is signed by when the server holds none: the lockbox's, else the files'.
base::Result<Signing, std::string> signing_from_loaded_ca(const engine::EngineState& state) {
    const fs::path& state_dir = *state.settings.state_dir;
    std::optional<std::string_view> passphrase;
    if (state.settings.lockbox_passphrase) passphrase = state.settings.lockbox_passphrase->view();
    auto from_lockbox = state::load_ca_from_lockbox(state_dir, passphrase);
    if (!from_lockbox) return base::Err("Lockbox error: Internal error: " + from_lockbox.error().to_string());
    if (*from_lockbox) return signing_for((*from_lockbox)->authority);
    auto from_files = DRELM_TRY(state::map_ca_load_error(state::load_ca_from_state_dir(state_dir, state.settings.ca_id)));
    return signing_for(from_files.authority);
}

// The on-demand CRL of the local CA, built now: the cached CA or, without it, the lockbox's,
// else the state directory's files; the next number of the CRL number counter; thisUpdate now
// and nextUpdate seven days on. Synchronous (lockbox, files, signing). The error is the text
// that follows "Failed to generate CRL: ".
struct OnDemandCrl {
    base::Bytes der;
    std::uint64_t crl_number = 0;
};
base::Result<OnDemandCrl, std::string> build_on_demand_crl(engine::EngineState& state,
                                                          std::vector<core::crl::CrlEntry> entries) {
    std::optional<base::Result<Signing, std::string>> cached;
    {
        std::lock_guard lock(state.cached_ca_mutex);
        if (state.cached_ca) cached = signing_for(state.cached_ca->authority);
    }
    Signing signing = DRELM_TRY(cached ? std::move(*cached) : signing_from_loaded_ca(state));

    auto number = state::advance_crl_number(*state.settings.state_dir);
    if (!number) return base::Err("CRL number error: " + number.error().to_string());

    core::crl::CrlParams params = std::move(signing.params);
    params.crl_number = *number;
    params.this_update = base::UtcTime::now();
    params = std::move(params).with_next_update_in_7_days();
    params.entries = std::move(entries);
    auto built = core::crl::build_crl(std::move(params), *signing.key);
    if (!built) return base::Err("Failed to sign CRL: " + built.error().to_string());
    return OnDemandCrl{std::move(built->der), *number};
}

}  // namespace

boost::asio::awaitable<http::Response> get_crl(EndpointState& endpoint, std::string filename) {
    engine::EngineState& state = endpoint.engine;
    if (filename.find("..") != std::string::npos || filename.find('/') != std::string::npos ||
        filename.find('\\') != std::string::npos)
        co_return http::Response::text(400, "Invalid filename");
    if (!state.settings.state_dir) co_return http::Response::text(404, "CRL not available");
    const bool named_crl = filename.ends_with(".crl");
    if (filename != "crl.der" && filename != "crl.pem" && !named_crl) co_return http::Response::text(404, "CRL not found");

    const fs::path path = *state.settings.state_dir / "ca" / filename;
    if (has_status(path)) {
        auto bytes = base::read_file(path);
        if (!bytes) co_return http::Response::text(500, "Failed to read CRL: " + bytes.error().detail);
        const bool pem = bytes->size() >= 5 && bytes->starts_with("-----");
        co_return http::Response::with_body(200, std::string(pem ? kCrlPem : kCrlDer), std::move(bytes).value());
    }
    if (!named_crl) co_return http::Response::text(404, "CRL not found");
    if (state.signer) co_return http::Response::text(404, "CRL distribution is managed by the external CA");

    if (auto cached = state.crl_cache.get();
        cached && std::chrono::steady_clock::now() - cached->built_at < kCrlCacheLifetime)
        co_return der_reply(cached->der);

    // Read before the entries are taken: a revocation after this point moves the generation on,
    // and the CRL built without it is then not kept.
    const state::CrlCache::Generation generation = state.crl_cache.generation();
    std::vector<core::crl::CrlEntry> entries;
    {
        auto guard = co_await state.revocations.lock.lock_shared();
        entries = state::crl_entries_from_revocations(state.revocations.value, kCrlLogTarget);
    }
    // The work captures by reference only: with a lambda owning the entries, g++ 12 destroyed
    // them twice (a crash in the test of the on-demand CRL).
    auto built = co_await engine::run_blocking(state, [&] { return build_on_demand_crl(state, std::move(entries)); });
    if (!built) co_return http::Response::text(500, "Failed to generate CRL: " + built.error());
    state.crl_cache.put({built->der, built->crl_number, std::chrono::steady_clock::now()}, generation);
    co_return der_reply(built->der);
}

}  // namespace drelm::acme::endpoints
