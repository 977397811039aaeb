#include "common/recovery_code.hpp"

#include <cstdint>
#include <span>

#include "base/random.hpp"

namespace drelm::common {

namespace {

static_assert(kRecoveryCodeAlphabet.size() == 32);

std::uint64_t random_word() {
    std::uint64_t word = 0;
    base::fill_random_or_exit(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
    return word;
}

// Uniform over 0..31: the top five bits index the alphabet; a word with bit 58 set is drawn
// again, as the range sampler does for a range of 32.
std::size_t random_index() {
    for (;;) {
        const std::uint64_t word = random_word();
        if ((word >> 58) & 1U) continue;
        return static_cast<std::size_t>(word >> 59);
    }
}

}  // namespace

std::string generate_recovery_code() {
    std::string code;
    code.reserve(9);
    for (int i = 0; i < 8; ++i) {
        if (i == 4) code += '-';
        code += kRecoveryCodeAlphabet[random_index()];
    }
    return code;
}

}  // namespace drelm::common
