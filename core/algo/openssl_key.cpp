/*
 * Runs the classical key operations through OpenSSL's EVP calls, with small tables that map an
 * algorithm to its curve, modulus size, digest and padding. Generating and loading return a key
 * owned by PkeyPtr, while signing, verifying and encoding borrow a raw key and leave it with the
 * caller. A loaded private key has to pass check_key_type first; a loaded public key does not, so
 * a caller that depends on its type must check it separately. Failures take their text from
 * OpenSSL's per-thread error queue through last_error, so leftovers from a tolerated failure must
 * be cleared.
 */
#include "core/algo/openssl_key.hpp"

#include <cstring>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace drelm::core::algo::openssl {

namespace {

// Each OpenSSL object has its own free function, so a deleter per type lets the early error
// returns below release whatever was already created.
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Freeing the digest context also frees the EVP_PKEY_CTX that the init calls hand out through
// pctx, so that inner pointer must not be wrapped in a CtxPtr.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p8) const noexcept { PKCS8_PRIV_KEY_INFO_free(p8); }
};
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;

// A null result doubles as the test for "not an EC algorithm" in generate and check_key_type.
// Composites map to the curve of their ECDSA half. The spelling matters because check_key_type
// compares it exactly with the group name OpenSSL reports: P-256 has to be prime256v1 here.
const char* curve_name(AlgorithmId algorithm) {
    switch (algorithm) {
        case AlgorithmId::EcdsaP256:
        case AlgorithmId::MlDsa44EcdsaP256:
        case AlgorithmId::MlDsa65EcdsaP256: return "prime256v1";
        case AlgorithmId::EcdsaP384:
        case AlgorithmId::MlDsa65EcdsaP384:
        case AlgorithmId::MlDsa87EcdsaP384: return "secp384r1";
        case AlgorithmId::EcdsaP521: return "secp521r1";
        default: return nullptr;
    }
}

// Zero means "not RSA"; generate relies on it to skip the modulus setting for Ed25519.
int rsa_bits(AlgorithmId algorithm) {
    switch (algorithm) {
        case AlgorithmId::Rsa2048: return 2048;
        case AlgorithmId::Rsa3072:
        case AlgorithmId::Rsa3072Pss: return 3072;
        case AlgorithmId::Rsa4096:
        case AlgorithmId::Rsa4096Pss: return 4096;
        default: return 0;
    }
}

// Digest::None gives a null EVP_MD, which is what the EVP init calls require for Ed25519, since
// that scheme does its own hashing.
const EVP_MD* md_of(Digest digest) {
    switch (digest) {
        case Digest::Sha256: return EVP_sha256();
        case Digest::Sha384: return EVP_sha384();
        case Digest::Sha512: return EVP_sha512();
        case Digest::None: return nullptr;
    }
    return nullptr;
}

// PSS is tested first because is_rsa covers the PSS algorithms too; the other order would sign
// them with PKCS#1 v1.5.
Padding padding_of(AlgorithmId algorithm) {
    if (is_rsa_pss(algorithm)) return Padding::Pss;
    if (is_rsa(algorithm)) return Padding::Pkcs1;
    return Padding::KeyDefault;
}

// Sets the padding on a signing or verifying context.
bool set_padding(EVP_PKEY_CTX* ctx, Padding padding, Digest digest) {
    switch (padding) {
        // ECDSA and Ed25519 keys have no RSA padding, and trying to set one on their context would
        // fail.
        case Padding::KeyDefault: return true;
        case Padding::Pkcs1: return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
        case Padding::Pss:
            // The padding mode goes first because OpenSSL accepts a PSS salt length only once PSS
            // is selected. With SHA-256 the salt is 32 bytes, and on verification a signature with
            // another salt length is rejected.
            return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                   EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md_of(digest)) > 0 &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
    }
    return false;
}

// Returns an empty string when the key has no group name or the name does not fit the buffer;
// check_key_type reports that as an unnamed curve.
std::string key_group(const EVP_PKEY* key) {
    char name[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1)
        return {};
    return std::string(name, length);
}

}  // namespace

// ERR_get_error removes the oldest entry, so looping until it returns 0 leaves the newest code in
// last and the queue empty. A second call for the same failure would therefore return only the
// fallback.
std::string last_error(std::string_view fallback) {
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(last, text, sizeof text);
    return text;
}

