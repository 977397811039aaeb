/*
 * Implements the requester's side of SCEP on OpenSSL's CMS calls: reading GetCACert answers,
 * building signed and enveloped requests, and opening the CertRep that comes back. The CA's answer
 * is sorted into a CA certificate, the others and an encryption recipient; the builders envelope a
 * payload to that recipient and sign it with the requester's self-signed identity. Each built
 * message hands back its transaction ID and sender nonce, which the caller needs again as the
 * expectation when reading the reply. The reply's signature is checked before its attributes are
 * used, and its envelope is decrypted last. Error texts draw on OpenSSL's per-thread error queue,
 * so entry points clear it to keep stale reasons out.
 */
#include "core/cms/scep_client.hpp"

#include <algorithm>
#include <cctype>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "core/cms/openssl_reason.hpp"
#include "core/der/reader.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cms {
namespace {

// The free function is a template argument, so the deleter holds no state and each pointer alias
// stays the size of a raw pointer. It takes only functions returning void.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
// BIO_free returns int and so does not fit Deleter's function parameter; hence a deleter of its
// own.
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
// Frees the certificates along with the stack, so whatever is pushed must belong to the stack:
// push a duplicate, or release the pointer after the push.
struct CertStackFree {
    void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;

constexpr std::size_t kNonceLength = 16;
// Random bytes behind a new transaction ID, counted before hex encoding: 16 bytes become 32
// characters of text.
constexpr std::size_t kTransactionIdBytes = 16;


// The BIO reads the caller's memory without copying it, so the bytes must outlive the BIO.
BioPtr memory_bio(base::ByteView bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Copies what the memory BIO holds, since the pointer OpenSSL gives belongs to the BIO and dies
// with it. An empty BIO gives empty bytes.
base::Bytes bio_bytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) return {};
    return base::Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
}

// d2i of a whole input: bytes after the value are a fault.
template <typename T, T* (*D2i)(T**, const unsigned char**, long)>
T* decode_whole(base::ByteView der) {
    // The size limit comes before the cast to long that d2i needs.
    if (der.empty() || der.size() > static_cast<std::size_t>(der::max_length)) return nullptr;
    const unsigned char* p = der.data();
    T* value = D2i(nullptr, &p, static_cast<long>(der.size()));
    if (value != nullptr && p != der.data() + der.size()) {
        // Trailing bytes: not the value alone.
        return nullptr;
    }
    return value;
}

// d2i moves p past the value it read, so p short of the end means trailing bytes, and the
// certificate is refused. For example, a 900-byte certificate followed by one newline leaves p at
// 900 of 901 and gives null.
X509Ptr decode_x509(base::ByteView der) {
    const unsigned char* p = der.data();
    if (der.empty()) return nullptr;
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (x && p != der.data() + der.size()) return nullptr;
    return x;
}

// Accepts any CMS content type, so callers check the type themselves before using signed or
// enveloped calls on the result.
CmsPtr decode_cms(base::ByteView der) {
    if (der.empty() || der.size() > der::max_length) return nullptr;
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (cms && p != der.data() + der.size()) return nullptr;
    return cms;
}

// With a null output pointer, i2d allocates the buffer itself; it is copied and then released with
// OPENSSL_free. Failure shows as empty bytes, which callers that can fail here must test for.
template <typename T, int (*I2d)(const T*, unsigned char**)>
base::Bytes encode(const T* value) {
    unsigned char* out = nullptr;
    const int length = I2d(value, &out);
    if (length <= 0 || out == nullptr) return {};
    base::Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

// Replies are opened in a library context that also holds the legacy provider: SCEP servers
// (micromdm's among them) encrypt their replies with single DES whatever the request used. Only
// the reply's envelope is read so; its authenticity rests on the RA's signature, checked before,
// and the requests this side builds never use single DES.
OSSL_LIB_CTX* reply_library_context() {
    // Built once, on first use, and kept for the life of the process. Function-local static
    // initialisation makes concurrent first calls wait for one another.
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c != nullptr) {
            (void)OSSL_PROVIDER_load(c, "default");
            (void)OSSL_PROVIDER_load(c, "legacy");
        }
        // A provider that does not load is tolerated here; its queued errors are dropped so that
        // they do not surface as the reason for some later failure. A cipher that is missing then
        // shows up at decryption.
        ERR_clear_error();
        return c;
    }();
    return context;
}

