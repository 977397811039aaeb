// A load driver for the ACME service. N clients, each on its own thread with one TLS connection
// (HTTP/1.1 keep-alive, or HTTP/2 by ALPN with --http2), run complete orders: new-account once,
// then per order new-order, the authorization read, the challenge response, order polls until
// ready, finalization and the certificate download. The server is an in-process one (the tests'
// HTTPS listener, the whole route table behind its layers, the engine with a P-256 CA), or, with
// --url, an external server already running. Challenges pass by the engine's auto-validation,
// or, with --challenge http-01, are validated for real against the driver's own port-80
// answerer. Every client key, JWS (ES256), key request and chain check is made with OpenSSL
// directly; every chain is verified with X509_verify_cert up to the root, the chain's other
// certificates as untrusted intermediates, and its leaf's name checked.
//
// It reports orders/s, p50/p90/p99 per order and per request kind, badNonce retries, errors,
// rate-limit refusals, the server's CPU per order (in process: the process's CPU minus the
// driver's threads; external: from /proc/PID/stat with --server-pid) and the driver's own.
// With --band N it also prints orders/s as each N stored orders are reached. --serve-only runs
// the in-process server alone, for a second driver to point --url at.
//
// Exit status 0 only when every order asked for completed with a verified chain.

#include <utility>  // before any Asio header

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/endpoints/testing/acme_test_routes.hpp"
#include "acme/engine/validation/challenge_validation.hpp"
#include "acme/http/testing/https_test_server.hpp"
#include "base/encoding.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "http01_responder.hpp"
#include "load_transport.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace drelm::acme;
using acme_load::Reply;

