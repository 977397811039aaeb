#include "certinspect/inspect.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "base/encoding.hpp"
#include "core/der/reader.hpp"

namespace drelm::certinspect {
namespace {

namespace der = core::der;
using base::ByteView;

struct Name {
    std::string_view oid;
    std::string_view name;
};

constexpr std::array<Name, 14> signature_names{{
    {"1.3.101.112", "Ed25519"},
    {"1.3.101.113", "Ed448"},
    {"1.2.840.10045.4.1", "ecdsa-with-SHA1"},
    {"1.2.840.10045.4.3.2", "ecdsa-with-SHA256"},
    {"1.2.840.10045.4.3.3", "ecdsa-with-SHA384"},
    {"1.2.840.10045.4.3.4", "ecdsa-with-SHA512"},
    {"1.2.840.113549.1.1.5", "sha1WithRSAEncryption"},
    {"1.2.840.113549.1.1.11", "sha256WithRSAEncryption"},
    {"1.2.840.113549.1.1.12", "sha384WithRSAEncryption"},
    {"1.2.840.113549.1.1.13", "sha512WithRSAEncryption"},
    {"1.2.840.113549.1.1.10", "rsassaPss"},
    {"2.16.840.1.101.3.4.3.17", "ML-DSA-44"},
    {"2.16.840.1.101.3.4.3.18", "ML-DSA-65"},
    {"2.16.840.1.101.3.4.3.19", "ML-DSA-87"},
}};

// Extended-key-usage purposes, each with its whole display text.
constexpr std::array<Name, 16> purpose_texts{{
    {"1.3.6.1.5.5.7.3.1", "Server Authentication (1.3.6.1.5.5.7.3.1)"},
    {"1.3.6.1.5.5.7.3.2", "Client Authentication (1.3.6.1.5.5.7.3.2)"},
    {"1.3.6.1.5.5.7.3.3", "Code Signing (1.3.6.1.5.5.7.3.3)"},
    {"1.3.6.1.5.5.7.3.4", "Email Protection (1.3.6.1.5.5.7.3.4)"},
    {"1.3.6.1.5.5.7.3.5", "IPSec End System (1.3.6.1.5.5.7.3.5)"},
    {"1.3.6.1.5.5.7.3.6", "IPSec Tunnel (1.3.6.1.5.5.7.3.6)"},
    {"1.3.6.1.5.5.7.3.7", "IPSec User (1.3.6.1.5.5.7.3.7)"},
    {"1.3.6.1.5.5.7.3.8", "Time Stamping (1.3.6.1.5.5.7.3.8)"},
    {"1.3.6.1.5.5.7.3.9", "OCSP Signing (1.3.6.1.5.5.7.3.9)"},
    {"1.3.6.1.5.5.7.3.17", "iKE Intermediate (1.3.6.1.5.5.7.3.17)"},
    {"2.16.840.1.113730.4.1", "Netscape SGC (2.16.840.1.113730.4.1)"},
    {"1.3.6.1.4.1.311.10.3.3", "SGC (1.3.6.1.4.1.311.10.3.3)"},
    {"1.3.6.1.4.1.311.10.3.4", "EFS (1.3.6.1.4.1.311.10.3.4)"},
    {"1.3.6.1.4.1.311.10.3.12", "Document Signing (1.3.6.1.4.1.311.10.3.12)"},
    {"1.3.6.1.4.1.311.20.2.2", "Smart Card Logon (1.3.6.1.4.1.311.20.2.2)"},
    {"1.3.6.1.4.1.311.76.59.1.1", "Windows Hello (1.3.6.1.4.1.311.76.59.1.1)"},
}};

// Names of the keyUsage bits, in bit order.
constexpr std::array<std::string_view, 9> key_usage_names{
    "Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment", "Key Agreement",
    "Certificate Sign",  "CRL Sign",        "Encipher Only",    "Decipher Only",
};

struct KeyKind {
    std::string_view oid;
    std::string_view name;
    std::uint32_t bits;
};
constexpr std::string_view rsa_key_oid = "1.2.840.113549.1.1.1";
constexpr std::string_view ec_key_oid = "1.2.840.10045.2.1";
constexpr std::array<KeyKind, 5> fixed_size_keys{{
    {"1.3.101.112", "Ed25519", 256},
    {"1.3.101.113", "Ed448", 456},
    {"2.16.840.1.101.3.4.3.17", "ML-DSA-44", 0},
    {"2.16.840.1.101.3.4.3.18", "ML-DSA-65", 0},
    {"2.16.840.1.101.3.4.3.19", "ML-DSA-87", 0},
}};

struct Curve {
    std::string_view oid;
    std::string_view name;
    std::uint32_t bits;
    std::optional<std::size_t> point_length;  // uncompressed point, for keys that do not name their curve
};
constexpr std::array<Curve, 4> curves{{
    {"1.2.840.10045.3.1.7", "P-256", 256, 65},
    {"1.3.132.0.34", "P-384", 384, 97},
    {"1.3.132.0.35", "P-521", 521, 133},
    {"1.3.132.0.10", "secp256k1", 256, std::nullopt},  // shares its point length with P-256
}};

constexpr std::string_view ocsp_method = "1.3.6.1.5.5.7.48.1";
constexpr std::string_view ca_issuers_method = "1.3.6.1.5.5.7.48.2";
constexpr std::string_view tls_feature_oid = "1.3.6.1.5.5.7.1.24";
constexpr std::string_view sct_list_oid = "1.3.6.1.4.1.11129.2.4.2";

// The one-line form of a distinguished name: "C=US, O=Example, CN=web01", " + " inside a
// multi-valued RDN, short names where OpenSSL knows them and dotted identifiers otherwise.
// Values are converted to UTF-8 and otherwise written as they are, except that control
// characters (and so the backslash that introduces their escapes) are escaped, so that a hostile
// name cannot reach a terminal as a control code. Values that are not strings are shown as "#"
// and the hexadecimal DER.
constexpr unsigned long name_print_flags = XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT |
                                           ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_DUMP_UNKNOWN | ASN1_STRFLGS_DUMP_DER;
constexpr std::string_view invalid_name_text = "<X509Error: Invalid X.509 name>";

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
struct OpensslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// Frees a structure that X509_get_ext_d2i decoded.
template <typename T, auto Free>
using Decoded = std::unique_ptr<T, Deleter<Free>>;

std::string_view find_name(std::span<const Name> table, std::string_view oid) {
    for (const auto& row : table)
        if (row.oid == oid) return row.name;
    return {};
}

std::string dotted(const ASN1_OBJECT* obj) {
    if (obj == nullptr) return {};
    int needed = OBJ_obj2txt(nullptr, 0, obj, 1);
    if (needed <= 0) return {};
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    int written = OBJ_obj2txt(text.data(), static_cast<int>(text.size()), obj, 1);
    if (written <= 0) return {};
    text.resize(std::min<std::size_t>(static_cast<std::size_t>(written), text.size() - 1));
    return text;
}

std::string_view bytes_of(const ASN1_STRING* s) {
    if (s == nullptr || ASN1_STRING_length(s) <= 0) return {};
    return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

std::string hex_of(const ASN1_STRING* s) { return base::hex_encode(base::as_bytes(bytes_of(s))); }

// The texts of the errors OpenSSL queued for the failed parse, deepest first, and an empty queue.
std::string drain_parse_errors() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const char* reason = ERR_reason_error_string(code);
        if (!text.empty()) text += ": ";
        text += reason != nullptr ? reason : "unknown error";
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            text += " (";
            text += data;
            text += ")";
        }
    }
    return text.empty() ? std::string("not a DER-encoded X.509 certificate") : text;
}

