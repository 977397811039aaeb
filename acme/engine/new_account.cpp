/*
 * Answers a signed new-account request with the account its key already has, or with a new one.
 * process_new_account stops at the first step that fails, and the order of steps matters: the
 * signature is checked before the key is looked up, and the payload is read only when the key is
 * unknown. A binding is verified under a shared lock on the key map in the engine state, and its
 * MAC key is taken out under an exclusive lock just before store_account runs. store_account hides
 * from its caller whether the database or the account store keeps the account.
 */
#include "acme/engine/new_account.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "acme/engine/account_lookup.hpp"
#include "acme/engine/domain_policy.hpp"
#include "acme/engine/external_account_binding.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/engine/jws_signature.hpp"
#include "acme/engine/request_front.hpp"
#include "acme/engine/store_writes.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace drelm::acme::engine {
namespace {

namespace json = state::json;

// Members left out of the payload stay nullopt. The binding is kept as raw JSON, because its shape
// is judged by verify_external_account_binding and not here.
struct AccountRequest {
    std::optional<std::vector<std::string>> contact;
    std::optional<bool> terms_of_service_agreed;
    std::optional<bool> only_return_existing;
    std::optional<json::Node> external_account_binding;
};

json::ReadResult<json::Node> read_any(const json::Node& node) { return node; }

// The field table refers to the members of out, so read_struct fills them in place and out is
// returned only once it has succeeded.
json::ReadResult<AccountRequest> read_account_request(const json::Node& node) {
    AccountRequest out;
    const json::Field fields[] = {
        json::optional("contact", out.contact, json::read_string_list),
        json::optional("termsOfServiceAgreed", out.terms_of_service_agreed, json::read_bool),
        json::optional("onlyReturnExisting", out.only_return_existing, json::read_bool),
        json::optional("externalAccountBinding", out.external_account_binding, read_any),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"AccountRequest", true}, fields));
    return out;
}

