// A load driver for the ACME service: an in-process server (the tests' HTTPS listener, the whole
// route table behind its layers, the engine with a P-256 CA and auto-validation) and N clients,
// each on its own thread with one keep-alive HTTPS connection, running complete orders:
// new-account once, then per order new-order, the authorization read, the challenge response,
// order polls until ready, finalization and the certificate download. Every client key, JWS
// (ES256), key request and chain check is made with OpenSSL directly; every chain is verified
// with X509_verify_cert against the CA and its name checked.
//
// It reports orders/s, p50/p90/p99 per order and per request kind, badNonce retries, errors,
// rate-limit refusals, and the server's CPU per order (the process's CPU minus that of the
// client threads). With --band N it also prints orders/s as each N stored orders are reached.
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

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "acme/endpoints/endpoint_state.hpp"
#include "acme/endpoints/testing/acme_test_routes.hpp"
#include "acme/http/testing/https_test_server.hpp"
#include "base/encoding.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace drelm::acme;

struct Options {
    unsigned clients = 8;
    long orders = 1000;
    std::string store = "memory";  // memory | file
    std::string challenge = "auto";
    bool rate_limit = false;
    unsigned sources = 1;  // distinct 127.0.0.x source addresses, 127.0.0.2 upwards
    unsigned server_threads = 4;
    unsigned blocking_threads = 4;
    long band = 0;  // report orders/s per this many stored orders
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "acme_load: %s\n"
                 "usage: acme_load [--clients N] [--orders N] [--store memory|file] [--challenge auto]\n"
                 "                 [--rate-limit] [--sources N] [--server-threads N] [--blocking-threads N]\n"
                 "                 [--band N]\n",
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
        else if (arg == "--sources") options.sources = static_cast<unsigned>(number());
        else if (arg == "--server-threads") options.server_threads = static_cast<unsigned>(number());
        else if (arg == "--blocking-threads") options.blocking_threads = static_cast<unsigned>(number());
        else if (arg == "--band") options.band = number();
        else usage(("unknown option " + arg).c_str());
    }
    if (options.store != "memory" && options.store != "file") usage("--store is memory or file");
    if (options.challenge != "auto") usage("only --challenge auto is supported");
    if (options.clients == 0 || options.sources == 0 || options.sources > 250) usage("--clients >= 1, --sources 1..250");
    return options;
}

double thread_cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

std::vector<unsigned char> bn_bytes(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("EC point coordinates");
    std::vector<unsigned char> out(32);
    BN_bn2binpad(bn, out.data(), 32);
    BN_free(bn);
    return out;
}

// The public key as a JWK, members in the order of the thumbprint's input.
nlohmann::ordered_json jwk_of(const EVP_PKEY* key) {
    return {{"crv", "P-256"},
            {"kty", "EC"},
            {"x", b64url(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_X))},
            {"y", b64url(bn_bytes(key, OSSL_PKEY_PARAM_EC_PUB_Y))}};
}

// ES256: SHA-256, the signature as r || s, each 32 bytes.
std::string es256(EVP_PKEY* key, std::string_view input) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    std::vector<unsigned char> der;
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("ES256 signing");
    }
    der.resize(length);
    if (EVP_DigestSign(ctx, der.data(), &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
        EVP_MD_CTX_free(ctx);
        throw std::runtime_error("ES256 signing");
    }
    EVP_MD_CTX_free(ctx);
    const unsigned char* cursor = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
    std::vector<unsigned char> raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return b64url(raw);
}

