/*
 * Turns the DER bytes of one X.509 certificate into plain strings, numbers and lists.
 * inspect_certificate lets OpenSSL parse the input, refuses trailing bytes and unreadable validity
 * times, and then has the fill functions each write their part of one result. Key details and the
 * key digest both rest on the bytes that spki_encoding cuts from the input. A key or extension
 * that cannot be read leaves its fields at their defaults instead of failing the whole call.
 * OpenSSL's error queue is shared by the thread, so it is cleared before parsing and again before
 * a successful return.
 */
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
#include "core/algo/algorithm_id.hpp"
#include "core/algo/spki.hpp"
#include "core/der/reader.hpp"

namespace drelm::certinspect {
namespace {

namespace algo = core::algo;
namespace der = core::der;
using base::ByteView;

// Both views must point at string literals, as in the tables below, because find_name hands them
// out without copying.
struct Name {
    std::string_view oid;
    std::string_view name;
};

// The RSA with SHA and ECDSA names are spelled as OpenSSL prints them, and the bundle test
// compares them with its output. An algorithm without a row is shown by its dotted identifier.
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

// Plain RSA and EC keys have branches of their own in fill_public_key, so they are not rows of
// key_names.
constexpr std::string_view rsa_key_oid = "1.2.840.113549.1.1.1";
// The same identifier marks an RSA-PSS key and an RSA-PSS signature, so it also stands in
// signature_names. Such a key gets a name and a size but no modulus or exponent.
constexpr std::string_view rsa_pss_key_oid = "1.2.840.113549.1.1.10";
constexpr std::string_view ec_key_oid = "1.2.840.10045.2.1";
// Key types shown by name; their sizes, like every key size, come from the key itself.
constexpr std::array<Name, 6> key_names{{
    {rsa_pss_key_oid, "RSA-PSS"},
    {"1.3.101.112", "Ed25519"},
    {"1.3.101.113", "Ed448"},
    {"2.16.840.1.101.3.4.3.17", "ML-DSA-44"},
    {"2.16.840.1.101.3.4.3.18", "ML-DSA-65"},
    {"2.16.840.1.101.3.4.3.19", "ML-DSA-87"},
}};

// Authority information entries with an access method other than these two are ignored.
constexpr std::string_view ocsp_method = "1.3.6.1.5.5.7.48.1";
constexpr std::string_view ca_issuers_method = "1.3.6.1.5.5.7.48.2";
// This identifier and the next are matched by presence in the last loop of fill_extensions; their
// contents are not decoded.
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
// Shown in place of a subject or issuer that OpenSSL cannot print, so that a bad name does not
// fail the inspection.
constexpr std::string_view invalid_name_text = "<X509Error: Invalid X.509 name>";

// The freeing function is part of the type, so the smart pointers store no function pointer and
// cannot be given the wrong one at run time.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
// OPENSSL_free is a macro and cannot be a template argument, hence a deleter of its own for
// buffers that the i2d functions allocate.
struct OpensslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// Frees a structure that X509_get_ext_d2i decoded.
template <typename T, auto Free>
using Decoded = std::unique_ptr<T, Deleter<Free>>;

// An empty view means the identifier has no row, so callers test for empty before using the name.
std::string_view find_name(std::span<const Name> table, std::string_view oid) {
    for (const auto& row : table)
        if (row.oid == oid) return row.name;
    return {};
}

// The last argument 1 asks OpenSSL for the numeric form even where it knows a name, which lets the
// result be compared with the tables. A null or unprintable object gives an empty string.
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

// The view points into the ASN.1 string itself, so it must not outlive the structure that owns it.
// The length comes from the encoding, so an embedded zero byte does not cut the text short.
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
    // Each call removes the oldest queued error and returns 0 once the queue is empty, so the loop
    // also leaves nothing behind for the next parse.
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const char* reason = ERR_reason_error_string(code);
        if (!text.empty()) text += ": ";
        text += reason != nullptr ? reason : "unknown error";
        // The extra data is text only when this flag is set; otherwise it must not be read as a
        // string.
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
            text += " (";
            text += data;
            text += ")";
        }
    }
    return text.empty() ? std::string("not a DER-encoded X.509 certificate") : text;
}

