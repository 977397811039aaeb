#include "acme/server/tls_serving_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "acme/http/http_listener.hpp"
#include "acme/http/run_on.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::server {
namespace {

namespace log = base::log;
namespace ssl = boost::asio::ssl;
using Context = std::shared_ptr<ssl::context>;

constexpr std::string_view kTarget = "drelm_acme::server";

// TLS 1.3 suites, then the TLS 1.2 ones, in the server's order of preference.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// OpenSSL 3.0 has no hybrid post-quantum group; these three are what it can offer.
constexpr const char* kGroups = "X25519:P-256:P-384";

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using Result = base::Result<Context, std::string>;

// The reason OpenSSL gives for its last failure; the queue is left empty.
std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Every PEM block of the text; a text without any is no blocks, not an error.
base::Result<std::vector<core::der::PemBlock>, std::string> pem_blocks(std::string_view text) {
    auto blocks = core::der::pem_decode_all(text);
    if (blocks) return std::move(blocks).value();
    if (blocks.error().kind() == core::der::PemError::Kind::NoBlock) return std::vector<core::der::PemBlock>{};
    return base::Err(blocks.error().to_string());
}

// The "CERTIFICATE" blocks, in order.
base::Result<std::vector<Certificate>, std::string> read_certificates(std::string_view text) {
    auto blocks = DRELM_TRY(pem_blocks(text));
    std::vector<Certificate> certificates;
    for (const auto& block : blocks) {
        if (block.label != "CERTIFICATE") continue;
        const unsigned char* cursor = block.der.data();
        Certificate cert(d2i_X509(nullptr, &cursor, static_cast<long>(block.der.size())));
        if (!cert || cursor != block.der.data() + block.der.size()) {
            ERR_clear_error();
            return base::Err(std::string("invalid certificate in PEM block"));
        }
        certificates.push_back(std::move(cert));
    }
    return certificates;
}

// The first private key block, or null when there is none. The decoded bytes are wiped.
base::Result<PrivateKey, std::string> read_private_key(std::string_view text) {
    auto blocks = DRELM_TRY(pem_blocks(text));
    PrivateKey key;
    bool found = false;
    bool valid = true;
    for (auto& block : blocks) {
        const int type = block.label == "RSA PRIVATE KEY"   ? EVP_PKEY_RSA
                         : block.label == "EC PRIVATE KEY" ? EVP_PKEY_EC
                         : block.label == "PRIVATE KEY"    ? EVP_PKEY_NONE
                                                           : -1;
        if (type != -1 && !found) {
            found = true;
            const unsigned char* cursor = block.der.data();
            const long length = static_cast<long>(block.der.size());
            key.reset(type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &cursor, length)
                                            : d2i_PrivateKey(type, nullptr, &cursor, length));
            valid = key != nullptr;
        }
        base::secure_wipe(block.der.data(), block.der.size());
    }
    if (!valid) {
        ERR_clear_error();
        return base::Err(std::string("invalid private key in PEM block"));
    }
    return key;
}

// OpenSSL 3.0 judges the strength of the keys and signatures in our own chain, and one it cannot
// read (an ML-DSA CA key, an ML-DSA or composite signature) has no strength it knows, so it
// refuses the chain outright ("ca md too weak") and an ML-DSA CA's server never starts. Our own
// chain was made by our CA with algorithms we vouch for, and a client judges it by its own rules;
// so for our chain an algorithm OpenSSL cannot read passes, and everything else, every peer's
// certificate included, keeps OpenSSL's own rule.
using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

// The rule a new context starts with.
SecurityCallback openssl_security_rule() {
    static const SecurityCallback rule = [] {
        SSL_CTX* probe = SSL_CTX_new(TLS_method());
        const SecurityCallback found = SSL_CTX_get_security_callback(probe);
        SSL_CTX_free(probe);
        return found;
    }();
    return rule;
}

int own_chain_security(const SSL* connection, const SSL_CTX* context, int op, int bits, int nid, void* other,
                       void* ex) {
    // A strength of -1 is OpenSSL's "cannot tell"; a peer's certificate carries SSL_SECOP_PEER.
    if ((op == SSL_SECOP_CA_MD || op == SSL_SECOP_CA_KEY) && bits < 0) {
        // Failing to read the key left its error on this thread's queue, and a handshake that
        // finds an error there when it waits for the client's next record fails with it
        // ("decode error"). The check is run for every handshake, so the error goes here.
        ERR_clear_error();
        return 1;
    }
    return openssl_security_rule()(connection, context, op, bits, nid, other, ex);
}

// The context every branch starts from: versions, cipher order, groups, the chain and the key.
Result base_context(const std::vector<Certificate>& chain, EVP_PKEY* key) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Idle kept-alive connections keep no read or write buffers.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_ciphersuites(native, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1 ||
        SSL_CTX_set1_groups_list(native, kGroups) != 1) {
        return base::Err(openssl_reason());
    }
    if (chain.empty()) return base::Err(std::string("no certificate in the certificate file"));
    SSL_CTX_set_security_callback(native, own_chain_security);
    if (SSL_CTX_use_certificate(native, chain.front().get()) != 1) return base::Err(openssl_reason());
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(native, chain[i].get()) != 1) return base::Err(openssl_reason());
    }
    if (X509_check_private_key(chain.front().get(), key) != 1) {
        ERR_clear_error();
        return base::Err(std::string("the private key does not match the certificate"));
    }
    if (SSL_CTX_use_PrivateKey(native, key) != 1) {
        return base::Err(openssl_reason());
    }
    return context;
}

