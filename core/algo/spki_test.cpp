// What a SubjectPublicKeyInfo says about its key: the algorithm, the curve and the size, held
// against what openssl reads from the same keys.

#include "core/algo/spki.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/algo/algorithm_id.hpp"
#include "core/algo/key_pair_test_support.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::algo {
namespace {

using namespace der::literals;
using testing::run_command;
using testing::ScratchDir;

// The algorithm's name, or the error text.
std::string algorithm_text(base::ByteView spki) {
    // Success and failure share one string, so a single table column can expect either.
    auto id = algorithm_from_public_key(spki);
    return id ? std::string(variant_name(*id)) : id.error().to_string();
}

// Each row has the openssl command line make a fresh key, so the test needs that tool installed.
// The keys differ from run to run, but the algorithm and size expected of them do not.
TEST(PublicKeyOfAnSpki, AgreesWithOpensslOnItsKeys) {
    struct Case {
        const char* genpkey;
        std::string algorithm;
        std::optional<std::uint32_t> bits;
    };
    // The algorithm and the size are judged apart. secp256k1 and the brainpool curves have a size
    // but no supported algorithm, prime192v1 has neither, and a 2047-bit modulus still counts as
    // Rsa2048. The second RSA-PSS row restricts the digest, which puts parameters into the key and
    // must change nothing.
    const Case cases[] = {
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:2047", "Rsa2048", 2047},
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "Rsa2048", 2048},
        {"-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048", "Rsa3072Pss", 2048},
        {"-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_pss_keygen_md:sha256", "Rsa3072Pss", 2048},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "EcdsaP256", 256},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "EcdsaP384", 384},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-521", "EcdsaP521", 521},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1", "Unsupported algorithm: Unknown EC curve OID: 1.3.132.0.10",
         256},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP256r1",
         "Unsupported algorithm: Unknown EC curve OID: 1.3.36.3.3.2.8.1.1.7", 256},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:brainpoolP384r1",
         "Unsupported algorithm: Unknown EC curve OID: 1.3.36.3.3.2.8.1.1.11", 384},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:prime192v1",
         "Unsupported algorithm: Unknown EC curve OID: 1.2.840.10045.3.1.1", std::nullopt},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit",
         "Invalid key: EC key without curve parameters", std::nullopt},
        {"-algorithm ED25519", "Ed25519", 256},
        {"-algorithm ED448", "Unsupported algorithm: Unknown public key algorithm OID: 1.3.101.113", 456},
        {"-algorithm X25519", "Unsupported algorithm: Unknown public key algorithm OID: 1.3.101.110", std::nullopt},
    };
    // All rows share this directory, and each one overwrites k.pem and p.der.
    ScratchDir dir;
    const std::regex openssl_bits(R"(\((\d+) bit\))");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.genpkey);
        auto made = run_command(std::string("openssl genpkey ") + c.genpkey + " -out " + dir.path("k.pem") +
                                " && openssl pkey -in " + dir.path("k.pem") + " -pubout -outform DER -out " +
                                dir.path("p.der"));
        // Stopping here matters: after a failed command, p.der could still hold the key of the row
        // before.
        ASSERT_EQ(made.status, 0) << made.output;
        const base::Bytes spki = dir.read("p.der");
        EXPECT_EQ(algorithm_text(spki), c.algorithm);
        EXPECT_EQ(public_key_bits(spki), c.bits);
        // openssl's own count, wherever both give one (openssl gives none for the Edwards curves, and
        // sizes for curves not in the table).
        const std::string text = run_command("openssl pkey -pubin -inform DER -in " + dir.path("p.der") +
                                             " -noout -text_pub").output;
        // The matches point into text, which is why the output is kept in a named string that
        // outlives them.
        std::smatch m;
        if (std::regex_search(text, m, openssl_bits) && c.bits) {
            EXPECT_EQ(public_key_bits(spki), std::stoul(m[1])) << text;
        }
    }
}

// Builds the contents of an RSA key around a modulus given as raw INTEGER contents. Nothing is
// normalised, so a row can pass a padded or zero modulus that a number-based writer call could not
// express. The trailer lands after the closed SEQUENCE, where a strict reader must refuse it.
base::Bytes rsa_key_bits(base::ByteView modulus_contents, base::ByteView trailer = {}) {
    der::Writer w;
    w.sequence([&] {
        w.primitive(der::tag::integer, modulus_contents);
        w.integer(std::uint64_t{65537});
    });
    base::Bytes bits = std::move(w).finish().value();
    base::append(bits, trailer);
    return bits;
}