// A PKCS#10 request for `name` (subject CN and the one DNS name), signed by `key`, as DER.
std::vector<unsigned char> make_csr(EVP_PKEY* key, const std::string& name) {
    X509_REQ* request = X509_REQ_new();
    X509_REQ_set_version(request, 0);
    X509_NAME* subject = X509_REQ_get_subject_name(request);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    const std::string san = "DNS:" + name;
    sk_X509_EXTENSION_push(extensions, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
    X509_REQ_add_extensions(request, extensions);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    X509_REQ_set_pubkey(request, key);
    if (X509_REQ_sign(request, key, EVP_sha256()) <= 0) {
        X509_REQ_free(request);
        throw std::runtime_error("CSR signing");
    }
    const int length = i2d_X509_REQ(request, nullptr);
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    i2d_X509_REQ(request, &cursor);
    X509_REQ_free(request);
    return der;
}

// The PEM chain verified up to `ca` (the only trust anchor), its leaf naming `name`.
bool chain_verifies(const std::string& pem, X509* ca, const std::string& name) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::vector<X509*> certs;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
    BIO_free(bio);
    bool ok = false;
    if (!certs.empty()) {
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, ca);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i]);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, certs[0], untrusted);
        ok = X509_verify_cert(ctx) == 1 && X509_check_host(certs[0], name.c_str(), name.size(), 0, nullptr) == 1;
        X509_STORE_CTX_free(ctx);
        sk_X509_free(untrusted);
        X509_STORE_free(store);
    }
    for (X509* cert : certs) X509_free(cert);
    return ok;
}

// ---- statistics ---------------------------------------------------------------------------

enum Kind { NewNonce, NewAccount, NewOrder, Authorization, Challenge, Poll, Finalize, Certificate, kKinds };
constexpr std::array<const char*, kKinds> kKindNames{"new-nonce", "new-account", "new-order", "authorization",
                                                    "challenge", "poll",        "finalize",  "certificate"};

struct Tally {
    std::array<std::vector<double>, kKinds> request_ms;
    std::vector<double> order_ms;
    long bad_nonce = 0;
    long rate_limited = 0;
    long errors = 0;
    long completed = 0;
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

// ---- one client ---------------------------------------------------------------------------

struct Reply {
    unsigned status = 0;
    std::string location;
    std::string nonce;
    std::string body;
};

class Client {
public:
    Client(const std::string& ca_pem, std::uint16_t port, std::string base, std::string source, X509* acme_ca)
        : base_(std::move(base)), acme_ca_(acme_ca), tls_(asio::ssl::context::tls_client), stream_(io_, tls_) {
        tls_.add_certificate_authority(asio::buffer(ca_pem));
        tls_.set_verify_mode(asio::ssl::verify_peer);
        auto& socket = beast::get_lowest_layer(stream_).socket();
        socket.open(asio::ip::tcp::v4());
        socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
        socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket.set_option(asio::ip::tcp::no_delay(true));
        SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
        stream_.handshake(asio::ssl::stream_base::client);
    }

