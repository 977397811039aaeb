// Feeds arbitrary texts to the `api-keys.json` reader. Besides not crashing: a text either reads or
// is refused with a message, and every record it reads writes back to a text that reads as the
// same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acme/state/api_key_store.hpp"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace drelm::acme::state;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto keys = parse_api_keys(text);
    if (!keys) {
        require(!keys.error().empty());
        return 0;
    }
    for (const ApiKey& key : *keys) {
        const nlohmann::ordered_json list = nlohmann::ordered_json::array({to_json(key)});
        const std::string again = list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        auto reread = parse_api_keys(again);
        require(reread.has_value());
        require(reread->size() == 1);
        require(reread->front().scope == key.scope);
        require(reread->front().created_at == key.created_at);
        require(reread->front().last_used == key.last_used);
    }
    return 0;
}