// The null check matters because ASN1_TIME_to_tm takes a null time to mean the current time, which
// would pass for a real date.
std::optional<base::UtcTime> to_utc(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
    base::CivilTime civil;
    // The tm year counts from 1900 and its month from 0, so March 2025 arrives as 125 and 2 and
    // becomes 2025 and 3.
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

// A negative return is the failure sign here; zero is the valid result for a name without entries.
std::string name_text(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, name_print_flags) < 0) return std::string(invalid_name_text);
    BUF_MEM* buffer = nullptr;
    // The buffer still belongs to the BIO and has no terminator, so the text is copied by length
    // before the BIO is freed.
    BIO_get_mem_ptr(bio.get(), &buffer);
    if (buffer == nullptr) return std::string(invalid_name_text);
    return std::string(buffer->data, buffer->length);
}

// Big-endian bytes as lower-case hex without leading zeros; "0" for zero.
std::string unsigned_hex(ByteView bytes) {
    std::string hex = base::hex_encode(bytes);
    // Zeros are dropped by digit, not by byte, so the byte 0a gives "a" and the length may be odd.
    auto first = hex.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : hex.substr(first);
}

// The serial's two's-complement contents as encoded. OpenSSL keeps a negative serial as its
// magnitude, so the canonical encoding it writes is read back to get the bytes themselves.
std::string serial_text(const ASN1_INTEGER* serial) {
    // A null pointer makes OpenSSL allocate the output buffer, which owner then frees. The serial
    // 128 is written as 02 02 00 80; its contents 00 80 are shown as "80".
    unsigned char* encoded = nullptr;
    int length = i2d_ASN1_INTEGER(serial, &encoded);
    if (length <= 0) return "0";
    std::unique_ptr<unsigned char, OpensslFree> owner(encoded);
    der::Reader reader(ByteView(encoded, static_cast<std::size_t>(length)));
    auto contents = reader.read_integer_bytes();
    if (contents) return unsigned_hex(*contents);
    // Should the reader refuse that encoding, the stored magnitude is shown instead.
    return unsigned_hex(base::as_bytes(bytes_of(serial)));
}

// The subjectPublicKeyInfo exactly as it stands in the certificate. Certificates the strict
// reader cannot walk (BER that OpenSSL tolerates) fall back to OpenSSL's own encoding of it.
base::Bytes spki_encoding(ByteView der_bytes, const X509* cert) {
    // The lambda gives the reading macros a Result to return into, so a failed step ends the walk
    // and leads to the fallback, not out of the function.
    auto walk = [&]() -> base::Result<base::Bytes, der::DerError> {
        der::Reader top(der_bytes);
        auto certificate = DRELM_TRY(top.read_sequence());
        auto tbs = DRELM_TRY(certificate.read_sequence());
        DRELM_TRY_VOID(tbs.read_optional_explicit(0));  // version
        DRELM_TRY_VOID(tbs.read(der::tag::integer));    // serialNumber
        // These four fields are all SEQUENCEs in a fixed order, so one loop passes over them. With
        // one skip too few or too many, a different element would be taken for the key.
        for (int skipped = 0; skipped < 4; ++skipped)   // signature, issuer, validity, subject
            DRELM_TRY_VOID(tbs.read(der::tag::sequence));
        auto spki = DRELM_TRY(tbs.read(der::tag::sequence));
        return base::Bytes(spki.encoding.begin(), spki.encoding.end());
    };
    // The bytes from the input are preferred because a re-encoded key could differ from what the
    // certificate carries, and the digest would differ with it.
    if (auto bytes = walk()) return std::move(bytes).value();

    unsigned char* encoded = nullptr;
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &encoded);
    if (length <= 0) return {};
    std::unique_ptr<unsigned char, OpensslFree> owner(encoded);
    return base::Bytes(encoded, encoded + length);
}

// A digest that OpenSSL cannot compute gives an empty string, so one missing fingerprint does not
// lose the rest of the report.
std::string digest_hex(const EVP_MD* md, ByteView bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1) return {};
    return base::hex_encode(ByteView(out, length));
}

// The base64 covers the raw digest bytes, not their hex text, which is the usual form of a public
// key pin.
std::string digest_base64(const EVP_MD* md, ByteView bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1) return {};
    return base::base64_encode(ByteView(out, length));
}

// DER puts one 00 before a positive integer whose top bit is set, so 00 c1 becomes c1. At most one
// byte is removed.
ByteView without_sign_byte(ByteView integer) {
    return !integer.empty() && integer[0] == 0 ? integer.subspan(1) : integer;
}

