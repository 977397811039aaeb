// Self-signature checks of requests: which algorithm, curve and hash are used, and how
// malformed keys and signatures are answered.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.hpp"
#include "core/algo/verify.hpp"
#include "core/cert/builder.hpp"
#include "core/cert/csr.hpp"
#include "core/cert/test_support.hpp"

namespace drelm::core::cert {
namespace {

using algo::AlgorithmId;
using algo::CoreError;
using testing::run_command;
using testing::ScratchDir;
using testing::shared_key;

base::Bytes hex(std::string_view text) { return base::hex_decode(text).value(); }

// The parameters are one complete DER element, tag and length included. Leaving them out gives an
// identifier with no parameters at all, which is not the same as passing hex("0500"), an explicit
// NULL; the PSS test depends on that difference.
AlgorithmIdentifier algorithm(std::string_view dotted, std::optional<base::Bytes> parameters = std::nullopt) {
    AlgorithmIdentifier id{der::Oid::from_text(dotted).value(), std::nullopt};
    if (parameters) {
        der::Reader r(*parameters);
        id.parameters = AnyValue::from_element(r.read_element().value());
    }
    return id;
}

// A request record for a public key; the signature is filled in by the caller.
CertificationRequest request_for(base::ByteView spki, AlgorithmIdentifier signature_algorithm) {
    CertificationRequest r;
    r.info.subject = decode_name(hex("3010310e300c06035504030c057065657273")).value();
    r.info.public_key_info = decode_spki(spki).value();
    r.signature_algorithm = std::move(signature_algorithm);
    return r;
}

// Keys and signatures made by the openssl CLI, so that the curve, hash and padding of each
// signature are chosen independently of the code under test.
class OpensslSigner {
public:
    explicit OpensslSigner(const std::string& genpkey_options) {
        // The && and the parentheses turn a failure of either command into the status of the
        // whole. The key file stays in the directory because every later sign() call reads it.
        auto made = run_command("(openssl genpkey " + genpkey_options + " -out " + dir_.path("key.pem") +
                                " && openssl pkey -in " + dir_.path("key.pem") + " -pubout -outform DER -out " +
                                dir_.path("pub.der") + ")");
        // An EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
        // constructor. After a failed command the read below still runs.
        EXPECT_EQ(made.status, 0) << made.output;
        spki_ = dir_.read("pub.der");
    }
    const base::Bytes& spki() const { return spki_; }

    // Gives openssl the whole message; dgst hashes it with the digest named in the options. Each
    // call overwrites the same two files, so one signer must not be used from two threads at once.
    // RSA signatures come out as PKCS#1 v1.5 unless the options choose PSS padding.
    base::Bytes sign(base::ByteView message, const std::string& dgst_options) const {
        dir_.write("message", message);
        auto signed_ = run_command("openssl dgst " + dgst_options + " -sign " + dir_.path("key.pem") + " -out " +
                                   dir_.path("signature") + " " + dir_.path("message"));
        EXPECT_EQ(signed_.status, 0) << signed_.output;
        return dir_.read("signature");
    }

