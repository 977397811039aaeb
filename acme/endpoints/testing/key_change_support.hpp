#pragma once
// Test-only: the inner half of a key roll-over, as a client builds it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/engine/testing/jws_test_support.hpp"
#include "acme/state/account.hpp"

namespace drelm::acme::endpoints::testing {

// {"account": <the account URL, or `account_url`>, "oldKey": <old_key>}.
inline std::string key_change_payload(const state::Account& account, const engine::testing::TestKey& old_key,
                                      std::optional<std::string> account_url = std::nullopt) {
    nlohmann::ordered_json payload;
    payload["account"] = account_url.value_or(engine::testing::url("/acct/") + account.id);
    payload["oldKey"] = state::to_json(old_key.jwk());
    return payload.dump();
}

// The inner JWS, signed by `new_key` with its key and the key-change URL in the header (and no
// nonce), the members of `header` put in on top.
inline std::string inner_jws(const engine::testing::TestKey& new_key, const engine::testing::TestKey& old_key,
                             const state::Account& account, const nlohmann::ordered_json& header = {}) {
    nlohmann::ordered_json protected_header{{"alg", new_key.alg()},
                                            {"jwk", state::to_json(new_key.jwk())},
                                            {"url", engine::testing::url("/key-change")}};
    for (const auto& [name, value] : header.items()) protected_header[name] = value;
    return new_key.body(std::move(protected_header), key_change_payload(account, old_key));
}

}  // namespace drelm::acme::endpoints::testing
