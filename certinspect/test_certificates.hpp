#pragma once
// Test-only: certificates of any shape, built with OpenSSL's own X.509 API, so that the inspector
// meets encodings a well-behaved CA would never write (duplicated or undecodable extensions,
// keys without curve parameters, unknown key types) next to the ordinary ones.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "base/testing/text_file.hpp"
#include "base/time.hpp"
#include "certinspect/inspected_certificate.hpp"
#include "core/der/writer.hpp"

namespace drelm::certinspect::testing {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh key of an OpenSSL key type: "EC" with a curve name, "RSA" with a size, "ED25519" ...
inline Pkey generate_key(const char* type, const char* curve_or_bits = nullptr) {
    EVP_PKEY* key = nullptr;
    std::string kind = type;
    if (kind == "EC") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_or_bits ? curve_or_bits : "P-256");
    else if (kind == "RSA") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::atoi(curve_or_bits ? curve_or_bits : "2048")));
    else key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
    if (key == nullptr) throw std::runtime_error("key generation failed");
    return Pkey(key);
}

// One shared signing key: the signature's validity is of no interest to inspection.
inline EVP_PKEY* signing_key() {
    static Pkey key = generate_key("EC", "P-256");
    return key.get();
}

struct Extension {
    // Either an OpenSSL configuration value ("critical,digitalSignature") for a named extension,
    // or the raw DER contents for any identifier.
    std::string name_or_oid;
    std::string config;
    base::Bytes der;
    bool critical = false;
};
inline Extension conf(std::string name, std::string value) { return {std::move(name), std::move(value), {}, false}; }
inline Extension raw(std::string oid, base::Bytes contents, bool critical = false) {
    return {std::move(oid), {}, std::move(contents), critical};
}

// DER written by the body: der_of([](auto& w) { w.sequence([&] { w.boolean(true); }); }).
template <typename Body>
base::Bytes der_of(Body body) {
    core::der::Writer w;
    body(w);
    auto out = std::move(w).finish();
    if (!out) throw std::runtime_error(out.error().to_string());
    return std::move(out).value();
}

// The subjectPublicKeyInfo to place, when it is not that of a generated key.
struct RawKey {
    std::string algorithm_oid;
    std::optional<std::string> curve_oid;  // EC parameters; none leaves them absent
    base::Bytes key_bits;
};

struct CertSpec {
    std::optional<long> version = 2;  // encoded value; none omits the field (version 1)
    std::string serial_hex = "01";    // magnitude
    bool negative_serial = false;
    std::vector<std::pair<std::string, std::string>> subject{{"CN", "inspector test"}};
    std::optional<std::vector<std::pair<std::string, std::string>>> issuer;  // none: the subject
    long long not_before = 1'700'000'000;  // Unix seconds
    long long not_after = 1'731'536'000;
    EVP_PKEY* key = nullptr;  // none: the shared signing key
    std::optional<RawKey> raw_key;
    std::vector<Extension> extensions;
    const EVP_MD* digest = nullptr;  // none: SHA-256 (EC and RSA signing keys)
};

inline X509_NAME* make_name(const std::vector<std::pair<std::string, std::string>>& entries) {
    X509_NAME* name = X509_NAME_new();
    for (const auto& [type, value] : entries)
        X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()), -1, 0);
    return name;
}

