/*
 * Turns one signed new-order request into a stored order. The request is authenticated and its
 * payload read, every identifier is brought to its one form, and the checks then run under the
 * lock of the authorization maps, where each identifier either reuses a valid pre-authorization or
 * gets a new authorization. Rows for the database are collected in that same pass but written only
 * after the lock is released and the order is saved. The row helpers at the end of the chain only
 * log their failures, so the database cannot change the answer, while a failure to save the order
 * itself is returned as an error.
 */
#include "acme/engine/new_order.hpp"

#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acme/engine/domain_policy.hpp"
#include "acme/engine/identifier_name.hpp"
#include "acme/engine/request_front.hpp"
#include "acme/engine/store_writes.hpp"
#include "acme/engine/unicode_text.hpp"
#include "base/log.hpp"

namespace drelm::acme::engine {
namespace {

namespace json = state::json;
namespace log = base::log;
using base::Err;

// The tests look up log lines under this same target text, so the two must change together.
constexpr std::string_view kTarget = "drelm_acme::server::processing";

struct OrderRequest {
    std::vector<Identifier> identifiers;
    std::optional<base::UtcTime> not_before;
    std::optional<base::UtcTime> not_after;
};

// Gives read_list the one-argument shape the field table below takes as a reader.
json::ReadResult<std::vector<Identifier>> read_identifiers(const json::Node& node) {
    return json::read_list(node, state::read_identifier);
}

// The field table refers to the members of out, so read_struct fills them in place and a failed
// read returns before out is handed on. A missing or null notBefore or notAfter leaves its
// optional empty, which process_new_order relies on to tell "not asked for" from "asked for".
json::ReadResult<OrderRequest> read_order_request(const json::Node& node) {
    OrderRequest out;
    const json::Field fields[] = {
        json::required("identifiers", out.identifiers, read_identifiers),
        json::optional("notBefore", out.not_before, json::read_time_relaxed),
        json::optional("notAfter", out.not_after, json::read_time_relaxed),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"OrderRequest", true}, fields));
    return out;
}

// One identifier of the request: as sent, and in its one form (or why it has none).
struct Intake {
    // A reference into the payload's list, not a copy: an Intake is valid only as long as that
    // list lives and is not changed.
    const Identifier& sent;
    AcmeResult<Identifier> normalized;
};

// Two identifiers with the same key are one: the type and the one form, or for an identifier
// without a form its type and value lower-cased as sent.
std::string duplicate_key(const Intake& intake) {
    // For example, "dns" with "Shop.example" gives "dns:shop.example", the same key as
    // "shop.example" sent as is. The type is not lower-cased, so "DNS" and "dns" give different
    // keys.
    if (intake.normalized) return intake.normalized->type + ":" + intake.normalized->value;
    return intake.sent.type + ":" + lower_case_unicode(intake.sent.value);
}

// The order's URL list and the reuse path both build their links here, so a reused authorization
// is named just like a new one.
std::string authorization_url(std::string_view base_url, std::string_view authz_id) {
    return fmt::format("{}/authz/{}", base_url, authz_id);
}

// The database's copy of a stored order and its new authorizations, best effort.
boost::asio::awaitable<void> persist_order(EngineState& state, const state::Order& order,
                                           const std::vector<PendingAuthorizationRow>& rows) {
    // Declared outside the try block because the insert below needs it. Only the serialization can
    // throw a JSON exception, for instance on a string that is not valid UTF-8; it ends the
    // database write, not the request.
    std::string identifiers;
    try {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Identifier& identifier : order.identifiers) list.push_back(state::to_json(identifier));
        identifiers = list.dump();
    } catch (const nlohmann::json::exception& e) {
        log::warn(kTarget, "Failed to serialize order identifiers for DB: {}", std::string_view(e.what()));
        co_return;
    }
    // The lambda captures by reference. That holds because this coroutine is suspended, with its
    // frame alive, until the blocking call has finished.
    auto stored = co_await run_blocking(state, [&] {
        return state.db->create_order(order.id, order.account_id, state.settings.ca_id, identifiers, std::nullopt,
                                      std::nullopt, order.expires);
    });
    // Without the order's row there is no id to put the authorization rows under, so nothing
    // further is tried.
    if (!stored) {
        log::warn(kTarget, "Failed to persist ACME order {} to DB: {}", order.id,
                  stored.error().to_string());
        co_return;
    }
    // The rows are linked by stored->id, the id of the database row, and not by order.id, the id
    // the client sees.
    for (const PendingAuthorizationRow& row : rows)
        co_await persist_authorization_row(state, row, stored->id, {"ACME authorization", "ACME challenge"});
    // create_order takes no status, so an order that starts ready needs a second statement. If
    // that one fails, the row stays behind with the status it was created with.
    if (order.status == state::OrderStatus::Ready) {
        auto ready = co_await run_blocking(state, [&] {
            return state.db->update_order_status(order.id, state::to_string(order.status), std::nullopt);
        });
        if (!ready)
            log::warn(kTarget, "Failed to persist order {} ready status to DB: {}", order.id,
                      ready.error().to_string());
    }
}

}  // namespace