std::optional<base::UtcTime> to_utc(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
    base::CivilTime civil;
    civil.year = std::int64_t{tm.tm_year} + 1900;
    civil.month = static_cast<unsigned>(tm.tm_mon + 1);
    civil.day = static_cast<unsigned>(tm.tm_mday);
    civil.hour = static_cast<unsigned>(tm.tm_hour);
    civil.minute = static_cast<unsigned>(tm.tm_min);
    civil.second = static_cast<unsigned>(tm.tm_sec);
    auto utc = base::from_civil(civil);
    if (!utc) return std::nullopt;
    return *utc;
}

std::string name_text(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, name_print_flags) < 0) return std::string(invalid_name_text);
    BUF_MEM* buffer = nullptr;
    BIO_get_mem_ptr(bio.get(), &buffer);
    if (buffer == nullptr) return std::string(invalid_name_text);
    return std::string(buffer->data, buffer->length);
}

// Big-endian bytes as lower-case hex without leading zeros; "0" for zero.
std::string unsigned_hex(ByteView bytes) {
    std::string hex = base::hex_encode(bytes);
    auto first = hex.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : hex.substr(first);
}

// The serial's two's-complement contents as encoded. OpenSSL keeps a negative serial as its
// magnitude, so the canonical encoding it writes is read back to get the bytes themselves.
std::string serial_text(const ASN1_INTEGER* serial) {
    unsigned char* encoded = nullptr;
    int length = i2d_ASN1_INTEGER(serial, &encoded);
    if (length <= 0) return "0";
    std::unique_ptr<unsigned char, OpensslFree> owner(encoded);
    der::Reader reader(ByteView(encoded, static_cast<std::size_t>(length)));
    auto contents = reader.read_integer_bytes();
    if (contents) return unsigned_hex(*contents);
    return unsigned_hex(base::as_bytes(bytes_of(serial)));
}

