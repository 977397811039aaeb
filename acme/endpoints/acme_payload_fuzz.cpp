// Walks arbitrary bytes through the readers of what ACME clients send the account, key-change
// and authorization resources: the account update payload, the key-change payload (with the
// stored-key reader it shares), the authorization update payload, the stored key text, and the
// order list's cursor. The first byte chooses the reader, the rest is its input.
//
// Besides not crashing: what a reader accepts it must accept again in the form the server writes
// (a key written by jwk_to_json_text reads back as the same key; a cursor read reads the same
// from its decimal text), and the same input must always give the same answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/endpoints/account_handlers.hpp"
#include "acme/endpoints/authorization_handlers.hpp"
#include "acme/endpoints/order_handlers.hpp"
#include "acme/engine/key_change.hpp"
#include "acme/state/jwk.hpp"

namespace endpoints = drelm::acme::endpoints;
namespace engine = drelm::acme::engine;
namespace state = drelm::acme::state;

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void account_update(std::string_view text) {
    const auto read = endpoints::read_account_update(drelm::base::as_bytes(text));
    require(read == endpoints::read_account_update(drelm::base::as_bytes(text)));
    if (!read || !read->contact) return;
    // Each contact the reader took is text the server can write back into an account object.
    nlohmann::json written = *read->contact;
    require(!written.dump().empty());
}

void key_change(std::string_view text) {
    auto read = state::json::read_document<engine::KeyChangeRequest>(text, engine::read_key_change_request);
    if (!read) return;
    auto key_text = state::jwk_to_json_text(read->old_key);
    require(key_text.has_value());
    require(state::parse_jwk_json(*key_text).value() == read->old_key);
}

void authorization_update(std::string_view text) {
    const auto read = endpoints::read_authorization_update(drelm::base::as_bytes(text));
    require(read == endpoints::read_authorization_update(drelm::base::as_bytes(text)));
}

void stored_key(std::string_view text) {
    auto key = state::parse_jwk_json(text);
    if (!key) return;
    auto written = state::jwk_to_json_text(*key);
    require(written.has_value());
    require(state::parse_jwk_json(*written).value() == *key);
}

void cursor(std::string_view text) {
    const auto read = endpoints::parse_cursor(text);
    if (!read) return;
    require(endpoints::parse_cursor("cursor=" + std::to_string(*read)) == read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0: account_update(text); break;
    case 1: key_change(text); break;
    case 2: authorization_update(text); break;
    case 3: stored_key(text); break;
    case 4: cursor(text); break;
    }
    return 0;
}