// Certificate and key texts to a context without client authentication, announcing "h2" and
// "http/1.1"; `no_key` is the error when the key text holds no key.
Result context_from_texts(std::string_view cert_text, std::string_view key_text, std::string_view no_key) {
    auto chain = DRELM_TRY(read_certificates(cert_text));
    auto key = DRELM_TRY(read_private_key(key_text));
    if (!key) return base::Err(std::string(no_key));
    auto context = DRELM_TRY(base_context(chain, key.get()));
    http::offer_http2_and_http11(*context);
    return context;
}

std::string read_error(const base::FileError& error) { return error.detail; }

// Branch with client certificates: everything read here, errors returned as they are.
base::Result<Context, ServerError> context_with_client_ca(const AcmeServerConfig& config) {
    auto fail = [](std::string text) { return base::Err(ServerError(std::move(text))); };
    auto cert_text = base::read_file(*config.tls_cert);
    if (!cert_text) return fail(read_error(cert_text.error()));
    auto chain = read_certificates(*cert_text);
    if (!chain) return fail(chain.error());

    PrivateKey key;
    if (config.tls_key_pem) {
        auto read = read_private_key(config.tls_key_pem->view());
        if (!read) return fail(read.error());
        if (!*read) return fail("No private key found in lockbox PEM");
        key = std::move(read).value();
    } else {
        auto key_file = base::read_secret_file(*config.tls_key);
        if (!key_file) return fail(read_error(key_file.error()));
        const std::string_view text(reinterpret_cast<const char*>(key_file->data()), key_file->size());
        auto read = read_private_key(text);
        if (!read) return fail(read.error());
        if (!*read) return fail("No private key found in key file");
        key = std::move(read).value();
    }

    auto ca_text = base::read_file(*config.client_ca);
    if (!ca_text) return fail(read_error(ca_text.error()));
    auto anchors = read_certificates(*ca_text);
    if (!anchors) return fail(anchors.error());
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    for (const auto& anchor : *anchors) {
        if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) return fail("Failed to add CA cert: " + openssl_reason());
    }
    if (anchors->empty()) return fail("Failed to build client cert verifier: no trust anchors in the client CA file");

    auto context = base_context(*chain, key.get());
    if (!context) return fail("Failed to build TLS config: " + context.error());
    SSL_CTX* native = (*context)->native_handle();
    // Without FAIL_IF_NO_PEER_CERT: a client without a certificate is let in, one with a
    // certificate must chain to the bundle, for client authentication.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(native), X509_PURPOSE_SSL_CLIENT);
    if (SSL_CTX_set1_verify_cert_store(native, store.get()) != 1) {
        return fail("Failed to build client cert verifier: " + openssl_reason());
    }
    for (const auto& anchor : *anchors) {
        if (SSL_CTX_add_client_CA(native, anchor.get()) != 1) return fail("Failed to build client cert verifier: " + openssl_reason());
    }
    // Resumed sessions of verified clients need a context of their own.
    static constexpr unsigned char kSessionContext[] = "drelm-acme";
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
    return std::move(context).value();
}

Result context_from_lockbox(const std::string& cert_text, const base::SecretString& key_pem) {
    return context_from_texts(cert_text, key_pem.view(), "No private key found in lockbox PEM");
}

Result context_from_files(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
    auto cert_text = base::read_file(cert_path);
    if (!cert_text) return base::Err(read_error(cert_text.error()));
    auto key_file = base::read_secret_file(key_path);
    if (!key_file) return base::Err(read_error(key_file.error()));
    const std::string_view key_text(reinterpret_cast<const char*>(key_file->data()), key_file->size());
    return context_from_texts(*cert_text, key_text, "No private key found in key file");
}

}  // namespace

boost::asio::awaitable<base::Result<Context, ServerError>> configure_tls(const AcmeServerConfig& config,
                                                                           std::optional<boost::asio::any_io_executor> blocking) {
    const std::string cert_path = config.tls_cert->string();
    log::info(kTarget, "Loading TLS certificate from: {}", cert_path);
    Context context;
    if (config.client_ca) {
        log::info(kTarget, "Client CA configured for mTLS: {}", config.client_ca->string());
        auto built = context_with_client_ca(config);
        if (!built) co_return base::Err(std::move(built).error());
        context = std::move(built).value();
    } else if (config.tls_key_pem) {
        log::info(kTarget, "Loading TLS private key from encrypted lockbox");
        auto cert_text = base::read_file(*config.tls_cert);
        if (!cert_text) {
            const std::string reason = read_error(cert_text.error());
            log::error(kTarget, "Failed to read TLS cert: {}", reason);
            co_return base::Err(ServerError(reason));
        }
        const std::string cert = std::move(cert_text).value();
        const base::SecretString key_pem = config.tls_key_pem->clone();
        Result built = co_await http::run_on(blocking, [&] { return context_from_lockbox(cert, key_pem); });
        if (!built) {
            log::error(kTarget, "Failed to load TLS config from lockbox: {}", built.error());
            co_return base::Err(ServerError(built.error()));
        }
        context = std::move(built).value();
    } else {
        const std::filesystem::path key_path = *config.tls_key;
        log::info(kTarget, "Loading TLS private key from: {}", key_path.string());
        const std::filesystem::path cert_file = *config.tls_cert;
        Result built = co_await http::run_on(blocking, [&] { return context_from_files(cert_file, key_path); });
        if (!built) {
            log::error(kTarget, "Failed to load TLS config: {}", built.error());
            log::error(kTarget, "  Cert file: {}", cert_path);
            log::error(kTarget, "  Key file: {}", key_path.string());
            co_return base::Err(ServerError(built.error()));
        }
        context = std::move(built).value();
    }
    log::info(kTarget, "TLS configured successfully");
    co_return context;
}

}  // namespace drelm::acme::server