// The object is created in the reply context first and d2i fills it in place, because a plain d2i
// with a null target would use the default context, without the legacy ciphers.
CmsPtr decode_reply_envelope(base::ByteView der) {
    if (der.empty() || der.size() > der::max_length) return nullptr;
    CMS_ContentInfo* made = CMS_ContentInfo_new_ex(reply_library_context(), nullptr);
    if (made == nullptr) return nullptr;
    const unsigned char* p = der.data();
    if (d2i_CMS_ContentInfo(&made, &p, static_cast<long>(der.size())) == nullptr) return nullptr;  // freed on failure
    // Ownership is taken only now: a failing d2i has already freed the object, and an earlier
    // unique_ptr would free it a second time.
    CmsPtr cms(made);
    if (p != der.data() + der.size()) return nullptr;
    return cms;
}

base::Bytes x509_der(const X509* x) { return encode<X509, i2d_X509>(x); }

// The flag 1 makes OBJ_txt2obj accept only the dotted number form, never a name from OpenSSL's
// table.
ObjPtr object(const der::Oid& oid) { return ObjPtr(OBJ_txt2obj(oid.to_string().c_str(), 1)); }

// Prints the name in RFC 2253 form, which runs from the last RDN to the first: C=US followed by
// CN=Test CA gives "CN=Test CA,C=US". Any failure gives an empty string.
std::string one_line(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
    const base::Bytes bytes = bio_bytes(bio.get());
    return std::string(bytes.begin(), bytes.end());
}

bool is_ca(X509* x) { return (X509_get_extension_flags(x) & EXFLAG_CA) != 0; }

// OpenSSL reports UINT32_MAX when the certificate has no keyUsage extension, which means the usage
// is unrestricted and counts as allowed.
bool allows_key_encipherment(X509* x) {
    const std::uint32_t usage = X509_get_key_usage(x);
    return usage == UINT32_MAX || (usage & KU_KEY_ENCIPHERMENT) != 0;
}

// The bundle's roles, decided on parsed certificates.
base::Result<ScepCaCertificates, std::string> assign_roles(std::vector<X509Ptr> certificates) {
    if (certificates.empty()) return base::Err(std::string("GetCACert bundle holds no certificate"));
    // A lone certificate takes the CA role whatever its extensions say; the search below is only
    // for telling several apart.
    std::size_t ca_index = 0;
    if (certificates.size() > 1) {
        std::optional<std::size_t> found;
        // The CA is the first certificate that is marked as a CA and is the issuer of every other
        // one in the bundle. With a root, an intermediate under it and an RA under the
        // intermediate, no certificate issued both others, so the bundle is refused.
        for (std::size_t i = 0; i < certificates.size() && !found; ++i) {
            if (!is_ca(certificates[i].get())) continue;
            bool issued_all = true;
            for (std::size_t j = 0; j < certificates.size() && issued_all; ++j) {
                if (j != i && X509_check_issued(certificates[i].get(), certificates[j].get()) != X509_V_OK)
                    issued_all = false;
            }
            if (issued_all) found = i;
        }
        if (!found) return base::Err(std::string("GetCACert bundle holds no CA certificate that issued the others"));
        ca_index = *found;
    }
    ScepCaCertificates out;
    out.ca = x509_der(certificates[ca_index].get());
    out.ca_subject = one_line(X509_get_subject_name(certificates[ca_index].get()));
    std::optional<std::size_t> encryption;
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        if (i == ca_index) continue;
        out.others.push_back(x509_der(certificates[i].get()));
        // The index counts within out.others, not within certificates, because the CA is left out
        // there. For a bundle of CA, signing RA, encryption RA, the third certificate is
        // others[1]. The first match wins.
        if (!encryption && allows_key_encipherment(certificates[i].get())) encryption = out.others.size() - 1;
    }
    // When no other certificate allows key encipherment, the first of them is still preferred to
    // the CA; the CA itself is the recipient only when it stands alone.
    if (!encryption && !out.others.empty()) encryption = 0;
    out.encryption = encryption ? out.others[*encryption] : out.ca;
    return out;
}

// ---- signed attributes through OpenSSL ----

