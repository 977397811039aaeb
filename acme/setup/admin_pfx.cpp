/*
 * Builds a password-protected PKCS#12 container from the inside out. The certificates and the
 * private key are each encrypted under keys derived from the password. The results are nested into
 * one authenticated block, an HMAC is computed over that block, and block and MAC are wrapped in
 * the outer structure. Each layer needs the finished bytes of the one below, so build() runs
 * strictly in that order. Salts and the iteration count are written beside the data they protect,
 * because a reader must repeat the same derivation.
 */
#include "acme/setup/admin_pfx.hpp"

#include <mutex>
#include <optional>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>

#include "acme/setup/pkcs12_library.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "core/der/writer.hpp"

namespace drelm::acme::setup {
namespace {

namespace der = core::der;

constexpr std::string_view kData = "1.2.840.113549.1.7.1";
constexpr std::string_view kEncryptedData = "1.2.840.113549.1.7.6";
constexpr std::string_view kPbeRc2_40 = "1.2.840.113549.1.12.1.6";
constexpr std::string_view kPbe3Des = "1.2.840.113549.1.12.1.3";
constexpr std::string_view kKeyBag = "1.2.840.113549.1.12.10.1.2";
constexpr std::string_view kCertBag = "1.2.840.113549.1.12.10.1.3";
constexpr std::string_view kX509Certificate = "1.2.840.113549.1.9.22.1";
constexpr std::string_view kFriendlyName = "1.2.840.113549.1.9.20";
constexpr std::string_view kLocalKeyId = "1.2.840.113549.1.9.21";
constexpr std::string_view kSha1 = "1.3.14.3.2.26";

// RFC 7292 appendix B purposes.
constexpr int kKeyMaterial = 1;
constexpr int kIvMaterial = 2;
constexpr int kMacMaterial = 3;
constexpr std::size_t kSaltLength = 8;

// Carries no detail: whichever step fails, build_admin_pfx turns it into the same internal error.
struct Failed {};
template <typename T>
using Built = base::Result<T, Failed>;

// 40-bit RC2 lives in OpenSSL's legacy provider, which only the PKCS#12 library context holds.
const EVP_CIPHER* rc2_40_cbc() {
    // The static runs its initializer once, even with concurrent callers, and the result is kept
    // for the life of the process. A null result is kept too, and pbe_encrypt turns it into
    // Failed.
    static const EVP_CIPHER* cipher = [] {
        OSSL_LIB_CTX* context = pkcs12_library_context();
        return context == nullptr ? nullptr : EVP_CIPHER_fetch(context, "RC2-40-CBC", nullptr);
    }();
    return cipher;
}

// Key material for one purpose, derived straight into wiping storage.
Built<base::SecretBytes> derive(std::string_view password, base::ByteView salt, int purpose, std::size_t length) {
    // The purpose number makes one password and salt yield unrelated bytes for key, IV and MAC.
    // OpenSSL takes the salt through a non-const pointer, hence the const_cast.
    base::SecretBytes out(length);
    if (PKCS12_key_gen_utf8(password.data(), static_cast<int>(password.size()), const_cast<unsigned char*>(salt.data()),
                            static_cast<int>(salt.size()), purpose, kAdminPfxIterations, static_cast<int>(length),
                            out.data(), EVP_sha1()) != 1)
        return base::Err(Failed{});
    return out;
}

// CBC with PKCS#5 padding under a key and IV derived from the password.
Built<base::Bytes> pbe_encrypt(const EVP_CIPHER* cipher, std::string_view password, base::ByteView salt,
                               base::ByteView plain) {
    if (cipher == nullptr) return base::Err(Failed{});
    // The cipher decides the key length: 5 bytes for 40-bit RC2, 24 for triple DES.
    const auto key_length = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher));
    const base::SecretBytes key = DRELM_TRY(derive(password, salt, kKeyMaterial, key_length));
    // CBC needs an IV of one block, and both RC2 and DES work on 8-byte blocks.
    const base::SecretBytes iv = DRELM_TRY(derive(password, salt, kIvMaterial, 8));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Padding adds 1 to 8 bytes, so 16 spare bytes are enough. For 20 bytes of input the buffer
    // holds 36, the update writes 16, the final call writes 8, and the result is cut to 24.
    base::Bytes out(plain.size() + 16);
    int first = 0;
    int last = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &first, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + first, &last) != 1)
        return base::Err(Failed{});
    out.resize(static_cast<std::size_t>(first + last));
    return out;
}

Built<base::Bytes> fresh_salt() {
    auto salt = base::random_bytes(kSaltLength);
    if (!salt) return base::Err(Failed{});
    return std::move(*salt);
}

// The salt must be the one given to pbe_encrypt for the same ciphertext, or the reader derives a
// different key.
void pbe_algorithm(der::Writer& w, std::string_view oid, base::ByteView salt) {
    w.sequence([&] {
        w.oid(oid);
        w.sequence([&] {
            w.octet_string(salt);
            w.integer(kAdminPfxIterations);
        });
    });
}

// friendlyName, then localKeyId, in that order.
void bag_attributes(der::Writer& w, base::ByteView local_key_id) {
    w.set([&] {
        w.sequence([&] {
            w.oid(kFriendlyName);
            w.set([&] { w.bmp_string(kAdminFriendlyName); });
        });
        // The certificate bag and the key bag carry the same id, which is how an importer pairs
        // the private key with its certificate.
        w.sequence([&] {
            w.oid(kLocalKeyId);
            w.set([&] { w.octet_string(local_key_id); });
        });
    });
}

