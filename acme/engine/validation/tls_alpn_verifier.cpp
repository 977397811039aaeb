#include "acme/engine/validation/tls_alpn_verifier.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/log.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/subject_alt_names.hpp"
#include "core/cert/x509_types.hpp"
#include "core/der/reader.hpp"

namespace drelm::acme::engine::validation {
namespace {

using namespace core::der::literals;
namespace log = base::log;
namespace gn = core::cert::general_name_form;

constexpr std::string_view kTarget = "drelm_acme::server::processing";
constexpr core::der::Oid kAcmeIdentifier = "1.3.6.1.5.5.7.1.31"_oid;
constexpr std::size_t kDigestLength = 32;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A name's text for the log line: printable ASCII as it is, every other byte as \xNN, so a
// name cannot break the line it is written into.
void append_printable(std::string& out, base::ByteView bytes) {
    for (std::uint8_t b : bytes) {
        if (b >= 0x20 && b < 0x7f && b != '\\') out.push_back(static_cast<char>(b));
        else out += fmt::format("\\x{:02x}", b);
    }
}

// The entries of a GeneralNames value, already read strictly, in their order.
struct SanEntries {
    std::vector<core::der::Element> entries;
    std::string text;  // "DNS:a.example, IP:192.0.2.1" for the log; "none" when there is no entry
};

SanEntries read_san_entries(base::ByteView general_names) {
    SanEntries out;
    core::der::Reader outer(general_names);
    auto sequence = outer.read_sequence();
    if (sequence.has_value()) {
        while (!sequence.value().empty()) {
            auto element = sequence.value().read_element();
            if (!element.has_value()) break;
            out.entries.push_back(element.value());
        }
    }
    for (const core::der::Element& entry : out.entries) {
        if (!out.text.empty()) out.text += ", ";
        const std::uint32_t form = entry.tag.number;
        if (form == gn::kDnsName) {
            out.text += "DNS:";
            append_printable(out.text, entry.contents());
        } else if (form == gn::kIpAddress) {
            const auto ip = core::cert::IpAddress::from_octets(entry.contents());
            out.text += "IP:" + (ip ? ip->to_string() : std::string("?"));
        } else if (form == gn::kRfc822Name) {
            out.text += "email:";
            append_printable(out.text, entry.contents());
        } else if (form == gn::kUri) {
            out.text += "URI:";
            append_printable(out.text, entry.contents());
        } else {
            out.text += fmt::format("[{}]", form);
        }
    }
    if (out.text.empty()) out.text = "none";
    return out;
}

// Whether the certificate's subjectAltName is exactly one entry naming `domain`; `shown` gets
// the names for the log.
bool san_names_only(const core::cert::Certificate& certificate, std::string_view domain, std::string& shown) {
    const core::cert::Extension* san = certificate.find_extension(core::cert::oids::subject_alt_name);
    if (san == nullptr) {
        shown = "none";
        return false;
    }
    // The strict reader checks every entry of every form; only then are they looked at one by one.
    if (auto decoded = core::cert::decode_general_names(san->value); !decoded.has_value()) {
        shown = "unreadable (" + decoded.error().located() + ")";
        return false;
    }
    const SanEntries names = read_san_entries(san->value);
    shown = names.text;
    if (names.entries.size() != 1) return false;
    const core::der::Element& only = names.entries.front();
    const base::ByteView contents = only.contents();
    if (const auto ip = core::cert::IpAddress::parse(domain)) {
        return only.tag == core::der::Tag::context(gn::kIpAddress, false) &&
               std::ranges::equal(contents, base::ByteView(ip->octets()));
    }
    return only.tag == core::der::Tag::context(gn::kDnsName, false) &&
           equal_ignoring_ascii_case(
               std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), domain);
}

// The digest the acmeIdentifier extension carries: its value must be one DER OCTET STRING of
// 32 bytes and nothing else. Otherwise why not.
base::Result<base::ByteView, std::string> acme_identifier_digest(base::ByteView value) {
    core::der::Reader reader(value);
    auto digest = reader.read_octet_string();
    if (!digest.has_value()) return base::Err(digest.error().located());
    if (!reader.empty()) return base::Err(fmt::format("trailing data after the OCTET STRING ({} bytes)", reader.remaining()));
    if (digest.value().size() != kDigestLength)
        return base::Err(fmt::format("digest of {} bytes, {} expected", digest.value().size(), kDigestLength));
    return digest.value();
}

// ---- OpenSSL glue ----

using SharedVerifier = std::shared_ptr<const AcmeTlsAlpnVerifier>;

void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SharedVerifier*>(ptr); }

// The SSL_CTX slot that holds the context's reference to its verifier.
int verifier_slot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_verifier);
    return slot;
}

std::string openssl_error_text(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return fmt::format("{}: {}", what, buffer);
}