struct Options {
    unsigned clients = 8;
    long orders = 1000;
    std::string store = "memory";  // memory | file
    std::string challenge = "auto";  // auto | http-01
    bool rate_limit = false;
    unsigned sources = 1;  // distinct 127.0.0.x source addresses, 127.0.0.2 upwards
    bool sources_given = false;
    unsigned server_threads = 4;
    unsigned blocking_threads = 4;
    long band = 0;  // report orders/s per this many stored orders
    std::string domain = "load.example";  // order names are cI-N.<domain>
    // An external server.
    std::string url;
    std::string ca_file;
    std::string root_file;
    long server_pid = 0;
    bool http2 = false;
    // The port-80 answerer.
    std::string http01_address = "0.0.0.0";
    long http01_port = 80;
    unsigned http01_threads = 2;
    // The in-process server's resolver for real validation, "IPv4:port" (absent: the system's).
    std::optional<std::string> dns_server;
    bool serve_only = false;
    bool issuing_ca = false;  // the in-process CA is an issuing CA under a root
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "acme_load: %s\n"
                 "usage: acme_load [--clients N] [--orders N] [--challenge auto|http-01] [--http2] [--band N]\n"
                 "                 [--domain SUFFIX] [--sources N]\n"
                 "                 [--url https://HOST:PORT[/DIRECTORY-PATH] --ca-file TLS-ROOT.pem --root ROOT.pem\n"
                 "                  [--server-pid PID]]\n"
                 "                 [--store memory|file] [--rate-limit] [--server-threads N] [--blocking-threads N]\n"
                 "                 [--issuing-ca] [--dns-server IP:PORT] [--serve-only]\n"
                 "                 [--http01-address IP] [--http01-port N] [--http01-threads N]\n",
                 why);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        const auto number = [&]() -> long {
            const std::string text = value();
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            if (end == text.c_str() || *end != '\0' || n < 0) usage(("bad number for " + arg).c_str());
            return n;
        };
        if (arg == "--clients") options.clients = static_cast<unsigned>(number());
        else if (arg == "--orders") options.orders = number();
        else if (arg == "--store") options.store = value();
        else if (arg == "--challenge") options.challenge = value();
        else if (arg == "--rate-limit") options.rate_limit = true;
        else if (arg == "--sources") options.sources = static_cast<unsigned>(number()), options.sources_given = true;
        else if (arg == "--server-threads") options.server_threads = static_cast<unsigned>(number());
        else if (arg == "--blocking-threads") options.blocking_threads = static_cast<unsigned>(number());
        else if (arg == "--band") options.band = number();
        else if (arg == "--domain") options.domain = value();
        else if (arg == "--url") options.url = value();
        else if (arg == "--ca-file") options.ca_file = value();
        else if (arg == "--root") options.root_file = value();
        else if (arg == "--server-pid") options.server_pid = number();
        else if (arg == "--http2") options.http2 = true;
        else if (arg == "--http01-address") options.http01_address = value();
        else if (arg == "--http01-port") options.http01_port = number();
        else if (arg == "--http01-threads") options.http01_threads = static_cast<unsigned>(number());
        else if (arg == "--dns-server") options.dns_server = value();
        else if (arg == "--serve-only") options.serve_only = true;
        else if (arg == "--issuing-ca") options.issuing_ca = true;
        else usage(("unknown option " + arg).c_str());
    }
    if (options.store != "memory" && options.store != "file") usage("--store is memory or file");
    if (options.challenge != "auto" && options.challenge != "http-01") usage("--challenge is auto or http-01");
    if (options.clients == 0 || options.sources == 0 || options.sources > 250) usage("--clients >= 1, --sources 1..250");
    if (options.http01_port > 65535 || options.http01_threads == 0) usage("--http01-port 0..65535, --http01-threads >= 1");
    if (!options.url.empty()) {
        if (options.url.rfind("https://", 0) != 0) usage("--url must be an https:// URL");
        if (options.ca_file.empty() || options.root_file.empty()) usage("--url needs --ca-file and --root");
        if (options.serve_only) usage("--serve-only runs the in-process server: no --url");
        if (options.issuing_ca || options.dns_server || options.rate_limit || options.store != "memory")
            usage("--store, --rate-limit, --issuing-ca and --dns-server are the in-process server's");
    } else if (!options.ca_file.empty() || !options.root_file.empty() || options.server_pid != 0) {
        usage("--ca-file, --root and --server-pid go with --url");
    }
    if (options.http2 && options.url.empty()) usage("--http2 needs --url: the in-process listener speaks HTTP/1.1 only");
    return options;
}

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system CPU of another process, from /proc/PID/stat (fields 14 and 15, after the
// parenthesised command name, which may itself hold spaces).
std::optional<double> process_cpu_seconds(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14) utime = std::stod(field);
        if (index == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// ---- client-side cryptography, OpenSSL only ------------------------------------------------

std::string b64url(std::string_view text) {
    return drelm::base::base64url_encode(drelm::base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
std::string b64url(const std::vector<unsigned char>& bytes) {
    return drelm::base::base64url_encode(drelm::base::ByteView(bytes.data(), bytes.size()));
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey new_p256_key() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("P-256 key generation failed");
    return key;
}

// The public point, uncompressed: 0x04 || x || y, each coordinate 32 bytes.
std::vector<unsigned char> public_point(const EVP_PKEY* key) {
    std::vector<unsigned char> point(65);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &length) != 1 ||
        length != 65 || point[0] != 0x04)
        throw std::runtime_error("P-256 public point");
    return point;
}

// The public key as a JWK, members in the order of the thumbprint's input.
nlohmann::ordered_json jwk_of(const EVP_PKEY* key) {
    const auto point = public_point(key);
    return {{"crv", "P-256"},
            {"kty", "EC"},
            {"x", b64url(std::vector<unsigned char>(point.begin() + 1, point.begin() + 33))},
            {"y", b64url(std::vector<unsigned char>(point.begin() + 33, point.end()))}};
}

// An ECDSA signature with SHA-256 over `input`, DER-encoded.
std::vector<unsigned char> sign_sha256(EVP_PKEY* key, const void* input, std::size_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    std::vector<unsigned char> der;
    const auto* bytes = static_cast<const unsigned char*>(input);
    bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, bytes, size) == 1;
    if (ok) {
        der.resize(length);
        ok = EVP_DigestSign(ctx, der.data(), &length, bytes, size) == 1;
        der.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("ECDSA signing");
    return der;
}

// ES256: SHA-256, the signature as r || s, each 32 bytes.
std::string es256(EVP_PKEY* key, std::string_view input) {
    const auto der = sign_sha256(key, input.data(), input.size());
    const unsigned char* cursor = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    std::vector<unsigned char> raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return b64url(raw);
}

// DER: a tag, its definite length and the content.
std::vector<unsigned char> tlv(unsigned char tag, const std::vector<unsigned char>& content) {
    std::vector<unsigned char> out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        std::vector<unsigned char> length;
        for (std::size_t rest = n; rest != 0; rest >>= 8) length.insert(length.begin(), static_cast<unsigned char>(rest & 0xff));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

std::vector<unsigned char> concat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A PKCS#10 request for `name` (subject CN and the one DNS name), signed by `key`, as DER. It is
// written out directly: OpenSSL 3.0's X509_REQ_set_pubkey encodes and decodes the key through
// its provider machinery, which cost the driver more CPU than all its signatures.
std::vector<unsigned char> make_csr(EVP_PKEY* key, const std::string& name) {
    static const std::vector<unsigned char> kCommonName{0x06, 0x03, 0x55, 0x04, 0x03};
    static const std::vector<unsigned char> kEcP256{0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                                    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    static const std::vector<unsigned char> kExtensionRequest{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x0e};
    static const std::vector<unsigned char> kSubjectAltName{0x06, 0x03, 0x55, 0x1d, 0x11};
    static const std::vector<unsigned char> kEcdsaSha256{0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
    const auto subject = tlv(0x30, tlv(0x31, tlv(0x30, concat({kCommonName, tlv(0x0c, bytes_of(name))}))));
    const auto point = public_point(key);
    const auto spki = tlv(0x30, concat({kEcP256, tlv(0x03, concat({{0x00}, point}))}));
    const auto san = tlv(0x30, concat({kSubjectAltName, tlv(0x04, tlv(0x30, tlv(0x82, bytes_of(name))))}));
    const auto attributes = tlv(0xa0, tlv(0x30, concat({kExtensionRequest, tlv(0x31, tlv(0x30, san))})));
    const auto info = tlv(0x30, concat({{0x02, 0x01, 0x00}, subject, spki, attributes}));
    const auto signature = sign_sha256(key, info.data(), info.size());
    return tlv(0x30, concat({info, kEcdsaSha256, tlv(0x03, concat({{0x00}, signature}))}));
}

std::vector<X509*> read_certificates(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::vector<X509*> certs;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
    BIO_free(bio);
    return certs;
}

// One client's chain check: each chain verified up to the roots (the only trust anchors), the
// chain's certificates after the leaf offered as untrusted intermediates, its leaf naming the
// order's name. The intermediates repeat from chain to chain, so each is decoded once and kept
// by its PEM text: in OpenSSL 3.0 decoding a certificate's key is the dear part of the check.
class ChainChecker {
public:
    explicit ChainChecker(const std::vector<X509*>& roots) : store_(X509_STORE_new()) {
        for (X509* root : roots) X509_STORE_add_cert(store_, root);
    }
    ~ChainChecker() {
        for (auto& [pem, cert] : intermediates_) X509_free(cert);
        X509_STORE_free(store_);
    }
    ChainChecker(const ChainChecker&) = delete;
    ChainChecker& operator=(const ChainChecker&) = delete;

    bool verifies(const std::string& pem, const std::string& name) {
        static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
        std::vector<std::string> blocks;
        for (std::size_t from = 0;;) {
            const auto begin = pem.find("-----BEGIN CERTIFICATE-----", from);
            if (begin == std::string::npos) break;
            const auto end = pem.find(kEnd, begin);
            if (end == std::string::npos) return false;
            blocks.push_back(pem.substr(begin, end + kEnd.size() - begin));
            from = end + kEnd.size();
        }
        if (blocks.empty()) return false;
        std::vector<X509*> leaf = read_certificates(blocks[0]);
        if (leaf.size() != 1) {
            for (X509* cert : leaf) X509_free(cert);
            return false;
        }
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        bool ok = true;
        for (std::size_t i = 1; i < blocks.size() && ok; ++i) {
            X509* cert = intermediate(blocks[i]);
            ok = cert != nullptr;
            if (ok) sk_X509_push(untrusted, cert);
        }
        if (ok) {
            X509_STORE_CTX* ctx = X509_STORE_CTX_new();
            X509_STORE_CTX_init(ctx, store_, leaf[0], untrusted);
            ok = X509_verify_cert(ctx) == 1 && X509_check_host(leaf[0], name.c_str(), name.size(), 0, nullptr) == 1;
            X509_STORE_CTX_free(ctx);
        }
        sk_X509_free(untrusted);
        X509_free(leaf[0]);
        return ok;
    }

private:
    X509* intermediate(const std::string& block) {
        if (const auto found = intermediates_.find(block); found != intermediates_.end()) return found->second;
        std::vector<X509*> certs = read_certificates(block);
        if (certs.size() != 1) {
            for (X509* cert : certs) X509_free(cert);
            return nullptr;
        }
        if (intermediates_.size() >= 16) {  // a server changing its chains: start the cache afresh
            for (auto& [pem, cert] : intermediates_) X509_free(cert);
            intermediates_.clear();
        }
        intermediates_.emplace(block, certs[0]);
        return certs[0];
    }

    X509_STORE* store_;
    std::map<std::string, X509*> intermediates_;
};

// ---- statistics ---------------------------------------------------------------------------

enum Kind { Directory, NewNonce, NewAccount, NewOrder, Authorization, Challenge, Poll, Finalize, Certificate, kKinds };
constexpr std::array<const char*, kKinds> kKindNames{"directory", "new-nonce", "new-account", "new-order", "authorization",
                                                    "challenge", "poll",      "finalize",    "certificate"};

struct Tally {
    std::array<std::vector<double>, kKinds> request_ms;
    std::vector<double> order_ms;
    long bad_nonce = 0;
    long rate_limited = 0;
    long errors = 0;
    long completed = 0;
    long reconnects = 0;
    double cpu_seconds = 0;
    std::vector<std::string> first_errors;

    void merge(Tally&& other) {
        for (int k = 0; k < kKinds; ++k)
            request_ms[k].insert(request_ms[k].end(), other.request_ms[k].begin(), other.request_ms[k].end());
        order_ms.insert(order_ms.end(), other.order_ms.begin(), other.order_ms.end());
        bad_nonce += other.bad_nonce;
        rate_limited += other.rate_limited;
        errors += other.errors;
        completed += other.completed;
        reconnects += other.reconnects;
        cpu_seconds += other.cpu_seconds;
        for (auto& e : other.first_errors)
            if (first_errors.size() < 5) first_errors.push_back(std::move(e));
    }
};

std::string percentiles(std::vector<double>& values) {
    if (values.empty()) return "-";
    std::sort(values.begin(), values.end());
    const auto at = [&](double p) { return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))]; };
    char line[160];
    std::snprintf(line, sizeof line, "n=%zu p50=%.2f p90=%.2f p99=%.2f ms", values.size(), at(0.50), at(0.90), at(0.99));
    return line;
}

// Shared between the clients: the orders left to start, and the band marks.
struct Shared {
    std::atomic<long> left;
    std::atomic<long> done{0};
    long band = 0;
    Clock::time_point started = Clock::now();
    std::mutex mutex;
    std::vector<Clock::time_point> band_marks;

    // Printed as each band ends, so that a long fill shows its figures while it runs.
    void mark_band(long done) {
        std::lock_guard lock(mutex);
        const auto now = Clock::now();
        const auto previous = band_marks.empty() ? started : band_marks.back();
        band_marks.push_back(now);
        std::printf("band %ld..%ld stored orders: %.1f orders/s\n", done - band, done,
                    static_cast<double>(band) / std::chrono::duration<double>(now - previous).count());
        std::fflush(stdout);
    }
};

// What every client is given: where the server is, its directory, the roots chains must reach.
struct Target {
    acme_load::Endpoint endpoint;
    std::string directory_path;
    std::string new_nonce;
    std::string new_account;
    std::string new_order;
    std::vector<X509*> roots;
    std::string domain;
    acme_load::Http01Responder* http01 = nullptr;  // set: challenges are answered on port 80
};

// The path (and query) of an absolute URL, whatever its authority: requests go to the endpoint
// connected to, while the JWS names the URL exactly as the server wrote it.
std::string path_of(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// ---- one client ---------------------------------------------------------------------------

class Client {
public:
    Client(const Target& target, std::string source) : target_(target), endpoint_(target.endpoint), chains_(target.roots) {
        endpoint_.source = std::move(source);
        transport_ = acme_load::connect(endpoint_);
    }

    // The directory's resource URLs, read once by the first client.
    void read_directory(Target& target, Tally& tally) {
        tally_ = &tally;
        const Reply reply = exchange(Directory, "GET", target.directory_path, {});
        if (reply.status != 200) throw std::runtime_error("directory: " + std::to_string(reply.status) + " " + reply.body);
        const auto directory = nlohmann::json::parse(reply.body);
        target.new_nonce = directory.at("newNonce").get<std::string>();
        target.new_account = directory.at("newAccount").get<std::string>();
        target.new_order = directory.at("newOrder").get<std::string>();
    }

    void run(Shared& shared, Tally& tally, unsigned index) {
        tally_ = &tally;
        account_key_ = new_p256_key();
        const std::string jwk = jwk_of(account_key_.get()).dump();
        std::array<unsigned char, 32> digest{};
        EVP_Digest(jwk.data(), jwk.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
        thumbprint_ = b64url(std::vector<unsigned char>(digest.begin(), digest.end()));
        fetch_nonce();
        const Reply account = post(NewAccount, target_.new_account,
                                   R"({"termsOfServiceAgreed":true,"contact":["mailto:load@load.example"]})", true);
        if (account.status != 201 && account.status != 200) {
            ++tally.errors;
            fail("new-account", account);
            return;
        }
        kid_ = account.location;
        long serial = 0;
        while (shared.left.fetch_sub(1) > 0) {
            const std::string name = "c" + std::to_string(index) + "-" + std::to_string(serial++) + "." + target_.domain;
            const auto started = Clock::now();
            if (!one_order(name)) {
                ++tally.errors;
                continue;
            }
            tally.order_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            ++tally.completed;
            const long done = shared.done.fetch_add(1) + 1;
            if (shared.band > 0 && done % shared.band == 0) shared.mark_band(done);
        }
    }

private:
    // Takes a token off the port-80 answerer when the order is over, however it ends.
    struct TokenGuard {
        acme_load::Http01Responder* responder = nullptr;
        std::string token;
        ~TokenGuard() {
            if (responder != nullptr && !token.empty()) responder->erase(token);
        }
    };

    // Polls an order or authorization until its status leaves `waiting`, backing off from 1 ms
    // to 25 ms; a real validation or a busy server may take seconds, so the limit is one minute.
    // `failed` may end the wait early, on what the object shows.
    template <typename Failed = bool (*)(const nlohmann::json&)>
    bool poll_while(const std::string& url, const char* waiting, nlohmann::json& object, Reply& reply,
                    Failed failed = [](const nlohmann::json&) { return false; }) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        auto pause = std::chrono::milliseconds(1);
        while (object.at("status") == waiting) {
            if (failed(object)) return fail("poll (challenge invalid)", reply);
            if (Clock::now() > deadline) return fail("poll (timed out)", reply);
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(25));
            reply = post(Poll, url, "");
            if (reply.status != 200) return fail("poll", reply);
            object = nlohmann::json::parse(reply.body);
        }
        return true;
    }

    bool one_order(const std::string& name) {
        const std::string identifiers = R"({"identifiers":[{"type":"dns","value":")" + name + R"("}]})";
        Reply reply = post(NewOrder, target_.new_order, identifiers);
        if (reply.status != 201) return fail("new-order", reply);
        const std::string order_url = reply.location;
        auto order = nlohmann::json::parse(reply.body);
        const std::string authz_url = order.at("authorizations").at(0).get<std::string>();
        const std::string finalize_url = order.at("finalize").get<std::string>();

        reply = post(Authorization, authz_url, "");
        if (reply.status != 200) return fail("authorization", reply);
        const auto authz = nlohmann::json::parse(reply.body);
        std::string challenge_url;
        std::string token;
        for (const auto& challenge : authz.at("challenges"))
            if (challenge.at("type") == "http-01") {
                challenge_url = challenge.at("url").get<std::string>();
                token = challenge.value("token", "");
            }
        TokenGuard guard;
        if (target_.http01 != nullptr) {
            if (challenge_url.empty() || token.empty()) return fail("authorization (no http-01 challenge)", reply);
            guard = {target_.http01, token};
            target_.http01->put(token, token + "." + thumbprint_);
        } else if (challenge_url.empty()) {
            challenge_url = authz.at("challenges").at(0).at("url").get<std::string>();
        }

        reply = post(Challenge, challenge_url, "{}");
        if (reply.status != 200) return fail("challenge", reply);
        // A challenge not yet valid is followed on its authorization, which ends valid or
        // invalid (with the challenge's error), before the order is read.
        if (nlohmann::json::parse(reply.body).value("status", "") != "valid") {
            reply = post(Poll, authz_url, "");
            if (reply.status != 200) return fail("authorization poll", reply);
            auto authorization = nlohmann::json::parse(reply.body);
            // The server may leave the authorization pending when its challenge has failed.
            const auto challenge_failed = [&](const nlohmann::json& object) {
                for (const auto& challenge : object.at("challenges"))
                    if (challenge.value("url", "") == challenge_url && challenge.value("status", "") == "invalid") return true;
                return false;
            };
            if (!poll_while(authz_url, "pending", authorization, reply, challenge_failed)) return false;
            if (authorization.at("status") != "valid") return fail("authorization (not valid)", reply);
        }

        reply = post(Poll, order_url, "");
        if (reply.status != 200) return fail("poll", reply);
        order = nlohmann::json::parse(reply.body);
        if (!poll_while(order_url, "pending", order, reply)) return false;
        if (order.at("status") != "ready") return fail("poll (not ready)", reply);

        Pkey leaf = new_p256_key();
        const std::string finalize = nlohmann::json{{"csr", b64url(make_csr(leaf.get(), name))}}.dump();
        reply = post(Finalize, finalize_url, finalize);
        if (reply.status != 200) return fail("finalize", reply);
        order = nlohmann::json::parse(reply.body);
        if (!poll_while(order_url, "processing", order, reply)) return false;
        if (order.at("status") != "valid") return fail("finalize (not valid)", reply);

        reply = post(Certificate, order.at("certificate").get<std::string>(), "");
        if (reply.status != 200) return fail("certificate", reply);
        if (!chains_.verifies(reply.body, name)) return fail("chain verification", reply);
        return true;
    }

    bool fail(const char* step, const Reply& reply) {
        if (tally_->first_errors.size() < 5)
            tally_->first_errors.push_back(std::string(step) + ": " + std::to_string(reply.status) + " " + reply.body.substr(0, 300));
        return false;
    }

    // One request; a connection the server has closed (an idle time-out, a restart) is opened
    // again once and the request sent again (a POST's spent nonce then earns a badNonce retry).
    Reply exchange(Kind kind, const char* method, const std::string& target, const std::string& body) {
        const auto started = Clock::now();
        Reply reply;
        try {
            reply = transport_->exchange(method, target, body);
        } catch (const std::exception&) {
            ++tally_->reconnects;
            transport_ = acme_load::connect(endpoint_);
            reply = transport_->exchange(method, target, body);
        }
        tally_->request_ms[kind].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!reply.nonce.empty()) nonce_ = reply.nonce;
        return reply;
    }

    void fetch_nonce() {
        const Reply reply = exchange(NewNonce, "HEAD", path_of(target_.new_nonce), {});
        if (reply.nonce.empty()) throw std::runtime_error("new-nonce gave no nonce");
    }

    // A JWS POST signed for `url`; a badNonce refusal is retried with the nonce it carried, up
    // to ten times.
    Reply post(Kind kind, const std::string& url, const std::string& payload, bool with_jwk = false) {
        for (int attempt = 0;; ++attempt) {
            if (nonce_.empty()) fetch_nonce();
            nlohmann::ordered_json header{{"alg", "ES256"}, {"nonce", nonce_}, {"url", url}};
            if (with_jwk) header["jwk"] = jwk_of(account_key_.get());
            else header["kid"] = kid_;
            nonce_.clear();
            const std::string protected_b64 = b64url(header.dump());
            const std::string payload_b64 = b64url(payload);
            const std::string signature = es256(account_key_.get(), protected_b64 + "." + payload_b64);
            const std::string body = nlohmann::json{{"protected", protected_b64}, {"payload", payload_b64}, {"signature", signature}}.dump();
            Reply reply = exchange(kind, "POST", path_of(url), body);
            if (reply.status == 429) ++tally_->rate_limited;
            if (reply.status == 400 && reply.body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos && attempt < 10) {
                ++tally_->bad_nonce;
                continue;
            }
            return reply;
        }
    }

    const Target& target_;
    acme_load::Endpoint endpoint_;
    std::unique_ptr<acme_load::Transport> transport_;
    ChainChecker chains_;
    Tally* tally_ = nullptr;
    Pkey account_key_;
    std::string thumbprint_;
    std::string kid_;
    std::string nonce_;
};

// ---- the in-process server ----------------------------------------------------------------

struct Server {
    asio::thread_pool blocking;
    endpoints::EndpointState state;
    std::shared_ptr<http::Handler> routes = std::make_shared<http::Handler>();
    std::unique_ptr<http::testing::HttpsTestServer> listener;
    X509* ca = nullptr;
    std::string ca_pem;
    std::optional<std::filesystem::path> dir;

    explicit Server(const Options& options) : blocking(options.blocking_threads) {
        auto& engine = state.engine;
        engine.settings.ca_id = "load-ca";
        if (options.challenge == "auto") {
            engine.settings.auto_validate = true;
        } else {
            engine.validate_challenge = engine::validation::make_challenge_validator();
            engine.settings.dns_server = options.dns_server;
        }
        engine.domain_policy = engine::DomainPolicy({"**." + options.domain}, {});
        engine.blocking = blocking.get_executor();
        // The root is the chains' trust anchor; with an issuing CA under it, that CA signs and
        // each served chain carries it as the intermediate.
        namespace cert = drelm::core::cert;
        using drelm::core::algo::AlgorithmId;
        auto root = cert::init_root(cert::CaParams::root("Load Root CA", AlgorithmId::EcdsaP256)).value();
        std::optional<cert::CaCreated> issuing;
        if (options.issuing_ca)
            issuing.emplace(cert::init_intermediate(cert::CaParams::intermediate("Load Issuing CA", AlgorithmId::EcdsaP256),
                                                    root.authority)
                                .value());
        cert::CaCreated& signing = issuing ? *issuing : root;
        auto key_der = signing.authority.key_pair().value()->private_key_der().value();
        auto authority = cert::CertificateAuthority::create(issuing ? cert::CaKind::Intermediate : cert::CaKind::Root,
                                                            signing.certificate_der, std::move(key_der),
                                                            AlgorithmId::EcdsaP256, 1);
        engine.cached_ca = state::LoadedCa{std::move(authority).value(), signing.certificate_der, {}};
        const unsigned char* cursor = root.certificate_der.data();
        ca = d2i_X509(nullptr, &cursor, static_cast<long>(root.certificate_der.size()));
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, ca);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        ca_pem.assign(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        char pattern[] = "/tmp/acme_load.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        dir = std::filesystem::path(pattern);
        if (options.store == "file") {
            engine.settings.state_dir = *dir;
            engine.accounts.value = state::load_accounts_from_dir(*dir).value();
            engine.orders.value = state::FileOrderStore::open(*dir).value();
            engine.certificates.value = state::FileCertStore::open(*dir / "certificates").value();
        }
        // The routes read the external URL when built; the port is known once the listener is up.
        auto routes_ref = routes;
        listener = std::make_unique<http::testing::HttpsTestServer>(
            [routes_ref](http::Request& request) { return (*routes_ref)(request); }, options.server_threads);
        engine.settings.external_url = listener->base_url();
        *routes = endpoints::testing::acme_test_routes(state, {.rate_limit = options.rate_limit});
    }
    ~Server() {
        listener.reset();
        blocking.join();
        X509_free(ca);
        if (dir) std::filesystem::remove_all(*dir);
    }

    // The listener's certificate and the CA's, as files a second driver can be given.
    std::pair<std::string, std::string> write_trust_files() const {
        const auto tls = (*dir / "tls-ca.pem").string();
        const auto root = (*dir / "root.pem").string();
        std::ofstream(tls) << listener->certificate_pem();
        std::ofstream(root) << ca_pem;
        return {tls, root};
    }
};

// The soft limit on open files raised to the hard one: a thousand clients hold a thousand
// connections, and the in-process server as many again.
void raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Runs the in-process server until SIGINT or SIGTERM, having printed where it is.
int serve_only(const Options& options) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it
    Server server(options);
    const auto [tls, root] = server.write_trust_files();
    std::printf("acme_load serving: url=%s/directory ca_file=%s root=%s pid=%ld challenge=%s\n",
                server.listener->base_url().c_str(), tls.c_str(), root.c_str(), static_cast<long>(::getpid()),
                options.challenge.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    raise_file_limit();
    if (options.serve_only) return serve_only(options);

    std::unique_ptr<Server> server;
    Target target;
    target.domain = options.domain;
    std::vector<X509*> owned_roots;
    if (options.url.empty()) {
        server = std::make_unique<Server>(options);
        target.endpoint.host = "localhost";
        target.endpoint.port = server->listener->port();
        target.endpoint.address = "127.0.0.1";
        target.endpoint.trusted_pem = server->listener->certificate_pem();
        target.directory_path = "/directory";
        target.roots.push_back(server->ca);
    } else {
        // https://HOST[:PORT][/PATH], HOST a name, an IPv4 literal or a bracketed IPv6 one.
        const std::string rest = options.url.substr(8);
        const auto slash = rest.find('/');
        const std::string authority = rest.substr(0, slash);
        target.directory_path = slash == std::string::npos || slash + 1 == rest.size() ? "/directory" : rest.substr(slash);
        const auto colon = authority.rfind(':');
        const bool has_port = colon != std::string::npos && authority.find(']', colon) == std::string::npos;
        std::string host = has_port ? authority.substr(0, colon) : authority;
        if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
        target.endpoint.host = host;
        target.endpoint.port = has_port ? static_cast<std::uint16_t>(std::stoul(authority.substr(colon + 1))) : 443;
        target.endpoint.trusted_pem = read_file(options.ca_file);
        owned_roots = read_certificates(read_file(options.root_file));
        if (owned_roots.empty()) usage("--root holds no PEM certificate");
        target.roots = owned_roots;
    }
    target.endpoint.http2 = options.http2;

    std::unique_ptr<acme_load::Http01Responder> http01;
    if (options.challenge == "http-01") {
        http01 = std::make_unique<acme_load::Http01Responder>(options.http01_address,
                                                              static_cast<std::uint16_t>(options.http01_port),
                                                              options.http01_threads);
        target.http01 = http01.get();
    }

    Shared shared;
    shared.left = options.orders;
    shared.band = options.band;

    std::vector<Tally> tallies(options.clients);
    std::vector<std::unique_ptr<Client>> clients;
    try {
        const bool bind_sources = options.url.empty() || options.sources_given;
        for (unsigned i = 0; i < options.clients; ++i) {
            const std::string source = bind_sources ? "127.0.0." + std::to_string(2 + i % options.sources) : "";
            clients.push_back(std::make_unique<Client>(target, source));
        }
        clients.front()->read_directory(target, tallies.front());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "acme_load: %s\n", error.what());
        return 1;
    }

    const auto server_cpu_before = options.server_pid != 0 ? process_cpu_seconds(options.server_pid) : std::nullopt;
    const double process_cpu_before = cpu_seconds(RUSAGE_SELF);
    const double http01_cpu_before = http01 ? http01->cpu_seconds() : 0.0;
    const auto started = Clock::now();
    shared.started = started;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < options.clients; ++i) {
        threads.emplace_back([&, i] {
            const double before = cpu_seconds(RUSAGE_THREAD);
            try {
                clients[i]->run(shared, tallies[i], i);
            } catch (const std::exception& error) {
                ++tallies[i].errors;
                tallies[i].first_errors.push_back(std::string("client failed: ") + error.what());
            }
            tallies[i].cpu_seconds = cpu_seconds(RUSAGE_THREAD) - before;
        });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double process_cpu = cpu_seconds(RUSAGE_SELF) - process_cpu_before;
    const double http01_cpu = http01 ? http01->cpu_seconds() - http01_cpu_before : 0.0;
    const auto server_cpu_after = options.server_pid != 0 ? process_cpu_seconds(options.server_pid) : std::nullopt;

    Tally total;
    for (auto& tally : tallies) total.merge(std::move(tally));
    // In process, the driver is its client threads and its port-80 answerer, the server the
    // rest; against an external server the whole process is the driver's.
    const double driver_cpu = server ? total.cpu_seconds + http01_cpu : process_cpu;
    std::optional<double> server_cpu;
    if (server) server_cpu = process_cpu - driver_cpu;
    else if (server_cpu_before && server_cpu_after) server_cpu = *server_cpu_after - *server_cpu_before;
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    const auto per_order = [&](double cpu) { return total.completed ? cpu * 1000 / static_cast<double>(total.completed) : 0.0; };

    std::printf("acme_load: server=%s protocol=%s clients=%u orders=%ld challenge=%s sources=%s", 
                server ? "in-process" : options.url.c_str(), options.http2 ? "h2" : "http/1.1", options.clients,
                options.orders, options.challenge.c_str(),
                options.url.empty() || options.sources_given ? std::to_string(options.sources).c_str() : "-");
    if (server)
        std::printf(" store=%s rate_limit=%s ca=%s server_threads=%u blocking_threads=%u", options.store.c_str(),
                    options.rate_limit ? "on" : "off", options.issuing_ca ? "issuing-under-root" : "root", options.server_threads, options.blocking_threads);
    std::printf("\ncompleted=%ld errors=%ld bad_nonce_retries=%ld rate_limited=%ld reconnects=%ld seconds=%.2f "
                "orders_per_s=%.1f\n",
                total.completed, total.errors, total.bad_nonce, total.rate_limited, total.reconnects, seconds,
                static_cast<double>(total.completed) / seconds);
    if (server_cpu) std::printf("server_cpu_ms_per_order=%.3f ", per_order(*server_cpu));
    else std::printf("server_cpu_ms_per_order=- ");
    std::printf("driver_cpu_ms_per_order=%.3f load_average=%.2f %.2f %.2f\n", per_order(driver_cpu), load[0], load[1],
                load[2]);
    if (http01) std::printf("http-01: served=%ld refused=%ld\n", http01->served(), http01->refused());
    std::printf("order: %s\n", percentiles(total.order_ms).c_str());
    for (int k = 0; k < kKinds; ++k) std::printf("  %-13s %s\n", kKindNames[k], percentiles(total.request_ms[k]).c_str());
    for (const auto& error : total.first_errors) std::printf("error: %s\n", error.c_str());
    std::fflush(stdout);
    clients.clear();
    for (X509* root : owned_roots) X509_free(root);
    return total.completed == options.orders && total.errors == 0 ? 0 : 1;
}
