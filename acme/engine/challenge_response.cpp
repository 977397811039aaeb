#include "acme/engine/challenge_response.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "acme/engine/request_front.hpp"
#include "acme/engine/store_writes.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace drelm::acme::engine {
namespace {

namespace log = base::log;

constexpr std::string_view kTarget = "drelm_acme::server::processing";

// What the request found under the maps' lock: copies, for use after the lock is gone.
struct Found {
    Challenge challenge;
    std::string identifier_value;  // of the challenge's authorization
    std::string owner;             // the id of the account the challenge belongs to
    // The answer when the authorization took no challenge response as it was found.
    std::optional<AcmeResult<Challenge>> settled;
};

// The answer for an authorization that takes no challenge response at `now`: the challenge as
// stored when the authorization is valid (its challenges are final), a refusal naming its state
// otherwise. Nothing when it still takes responses.
std::optional<AcmeResult<Challenge>> settled_answer(const Authorization& authz, const Challenge& stored,
                                                    base::UtcTime now) {
    if (accepts_challenge_response(authz, now)) return std::nullopt;
    const bool expired = is_expired(authz, now);
    if (authz.status == AuthorizationStatus::Valid && !expired) return AcmeResult<Challenge>(stored);
    return AcmeResult<Challenge>(base::Err(AcmeError::malformed(
        fmt::format("Authorization {} is {} and takes no challenge response", authz.id,
                    expired ? std::string_view("expired") : to_string(authz.status)))));
}

http::ServerMetrics::Counter& attempts_of(http::ServerMetrics& metrics, ChallengeType type) {
    using Metric = http::ServerMetrics::ChallengeType;
    switch (type) {
    case ChallengeType::Http01: return metrics.challenges_of(Metric::Http01);
    case ChallengeType::Dns01: return metrics.challenges_of(Metric::Dns01);
    case ChallengeType::TlsAlpn01: return metrics.challenges_of(Metric::TlsAlpn01);
    }
    return metrics.challenges_of(Metric::Http01);
}

// Whether one of the authorization's challenges is valid.
bool has_valid_challenge(const Authorization& authz) {
    return std::ranges::any_of(authz.challenges, [](const Challenge& listed) { return listed.status == ChallengeStatus::Valid; });
}

// The challenge, its authorization and the id of the account they belong to. The maps' lock is
// held throughout, so the records found stay in place.
boost::asio::awaitable<AcmeResult<Found>> find_challenge(EngineState& state, const std::string& challenge_id) {
    auto maps = co_await state.authorizations.lock.lock_shared();
    const Challenge* challenge = state.authorizations.value.find_challenge(challenge_id);
    if (!challenge) co_return base::Err(AcmeError::challenge_not_found(challenge_id));
    const Authorization* authz = state.authorizations.value.find_authorization(challenge->authz_id);
    if (!authz) co_return base::Err(AcmeError::internal("Authorization not found"));
    Found found{*challenge, authz->identifier.value, std::string(), settled_answer(*authz, *challenge, base::UtcTime::now())};
    if (authz->is_preauthorization()) {
        found.owner = authz->account_id;
        co_return std::move(found);
    }
    // Taken inside the maps' lock and released before it. Only the order's account is read.
    auto orders = co_await state.orders.lock.lock_shared();
    const state::Order* order = state.orders.value->find(authz->order_id);
    if (!order) co_return base::Err(AcmeError::internal("Order not found"));
    found.owner = order->account_id;
    co_return std::move(found);
}

// Marks a pending challenge as processing while its authorization still takes responses. Gone,
// it changes nothing; an authorization that stopped taking responses gives its settled answer.
boost::asio::awaitable<std::optional<AcmeResult<Challenge>>> mark_processing(EngineState& state,
                                                                             const std::string& challenge_id) {
    auto maps = co_await state.authorizations.lock.lock();
    AuthorizationMaps& store = state.authorizations.value;
    const Challenge* current = store.find_challenge(challenge_id);
    if (!current) co_return std::nullopt;
    const base::UtcTime now = base::UtcTime::now();
    if (const Authorization* authz = store.find_authorization(current->authz_id)) {
        if (auto settled = settled_answer(*authz, *current, now)) co_return settled;
    }
    if (current->status != ChallengeStatus::Pending) co_return std::nullopt;
    // Its authorization takes responses: checked above.
    (void)store.record_challenge(challenge_id, ChallengeStatus::Processing, current->validated, current->error, now);
    co_return std::nullopt;
}

boost::asio::awaitable<bool> decide_outcome(EngineState& state, const Challenge& challenge,
                                            const std::string& thumbprint, const std::string& identifier_value) {
    if (state.settings.auto_validate) {
        if (challenge.type != ChallengeType::Dns01) {
            log::warn(kTarget, "Auto-validating HTTP-01 challenge {} (testing mode)", challenge.id);
            co_return true;
        }
        log::warn(kTarget, "DNS-01 challenge {} cannot be auto-validated (wildcard certs require real DNS TXT record)",
                  challenge.id);
    }
    if (!state.validate_challenge) {
        log::error(kTarget, "No challenge validator configured: challenge {} is not proven", challenge.id);
        co_return false;
    }
    co_return co_await state.validate_challenge(challenge, thumbprint, identifier_value, state.settings.dns_server);
}

// An authorization that a challenge made valid: its id, and the order that made it (empty for a
// pre-authorization).
struct MadeValid {
    std::string id;
    std::string order_id;
};

// What recording the outcome did: the challenge as stored, and the authorization it made valid.
struct Recorded {
    Challenge challenge;
    std::optional<MadeValid> made_valid;
};

boost::asio::awaitable<AcmeResult<Recorded>> record_outcome(EngineState& state, const std::string& challenge_id,
                                                            bool proven) {
    auto maps = co_await state.authorizations.lock.lock();
    AuthorizationMaps& store = state.authorizations.value;
    const Challenge* current = store.find_challenge(challenge_id);
    if (!current) co_return base::Err(AcmeError::challenge_not_found(challenge_id));
    const base::UtcTime now = base::UtcTime::now();
    // An error of an earlier failure stays beside a success, and the time of an earlier success
    // beside a failure.
    auto recorded = proven ? store.record_challenge(challenge_id, ChallengeStatus::Valid, now, current->error, now)
                           : store.record_challenge(challenge_id, ChallengeStatus::Invalid, current->validated,
                                                    challenge_validation_failed(), now);
    if (!recorded) {
        if (recorded.error().kind() == AuthorizationMapsError::Kind::ResponseRefused) {
            if (const Authorization* authz = store.find_authorization(current->authz_id)) {
                if (auto settled = settled_answer(*authz, *current, now)) {
                    if (!*settled) co_return base::Err(std::move(*settled).error());
                    co_return Recorded{std::move(*settled).value(), std::nullopt};
                }
            }
        }
        co_return base::Err(AcmeError::challenge_not_found(challenge_id));
    }
    Recorded out{**recorded, std::nullopt};
    const Authorization* authz = store.find_authorization(out.challenge.authz_id);
    if (authz && has_valid_challenge(*authz)) {
        auto made_valid = store.set_authorization_status(out.challenge.authz_id, AuthorizationStatus::Valid, now);
        if (made_valid) out.made_valid = MadeValid{(*made_valid)->id, (*made_valid)->order_id};
    }
    co_return out;
}

// The order of an authorization that became valid: ready once every authorization it lists is
// valid, when it was pending or ready. Returns whether it is ready now.
boost::asio::awaitable<bool> advance_order(EngineState& state, const std::string& order_id) {
    // Within the order's turn, so that an advance and a finalization or invalidation of the same
    // order never overwrite each other.
    auto turn = co_await state.order_writes.lock(order_id);
    std::optional<state::Order> order;
    {
        auto maps = co_await state.authorizations.lock.lock_shared();
        auto orders = co_await state.orders.lock.lock_shared();
        order = state.orders.value->get(order_id);
        if (!order) co_return false;
        for (const std::string& entry : order->authorizations) {
            const Authorization* authz = state.authorizations.value.find_authorization(last_path_segment(entry));
            if (!authz || authz->status != AuthorizationStatus::Valid) co_return false;
        }
    }
    if (order->status != state::OrderStatus::Pending && order->status != state::OrderStatus::Ready) co_return false;
    order->status = state::OrderStatus::Ready;
    // A store that cannot keep the change has logged it and keeps the order as it was.
    auto saved = co_await save_order(state, std::move(*order), state::OrderChange::Update);
    co_return saved.has_value();
}

}  // namespace