void fill_rsa_key(InspectedCertificate& out, const algo::SpkiParts& spki) {
    // The size is set before the checks below, so it can be present even when modulus and exponent
    // are not shown.
    out.key_size = algo::public_key_bits(spki).value_or(0);
    auto rsa = algo::read_rsa_public_key(spki.key_bits);
    // An RSA key that does not read has no modulus or exponent; keys of ten bytes or less carry
    // nothing worth showing.
    if (!rsa || spki.key_bits.size() <= 10) return;
    const ByteView modulus = without_sign_byte(rsa->modulus);
    // Only the first 64 bytes are kept, 128 hex digits. For a 2048-bit key that is a quarter of
    // the modulus.
    out.modulus_hex = base::hex_encode(modulus.first(std::min<std::size_t>(modulus.size(), 64)));
    const ByteView exponent = without_sign_byte(rsa->exponent);
    // The sign is tested on the integer as encoded, since dropping the 00 hides it: 00 80 00 00 01
    // is positive and 80 00 00 01 negative, yet both end up as the same four bytes.
    const bool negative = !rsa->exponent.empty() && (rsa->exponent[0] & 0x80) != 0;
    if (!negative && exponent.size() <= 4) {
        std::uint32_t e = 0;
        // The bytes 01 00 01 build up as 1, 256 and 65537. Four bytes just fill the 32-bit value;
        // a longer exponent is left unset.
        for (auto b : exponent) e = (e << 8) | b;
        out.exponent = e;
    }
}

// The length of an uncompressed point on a curve of that size.
std::size_t point_length(std::uint32_t bits) { return 1 + 2 * ((bits + 7) / 8); }

void fill_ec_key(InspectedCertificate& out, const algo::SpkiParts& spki) {
    // These defaults come first so that each path below, including the one where no curve matches,
    // leaves both fields set.
    out.curve = "Unknown";
    out.key_size = 0;
    // A named curve decides; one outside the table is shown by its identifier.
    if (auto oid = algo::curve_parameter(spki)) {
        if (const algo::NamedCurve* curve = algo::named_curve(*oid)) {
            out.curve = std::string(curve->name);
            out.key_size = curve->bits;
        } else {
            out.curve = "Unknown (" + oid->to_string() + ")";
        }
        return;
    }
    // Without one, the point's length tells which of the curves the system signs on it is.
    for (auto id : {algo::AlgorithmId::EcdsaP256, algo::AlgorithmId::EcdsaP384, algo::AlgorithmId::EcdsaP521}) {
        const algo::NamedCurve* curve = algo::named_curve(*algo::ec_curve_oid(id));
        // The lengths are distinct: 65 bytes for P-256, 97 for P-384 and 133 for P-521, whose 521
        // bits round up to 66 bytes per coordinate.
        if (point_length(curve->bits) == spki.key_bits.size()) {
            out.curve = std::string(curve->name);
            out.key_size = curve->bits;
            return;
        }
    }
}

void fill_public_key(InspectedCertificate& out, X509* cert, ByteView spki_der) {
    ASN1_OBJECT* algorithm_oid = nullptr;
    // The returned object belongs to the certificate and is not freed here. On failure the key
    // fields keep their defaults.
    if (X509_PUBKEY_get0_param(&algorithm_oid, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert)) != 1) return;
    out.public_key_algorithm_oid = dotted(algorithm_oid);
    // This refers to the field in out, so the branches below must not assign that field while they
    // compare against it.
    const std::string& oid = out.public_key_algorithm_oid;
    auto spki = algo::read_spki(spki_der);
    // The algorithm name comes from OpenSSL and is still shown; the empty parts let the branches
    // dereference spki without a check.
    if (!spki) spki = algo::SpkiParts{};  // a key the strict reader cannot read has no size

    if (oid == rsa_key_oid) {
        out.public_key_algorithm = "RSA";
        fill_rsa_key(out, *spki);
    } else if (oid == ec_key_oid) {
        out.public_key_algorithm = "EC";
        fill_ec_key(out, *spki);
    } else if (auto name = find_name(key_names, oid); !name.empty()) {
        out.public_key_algorithm = std::string(name);
        out.key_size = algo::public_key_bits(*spki).value_or(0);
    } else {
        out.public_key_algorithm = oid;
    }
}

