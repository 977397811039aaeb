/*
 * Checks signatures under public keys for RSA, ECDSA, Ed25519, ML-DSA, SLH-DSA and composites of
 * ML-DSA with ECDSA. verify_signature branches on the algorithm, works out whether the key came
 * raw or inside a SubjectPublicKeyInfo, and passes the unwrapped key to that scheme's verifier.
 * The Result-returning functions keep two outcomes apart: an error means some input could not be
 * read as what it claims to be, false means the check ran and failed. The plain bool functions
 * fold both into false. Inputs are checked for size and encoding before the cryptographic step,
 * and no state is kept between calls.
 */
#include "core/algo/verify.hpp"

#include <climits>
#include <string>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "core/algo/composite_der.hpp"
#include "core/algo/openssl_key.hpp"
#include "core/algo/pq_params.hpp"
#include "core/algo/spki.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::algo {

using namespace der::literals;

namespace {

// Both bounds are inclusive: 2048 and 8192 pass, 2047 does not. usable_rsa_key and
// verify_signature apply the same pair, so the direct RSA functions and the dispatcher agree.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

openssl::Digest digest_of(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha256: return openssl::Digest::Sha256;
        case HashAlgorithm::Sha384: return openssl::Digest::Sha384;
        case HashAlgorithm::Sha512: return openssl::Digest::Sha512;
    }
    // Reached only for a value outside the enumerators, since the switch handles the three there
    // are and returns from each.
    return openssl::Digest::Sha256;
}

// These are OpenSSL's group names; prime256v1 is its name for P-256.
const char* group_name(EcCurve curve) {
    switch (curve) {
        case EcCurve::P256: return "prime256v1";
        case EcCurve::P384: return "secp384r1";
        case EcCurve::P521: return "secp521r1";
    }
    return "prime256v1";
}

// The default branch also answers P256 for algorithms that involve no curve, such as Ed25519, so
// callers must establish that the algorithm uses ECDSA before relying on the result.
EcCurve curve_of(AlgorithmId id) {
    switch (id) {
        case AlgorithmId::EcdsaP384:
        case AlgorithmId::MlDsa65EcdsaP384:
        case AlgorithmId::MlDsa87EcdsaP384: return EcCurve::P384;
        case AlgorithmId::EcdsaP521: return EcCurve::P521;
        default: return EcCurve::P256;
    }
}

// Pairs a curve with the hash of matching strength, for the ECDSA half of a composite: P-384 gives
// SHA-384. Plain ECDSA takes its hash from the algorithm through hash_of instead.
HashAlgorithm hash_of_curve(EcCurve curve) {
    switch (curve) {
        case EcCurve::P256: return HashAlgorithm::Sha256;
        case EcCurve::P384: return HashAlgorithm::Sha384;
        case EcCurve::P521: return HashAlgorithm::Sha512;
    }
    return HashAlgorithm::Sha256;
}

// An EC public key from a SEC 1 point; OpenSSL refuses points that are not on the curve.
openssl::PkeyPtr ec_key_from_point(EcCurve curve, base::ByteView point) {
    // The emptiness test has to come first because it guards point[0]. Prefixes 02 and 03 are
    // compressed points and 04 is uncompressed; the hybrid forms 06 and 07, which OpenSSL would
    // also read, are refused here.
    if (point.empty() || (point[0] != 0x02 && point[0] != 0x03 && point[0] != 0x04)) return nullptr;
    // The array borrows the caller's point bytes and a string literal, so both must live until
    // EVP_PKEY_fromdata returns. The casts only satisfy the constructors' non-const parameters. A
    // size of 0 makes OpenSSL measure the group name itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group_name(curve)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    // The chain stops at the first step that fails, and the caller then sees a null key whichever
    // step it was.
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    // Freeing a null context does nothing, so this also serves the path where the allocation
    // failed.
    EVP_PKEY_CTX_free(ctx);
    openssl::last_error("");
    return openssl::PkeyPtr(key);
}

