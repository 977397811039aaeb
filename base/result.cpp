/*
 * Writes the misuse line to stderr and aborts; the access checks of both Result templates end
 * here.
 */
#include "base/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace drelm::base::result_detail {

void access_fault(std::string_view what, std::string_view error_text) {
    // A string_view need not end in a null byte, hence the explicit lengths.
    if (error_text.empty()) {
        std::fprintf(stderr, "Fatal: %.*s\n", static_cast<int>(what.size()), what.data());
    } else {
        std::fprintf(stderr, "Fatal: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                     static_cast<int>(error_text.size()), error_text.data());
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace drelm::base::result_detail
