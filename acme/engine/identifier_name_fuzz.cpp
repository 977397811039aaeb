// Feeds arbitrary text to the identifier normalisers. Besides not crashing: an accepted name is
// in its own normal form (a second pass returns it unchanged) and has that form's shape, lower-case
// ASCII letters, digits, hyphens and dots within the length limits; an accepted IP address is
// likewise a fixed point; and the text used as a policy pattern matches the normal form of what
// it names, whatever the spelling.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/engine/domain_policy.hpp"
#include "acme/engine/identifier_name.hpp"

namespace {

using namespace drelm::acme::engine;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void check_shape(std::string_view normalized) {
    const std::string_view base = normalized.substr(is_wildcard_name(normalized) ? 2 : 0);
    require(!base.empty() && base.size() <= 253 && base.find('.') != std::string_view::npos);
    std::size_t label = 0;
    for (char c : base) {
        if (c == '.') {
            require(label > 0);
            label = 0;
            continue;
        }
        require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
        require(++label <= 63);
    }
    require(label > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto name = validate_domain_name(text);
    if (name) {
        check_shape(*name);
        const auto again = validate_domain_name(*name);
        require(again && *again == *name);
        // The text as an exact pattern names the same name (for a wildcard, the "*." form).
        if (!is_wildcard_name(*name)) require(domain_matches_pattern(*name, text));
    }

    const auto address = normalize_ip_address(text);
    if (address) {
        const auto again = normalize_ip_address(*address);
        require(again && *again == *address);
    }

    (void)check_contact_policy(text);
    return 0;
}
