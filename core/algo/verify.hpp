#pragma once
// Verification under a public key alone (requests and peers carry no private key).

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/core_error.hpp"

namespace drelm::core::algo {

// Verifies `signature` over `message` under `public_key`, which is either a DER
// SubjectPublicKeyInfo or, for ML-DSA and SLH-DSA, the raw public key (an SPKI is accepted
// for those too). True for a valid signature, false for an invalid one; an error when the key
// or the signature cannot be read at all.
base::Result<bool, CoreError> verify_signature(AlgorithmId algorithm, base::ByteView public_key,
                                               base::ByteView message, base::ByteView signature);

}  // namespace drelm::core::algo
