/*
 * Pins the algorithm tables and encodings to literal expected values. The tests walk either every
 * algorithm or a table of chosen rows, and check names, stored byte values, identifiers, FIPS
 * membership, DER bytes and the mapping from a signature identifier back to an algorithm. Keys are
 * not covered here: algorithm_from_public_key and the curve look-ups are not called.
 */
#include "core/algo/algorithm_id.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace drelm::core::algo {
namespace {

// Checks each algorithm in both directions: from the value to its names and identifiers, and from
// the byte and the two names back to the value. The numbers are written out because the values are
// stored, so renumbering the enumeration must fail here.
TEST(AlgorithmIdTest, NamesAndIdentifiersOfEveryAlgorithm) {
    struct Row {
        AlgorithmId id;
        std::uint8_t value;
        const char* variant;
        const char* display;
        // Identifiers are dotted text compared with to_string(), so the expected side does not
        // pass through the _oid literals that the table under test is built from.
        const char* signature_oid;
        const char* public_key_oid;
    };
    const Row rows[] = {
        {AlgorithmId::MlDsa44, 0, "MlDsa44", "ML-DSA-44", "2.16.840.1.101.3.4.3.17", "2.16.840.1.101.3.4.3.17"},
        {AlgorithmId::MlDsa65, 1, "MlDsa65", "ML-DSA-65", "2.16.840.1.101.3.4.3.18", "2.16.840.1.101.3.4.3.18"},
        {AlgorithmId::MlDsa87, 2, "MlDsa87", "ML-DSA-87", "2.16.840.1.101.3.4.3.19", "2.16.840.1.101.3.4.3.19"},
        {AlgorithmId::SlhDsaSha2_128s, 3, "SlhDsaSha2_128s", "SLH-DSA-SHA2-128s", "2.16.840.1.101.3.4.3.20",
         "2.16.840.1.101.3.4.3.20"},
        {AlgorithmId::SlhDsaSha2_192s, 4, "SlhDsaSha2_192s", "SLH-DSA-SHA2-192s", "2.16.840.1.101.3.4.3.22",
         "2.16.840.1.101.3.4.3.22"},
        {AlgorithmId::SlhDsaSha2_256s, 5, "SlhDsaSha2_256s", "SLH-DSA-SHA2-256s", "2.16.840.1.101.3.4.3.24",
         "2.16.840.1.101.3.4.3.24"},
        {AlgorithmId::MlDsa44EcdsaP256, 6, "MlDsa44EcdsaP256", "ML-DSA-44 + ECDSA P-256", "2.16.840.1.114027.80.8.1.1",
         "2.16.840.1.114027.80.8.1.1"},
        {AlgorithmId::MlDsa65EcdsaP256, 7, "MlDsa65EcdsaP256", "ML-DSA-65 + ECDSA P-256", "2.16.840.1.114027.80.8.1.2",
         "2.16.840.1.114027.80.8.1.2"},
        {AlgorithmId::MlDsa65EcdsaP384, 8, "MlDsa65EcdsaP384", "ML-DSA-65 + ECDSA P-384", "2.16.840.1.114027.80.8.1.3",
         "2.16.840.1.114027.80.8.1.3"},
        {AlgorithmId::MlDsa87EcdsaP384, 9, "MlDsa87EcdsaP384", "ML-DSA-87 + ECDSA P-384", "2.16.840.1.114027.80.8.1.4",
         "2.16.840.1.114027.80.8.1.4"},
        {AlgorithmId::Ed25519, 10, "Ed25519", "Ed25519", "1.3.101.112", "1.3.101.112"},
        {AlgorithmId::EcdsaP256, 11, "EcdsaP256", "ECDSA P-256", "1.2.840.10045.4.3.2", "1.2.840.10045.2.1"},
        {AlgorithmId::EcdsaP384, 12, "EcdsaP384", "ECDSA P-384", "1.2.840.10045.4.3.3", "1.2.840.10045.2.1"},
        {AlgorithmId::EcdsaP521, 13, "EcdsaP521", "ECDSA P-521", "1.2.840.10045.4.3.4", "1.2.840.10045.2.1"},
        {AlgorithmId::Rsa2048, 14, "Rsa2048", "RSA-2048", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1"},
        {AlgorithmId::Rsa3072, 15, "Rsa3072", "RSA-3072", "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.1"},
        {AlgorithmId::Rsa4096, 16, "Rsa4096", "RSA-4096", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.1"},
        {AlgorithmId::Rsa3072Pss, 17, "Rsa3072Pss", "RSA-3072-PSS", "1.2.840.113549.1.1.10", "1.2.840.113549.1.1.10"},
        {AlgorithmId::Rsa4096Pss, 18, "Rsa4096Pss", "RSA-4096-PSS", "1.2.840.113549.1.1.10", "1.2.840.113549.1.1.10"},
    };
    // Has to stop the test on a mismatch, because the loop uses the same index for both arrays. It
    // also makes a newly added algorithm fail until it has a row.
    ASSERT_EQ(std::size(rows), kAllAlgorithms.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.variant);
        // Ties the position in kAllAlgorithms to the row order, on which the first-match look-ups
        // depend.
        EXPECT_EQ(kAllAlgorithms[i], r.id);
        EXPECT_EQ(static_cast<std::uint8_t>(r.id), r.value);
        EXPECT_EQ(algorithm_from_byte(r.value), r.id);
        EXPECT_EQ(variant_name(r.id), r.variant);
        EXPECT_EQ(display_name(r.id), r.display);
        EXPECT_EQ(algorithm_from_variant_name(r.variant), r.id);
        EXPECT_EQ(algorithm_from_display_name(r.display), r.id);
        EXPECT_EQ(signature_oid(r.id).to_string(), r.signature_oid);
        EXPECT_EQ(public_key_oid(r.id).to_string(), r.public_key_oid);
    }
    // 19 is the first value past Rsa4096Pss and 255 the largest a byte can hold.
    EXPECT_EQ(algorithm_from_byte(19), std::nullopt);
    EXPECT_EQ(algorithm_from_byte(255), std::nullopt);
    // Exact names only: neither a display name as a variant name nor another spelling.
    for (const char* other : {"ML-DSA-44", "ecdsap256", "EcdsaP256 ", "ECDSA-P256", ""})
        EXPECT_EQ(algorithm_from_variant_name(other), std::nullopt) << other;
    // Covers a variant name, a missing hyphen, wrong case, and a well-formed name for which no
    // algorithm exists.
    for (const char* other : {"MlDsa44", "ECDSA P256", "rsa-2048", "RSA-2048-PSS"})
        EXPECT_EQ(algorithm_from_display_name(other), std::nullopt) << other;
}

// The expected set is spelled out rather than built from is_ecdsa and is_rsa, so a mistake in
// those helpers shows up too. Ed25519, ML-DSA, SLH-DSA, the composites and Rsa2048 must all give
// false.
TEST(AlgorithmIdTest, FipsApprovedAreEcdsaAndRsaOfAtLeast3072Bits) {
    for (AlgorithmId id : kAllAlgorithms) {
        const bool expected = id == AlgorithmId::EcdsaP256 || id == AlgorithmId::EcdsaP384 ||
                              id == AlgorithmId::EcdsaP521 || id == AlgorithmId::Rsa3072 ||
                              id == AlgorithmId::Rsa4096 || id == AlgorithmId::Rsa3072Pss ||
                              id == AlgorithmId::Rsa4096Pss;
        EXPECT_EQ(is_fips_approved(id), expected) << variant_name(id);
    }
}

// Compares whole encodings as hex, so a change in tags, lengths or parameters is caught. The two
// columns differ only for PKCS#1 v1.5, where the CRL form ends in the two-byte NULL 0500 and the
// sequence length therefore grows from 0b to 0d.
TEST(AlgorithmIdTest, AlgorithmIdentifierEncodings) {
    // RSASSA-PSS-params: [0] sha256 (NULL), [1] mgf1(sha256 (NULL)), [2] 32.
    const std::string pss_params =
        "3034a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d060960864801650304020105"
        "00a203020120";
    struct Row {
        AlgorithmId id;
        std::string certificate_form;
        std::string crl_form;
    };
    // Has samples of the families without parameters, and all five RSA algorithms, since
    // parameters are written for RSA alone.
    const Row rows[] = {
        {AlgorithmId::EcdsaP256, "300a06082a8648ce3d040302", "300a06082a8648ce3d040302"},
        {AlgorithmId::EcdsaP521, "300a06082a8648ce3d040304", "300a06082a8648ce3d040304"},
        {AlgorithmId::Ed25519, "300506032b6570", "300506032b6570"},
        {AlgorithmId::MlDsa65, "300b0609608648016503040312", "300b0609608648016503040312"},
        {AlgorithmId::MlDsa87EcdsaP384, "300d060b6086480186fa6b50080104", "300d060b6086480186fa6b50080104"},
        // PKCS#1 v1.5: parameters absent in certificates and requests, NULL in CRLs.
        {AlgorithmId::Rsa2048, "300b06092a864886f70d01010b", "300d06092a864886f70d01010b0500"},
        {AlgorithmId::Rsa3072, "300b06092a864886f70d01010c", "300d06092a864886f70d01010c0500"},
        {AlgorithmId::Rsa4096, "300b06092a864886f70d01010b", "300d06092a864886f70d01010b0500"},
        {AlgorithmId::Rsa3072Pss, "304106092a864886f70d01010a" + pss_params, "304106092a864886f70d01010a" + pss_params},
        {AlgorithmId::Rsa4096Pss, "304106092a864886f70d01010a" + pss_params, "304106092a864886f70d01010a" + pss_params},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(variant_name(r.id));
        EXPECT_EQ(base::hex_encode(signature_algorithm_identifier(r.id)), r.certificate_form);
        EXPECT_EQ(base::hex_encode(crl_signature_algorithm_identifier(r.id)), r.crl_form);
    }
    // Checks the parameters by themselves as well, which separates a fault in them from one in the
    // identifier wrapped around them in the PSS rows.
    EXPECT_EQ(base::hex_encode(rsa_pss_params()), pss_params);
}

// The mapping is not a full round trip. Rsa2048 and Rsa4096 sign under one identifier, which gives
// back Rsa2048, and the shared PSS identifier gives back Rsa3072Pss.
TEST(AlgorithmIdTest, SignatureIdentifierMapsBackToAnAlgorithm) {
    using namespace der::literals;
    struct Row {
        der::Oid oid;
        // Empty when none of the algorithms signs under the identifier, even if it is a well-known
        // one.
        std::optional<AlgorithmId> id;
    };
    const Row rows[] = {
        {"1.2.840.10045.4.3.2"_oid, AlgorithmId::EcdsaP256},
        {"1.2.840.10045.4.3.4"_oid, AlgorithmId::EcdsaP521},
        {"1.2.840.113549.1.1.11"_oid, AlgorithmId::Rsa2048},
        {"1.2.840.113549.1.1.12"_oid, AlgorithmId::Rsa3072},
        {"1.2.840.113549.1.1.10"_oid, AlgorithmId::Rsa3072Pss},
        {"2.16.840.1.114027.80.8.1.3"_oid, AlgorithmId::MlDsa65EcdsaP384},
        {"2.16.840.1.101.3.4.3.24"_oid, AlgorithmId::SlhDsaSha2_256s},
        {"1.3.101.112"_oid, AlgorithmId::Ed25519},
        {"1.2.840.113549.1.1.13"_oid, std::nullopt},  // sha512WithRSAEncryption: not one of ours
        {"1.3.101.113"_oid, std::nullopt},            // Ed448
        {"1.2.840.10045.2.1"_oid, std::nullopt},      // a key identifier, not a signature one
    };
    // Prints the dotted identifier on failure, as the rows have no names of their own.
    for (const Row& r : rows) EXPECT_EQ(algorithm_from_signature_oid(r.oid), r.id) << r.oid.to_string();
}

}  // namespace
}  // namespace drelm::core::algo
