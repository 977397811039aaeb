/*
 * Decodes a certificate and a certificate request with OpenSSL and reports the first way in which
 * the certificate goes beyond the request. The order is fixed: both must decode, then the public
 * keys are compared, then the subject's commonName, then the subjectAltNames one by one. The
 * comparison of names runs from the certificate to the request, so a requested name that the CA
 * left out is no mismatch. OpenSSL objects are owned by unique_ptrs with the small deleters below,
 * so that an early return releases them.
 */
#include "acme/signer/issued_certificate_check.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace drelm::acme::signer {
namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct ReqFree {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
// X509_REQ_get_extensions returns a stack the caller owns together with its elements, hence
// pop_free: freeing the stack alone would leak the extensions in it.
struct ExtensionsFree {
    void operator()(STACK_OF(X509_EXTENSION)* p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
using Names = std::unique_ptr<GENERAL_NAMES, NamesFree>;

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view asn1_text(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// The subject's first commonName, as UTF-8.
std::optional<std::string> common_name(const X509_NAME* name) {
    // The search starts after the given index, so -1 includes the first entry.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return std::nullopt;
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the buffer, which is why it is copied into a std::string and
    // then released with OPENSSL_free.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) return std::string();
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return out;
}

std::string describe(const GENERAL_NAME* name) {
    switch (name->type) {
        case GEN_DNS: return "DNS:" + std::string(asn1_text(name->d.dNSName));
        case GEN_EMAIL: return "email:" + std::string(asn1_text(name->d.rfc822Name));
        case GEN_URI: return "URI:" + std::string(asn1_text(name->d.uniformResourceIdentifier));
        case GEN_IPADD: {
            char* text = i2s_ASN1_OCTET_STRING(nullptr, name->d.iPAddress);
            std::string out = "IP:" + std::string(text != nullptr ? text : "?");
            OPENSSL_free(text);
            return out;
        }
        default: return "name of type " + std::to_string(name->type);
    }
}

// Null `names` stands for a request without alternative names and holds nothing. Two DNS names are
// compared ignoring case; every other pair, mixed types included, goes to GENERAL_NAME_cmp, which
// gives 0 only for the same type and value.
bool holds(const GENERAL_NAMES* names, const GENERAL_NAME* wanted) {
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* have = sk_GENERAL_NAME_value(names, i);
        if (have->type == GEN_DNS && wanted->type == GEN_DNS) {
            if (same_text_ignoring_case(asn1_text(have->d.dNSName), asn1_text(wanted->d.dNSName))) return true;
        } else if (GENERAL_NAME_cmp(have, const_cast<GENERAL_NAME*>(wanted)) == 0) {
            return true;
        }
    }
    return false;
}

// The decoded names are a separate allocation, so they stay valid when the extension stack is
// freed on return. Null means that no names could be read from the request, and then `holds`
// refuses whichever name the certificate carries.
Names request_names(X509_REQ* request) {
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(X509_REQ_get_extensions(request));
    if (!extensions) return nullptr;
    return Names(static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions.get(), NID_subject_alt_name, nullptr, nullptr)));
}

// Encodes the whole SubjectPublicKeyInfo, so the algorithm and its parameters are compared as well
// as the key bits. An empty result means the encoding failed.
base::Bytes public_key_der(X509_PUBKEY* key) {
    unsigned char* out = nullptr;
    const int length = i2d_X509_PUBKEY(key, &out);
    if (length <= 0) return {};
    base::Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

base::Result<void, std::string> check(base::ByteView certificate_der, base::ByteView request_der) {
    const unsigned char* p = certificate_der.data();
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
    // d2i_X509 moves `p` past what it has read; a `p` short of the end means that bytes follow the
    // certificate, which is refused too.
    if (!certificate || p != certificate_der.data() + certificate_der.size())
        return base::Err(std::string("the certificate does not decode"));
    const unsigned char* q = request_der.data();
    std::unique_ptr<X509_REQ, ReqFree> request(d2i_X509_REQ(nullptr, &q, static_cast<long>(request_der.size())));
    if (!request) return base::Err(std::string("the request does not decode"));

    const base::Bytes issued_key = public_key_der(X509_get_X509_PUBKEY(certificate.get()));
    const base::Bytes requested_key = public_key_der(X509_REQ_get_X509_PUBKEY(request.get()));
    // The empty test has to stay: if both encodings failed, two empty values would compare equal.
    if (issued_key.empty() || issued_key != requested_key)
        return base::Err(std::string("its public key is not the request's"));

    const Names requested = request_names(request.get());
    if (const auto cn = common_name(X509_get_subject_name(certificate.get()))) {
        const auto requested_cn = common_name(X509_REQ_get_subject_name(request.get()));
        // The request's commonName must match byte for byte, its DNS names regardless of case.
        // "Device.Example" is thus refused against a commonName "device.example" alone, but
        // accepted when the request also holds DNS:device.example.
        bool found = requested_cn && *requested_cn == *cn;
        for (int i = 0; !found && requested && i < sk_GENERAL_NAME_num(requested.get()); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(requested.get(), i);
            found = name->type == GEN_DNS && same_text_ignoring_case(asn1_text(name->d.dNSName), *cn);
        }
        if (!found) return base::Err("its commonName " + *cn + " is not in the request");
    }
    const Names issued(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; issued && i < sk_GENERAL_NAME_num(issued.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(issued.get(), i);
        if (!holds(requested.get(), name)) return base::Err("its subjectAltName " + describe(name) + " is not in the request");
    }
    return {};
}

}  // namespace

base::Result<void, std::string> check_issued_certificate(base::ByteView certificate_der, base::ByteView request_der) {
    auto outcome = check(certificate_der, request_der);
    // Failed decodes leave entries in OpenSSL's per-thread error queue, where a later, unrelated
    // call on this thread could take them for its own. `check` has returned and freed its objects
    // by now, and its reason is already held as text.
    ERR_clear_error();
    return outcome;
}

}  // namespace drelm::acme::signer
