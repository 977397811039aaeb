/*
 * Turns the bytes of a PKCS#12 file into a PfxCa, or into one message for the operator.
 * read_pfx_ca runs the steps: open_pfx decodes and decrypts into a ParsedPfx, the certificate is
 * encoded again and read by the project's own decoder, and its public key gives the algorithm.
 * Only then come the CA check, the test signature and the export of the key and parents. The order
 * decides which message a file with several problems gets. OpenSSL objects stay inside; the result
 * holds plain DER.
 */
#include "acme/setup/pfx_import.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "acme/setup/pkcs12_library.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/x509_types.hpp"
#include "core/cms/openssl_reason.hpp"
#include "core/der/oid.hpp"
#include "core/der/tag.hpp"

namespace drelm::acme::setup {
namespace {

using core::algo::AlgorithmId;
namespace oids = core::cert::oids;

using Failure = base::Err<std::string>;

constexpr std::string_view kKeyMismatch = "Private key in PFX does not match its certificate";
constexpr std::string_view kNotCa = "Certificate in PFX is not a CA certificate (BasicConstraints CA:TRUE required)";

// What PKCS12_parse hands out, released together.
struct ParsedPfx {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;  // the first certificate that matches the key
    STACK_OF(X509)* others = nullptr;

    ParsedPfx() = default;
    ParsedPfx(const ParsedPfx&) = delete;
    ParsedPfx& operator=(const ParsedPfx&) = delete;
    // Each of these calls accepts null, so a parse that filled only some of the fields, or none,
    // is released the same way. The stack is freed together with the certificates in it.
    ~ParsedPfx() {
        EVP_PKEY_free(key);
        X509_free(certificate);
        sk_X509_pop_free(others, X509_free);
    }
};

std::string parse_failure(std::string_view reason) { return "Failed to parse PKCS#12: " + std::string(reason); }

// The file decoded and opened in the PKCS#12 library context, so files whose bags are under
// 40-bit RC2 or triple DES open as well as AES ones.
base::Result<void, std::string> open_pfx(std::span<const std::uint8_t> pfx, std::string_view password,
                                         ParsedPfx& parsed) {
    OSSL_LIB_CTX* context = pkcs12_library_context();
    if (context == nullptr) return Failure(parse_failure("OpenSSL's legacy provider cannot be loaded"));
    // d2i_PKCS12 takes its length as a long; a larger size would change its value in the cast
    // below.
    if (pfx.size() > static_cast<std::size_t>(LONG_MAX)) return Failure(parse_failure("file too large"));
    // d2i_PKCS12 fills the object made here, which keeps the library context for decryption;
    // on failure it frees the object and clears the pointer.
    PKCS12* raw = PKCS12_init_ex(NID_pkcs7_data, context, nullptr);
    const unsigned char* cursor = pfx.data();
    if (raw == nullptr || d2i_PKCS12(&raw, &cursor, static_cast<long>(pfx.size())) == nullptr) {
        // Does nothing when creation or decoding failed, since the pointer is null in both cases.
        PKCS12_free(raw);
        return Failure(parse_failure(core::cms::openssl_reason()));
    }
    const std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(raw, PKCS12_free);

    base::SecretBytes c_password(password.size() + 1);  // zero-filled: the copy ends in NUL
    std::copy(password.begin(), password.end(), c_password.data());
    // A return of 1 means that the MAC and the decryption succeeded, not that all three outputs
    // are set: a file without a key leaves key and certificate null. The caller has to test them.
    if (PKCS12_parse(p12.get(), reinterpret_cast<const char*>(c_password.data()), &parsed.key, &parsed.certificate,
                     &parsed.others) != 1)
        return Failure(parse_failure(core::cms::openssl_reason()));
    return {};
}

std::optional<std::vector<std::uint8_t>> certificate_der(X509* certificate) {
    // The first call, with a null output, only measures. The second writes and moves `cursor` past
    // the end, so the vector's own pointer is not handed over.
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return std::nullopt;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509(certificate, &cursor) != length) return std::nullopt;
    return der;
}

// The signing algorithm of the CA, told from its certificate's public key: EC keys by their
// named curve, RSA keys by the size of their public key.
base::Result<AlgorithmId, std::string> signing_algorithm(const core::cert::SubjectPublicKeyInfo& key) {
    if (key.algorithm.oid == oids::ec_public_key) {
        const auto& parameters = key.algorithm.parameters;
        // An EC key can also spell out its curve parameters or leave them out; only a curve named
        // by an object identifier can be matched below.
        if (!parameters || parameters->tag != core::der::tag::object_identifier)
            return Failure(std::string("Unsupported EC curve: the key names no curve"));
        auto curve = core::der::oid_text_from_contents(parameters->content);
        if (!curve) return Failure(std::string("Unsupported EC curve: the key names no curve"));
        if (*curve == oids::curve_p256.to_string()) return AlgorithmId::EcdsaP256;
        if (*curve == oids::curve_p384.to_string()) return AlgorithmId::EcdsaP384;
        return Failure("Unsupported EC curve: " + *curve);
    }
    if (key.algorithm.oid == oids::rsa_encryption) {
        // An estimate from the length of the encoded key, which also holds the exponent and DER
        // headers. With the usual exponent 65537, a 2048-bit key takes 270 bytes and gives 2080,
        // 3072 bits take 398 and give 3104, and 4096 bits take 526 and give 4128. The limits lie
        // between these values, so a few bytes more or less do not change the choice.
        const long long bits = 8 * static_cast<long long>(key.subject_public_key.bytes.size()) - 80;
        if (bits > 3896) return AlgorithmId::Rsa4096;
        if (bits > 2896) return AlgorithmId::Rsa3072;
        return AlgorithmId::Rsa2048;
    }
    return Failure("Unsupported key algorithm: " + key.algorithm.oid.to_string());
}

// Whether the private key signs what the certificate's public key verifies. Comparing the public
// halves alone would pass a key file whose private part was damaged or swapped.
bool key_signs_for(EVP_PKEY* key, X509* certificate) {
    static constexpr unsigned char kProbe[] = "CA key check before import";
    OSSL_LIB_CTX* context = pkcs12_library_context();
    EVP_PKEY* certified = X509_get0_pubkey(certificate);
    if (certified == nullptr) return false;
    using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    const MdContext signing(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const MdContext verifying(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!signing || !verifying ||
        EVP_DigestSignInit_ex(signing.get(), nullptr, "SHA256", context, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(signing.get(), nullptr, &length, kProbe, sizeof kProbe) != 1)
        return false;
    // The length asked for above is an upper bound. An ECDSA signature varies: for P-256 the bound
    // is 72 bytes and the result is often 70 or 71. The second call sets `length` to the true
    // size, and verification must use that, not the vector's size.
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(signing.get(), signature.data(), &length, kProbe, sizeof kProbe) != 1) return false;
    return EVP_DigestVerifyInit_ex(verifying.get(), nullptr, "SHA256", context, nullptr, certified, nullptr) == 1 &&
           EVP_DigestVerify(verifying.get(), signature.data(), length, kProbe, sizeof kProbe) == 1;
}

std::optional<base::SecretBytes> pkcs8_der(const EVP_PKEY* key) {
    // A failed conversion leaves `info` null, which becomes length -1 and then an empty result.
    // The encoding goes into SecretBytes rather than a plain vector because it holds the private
    // key.
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                         PKCS8_PRIV_KEY_INFO_free);
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
    if (length <= 0) return std::nullopt;
    base::SecretBytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length) return std::nullopt;
    return der;
}

}  // namespace

