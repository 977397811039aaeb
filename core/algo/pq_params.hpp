#pragma once
// The ML-DSA and SLH-DSA parameter sets behind the algorithm identifiers.

#include "core/algo/algorithm_id.hpp"
#include "core/algo/mldsa/mldsa.hpp"
#include "core/algo/slhdsa/slhdsa.hpp"

namespace drelm::core::algo {

// The ML-DSA set of an ML-DSA algorithm or of a composite's ML-DSA half.
inline mldsa::ParameterSet ml_dsa_set(AlgorithmId id) {
    switch (id) {
        case AlgorithmId::MlDsa44:
        case AlgorithmId::MlDsa44EcdsaP256: return mldsa::ParameterSet::MlDsa44;
        case AlgorithmId::MlDsa65:
        case AlgorithmId::MlDsa65EcdsaP256:
        case AlgorithmId::MlDsa65EcdsaP384: return mldsa::ParameterSet::MlDsa65;
        default: return mldsa::ParameterSet::MlDsa87;
    }
}

// The ML-DSA algorithm that forms a composite's first half.
inline AlgorithmId ml_dsa_half(AlgorithmId composite) {
    switch (ml_dsa_set(composite)) {
        case mldsa::ParameterSet::MlDsa44: return AlgorithmId::MlDsa44;
        case mldsa::ParameterSet::MlDsa65: return AlgorithmId::MlDsa65;
        case mldsa::ParameterSet::MlDsa87: return AlgorithmId::MlDsa87;
    }
    return AlgorithmId::MlDsa87;
}

// The ECDSA algorithm that forms a composite's second half.
inline AlgorithmId ecdsa_half(AlgorithmId composite) {
    return composite == AlgorithmId::MlDsa44EcdsaP256 || composite == AlgorithmId::MlDsa65EcdsaP256
               ? AlgorithmId::EcdsaP256
               : AlgorithmId::EcdsaP384;
}

inline slhdsa::ParameterSet slh_dsa_set(AlgorithmId id) {
    switch (id) {
        case AlgorithmId::SlhDsaSha2_128s: return slhdsa::ParameterSet::Sha2_128s;
        case AlgorithmId::SlhDsaSha2_192s: return slhdsa::ParameterSet::Sha2_192s;
        default: return slhdsa::ParameterSet::Sha2_256s;
    }
}

}  // namespace drelm::core::algo