std::string ip_text(ByteView ip) {
    // The longest piece is ":ffff", five characters and the terminator, so eight bytes are enough.
    char piece[8];
    std::string text;
    if (ip.size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
            std::snprintf(piece, sizeof piece, i == 0 ? "%u" : ".%u", unsigned{ip[i]});
            text += piece;
        }
    } else if (ip.size() == 16) {
        // Groups are written in full without shortening, so the loopback address reads
        // 0000:0000:0000:0000:0000:0000:0000:0001.
        for (std::size_t i = 0; i < 16; i += 2) {
            std::snprintf(piece, sizeof piece, i == 0 ? "%02x%02x" : ":%02x%02x", unsigned{ip[i]}, unsigned{ip[i + 1]});
            text += piece;
        }
    } else {
        // Any other length, such as the 8 bytes of an IPv4 address with its mask, is shown as
        // plain hex.
        text = base::hex_encode(ip);
    }
    return text;
}

// The URI of a general name, when it is one.
std::optional<std::string> uri_of(const GENERAL_NAME* name) {
    // The value is a union, so the type has to be checked before the URI member is read.
    if (name == nullptr || name->type != GEN_URI) return std::nullopt;
    return std::string(bytes_of(name->d.uniformResourceIdentifier));
}

void fill_alt_names(InspectedCertificate& out, const GENERAL_NAMES* names) {
    // Names keep the certificate's order, duplicates included.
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
    // The registry is asked first, so a configured name overrides the built-in one. It holds the
    // name alone, so the identifier is added here; the built-in texts already contain it.
    if (auto configured = names.lookup(OidTable::Eku, oid)) return *configured + " (" + oid + ")";
    if (auto builtin = find_name(purpose_texts, oid); !builtin.empty()) return std::string(builtin);
    return oid;
}

// The extensions OpenSSL decodes for us. X509_get_ext_d2i answers nothing for an extension that
// is absent, present more than once, or undecodable, which is exactly when its fields keep
// their defaults.
void fill_extensions(InspectedCertificate& out, X509* cert, OidNameRegistry& names) {
    // Each lookup that is given this variable overwrites it, with a negative value when the
    // extension is absent or repeated. It must be read inside the matching block, before the next
    // lookup.
    int critical = 0;

    if (Decoded<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(
            static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr)));
        bc) {
        out.is_ca = bc->ca != 0;
        out.basic_constraints_critical = critical == 1;
        std::int64_t path_len = 0;
        // A path length that is absent, negative or too large for 64 bits leaves the default. One
        // that fits but exceeds the 32-bit field is capped.
        if (bc->pathlen != nullptr && ASN1_INTEGER_get_int64(&path_len, bc->pathlen) == 1 && path_len >= 0)
            out.path_len = static_cast<std::int32_t>(std::min<std::int64_t>(path_len, INT32_MAX));
    }

    if (Decoded<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(
            static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, &critical, nullptr)));
        ku) {
        // Bit 0 is the highest bit of the first byte, so a byte 06 sets bits 5 and 6 and gives
        // "Certificate Sign" and "CRL Sign". Bits beyond the encoded string read as 0.
        for (std::size_t bit = 0; bit < key_usage_names.size(); ++bit)
            if (ASN1_BIT_STRING_get_bit(ku.get(), static_cast<int>(bit)) == 1)
                out.key_usage.emplace_back(key_usage_names[bit]);
        out.key_usage_critical = critical == 1;
    }

    if (Decoded<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(
            static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
        eku) {
        // The set makes the duplicate check cheap, while the vector keeps the order of first
        // appearance.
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

    // The extension may name the issuer by directory name and serial alone; without a key
    // identifier the field stays unset.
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
            // The location can be a name of another kind, for which there is no URL to show, so
            // the entry is skipped.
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
            // The point's name is a union too: type 0 is the full name, and reading that member
            // for a relative name would misread the memory.
            if (point->distpoint == nullptr || point->distpoint->type != 0) continue;  // not a fullName
            const GENERAL_NAMES* full_name = point->distpoint->name.fullname;
            // One point may list several locations, and each URI among them is kept in order.
            for (int j = 0; j < sk_GENERAL_NAME_num(full_name); ++j)
                if (auto uri = uri_of(sk_GENERAL_NAME_value(full_name, j))) out.crl_urls.push_back(std::move(*uri));
        }
    }

    if (Decoded<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free> policies(
            static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr)));
        policies) {
        // Only the policy identifiers are taken; their qualifiers are ignored.
        for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i)
            out.policies.push_back(dotted(sk_POLICYINFO_value(policies.get(), i)->policyid));
    }

    // Extensions whose presence alone matters; each SCT-list extension counts on its own.
    const auto now = base::UtcTime::now().floor_seconds();
    // Walking the raw list also sees repeated extensions, for which X509_get_ext_d2i would return
    // nothing.
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        std::string oid = dotted(X509_EXTENSION_get_object(X509_get_ext(cert, i)));
        if (oid == tls_feature_oid) out.must_staple = true;
        else if (oid == sct_list_oid) out.scts.push_back({"embedded", now});
    }
}

}  // namespace

