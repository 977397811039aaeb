/*
 * Decodes the message, insists on a SignerInfo with signed attributes, lets CMS_verify check the
 * signatures and then compares the first signer's public key with the key from the request. The
 * order matters: the signers can be read only after CMS_verify has matched each SignerInfo to a
 * certificate. The OpenSSL objects obtained here are released by the small deleters on each return
 * path.
 */
#include "core/cms/scep_signer_check.hpp"

#include <memory>
#include <string>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/cms/openssl_reason.hpp"

namespace drelm::core::cms {
namespace {

struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// Frees the stack alone: the certificates in it belong to the CMS_ContentInfo, so sk_X509_pop_free
// here would release them twice.
struct SignersFree {
    void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); }
};


}  // namespace

base::Result<void, ScepError> verify_pki_message_signer(base::ByteView body, base::ByteView request_spki_der) {
    // Errors left on this thread's queue by earlier OpenSSL calls would otherwise turn up in the
    // reason texts below.
    ERR_clear_error();
    const unsigned char* p = body.data();
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(body.size())));
    if (!cms) return base::Err(ScepError::invalid_cms("CMS decoding failed: " + openssl_reason()));

    STACK_OF(CMS_SignerInfo)* signer_infos = CMS_get0_SignerInfos(cms.get());
    if (signer_infos == nullptr || sk_CMS_SignerInfo_num(signer_infos) == 0)
        return base::Err(ScepError::invalid_cms("no SignerInfo in request"));
    // Without signed attributes the signature covers the content directly, and CMS_verify would
    // accept that form, so it is refused beforehand.
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(signer_infos, 0);
    if (CMS_signed_get_attr_count(first) <= 0)
        return base::Err(ScepError::invalid_cms("no signed attributes in SignerInfo"));

    // Every SignerInfo's signature and content digest, each with its certificate from the
    // message; the certificates' own chains are not examined.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1)
        return base::Err(ScepError::crypto("signature check failed: " + openssl_reason()));

    std::unique_ptr<STACK_OF(X509), SignersFree> signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0 || sk_X509_value(signers.get(), 0) == nullptr)
        return base::Err(ScepError::crypto("signature check failed: no signer certificate"));
    // Borrowed from the certificate, hence no unique_ptr; it stays valid as long as cms does.
    EVP_PKEY* signer_key = X509_get0_pubkey(sk_X509_value(signers.get(), 0));

    const unsigned char* q = request_spki_der.data();
    std::unique_ptr<EVP_PKEY, PkeyFree> request_key(d2i_PUBKEY(nullptr, &q, static_cast<long>(request_spki_der.size())));
    // EVP_PKEY_eq gives 0 for different keys and negative values for different types or
    // unsupported comparisons, so anything but 1 is a mismatch.
    if (!request_key || signer_key == nullptr || EVP_PKEY_eq(signer_key, request_key.get()) != 1) {
        ERR_clear_error();
        return base::Err(ScepError::crypto("signer key is not the request's key"));
    }
    return {};
}

}  // namespace drelm::core::cms
