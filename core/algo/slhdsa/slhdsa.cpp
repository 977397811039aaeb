#include "core/algo/slhdsa/slhdsa.hpp"

namespace drelm::core::algo::slhdsa {

namespace {
struct Sizes {
    std::size_t n, pk, sk, sig;
};
constexpr Sizes sizes(ParameterSet set) {
    switch (set) {
        case ParameterSet::Sha2_128s: return {16, 32, 64, 7856};
        case ParameterSet::Sha2_192s: return {24, 48, 96, 16224};
        case ParameterSet::Sha2_256s: return {32, 64, 128, 29792};
    }
    return {0, 0, 0, 0};
}
}  // namespace

std::size_t n(ParameterSet set) { return sizes(set).n; }
std::size_t public_key_size(ParameterSet set) { return sizes(set).pk; }
std::size_t secret_key_size(ParameterSet set) { return sizes(set).sk; }
std::size_t signature_size(ParameterSet set) { return sizes(set).sig; }

// The signing algorithms land in the next change; until then every operation reports failure
// in the documented way.
void key_gen_from_seeds(ParameterSet, base::ByteView, base::ByteView, base::ByteView,
                        base::Bytes& public_key, base::SecretBytes& secret_key) {
    public_key.clear();
    secret_key.wipe();
}
void key_gen(ParameterSet, base::Bytes& public_key, base::SecretBytes& secret_key) {
    public_key.clear();
    secret_key.wipe();
}
base::Bytes sign(ParameterSet, base::ByteView, base::ByteView, base::ByteView, const std::uint8_t*) {
    return {};
}
bool verify(ParameterSet, base::ByteView, base::ByteView, base::ByteView, base::ByteView) {
    return false;
}

}  // namespace drelm::core::algo::slhdsa
