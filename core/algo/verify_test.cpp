/*
 * Tests signature verification through its public functions, with signatures from the project's
 * own key pairs and from the openssl command line. The composite tests take a real signature
 * apart, damage or replace one half, and re-encode it, so that a failure comes from the half under
 * test and not from the wrapping. The remaining tests cover the accepted key forms, the split
 * between an error and a plain false, hashes and salts chosen by the caller, and the decoding of
 * RSASSA-PSS parameters. Most are tables whose rows carry a label that is printed when a row
 * fails.
 */
#include "core/algo/verify.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "core/algo/composite_der.hpp"
#include "core/algo/key_pair.hpp"
#include "core/algo/key_pair_test_support.hpp"
#include "core/algo/spki.hpp"
#include "core/der/pem.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::algo {
namespace {

using testing::concat;
using testing::flip_bit;
using testing::run_command;
using testing::ScratchDir;
using testing::shared_key;

const base::Bytes kMessage = base::to_bytes("the request info of a composite CSR");

// Wraps any two byte strings in well-formed outer DER, ML-DSA first, so damaged or truncated
// halves still get past parse_der_sequence.
base::Bytes composite_signature(base::ByteView ml_dsa, base::ByteView ecdsa) {
    der::Writer w;
    w.sequence([&] {
        w.bit_string(ml_dsa);
        w.bit_string(ecdsa);
    });
    return std::move(w).finish().value();
}

// The subjectPublicKey bits of a key pair's SubjectPublicKeyInfo.
base::Bytes public_key_bits(const KeyPair& key) {
    // The encoding is kept in a local because key_bits is a view into it; the bytes are copied out
    // before it goes away.
    const base::Bytes spki = key.public_key_der().value();
    const base::ByteView bits = read_spki(spki).value().key_bits;
    return base::Bytes(bits.begin(), bits.end());
}

// An element 0x30 of `body` (long-form length), as composite key bits hold it.
base::Bytes element(base::ByteView body) { return der::encode_element(der::tag::sequence, body); }

TEST(CompositeVerifyTest, BothHalvesMustVerify) {
    // One composite for each curve a composite can use, so both curve and hash pairings are
    // exercised.
    for (AlgorithmId id : {AlgorithmId::MlDsa44EcdsaP256, AlgorithmId::MlDsa65EcdsaP384}) {
        SCOPED_TRACE(variant_name(id));
        const KeyPair& key = shared_key(id);
        const base::Bytes bits = public_key_bits(key);
        // The halves of one genuine signature are the raw material for the rows below.
        auto parts = parse_der_sequence(key.sign(kMessage).value()).value();
        // The last byte of the ECDSA signature lies inside s: the DER stays valid, the value not.
        const base::Bytes bad_ml = flip_bit(parts.ml_dsa, 100);
        const base::Bytes bad_ec = flip_bit(parts.ecdsa, parts.ecdsa.size() - 1);
        struct Case {
            const char* what;
            base::Bytes signature;
            bool valid;
        };
        // In the last row both halves are genuine signatures by the right key, but the ML-DSA one
        // covers "x" and not kMessage, so it must fail although nothing in it is damaged.
        const Case cases[] = {
            {"both halves intact", composite_signature(parts.ml_dsa, parts.ecdsa), true},
            {"ML-DSA half damaged", composite_signature(bad_ml, parts.ecdsa), false},
            {"ECDSA half damaged", composite_signature(parts.ml_dsa, bad_ec), false},
            {"both damaged", composite_signature(bad_ml, bad_ec), false},
            {"halves swapped between messages", composite_signature(parse_der_sequence(key.sign(base::to_bytes("x")).value()).value().ml_dsa, parts.ecdsa), false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The fallback is the opposite of the expected value, so an error fails the row
            // whether it expects true or false. The three calls cover the three ways in: bare key
            // bits, the key pair's own verify, and the full SubjectPublicKeyInfo through the
            // dispatcher.
            EXPECT_EQ(verify_composite_signature(id, bits, kMessage, c.signature).value_or(!c.valid), c.valid);
            EXPECT_EQ(key.verify(kMessage, c.signature).value_or(!c.valid), c.valid);
            EXPECT_EQ(verify_signature(id, key.public_key_der().value(), kMessage, c.signature).value_or(!c.valid),
                      c.valid);
        }
    }
}

TEST(CompositeVerifyTest, MalformedInputsAreErrors) {
    const AlgorithmId id = AlgorithmId::MlDsa44EcdsaP256;
    const KeyPair& key = shared_key(id);
    const base::Bytes bits = public_key_bits(key);
    auto parts = parse_der_sequence(key.sign(kMessage).value()).value();
    const base::Bytes good = composite_signature(parts.ml_dsa, parts.ecdsa);

    // Key bits whose ECDSA point is not on the curve: the point is the last 65 bytes.
    base::Bytes off_curve = bits;
    // Changes the lowest bit of y while x stays, so the pair no longer satisfies the curve
    // equation though its length and prefix are still right.
    off_curve.back() ^= 1;
    // An ML-DSA-44 hint whose last count exceeds omega does not decode.
    base::Bytes bad_hint = parts.ml_dsa;
    // Omega is 80 for ML-DSA-44, and the final byte of the signature is that last count, now 255.
    // The length stays correct, so the size check passes and the decoding check has to catch it.
    bad_hint.back() = 0xff;
    // Skips the outer element's header: one tag byte and a three-byte length, 82 and two more,
    // which a body of over 1312 bytes needs. The ML-DSA-44 key follows directly.
    const base::Bytes ml_key(bits.begin() + 4, bits.begin() + 4 + 1312);

    struct Case {
        const char* what;
        base::Bytes key;
        base::Bytes signature;
        CoreError error;
    };
    // Apart from the off-curve row, a row spoils either the key or the signature and leaves the
    // other intact, so the expected error can have one cause. The row with 0x85 announces five
    // length bytes, more than the short-length reader takes; the row with the bare ML-DSA key
    // leaves nothing where the ECDSA key should start.
    const Case cases[] = {
        {"signature not a SEQUENCE", bits, flip_bit(good, 0, 1),
         CoreError::decoding("Invalid composite signature: not a SEQUENCE")},
        {"key body of 1000 bytes", element(base::Bytes(1000, 7)), good,
         CoreError::invalid_certificate("Composite public key too short: 1000 < 1312")},
        {"key bits not an element", base::Bytes{0x30}, good, CoreError::decoding("DER element too short")},
        {"ECDSA SPKI missing", element(ml_key), good, CoreError::decoding("DER element too short")},
        {"ECDSA SPKI with a 5-byte length", element(concat(ml_key, base::Bytes{0x30, 0x85, 0, 0, 0, 0, 1, 0})),
         good, CoreError::decoding("Invalid DER length encoding")},
        {"ML-DSA half one byte short", bits,
         composite_signature(base::ByteView(parts.ml_dsa).first(2419), parts.ecdsa),
         CoreError::invalid_signature("Invalid ML-DSA signature length: 2419")},
        {"ML-DSA hint malformed", bits, composite_signature(bad_hint, parts.ecdsa),
         CoreError::invalid_signature("Invalid ML-DSA signature encoding")},
        // The point is checked even when the ML-DSA half already failed.
        {"ECDSA point off the curve", off_curve, composite_signature(flip_bit(parts.ml_dsa, 9), parts.ecdsa),
         CoreError::invalid_certificate("Invalid P-256 public key: signature error")},
        {"ECDSA signature not DER", bits, composite_signature(parts.ml_dsa, base::to_bytes("not DER")),
         CoreError::invalid_signature("Invalid P-256 signature: signature error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = verify_composite_signature(id, c.key, kMessage, c.signature);
        // Stops the test if verification returned a value, because the next line reads the error.
        ASSERT_FALSE(result) << "gave " << result.value();
        // Compares the whole error, kind and text, so rewording a message in the verifier shows up
        // here.
        EXPECT_EQ(result.error(), c.error) << result.error().to_string();
    }
    // The algorithm is refused before either input is parsed, so valid composite bytes make no
    // difference.
    EXPECT_EQ(verify_composite_signature(AlgorithmId::EcdsaP256, bits, kMessage, good).error().kind(),
              CoreError::Kind::UnsupportedAlgorithm);
}

TEST(VerifySignatureTest, PublicKeyFormsAndSizeErrors) {
    const KeyPair& ed = shared_key(AlgorithmId::Ed25519);
    const KeyPair& p256 = shared_key(AlgorithmId::EcdsaP256);
    const KeyPair& ml65 = shared_key(AlgorithmId::MlDsa65);
    const KeyPair& slh = shared_key(AlgorithmId::SlhDsaSha2_128s);
    const base::Bytes ed_sig = ed.sign(kMessage).value();
    const base::Bytes p256_sig = p256.sign(kMessage).value();
    const base::Bytes ml_sig = ml65.sign(kMessage).value();
    const base::Bytes slh_sig = slh.sign(kMessage).value();
    // For ML-DSA the bytes used here are the raw key of 1952 bytes, not a SubjectPublicKeyInfo;
    // the rows below wrap them with write_spki where they need one.
    const base::Bytes ml_key = ml65.public_key_der().value();
    const base::Bytes ed_spki = ed.public_key_der().value();
    const base::Bytes p256_spki = p256.public_key_der().value();

    // Raw forms: the Ed25519 key and the SEC 1 point are the tails of their SPKIs; ML-DSA keys
    // may come wrapped.
    const base::Bytes ed_raw(ed_spki.end() - 32, ed_spki.end());
    // 65 bytes are the prefix 04 and two 32-byte coordinates.
    const base::Bytes point(p256_spki.end() - 65, p256_spki.end());
    using namespace der::literals;
    struct Good {
        const char* what;
        AlgorithmId id;
        base::Bytes key;
        // A reference to one of the signatures above, which outlive the table; Bad holds copies
        // because some of its signatures are shortened temporaries.
        const base::Bytes& signature;
    };
    const Good good[] = {
        {"Ed25519 raw key", AlgorithmId::Ed25519, ed_raw, ed_sig},
        {"P-256 raw point", AlgorithmId::EcdsaP256, point, p256_sig},
        {"ML-DSA-65 in an SPKI", AlgorithmId::MlDsa65, write_spki(public_key_oid(AlgorithmId::MlDsa65), ml_key), ml_sig},
    };
    // The fallback false makes an unexpected error fail the row as well.
    for (const Good& g : good) EXPECT_EQ(verify_signature(g.id, g.key, kMessage, g.signature).value_or(false), true) << g.what;

    struct Bad {
        const char* what;
        AlgorithmId id;
        base::Bytes key;
        base::Bytes signature;
        CoreError::Kind kind;
        // The beginning of the expected message, so a row can leave off a tail that depends on the
        // decoder.
        std::string text;
    };
    // The shortened inputs are one byte under the exact sizes: 1951 of 1952, 3308 of 3309, 7855 of
    // 7856. In the ML-DSA-87 row the key has the right length for ML-DSA-65, so the identifier
    // alone causes the refusal. The Ed25519 key under P-256 starts with 0x30, so it is not taken
    // for a raw point and reaches the check of the key's kind.
    const Bad bad[] = {
        {"ML-DSA-65 key of 1951 bytes", AlgorithmId::MlDsa65, base::Bytes(ml_key.begin(), ml_key.end() - 1), ml_sig,
         CoreError::Kind::InvalidKey, "Invalid key: Invalid ML-DSA-65 public key length"},
        {"ML-DSA-65 signature of 3308 bytes", AlgorithmId::MlDsa65, ml_key, base::Bytes(ml_sig.begin(), ml_sig.end() - 1),
         CoreError::Kind::InvalidSignature, "Invalid signature: Invalid ML-DSA-65 signature length"},
        {"ML-DSA-65 key in an ML-DSA-87 SPKI", AlgorithmId::MlDsa65, write_spki(public_key_oid(AlgorithmId::MlDsa87), ml_key),
         ml_sig, CoreError::Kind::InvalidKey, "Invalid key: public key is not a ML-DSA-65 key"},
        {"SLH-DSA-128s signature of 7855 bytes", AlgorithmId::SlhDsaSha2_128s, slh.public_key_der().value(),
         base::Bytes(slh_sig.begin(), slh_sig.end() - 1), CoreError::Kind::InvalidSignature,
         "Invalid signature: Invalid SLH-DSA-SHA2-128s signature length"},
        {"Ed25519 SPKI under P-256", AlgorithmId::EcdsaP256, ed_spki, p256_sig, CoreError::Kind::InvalidKey,
         "Invalid key: public key is not a ECDSA P-256 key"},
        {"garbage under RSA", AlgorithmId::Rsa2048, base::Bytes{0x30, 0x03, 1, 2, 3}, p256_sig, CoreError::Kind::Decoding,
         "Decoding error: SPKI decode: "},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        auto result = verify_signature(b.id, b.key, kMessage, b.signature);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), b.kind);
        // substr also copes with a message shorter than the expected text: the comparison then
        // fails without reading past the end.
        EXPECT_EQ(result.error().to_string().substr(0, b.text.size()), b.text) << result.error().to_string();
    }

    // Malformed classical signatures simply do not verify.
    EXPECT_EQ(verify_signature(AlgorithmId::EcdsaP256, p256_spki, kMessage, base::to_bytes("junk")).value_or(true), false);
    // The raw point goes through verify_ecdsa, which reports an error for "junk"; the dispatcher
    // must turn it into false, as for the wrapped key above. The fallback true would expose an
    // error that got through.
    EXPECT_EQ(verify_signature(AlgorithmId::EcdsaP256, point, kMessage, base::to_bytes("junk")).value_or(true), false);
    // One byte short of Ed25519's 64.
    EXPECT_EQ(verify_signature(AlgorithmId::Ed25519, ed_raw, kMessage, base::Bytes(63, 0)).value_or(true), false);
    EXPECT_FALSE(verify_ed25519(base::ByteView(ed_raw).first(31), kMessage, ed_sig));
    // Index 64 is the last byte of y. Called directly, verify_ecdsa returns the error itself.
    EXPECT_EQ(verify_ecdsa(EcCurve::P256, flip_bit(point, 64), HashAlgorithm::Sha256, kMessage, p256_sig).error().kind(),
              CoreError::Kind::InvalidKey);

    // Only DER signatures and SEC 1 points: the same values under a long-form length, or the point
    // in the hybrid form OpenSSL would also read, are refused before any verification.
    ASSERT_TRUE(verify_ecdsa(EcCurve::P256, point, HashAlgorithm::Sha256, kMessage, p256_sig).value());
    // Puts 81 in front of the original length byte: 30 46 and its content becomes 30 81 46 and the
    // same content. A P-256 signature is short enough for the one-byte length, so the result is
    // readable but not minimal.
    base::Bytes long_form{0x30, 0x81};
    long_form.insert(long_form.end(), p256_sig.begin() + 1, p256_sig.end());
    EXPECT_EQ(verify_ecdsa(EcCurve::P256, point, HashAlgorithm::Sha256, kMessage, long_form).error().kind(),
              CoreError::Kind::InvalidSignature);
    base::Bytes hybrid = point;
    // The hybrid prefix is 06 for an even y and 07 for an odd one. Setting the right parity leaves
    // a point OpenSSL itself would accept, so the refusal must come from the prefix check.
    hybrid[0] = static_cast<std::uint8_t>(0x06 | (point.back() & 1));
    EXPECT_EQ(verify_ecdsa(EcCurve::P256, hybrid, HashAlgorithm::Sha256, kMessage, p256_sig).error().kind(),
              CoreError::Kind::InvalidKey);
}

// Signatures made by the openssl command line, in schemes beyond the key pairs' own.
TEST(VerifySignatureTest, SchemesChosenByTheCaller) {
    ScratchDir dir;
    dir.write("message", kMessage);
    const std::string in = dir.path("");
    // The commands are joined with && so that the first failure ends the run and sets the status
    // checked below. The test needs an openssl program that the shell can find. The set includes
    // combinations the named algorithms do not cover: P-384 with SHA-256, a 1024-bit RSA key, and
    // PSS with a 20-byte salt under SHA-256.
    auto made = run_command(
        "cd " + in +
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem"
        " && openssl pkey -in p384.pem -pubout -outform DER -out p384.spki"
        " && openssl dgst -sha256 -sign p384.pem -out p384-sha256.sig message"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.pem"
        " && openssl pkey -in rsa1024.pem -pubout -outform DER -out rsa1024.spki"
        " && openssl dgst -sha256 -sign rsa1024.pem -out rsa1024.sig message"
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem"
        " && openssl pkey -in rsa.pem -pubout -outform DER -out rsa.spki"
        " && openssl dgst -sha512 -sign rsa.pem -out rsa-sha512.sig message"
        " && openssl dgst -sha384 -sign rsa.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48"
        "    -sigopt rsa_mgf1_md:sha384 -out pss-sha384.sig message"
        " && openssl dgst -sha256 -sign rsa.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20"
        "    -sigopt rsa_mgf1_md:sha256 -out pss-salt20.sig message");
    // Without the files nothing below has meaning, so the test ends here and shows the tool's
    // output.
    ASSERT_EQ(made.status, 0) << made.output;
    const base::Bytes p384 = dir.read("p384.spki");
    const base::Bytes rsa = dir.read("rsa.spki");

    // A P-384 key under ecdsa-with-SHA256: the algorithm picks the hash, the key the curve.
    EXPECT_EQ(verify_signature(AlgorithmId::EcdsaP256, p384, kMessage, dir.read("p384-sha256.sig")).value_or(false), true);
    // The last 97 bytes are the uncompressed P-384 point: the prefix 04 and two coordinates of 48
    // bytes. Curve and hash are passed separately, so SHA-256 is allowed with it.
    EXPECT_EQ(verify_ecdsa(EcCurve::P384, base::ByteView(p384).last(97), HashAlgorithm::Sha256, kMessage,
                           dir.read("p384-sha256.sig"))
                  .value_or(false),
              true);
    // RSA keys below 2048 bits do not verify, even with a correct signature.
    EXPECT_EQ(verify_signature(AlgorithmId::Rsa2048, dir.read("rsa1024.spki"), kMessage, dir.read("rsa1024.sig")).value_or(true),
              false);
    // The same key and signature through the direct function, which applies the size limit in
    // usable_rsa_key and not in the dispatcher.
    EXPECT_FALSE(verify_rsa_pkcs1_v15(dir.read("rsa1024.spki"), HashAlgorithm::Sha256, kMessage, dir.read("rsa1024.sig")));
    EXPECT_TRUE(verify_rsa_pkcs1_v15(rsa, HashAlgorithm::Sha512, kMessage, dir.read("rsa-sha512.sig")));
    // The signature is valid under SHA-512, as the line above shows, so the wrong hash alone makes
    // this fail.
    EXPECT_FALSE(verify_rsa_pkcs1_v15(rsa, HashAlgorithm::Sha256, kMessage, dir.read("rsa-sha512.sig")));
    // PSS: MGF1 with the same hash and a salt as long as the hash.
    EXPECT_TRUE(verify_rsa_pss(rsa, HashAlgorithm::Sha384, kMessage, dir.read("pss-sha384.sig")));
    // This overload expects a salt as long as the hash, 32 bytes for SHA-256, and the signature
    // was made with 20.
    EXPECT_FALSE(verify_rsa_pss(rsa, HashAlgorithm::Sha256, kMessage, dir.read("pss-salt20.sig")));
    // An EC key is refused by its type, and the bool function reports that as false.
    EXPECT_FALSE(verify_rsa_pss(p384, HashAlgorithm::Sha256, kMessage, dir.read("pss-salt20.sig")));
    // With declared parameters the salt is the declared one.
    EXPECT_TRUE(verify_rsa_pss(rsa, PssParameters{HashAlgorithm::Sha256, HashAlgorithm::Sha256, 20}, kMessage,
                               dir.read("pss-salt20.sig")));
    // One byte more than the real salt must fail: the declared length is enforced, not detected
    // from the signature.
    EXPECT_FALSE(verify_rsa_pss(rsa, PssParameters{HashAlgorithm::Sha256, HashAlgorithm::Sha256, 21}, kMessage,
                                dir.read("pss-salt20.sig")));
    // Hash and salt are right here; the MGF1 hash alone differs, which shows that it is passed on
    // separately.
    EXPECT_FALSE(verify_rsa_pss(rsa, PssParameters{HashAlgorithm::Sha256, HashAlgorithm::Sha384, 20}, kMessage,
                                dir.read("pss-salt20.sig")));
}

// Decodes hand-built parameter encodings and compares the outcome as text. The rows cover the
// defaults, unsupported identifiers and departures from strict DER.
TEST(VerifySignatureTest, RsaPssParametersAsDeclared) {
    using H = HashAlgorithm;
    // Hash identifiers: SHA-256 with NULL and without parameters, SHA-384, SHA-1.
    const std::string sha256_null = "300d06096086480165030402010500", sha256 = "300b0609608648016503040201",
                      sha384 = "300b0609608648016503040202", sha1 = "300706052b0e03021a";
    // A SEQUENCE around fields given as hex; the lengths are worked out here.
    const auto params = [](std::initializer_list<std::pair<int, std::string>> fields) {
        // Fields are written in the order given and under the given tag number, with no sorting or
        // checking, which lets a row build a misordered encoding.
        der::Writer w;
        w.sequence([&] {
            for (const auto& [number, inner] : fields)
                w.explicit_tag(static_cast<std::uint32_t>(number), [&] { w.raw(base::hex_decode(inner).value()); });
        });
        return std::move(w).finish().value();
    };
    // Returns hex, not bytes, so its result can be used directly as the content of a field in
    // params.
    const auto mgf1 = [](const std::string& hash) {
        der::Writer w;
        w.sequence([&] {
            w.oid("1.2.840.113549.1.1.8");
            w.raw(base::hex_decode(hash).value());
        });
        return base::hex_encode(std::move(w).finish().value());
    };
    struct Case {
        const char* what;
        base::Bytes encoding;
        // An entry ending in ": " is only the start of the error text; the loop below treats it as
        // a prefix.
        std::string expected;  // "hash mgf1 salt" or the error text
    };
    // Flattens the three values into one string, so a success and an error can be compared with
    // the same expected column.
    const auto text = [](const PssParameters& p) {
        const auto name = [](H h) { return h == H::Sha256 ? "SHA-256" : h == H::Sha384 ? "SHA-384" : "SHA-512"; };
        return std::string(name(p.hash)) + " " + name(p.mgf1_hash) + " " + std::to_string(p.salt_length);
    };
    // The salt values are whole DER INTEGERs. 020200de is 222, where the leading 00 keeps the
    // number positive; 0201ff is -1; 02020020 is 32 with a needless 00, which strict DER forbids.
    // An empty SEQUENCE decodes but stops at the SHA-1 default of the message hash, while the row
    // that names just SHA-256 gets past that and stops at the SHA-1 default of MGF1.
    const Case cases[] = {
        {"the CA's own", rsa_pss_params(), "SHA-256 SHA-256 32"},
        {"hash without NULL, salt 222", params({{0, sha256}, {1, mgf1(sha256)}, {2, "020200de"}}), "SHA-256 SHA-256 222"},
        {"salt left out", params({{0, sha384}, {1, mgf1(sha384)}}), "SHA-384 SHA-384 20"},
        {"MGF1 with another hash", params({{0, sha256_null}, {1, mgf1(sha384)}, {2, "020120"}}), "SHA-256 SHA-384 32"},
        {"trailer 1 written out", params({{0, sha256}, {1, mgf1(sha256)}, {3, "020101"}}), "SHA-256 SHA-256 20"},
        {"all defaults", params({}), "Unsupported algorithm: RSASSA-PSS hash not supported: 1.3.14.3.2.26"},
        {"MGF1 left at SHA-1", params({{0, sha256}}), "Unsupported algorithm: RSASSA-PSS hash not supported: 1.3.14.3.2.26"},
        {"SHA-1 named", params({{0, sha1}, {1, mgf1(sha1)}}),
         "Unsupported algorithm: RSASSA-PSS hash not supported: 1.3.14.3.2.26"},
        {"another mask function", params({{0, sha256}, {1, "300b06092a864886f70d010109"}}),
         "Unsupported algorithm: RSASSA-PSS mask generation function not supported: 1.2.840.113549.1.1.9"},
        {"trailer 2", params({{0, sha256}, {1, mgf1(sha256)}, {3, "020102"}}),
         "Invalid signature: Invalid RSASSA-PSS parameters: trailerField 2 is not 1"},
        {"negative salt", params({{0, sha256}, {1, mgf1(sha256)}, {2, "0201ff"}}), "Invalid signature: Invalid RSASSA-PSS parameters: "},
        {"padded salt", params({{0, sha256}, {1, mgf1(sha256)}, {2, "02020020"}}), "Invalid signature: Invalid RSASSA-PSS parameters: "},
        {"hash parameters not NULL", params({{0, "300f0609608648016503040201020100"}}), "Invalid signature: Invalid RSASSA-PSS parameters: "},
        {"fields out of order", params({{1, mgf1(sha256)}, {0, sha256}}), "Invalid signature: Invalid RSASSA-PSS parameters: "},
        {"bytes after the parameters", concat(rsa_pss_params(), base::Bytes{0x00}), "Invalid signature: Invalid RSASSA-PSS parameters: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = decode_rsa_pss_params(c.encoding);
        // Success and failure both become a string, so an encoding that is accepted by mistake
        // appears as a readable mismatch.
        const std::string got = decoded ? text(*decoded) : decoded.error().to_string();
        if (c.expected.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.expected)) << got;
        else EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace drelm::core::algo