// The subjectPublicKeyInfo exactly as it stands in the certificate. Certificates the strict
// reader cannot walk (BER that OpenSSL tolerates) fall back to OpenSSL's own encoding of it.
base::Bytes spki_encoding(ByteView der_bytes, const X509* cert) {
    auto walk = [&]() -> base::Result<base::Bytes, der::DerError> {
        der::Reader top(der_bytes);
        auto certificate = DRELM_TRY(top.read_sequence());
        auto tbs = DRELM_TRY(certificate.read_sequence());
        DRELM_TRY_VOID(tbs.read_optional_explicit(0));  // version
        DRELM_TRY_VOID(tbs.read(der::tag::integer));    // serialNumber
        for (int skipped = 0; skipped < 4; ++skipped)   // signature, issuer, validity, subject
            DRELM_TRY_VOID(tbs.read(der::tag::sequence));
        auto spki = DRELM_TRY(tbs.read(der::tag::sequence));
        return base::Bytes(spki.encoding.begin(), spki.encoding.end());
    };
    if (auto bytes = walk()) return std::move(bytes).value();

    unsigned char* encoded = nullptr;
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &encoded);
    if (length <= 0) return {};
    std::unique_ptr<unsigned char, OpensslFree> owner(encoded);
    return base::Bytes(encoded, encoded + length);
}

std::string digest_hex(const EVP_MD* md, ByteView bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1) return {};
    return base::hex_encode(ByteView(out, length));
}

std::string digest_base64(const EVP_MD* md, ByteView bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1) return {};
    return base::base64_encode(ByteView(out, length));
}

// An RSAPublicKey (RFC 8017): modulus and public exponent as unsigned big-endian bytes.
struct RsaPublicKey {
    ByteView modulus;   // without the sign byte
    ByteView exponent;  // without the sign byte
    bool exponent_negative = false;
};

ByteView without_sign_byte(ByteView integer) {
    return !integer.empty() && integer[0] == 0 ? integer.subspan(1) : integer;
}