// One decoded attribute: SEQUENCE { OID, SET OF values }, read leniently (members in any order).
std::optional<CmsAttribute> decode_attribute(base::ByteView der) {
    der::Reader top(der);
    auto seq = top.read_sequence();
    if (!seq) return std::nullopt;
    auto type = seq->read_oid();
    if (!type) return std::nullopt;
    auto values = seq->read_set_of(der::tag::set, der::SetOrder::Sort);
    if (!values) return std::nullopt;
    CmsAttribute attribute{*type, {}};
    for (const der::Element& v : *values) {
        const base::ByteView contents = v.contents();
        // The contents are copied because the view points into the input, which in
        // signed_attributes is a local buffer gone after each round.
        attribute.values.push_back({v.tag, base::Bytes(contents.begin(), contents.end())});
    }
    return attribute;
}

// Each attribute is encoded again by OpenSSL and parsed with the project's own reader, so lookups
// work on one attribute type. One that does not decode is left out and later looks the same as a
// missing one. A SignerInfo without signed attributes has a count of -1 and gives an empty list.
AttributeList signed_attributes(CMS_SignerInfo* si) {
    AttributeList out;
    const int count = CMS_signed_get_attr_count(si);
    for (int i = 0; i < count; ++i) {
        const base::Bytes der = encode<X509_ATTRIBUTE, i2d_X509_ATTRIBUTE>(CMS_signed_get_attr(si, i));
        if (auto attribute = decode_attribute(der)) out.push_back(std::move(*attribute));
    }
    return out;
}

// Gives the raw contents of the first value of the first attribute of this type that has any
// value, without tag and length.
std::optional<base::Bytes> octets_attribute(const AttributeList& attributes, const der::Oid& type) {
    for (const CmsAttribute& a : attributes) {
        if (a.type == type && !a.values.empty()) return a.values.front().contents;
    }
    return std::nullopt;
}

// The text is copied into the SignerInfo. The attribute has to be added before CMS_final, which
// computes the signature over the whole set.
bool add_text_attribute(CMS_SignerInfo* si, const der::Oid& type, std::string_view text) {
    const ObjPtr obj = object(type);
    return obj && CMS_signed_add1_attr_by_OBJ(si, obj.get(), V_ASN1_PRINTABLESTRING, text.data(),
                                              static_cast<int>(text.size())) == 1;
}

bool add_octets_attribute(CMS_SignerInfo* si, const der::Oid& type, base::ByteView bytes) {
    const ObjPtr obj = object(type);
    return obj && CMS_signed_add1_attr_by_OBJ(si, obj.get(), V_ASN1_OCTET_STRING, bytes.data(),
                                              static_cast<int>(bytes.size())) == 1;
}

const EVP_CIPHER* evp_cipher(ScepCipher cipher) {
    return cipher == ScepCipher::Aes128Cbc ? EVP_aes_128_cbc() : EVP_des_ede3_cbc();
}
const EVP_MD* evp_digest(ScepDigest digest) { return digest == ScepDigest::Sha256 ? EVP_sha256() : EVP_sha1(); }

// A generator failure is returned as an error, so no caller goes on with the zero-filled buffer as
// a nonce, ID or serial number.
base::Result<base::Bytes, ScepError> random_bytes(std::size_t n) {
    base::Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return base::Err(ScepError::crypto("random generator failed"));
    return out;
}

// EnvelopedData of `payload` to `recipient`, as ContentInfo DER.
base::Result<base::Bytes, ScepError> envelope(base::ByteView payload, base::ByteView recipient_der, ScepCipher cipher) {
    X509Ptr recipient = decode_x509(recipient_der);
    if (!recipient) return base::Err(ScepError::invalid_cms("recipient is not a certificate"));
    CertStack recipients(sk_X509_new_null());
    // The stack frees its elements, and recipient frees its own certificate, so the stack gets a
    // duplicate.
    if (!recipients || sk_X509_push(recipients.get(), X509_dup(recipient.get())) <= 0)
        return base::Err(ScepError::crypto("out of memory"));
    BioPtr in = memory_bio(payload);
    // CMS_BINARY stops OpenSSL from treating the payload as text and rewriting its line endings,
    // which would corrupt DER.
    CmsPtr cms(CMS_encrypt(recipients.get(), in.get(), evp_cipher(cipher), CMS_BINARY));
    if (!cms) return base::Err(ScepError::crypto("envelope: " + openssl_reason()));
    base::Bytes der = encode<CMS_ContentInfo, i2d_CMS_ContentInfo>(cms.get());
    if (der.empty()) return base::Err(ScepError::crypto("envelope: " + openssl_reason()));
    return der;
}

}  // namespace