base::Result<PfxCa, std::string> read_pfx_ca(std::span<const std::uint8_t> pfx, std::string_view password) {
    ParsedPfx parsed;
    if (auto opened = open_pfx(pfx, password, parsed); !opened) return Failure(std::move(opened.error()));
    if (parsed.key == nullptr) return Failure(std::string("No private key chain found in PFX"));
    if (parsed.certificate == nullptr) {
        // The certificates were read, but none carries the key's public half.
        if (sk_X509_num(parsed.others) > 0) return Failure(std::string(kKeyMismatch));
        return Failure(std::string("No certificates found in PFX"));
    }

    PfxCa ca;
    auto own = certificate_der(parsed.certificate);
    if (!own) return Failure("Failed to parse certificate from PFX: " + core::cms::openssl_reason());
    auto decoded = core::cert::decode_certificate_der(*own);
    if (!decoded) return Failure("Failed to parse certificate from PFX: " + decoded.error().to_string());
    ca.certificate_der = std::move(*own);
    // Leaves with the error for an unsupported key before the test signature, so key_signs_for
    // only meets EC and RSA keys, which work with SHA-256. An Ed25519 key would fail there and be
    // reported as a mismatch.
    ca.algorithm = DRELM_TRY(signing_algorithm(decoded->public_key_info));

    // OpenSSL sets this flag from the certificate's extensions. It is checked ahead of the
    // signature, so a leaf with its correct key is refused for not being a CA.
    if ((X509_get_extension_flags(parsed.certificate) & EXFLAG_CA) == 0) return Failure(std::string(kNotCa));
    if (!key_signs_for(parsed.key, parsed.certificate)) {
        core::cms::openssl_reason();  // empties the error queue
        return Failure(std::string(kKeyMismatch));
    }

    auto key = pkcs8_der(parsed.key);
    if (!key) return Failure(parse_failure(core::cms::openssl_reason()));
    ca.private_key_der = std::move(*key);
    // Keeps the order of the stack. With no other certificates the count is 0 or -1 and the list
    // stays empty.
    for (int i = 0; i < sk_X509_num(parsed.others); ++i) {
        auto parent = certificate_der(sk_X509_value(parsed.others, i));
        if (!parent) return Failure(parse_failure(core::cms::openssl_reason()));
        ca.parents_der.push_back(std::move(*parent));
    }
    return ca;
}

}  // namespace drelm::acme::setup
