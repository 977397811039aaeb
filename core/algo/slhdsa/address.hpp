#pragma once
// The hash address ADRS, held directly in its 22-byte compressed form: the SHA2 parameter sets
// only ever hash that form, so there is nothing to compress per call and the bytes can be
// copied straight into a hash input. Internal to the SLH-DSA module.
//
//   byte  0       layer address (low byte)
//   bytes 1..8    tree address (low 8 bytes, big-endian)
//   byte  9       type (low byte)
//   bytes 10..13  key pair address
//   bytes 14..17  chain address / tree height
//   bytes 18..21  hash address / tree index

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace drelm::core::algo::slhdsa {

enum class AddressType : std::uint8_t {
    WotsHash = 0,
    WotsPk = 1,
    Tree = 2,
    ForsTree = 3,
    ForsRoots = 4,
    WotsPrf = 5,
    ForsPrf = 6,
};

class Adrs {
public:
    static constexpr std::size_t kSize = 22;

    void setLayerAddress(std::uint32_t layer) { bytes_[0] = static_cast<std::uint8_t>(layer); }
    void setTreeAddress(std::uint64_t tree) {
        for (int i = 0; i < 8; ++i) bytes_[1 + i] = static_cast<std::uint8_t>(tree >> (56 - 8 * i));
    }
    void setTypeAndClear(AddressType type) {
        bytes_[9] = static_cast<std::uint8_t>(type);
        std::memset(bytes_.data() + 10, 0, 12);
    }
    void setKeyPairAddress(std::uint32_t i) { put(10, i); }
    [[nodiscard]] std::uint32_t getKeyPairAddress() const { return get(10); }
    void setChainAddress(std::uint32_t i) { put(14, i); }
    void setTreeHeight(std::uint32_t z) { put(14, z); }
    void setHashAddress(std::uint32_t i) { put(18, i); }
    void setTreeIndex(std::uint32_t i) { put(18, i); }
    [[nodiscard]] std::uint32_t getTreeIndex() const { return get(18); }

    [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }

private:
    void put(std::size_t at, std::uint32_t v) {
        bytes_[at] = static_cast<std::uint8_t>(v >> 24);
        bytes_[at + 1] = static_cast<std::uint8_t>(v >> 16);
        bytes_[at + 2] = static_cast<std::uint8_t>(v >> 8);
        bytes_[at + 3] = static_cast<std::uint8_t>(v);
    }
    std::uint32_t get(std::size_t at) const {
        return std::uint32_t{bytes_[at]} << 24 | std::uint32_t{bytes_[at + 1]} << 16 |
               std::uint32_t{bytes_[at + 2]} << 8 | std::uint32_t{bytes_[at + 3]};
    }

    std::array<std::uint8_t, kSize> bytes_{};
};

// A copy of ADRS retyped to `type` for the same key pair: the address of a key pair's secret
// values (WOTS_PRF, FORS_PRF) or of the compression of its public values (WOTS_PK, FORS_ROOTS).
[[nodiscard]] inline Adrs sibling_address(const Adrs& adrs, AddressType type) {
    Adrs out = adrs;
    out.setTypeAndClear(type);
    out.setKeyPairAddress(adrs.getKeyPairAddress());
    return out;
}

}  // namespace drelm::core::algo::slhdsa
