#pragma once
// Hash maps keyed by text that can be searched with a string_view, without building a string.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace drelm::acme::state {

struct TextHash {
    using is_transparent = void;
    // Deliberately not noexcept: the standard library then keeps each key's hash in its node, so
    // that walking a bucket or growing the table never hashes a stored key again (reading a long
    // key's text is a cache miss of its own).
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace drelm::acme::state
