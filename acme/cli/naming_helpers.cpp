/*
 * Digits are tested by ASCII range, which no locale can change, and the DER bytes are copied into
 * buffers the caller owns, in input order.
 */
#include "acme/cli/naming_helpers.hpp"

namespace drelm::acme::cli {

bool is_all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::vector<base::Bytes> collect_chain_der(std::span<const core::cert::Certificate> certificates) {
    std::vector<base::Bytes> chain;
    chain.reserve(certificates.size());
    for (const core::cert::Certificate& certificate : certificates) chain.push_back(certificate.der);
    return chain;
}

}  // namespace drelm::acme::cli