    void run(Shared& shared, Tally& tally, unsigned index) {
        tally_ = &tally;
        account_key_ = new_p256_key();
        fetch_nonce();
        const Reply account = post(NewAccount, "/new-acct", R"({"termsOfServiceAgreed":true,"contact":["mailto:load@load.example"]})", true);
        if (account.status != 201 && account.status != 200) {
            ++tally.errors;
            fail("new-account", account);
            return;
        }
        kid_ = account.location;
        long serial = 0;
        while (shared.left.fetch_sub(1) > 0) {
            const std::string name = "c" + std::to_string(index) + "-" + std::to_string(serial++) + ".load.example";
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
    bool one_order(const std::string& name) {
        const std::string identifiers = R"({"identifiers":[{"type":"dns","value":")" + name + R"("}]})";
        Reply reply = post(NewOrder, "/new-order", identifiers);
        if (reply.status != 201) return fail("new-order", reply);
        const std::string order_path = path_of(reply.location);
        auto order = nlohmann::json::parse(reply.body);
        const std::string authz_path = path_of(order.at("authorizations").at(0).get<std::string>());
        const std::string finalize_path = path_of(order.at("finalize").get<std::string>());

        reply = post(Authorization, authz_path, "");
        if (reply.status != 200) return fail("authorization", reply);
        const auto authz = nlohmann::json::parse(reply.body);
        std::string challenge_path;
        for (const auto& challenge : authz.at("challenges"))
            if (challenge.at("type") == "http-01") challenge_path = path_of(challenge.at("url").get<std::string>());
        if (challenge_path.empty()) challenge_path = path_of(authz.at("challenges").at(0).at("url").get<std::string>());

        reply = post(Challenge, challenge_path, "{}");
        if (reply.status != 200) return fail("challenge", reply);

        for (int attempt = 0;; ++attempt) {
            reply = post(Poll, order_path, "");
            if (reply.status != 200) return fail("poll", reply);
            order = nlohmann::json::parse(reply.body);
            if (order.at("status") == "ready") break;
            if (order.at("status") != "pending" || attempt > 1000) return fail("poll (not ready)", reply);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }

        Pkey leaf = new_p256_key();
        const std::string finalize = nlohmann::json{{"csr", b64url(make_csr(leaf.get(), name))}}.dump();
        reply = post(Finalize, finalize_path, finalize);
        if (reply.status != 200) return fail("finalize", reply);
        order = nlohmann::json::parse(reply.body);
        for (int attempt = 0; order.at("status") == "processing"; ++attempt) {
            if (attempt > 1000) return fail("poll (processing)", reply);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            reply = post(Poll, order_path, "");
            if (reply.status != 200) return fail("poll", reply);
            order = nlohmann::json::parse(reply.body);
        }
        if (order.at("status") != "valid") return fail("finalize (not valid)", reply);

        reply = post(Certificate, path_of(order.at("certificate").get<std::string>()), "");
        if (reply.status != 200) return fail("certificate", reply);
        if (!chain_verifies(reply.body, acme_ca_, name)) return fail("chain verification", reply);
        return true;
    }

    bool fail(const char* step, const Reply& reply) {
        if (tally_->first_errors.size() < 5)
            tally_->first_errors.push_back(std::string(step) + ": " + std::to_string(reply.status) + " " + reply.body.substr(0, 300));
        return false;
    }

    std::string path_of(const std::string& url) const {
        return url.compare(0, base_.size(), base_) == 0 ? url.substr(base_.size()) : url;
    }

    Reply exchange(Kind kind, bhttp::verb method, const std::string& target, std::string body) {
        bhttp::request<bhttp::string_body> request(method, target, 11);
        request.set(bhttp::field::host, "localhost");
        request.set(bhttp::field::user_agent, "acme_load");
        request.keep_alive(true);
        if (method == bhttp::verb::post) {
            request.set(bhttp::field::content_type, "application/jose+json");
            request.body() = std::move(body);
            request.prepare_payload();
        }
        const auto started = Clock::now();
        bhttp::write(stream_, request);
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(1 << 22);
        if (method == bhttp::verb::head) parser.skip(true);
        bhttp::read(stream_, buffer_, parser);
        tally_->request_ms[kind].push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        auto& response = parser.get();
        Reply reply;
        reply.status = response.result_int();
        reply.location = std::string(response[bhttp::field::location]);
        reply.nonce = std::string(response["Replay-Nonce"]);
        reply.body = std::move(response.body());
        if (!reply.nonce.empty()) nonce_ = reply.nonce;
        return reply;
    }

    void fetch_nonce() {
        const Reply reply = exchange(NewNonce, bhttp::verb::head, "/new-nonce", {});
        if (reply.nonce.empty()) throw std::runtime_error("new-nonce gave no nonce");
    }

    // A JWS POST; a badNonce refusal is retried with the nonce it carried, up to ten times.
    Reply post(Kind kind, const std::string& path, const std::string& payload, bool with_jwk = false) {
        for (int attempt = 0;; ++attempt) {
            if (nonce_.empty()) fetch_nonce();
            nlohmann::ordered_json header{{"alg", "ES256"}, {"nonce", nonce_}, {"url", base_ + path}};
            if (with_jwk) header["jwk"] = jwk_of(account_key_.get());
            else header["kid"] = kid_;
            nonce_.clear();
            const std::string protected_b64 = b64url(header.dump());
            const std::string payload_b64 = b64url(payload);
            const std::string signature = es256(account_key_.get(), protected_b64 + "." + payload_b64);
            const std::string body = nlohmann::json{{"protected", protected_b64}, {"payload", payload_b64}, {"signature", signature}}.dump();
            Reply reply = exchange(kind, bhttp::verb::post, path, body);
            if (reply.status == 429) ++tally_->rate_limited;
            if (reply.status == 400 && reply.body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos && attempt < 10) {
                ++tally_->bad_nonce;
                continue;
            }
            return reply;
        }
    }

    std::string base_;
    X509* acme_ca_;
    asio::io_context io_;
    asio::ssl::context tls_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    Tally* tally_ = nullptr;
    Pkey account_key_;
    std::string kid_;
    std::string nonce_;
};

// ---- the server ---------------------------------------------------------------------------

struct Server {
    asio::thread_pool blocking;
    endpoints::EndpointState state;
    std::shared_ptr<http::Handler> routes = std::make_shared<http::Handler>();
    std::unique_ptr<http::testing::HttpsTestServer> listener;
    X509* ca = nullptr;
    std::optional<std::filesystem::path> dir;

    explicit Server(const Options& options) : blocking(options.blocking_threads) {
        auto& engine = state.engine;
        engine.settings.ca_id = "load-ca";
        engine.settings.auto_validate = true;
        engine.domain_policy = engine::DomainPolicy({"**.load.example"}, {});
        engine.blocking = blocking.get_executor();
        using drelm::core::algo::AlgorithmId;
        auto created = drelm::core::cert::init_root(drelm::core::cert::CaParams::root("Load CA", AlgorithmId::EcdsaP256)).value();
        auto key_der = created.authority.key_pair().value()->private_key_der().value();
        auto authority = drelm::core::cert::CertificateAuthority::create(
            drelm::core::cert::CaKind::Root, created.certificate_der, std::move(key_der), AlgorithmId::EcdsaP256, 1);
        engine.cached_ca = state::LoadedCa{std::move(authority).value(), created.certificate_der, {}};
        const unsigned char* cursor = created.certificate_der.data();
        ca = d2i_X509(nullptr, &cursor, static_cast<long>(created.certificate_der.size()));
        if (options.store == "file") {
            char pattern[] = "/tmp/acme_load.XXXXXX";
            if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
            dir = std::filesystem::path(pattern);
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
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    Server server(options);
    Shared shared;
    shared.left = options.orders;
    shared.band = options.band;

    std::vector<Tally> tallies(options.clients);
    std::vector<std::unique_ptr<Client>> clients;
    for (unsigned i = 0; i < options.clients; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % options.sources);
        clients.push_back(std::make_unique<Client>(server.listener->certificate_pem(), server.listener->port(),
                                                   server.listener->base_url(), source, server.ca));
    }

    const double cpu_before = thread_cpu_seconds(RUSAGE_SELF);
    const auto started = Clock::now();
    shared.started = started;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < options.clients; ++i) {
        threads.emplace_back([&, i] {
            const double before = thread_cpu_seconds(RUSAGE_THREAD);
            try {
                clients[i]->run(shared, tallies[i], i);
            } catch (const std::exception& error) {
                ++tallies[i].errors;
                tallies[i].first_errors.push_back(std::string("client failed: ") + error.what());
            }
            tallies[i].cpu_seconds = thread_cpu_seconds(RUSAGE_THREAD) - before;
        });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu_total = thread_cpu_seconds(RUSAGE_SELF) - cpu_before;

    Tally total;
    for (auto& tally : tallies) total.merge(std::move(tally));
    const double server_cpu = cpu_total - total.cpu_seconds;
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);

    std::printf("acme_load: clients=%u orders=%ld store=%s challenge=%s rate_limit=%s sources=%u server_threads=%u "
                "blocking_threads=%u\n",
                options.clients, options.orders, options.store.c_str(), options.challenge.c_str(),
                options.rate_limit ? "on" : "off", options.sources, options.server_threads, options.blocking_threads);
    std::printf("completed=%ld errors=%ld bad_nonce_retries=%ld rate_limited=%ld seconds=%.2f orders_per_s=%.1f\n",
                total.completed, total.errors, total.bad_nonce, total.rate_limited, seconds,
                static_cast<double>(total.completed) / seconds);
    std::printf("server_cpu_ms_per_order=%.3f client_cpu_ms_per_order=%.3f load_average=%.2f %.2f %.2f\n",
                total.completed ? server_cpu * 1000 / static_cast<double>(total.completed) : 0.0,
                total.completed ? total.cpu_seconds * 1000 / static_cast<double>(total.completed) : 0.0, load[0], load[1],
                load[2]);
    std::printf("order: %s\n", percentiles(total.order_ms).c_str());
    for (int k = 0; k < kKinds; ++k) std::printf("  %-13s %s\n", kKindNames[k], percentiles(total.request_ms[k]).c_str());
    for (const auto& error : total.first_errors) std::printf("error: %s\n", error.c_str());
    std::fflush(stdout);
    return total.completed == options.orders && total.errors == 0 ? 0 : 1;
}