// Plain ASCII ranges, so the result depends on no locale and each byte of a UTF-8 letter such as ü
// is refused.
bool is_label_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool plain_email_address(std::string_view address) {
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view local = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.') return false;
    if (domain.empty() || domain.size() > 255 || domain.find("..") != std::string_view::npos ||
        domain.find('.') == std::string_view::npos)
        return false;
    std::size_t start = 0;
    // Takes one label per round. For x.example.com, start goes 0, 2, 10 and the labels are x,
    // example and com; the last has no dot after it and ends the loop. A trailing dot leaves an
    // empty last label, which is refused.
    for (;;) {
        const std::size_t dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!is_label_character(c)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

AcmeResult<void> check_contacts(const std::vector<std::string>& contacts) {
    if (contacts.empty())
        return base::Err(AcmeError::invalid_contact("At least one contact email is required (e.g. mailto:admin@example.com)"));
    constexpr std::string_view kMailto = "mailto:";
    for (const std::string& contact : contacts) {
        // The comparison is case-sensitive, so MAILTO: is refused.
        if (!std::string_view(contact).starts_with(kMailto))
            return base::Err(AcmeError::invalid_contact("Contact must use mailto: scheme, got: " + contact));
        const std::string_view address = std::string_view(contact).substr(kMailto.size());
        if (!plain_email_address(address))
            return base::Err(AcmeError::invalid_contact(fmt::format("Invalid email address: {}", address)));
        // The policy comes after the shape check, so it is only asked about addresses with a
        // single '@' and a dotted domain.
        DRELM_TRY_VOID(check_contact_policy(address));
    }
    return base::Ok{};
}

boost::asio::awaitable<AcmeResult<state::Account>> store_account(EngineState& state, state::Account account) {
    if (state.db) {
        auto written = state::jwk_to_json_text(account.jwk);
        if (!written) co_return base::Err(AcmeError::internal("Failed to serialize JWK: " + written.error()));
        const std::string jwk_text = std::move(written).value();
        // The lambda borrows account and jwk_text from this coroutine's frame, so the call has to
        // be awaited here, before either goes away. The id, status and creation time set by the
        // caller are not passed on; the returned account is built from the row.
        auto row = co_await run_blocking(state, [&] {
            return state.db->create_account(account.jwk_thumbprint, jwk_text, account.contact,
                                            account.terms_of_service_agreed.value_or(false));
        });
        if (!row) co_return base::Err(AcmeError::internal("Failed to create account: " + row.error().to_string()));
        co_return account_from_row(*row);
    }
    auto created = co_await save_new_account(state, std::move(account));
    if (!created) co_return base::Err(AcmeError::internal("Failed to create account: " + created.error().to_string()));
    co_return std::move(created).value();
}

}  // namespace

boost::asio::awaitable<AcmeResult<NewAccountResult>> process_new_account(EngineState& state, base::ByteView body) {
    auto opened = open_request(state, body, "/new-acct");
    if (!opened) co_return base::Err(std::move(opened).error());
    const ParsedJws& jws = *opened;
    if (!jws.header.jwk) co_return base::Err(AcmeError::invalid_jws("Missing JWK in new account request"));
    const Jwk& key = *jws.header.jwk;
    // The request is checked against the key it carries, which proves that the sender holds the
    // private half. Without this, anyone could send another's public key and be handed its
    // account.
    if (auto verified = require_valid_signature(jws, key); !verified) co_return base::Err(std::move(verified).error());
    auto thumbprint = jwk_thumbprint(key);
    if (!thumbprint) co_return base::Err(std::move(thumbprint).error());

    auto existing = co_await find_account_by_thumbprint(state, *thumbprint);
    if (!existing) co_return base::Err(std::move(existing).error());
    // Returning before the payload is read is what lets a known key succeed with an empty or
    // malformed payload.
    if (existing->has_value()) co_return NewAccountResult{std::move(**existing), false};

    auto request = read_jws_payload<AccountRequest>(jws, read_account_request);
    if (!request) co_return base::Err(std::move(request).error());
    // A known key has already returned above, so here the flag can only mean a refusal. It comes
    // before the contact check, so such a request needs no contact.
    if (request->only_return_existing.value_or(false))
        co_return base::Err(AcmeError::account_not_found("Account does not exist"));
    const std::vector<std::string> contacts = request->contact.value_or(std::vector<std::string>{});
    if (auto checked = check_contacts(contacts); !checked) co_return base::Err(std::move(checked).error());

    std::optional<VerifiedBinding> binding;
    if (request->external_account_binding) {
        // The guard lasts to the end of this block, covering the whole verification. It must be
        // gone before the exclusive lock is requested below, or the request would wait for itself.
        auto keys = co_await state.eab_mac_keys.lock.lock_shared();
        auto verified = verify_external_account_binding(*request->external_account_binding, key,
                                                        state.settings.external_url, state.eab_mac_keys.value);
        if (!verified) co_return base::Err(std::move(verified).error());
        binding = std::move(verified).value();
    } else if (state.settings.external_account_required) {
        co_return base::Err(AcmeError::external_account_required());
    }
    if (state.settings.terms_of_service && !request->terms_of_service_agreed.value_or(false))
        co_return base::Err(AcmeError::malformed(
            "termsOfServiceAgreed must be true when terms of service are configured (RFC 8555 §7.3.1)"));

    state::Account account;
    account.id = base::Uuid::new_v4().to_string();
    account.status = state::AccountStatus::Valid;
    account.contact = contacts;
    account.terms_of_service_agreed = request->terms_of_service_agreed.value_or(false);
    account.created_at = base::UtcTime::now();
    account.jwk_thumbprint = *thumbprint;
    account.jwk = key;

    // The binding's key leaves the map before the account is stored, so that a second
    // registration presenting the same binding meanwhile finds it gone.
    std::optional<base::SecretBytes> mac_key;
    if (binding) {
        auto keys = co_await state.eab_mac_keys.lock.lock();
        // The map was unlocked since the verification, so another request may have taken the key;
        // that ends this one with nothing stored. The guard is released before the slow store
        // write.
        auto taken = take_eab_mac_key(state.eab_mac_keys.value, *binding);
        if (!taken) co_return base::Err(std::move(taken).error());
        mac_key = std::move(taken).value();
    }
    auto stored = co_await store_account(state, std::move(account));
    if (!stored) {
        // mac_key is set whenever binding is, so it can be dereferenced here.
        if (binding) {
            auto keys = co_await state.eab_mac_keys.lock.lock();
            state.eab_mac_keys.value.emplace(binding->kid, std::move(*mac_key));
        }
        co_return base::Err(std::move(stored).error());
    }
    if (binding) log_eab_mac_key_consumed(*binding);
    co_return NewAccountResult{std::move(stored).value(), true};
}

}  // namespace drelm::acme::engine