std::optional<RsaPublicKey> decode_rsa_key(ByteView key) {
    der::Reader top(key);
    auto decoded = [&]() -> base::Result<RsaPublicKey, der::DerError> {
        auto seq = DRELM_TRY(top.read_sequence());
        auto modulus = DRELM_TRY(seq.read_integer_bytes());
        auto exponent = DRELM_TRY(seq.read_integer_bytes());
        DRELM_TRY_VOID(seq.expect_end());
        DRELM_TRY_VOID(top.expect_end());
        RsaPublicKey rsa;
        rsa.modulus = without_sign_byte(modulus);
        rsa.exponent = without_sign_byte(exponent);
        rsa.exponent_negative = !exponent.empty() && (exponent[0] & 0x80) != 0;
        return rsa;
    }();
    if (!decoded) return std::nullopt;
    return *decoded;
}

void fill_rsa_key(InspectedCertificate& out, ByteView key) {
    auto rsa = decode_rsa_key(key);
    if (!rsa) return;  // an RSA key we cannot read has no size, modulus or exponent
    out.key_size = static_cast<std::uint32_t>(std::min<std::size_t>(rsa->modulus.size(), UINT32_MAX / 8) * 8);
    // Keys of ten bytes or less carry nothing worth showing.
    if (key.size() <= 10) return;
    out.modulus_hex = base::hex_encode(rsa->modulus.first(std::min<std::size_t>(rsa->modulus.size(), 64)));
    if (!rsa->exponent_negative && rsa->exponent.size() <= 4) {
        std::uint32_t e = 0;
        for (auto b : rsa->exponent) e = (e << 8) | b;
        out.exponent = e;
    }
}

void fill_ec_key(InspectedCertificate& out, const X509_ALGOR* algorithm, std::size_t point_length) {
    int param_type = V_ASN1_UNDEF;
    const void* param = nullptr;
    X509_ALGOR_get0(nullptr, &param_type, &param, algorithm);
    if (param_type == V_ASN1_OBJECT) {
        std::string named = dotted(static_cast<const ASN1_OBJECT*>(param));
        for (const auto& c : curves) {
            if (c.oid == named) {
                out.curve = std::string(c.name);
                out.key_size = c.bits;
                return;
            }
        }
    }
    // Without a curve we know, the point's length tells the size.
    for (const auto& c : curves) {
        if (c.point_length && *c.point_length == point_length) {
            out.curve = std::string(c.name);
            out.key_size = c.bits;
            return;
        }
    }
    out.curve = "Unknown";
    out.key_size = 0;
}

void fill_public_key(InspectedCertificate& out, X509* cert) {
    ASN1_OBJECT* algorithm_oid = nullptr;
    const unsigned char* key = nullptr;
    int key_length = 0;
    X509_ALGOR* algorithm = nullptr;
    if (X509_PUBKEY_get0_param(&algorithm_oid, &key, &key_length, &algorithm, X509_get_X509_PUBKEY(cert)) != 1)
        return;
    ByteView key_bytes(key, key != nullptr && key_length > 0 ? static_cast<std::size_t>(key_length) : 0);
    out.public_key_algorithm_oid = dotted(algorithm_oid);
    const std::string& oid = out.public_key_algorithm_oid;

    if (oid == rsa_key_oid) {
        out.public_key_algorithm = "RSA";
        fill_rsa_key(out, key_bytes);
        return;
    }
    if (oid == ec_key_oid) {
        out.public_key_algorithm = "EC";
        fill_ec_key(out, algorithm, key_bytes.size());
        return;
    }
    for (const auto& kind : fixed_size_keys) {
        if (kind.oid == oid) {
            out.public_key_algorithm = std::string(kind.name);
            out.key_size = kind.bits;
            return;
        }
    }
    out.public_key_algorithm = oid;
}

std::string ip_text(ByteView ip) {
    char piece[8];
    std::string text;
    if (ip.size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
            std::snprintf(piece, sizeof piece, i == 0 ? "%u" : ".%u", unsigned{ip[i]});
            text += piece;
        }
    } else if (ip.size() == 16) {
        for (std::size_t i = 0; i < 16; i += 2) {
            std::snprintf(piece, sizeof piece, i == 0 ? "%02x%02x" : ":%02x%02x", unsigned{ip[i]}, unsigned{ip[i + 1]});
            text += piece;
        }
    } else {
        text = base::hex_encode(ip);
    }
    return text;
}