// ---- capabilities ----

std::vector<std::string> parse_capabilities(std::string_view body) {
    // Splits on line feeds and trims blanks, so CRLF bodies and empty lines work: "AES\r\n\n
    // SHA-256" gives "AES" and "SHA-256".
    std::vector<std::string> out;
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!body.empty()) {
        // Clamping to the size first matters on a last line without a line feed: find returns npos
        // there, and npos + 1 would wrap to 0, so the loop would never end.
        const std::size_t end = std::min(body.find('\n'), body.size());
        std::string_view piece = body.substr(0, end);
        body.remove_prefix(std::min(end + 1, body.size()));
        while (!piece.empty() && blank(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
        while (!piece.empty() && blank(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        if (!piece.empty()) out.emplace_back(piece);
    }
    return out;
}

// Names match whole and without regard to case. "SCEPStandard" implies both AES and SHA-256;
// otherwise each is chosen alone. A list of just "aes" gives AES-128-CBC with SHA-1, and an empty
// list gives DES-EDE3-CBC with SHA-1.
ScepAlgorithms choose_algorithms(const std::vector<std::string>& capabilities) {
    auto listed = [&](std::string_view name) {
        return std::any_of(capabilities.begin(), capabilities.end(), [&](const std::string& c) {
            return std::equal(c.begin(), c.end(), name.begin(), name.end(),
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                          std::tolower(static_cast<unsigned char>(b)); });
        });
    };
    const bool standard = listed("SCEPStandard");
    ScepAlgorithms out;
    out.cipher = standard || listed("AES") ? ScepCipher::Aes128Cbc : ScepCipher::DesEde3Cbc;
    out.digest = standard || listed("SHA-256") ? ScepDigest::Sha256 : ScepDigest::Sha1;
    return out;
}

std::string_view cipher_name(ScepCipher cipher) {
    return cipher == ScepCipher::Aes128Cbc ? "AES-128-CBC" : "DES-EDE3-CBC";
}
std::string_view digest_name(ScepDigest digest) { return digest == ScepDigest::Sha256 ? "SHA-256" : "SHA-1"; }

// ---- CA certificates ----

base::Result<ScepCaCertificates, std::string> read_ca_certificate(base::ByteView body) {
    X509Ptr x = decode_x509(body);
    ERR_clear_error();
    if (!x) return base::Err(std::string("GetCACert body is not a DER certificate"));
    std::vector<X509Ptr> one;
    one.push_back(std::move(x));
    // With one certificate, the CA and the encryption recipient come out the same and the others
    // are empty.
    return assign_roles(std::move(one));
}

base::Result<ScepCaCertificates, std::string> read_ca_ra_bundle(base::ByteView body) {
    CmsPtr cms = decode_cms(body);
    // The type is tested because any well-formed ContentInfo decodes, an EnvelopedData included.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        return base::Err(std::string("GetCACert bundle is not a PKCS#7 SignedData"));
    }
    CertStack certs(CMS_get1_certs(cms.get()));
    std::vector<X509Ptr> certificates;
    // CMS_get1_certs returns null when there are no certificates; the loop is then skipped and
    // assign_roles reports the empty bundle. Duplicates are taken because certs frees its own
    // elements.
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) certificates.emplace_back(X509_dup(sk_X509_value(certs.get(), i)));
    ERR_clear_error();
    return assign_roles(std::move(certificates));
}

// ---- the requester ----

struct ScepRequester::Impl {
    // Signs the requests and opens the SUCCESS envelopes, so a reply can only be read with the
    // same requester that sent the request.
    PkeyPtr key;
    X509Ptr certificate;
    // Encoded once, after signing, so that certificate_der() can return a reference that lives as
    // long as the requester.
    base::Bytes certificate_der;
};

