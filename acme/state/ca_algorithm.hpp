#pragma once
// Which algorithm a stored CA key is for. A key read from the lockbox or a key file is bytes
// without its algorithm; the commands that sign with it take the algorithm from the CA's
// configuration when that names one, else from the public key of the CA certificate.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/algorithm_id.hpp"

namespace drelm::acme::state {

// The one reader of algorithm names that the system writes into its configuration files and
// pending state, exact and case-sensitive: the setup's names ("ecdsa-p256", "ed25519", "rsa2048",
// "ml-dsa-65-p256", ...), the request generator's "rsa-2048" and "rsa-4096", the ML-DSA, SLH-DSA
// and composite names ("ml-dsa-87-p384", "slh-dsa-sha2-192s"), the variant names ("EcdsaP256",
// "Rsa4096") and the display names the configuration of a CA imported from a PKCS#12 file holds
// ("ECDSA P-256", "RSA-3072"). P-521 is no CA algorithm here under any spelling. Nothing for any
// other text.
std::optional<core::algo::AlgorithmId> algorithm_from_stored_name(std::string_view name);

// The algorithm of a CA certificate's public key, read as the CA loaders read it (RSA by modulus
// size, PSS, Ed25519, ML-DSA, SLH-DSA and composites; P-521 and unknown keys refused). The error
// is the loader's text.
base::Result<core::algo::AlgorithmId, std::string> algorithm_from_certificate(base::ByteView certificate_der);

// The "algorithm" text of `ca_config` when it is an object holding one that
// `algorithm_from_stored_name` reads (the certificate is then not even decoded); in every other
// case `algorithm_from_certificate`.
base::Result<core::algo::AlgorithmId, std::string> detect_ca_algorithm(const nlohmann::json& ca_config,
                                                                       base::ByteView certificate_der);

}  // namespace drelm::acme::state
