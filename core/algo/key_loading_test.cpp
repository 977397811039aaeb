// What KeyPair::from_der and KeyPair::from_pem refuse, and how they say so.

#include <string>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "core/algo/key_pair.hpp"
#include "core/algo/key_pair_test_support.hpp"
#include "core/der/pem.hpp"

namespace drelm::core::algo {
namespace {

using testing::concat;
using testing::run_command;
using testing::ScratchDir;
using testing::shared_key;

// Copies the DER of the shared key for `id` into a plain byte vector, which the tests can then
// cut, join and alter without touching the shared key. The result is kept in a named local because
// both iterators point into its storage and it must stay alive until the copy is made.
base::Bytes private_der(AlgorithmId id) {
    auto der = shared_key(id).private_key_der().value();
    return base::Bytes(der.view().begin(), der.view().end());
}

// One load that must fail. `id` is the algorithm asked for, which in many rows is deliberately not
// the algorithm of the key in `der`.
struct Refusal {
    std::string what;
    AlgorithmId id;
    base::Bytes der;
    CoreError::Kind kind;
    std::string text;  // the display text begins with this
};

// Shared check of both tables. The result is taken by reference because it holds a unique_ptr and
// cannot be copied.
void expect_refused(const Refusal& r, const base::Result<std::unique_ptr<KeyPair>, CoreError>& loaded) {
    SCOPED_TRACE(r.what);
    // A fatal assertion leaves only this helper, so error() is never asked of a successful result
    // and the caller's loop still goes on to its next row.
    ASSERT_FALSE(loaded) << "loaded as " << variant_name(loaded.value()->algorithm());
    // Kinds are compared by name so that a mismatch prints words rather than enum values.
    EXPECT_EQ(kind_name(loaded.error().kind()), kind_name(r.kind));
    // A prefix comparison: substr stops at the end of a shorter message, which then simply
    // compares unequal. A row can thus leave out the tail of a message, such as details reported
    // by a library.
    EXPECT_EQ(loaded.error().to_string().substr(0, r.text.size()), r.text) << loaded.error().to_string();
}

TEST(KeyLoadingTest, DerRefusals) {
    using K = CoreError::Kind;
    const base::Bytes p256 = private_der(AlgorithmId::EcdsaP256);
    const base::Bytes p384 = private_der(AlgorithmId::EcdsaP384);
    const base::Bytes rsa2048 = private_der(AlgorithmId::Rsa2048);
    const base::Bytes pss3072 = private_der(AlgorithmId::Rsa3072Pss);
    const base::Bytes ed25519 = private_der(AlgorithmId::Ed25519);
    const base::Bytes ml44 = private_der(AlgorithmId::MlDsa44);
    // Layout the composite rows rely on: bytes 0 to 3 hold the big-endian length of the ML-DSA
    // part, bytes 4 to 35 its 32-byte seed, and the ECDSA key starts at byte 36. If the shared key
    // stored the 2560-byte expanded form instead, the cuts at 36 would land inside the ML-DSA
    // part.
    const base::Bytes composite = private_der(AlgorithmId::MlDsa44EcdsaP256);

    ScratchDir dir;
    dir.write("p256.der", p256);
    // The passphrase is given on the command line so that openssl does not stop to prompt for one.
    auto encrypted = run_command("openssl pkcs8 -topk8 -inform DER -outform DER -v2 aes-256-cbc -passout pass:secret -in " +
                                 dir.path("p256.der") + " -out " + dir.path("encrypted.der"));
    // Fatal, since the table below reads encrypted.der while it is being built.
    ASSERT_EQ(encrypted.status, 0) << encrypted.output;

    // Decoding marks bytes that cannot be taken apart, InvalidKey a key that was read but does not
    // fit `id`. The 2560 zero bytes show the border: the wrong length for ML-DSA-65 gives
    // Decoding, while under ML-DSA-44 the length is right and the content is refused as
    // InvalidKey. In the composite rows the prefix 0, 0, 0x10, 0 claims 4096 bytes, more than the
    // key has, and 0, 0, 0, 31 hands the ML-DSA loader one byte less than a seed.
    const Refusal refusals[] = {
        {"empty", AlgorithmId::EcdsaP256, {}, K::Decoding, "Decoding error: empty private key"},
        {"garbage", AlgorithmId::EcdsaP256, base::to_bytes("not a key at all"), K::Decoding, "Decoding error: PKCS#8"},
        {"truncated PKCS#8", AlgorithmId::EcdsaP256, base::Bytes(p256.begin(), p256.end() - 5), K::Decoding,
         "Decoding error: PKCS#8"},
        {"bytes after PKCS#8", AlgorithmId::EcdsaP256, concat(p256, base::Bytes{0}), K::Decoding,
         "Decoding error: PKCS#8: bytes after"},
        {"encrypted PKCS#8", AlgorithmId::EcdsaP256, dir.read("encrypted.der"), K::Decoding,
         "Decoding error: encrypted private keys are not supported"},
        {"P-384 key as P-256", AlgorithmId::EcdsaP256, p384, K::InvalidKey,
         "Invalid key: expected a ECDSA P-256 key, found an EC key on secp384r1"},
        {"Ed25519 key as P-256", AlgorithmId::EcdsaP256, ed25519, K::InvalidKey, "Invalid key: expected a ECDSA P-256 key"},
        {"EC key as RSA", AlgorithmId::Rsa2048, p256, K::InvalidKey, "Invalid key: expected a RSA-2048 key"},
        {"RSA-2048 as RSA-3072", AlgorithmId::Rsa3072, rsa2048, K::InvalidKey,
         "Invalid key: expected a RSA-3072 key, found an RSA key of 2048 bits"},
        {"RSA-2048 as RSA-4096-PSS", AlgorithmId::Rsa4096Pss, rsa2048, K::InvalidKey, "Invalid key: expected a RSA-4096-PSS"},
        // A PSS-only key cannot make PKCS#1 v1.5 signatures, not even under RSA-2048.
        {"RSA-PSS key as PKCS#1", AlgorithmId::Rsa2048, pss3072, K::InvalidKey, "Invalid key: expected a RSA-2048 key"},
        {"RSA key as Ed25519", AlgorithmId::Ed25519, rsa2048, K::InvalidKey, "Invalid key: expected a Ed25519 key"},
        {"ML-DSA seed of 31 bytes", AlgorithmId::MlDsa44, base::Bytes(31, 1), K::Decoding,
         "Decoding error: Invalid ML-DSA-44 private key length: 31 (expected 32 or 2560)"},
        {"ML-DSA-44 seed as ML-DSA-65 expanded size", AlgorithmId::MlDsa65, base::Bytes(2560, 0), K::Decoding,
         "Decoding error: Invalid ML-DSA-65 private key length: 2560"},
        {"expanded ML-DSA key of zeros", AlgorithmId::MlDsa44, base::Bytes(2560, 0), K::InvalidKey,
         "Invalid key: malformed ML-DSA-44 private key"},
        {"SLH-DSA key of the 192s size as 128s", AlgorithmId::SlhDsaSha2_128s, base::Bytes(96, 1), K::Decoding,
         "Decoding error: Invalid SLH-DSA-SHA2-128s private key length: 96 (expected 64)"},
        {"composite shorter than its length prefix", AlgorithmId::MlDsa44EcdsaP256, base::Bytes{0, 0, 0}, K::Decoding,
         "Decoding error: composite private key too short"},
        {"composite length prefix beyond the key", AlgorithmId::MlDsa44EcdsaP256,
         concat(base::Bytes{0, 0, 0x10, 0}, base::ByteView(composite).subspan(4)), K::Decoding,
         "Decoding error: composite private key truncated"},
        {"composite without its ECDSA part", AlgorithmId::MlDsa44EcdsaP256, base::Bytes(composite.begin(), composite.begin() + 36),
         K::Decoding, "Decoding error: empty private key"},
        {"composite with a P-384 half under a P-256 pair", AlgorithmId::MlDsa44EcdsaP256,
         concat(base::ByteView(composite).first(36), p384), K::InvalidKey, "Invalid key: expected a ECDSA P-256 key"},
        {"composite with an ML-DSA part of 31 bytes", AlgorithmId::MlDsa44EcdsaP256,
         concat(base::Bytes{0, 0, 0, 31}, base::ByteView(composite).subspan(4)), K::Decoding,
         "Decoding error: Invalid ML-DSA-44 private key length: 31"},
    };
    for (const Refusal& r : refusals) expect_refused(r, KeyPair::from_der(r.id, r.der));
}

// An SLH-DSA private key carries its own public root: a key with a damaged seed or root is refused
// when loaded, where it would otherwise sign "successfully" with signatures that never verify.
TEST(KeyLoadingTest, SlhDsaKeyWhoseRootIsNotItsSeedsIsRefused) {
    const base::Bytes message = base::to_bytes("signed after loading");
    for (AlgorithmId id : {AlgorithmId::SlhDsaSha2_128s, AlgorithmId::SlhDsaSha2_192s, AlgorithmId::SlhDsaSha2_256s}) {
        SCOPED_TRACE(variant_name(id));
        const base::Bytes good = private_der(id);
        // Four fields of equal size: a 128s key of 64 bytes gives n = 16, so PK.root fills bytes
        // 48 to 63.
        const std::size_t n = good.size() / 4;  // SK.seed || SK.prf || PK.seed || PK.root
        // The undamaged key must load first; otherwise the refusals below could have a cause other
        // than the flipped bit.
        auto loaded = KeyPair::from_der(id, good);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded.value()->public_key_der().value(), shared_key(id).public_key_der().value());
        // Signing with the loaded key and verifying with the shared one shows that the private
        // half survived the round trip, which equal public keys alone would not.
        EXPECT_TRUE(shared_key(id).verify(message, loaded.value()->sign(message).value()).value());

        const std::string text = "Invalid key: malformed " + std::string(display_name(id)) +
                                 " private key: PK.root is not the root of its seeds";
        // Works on a fresh copy each time, so every row differs from the good key in exactly one
        // bit. flip(3 * n + 2, 4) with n = 16 toggles 0x10 in byte 50, the third byte of PK.root.
        auto flip = [&](std::size_t at, unsigned bit) {
            base::Bytes key = good;
            key[at] ^= static_cast<std::uint8_t>(1u << bit);
            return key;
        };
        // SK.prf has no row because the root is computed from SK.seed and PK.seed alone, so
        // comparing roots cannot reveal a change there.
        const Refusal refusals[] = {
            {"first bit of SK.seed flipped", id, flip(0, 0), CoreError::Kind::InvalidKey, text},
            {"last bit of SK.seed flipped", id, flip(n - 1, 7), CoreError::Kind::InvalidKey, text},
            {"a bit of PK.root flipped", id, flip(3 * n + 2, 4), CoreError::Kind::InvalidKey, text},
        };
        for (const Refusal& r : refusals) expect_refused(r, KeyPair::from_der(r.id, r.der));
    }
}

TEST(KeyLoadingTest, PemRefusals) {
    using K = CoreError::Kind;
    ScratchDir dir;
    // Joined with && so that status 0 means every command succeeded. The two encrypted files
    // differ in form: pkcs8 announces the encryption in the PEM label, the legacy block in header
    // lines under an ordinary EC label.
    auto made = run_command("cd " + dir.path("") +
                            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem"
                            " && openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in key.pem -out encrypted.pem"
                            " && openssl ec -aes256 -passout pass:secret -in key.pem -out legacy.pem"
                            " && openssl pkey -in key.pem -pubout -out public.pem"
                            " && openssl req -new -x509 -key key.pem -subj /CN=test -days 1 -out cert.pem");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string key = dir.read_text("key.pem");
    // The bare PKCS#8 bytes, to be wrapped again under other labels below.
    const base::Bytes der = der::pem_decode(key).value().der;
    struct Case {
        std::string what;
        AlgorithmId id;
        std::string pem;
        K kind;
        std::string text;
    };
    // InvalidPem is expected where no complete block can be found, Decoding where the label or
    // body is refused, and InvalidKey where a sound key is of another algorithm.
    const Case cases[] = {
        {"certificate", AlgorithmId::EcdsaP256, dir.read_text("cert.pem"), K::Decoding,
         "Decoding error: Invalid PEM tag: expected PRIVATE KEY, got CERTIFICATE"},
        {"public key", AlgorithmId::EcdsaP256, dir.read_text("public.pem"), K::Decoding,
         "Decoding error: Invalid PEM tag: expected PRIVATE KEY, got PUBLIC KEY"},
        {"encrypted PKCS#8", AlgorithmId::EcdsaP256, dir.read_text("encrypted.pem"), K::Decoding,
         "Decoding error: encrypted private keys are not supported"},
        {"encrypted legacy block", AlgorithmId::EcdsaP256, dir.read_text("legacy.pem"), K::Decoding,
         "Decoding error: encrypted private keys are not supported"},
        {"not PEM", AlgorithmId::EcdsaP256, "just some text", K::InvalidPem, "Invalid PEM: "},
        {"no END line", AlgorithmId::EcdsaP256, key.substr(0, key.find("-----END")), K::InvalidPem, "Invalid PEM: "},
        {"right label, wrong algorithm", AlgorithmId::EcdsaP384, key, K::InvalidKey,
         "Invalid key: expected a ECDSA P-384 key"},
        // A label that contains PRIVATE KEY is accepted; the body decides.
        {"PKCS#8 under another private-key label", AlgorithmId::EcdsaP256,
         der::pem_encode("ML-DSA PRIVATE KEY", base::Bytes(der.begin(), der.end() - 3), der::pem_lf), K::Decoding,
         "Decoding error: PKCS#8"},
        {"SEC 1 body under an RSA label", AlgorithmId::Rsa2048,
         der::pem_encode("RSA PRIVATE KEY", base::to_bytes("nonsense"), der::pem_lf), K::Decoding,
         "Decoding error: private key"},
    };
    for (const Case& c : cases) {
        // The DER field stays empty because expect_refused reads only the description, kind and
        // text; the input itself has already gone to from_pem.
        expect_refused({c.what, c.id, {}, c.kind, c.text}, KeyPair::from_pem(c.id, c.pem));
    }
    // The unencrypted original loads, also when other text surrounds the block and the label
    // says SIGNING KEY.
    EXPECT_TRUE(KeyPair::from_pem(AlgorithmId::EcdsaP256, "comment line\n" + key + "trailer\n"));
    // Uses the whole DER, unlike the relabelled row in the table that drops its last three bytes,
    // so here the label is the only thing that differs from an ordinary key.
    EXPECT_TRUE(KeyPair::from_pem(AlgorithmId::EcdsaP256, der::pem_encode("EC SIGNING KEY", der, der::pem_lf)));
}

}  // namespace
}  // namespace drelm::core::algo