// True when `signature` is exactly one DER Ecdsa-Sig-Value.
bool is_der_ecdsa_signature(base::ByteView signature) {
    // d2i_ECDSA_SIG moves this pointer past the bytes it consumed, so it works on a copy and the
    // start of the signature stays available for the comparison below.
    const unsigned char* p = signature.data();
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
    if (parsed == nullptr) {
        openssl::last_error("");
        return false;
    }
    // d2i stops at the end of the SEQUENCE and does not object to what follows; trailing bytes
    // show up as a pointer short of the end.
    bool whole = p == signature.data() + signature.size();
    // OpenSSL refuses padded and negative INTEGERs, so every other non-DER form it reads (long or
    // non-minimal lengths) re-encodes shorter: comparing lengths is comparing encodings.
    int length = i2d_ECDSA_SIG(parsed, nullptr);
    ECDSA_SIG_free(parsed);
    // Example: 68 content bytes encode in DER as 30 44 and the content, 70 bytes. Written as 30 81
    // 44 and the content they take 71, parse to the same values, measure 70 when re-encoded, and
    // are refused.
    return whole && length == static_cast<int>(signature.size());
}

// The RSA key of a SubjectPublicKeyInfo, when it is one with a modulus of 2048 to 8192 bits.
openssl::PkeyPtr usable_rsa_key(base::ByteView spki) {
    auto key = openssl::load_public_key(spki);
    if (!key) return nullptr;
    EVP_PKEY* k = key->get();
    // OpenSSL gives keys under the id-RSASSA-PSS identifier a type of their own, so testing for
    // "RSA" alone would turn them away.
    if (!EVP_PKEY_is_a(k, "RSA") && !EVP_PKEY_is_a(k, "RSA-PSS")) return nullptr;
    const int bits = EVP_PKEY_get_bits(k);
    if (bits < kMinRsaBits || bits > kMaxRsaBits) return nullptr;
    return std::move(key).value();
}

// An unusable key gives a null pointer, which short-circuits to false before any signature work.
bool verify_rsa(base::ByteView spki, HashAlgorithm hash, openssl::Padding padding, base::ByteView message,
                base::ByteView signature) {
    auto key = usable_rsa_key(spki);
    return key && openssl::verify(key.get(), digest_of(hash), padding, message, signature);
}

// The counterpart of digest_of for code that calls EVP directly. The returned objects belong to
// OpenSSL and must not be freed.
const EVP_MD* evp_md(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha256: return EVP_sha256();
        case HashAlgorithm::Sha384: return EVP_sha384();
        case HashAlgorithm::Sha512: return EVP_sha512();
    }
    return EVP_sha256();
}

std::uint64_t digest_size(HashAlgorithm hash) {
    switch (hash) {
        case HashAlgorithm::Sha256: return 32;
        case HashAlgorithm::Sha384: return 48;
        case HashAlgorithm::Sha512: return 64;
    }
    return 32;
}

// ---- RSASSA-PSS-params ----

constexpr der::Oid kSha1 = "1.3.14.3.2.26"_oid;
constexpr der::Oid kMgf1 = "1.2.840.113549.1.1.8"_oid;
// SHA-1 has no entry, so parameters that leave a hash at its default still decode and are then
// refused by pss_hash as unsupported.
constexpr std::pair<der::Oid, HashAlgorithm> kPssHashes[] = {
    {"2.16.840.1.101.3.4.2.1"_oid, HashAlgorithm::Sha256},
    {"2.16.840.1.101.3.4.2.2"_oid, HashAlgorithm::Sha384},
    {"2.16.840.1.101.3.4.2.3"_oid, HashAlgorithm::Sha512},
};

// The fields as written, defaults filled in, before their values are checked.
struct PssFields {
    der::Oid hash = kSha1;
    der::Oid mask = kMgf1;
    der::Oid mask_hash = kSha1;
    std::uint64_t salt_length = 20;
    std::uint64_t trailer = 1;
};