// The URI of a general name, when it is one.
std::optional<std::string> uri_of(const GENERAL_NAME* name) {
    if (name == nullptr || name->type != GEN_URI) return std::nullopt;
    return std::string(bytes_of(name->d.uniformResourceIdentifier));
}

void fill_alt_names(InspectedCertificate& out, const GENERAL_NAMES* names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        switch (name->type) {
            case GEN_DNS:
                out.subject_alt_names.push_back({SanEntry::Kind::Dns, std::string(bytes_of(name->d.dNSName))});
                break;
            case GEN_IPADD:
                out.subject_alt_names.push_back(
                    {SanEntry::Kind::Ip, ip_text(base::as_bytes(bytes_of(name->d.iPAddress)))});
                break;
            case GEN_EMAIL:
                out.subject_alt_names.push_back({SanEntry::Kind::Email, std::string(bytes_of(name->d.rfc822Name))});
                break;
            case GEN_URI:
                out.subject_alt_names.push_back(
                    {SanEntry::Kind::Uri, std::string(bytes_of(name->d.uniformResourceIdentifier))});
                break;
            default:
                break;  // otherName, x400Address, directoryName, ediPartyName, registeredID
        }
    }
}

std::string purpose_text(const std::string& oid, OidNameRegistry& names) {
    if (auto configured = names.lookup(OidTable::Eku, oid)) return *configured + " (" + oid + ")";
    if (auto builtin = find_name(purpose_texts, oid); !builtin.empty()) return std::string(builtin);
    return oid;
}

// The extensions OpenSSL decodes for us. X509_get_ext_d2i answers nothing for an extension that
// is absent, present more than once, or undecodable, which is exactly when its fields keep
// their defaults.
void fill_extensions(InspectedCertificate& out, X509* cert, OidNameRegistry& names) {
    int critical = 0;

    if (Decoded<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(
            static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr)));
        bc) {
        out.is_ca = bc->ca != 0;
        out.basic_constraints_critical = critical == 1;
        std::int64_t path_len = 0;
        if (bc->pathlen != nullptr && ASN1_INTEGER_get_int64(&path_len, bc->pathlen) == 1 && path_len >= 0)
            out.path_len = static_cast<std::int32_t>(std::min<std::int64_t>(path_len, INT32_MAX));
    }

    if (Decoded<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(
            static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, &critical, nullptr)));
        ku) {
        for (std::size_t bit = 0; bit < key_usage_names.size(); ++bit)
            if (ASN1_BIT_STRING_get_bit(ku.get(), static_cast<int>(bit)) == 1)
                out.key_usage.emplace_back(key_usage_names[bit]);
        out.key_usage_critical = critical == 1;
    }

    if (Decoded<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(
            static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
        eku) {
        std::set<std::string> seen;  // a hostile certificate may list many thousands of purposes
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
            std::string oid = dotted(sk_ASN1_OBJECT_value(eku.get(), i));
            if (oid.empty() || !seen.insert(oid).second) continue;
            out.extended_key_usage.push_back(purpose_text(oid, names));
        }
    }

    if (Decoded<GENERAL_NAMES, GENERAL_NAMES_free> san(
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
        san) {
        fill_alt_names(out, san.get());
    }

    if (Decoded<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ski(
            static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(cert, NID_subject_key_identifier, nullptr, nullptr)));
        ski) {
        out.subject_key_id = hex_of(ski.get());
    }

    if (Decoded<AUTHORITY_KEYID, AUTHORITY_KEYID_free> aki(
            static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr)));
        aki && aki->keyid != nullptr) {
        out.authority_key_id = hex_of(aki->keyid);
    }

    if (Decoded<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free> aia(
            static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
        aia) {
        for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
            const ACCESS_DESCRIPTION* entry = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
            auto uri = uri_of(entry->location);
            if (!uri) continue;
            std::string method = dotted(entry->method);
            if (method == ocsp_method) out.ocsp_urls.push_back(std::move(*uri));
            else if (method == ca_issuers_method) out.ca_issuer_urls.push_back(std::move(*uri));
        }
    }

    if (Decoded<CRL_DIST_POINTS, CRL_DIST_POINTS_free> crldp(
            static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
        crldp) {
        for (int i = 0; i < sk_DIST_POINT_num(crldp.get()); ++i) {
            const DIST_POINT* point = sk_DIST_POINT_value(crldp.get(), i);
            if (point->distpoint == nullptr || point->distpoint->type != 0) continue;  // not a fullName
            const GENERAL_NAMES* full_name = point->distpoint->name.fullname;
            for (int j = 0; j < sk_GENERAL_NAME_num(full_name); ++j)
                if (auto uri = uri_of(sk_GENERAL_NAME_value(full_name, j))) out.crl_urls.push_back(std::move(*uri));
        }
    }

    if (Decoded<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free> policies(
            static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr)));
        policies) {
        for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i)
            out.policies.push_back(dotted(sk_POLICYINFO_value(policies.get(), i)->policyid));
    }

    // Extensions whose presence alone matters; each SCT-list extension counts on its own.
    const auto now = base::UtcTime::now().floor_seconds();
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        std::string oid = dotted(X509_EXTENSION_get_object(X509_get_ext(cert, i)));
        if (oid == tls_feature_oid) out.must_staple = true;
        else if (oid == sct_list_oid) out.scts.push_back({"embedded", now});
    }
}

}  // namespace

