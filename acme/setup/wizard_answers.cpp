/*
 * Translates the interview's enumerations into the texts shown to the operator, the names kept in
 * files and the identifiers used for key generation. Each function is a plain switch without
 * shared state, and the texts are literals, so the returned views stay valid for the whole run. A
 * new enumerator needs a case in each switch over its type, and a new algorithm also a place in
 * the header's arrays.
 */
#include "acme/setup/wizard_answers.hpp"

namespace drelm::acme::setup {

std::string_view review_name(DeploymentType deployment) {
    // There is no default label, so compilers that check switches can warn about a missing
    // enumerator. The return after it serves values outside the enumeration, which a cast can
    // produce.
    switch (deployment) {
    case DeploymentType::Standalone2Tier: return "Standalone 2-Tier";
    case DeploymentType::Standalone3Tier: return "Standalone 3-Tier";
    case DeploymentType::WindowsSubCa: return "Windows CA → Local Sub-CA";
    case DeploymentType::WindowsProxy: return "Windows CA → Direct Proxy";
    case DeploymentType::ImportPfx: return "Import from PFX";
    }
    return "";
}

// Existing configuration files and key-store entries hold these spellings, so changing one would
// break the match with them.
std::string_view stored_name(CaAlgorithm algorithm) {
    switch (algorithm) {
    case CaAlgorithm::EcdsaP256: return "ecdsa-p256";
    case CaAlgorithm::EcdsaP384: return "ecdsa-p384";
    case CaAlgorithm::Ed25519: return "ed25519";
    case CaAlgorithm::Rsa2048: return "rsa2048";
    case CaAlgorithm::Rsa3072: return "rsa3072";
    case CaAlgorithm::Rsa4096: return "rsa4096";
    case CaAlgorithm::MlDsa65: return "ml-dsa-65";
    case CaAlgorithm::MlDsa65EcdsaP256: return "ml-dsa-65-p256";
    }
    return "";
}

core::algo::AlgorithmId algorithm_id(CaAlgorithm algorithm) {
    using core::algo::AlgorithmId;
    switch (algorithm) {
    case CaAlgorithm::EcdsaP256: return AlgorithmId::EcdsaP256;
    case CaAlgorithm::EcdsaP384: return AlgorithmId::EcdsaP384;
    case CaAlgorithm::Ed25519: return AlgorithmId::Ed25519;
    case CaAlgorithm::Rsa2048: return AlgorithmId::Rsa2048;
    case CaAlgorithm::Rsa3072: return AlgorithmId::Rsa3072;
    case CaAlgorithm::Rsa4096: return AlgorithmId::Rsa4096;
    case CaAlgorithm::MlDsa65: return AlgorithmId::MlDsa65;
    case CaAlgorithm::MlDsa65EcdsaP256: return AlgorithmId::MlDsa65EcdsaP256;
    }
    // An identifier has no empty value to fall back on, so a value outside the enumeration gives
    // P-256, the algorithm WizardAnswers also starts with.
    return AlgorithmId::EcdsaP256;
}

std::string_view menu_item(CaAlgorithm algorithm) {
    // Names are padded to 17 columns before the dash: "RSA 3072 SHA-384" has 16 characters and
    // gets one space, "Ed25519" has 7 and gets ten. A longer name would mean padding all the lines
    // anew.
    switch (algorithm) {
    case CaAlgorithm::EcdsaP256: return "ECDSA P-256      - Fast, widely compatible (FIPS ✓) (Recommended)";
    case CaAlgorithm::EcdsaP384: return "ECDSA P-384      - Higher security margin (FIPS ✓)";
    case CaAlgorithm::Ed25519: return "Ed25519          - Fast signatures, compact keys";
    case CaAlgorithm::Rsa2048: return "RSA 2048         - Legacy compatibility";
    case CaAlgorithm::Rsa3072: return "RSA 3072 SHA-384 - CNSA 1.0, IIS/Windows native (FIPS ✓)";
    case CaAlgorithm::Rsa4096: return "RSA 4096         - Maximum RSA security (FIPS ✓)";
    case CaAlgorithm::MlDsa65: return "ML-DSA-65        - Post-quantum (experimental)";
    case CaAlgorithm::MlDsa65EcdsaP256: return "ML-DSA-65+P-256  - Hybrid PQ + classical (future-proof)";
    }
    return "";
}

std::string_view display_name(WebServerKind kind) {
    switch (kind) {
    case WebServerKind::Apache: return "Apache";
    case WebServerKind::Nginx: return "Nginx";
    case WebServerKind::None: return "None";
    }
    return "";
}

}  // namespace drelm::acme::setup