// Copies what the rows need, so the caller can move the authorization into the maps afterwards. An
// absent wildcard flag is written as false.
PendingAuthorizationRow pending_authorization_row(const Authorization& authz) {
    return PendingAuthorizationRow{
        .authz_id = authz.id,
        .identifier_type = authz.identifier.type,
        .identifier_value = authz.identifier.value,
        .expires = authz.expires,
        .wildcard = authz.wildcard.value_or(false),
        .challenges = challenge_insert_rows(authz.challenges),
    };
}

boost::asio::awaitable<void> persist_authorization_row(EngineState& state, const PendingAuthorizationRow& row,
                                                       std::optional<std::string> order_row_id,
                                                       const PersistNouns& nouns) {
    auto stored = co_await run_blocking(state, [&] {
        // The view points into order_row_id, a by-value parameter kept in the coroutine frame, so
        // it stays valid while the insert runs.
        const std::optional<std::string_view> order = order_row_id ? std::optional<std::string_view>(*order_row_id)
                                                                   : std::nullopt;
        return state.db->insert_authorization(row.authz_id, order, row.identifier_type, row.identifier_value,
                                              row.expires, row.wildcard);
    });
    if (!stored) {
        log::warn(kTarget, "Failed to persist {} {} to DB: {}", nouns.authorization, row.authz_id,
                  stored.error().to_string());
        co_return;
    }
    // Challenges hang under the row id the insert returned, not under authz_id. Each is written by
    // its own statement, so one failure does not stop the next.
    for (const PendingChallengeRow& challenge : row.challenges) {
        auto written = co_await run_blocking(state, [&] {
            return state.db->insert_challenge(challenge.challenge_id, stored->id, challenge.type, challenge.token);
        });
        if (!written)
            log::warn(kTarget, "Failed to persist {} {} to DB: {}", nouns.challenge,
                      challenge.challenge_id, written.error().to_string());
    }
}

AcmeError wildcards_disabled() {
    return AcmeError::rejected_identifier("Wildcard certificates are disabled. Contact administrator to enable.");
}