std::string InspectError::to_string() const { return "Failed to parse certificate: " + detail; }

base::Result<InspectedCertificate, InspectError> inspect_certificate(ByteView der_bytes) {
    return inspect_certificate(der_bytes, *OidNameRegistry::instance());
}

base::Result<InspectedCertificate, InspectError> inspect_certificate(ByteView der_bytes, OidNameRegistry& names) {
    ERR_clear_error();
    if (der_bytes.size() > static_cast<std::size_t>(LONG_MAX))
        return base::Err(InspectError{"input too large"});
    const unsigned char* cursor = der_bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der_bytes.size())));
    if (!cert) return base::Err(InspectError{drain_parse_errors()});

    InspectedCertificate out;
    auto not_before = to_utc(X509_get0_notBefore(cert.get()));
    auto not_after = to_utc(X509_get0_notAfter(cert.get()));
    if (!not_before || !not_after) {
        ERR_clear_error();
        return base::Err(InspectError{"invalid time in the validity period"});
    }
    out.not_before = *not_before;
    out.not_after = *not_after;

    out.serial = serial_text(X509_get0_serialNumber(cert.get()));

    const X509_ALGOR* signature_algorithm = nullptr;
    X509_get0_signature(nullptr, &signature_algorithm, cert.get());
    const ASN1_OBJECT* signature_oid = nullptr;
    X509_ALGOR_get0(&signature_oid, nullptr, nullptr, signature_algorithm);
    out.signature_algorithm_oid = dotted(signature_oid);
    auto signature_name = find_name(signature_names, out.signature_algorithm_oid);
    out.signature_algorithm = signature_name.empty() ? out.signature_algorithm_oid : std::string(signature_name);

    fill_public_key(out, cert.get());
    fill_extensions(out, cert.get(), names);

    out.fingerprint_sha256 = digest_hex(EVP_sha256(), der_bytes);
    out.fingerprint_sha1 = digest_hex(EVP_sha1(), der_bytes);
    out.spki_sha256 = digest_base64(EVP_sha256(), spki_encoding(der_bytes, cert.get()));

    out.subject = name_text(X509_get_subject_name(cert.get()));
    out.issuer = name_text(X509_get_issuer_name(cert.get()));

    long version = X509_get_version(cert.get());
    out.version = version < 0 ? 1 : static_cast<std::uint32_t>(std::min<long>(version, UINT32_MAX - 1) + 1);
    out.der.assign(der_bytes.begin(), der_bytes.end());

    ERR_clear_error();  // undecodable extensions leave errors behind; they are not ours to report
    return out;
}

}  // namespace drelm::certinspect