// Composites take the digest of their ECDSA half. Ed25519 and everything else not listed fall to
// None, which md_of turns into a null digest.
Digest digest_of(AlgorithmId algorithm) {
    switch (algorithm) {
        case AlgorithmId::EcdsaP256:
        case AlgorithmId::MlDsa44EcdsaP256:
        case AlgorithmId::MlDsa65EcdsaP256:
        case AlgorithmId::Rsa2048:
        case AlgorithmId::Rsa4096:
        case AlgorithmId::Rsa3072Pss:
        case AlgorithmId::Rsa4096Pss: return Digest::Sha256;
        // RSA-3072 certificates name sha384WithRSAEncryption, so the signature is made over
        // SHA-384 to match.
        case AlgorithmId::Rsa3072:
        case AlgorithmId::EcdsaP384:
        case AlgorithmId::MlDsa65EcdsaP384:
        case AlgorithmId::MlDsa87EcdsaP384: return Digest::Sha384;
        case AlgorithmId::EcdsaP521: return Digest::Sha512;
        default: return Digest::None;
    }
}

base::Result<PkeyPtr, CoreError> generate(AlgorithmId algorithm) {
    const char* type = nullptr;
    // The curve test accepts composites as well, so for those this makes only the ECDSA key.
    if (curve_name(algorithm) != nullptr) type = "EC";
    else if (algorithm == AlgorithmId::Ed25519) type = "ED25519";
    else if (is_rsa_pss(algorithm)) type = "RSA-PSS";
    else if (is_rsa(algorithm)) type = "RSA";
    else return base::Err(CoreError::unsupported_algorithm(std::string(display_name(algorithm))));

    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0)
        return base::Err(CoreError::key_generation(last_error("cannot set up key generation")));
    if (const char* curve = curve_name(algorithm)) {
        if (EVP_PKEY_CTX_set_group_name(ctx.get(), curve) <= 0)
            return base::Err(CoreError::key_generation(last_error("cannot select the curve")));
    } else if (int bits = rsa_bits(algorithm)) {
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0)
            return base::Err(CoreError::key_generation(last_error("cannot set the modulus size")));
    }
    // Starting from null makes EVP_PKEY_generate allocate the key; ownership passes to PkeyPtr on
    // return.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) <= 0)
        return base::Err(CoreError::key_generation(last_error("key generation failed")));
    return PkeyPtr(key);
}

base::Result<void, CoreError> check_key_type(AlgorithmId algorithm, const EVP_PKEY* key) {
    auto wrong = [&](std::string_view found) {
        return base::Err(CoreError::invalid_key("expected a " + std::string(display_name(algorithm)) +
                                                " key, found " + std::string(found)));
    };
    if (const char* curve = curve_name(algorithm)) {
        if (!EVP_PKEY_is_a(key, "EC")) return wrong(EVP_PKEY_get0_type_name(key));
        std::string group = key_group(key);
        // An exact name match also refuses a key whose curve is given without a name.
        if (group != curve) return wrong("an EC key on " + (group.empty() ? std::string("an unnamed curve") : group));
        return {};
    }
    if (algorithm == AlgorithmId::Ed25519) {
        if (!EVP_PKEY_is_a(key, "ED25519")) return wrong(EVP_PKEY_get0_type_name(key));
        return {};
    }
    if (is_rsa(algorithm)) {
        // A PSS-only key cannot make PKCS#1 v1.5 signatures; a general RSA key can make both.
        bool type_ok = EVP_PKEY_is_a(key, "RSA") || (is_rsa_pss(algorithm) && EVP_PKEY_is_a(key, "RSA-PSS"));
        if (!type_ok) return wrong(EVP_PKEY_get0_type_name(key));
        // Sizes are counted in whole bytes. RSA-2048 loads any modulus: older configurations
        // load every RSA key under that name.
        int bits = (EVP_PKEY_get_bits(key) + 7) / 8 * 8;
        int want = rsa_bits(algorithm);
        // Rounding up keeps keys whose modulus falls a few bits short: 3071 bits count as (3071 +
        // 7) / 8 * 8 = 3072. The 3072 algorithms accept 3072 up to but not including 4096, and the
        // 4096 ones accept anything from 4096 up.
        bool size_ok = algorithm == AlgorithmId::Rsa2048 || (want == 3072 ? bits >= 3072 && bits < 4096 : bits >= 4096);
        if (!size_ok) return wrong("an RSA key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits");
        return {};
    }
    return base::Err(CoreError::unsupported_algorithm(std::string(display_name(algorithm))));
}

