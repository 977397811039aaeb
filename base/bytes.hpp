/*
 * Converts between text and byte containers without changing a byte; as_bytes and as_text only
 * re-view the caller's memory, while to_bytes makes a copy that owns its storage.
 */
#pragma once
// Byte strings and views, the currency of every encoder and decoder.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drelm::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes to_bytes(std::string_view text) {
    auto v = as_bytes(text);
    return Bytes(v.begin(), v.end());
}
// `more` must not view `out` itself: vector::insert forbids a source range inside the vector it
// grows.
inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace drelm::base
