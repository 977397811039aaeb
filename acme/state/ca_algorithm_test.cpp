#include "acme/state/ca_algorithm.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/algo/key_pair.hpp"
#include "core/cert/builder.hpp"

namespace drelm::acme::state {
namespace {

using core::algo::AlgorithmId;

// A self-signed certificate for a new key of `algorithm`, made once per algorithm.
const base::Bytes& certificate_for(AlgorithmId algorithm) {
    static std::map<AlgorithmId, base::Bytes> made;
    auto found = made.find(algorithm);
    if (found != made.end()) return found->second;
    core::algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    auto key = core::algo::KeyPair::generate(algorithm);
    EXPECT_TRUE(key) << key.error().to_string();
    core::cert::CertificateBuilder builder(core::cert::SubjectName("Test CA"), (*key)->public_key_der().value(), algorithm);
    auto certificate = builder.sign_with_key(**key);
    EXPECT_TRUE(certificate) << certificate.error().to_string();
    return made.emplace(algorithm, certificate->der).first->second;
}

TEST(DetectCaAlgorithm, TheCertificateStageReadsTheKeyItself) {
    struct Case {
        AlgorithmId key;
        std::optional<AlgorithmId> expected;  // none: refused
    };
    const Case cases[] = {
        {AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP256},
        {AlgorithmId::EcdsaP384, AlgorithmId::EcdsaP384},
        {AlgorithmId::Rsa2048, AlgorithmId::Rsa2048},
        {AlgorithmId::Rsa3072, AlgorithmId::Rsa3072},
        // By modulus: a 4096-bit CA renews as one, not as Rsa2048.
        {AlgorithmId::Rsa4096, AlgorithmId::Rsa4096},
        {AlgorithmId::Rsa3072Pss, AlgorithmId::Rsa3072Pss},
        {AlgorithmId::Ed25519, AlgorithmId::Ed25519},
        {AlgorithmId::MlDsa65, AlgorithmId::MlDsa65},
        {AlgorithmId::MlDsa44EcdsaP256, AlgorithmId::MlDsa44EcdsaP256},
        {AlgorithmId::MlDsa87EcdsaP384, AlgorithmId::MlDsa87EcdsaP384},
        {AlgorithmId::EcdsaP521, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(core::algo::variant_name(c.key)));
        // No configuration, or one that names nothing the reader knows: the certificate decides.
        for (const nlohmann::json& config :
             {nlohmann::json::object(), nlohmann::json::array({"rsa3072"}), nlohmann::json{{"algorithm", 3072}},
              nlohmann::json{{"algorithm", "ECDSA-P256"}}, nlohmann::json{{"algorithm", "rsa-3072"}},
              nlohmann::json{{"algorithm", "EcdsaP521"}}, nlohmann::json{{"algorithm", " rsa3072"}}}) {
            const auto detected = detect_ca_algorithm(config, certificate_for(c.key));
            if (c.expected) {
                ASSERT_TRUE(detected) << config.dump() << ": " << detected.error();
                EXPECT_EQ(*detected, *c.expected) << config.dump();
            } else {
                ASSERT_FALSE(detected) << config.dump();
                EXPECT_EQ(detected.error(), "Unknown EC curve OID: 1.3.132.0.35");
            }
        }
    }
}

TEST(DetectCaAlgorithm, AKnownConfigurationNameWinsWithoutDecodingTheCertificate) {
    const base::Bytes junk{0x30, 0x03, 0x02, 0x01, 0x01};
    struct Case {
        const char* name;
        AlgorithmId expected;
    };
    const Case cases[] = {
        // The setup's names.
        {"ecdsa-p256", AlgorithmId::EcdsaP256},
        {"ecdsa-p384", AlgorithmId::EcdsaP384},
        {"ed25519", AlgorithmId::Ed25519},
        {"rsa2048", AlgorithmId::Rsa2048},
        {"rsa3072", AlgorithmId::Rsa3072},
        {"rsa4096", AlgorithmId::Rsa4096},
        {"ml-dsa-65", AlgorithmId::MlDsa65},
        {"ml-dsa-65-p256", AlgorithmId::MlDsa65EcdsaP256},
        // The request generator's RSA names.
        {"rsa-2048", AlgorithmId::Rsa2048},
        {"rsa-4096", AlgorithmId::Rsa4096},
        // The rest of the family names.
        {"ml-dsa-44", AlgorithmId::MlDsa44},
        {"ml-dsa-87", AlgorithmId::MlDsa87},
        {"ml-dsa-44-p256", AlgorithmId::MlDsa44EcdsaP256},
        {"ml-dsa-65-p384", AlgorithmId::MlDsa65EcdsaP384},
        {"ml-dsa-87-p384", AlgorithmId::MlDsa87EcdsaP384},
        {"slh-dsa-sha2-128s", AlgorithmId::SlhDsaSha2_128s},
        {"slh-dsa-sha2-192s", AlgorithmId::SlhDsaSha2_192s},
        {"slh-dsa-sha2-256s", AlgorithmId::SlhDsaSha2_256s},
        // Variant names, as an imported CA's configuration holds them.
        {"EcdsaP384", AlgorithmId::EcdsaP384},
        {"Rsa4096", AlgorithmId::Rsa4096},
        {"MlDsa65", AlgorithmId::MlDsa65},
        {"Ed25519", AlgorithmId::Ed25519},
        // Display names, as the configuration of a CA imported from a PKCS#12 file holds them.
        {"ECDSA P-256", AlgorithmId::EcdsaP256},
        {"ECDSA P-384", AlgorithmId::EcdsaP384},
        {"RSA-2048", AlgorithmId::Rsa2048},
        {"RSA-3072", AlgorithmId::Rsa3072},
        {"RSA-4096", AlgorithmId::Rsa4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(algorithm_from_stored_name(c.name), c.expected);
        const auto detected = detect_ca_algorithm(nlohmann::json{{"algorithm", c.name}, {"type", "root"}}, junk);
        ASSERT_TRUE(detected) << detected.error();
        EXPECT_EQ(*detected, c.expected);
    }
    // The same bytes through the certificate stage are an error, with the decoder's text.
    const auto undecodable = detect_ca_algorithm(nlohmann::json{{"algorithm", "RSA2048"}}, junk);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().rfind("Failed to parse certificate: ", 0), 0u) << undecodable.error();
}

TEST(AlgorithmFromStoredName, IsExactAndNeverP521) {
    for (const char* name : {"", "ECDSA-P256", "Ecdsap256", "ecdsa-p256 ", "rsa-3072", "rsa_2048", "ecdsa-p521",
                             "EcdsaP521", "ECDSA P-521", "ml-dsa-65-p521", "ecdsa p-256", "RSA 3072"})
        EXPECT_EQ(algorithm_from_stored_name(name), std::nullopt) << name;
}

}  // namespace
}  // namespace drelm::acme::state