// A hash AlgorithmIdentifier: the identifier, with NULL or absent parameters.
base::Result<der::Oid, der::DerError> read_hash_identifier(der::Reader& r) {
    auto id = DRELM_TRY(r.read_sequence());
    auto oid = DRELM_TRY(id.read_oid());
    // Absent parameters and NULL are both accepted; an INTEGER in that place, for example, fails
    // in read_null.
    if (!id.empty()) DRELM_TRY_VOID(id.read_null());
    DRELM_TRY_VOID(id.expect_end());
    return oid;
}

// Reads the four optional fields strictly forwards. A field that comes too early is not revisited:
// with [1] before [0], the hash counts as absent, the mask is read, and the leftover [0] makes the
// final expect_end fail.
base::Result<PssFields, der::DerError> read_pss_fields(base::ByteView parameters) {
    auto top = DRELM_TRY(der::Reader::open(parameters));
    auto seq = DRELM_TRY(top.read_sequence());
    DRELM_TRY_VOID(top.expect_end());
    PssFields f;
    if (auto hash = DRELM_TRY(seq.read_optional_explicit(0))) {
        f.hash = DRELM_TRY(read_hash_identifier(*hash));
        DRELM_TRY_VOID(hash->expect_end());
    }
    if (auto mask = DRELM_TRY(seq.read_optional_explicit(1))) {
        auto id = DRELM_TRY(mask->read_sequence());
        DRELM_TRY_VOID(mask->expect_end());
        f.mask = DRELM_TRY(id.read_oid());
        // A written-out MGF1 must name its hash; the SHA-1 default applies only when the whole
        // field is absent. For another mask function the parameters are skipped as one opaque
        // element, so the caller can report the function by its identifier instead of a decoding
        // failure.
        if (f.mask == kMgf1) f.mask_hash = DRELM_TRY(read_hash_identifier(id));
        else if (!id.empty()) DRELM_TRY_VOID(id.read_element());
        DRELM_TRY_VOID(id.expect_end());
    }
    if (auto salt = DRELM_TRY(seq.read_optional_explicit(2))) {
        f.salt_length = DRELM_TRY(salt->read_u64());
        DRELM_TRY_VOID(salt->expect_end());
    }
    if (auto trailer = DRELM_TRY(seq.read_optional_explicit(3))) {
        f.trailer = DRELM_TRY(trailer->read_u64());
        DRELM_TRY_VOID(trailer->expect_end());
    }
    DRELM_TRY_VOID(seq.expect_end());
    return f;
}

// A well-formed but unlisted hash is an unsupported algorithm, not an invalid signature, so
// callers can tell the two apart.
base::Result<HashAlgorithm, CoreError> pss_hash(const der::Oid& oid) {
    for (const auto& [known, hash] : kPssHashes)
        if (known == oid) return hash;
    return base::Err(CoreError::unsupported_algorithm("RSASSA-PSS hash not supported: " + oid.to_string()));
}

// Digests other than SHA-384 and SHA-512 fall to SHA-256, so the answer has meaning only for
// algorithms that hash with one of the three.
HashAlgorithm hash_of(AlgorithmId id) {
    switch (openssl::digest_of(id)) {
        case openssl::Digest::Sha384: return HashAlgorithm::Sha384;
        case openssl::Digest::Sha512: return HashAlgorithm::Sha512;
        default: return HashAlgorithm::Sha256;
    }
}

// The raw key of an ML-DSA or SLH-DSA algorithm: given as is, or inside a SubjectPublicKeyInfo
// under the algorithm's identifier.
base::Result<base::ByteView, CoreError> raw_public_key(AlgorithmId id, base::ByteView key, std::size_t size) {
    // The size test comes first because a raw key may happen to begin with 0x30. A wrong-sized key
    // that does not look like a SEQUENCE is passed through, so that checked_raw_key reports its
    // length. The result is a view, so the caller's buffer must outlive it.
    if (key.size() == size || key.empty() || key[0] != 0x30) return key;
    auto spki = read_spki(key);
    if (!spki) return key;  // not an SPKI: the size check reports it
    // ML-DSA-65 key bytes under the ML-DSA-87 identifier would pass the later length check; this
    // comparison is what refuses them.
    if (spki->algorithm != public_key_oid(id))
        return base::Err(CoreError::invalid_key("public key is not a " + std::string(display_name(id)) + " key"));
    return spki->key_bits;
}