// Called by OpenSSL in place of X509_verify_cert once the peer's Certificate message is read.
// Only the end-entity certificate counts; whatever else the peer sent is ignored, and so are the
// server name, any stapled OCSP response and the time. Returning 0 with SSL_VERIFY_PEER set
// aborts the handshake with a bad_certificate alert.
int verify_peer_certificate(X509_STORE_CTX* store, void* arg) {
    const auto* verifier = static_cast<const AcmeTlsAlpnVerifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    const int length = leaf == nullptr ? -1 : i2d_X509(leaf, &der);
    if (length <= 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    const auto verdict = verifier->check_certificate(base::ByteView(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    if (verdict.has_value()) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    const bool ip = core::cert::IpAddress::parse(verifier->domain).has_value();
    X509_STORE_CTX_set_error(store, verdict.error() == CertificateRejection::BadEncoding ? X509_V_ERR_CERT_REJECTED
                                    : ip                                               ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                                                       : X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

}  // namespace

std::string_view to_string(CertificateRejection rejection) {
    switch (rejection) {
        case CertificateRejection::BadEncoding: return "BadEncoding";
        case CertificateRejection::NotValidForName: return "NotValidForName";
    }
    return "?";
}

AcmeTlsAlpnVerifier AcmeTlsAlpnVerifier::for_key_authorization(std::string_view key_authorization,
                                                               std::string domain) {
    return AcmeTlsAlpnVerifier{core::cert::sha256(base::as_bytes(key_authorization)), std::move(domain)};
}

std::string AcmeTlsAlpnVerifier::debug_text() const {
    std::string quoted;
    for (char c : domain) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return fmt::format("AcmeTlsAlpnVerifier {{ expected_hash: [{}], domain: \"{}\" }}",
                       fmt::join(expected_hash, ", "), quoted);
}

base::Result<void, CertificateRejection> AcmeTlsAlpnVerifier::check_certificate(
    base::ByteView certificate_der) const {
    // Strict DER throughout; a certificate that repeats an extension (two acmeIdentifiers, two
    // subjectAltNames) is not a certificate (RFC 5280 section 4.2) and is refused here.
    auto decoded = core::cert::decode_certificate_der(certificate_der);
    if (!decoded.has_value()) return base::Err(CertificateRejection::BadEncoding);
    const core::cert::Certificate& certificate = decoded.value();

    std::string names;
    if (!san_names_only(certificate, domain, names)) {
        log::warn(kTarget, "TLS-ALPN-01: certificate subjectAltName {} doesn't match domain {}", names, domain);
        return base::Err(CertificateRejection::NotValidForName);
    }

    const core::cert::Extension* identifier = certificate.find_extension(kAcmeIdentifier);
    if (identifier == nullptr) {
        log::warn(kTarget, "TLS-ALPN-01: certificate missing acmeIdentifier extension");
        return base::Err(CertificateRejection::BadEncoding);
    }
    // Critical, so that no TLS client that does not know the extension could ever take this
    // certificate for an ordinary server certificate (RFC 8737 section 3).
    if (!identifier->critical) {
        log::warn(kTarget, "TLS-ALPN-01: acmeIdentifier extension is not critical");
        return base::Err(CertificateRejection::BadEncoding);
    }
    auto digest = acme_identifier_digest(identifier->value);
    if (!digest.has_value()) {
        log::warn(kTarget, "TLS-ALPN-01: malformed acmeIdentifier extension: {}", digest.error());
        return base::Err(CertificateRejection::BadEncoding);
    }
    if (!std::ranges::equal(digest.value(), expected_hash)) {
        log::warn(kTarget, "TLS-ALPN-01: acmeIdentifier hash mismatch");
        return base::Err(CertificateRejection::BadEncoding);
    }
    log::info(kTarget, "TLS-ALPN-01: acmeIdentifier extension verified");
    return base::Ok{};
}

base::Result<void, std::string> install_tls_alpn_verifier(SSL_CTX* ctx,
                                                          std::shared_ptr<const AcmeTlsAlpnVerifier> verifier) {
    if (ctx == nullptr || verifier == nullptr) return base::Err(std::string("no TLS context or verifier"));
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return base::Err(openssl_error_text("setting the lowest TLS version"));

    std::string schemes;
    for (std::string_view scheme : kTlsAlpnSignatureSchemes) {
        if (!schemes.empty()) schemes.push_back(':');
        schemes += scheme;
    }
    if (SSL_CTX_set1_sigalgs_list(ctx, schemes.c_str()) != 1)
        return base::Err(openssl_error_text("setting the signature schemes"));

    // The protocol list in its wire form: one length byte, then the name.
    std::string alpn(1, static_cast<char>(kAcmeTlsAlpnProtocol.size()));
    alpn += kAcmeTlsAlpnProtocol;
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                                static_cast<unsigned int>(alpn.size())) != 0)  // 0 is success here
        return base::Err(openssl_error_text("setting the application protocols"));

    const int slot = verifier_slot();
    if (slot < 0) return base::Err(openssl_error_text("reserving the verifier's slot"));
    auto* held = new SharedVerifier(std::move(verifier));
    auto* previous = static_cast<SharedVerifier*>(SSL_CTX_get_ex_data(ctx, slot));
    if (SSL_CTX_set_ex_data(ctx, slot, held) != 1) {
        delete held;
        return base::Err(openssl_error_text("keeping the verifier"));
    }
    delete previous;

    // The callback replaces path validation altogether: no trust store, chain, dates or
    // revocation. What it does not replace is the proof of possession: OpenSSL checks the peer's
    // ServerKeyExchange (TLS 1.2) or CertificateVerify (TLS 1.3) signature with the public key of
    // the very certificate the callback accepted, under the schemes set above, and fails the
    // handshake when it does not verify. So an accepted handshake means the peer holds the key
    // of a certificate that passed the check.
    SSL_CTX_set_cert_verify_callback(ctx, &verify_peer_certificate, const_cast<AcmeTlsAlpnVerifier*>(held->get()));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return base::Ok{};
}

std::optional<std::string> alpn_negotiation_fault(const SSL* ssl) {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &length);
    if (chosen == nullptr || length == 0) return std::string("no application protocol negotiated");
    const std::string_view protocol(reinterpret_cast<const char*>(chosen), length);
    if (protocol == kAcmeTlsAlpnProtocol) return std::nullopt;
    std::string shown;
    append_printable(shown, base::ByteView(chosen, length));
    return fmt::format("peer negotiated application protocol {} instead of {}", shown, kAcmeTlsAlpnProtocol);
}

}  // namespace drelm::acme::engine::validation