// The exact bit count and the algorithm follow different rules: the count looks into the top byte,
// while the algorithm goes by the number of modulus bytes without the sign byte.
TEST(PublicKeyOfAnSpki, RsaSizesAreTheModulusOwnAndDecideTheAlgorithmByWholeBytes) {
    // Only the top byte matters to the size; the rest is filler. modulus(256, 0xc1) returns 257
    // bytes because of the added sign byte, and modulus(256, 0x41) returns 256.
    const auto modulus = [](std::size_t bytes, std::uint8_t top) {
        base::Bytes m(bytes, 0x5a);
        m[0] = top;
        if (top >= 0x80) m.insert(m.begin(), 0x00);  // the sign byte of a positive INTEGER
        return m;
    };
    struct Case {
        const char* what;
        der::Oid oid;
        base::Bytes key;
        std::string algorithm;
        std::optional<std::uint32_t> bits;
    };
    // One bit parts the 383-byte and 384-byte rows: 382 * 8 + 8 = 3064 is still Rsa2048, while 383
    // * 8 + 1 = 3065 is Rsa3072. The padded INTEGER breaks DER's shortest-form rule, whereas the
    // zero modulus is valid DER but has no bits to count. The last three rows hold filler bytes,
    // so their algorithm rests on the OID and they have no size.
    const Case cases[] = {
        {"256 bytes, top bit set", "1.2.840.113549.1.1.1"_oid, rsa_key_bits(modulus(256, 0xc1)), "Rsa2048", 2048},
        {"256 bytes, top bit clear", "1.2.840.113549.1.1.1"_oid, rsa_key_bits(modulus(256, 0x41)), "Rsa2048", 2047},
        {"383 bytes", "1.2.840.113549.1.1.1"_oid, rsa_key_bits(modulus(383, 0xc1)), "Rsa2048", 3064},
        {"384 bytes, top bits clear", "1.2.840.113549.1.1.1"_oid, rsa_key_bits(modulus(384, 0x01)), "Rsa3072", 3065},
        {"512 bytes", "1.2.840.113549.1.1.1"_oid, rsa_key_bits(modulus(512, 0xc1)), "Rsa4096", 4096},
        {"1024 bytes", "1.2.840.113549.1.1.1"_oid, rsa_key_bits(modulus(1024, 0xc1)), "Rsa4096", 8192},
        {"PSS, 256 bytes", "1.2.840.113549.1.1.10"_oid, rsa_key_bits(modulus(256, 0xc1)), "Rsa3072Pss", 2048},
        {"PSS, 512 bytes", "1.2.840.113549.1.1.10"_oid, rsa_key_bits(modulus(512, 0x80)), "Rsa4096Pss", 4096},
        {"padded INTEGER", "1.2.840.113549.1.1.1"_oid, rsa_key_bits(base::Bytes{0x00, 0x00, 0xc1}),
         "Invalid key: RSA public key does not decode", std::nullopt},
        {"zero modulus", "1.2.840.113549.1.1.1"_oid, rsa_key_bits(base::Bytes{0x00}),
         "Invalid key: RSA public key does not decode", std::nullopt},
        {"bytes after the key", "1.2.840.113549.1.1.1"_oid, rsa_key_bits(modulus(256, 0xc1), base::Bytes{0x00}),
         "Invalid key: RSA public key does not decode", std::nullopt},
        {"not an RSAPublicKey", "1.2.840.113549.1.1.1"_oid, base::Bytes(600, 0x11),
         "Invalid key: RSA public key does not decode", std::nullopt},
        {"ML-DSA-65", "2.16.840.1.101.3.4.3.18"_oid, base::Bytes(1952, 1), "MlDsa65", std::nullopt},
        {"SLH-DSA-SHA2-256s", "2.16.840.1.101.3.4.3.24"_oid, base::Bytes(64, 1), "SlhDsaSha2_256s", std::nullopt},
        {"ML-DSA-65 + ECDSA P-256", "2.16.840.1.114027.80.8.1.2"_oid, base::Bytes(40, 1), "MlDsa65EcdsaP256",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // write_spki leaves the parameters out, so the RSA rows also show that a key without them
        // is accepted.
        const base::Bytes spki = write_spki(c.oid, c.key);
        EXPECT_EQ(algorithm_text(spki), c.algorithm);
        EXPECT_EQ(public_key_bits(spki), c.bits);
    }
    // An empty SEQUENCE fails in the wrapper itself, which is a Decoding error; the rows above
    // with a bad RSA key have a sound wrapper and report an invalid key instead.
    EXPECT_EQ(algorithm_from_public_key(base::Bytes{0x30, 0x00}).error().kind(), CoreError::Kind::Decoding);
}

// Goes from an algorithm to its curve OID and back through the curve table, so the two mappings
// cannot drift apart for the three ECDSA algorithms.
TEST(PublicKeyOfAnSpki, NamedCurvesAndTheirAlgorithms) {
    for (AlgorithmId id : {AlgorithmId::EcdsaP256, AlgorithmId::EcdsaP384, AlgorithmId::EcdsaP521}) {
        const NamedCurve* curve = named_curve(ec_curve_oid(id).value());
        // An assertion rather than an expectation, since the next line dereferences the pointer.
        ASSERT_NE(curve, nullptr);
        EXPECT_EQ(curve->ecdsa, id);
    }
    // A composite algorithm answers with the curve of its ECDSA half.
    EXPECT_EQ(ec_curve_oid(AlgorithmId::MlDsa87EcdsaP384), ec_curve_oid(AlgorithmId::EcdsaP384));
    EXPECT_EQ(ec_curve_oid(AlgorithmId::Ed25519), std::nullopt);
    EXPECT_EQ(named_curve("1.2.840.10045.3.1.7"_oid)->name, "P-256");
    EXPECT_EQ(named_curve("1.3.36.3.3.2.8.1.1.13"_oid)->name, "brainpoolP512r1");
    EXPECT_EQ(named_curve("1.3.36.3.3.2.8.1.1.13"_oid)->bits, 512u);
    // A curve can be in the table for its name and size alone, with no ECDSA algorithm attached.
    // That is how the brainpool keys above get a size while their algorithm is refused.
    EXPECT_EQ(named_curve("1.3.36.3.3.2.8.1.1.13"_oid)->ecdsa, std::nullopt);
    // A curve outside the table gives a null pointer, which public_key_bits turns into no size.
    EXPECT_EQ(named_curve("1.3.132.0.33"_oid), nullptr);  // secp224r1
}

}  // namespace
}  // namespace drelm::core::algo