std::string InspectError::to_string() const { return "Failed to parse certificate: " + detail; }

base::Result<InspectedCertificate, InspectError> inspect_certificate(ByteView der_bytes) {
    // Uses the process's shared registry; the overload below lets a caller supply its own names.
    return inspect_certificate(der_bytes, *OidNameRegistry::instance());
}

base::Result<InspectedCertificate, InspectError> inspect_certificate(ByteView der_bytes, OidNameRegistry& names) {
    // Errors left by earlier OpenSSL calls on this thread would otherwise show up in the text of
    // drain_parse_errors.
    ERR_clear_error();
    // d2i_X509 takes its length as a long, so a larger size would be changed by the cast below.
    if (der_bytes.size() > static_cast<std::size_t>(LONG_MAX))
        return base::Err(InspectError{"input too large"});
    // OpenSSL moves this pointer just past what it decoded. With 1000 bytes of certificate and one
    // newline, the check below finds 1000 decoded and 1 remaining.
    const unsigned char* cursor = der_bytes.data();
    X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der_bytes.size())));
    if (!cert) return base::Err(InspectError{drain_parse_errors()});
    // Bytes after the certificate would enter its fingerprints: the input must be the certificate.
    if (const auto decoded = static_cast<std::size_t>(cursor - der_bytes.data()); decoded != der_bytes.size())
        return base::Err(InspectError{"trailing data after the certificate: decoded " + std::to_string(decoded) +
                                      " bytes, " + std::to_string(der_bytes.size() - decoded) + " bytes remaining"});

    InspectedCertificate out;
    // Both times are required, because without them the result would have no meaningful validity
    // period.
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
    // The algorithm and its identifier point into cert, so they are turned into text while cert is
    // alive and are not freed.
    X509_get0_signature(nullptr, &signature_algorithm, cert.get());
    const ASN1_OBJECT* signature_oid = nullptr;
    X509_ALGOR_get0(&signature_oid, nullptr, nullptr, signature_algorithm);
    out.signature_algorithm_oid = dotted(signature_oid);
    auto signature_name = find_name(signature_names, out.signature_algorithm_oid);
    out.signature_algorithm = signature_name.empty() ? out.signature_algorithm_oid : std::string(signature_name);

    // Encoded once and used twice, for the key fields and for the digest, so both describe the
    // same bytes.
    const base::Bytes spki = spki_encoding(der_bytes, cert.get());
    fill_public_key(out, cert.get(), spki);
    fill_extensions(out, cert.get(), names);

    // The fingerprints cover the caller's bytes, which the trailing-data check has shown to be the
    // certificate and nothing more.
    out.fingerprint_sha256 = digest_hex(EVP_sha256(), der_bytes);
    out.fingerprint_sha1 = digest_hex(EVP_sha1(), der_bytes);
    out.spki_sha256 = digest_base64(EVP_sha256(), spki);

    out.subject = name_text(X509_get_subject_name(cert.get()));
    out.issuer = name_text(X509_get_issuer_name(cert.get()));

    long version = X509_get_version(cert.get());
    // The encoded version counts from 0, so a v3 certificate holds 2 and is shown as 3. The cap
    // keeps the added 1 from wrapping round to 0, and a negative version is shown as 1.
    out.version = version < 0 ? 1 : static_cast<std::uint32_t>(std::min<long>(version, UINT32_MAX - 1) + 1);
    // The result keeps its own copy, so it stays valid after the caller's buffer is gone.
    out.der.assign(der_bytes.begin(), der_bytes.end());

    ERR_clear_error();  // undecodable extensions leave errors behind; they are not ours to report
    return out;
}

}  // namespace drelm::certinspect