ScepRequester::ScepRequester(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which only this source
// has.
ScepRequester::~ScepRequester() = default;
const base::Bytes& ScepRequester::certificate_der() const { return impl_->certificate_der; }

base::Result<std::shared_ptr<const ScepRequester>, ScepError> ScepRequester::generate() {
    auto impl = std::make_unique<Impl>();
    impl->key.reset(EVP_RSA_gen(2048));
    if (!impl->key) return base::Err(ScepError::crypto("RSA key generation failed: " + openssl_reason()));
    impl->certificate.reset(X509_new());
    X509* x = impl->certificate.get();
    // The bytes are read as an unsigned big-endian number. When the top bit is set, DER puts a
    // zero octet in front, so the serial takes up to 17 octets.
    const auto serial = DRELM_TRY(random_bytes(16));
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    bool ok = x != nullptr && bn && X509_set_version(x, X509_VERSION_3) == 1 &&
              BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
    X509_NAME* name = X509_get_subject_name(x);
    ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("drelm-acme SCEP requester"), -1, -1, 0) == 1;
    // Subject and issuer are the same name, as the certificate is signed with its own key.
    ok = ok && X509_set_issuer_name(x, name) == 1;
    // Valid from an hour back (clocks differ) for ten years: the identity lives as long as the process.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600) != nullptr;
    // Signing comes last, because the signature covers the version, serial, names, validity and
    // public key set above.
    ok = ok && X509_set_pubkey(x, impl->key.get()) == 1 && X509_sign(x, impl->key.get(), EVP_sha256()) > 0;
    if (!ok) return base::Err(ScepError::crypto("requester certificate: " + openssl_reason()));
    impl->certificate_der = x509_der(x);
    return std::shared_ptr<const ScepRequester>(new ScepRequester(std::move(impl)));
}

// ---- request messages ----

namespace {

// Wraps an envelope in a SignedData that carries the SCEP attributes. The nonce is fresh for each
// message, so the caller must check a reply against the message it answers, not against an earlier
// one.
base::Result<ScepRequestMessage, ScepError> signed_message(base::ByteView enveloped, const ScepRequester& requester,
                                                           ScepRequestType type, std::string transaction_id,
                                                           ScepDigest digest) {
    ScepRequestMessage message;
    message.transaction_id = std::move(transaction_id);
    message.sender_nonce = DRELM_TRY(random_bytes(kNonceLength));
    const auto& id = requester.impl();

    // CMS_PARTIAL leaves the structure open, so that a signer and its attributes can be added
    // before the digest and signature are computed by CMS_final.
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL));
    if (!cms) return base::Err(ScepError::crypto("SignedData: " + openssl_reason()));
    // The SignerInfo belongs to cms and is not freed here. This call also puts the requester's
    // certificate into the message, which gives the server the key to check the signature with and
    // to encrypt the reply to.
    CMS_SignerInfo* si = CMS_add1_signer(cms.get(), id.certificate.get(), id.key.get(), evp_digest(digest),
                                         CMS_BINARY | CMS_NOSMIMECAP);
    const std::string type_text = std::to_string(static_cast<int>(type));
    bool ok = si != nullptr && add_text_attribute(si, scep_oid::message_type, type_text) &&
              add_text_attribute(si, scep_oid::transaction_id, message.transaction_id) &&
              add_octets_attribute(si, scep_oid::sender_nonce, message.sender_nonce);
    BioPtr content = memory_bio(enveloped);
    // Reads the envelope in as content, sets messageDigest and signs. An attribute added after
    // this step would not be covered by the signature.
    ok = ok && CMS_final(cms.get(), content.get(), nullptr, CMS_BINARY) == 1;
    if (!ok) return base::Err(ScepError::crypto("signature: " + openssl_reason()));
    message.der = encode<CMS_ContentInfo, i2d_CMS_ContentInfo>(cms.get());
    if (message.der.empty()) return base::Err(ScepError::crypto("signature: " + openssl_reason()));
    return message;
}

ReqPtr decode_request(base::ByteView request_der) {
    return ReqPtr(decode_whole<X509_REQ, d2i_X509_REQ>(request_der));
}

}  // namespace