// The raw key of an ML-DSA or SLH-DSA algorithm, after the size checks of key and signature.
base::Result<base::ByteView, CoreError> checked_raw_key(AlgorithmId id, base::ByteView key, std::size_t key_size,
                                                        base::ByteView signature, std::size_t signature_size) {
    const std::string name(display_name(id));
    key = DRELM_TRY(raw_public_key(id, key, key_size));
    // The length is judged after unwrapping, and the key before the signature: when both are
    // wrong, the key error is the one returned.
    if (key.size() != key_size) return base::Err(CoreError::invalid_key("Invalid " + name + " public key length"));
    if (signature.size() != signature_size)
        return base::Err(CoreError::invalid_signature("Invalid " + name + " signature length"));
    return key;
}

base::Result<bool, CoreError> verify_ml_dsa(AlgorithmId id, base::ByteView key, base::ByteView message,
                                            base::ByteView signature) {
    const auto set = ml_dsa_set(id);
    key = DRELM_TRY(checked_raw_key(id, key, mldsa::public_key_size(set), signature, mldsa::signature_size(set)));
    // Tested apart from verification so that a malformed encoding comes back as an error, while a
    // well-formed signature that does not match gives false.
    if (!mldsa::signature_decodes(set, signature))
        return base::Err(CoreError::invalid_signature("Invalid " + std::string(display_name(id)) + " signature encoding"));
    return mldsa::verify(set, key, message, signature);
}

// There is no decoding step as for ML-DSA: an SLH-DSA signature is a fixed-length run of
// hash-sized values, so its length is the whole format check.
base::Result<bool, CoreError> verify_slh_dsa(AlgorithmId id, base::ByteView key, base::ByteView message,
                                             base::ByteView signature) {
    const auto set = slh_dsa_set(id);
    key = DRELM_TRY(checked_raw_key(id, key, slhdsa::public_key_size(set), signature, slhdsa::signature_size(set)));
    return slhdsa::verify(set, key, message, signature);
}

base::Result<openssl::PkeyPtr, CoreError> classical_public_key(AlgorithmId id, base::ByteView key) {
    auto pkey = DRELM_TRY(openssl::load_public_key(key));
    // Whatever is neither Ed25519 nor ECDSA is held to be RSA, so the other families must be
    // dispatched before this is called. For ECDSA the curve is not compared: a P-384 key passes
    // under EcdsaP256.
    const bool kind_ok = id == AlgorithmId::Ed25519 ? EVP_PKEY_is_a(pkey.get(), "ED25519")
                         : is_ecdsa(id)            ? EVP_PKEY_is_a(pkey.get(), "EC")
                                                   : EVP_PKEY_is_a(pkey.get(), "RSA") || EVP_PKEY_is_a(pkey.get(), "RSA-PSS");
    if (!kind_ok)
        return base::Err(CoreError::invalid_key("public key is not a " + std::string(display_name(id)) + " key"));
    return pkey;
}

}  // namespace

bool verify_rsa_pkcs1_v15(base::ByteView spki, HashAlgorithm hash, base::ByteView message, base::ByteView signature) {
    return verify_rsa(spki, hash, openssl::Padding::Pkcs1, message, signature);
}

bool verify_rsa_pss(base::ByteView spki, HashAlgorithm hash, base::ByteView message, base::ByteView signature) {
    // For SHA-384 this passes {Sha384, Sha384, 48}.
    return verify_rsa_pss(spki, PssParameters{hash, hash, digest_size(hash)}, message, signature);
}

bool verify_rsa_pss(base::ByteView spki, const PssParameters& parameters, base::ByteView message,
                    base::ByteView signature) {
    auto key = usable_rsa_key(spki);
    // OpenSSL takes the salt length as an int in which negative values select special modes.
    // Without this bound 4294967294 would become -2, which asks OpenSSL to detect the length
    // instead of enforcing it.
    if (!key || parameters.salt_length > static_cast<std::uint64_t>(INT_MAX)) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Set by EVP_DigestVerifyInit and owned by ctx, so it is not freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    // The padding must be set before the MGF1 hash and the salt length, which OpenSSL accepts only
    // once PSS is selected. EVP_DigestVerify returns 0 for a mismatch and may return a negative
    // value for other failures, hence the comparison with 1.
    const bool ok =
        ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, evp_md(parameters.hash), nullptr, key.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, evp_md(parameters.mgf1_hash)) > 0 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(parameters.salt_length)) > 0 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    openssl::last_error("");
    return ok;
}

