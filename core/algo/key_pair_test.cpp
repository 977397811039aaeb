/*
 * Tests the algorithms through the public KeyPair interface: the FIPS gate on generation, signing
 * and verification, round trips through DER and PEM, and the byte layout of the encodings. The
 * tests share keys through shared_key, which makes one pair per algorithm on first use and hands
 * the same pair to later callers. Code that touches the process-wide FIPS switch has to put it
 * back, because the switch outlives the test.
 */
#include "core/algo/key_pair.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "core/algo/composite_der.hpp"
#include "core/algo/key_pair_test_support.hpp"
#include "core/algo/spki.hpp"
#include "core/algo/verify.hpp"
#include "core/der/pem.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::algo {
namespace {

using testing::flip_bit;
using testing::run_command;
using testing::ScratchDir;
using testing::shared_key;

const base::Bytes kMessage = base::to_bytes("tbsCertificate stand-in: the bytes a CA signs");

// GoogleTest builds test names from this, so the variant names must be unique and hold only
// letters, digits and underscores.
std::string name_of(const ::testing::TestParamInfo<AlgorithmId>& info) {
    return std::string(variant_name(info.param));
}

// Restores the FIPS switch however a test ends.
class FipsSwitch {
public:
    // exchange returns the old value while setting the new one, so the destructor restores what
    // was in force before, not a fixed default.
    explicit FipsSwitch(bool allow) : before_(ALLOW_NON_FIPS_ALGORITHMS.exchange(allow)) {}
    ~FipsSwitch() { ALLOW_NON_FIPS_ALGORITHMS = before_; }

private:
    bool before_;
};

TEST(KeyPairFipsTest, PolicyDecidesWhichAlgorithmsAreGenerated) {
    ASSERT_FALSE(ALLOW_NON_FIPS_ALGORITHMS.load()) << "the policy must be in force at start";
    for (AlgorithmId id : kAllAlgorithms) {
        SCOPED_TRACE(variant_name(id));
        {
            FipsSwitch fips(false);
            // Calls generate directly, since shared_key lifts the policy and would hide a refusal.
            auto key = KeyPair::generate(id);
            if (is_fips_approved(id)) {
                ASSERT_TRUE(key) << key.error().to_string();
                EXPECT_EQ((*key)->algorithm(), id);
            } else {
                ASSERT_FALSE(key);
                EXPECT_EQ(key.error().kind(), CoreError::Kind::FipsViolation);
                // The same fixed text whichever algorithm was refused.
                EXPECT_EQ(key.error().to_string(),
                          "FIPS 140-3 violation: algorithm not approved for key generation in FIPS mode "
                          "(allowed: ECDSA P-256/P-384/P-521, RSA-3072/4096 with PKCS#1 v1.5 or PSS)");
            }
        }
        // Lifted, every algorithm is generated (shared_key lifts the policy for its run).
        EXPECT_EQ(shared_key(id).algorithm(), id);
    }
    // Shows that neither the guard nor shared_key left the switch on after the loop.
    EXPECT_FALSE(ALLOW_NON_FIPS_ALGORITHMS.load());
}

class EveryAlgorithmTest : public ::testing::TestWithParam<AlgorithmId> {};

TEST_P(EveryAlgorithmTest, SignsAndVerifies) {
    const KeyPair& key = shared_key(GetParam());
    auto signature = key.sign(kMessage);
    ASSERT_TRUE(signature) << signature.error().to_string();
    // On an error value_or supplies the wrong answer, so a failed call cannot pass as a verdict:
    // false where true is expected, and true further down where false is.
    EXPECT_EQ(key.verify(kMessage, *signature).value_or(false), true);
    // ML-DSA and SLH-DSA sign deterministically.
    if (is_ml_dsa(GetParam()) || is_slh_dsa(GetParam())) {
        EXPECT_EQ(key.sign(kMessage).value(), *signature);
    }

    base::Bytes other = kMessage;
    // Changes the last letter from 's' 0x73 to 'r' 0x72, a single bit with the length unchanged.
    other.back() ^= 1;
    auto on_other = key.verify(other, *signature);
    // A signature that does not match must give a successful result holding false, not an error.
    ASSERT_TRUE(on_other) << on_other.error().to_string();
    EXPECT_FALSE(*on_other);

    // The public key alone verifies the same way.
    auto public_key = key.public_key_der().value();
    EXPECT_EQ(verify_signature(GetParam(), public_key, kMessage, *signature).value_or(false), true);
    EXPECT_EQ(verify_signature(GetParam(), public_key, other, *signature).value_or(true), false);
    EXPECT_EQ(key.signature_algorithm_identifier(), signature_algorithm_identifier(GetParam()));
}

TEST_P(EveryAlgorithmTest, PrivateKeyRoundTripsThroughDerAndPem) {
    const AlgorithmId id = GetParam();
    const KeyPair& key = shared_key(id);
    const base::Bytes public_key = key.public_key_der().value();

    auto der = key.private_key_der();
    ASSERT_TRUE(der) << der.error().to_string();
    auto from_der = KeyPair::from_der(id, der->view());
    ASSERT_TRUE(from_der) << from_der.error().to_string();

    auto pem = key.private_key_pem();
    ASSERT_TRUE(pem) << pem.error().to_string();
    auto from_pem = KeyPair::from_pem(id, pem->view());
    ASSERT_TRUE(from_pem) << from_pem.error().to_string();

    for (const auto* loaded : {from_der->get(), from_pem->get()}) {
        EXPECT_EQ(loaded->algorithm(), id);
        EXPECT_EQ(loaded->public_key_der().value(), public_key);
        // Only the length is compared here; the equal public key and the signature accepted by the
        // original show that the loaded key is the same one.
        EXPECT_EQ(loaded->private_key_der().value().view().size(), der->size());
        // The loaded key signs, and the original accepts it.
        auto signature = loaded->sign(kMessage);
        ASSERT_TRUE(signature) << signature.error().to_string();
        EXPECT_EQ(key.verify(kMessage, *signature).value_or(false), true);
    }

    // PEM: the DER in Base64 lines of 64 characters, line feeds only.
    auto block = der::pem_decode(pem->view());
    ASSERT_TRUE(block);
    EXPECT_EQ(block->der, base::Bytes(der->view().begin(), der->view().end()));
    EXPECT_EQ(pem->view().find('\r'), std::string_view::npos);
    EXPECT_EQ(pem->view().back(), '\n');
    std::vector<std::string_view> lines;
    for (std::string_view rest = pem->view(); !rest.empty();) {
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines[lines.size() - 2].size(), 64u);
}

TEST_P(EveryAlgorithmTest, KeyEncodingsHaveTheirDocumentedForms) {
    const AlgorithmId id = GetParam();
    const KeyPair& key = shared_key(id);
    const base::Bytes public_key = key.public_key_der().value();
    // Copied into plain bytes because the secret buffer ends with the lambda, and a view of it
    // would dangle.
    const base::Bytes private_key = [&] {
        auto der = key.private_key_der().value();
        return base::Bytes(der.view().begin(), der.view().end());
    }();

    // The PEM public key is always a SubjectPublicKeyInfo under the algorithm's identifier.
    auto public_pem = der::pem_decode(key.public_key_pem().value(), "PUBLIC KEY");
    ASSERT_TRUE(public_pem);
    der::Reader spki(*public_pem);
    // The readers keep their position: once the OID is read, later reads on algorithm meet the
    // parameters, and those on outer meet the key bits.
    auto outer = spki.read_sequence().value();
    auto algorithm = outer.read_sequence().value();
    EXPECT_EQ(algorithm.read_oid().value(), public_key_oid(id));

    // Public and private key sizes in bytes. An algorithm that is not listed has a
    // SubjectPublicKeyInfo as its public DER.
    const std::map<AlgorithmId, std::pair<std::size_t, std::size_t>> raw_sizes = {
        {AlgorithmId::MlDsa44, {1312, 32}},       {AlgorithmId::MlDsa65, {1952, 32}},
        {AlgorithmId::MlDsa87, {2592, 32}},       {AlgorithmId::SlhDsaSha2_128s, {32, 64}},
        {AlgorithmId::SlhDsaSha2_192s, {48, 96}}, {AlgorithmId::SlhDsaSha2_256s, {64, 128}},
    };
    if (auto raw = raw_sizes.find(id); raw != raw_sizes.end()) {
        // Raw keys: the public key as it stands, the ML-DSA seed or the SLH-DSA secret key
        // (whose second half is the public key).
        EXPECT_EQ(public_key.size(), raw->second.first);
        EXPECT_EQ(private_key.size(), raw->second.second);
        if (is_slh_dsa(id)) {
            // For SLH-DSA-128s the 32 public bytes have to equal bytes 32 to 63 of the 64-byte
            // secret key.
            EXPECT_TRUE(std::equal(public_key.begin(), public_key.end(), private_key.begin() + private_key.size() / 2));
        }
        // public_key_der is raw for these algorithms, so only the PEM form carries the identifier.
        EXPECT_EQ(*public_pem, write_spki(public_key_oid(id), public_key));
        return;
    }
    EXPECT_EQ(*public_pem, public_key);
    if (is_ecdsa(id)) {
        // Named curve and uncompressed point, as relying parties expect.
        EXPECT_EQ(algorithm.read_oid().value(), ec_curve_oid(id).value());
        EXPECT_EQ(outer.read_bit_string().value().bytes[0], 0x04);
    }
    if (!is_composite(id)) return;  // classical: read by OpenSSL in the command-line tests

    // Composite public key: SPKI { composite OID, no parameters; BIT STRING { 0x30 element of
    // the raw ML-DSA key followed by the ECDSA SPKI } }.
    EXPECT_TRUE(algorithm.empty());
    auto bits = outer.read_bit_string().value();
    EXPECT_EQ(bits.unused_bits, 0);
    ASSERT_EQ(bits.bytes[0], 0x30);
    // The tag is that of a SEQUENCE, but the contents start with raw key bytes, not DER, so the
    // element is opened as a whole and cut by size.
    auto body = read_der_element(bits.bytes).value();
    EXPECT_TRUE(body.rest.empty());
    const std::size_t ml_size = id == AlgorithmId::MlDsa44EcdsaP256   ? 1312
                                : id == AlgorithmId::MlDsa87EcdsaP384 ? 2592
                                                                      : 1952;
    // No length stands between the two keys, so the split depends on ml_size alone.
    const base::ByteView ecdsa_spki = body.contents.subspan(ml_size);
    const AlgorithmId ecdsa = id == AlgorithmId::MlDsa44EcdsaP256 || id == AlgorithmId::MlDsa65EcdsaP256
                                  ? AlgorithmId::EcdsaP256
                                  : AlgorithmId::EcdsaP384;
    der::Reader ec(ecdsa_spki);
    auto ec_outer = ec.read_sequence().value();
    auto ec_algorithm = ec_outer.read_sequence().value();
    EXPECT_EQ(ec_algorithm.read_oid().value(), public_key_oid(ecdsa));
    EXPECT_EQ(ec_algorithm.read_oid().value(), ec_curve_oid(ecdsa).value());

    // Composite private key: 4-byte big-endian length 32, the ML-DSA seed, the ECDSA PKCS#8.
    ASSERT_GT(private_key.size(), 36u);
    EXPECT_EQ(base::hex_encode(base::ByteView(private_key).first(4)), "00000020");
    // Byte 36 is the first after 4 bytes of length and 32 of seed; the rest has to load as an
    // ordinary ECDSA key.
    auto ecdsa_key = KeyPair::from_der(ecdsa, base::ByteView(private_key).subspan(36));
    ASSERT_TRUE(ecdsa_key) << ecdsa_key.error().to_string();
    // Ties the two encodings together: the private ECDSA key must yield the very SPKI embedded in
    // the composite public key.
    EXPECT_EQ(ecdsa_key.value()->public_key_der().value(), base::Bytes(ecdsa_spki.begin(), ecdsa_spki.end()));
}

INSTANTIATE_TEST_SUITE_P(All, EveryAlgorithmTest, ::testing::ValuesIn(kAllAlgorithms), name_of);

}  // namespace
}  // namespace drelm::core::algo