boost::asio::awaitable<AcmeResult<state::Order>> process_new_order(EngineState& state, base::ByteView body) {
    // The path is what the url signed in the request must match; a request signed for another
    // endpoint is refused here, before its payload is read.
    auto request = co_await authenticate_kid_request(state, body, "/new-order");
    if (!request) co_return Err(std::move(request).error());
    auto payload = read_jws_payload<OrderRequest>(request->jws, read_order_request);
    if (!payload) co_return Err(std::move(payload).error());
    // A client that asks for a validity of its own must not get a certificate that silently has
    // another one.
    if (payload->not_before || payload->not_after)
        co_return Err(AcmeError::malformed("notBefore and notAfter are not supported"));

    // These references point into request, state and payload, which all outlive the awaits below;
    // request and payload must not be moved from while they are in use.
    const state::Account& account = request->account;
    const std::string& base_url = state.settings.external_url;
    const std::vector<Identifier>& sent = payload->identifiers;

    std::vector<Intake> intake;
    std::vector<Identifier> order_identifiers;
    intake.reserve(sent.size());
    order_identifiers.reserve(sent.size());
    for (const Identifier& identifier : sent) {
        Intake& one = intake.emplace_back(Intake{identifier, normalize_identifier(identifier)});
        // An identifier without a form is entered as sent, only to keep the list complete. Such an
        // order is never stored, since the loop below refuses it at that identifier.
        order_identifiers.push_back(one.normalized ? *one.normalized : identifier);
    }
    // Created before the checks because the new authorizations and the log lines need its id.
    // Until save_order it exists only here, so a refusal just drops it.
    state::Order order = state::Order::create(account.id, std::move(order_identifiers), base_url);

    std::vector<PendingAuthorizationRow> rows;
    {
        // Held until the order's authorizations are in: no other new order sees half of them.
        auto maps_guard = co_await state.authorizations.lock.lock();
        AuthorizationMaps& maps = state.authorizations.value;

        // The whole list is checked for duplicates before anything is inserted, so this refusal
        // leaves the maps untouched.
        std::unordered_set<std::string> keys;
        keys.reserve(intake.size());
        for (const Intake& one : intake) {
            if (!keys.insert(duplicate_key(one)).second)
                co_return Err(AcmeError::malformed(
                    fmt::format("Duplicate identifier in order: {} {}", one.sent.type, one.sent.value)));
        }

        // The policy puts each DNS name into its one form itself; it is given the names as sent
        // so that its refusals quote them as the client wrote them.
        if (auto allowed = check_order_domain_policy(std::span<const Identifier>(sent), state.domain_policy); !allowed)
            co_return Err(std::move(allowed).error());

        // One moment for the whole order, so that reuse and eviction judge expiry alike for all
        // its identifiers.
        const base::UtcTime now = base::UtcTime::now();
        std::vector<std::string> urls;
        urls.reserve(intake.size());
        // Compared with the number of URLs after the loop. The extra test for more than zero keeps
        // an order without identifiers pending, where 0 == 0 would otherwise make it ready.
        std::size_t reused_count = 0;
        for (const Intake& one : intake) {
            // Refusals in this loop come after earlier identifiers were handled, so authorizations
            // already inserted for them stay in the maps.
            if (!one.normalized) co_return Err(one.normalized.error());
            const Identifier& identifier = *one.normalized;
            const bool wildcard = is_wildcard_name(identifier.value);
            if (wildcard && !state.settings.allow_wildcards) {
                log::warn(kTarget,
                          "Wildcard certificate request for {} REJECTED - wildcards disabled by policy",
                          identifier.value);
                co_return Err(wildcards_disabled());
            }
            // The pointer leads into the maps. It is used only up to the continue, before a later
            // insertion could change them.
            if (const Authorization* reused = maps.find_reusable_preauthorization(account.id, identifier, now)) {
                log::info(kTarget, "Order {} reuses pre-authorization {} for {} {}", order.id,
                          reused->id, identifier.type, identifier.value);
                urls.push_back(authorization_url(base_url, reused->id));
                ++reused_count;
                continue;
            }
            if (wildcard)
                log::info(kTarget,
                          "Wildcard identifier {} - DNS-01 challenge required (actual DNS TXT verification)",
                          identifier.value);
            else if (identifier.type == "ip")
                log::info(kTarget, "IP identifier {} - HTTP-01 and TLS-ALPN-01 challenges offered (RFC 8738)",
                          identifier.value);
            Authorization authz = Authorization::create_with_challenges(identifier, order.id, account.id, base_url);
            // The row and the URL are taken before authz is moved into the maps on the last line
            // of the loop.
            if (state.db) rows.push_back(pending_authorization_row(authz));
            urls.push_back(authorization_url(base_url, authz.id));
            maps.insert_authorization_evicting_expired(std::move(authz), now);
        }
        // One URL per identifier in request order, so authorizations[i] belongs to identifiers[i].
        order.authorizations = std::move(urls);
        // Every authorization already valid: nothing is left to prove, and no challenge response
        // would ever make the order ready.
        if (reused_count > 0 && reused_count == order.authorizations.size()) order.status = state::OrderStatus::Ready;

    }
    // The order's file is written with no lock held, beside other new orders. Its authorizations
    // are in the maps already, but no one can name them before the order is answered.
    auto created = co_await save_order(state, order, state::OrderChange::Create);
    // A failed save returns before the database is touched, so no rows are written for an order
    // that was not stored. The new authorizations remain in the maps.
    if (!created) co_return Err(AcmeError::internal("Failed to store order: " + created.error().to_string()));

    if (state.db) co_await persist_order(state, order, rows);
    co_return order;
}

}  // namespace drelm::acme::engine