base::Result<PssParameters, CoreError> decode_rsa_pss_params(base::ByteView parameters) {
    auto fields = read_pss_fields(parameters);
    if (!fields)
        return base::Err(CoreError::invalid_signature("Invalid RSASSA-PSS parameters: " +
                                                      fields.error().located(" at DER byte ")));
    if (fields->trailer != 1)
        return base::Err(CoreError::invalid_signature("Invalid RSASSA-PSS parameters: trailerField " +
                                                      std::to_string(fields->trailer) + " is not 1"));
    // Checked before the hashes are mapped: for another mask function mask_hash still holds its
    // SHA-1 default, and the error would blame that hash instead of the function.
    if (fields->mask != kMgf1)
        return base::Err(CoreError::unsupported_algorithm("RSASSA-PSS mask generation function not supported: " +
                                                          fields->mask.to_string()));
    PssParameters out;
    out.hash = DRELM_TRY(pss_hash(fields->hash));
    out.mgf1_hash = DRELM_TRY(pss_hash(fields->mask_hash));
    out.salt_length = fields->salt_length;
    return out;
}

base::Result<bool, CoreError> verify_ecdsa(EcCurve curve, base::ByteView point, HashAlgorithm hash,
                                           base::ByteView message, base::ByteView signature) {
    auto key = ec_key_from_point(curve, point);
    // The same error covers an empty point and a refused prefix, since ec_key_from_point returns
    // null for those too.
    if (!key) return base::Err(CoreError::invalid_key("EC point is not on the curve"));
    if (!is_der_ecdsa_signature(signature))
        return base::Err(CoreError::invalid_signature("not a DER Ecdsa-Sig-Value"));
    return openssl::verify(key.get(), digest_of(hash), openssl::Padding::KeyDefault, message, signature);
}

bool verify_ed25519(base::ByteView key, base::ByteView message, base::ByteView signature) {
    if (key.size() != 32) return false;
    openssl::PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) {
        openssl::last_error("");
        return false;
    }
    // Ed25519 does its own hashing over the whole message, so no digest is named.
    return openssl::verify(pkey.get(), openssl::Digest::None, openssl::Padding::KeyDefault, message, signature);
}

