#pragma once
// What the ACME engine reads and changes of the server's shared state: the settings it works
// under, the stores it answers from, and the locks they sit behind.
//
// The server's application state (built at start-up, kept in acme/server/) owns one EngineState
// and hands it by reference to every engine operation; it lives as long as the server. Plain
// settings are written once at start-up and only read afterwards. Every store and map has its
// own asynchronous reader-writer lock; where two are held together the authorization maps' lock
// is taken before the order store's and released after it, and the account store's lock is only
// ever held alone. No lock is held across a signature, a DNS query, a validation, an external
// signing or a database statement. A file store's record is written with no store lock held,
// on the blocking pool (store_writes.hpp). `cached_ca` is behind a plain mutex held only across one
// synchronous issuance.
//
// Database statements are synchronous: the engine runs them on `blocking` (the server's blocking
// pool) and awaits them, so that they never hold up a thread that serves requests.

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acme/engine/authorization_maps.hpp"
#include "acme/engine/domain_policy.hpp"
#include "acme/engine/external_account_binding.hpp"
#include "acme/engine/validation_hooks.hpp"
#include "acme/http/nonce_store.hpp"
#include "acme/http/server_metrics.hpp"
#include "acme/signer/external_signer.hpp"
#include "acme/state/account_store.hpp"
#include "acme/state/async_rw_lock.hpp"
#include "acme/state/ca_loader.hpp"
#include "acme/state/cert_store.hpp"
#include "acme/state/order_store.hpp"
#include "acme/state/record_guards.hpp"
#include "acme/state/revocation.hpp"
#include "base/secret.hpp"
#include "db/db_store.hpp"

namespace drelm::acme::engine {

// A value and the lock that guards it. Reach the value only while holding the lock.
template <typename T>
struct Locked {
    state::AsyncRwLock lock;
    T value;
};

struct EngineSettings {
    // The server's external base URL exactly as configured: the base of every URL the engine
    // writes and of every URL a request must be signed for. No slash is added or removed.
    std::string external_url;
    std::string ca_id;
    // Where the file stores, the lockbox, ca/config.json and ca/revocations.json live; absent
    // in database-only operation.
    std::optional<std::filesystem::path> state_dir;
    // Kept for loading the CA from the lockbox: the environment hands it over only once per
    // process.
    std::optional<base::SecretString> lockbox_passphrase;
    bool allow_wildcards = false;
    // Absent or empty: no CAA check.
    std::optional<std::vector<std::string>> caa_identities;
    std::optional<std::string> dns_server;
    bool auto_validate = false;  // testing only: challenges pass without being validated
    // When set, a new account must agree to these terms.
    std::optional<std::string> terms_of_service;
    bool external_account_required = false;
    std::uint32_t cert_validity_days = 90;
    std::optional<std::uint32_t> cert_validity_minutes;
    std::optional<std::string> cdp_url;
    std::optional<std::string> aia_base_url;
};

struct EngineState {
    EngineSettings settings;
    DomainPolicy domain_policy;

    // Filled by no start-up step; a key leaves it when the account it binds is stored.
    Locked<EabMacKeys> eab_mac_keys;

    // The CA loaded at start-up, with the file its serial counter is saved to; absent, each
    // local issuance loads the CA for itself.
    std::mutex cached_ca_mutex;
    std::optional<state::LoadedCa> cached_ca;

    // The external CA signer, when one is configured: issuance goes to it and ACME revocation is
    // refused.
    std::shared_ptr<signer::ExternalSigner> signer;

    // The network checks: challenge proof and CAA. Unset, no challenge is proven and every CAA
    // lookup fails (so, with CAA identities configured, nothing is issued).
    ChallengeValidator validate_challenge;
    CaaChecker check_caa;

    // With PostgreSQL configured, accounts live only in its table, and orders, authorizations,
    // challenges, certificates, revocations and audit entries are mirrored there.
    std::shared_ptr<db::DbStore> db;
    // Where database statements run; unset, they run on the calling thread (tests, tools).
    std::optional<boost::asio::any_io_executor> blocking;

    http::NonceStore nonce_store;
    http::ServerMetrics metrics;

    // Lock order, for code that holds more than one of these at once (each may be held across
    // awaits; a waiting coroutine gives up its thread): one order's turn (`order_writes`),
    // accounts, EAB keys, authorization maps, orders, certificates, revocations. The CA and CRL-cache mutexes are taken last and never
    // held across an await; nothing on the blocking pool waits for one of the locks above.
    Locked<std::unique_ptr<state::AccountStore>> accounts{{}, std::make_unique<state::MemoryAccountStore>()};
    Locked<std::unique_ptr<state::OrderStore>> orders{{}, std::make_unique<state::MemoryOrderStore>()};
    Locked<std::unique_ptr<state::CertStore>> certificates{{}, std::make_unique<state::MemoryCertStore>()};
    Locked<AuthorizationMaps> authorizations;
    Locked<state::RevocationMap> revocations;
    state::CrlCache crl_cache;
    // A turn per order id for the code that changes a stored order (store_writes.hpp): taken
    // before any of the locks above and held from the order's read to its change in memory.
    state::RecordGuards order_writes;
};

// Drops the cached CRL, so that the next CRL request builds one from the current revocations.
inline void invalidate_crl_cache(EngineState& state) { state::invalidate_crl_cache(state.crl_cache); }

// Runs `work` on the blocking pool and resumes the caller on its own executor with the result.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(EngineState& state, Work work) {
    using R = std::invoke_result_t<Work&>;
    if (!state.blocking) co_return work();
    auto blocking = *state.blocking;
    std::optional<R> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<R>)>(
        [blocking, &work](auto handler) mutable {
            boost::asio::post(blocking, [&work, handler = std::move(handler)]() mutable {
                std::optional<R> result(work());
                auto home = boost::asio::get_associated_executor(handler);
                boost::asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace drelm::acme::engine