// A null local_key_id leaves the attributes out altogether. The CA certificate is written that way
// because no key in the file belongs to it.
void cert_bag(der::Writer& w, base::ByteView certificate, const base::ByteView* local_key_id) {
    w.sequence([&] {
        w.oid(kCertBag);
        w.explicit_tag(0, [&] {
            w.sequence([&] {
                w.oid(kX509Certificate);
                w.explicit_tag(0, [&] { w.octet_string(certificate); });
            });
        });
        if (local_key_id) bag_attributes(w, *local_key_id);
    });
}

// Consumes the writer. The single write calls are not checked where they are made, so this is
// where an encoding failure becomes Failed.
Built<base::Bytes> finish(der::Writer&& w) {
    auto bytes = std::move(w).finish();
    if (!bytes) return base::Err(Failed{});
    return std::move(*bytes);
}

Built<base::Bytes> build(base::ByteView private_key, base::ByteView certificate_der, base::ByteView ca_certificate_der,
                         std::string_view password) {
    base::Bytes local_key_id(SHA_DIGEST_LENGTH);
    SHA1(certificate_der.data(), certificate_der.size(), local_key_id.data());
    // A view into local_key_id, which therefore has to stay unchanged until both bags are written.
    const base::ByteView key_id = local_key_id;

    der::Writer certs;
    certs.sequence([&] {
        cert_bag(certs, certificate_der, &key_id);
        cert_bag(certs, ca_certificate_der, nullptr);
    });
    const base::Bytes cert_contents = DRELM_TRY(finish(std::move(certs)));
    const base::Bytes cert_salt = DRELM_TRY(fresh_salt());
    const base::Bytes encrypted_certs = DRELM_TRY(pbe_encrypt(rc2_40_cbc(), password, cert_salt, cert_contents));

    const base::Bytes key_salt = DRELM_TRY(fresh_salt());
    // The private key is encrypted exactly as passed in; its structure is not examined here.
    const base::Bytes encrypted_key = DRELM_TRY(pbe_encrypt(EVP_des_ede3_cbc(), password, key_salt, private_key));
    // This SafeContents is not encrypted as a whole. The key inside it already is, and its
    // algorithm, salt and iteration count stand directly before the ciphertext.
    der::Writer keys;
    keys.sequence([&] {
        keys.sequence([&] {
            keys.oid(kKeyBag);
            keys.explicit_tag(0, [&] {
                keys.sequence([&] {
                    pbe_algorithm(keys, kPbe3Des, key_salt);
                    keys.octet_string(encrypted_key);
                });
            });
            bag_attributes(keys, key_id);
        });
    });
    const base::Bytes key_contents = DRELM_TRY(finish(std::move(keys)));

    // The authenticated safe is a sequence of two content infos: the encrypted certificates first,
    // then the key contents as plain data.
    der::Writer safe;
    safe.sequence([&] {
        safe.sequence([&] {
            safe.oid(kEncryptedData);
            safe.explicit_tag(0, [&] {
                safe.sequence([&] {
                    safe.integer(0);
                    safe.sequence([&] {
                        safe.oid(kData);
                        pbe_algorithm(safe, kPbeRc2_40, cert_salt);
                        // Implicit tagging replaces the octet string's own tag, so the ciphertext
                        // sits directly under [0]. The plain content below uses an explicit tag
                        // around a complete octet string instead.
                        safe.implicit(0, encrypted_certs);
                    });
                });
            });
        });
        safe.sequence([&] {
            safe.oid(kData);
            safe.explicit_tag(0, [&] { safe.octet_string(key_contents); });
        });
    });
    const base::Bytes auth_safe = DRELM_TRY(finish(std::move(safe)));

    const base::Bytes mac_salt = DRELM_TRY(fresh_salt());
    const base::SecretBytes mac_key = DRELM_TRY(derive(password, mac_salt, kMacMaterial, SHA_DIGEST_LENGTH));
    base::Bytes mac(SHA_DIGEST_LENGTH);
    unsigned int mac_length = 0;
    // The MAC covers the bytes of auth_safe alone, without the octet string header that is put
    // around them below. Any change to auth_safe after this point would make the MAC wrong.
    if (HMAC(EVP_sha1(), mac_key.data(), static_cast<int>(mac_key.size()), auth_safe.data(), auth_safe.size(),
             mac.data(), &mac_length) == nullptr)
        return base::Err(Failed{});

    der::Writer pfx(auth_safe.size() + 128);
    pfx.sequence([&] {
        pfx.integer(3);
        pfx.sequence([&] {
            pfx.oid(kData);
            pfx.explicit_tag(0, [&] { pfx.octet_string(auth_safe); });
        });
        // The MAC data: digest algorithm and value, then the salt and iteration count from which
        // the reader derives the MAC key again.
        pfx.sequence([&] {
            pfx.sequence([&] {
                pfx.sequence([&] {
                    pfx.oid(kSha1);
                    pfx.null();
                });
                pfx.octet_string(mac);
            });
            pfx.octet_string(mac_salt);
            pfx.integer(kAdminPfxIterations);
        });
    });
    return finish(std::move(pfx));
}

}  // namespace

base::Result<base::Bytes, engine::AcmeError> build_admin_pfx(base::ByteView private_key, base::ByteView certificate_der,
                                                             base::ByteView ca_certificate_der, std::string_view password) {
    auto pfx = build(private_key, certificate_der, ca_certificate_der, password);
    // The caller learns only that the build failed, not which step did.
    if (!pfx) return base::Err(engine::AcmeError::internal("PFX build failed"));
    return std::move(*pfx);
}

}  // namespace drelm::acme::setup