    // A signed request for the key with the given signature algorithm and dgst options.
    CertificationRequest request(AlgorithmIdentifier signature_algorithm, const std::string& dgst_options) const {
        CertificationRequest r = request_for(spki_, std::move(signature_algorithm));
        // These are the bytes verify_csr_signature encodes again as its message. They leave out
        // the signature and its algorithm, so either can be replaced afterwards without changing
        // what was signed; a change to anything in info requires a new signature.
        r.signature.bytes = sign(r.encode_info().value(), dgst_options);
        return r;
    }

private:
    ScratchDir dir_;
    base::Bytes spki_;
};

// Tells an answer from an error: a signature that does not match returns false quietly, while an
// error also fails the test. EXPECT_FALSE(verifies(r)) therefore demands a clean "no". The
// streamed text is evaluated only on failure, so error() is not called on a result that holds a
// value.
bool verifies(const CertificationRequest& r) {
    auto ok = verify_csr_signature(r);
    EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
    return ok.has_value() && ok.value();
}

// The counterpart of verifies(): any answer, true or false, fails the test. It then returns an
// empty string, so the caller's comparison fails as well and error() is not read from a result
// that has none.
std::string error_of(const CertificationRequest& r) {
    auto ok = verify_csr_signature(r);
    EXPECT_FALSE(ok.has_value());
    return ok.has_value() ? "" : ok.error().to_string();
}

constexpr const char* kEcdsaSha256 = "1.2.840.10045.4.3.2";
constexpr const char* kEcdsaSha384 = "1.2.840.10045.4.3.3";
constexpr const char* kEcdsaSha512 = "1.2.840.10045.4.3.4";
constexpr const char* kRsaSha256 = "1.2.840.113549.1.1.11";
constexpr const char* kRsaPss = "1.2.840.113549.1.1.10";

TEST(CsrSignature, EcdsaCurveComesFromTheKeyAndHashFromTheAlgorithm) {
    OpensslSigner p256("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    OpensslSigner p384("-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
    OpensslSigner p521("-algorithm EC -pkeyopt ec_paramgen_curve:P-521");
    EXPECT_TRUE(verifies(p256.request(algorithm(kEcdsaSha256), "-sha256")));
    EXPECT_TRUE(verifies(p384.request(algorithm(kEcdsaSha384), "-sha384")));
    // The crossed pairs show that curve and hash are chosen separately: ecdsa_curve reads the
    // curve from the key, and the hash comes from the row of the signature identifier.
    EXPECT_TRUE(verifies(p384.request(algorithm(kEcdsaSha256), "-sha256")));
    EXPECT_TRUE(verifies(p256.request(algorithm(kEcdsaSha384), "-sha384")));
    // The hash is the one the identifier names, not the one the signer used.
    EXPECT_FALSE(verifies(p256.request(algorithm(kEcdsaSha256), "-sha384")));

    // P-521 requests cannot be verified: their identifier is refused, and under another one the
    // key falls to a curve it is not on.
    EXPECT_EQ(error_of(p521.request(algorithm(kEcdsaSha512), "-sha512")),
              "Unsupported algorithm: CSR signature verification not supported for algorithm OID: 1.2.840.10045.4.3.4");
    // The identifier has a row and the key is an id-ecPublicKey, so row_for and key_fits both
    // accept. ecdsa_curve then returns no curve, and verify_csr_signature answers false without
    // calling algo::verify_ecdsa.
    EXPECT_FALSE(verifies(p521.request(algorithm(kEcdsaSha256), "-sha256")));

    CertificationRequest no_curve = p256.request(algorithm(kEcdsaSha256), "-sha256");
    // Changing info after signing also spoils the signature, but that does not matter here: the
    // curve is looked up before the signature is checked, so the missing parameters are what gets
    // reported.
    no_curve.info.public_key_info.algorithm.parameters.reset();
    EXPECT_EQ(error_of(no_curve), "Invalid CSR: EC public key missing curve parameters");
    CertificationRequest null_curve = p256.request(algorithm(kEcdsaSha256), "-sha256");
    // Parameters that are present but name no curve must give the same message as absent ones.
    // ecdsa_curve rewrites every InvalidKey error from the lookup into this InvalidCsr text.
    null_curve.info.public_key_info.algorithm.parameters = AnyValue{der::tag::null, {}};
    EXPECT_EQ(error_of(null_curve), "Invalid CSR: EC public key missing curve parameters");
}

// Only the SEC 1 point forms count: the hybrid form (which OpenSSL would read) and the point at
// infinity (no key at all) do not verify.
TEST(CsrSignature, EcdsaPointsOutsideSec1DoNotVerify) {
    OpensslSigner p256("-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    const CertificationRequest r = p256.request(algorithm(kEcdsaSha256), "-sha256");
    const base::Bytes point = r.info.public_key_info.subject_public_key.bytes;
    // One form byte, then 32 bytes of x and 32 of y. The slices and parity below rely on this
    // uncompressed layout.
    ASSERT_EQ(point.size(), 65u);
    // The coordinates are big-endian, so the lowest bit of y is in the last byte. With an odd y
    // the compressed form starts with 0x03 and the hybrid form with 0x07; with an even y they
    // start with 0x02 and 0x06.
    const std::uint8_t y_odd = point.back() & 1;
    // The form byte and x only, 33 bytes; y is left to be recovered from x and the parity in the
    // form byte.
    base::Bytes compressed(point.begin(), point.begin() + 33);
    compressed[0] = static_cast<std::uint8_t>(0x02 | y_odd);
    base::Bytes hybrid = point;
    hybrid[0] = static_cast<std::uint8_t>(0x06 | y_odd);
    const struct {
        const char* what;
        base::Bytes point;
        bool valid;
    } cases[] = {
        {"uncompressed", point, true},
        {"compressed", compressed, true},
        {"hybrid", hybrid, false},
        {"infinity", {0x00}, false},
    };
    for (const auto& c : cases) {
        // Every case starts from the untouched request and is signed by the same private key, so
        // the signature is good for its message each time. Only the form of the point can decide
        // the outcome.
        CertificationRequest changed = r;
        changed.info.public_key_info.subject_public_key.bytes = c.point;
        // The message covers the key: sign again over the changed request info.
        changed.signature.bytes = p256.sign(changed.encode_info().value(), "-sha256");
        // The refused forms must come back as false, not as errors: verify_csr_signature turns any
        // error of algo::verify_ecdsa into false.
        EXPECT_EQ(verifies(changed), c.valid) << c.what;
    }
}

TEST(CsrSignature, RsaKeysOutsideTheAllowedSizesDoNotVerify) {
    OpensslSigner rsa1024("-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
    OpensslSigner rsa2048("-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    // The signature itself is correct for this key, so the false answer comes from the key size
    // alone. It is an answer and not an error, which verifies() would report.
    EXPECT_FALSE(verifies(rsa1024.request(algorithm(kRsaSha256, hex("0500")), "-sha256")));
    EXPECT_TRUE(verifies(rsa2048.request(algorithm(kRsaSha256, hex("0500")), "-sha256")));
    // No parameters this time, where the lines above carry a NULL. Both forms verify because the
    // PKCS#1 v1.5 branch takes only the hash from the identifier and does not look at its
    // parameters.
    EXPECT_TRUE(verifies(rsa2048.request(algorithm("1.2.840.113549.1.1.12"), "-sha384")));
    EXPECT_TRUE(verifies(rsa2048.request(algorithm("1.2.840.113549.1.1.13"), "-sha512")));
    // SHA-1 and SHA-224 are not accepted at all.
    EXPECT_EQ(rsa2048.request(algorithm("1.2.840.113549.1.1.5"), "-sha1").signature_algorithm_oid(),
              "1.2.840.113549.1.1.5");
    // The identifier matches neither the classical table nor an algorithm the CA knows, so row_for
    // returns nothing and the request is refused before its key is looked at.
    EXPECT_EQ(verify_csr_signature(rsa2048.request(algorithm("1.2.840.113549.1.1.5"), "-sha1")).error().kind(),
              CoreError::Kind::UnsupportedAlgorithm);
}

TEST(CsrSignature, RsaAt8192BitsVerifies) {
    // Only the presence of the variable counts, not its value: DRELM_SLOW_TESTS=0 runs the test
    // too.
    if (std::getenv("DRELM_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set DRELM_SLOW_TESTS=1 (8192-bit key generation)";
    OpensslSigner rsa8192("-algorithm RSA -pkeyopt rsa_keygen_bits:8192");
    EXPECT_TRUE(verifies(rsa8192.request(algorithm(kRsaSha256), "-sha256")));
}

// RSASSA-PSS-params with an explicit MGF1 hash; a salt of 20 and SHA-1 are the defaults and
// left out, as DER asks.
base::Bytes pss_params(const char* hash_oid, const char* mgf1_hash_oid, std::uint64_t salt) {
    der::Writer w;
    w.sequence([&] {
        // Both hash identifiers are written as a bare OID inside a SEQUENCE, without a NULL after
        // it. Fields [0] and [1] are written on every call; only the salt field depends on its
        // value.
        w.explicit_tag(0, [&] { w.sequence([&] { w.oid(hash_oid); }); });
        w.explicit_tag(1, [&] {
            w.sequence([&] {
                w.oid("1.2.840.113549.1.1.8");
                w.sequence([&] { w.oid(mgf1_hash_oid); });
            });
        });
        // A salt of 32 adds a [2] field and a salt of 20 adds nothing, so the reader has to supply
        // the default itself.
        if (salt != 20) w.explicit_tag(2, [&] { w.integer(salt); });
    });
    return std::move(w).finish().value();
}

TEST(CsrSignature, PssIsVerifiedWithTheParametersItDeclares) {
    OpensslSigner rsa("-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    const char* sha256 = "2.16.840.1.101.3.4.2.1";
    const char* sha384 = "2.16.840.1.101.3.4.2.2";
    const std::string pss = "-sigopt rsa_padding_mode:pss ";
    struct Case {
        const char* what;
        base::Bytes declared;
        std::string signed_with;
        bool valid;
    };
    // Each case marked false differs from its signature in exactly one parameter, so a parameter
    // the verifier ignored would show up as an unexpected true. The last case sits at the limit: a
    // 2048-bit key gives a 256-byte encoding, and 256 - 32 (SHA-256 digest) - 2 leaves at most 222
    // bytes of salt, so a declared 223 cannot fit and must answer false.
    const Case cases[] = {
        {"SHA-256, salt 32", pss_params(sha256, sha256, 32), "-sha256 -sigopt rsa_mgf1_md:sha256 -sigopt rsa_pss_saltlen:32", true},
        {"SHA-256, salt 20", pss_params(sha256, sha256, 20), "-sha256 -sigopt rsa_mgf1_md:sha256 -sigopt rsa_pss_saltlen:20", true},
        {"SHA-384, salt 48", pss_params(sha384, sha384, 48), "-sha384 -sigopt rsa_mgf1_md:sha384 -sigopt rsa_pss_saltlen:48", true},
        {"SHA-256 with MGF1-SHA-384", pss_params(sha256, sha384, 32), "-sha256 -sigopt rsa_mgf1_md:sha384 -sigopt rsa_pss_saltlen:32", true},
        {"salt 0", pss_params(sha256, sha256, 0), "-sha256 -sigopt rsa_mgf1_md:sha256 -sigopt rsa_pss_saltlen:0", true},
        {"declared salt 20, signed with 32", pss_params(sha256, sha256, 20), "-sha256 -sigopt rsa_mgf1_md:sha256 -sigopt rsa_pss_saltlen:32", false},
        {"declared salt 32, signed with 20", pss_params(sha256, sha256, 32), "-sha256 -sigopt rsa_mgf1_md:sha256 -sigopt rsa_pss_saltlen:20", false},
        {"declared MGF1-SHA-256, signed with MGF1-SHA-384", pss_params(sha256, sha256, 32), "-sha256 -sigopt rsa_mgf1_md:sha384 -sigopt rsa_pss_saltlen:32", false},
        {"declared SHA-384, signed with SHA-256", pss_params(sha384, sha384, 32), "-sha256 -sigopt rsa_mgf1_md:sha384 -sigopt rsa_pss_saltlen:32", false},
        {"salt longer than the key allows", pss_params(sha256, sha256, 223), "-sha256 -sigopt rsa_mgf1_md:sha256 -sigopt rsa_pss_saltlen:222", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verifies(rsa.request(algorithm(kRsaPss, c.declared), pss + c.signed_with)), c.valid) << c.what;

    // Parameters that cannot be used are errors, not answers.
    const std::string signed_sha256 = pss + "-sha256 -sigopt rsa_mgf1_md:sha256 -sigopt rsa_pss_saltlen:32";
    // Reopens finished parameters to add a field pss_params does not offer. The content of the
    // outer SEQUENCE is copied unchanged, [3] with the value 2 is appended, and the new SEQUENCE
    // gets a length that covers both.
    const base::Bytes trailer_2 = [&] {
        base::Bytes p = pss_params(sha256, sha256, 32);
        der::Reader r(p);
        auto fields = r.read_sequence().value();
        der::Writer w;
        w.sequence([&] {
            w.raw(fields.rest());
            w.explicit_tag(3, [&] { w.integer(2); });
        });
        return std::move(w).finish().value();
    }();
    const std::pair<std::optional<base::Bytes>, std::string> refused[] = {
        {std::nullopt, "Invalid signature: Invalid RSASSA-PSS parameters: absent"},
        {hex("3000"), "Unsupported algorithm: RSASSA-PSS hash not supported: 1.3.14.3.2.26"},  // the SHA-1 defaults
        {hex("0500"), "Invalid signature: Invalid RSASSA-PSS parameters: unexpected ASN.1 DER tag: expected SEQUENCE, got NULL at DER byte 0"},
        {trailer_2, "Invalid signature: Invalid RSASSA-PSS parameters: trailerField 2 is not 1"},
    };
    // All four requests carry a signature that is good for SHA-256 with a salt of 32, so the
    // errors come from the parameters alone. Absent parameters are refused by verify_rsa_pss
    // itself, the other three by algo::decode_rsa_pss_params.
    for (const auto& [parameters, text] : refused) EXPECT_EQ(error_of(rsa.request(algorithm(kRsaPss, parameters), signed_sha256)), text);
}

// What openssl itself writes: its salt is as long as the key allows unless told otherwise.
TEST(CsrSignature, OpensslPssRequestsVerify) {
    ScratchDir dir;
    ASSERT_EQ(run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir.path("k.pem")).status, 0);
    // Each options string comes with the salt length the request must declare. The first two take
    // the maximum and the DER default; in the third, "digest" means the 32 bytes of SHA-256, while
    // MGF1 uses a different hash from the message.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"-sigopt rsa_padding_mode:pss", 222},
        {"-sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20", 20},
        {"-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -sigopt rsa_mgf1_md:sha512", 32},
    };
    for (const auto& [options, salt] : cases) {
        SCOPED_TRACE(options);
        auto made = run_command("openssl req -new -key " + dir.path("k.pem") + " -subj /CN=pss.example " + options +
                                " -outform DER -out " + dir.path("r.der"));
        ASSERT_EQ(made.status, 0) << made.output;
        auto request = CertificationRequest::from_der(dir.read("r.der"));
        ASSERT_TRUE(request.has_value()) << request.error().to_string();
        // Checked with ASSERT because the next line dereferences the parameters.
        ASSERT_TRUE(request->signature_algorithm.parameters.has_value());
        auto declared = algo::decode_rsa_pss_params(request->signature_algorithm.parameters->encoding());
        ASSERT_TRUE(declared.has_value()) << declared.error().to_string();
        EXPECT_EQ(declared->salt_length, salt);
        // The signature covers bytes openssl wrote, but verification works on encode_info(). It
        // succeeds only if decoding and encoding again gives back exactly those bytes.
        EXPECT_TRUE(verifies(*request));
        CertificationRequest tampered = *request;
        // Only the subject changes and the old signature stays, so the message no longer matches
        // it. The key and the parameters are still usable, which makes the result false and not an
        // error.
        tampered.info.subject = decode_name(hex("3010310e300c06035504030c057065657273")).value();
        EXPECT_FALSE(verifies(tampered));
    }
}

// The request's own key signed it, but the key is labelled as a key of another kind: the
// signature then proves nothing about the key that would be certified.
TEST(CsrSignature, KeysLabelledAsAnotherKindAreRefused) {
    using namespace der::literals;
    struct Case {
        const char* what;
        AlgorithmId signer;
        std::string signature_oid;
        der::Oid key_oid;
        // A curve OID to place in the label's parameters; nothing leaves the parameters absent.
        std::optional<der::Oid> parameters;
        std::string error;
    };
    const Case cases[] = {
        {"Ed25519 key labelled X25519", AlgorithmId::Ed25519, "1.3.101.112", "1.3.101.110"_oid, std::nullopt,
         "Invalid CSR: Public key algorithm 1.3.101.110 does not match signature algorithm 1.3.101.112"},
        {"Ed25519 key labelled rsaEncryption", AlgorithmId::Ed25519, "1.3.101.112", "1.2.840.113549.1.1.1"_oid,
         std::nullopt, "Invalid CSR: Public key algorithm 1.2.840.113549.1.1.1 does not match signature algorithm 1.3.101.112"},
        {"P-256 point labelled secp256k1", AlgorithmId::EcdsaP256, kEcdsaSha256, "1.2.840.10045.2.1"_oid,
         "1.3.132.0.10"_oid, "Unsupported algorithm: Unknown EC curve OID: 1.3.132.0.10"},
        {"P-256 point labelled brainpoolP256r1", AlgorithmId::EcdsaP256, kEcdsaSha256, "1.2.840.10045.2.1"_oid,
         "1.3.36.3.3.2.8.1.1.7"_oid, "Unsupported algorithm: Unknown EC curve OID: 1.3.36.3.3.2.8.1.1.7"},
        {"P-256 point labelled Ed25519", AlgorithmId::EcdsaP256, kEcdsaSha256, "1.3.101.112"_oid, std::nullopt,
         "Invalid CSR: Public key algorithm 1.3.101.112 does not match signature algorithm 1.2.840.10045.4.3.2"},
        {"ML-DSA-65 key labelled ML-DSA-44", AlgorithmId::MlDsa65, "2.16.840.1.101.3.4.3.18",
         "2.16.840.1.101.3.4.3.17"_oid, std::nullopt,
         "Invalid CSR: Public key algorithm 2.16.840.1.101.3.4.3.17 does not match signature algorithm 2.16.840.1.101.3.4.3.18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& key = shared_key(c.signer);
        base::Bytes spki = key.public_key_der().value();
        // For ML-DSA the key object returns only the raw key, which decode_spki cannot read, so it
        // is wrapped first. The Ed25519 and ECDSA keys already come as a complete SPKI.
        if (algo::is_ml_dsa(c.signer)) spki = build_spki(spki, c.signer).value();
        CertificationRequest r = request_for(spki, algorithm(c.signature_oid));
        r.signature.bytes = key.sign(r.encode_info().value()).value();
        // Shows that key, identifier and signature fit together before the label is touched, so
        // the error below can only come from the label. An ASSERT, because without this the rest
        // of the case would prove nothing.
        ASSERT_TRUE(verifies(r));

        auto& label = r.info.public_key_info.algorithm;
        label.oid = c.key_oid;
        label.parameters.reset();
        // AnyValue keeps the tag apart from the content, so only the OID's content octets are
        // copied, without their own tag and length.
        if (c.parameters) label.parameters = AnyValue{der::tag::object_identifier, base::Bytes(c.parameters->contents().begin(), c.parameters->contents().end())};
        // The label is part of the signed info. Signing again with the real key keeps the
        // signature right for the new bytes, so a check of the signature alone could still accept
        // the request.
        r.signature.bytes = key.sign(r.encode_info().value()).value();
        // Two different checks answer here. Labels with another key OID are stopped by key_fits,
        // before any key size is compared. The two foreign curves are still id-ecPublicKey and
        // pass it; ecdsa_curve then hands on the lookup's error unchanged, hence "Unsupported
        // algorithm" and not "Invalid CSR".
        EXPECT_EQ(error_of(r), c.error);
    }
}

TEST(CsrSignature, BitStringsWithUnusedBitsAreRefusedFirst) {
    const auto& ed = shared_key(AlgorithmId::Ed25519);
    CertificationRequest r = request_for(ed.public_key_der().value(), algorithm("1.3.101.112"));
    r.signature.bytes = ed.sign(r.encode_info().value()).value();
    EXPECT_TRUE(verifies(r));

    CertificationRequest unused_signature = r;
    unused_signature.signature.unused_bits = 1;
    unused_signature.signature.bytes.back() &= 0xFE;
    EXPECT_EQ(error_of(unused_signature), "Invalid signature: Signature BitString has unused bits");
    // The unused-bits check runs before row_for, so it wins over the error this identifier would
    // otherwise cause. Moving the lookup ahead of it would change the message.
    unused_signature.signature_algorithm = algorithm("1.2.840.113549.1.1.5");  // even when unsupported
    EXPECT_EQ(error_of(unused_signature), "Invalid signature: Signature BitString has unused bits");

    CertificationRequest unused_key = r;
    // The request is not signed again, because this check comes before key_fits and before any
    // verification. It applies to every scheme except the two RSA ones.
    unused_key.info.public_key_info.subject_public_key.unused_bits = 1;
    unused_key.info.public_key_info.subject_public_key.bytes.back() &= 0xFE;  // DER: padding bits are zero
    EXPECT_EQ(error_of(unused_key), "Invalid CSR: Invalid public key BitString");

    CertificationRequest short_key = r;
    short_key.info.public_key_info.subject_public_key.bytes.pop_back();
    // An Ed25519 key of 31 bytes instead of 32 is answered with false. The post-quantum schemes in
    // the next test report a wrong key size as an error.
    EXPECT_FALSE(verifies(short_key));
}

TEST(CsrSignature, PostQuantumSizesAreChecked) {
    const auto& ml = shared_key(AlgorithmId::MlDsa65);
    CertificationRequest r = request_for(build_spki(ml.public_key_der().value(), AlgorithmId::MlDsa65).value(),
                                         algorithm("2.16.840.1.101.3.4.3.18"));
    r.signature.bytes = ml.sign(r.encode_info().value()).value();
    EXPECT_TRUE(verifies(r));

    CertificationRequest short_key = r;
    short_key.info.public_key_info.subject_public_key.bytes.pop_back();  // 1,951 bytes
    // Shortening the key also changes the signed message, but verify_ml_dsa compares sizes first,
    // so the length error is what comes out.
    EXPECT_EQ(error_of(short_key), "Invalid CSR: Invalid ML-DSA-65 public key length");
    CertificationRequest short_signature = r;
    short_signature.signature.bytes.pop_back();  // 3,308 bytes
    EXPECT_EQ(error_of(short_signature), "Invalid signature: Invalid ML-DSA-65 signature length");
    CertificationRequest bad_hint = r;
    // The length stays correct, so the signature passes the size check and is stopped by
    // signature_decodes. A signature that cannot be decoded is an error, while one that decodes
    // but does not match is only false.
    bad_hint.signature.bytes.back() = 0xFF;  // hint counters past omega
    EXPECT_EQ(error_of(bad_hint), "Invalid signature: Invalid ML-DSA-65 signature encoding");

    const auto& slh = shared_key(AlgorithmId::SlhDsaSha2_128s);
    CertificationRequest s = request_for(build_spki(slh.public_key_der().value(), AlgorithmId::SlhDsaSha2_128s).value(),
                                         algorithm("2.16.840.1.101.3.4.3.20"));
    s.signature.bytes = slh.sign(s.encode_info().value()).value();
    EXPECT_TRUE(verifies(s));
    CertificationRequest slh_short = s;
    slh_short.signature.bytes.pop_back();  // 7,855 bytes
    EXPECT_EQ(error_of(slh_short), "Invalid signature: Invalid SLH-DSA-SHA2-128s signature: signature error");
    CertificationRequest slh_key = s;
    // One byte too many instead of one too few: the sizes are compared for equality, so a longer
    // key is refused as well.
    slh_key.info.public_key_info.subject_public_key.bytes.push_back(0);
    EXPECT_EQ(error_of(slh_key), "Invalid CSR: Invalid SLH-DSA-SHA2-128s public key: signature error");
}

// The two BIT STRINGs of a composite signature, and back.
std::pair<base::Bytes, base::Bytes> split_composite(base::ByteView signature) {
    der::Reader top(signature);
    auto seq = top.read_sequence().value();
    auto a = seq.read_bit_string().value();
    auto b = seq.read_bit_string().value();
    // Copies the bytes out because the caller may pass a temporary, as the composite test does
    // with key.sign(...).value(), which is gone once the statement ends.
    return {base::Bytes(a.bytes.begin(), a.bytes.end()), base::Bytes(b.bytes.begin(), b.bytes.end())};
}
base::Bytes join_composite(base::ByteView ml_dsa, base::ByteView ecdsa) {
    der::Writer w;
    w.sequence([&] {
        w.bit_string(ml_dsa);
        w.bit_string(ecdsa);
    });
    return std::move(w).finish().value();
}

TEST(CsrSignature, CompositeNeedsBothHalves) {
    const auto& key = shared_key(AlgorithmId::MlDsa44EcdsaP256);
    CertificationRequest r = request_for(key.public_key_der().value(), algorithm("2.16.840.1.114027.80.8.1.1"));
    const base::Bytes message = r.encode_info().value();
    r.signature.bytes = key.sign(message).value();
    EXPECT_TRUE(verifies(r));

    const auto [ml, ec] = split_composite(r.signature.bytes);
    // Both halves are genuine signatures by the same key over a different message. They decode
    // without trouble, so swapping one in tests the verification of that half and not its parsing.
    const auto [other_ml, other_ec] = split_composite(key.sign(base::to_bytes("another message")).value());
    CertificationRequest ecdsa_wrong = r;
    ecdsa_wrong.signature.bytes = join_composite(ml, other_ec);
    EXPECT_FALSE(verifies(ecdsa_wrong));
    CertificationRequest ml_dsa_wrong = r;
    ml_dsa_wrong.signature.bytes = join_composite(other_ml, ec);
    EXPECT_FALSE(verifies(ml_dsa_wrong));

    // A malformed ECDSA point is reported even though the ML-DSA half fails too.
    CertificationRequest bad_point = ml_dsa_wrong;
    // A reference into bad_point, so both edits below land in the same request, the second
    // replacing the first.
    auto& bits = bad_point.info.public_key_info.subject_public_key.bytes;
    // The uncompressed P-256 point takes up the last 65 bytes of the key body, so size() - 65 is
    // the index of its first byte.
    bits[bits.size() - 65] = 0x05;  // the SEC 1 point's form byte
    EXPECT_EQ(error_of(bad_point), "Invalid certificate: Invalid P-256 public key: signature error");
    bits[bits.size() - 65] = static_cast<std::uint8_t>(0x06 | (bits.back() & 1));  // hybrid: not SEC 1
    EXPECT_EQ(error_of(bad_point), "Invalid certificate: Invalid P-256 public key: signature error");

    CertificationRequest not_der = r;
    not_der.signature.bytes = join_composite(ml, base::to_bytes("not an Ecdsa-Sig-Value"));
    // Here a signature half that is not DER is an error. For a plain ECDSA request
    // verify_csr_signature turns the same fault into false; the composite branch returns the
    // result of algo::verify_composite_signature as it is.
    EXPECT_EQ(error_of(not_der), "Invalid signature: Invalid P-256 signature: signature error");

    CertificationRequest not_sequence = r;
    // Changes the outer tag from SEQUENCE (0x30) to SET (0x31) and leaves length and content
    // alone.
    not_sequence.signature.bytes[0] = 0x31;
    EXPECT_EQ(error_of(not_sequence), "Decoding error: Invalid composite signature: not a SEQUENCE");

    // A composite key body shorter than the ML-DSA key alone.
    der::Writer body;
    // The 1000 in the expected message is the content of this SEQUENCE; its four header bytes are
    // not counted.
    body.sequence([&] { body.raw(base::Bytes(1000, 0x42)); });
    // Calls the exported function directly, since this key body is not part of a request. The
    // cert:: prefix selects the wrapper in this namespace, as algo has a function of the same
    // name.
    auto short_key = cert::verify_composite_signature(AlgorithmId::MlDsa44EcdsaP256, std::move(body).finish().value(),
                                                message, r.signature.bytes);
    ASSERT_FALSE(short_key.has_value());
    EXPECT_EQ(short_key.error().to_string(), "Invalid certificate: Composite public key too short: 1000 < 1312");
}

TEST(CsrSignature, RdnMembersSignedOutOfDerOrderDoNotVerify) {
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    // One RDN with O and CN written in descending order of their encodings.
    const base::Bytes cn = hex("300b06035504030c0474657374");
    const base::Bytes o = hex("300a060355040a0c034f7267");
    // DER orders SET members by their encodings, so O (30 0a ...) belongs before CN (30 0b ...).
    // The assertion keeps the test meaningful if the literals change, because the request below
    // writes CN first on purpose.
    ASSERT_LT(o, cn);
    der::Writer info;
    info.sequence([&] {
        info.integer(std::uint64_t{0});
        info.sequence([&] { info.set([&] { info.raw(cn); info.raw(o); }); });
        info.raw(key.public_key_der().value());
        // The attributes field, present but empty.
        info.constructed(der::Tag::context(0, true), [] {});
    });
    const base::Bytes info_der = std::move(info).finish().value();
    der::Writer w;
    w.sequence([&] {
        // The same bytes that are signed below, so the signature is genuine and the order of the
        // SET is the only thing wrong with the request.
        w.raw(info_der);
        w.sequence([&] { w.oid(kEcdsaSha256); });
        w.bit_string(key.sign(info_der).value());
    });
    // Decoding refuses them: only the bytes the client signed are ever verified.
    auto r = CertificationRequest::from_der(std::move(w).finish().value());
    ASSERT_FALSE(r.has_value());
    // Offset 25 is where O starts: 3 bytes of outer header, 2 of info header, 3 for the version, 2
    // each for the headers of the name and the SET, then the 13 bytes of CN. The info header is
    // only 2 bytes because its content, 125 bytes with a 91-byte P-256 SPKI, stays below 128.
    EXPECT_EQ(r.error().to_string(), "Invalid CSR: ASN.1 SET not canonically encoded as DER at DER byte 25");
}

}  // namespace
}  // namespace drelm::core::cert