base::Result<ScepRequestMessage, ScepError> build_pkcs_req(base::ByteView request_der, const ScepRequester& requester,
                                                           base::ByteView recipient_der, ScepAlgorithms algorithms) {
    ERR_clear_error();
    // Decoding serves only as a check; the caller's original bytes are enveloped below, so the
    // request's own signature stays intact.
    if (!decode_request(request_der)) {
        ERR_clear_error();
        return base::Err(ScepError::invalid_cms("the request is not a PKCS#10 request"));
    }
    const base::Bytes enveloped = DRELM_TRY(envelope(request_der, recipient_der, algorithms.cipher));
    // Each call makes a new transaction ID. Hex digits keep it within PrintableString, and a later
    // poll must pass the ID returned here.
    const base::Bytes id = DRELM_TRY(random_bytes(kTransactionIdBytes));
    return signed_message(enveloped, requester, ScepRequestType::PKCSReq, base::hex_encode(id), algorithms.digest);
}

// Asks again about a pending request. The transaction ID comes from the caller, because the server
// finds the request by it, while the nonce is new.
base::Result<ScepRequestMessage, ScepError> build_cert_poll(base::ByteView request_der, const ScepRequester& requester,
                                                            const ScepCaCertificates& ca, ScepAlgorithms algorithms,
                                                            std::string_view transaction_id) {
    ERR_clear_error();
    ReqPtr request = decode_request(request_der);
    X509Ptr ca_certificate = decode_x509(ca.ca);
    if (!request || !ca_certificate) {
        ERR_clear_error();
        return base::Err(ScepError::invalid_cms(!request ? "the request is not a PKCS#10 request"
                                                         : "the CA certificate does not decode"));
    }
    const base::Bytes issuer = encode<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(ca_certificate.get()));
    const base::Bytes subject = encode<X509_NAME, i2d_X509_NAME>(X509_REQ_get_subject_name(request.get()));
    der::Writer w(issuer.size() + subject.size() + 8);
    w.sequence([&](der::Writer& w) {  // IssuerAndSubject
        // Both names are already complete DER values and go in unchanged; the issuer is the CA's
        // subject name and the subject is the one in the PKCS#10 request.
        w.raw(issuer);
        w.raw(subject);
    });
    auto payload = std::move(w).finish();
    if (!payload) return base::Err(ScepError::from_der_error(payload.error()));
    // The envelope goes to the encryption certificate, which may be an RA's, although the payload
    // names the CA.
    const base::Bytes enveloped = DRELM_TRY(envelope(*payload, ca.encryption, algorithms.cipher));
    return signed_message(enveloped, requester, ScepRequestType::CertPoll, std::string(transaction_id), algorithms.digest);
}

// ---- the reply ----