base::Result<PkeyPtr, CoreError> load_private_key(AlgorithmId algorithm, base::ByteView pkcs8) {
    if (pkcs8.empty()) return base::Err(CoreError::decoding("empty private key"));
    // The d2i functions take a long, which is 32 bits on some platforms, so a larger size could
    // not be passed on intact.
    if (pkcs8.size() > static_cast<std::size_t>(INT32_MAX)) return base::Err(CoreError::decoding("private key too large"));
    const auto length = static_cast<long>(pkcs8.size());
    {
        // An EncryptedPrivateKeyInfo is refused by name, so the operator learns why.
        const unsigned char* p = pkcs8.data();
        // X509_SIG has the same shape as EncryptedPrivateKeyInfo, an algorithm identifier followed
        // by an octet string. A plain PrivateKeyInfo starts with a version integer and fails to
        // parse here.
        X509_SIG* encrypted = d2i_X509_SIG(nullptr, &p, length);
        if (encrypted != nullptr) {
            X509_SIG_free(encrypted);
            return base::Err(CoreError::decoding("encrypted private keys are not supported"));
        }
        // That failure is the normal case, and its queued errors must not turn up in a later
        // last_error message.
        ERR_clear_error();
    }
    const unsigned char* p = pkcs8.data();
    P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
    if (!info) return base::Err(CoreError::decoding("PKCS#8: " + last_error("not a PrivateKeyInfo")));
    // On success d2i moves p just past the structure it read, so any other position than the end
    // means trailing bytes.
    if (p != pkcs8.data() + pkcs8.size())
        return base::Err(CoreError::decoding("PKCS#8: bytes after the PrivateKeyInfo"));
    PkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) return base::Err(CoreError::decoding("PKCS#8: " + last_error("unreadable private key")));
    DRELM_TRY_VOID(check_key_type(algorithm, key.get()));
    return key;
}

base::Result<PkeyPtr, CoreError> load_public_key(base::ByteView spki) {
    // Empty and oversized input share one message; the upper limit keeps the cast to long exact.
    if (spki.empty() || spki.size() > static_cast<std::size_t>(INT32_MAX))
        return base::Err(CoreError::decoding("SPKI decode: empty or oversized input"));
    const unsigned char* p = spki.data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    if (!key) return base::Err(CoreError::decoding("SPKI decode: " + last_error("not a SubjectPublicKeyInfo")));
    if (p != spki.data() + spki.size())
        return base::Err(CoreError::decoding("SPKI decode: bytes after the SubjectPublicKeyInfo"));
    return key;
}

base::Result<base::SecretBytes, CoreError> private_key_der(const EVP_PKEY* key) {
    P8Ptr info(EVP_PKEY2PKCS8(key));
    if (!info) return base::Err(CoreError::encoding("PKCS#8: " + last_error("cannot export the private key")));
    // A null output pointer asks only for the encoded length, so the buffer can be allocated at
    // its exact size.
    int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) return base::Err(CoreError::encoding("PKCS#8: " + last_error("cannot encode")));
    base::SecretBytes out(static_cast<std::size_t>(length));
    // i2d advances the pointer it is given, so it gets a copy and out keeps its own start.
    unsigned char* p = out.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != length)
        return base::Err(CoreError::encoding("PKCS#8: " + last_error("cannot encode")));
    return out;
}

base::Result<base::Bytes, CoreError> public_key_der(const EVP_PKEY* key) {
    // Same two passes as private_key_der, but into ordinary Bytes since nothing here is secret.
    int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0) return base::Err(CoreError::encoding("SPKI: " + last_error("cannot encode")));
    base::Bytes out(static_cast<std::size_t>(length));
    unsigned char* p = out.data();
    if (i2d_PUBKEY(key, &p) != length) return base::Err(CoreError::encoding("SPKI: " + last_error("cannot encode")));
    return out;
}

base::Result<base::Bytes, CoreError> sign(AlgorithmId algorithm, EVP_PKEY* key, base::ByteView message) {
    const Digest digest = digest_of(algorithm);
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // The key is attached to the digest context, and pctx is valid for set_padding only after the
    // init succeeds; the order of the || operands guarantees that.
    if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md_of(digest), nullptr, key) != 1 ||
        !set_padding(pctx, padding_of(algorithm), digest))
        return base::Err(CoreError::signing(last_error("cannot set up signing")));
    std::size_t length = 0;
    // This first call only reports the largest possible signature size. The one-shot
    // EVP_DigestSign is used because Ed25519 does not support feeding the message in pieces.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
        return base::Err(CoreError::signing(last_error("signing failed")));
    base::Bytes signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        return base::Err(CoreError::signing(last_error("signing failed")));
    // The second call stored the real size in length. A P-256 signature, for example, may need up
    // to 72 bytes in DER but often comes out at 70 or 71.
    signature.resize(length);  // ECDSA signatures vary in length
    return signature;
}

bool verify(EVP_PKEY* key, Digest digest, Padding padding, base::ByteView message, base::ByteView signature) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // Only a result of exactly 1 counts as verified; 0 and negative error codes both become false,
    // as does a failed setup.
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md_of(digest), nullptr, key) == 1 &&
              set_padding(pctx, padding, digest) &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    // A rejected signature can leave errors queued, which would otherwise be reported by the next
    // unrelated last_error.
    ERR_clear_error();
    return ok;
}

}  // namespace drelm::core::algo::openssl