Problem challenge_validation_failed() {
    return Problem{"urn:ietf:params:acme:error:connection", "Challenge validation failed", 400, std::nullopt};
}

boost::asio::awaitable<AcmeResult<Challenge>> process_challenge_response(EngineState& state,
                                                                         std::string_view challenge_id_view,
                                                                         base::ByteView body) {
    const std::string challenge_id(challenge_id_view);
    auto request = co_await authenticate_kid_request(state, body, "/chall/" + challenge_id);
    if (!request) co_return base::Err(std::move(request).error());

    auto found = co_await find_challenge(state, challenge_id);
    if (!found) co_return base::Err(std::move(found).error());
    if (found->owner != request->account.id)
        co_return base::Err(AcmeError::unauthorized("Challenge belongs to another account"));
    if (found->settled) co_return std::move(*found->settled);

    // The owner is the account the request was just authenticated as: its record, read by the
    // front, gives the thumbprint without a second lookup.
    const std::string& thumbprint = request->account.jwk_thumbprint;
    const std::string& identifier_value = found->identifier_value;

    if (auto settled = co_await mark_processing(state, challenge_id)) co_return std::move(*settled);
    if (state.db) {
        auto written = co_await run_blocking(
            state, [&] { return state.db->update_challenge_status(challenge_id, "processing", std::nullopt); });
        if (!written)
            log::warn(kTarget, "Failed to persist challenge {} processing status to DB: {}", challenge_id,
                      written.error().to_string());
    }

    const bool proven = co_await decide_outcome(state, found->challenge, thumbprint, identifier_value);
    http::ServerMetrics::increment(attempts_of(state.metrics, found->challenge.type));
    http::ServerMetrics::increment(proven ? state.metrics.challenges_validated : state.metrics.challenges_failed);

    auto recorded = co_await record_outcome(state, challenge_id, proven);
    if (!recorded) co_return base::Err(std::move(recorded).error());
    const std::optional<MadeValid>& made_valid = recorded->made_valid;

    if (state.db) {
        const Challenge& challenge = recorded->challenge;
        const std::optional<base::UtcTime> validated = proven ? challenge.validated : std::nullopt;
        auto written = co_await run_blocking(state, [&] {
            return state.db->update_challenge_status(challenge_id, to_string(challenge.status), validated);
        });
        if (!written)
            log::warn(kTarget, "Failed to persist challenge {} status to DB: {}", challenge_id,
                      written.error().to_string());
        if (made_valid) {
            auto authz_written =
                co_await run_blocking(state, [&] { return state.db->update_authorization_status(made_valid->id, "valid"); });
            if (!authz_written)
                log::warn(kTarget, "Failed to persist authorization {} status to DB: {}", made_valid->id,
                          authz_written.error().to_string());
        }
    }

    if (made_valid && !made_valid->order_id.empty()) {
        const std::string& order_id = made_valid->order_id;
        if (co_await advance_order(state, order_id) && state.db) {
            auto written =
                co_await run_blocking(state, [&] { return state.db->update_order_status(order_id, "ready", std::nullopt); });
            if (!written)
                log::warn(kTarget, "Failed to persist order {} ready status to DB: {}", order_id,
                          written.error().to_string());
        }
    }
    co_return std::move(recorded->challenge);
}

}  // namespace drelm::acme::engine