base::Result<CertRepReply, ScepError> read_cert_rep(base::ByteView body, const CertRepExpectation& expected,
                                                    const ScepRequester& requester) {
    ERR_clear_error();
    CmsPtr cms = decode_cms(body);
    if (!cms) return base::Err(ScepError::invalid_cms("CMS decoding failed: " + openssl_reason()));
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return base::Err(ScepError::invalid_cms("PKIOperation response is not SignedData"));
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0)
        return base::Err(ScepError::invalid_cms("no SignerInfo in response"));
    // The SCEP attributes are read from the first SignerInfo only. CMS_verify below succeeds only
    // when every SignerInfo verifies, so this one is covered.
    CMS_SignerInfo* first = sk_CMS_SignerInfo_value(infos, 0);
    if (CMS_signed_get_attr_count(first) <= 0) return base::Err(ScepError::invalid_cms("no signed attributes in SignerInfo"));

    // Signed by one of the CA's own certificates, and by nothing the reply brings along.
    CertStack trusted(sk_X509_new_null());
    // The pointer is released only after a successful push, when the stack has become the owner. A
    // certificate that does not decode is left out and so cannot vouch for a reply.
    auto trust = [&](base::ByteView der) {
        if (X509Ptr x = decode_x509(der); x && sk_X509_push(trusted.get(), x.get()) > 0) x.release();
    };
    // Without CA certificates the stack stays empty, no signer is found and verification fails.
    if (expected.ca != nullptr) {
        trust(expected.ca->ca);
        for (const base::Bytes& other : expected.ca->others) trust(other);
    }
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    const bool has_content = content != nullptr && *content != nullptr;
    // No eContent (FAILURE, PENDING): the signature covers an empty content.
    BioPtr detached = has_content ? nullptr : BioPtr(BIO_new(BIO_s_mem()));
    if (detached) BIO_set_mem_eof_return(detached.get(), 0);  // an empty memory BIO reads as "retry" otherwise
    // CMS_NOINTERN ignores the certificates inside the reply when looking for the signer, so only
    // those in the stack count. CMS_NO_SIGNER_CERT_VERIFY skips chain building, which is why no
    // certificate store is passed.
    if (CMS_verify(cms.get(), trusted.get(), nullptr, detached.get(), nullptr,
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_NOINTERN | CMS_BINARY) != 1)
        return base::Err(ScepError::invalid_cms("CertRep signature does not verify under the CA's certificates: " +
                                                openssl_reason()));

    const AttributeList attributes = signed_attributes(first);
    const std::string message_type = get_string_attribute(attributes, scep_oid::message_type).value_or("");
    if (message_type != message_type_text(ScepMessageType::CertRep))
        return base::Err(ScepError::invalid_cms("CertRep messageType is " + message_type + ", not 3"));
    CertRepReply reply;
    // A missing attribute becomes empty text and then fails the comparison with the expected ID.
    reply.transaction_id = get_string_attribute(attributes, scep_oid::transaction_id).value_or("");
    if (reply.transaction_id != expected.transaction_id)
        return base::Err(ScepError::invalid_cms("CertRep transactionID does not match the request"));
    const auto recipient_nonce = octets_attribute(attributes, scep_oid::recipient_nonce);
    // The echoed nonce ties the reply to this very message; an older reply of the same
    // transaction, signed just as well, is refused here.
    if (!recipient_nonce || !std::ranges::equal(*recipient_nonce, expected.sender_nonce))
        return base::Err(ScepError::invalid_cms("CertRep recipientNonce does not match the request's senderNonce"));

    const auto status = get_text_attribute(attributes, scep_oid::pki_status);
    if (!status) return base::Err(ScepError::invalid_cms("missing pkiStatus attribute"));
    reply.pki_status = *status;
    const auto parsed = parse_pki_status(*status);
    if (!parsed) return base::Err(ScepError::invalid_cms("unknown pkiStatus: " + *status));
    if (*parsed == PkiStatus::Failure) reply.fail_info = get_text_attribute(attributes, scep_oid::fail_info);
    // FAILURE and PENDING are results, not errors: the caller must look at pki_status before
    // expecting certificates, and the list stays empty for both.
    if (*parsed != PkiStatus::Success) return reply;

    if (!has_content || (*content)->length <= 0)
        return base::Err(ScepError::invalid_cms("SUCCESS response contains no certificate data"));
    CmsPtr enveloped = decode_reply_envelope(base::ByteView((*content)->data, static_cast<std::size_t>((*content)->length)));
    if (!enveloped || OBJ_obj2nid(CMS_get0_type(enveloped.get())) != NID_pkcs7_enveloped)
        return base::Err(ScepError::invalid_cms("cannot decrypt the SUCCESS envelope: not an EnvelopedData"));
    BioPtr out(BIO_new(BIO_s_mem()));
    const auto& id = requester.impl();
    // The certificate lets OpenSSL pick the RecipientInfo meant for this requester, and the key
    // then unwraps the content key.
    if (CMS_decrypt(enveloped.get(), id.key.get(), id.certificate.get(), nullptr, out.get(), CMS_BINARY) != 1)
        return base::Err(ScepError::invalid_cms("cannot decrypt the SUCCESS envelope: " + openssl_reason()));
    // The plaintext must be another SignedData, used here only as a container for certificates.
    CmsPtr bundle = decode_cms(bio_bytes(out.get()));
    if (!bundle || OBJ_obj2nid(CMS_get0_type(bundle.get())) != NID_pkcs7_signed)
        return base::Err(ScepError::invalid_cms("SUCCESS response contains no certificate data"));
    CertStack certs(CMS_get1_certs(bundle.get()));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) reply.certificates.push_back(x509_der(sk_X509_value(certs.get(), i)));
    ERR_clear_error();
    // A SUCCESS reply is returned only with at least one certificate, so callers may rely on the
    // list not being empty.
    if (reply.certificates.empty()) return base::Err(ScepError::invalid_cms("SUCCESS response contains no certificate data"));
    return reply;
}

}  // namespace drelm::core::cms
