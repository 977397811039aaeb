#include "common/os_random.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/random.hpp"

namespace drelm::common {

void fill_os_random_or_exit(std::span<std::uint8_t> out) {
    auto filled = base::fill_random(out);
    if (!filled) {
        std::fprintf(stderr, "Error: %s\n", filled.error().detail.c_str());
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
}

}  // namespace drelm::common