base::Result<bool, CoreError> verify_composite_signature(AlgorithmId algorithm, base::ByteView public_key,
                                                         base::ByteView message, base::ByteView signature) {
    if (!is_composite(algorithm))
        return base::Err(CoreError::unsupported_algorithm(std::string(display_name(algorithm)) + " is not a composite"));
    // The signature is split before the key is looked at, so if both are malformed the signature's
    // error is returned.
    auto parts = DRELM_TRY(parse_der_sequence(signature));
    auto outer = DRELM_TRY(read_der_element(public_key));
    const base::ByteView body = outer.contents;

    const auto set = ml_dsa_set(algorithm);
    const std::size_t ml_key_size = mldsa::public_key_size(set);
    // Makes the two slices below valid. For ML-DSA-44 the first 1312 bytes are its key and the
    // rest is the ECDSA part; a body of exactly 1312 leaves an empty rest, which the next read
    // reports as too short.
    if (body.size() < ml_key_size)
        return base::Err(CoreError::invalid_certificate("Composite public key too short: " + std::to_string(body.size()) +
                                                        " < " + std::to_string(ml_key_size)));
    const base::ByteView ml_key = body.first(ml_key_size);
    auto ec_spki = DRELM_TRY(read_der_element_short_length(body.subspan(ml_key_size)));
    // Steps over the AlgorithmIdentifier to reach the BIT STRING behind it; the curve used below
    // comes from `algorithm`.
    auto ec_algorithm = DRELM_TRY(read_der_element_short_length(ec_spki.contents));
    auto point = DRELM_TRY(parse_der_bit_string(ec_algorithm.rest));

    if (parts.ml_dsa.size() != mldsa::signature_size(set))
        return base::Err(CoreError::invalid_signature("Invalid ML-DSA signature length: " +
                                                      std::to_string(parts.ml_dsa.size())));
    if (!mldsa::signature_decodes(set, parts.ml_dsa))
        return base::Err(CoreError::invalid_signature("Invalid ML-DSA signature encoding"));
    const bool ml_ok = mldsa::verify(set, ml_key, message, parts.ml_dsa);

    // The ECDSA half is checked even when the ML-DSA half has failed.
    const EcCurve curve = curve_of(algorithm);
    // Two names are enough: curve_of gives P521 for plain EcdsaP521 alone.
    const std::string curve_name = curve == EcCurve::P256 ? "P-256" : "P-384";
    auto ec_ok = verify_ecdsa(curve, point.contents, hash_of_curve(curve), message, parts.ecdsa);
    // An error here outranks a failed ML-DSA half: a point off the curve gives InvalidCertificate,
    // not false, even when ml_ok is already false.
    if (!ec_ok) {
        if (ec_ok.error().kind() == CoreError::Kind::InvalidKey)
            return base::Err(CoreError::invalid_certificate("Invalid " + curve_name + " public key: signature error"));
        return base::Err(CoreError::invalid_signature("Invalid " + curve_name + " signature: signature error"));
    }
    return ml_ok && *ec_ok;
}

base::Result<bool, CoreError> verify_signature(AlgorithmId algorithm, base::ByteView public_key,
                                               base::ByteView message, base::ByteView signature) {
    if (is_ml_dsa(algorithm)) return verify_ml_dsa(algorithm, public_key, message, signature);
    if (is_slh_dsa(algorithm)) return verify_slh_dsa(algorithm, public_key, message, signature);
    if (is_composite(algorithm)) {
        // The full SubjectPublicKeyInfo and the bare key bits can both begin with 0x30, so the
        // identifier decides. Anything not under this composite's identifier is taken as the bits
        // themselves.
        base::ByteView bits = public_key;
        if (auto spki = read_spki(public_key); spki && spki->algorithm == public_key_oid(algorithm))
            bits = spki->key_bits;
        return verify_composite_signature(algorithm, bits, message, signature);
    }
    if (algorithm == AlgorithmId::Ed25519 && public_key.size() == 32)
        return verify_ed25519(public_key, message, signature);
    // A SubjectPublicKeyInfo begins with 0x30 and the accepted points with 02, 03 or 04, so the
    // first byte tells them apart.
    if (is_ecdsa(algorithm) && !public_key.empty() && public_key[0] != 0x30) {
        auto ok = verify_ecdsa(curve_of(algorithm), public_key, hash_of(algorithm), message, signature);
        // verify_ecdsa reports a malformed signature as an error; here it becomes false so that a
        // raw point and a wrapped key give the same answer. A bad point stays an error.
        if (!ok && ok.error().kind() == CoreError::Kind::InvalidSignature) return false;
        return ok;
    }
    auto key = DRELM_TRY(classical_public_key(algorithm, public_key));
    if (is_rsa(algorithm)) {
        const int bits = EVP_PKEY_get_bits(key.get());
        // A readable RSA key of the wrong size is a failed verification, not an error, unlike a
        // key that cannot be loaded.
        if (bits < kMinRsaBits || bits > kMaxRsaBits) return false;
    }
    const openssl::Padding padding = is_rsa_pss(algorithm) ? openssl::Padding::Pss
                                     : is_rsa(algorithm)   ? openssl::Padding::Pkcs1
                                                           : openssl::Padding::KeyDefault;
    // The digest follows the algorithm and not the key, so a P-384 key under EcdsaP256 is checked
    // with SHA-256.
    return openssl::verify(key.get(), openssl::digest_of(algorithm), padding, message, signature);
}

}  // namespace drelm::core::algo