inline base::Bytes make_certificate(const CertSpec& spec) {
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    if (spec.version) X509_set_version(x.get(), *spec.version);

    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, spec.serial_hex.c_str());
    BN_set_negative(bn, spec.negative_serial ? 1 : 0);
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    X509_set_serialNumber(x.get(), serial);
    ASN1_INTEGER_free(serial);
    BN_free(bn);

    X509_NAME* subject = make_name(spec.subject);
    X509_NAME* issuer = make_name(spec.issuer.value_or(spec.subject));
    X509_set_subject_name(x.get(), subject);
    X509_set_issuer_name(x.get(), issuer);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);

    ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(spec.not_before));
    ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(spec.not_after));

    X509_set_pubkey(x.get(), spec.key != nullptr ? spec.key : signing_key());
    if (spec.raw_key) {
        X509_PUBKEY* pub = X509_get_X509_PUBKEY(x.get());
        ASN1_OBJECT* params = nullptr;
        if (spec.raw_key->curve_oid) params = OBJ_txt2obj(spec.raw_key->curve_oid->c_str(), 1);
        const auto& key_bits = spec.raw_key->key_bits;
        auto* bits = static_cast<unsigned char*>(OPENSSL_zalloc(key_bits.size() + 1));  // never a zero-size allocation
        std::copy(key_bits.begin(), key_bits.end(), bits);
        X509_PUBKEY_set0_param(pub, OBJ_txt2obj(spec.raw_key->algorithm_oid.c_str(), 1),
                               params != nullptr ? V_ASN1_OBJECT : V_ASN1_UNDEF, params, bits,
                               static_cast<int>(key_bits.size()));
    }

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    for (const auto& e : spec.extensions) {
        X509_EXTENSION* ext = nullptr;
        if (e.der.empty() && !e.config.empty()) {
            ext = X509V3_EXT_nconf(nullptr, &ctx, e.name_or_oid.c_str(), e.config.c_str());
        } else {
            ASN1_OBJECT* oid = OBJ_txt2obj(e.name_or_oid.c_str(), 1);
            ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(value, e.der.data(), static_cast<int>(e.der.size()));
            ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, e.critical ? 1 : 0, value);
            ASN1_OBJECT_free(oid);
            ASN1_OCTET_STRING_free(value);
        }
        if (ext == nullptr) throw std::runtime_error("bad test extension " + e.name_or_oid);
        X509_add_ext(x.get(), ext, -1);  // appends, duplicates included
        X509_EXTENSION_free(ext);
    }

    if (X509_sign(x.get(), signing_key(), spec.digest != nullptr ? spec.digest : EVP_sha256()) <= 0)
        throw std::runtime_error("test certificate signing failed");
    unsigned char* der = nullptr;
    int length = i2d_X509(x.get(), &der);
    if (length <= 0) throw std::runtime_error("test certificate encoding failed");
    base::Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// A clean 90-day TLS server certificate record from `not_before`: an EC P-256 key, a SHA-256
// signature, serverAuth, one DNS name, an OCSP URL and an embedded timestamp list.
inline InspectedCertificate server_record(base::UtcTime not_before) {
    InspectedCertificate c;
    c.serial = "1a2b";
    c.subject = "C=US, O=Example, CN=web01";
    c.issuer = "C=US, O=Example CA, CN=Example Issuing CA";
    c.signature_algorithm_oid = "1.2.840.10045.4.3.2";
    c.signature_algorithm = "ecdsa-with-SHA256";
    c.public_key_algorithm_oid = "1.2.840.10045.2.1";
    c.public_key_algorithm = "EC";
    c.curve = "P-256";
    c.key_size = 256;
    c.extended_key_usage = {"Server Authentication (1.3.6.1.5.5.7.3.1)"};
    c.subject_alt_names = {{SanEntry::Kind::Dns, "web01.example"}};
    c.ocsp_urls = {"http://ocsp.example"};
    c.scts = {SctEntry{"embedded", not_before}};
    c.fingerprint_sha256 = std::string(64, 'a');
    c.fingerprint_sha1 = std::string(40, 'b');
    c.spki_sha256 = std::string(43, 'C') + "=";
    c.not_before = not_before;
    c.not_after = not_before + std::chrono::seconds(90 * 86'400);
    c.version = 3;
    return c;
}

// ---- the openssl command-line tool, an independent producer and reader of certificates ----

using base::testing::read_bytes;
using base::testing::ScratchDir;
using base::testing::write_text;

// Runs a shell command; its standard output, or an exception when it fails.
inline std::string run(const std::string& command) {
    auto result = base::testing::run_command(command, base::testing::Stderr::Discarded);
    if (!result.ok()) throw std::runtime_error("command failed: " + command);
    return std::move(result.output);
}

}  // namespace drelm::certinspect::testing
