#pragma once
// Reading an existing CA out of a PKCS#12 file for import: the first private key with its
// certificate chain, the key checked against the certificate, the certificate checked to be a CA,
// and the signing algorithm told from the certificate's public key.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/algo/algorithm_id.hpp"

namespace drelm::acme::setup {

struct PfxCa {
    std::vector<std::uint8_t> certificate_der;  // the CA's own certificate
    base::SecretBytes private_key_der;          // PKCS#8
    core::algo::AlgorithmId algorithm{};
    std::vector<std::vector<std::uint8_t>> parents_der;  // the other certificates, in file order
};

// The error is the operator's whole message, e.g. "Failed to parse PKCS#12: ...",
// "No private key chain found in PFX", "Unsupported EC curve: 1.3.132.0.35".
base::Result<PfxCa, std::string> read_pfx_ca(std::span<const std::uint8_t> pfx, std::string_view password);

}  // namespace drelm::acme::setup
