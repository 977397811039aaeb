/*
 * Turns a configured name or a CA certificate into an algorithm id. The configuration is tried
 * first and the certificate decides whenever that gives no usable name, so only the certificate
 * path can report an error.
 */
#include "acme/state/ca_algorithm.hpp"

#include <array>
#include <utility>

#include "acme/state/ca_loader.hpp"

namespace drelm::acme::state {

namespace {

using core::algo::AlgorithmId;

// The name is a view, which is sound here because the table holds string literals.
struct StoredName {
    std::string_view name;
    AlgorithmId algorithm;
};

// The lower-case spellings; the variant and display names are read by the algorithm layer itself.
constexpr std::array<StoredName, 18> kStoredNames{{
    {"ecdsa-p256", AlgorithmId::EcdsaP256},
    {"ecdsa-p384", AlgorithmId::EcdsaP384},
    {"ed25519", AlgorithmId::Ed25519},
    {"rsa2048", AlgorithmId::Rsa2048},
    {"rsa3072", AlgorithmId::Rsa3072},
    {"rsa4096", AlgorithmId::Rsa4096},
    {"rsa-2048", AlgorithmId::Rsa2048},
    {"rsa-4096", AlgorithmId::Rsa4096},
    {"ml-dsa-44", AlgorithmId::MlDsa44},
    {"ml-dsa-65", AlgorithmId::MlDsa65},
    {"ml-dsa-87", AlgorithmId::MlDsa87},
    {"ml-dsa-44-p256", AlgorithmId::MlDsa44EcdsaP256},
    {"ml-dsa-65-p256", AlgorithmId::MlDsa65EcdsaP256},
    {"ml-dsa-65-p384", AlgorithmId::MlDsa65EcdsaP384},
    {"ml-dsa-87-p384", AlgorithmId::MlDsa87EcdsaP384},
    {"slh-dsa-sha2-128s", AlgorithmId::SlhDsaSha2_128s},
    {"slh-dsa-sha2-192s", AlgorithmId::SlhDsaSha2_192s},
    {"slh-dsa-sha2-256s", AlgorithmId::SlhDsaSha2_256s},
}};

}  // namespace

// Tries the table, then the variant names, then the display names, and takes the first match.
// Several spellings may share an id: "rsa2048" and "rsa-2048" both give Rsa2048.
std::optional<AlgorithmId> algorithm_from_stored_name(std::string_view name) {
    for (const StoredName& stored : kStoredNames)
        if (stored.name == name) return stored.algorithm;
    std::optional<AlgorithmId> named = core::algo::algorithm_from_variant_name(name);
    if (!named) named = core::algo::algorithm_from_display_name(name);
    // No CA signs on P-521: the CA loaders refuse such a key, so no name may bring it in.
    if (named == AlgorithmId::EcdsaP521) return std::nullopt;
    // Still empty when none of the three readers knew the name.
    return named;
}

base::Result<AlgorithmId, std::string> algorithm_from_certificate(base::ByteView certificate_der) {
    auto algorithm = algorithm_from_spki_oid(certificate_der);
    if (!algorithm) return base::Err(algorithm.error().to_string());
    return *algorithm;
}

base::Result<AlgorithmId, std::string> detect_ca_algorithm(const nlohmann::json& ca_config,
                                                           base::ByteView certificate_der) {
    if (ca_config.is_object()) {
        const auto member = ca_config.find("algorithm");
        // The type is checked first because get_ref throws on a value that is not a string.
        if (member != ca_config.end() && member->is_string()) {
            if (auto algorithm = algorithm_from_stored_name(member->get_ref<const std::string&>())) return *algorithm;
        }
    }
    // Reached for a configuration that is not an object, a missing or non-string member, and an
    // unreadable name. A P-521 name also ends up here, so it is passed over rather than reported.
    return algorithm_from_certificate(certificate_der);
}

}  // namespace drelm::acme::state
