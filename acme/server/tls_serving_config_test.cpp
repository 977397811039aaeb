// The TLS configuration from the configured material, held against independent peers: material
// made by the openssl CLI; handshakes by openssl s_client, gnutls-cli and curl against the real
// listener serving with the configuration.

#include "acme/server/tls_serving_config.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <vector>

#include "acme/http/http_listener_test_server.hpp"
#include "acme/http/testing/http_test_support.hpp"
#include "acme/server/tls_serving.hpp"
#include "acme/server/tls_serving_test_support.hpp"
#include "base/testing/run_command.hpp"
#include "base/file.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/subject_name.hpp"

namespace drelm::acme::server {

namespace {

using base::log::Level;
using base::testing::run_command;
using http::testing::LogCapture;
using http::testing::run_coroutine;
using testing::material;

constexpr std::string_view kTarget = "drelm_acme::server";

AcmeServerConfig files(const std::string& cert, const std::string& key) {
    AcmeServerConfig config;
    config.tls_cert = material().path(cert);
    config.tls_key = material().path(key);
    return config;
}

base::Result<std::shared_ptr<boost::asio::ssl::context>, ServerError> configure(
    const AcmeServerConfig& config, std::optional<boost::asio::any_io_executor> blocking = std::nullopt) {
    std::optional<base::Result<std::shared_ptr<boost::asio::ssl::context>, ServerError>> out;
    run_coroutine([&]() -> boost::asio::awaitable<int> {
        auto built = co_await configure_tls(config, blocking);
        out.emplace(std::move(built));
        co_return 0;
    });
    return std::move(*out);
}

TEST(TlsServing, TlsIsOnWithACertificateAndEitherKey) {
    struct Case {
        bool cert, key, pem, on;
    };
    for (const auto& c : {Case{true, true, false, true}, Case{true, false, true, true}, Case{true, true, true, true},
                          Case{true, false, false, false}, Case{false, true, false, false}, Case{false, false, true, false},
                          Case{false, true, true, false}, Case{false, false, false, false}}) {
        AcmeServerConfig config;
        if (c.cert) config.tls_cert = "/x/cert.pem";
        if (c.key) config.tls_key = "/x/key.pem";
        if (c.pem) config.tls_key_pem = base::SecretString("-----BEGIN PRIVATE KEY-----");
        EXPECT_EQ(tls_enabled(config), c.on) << c.cert << c.key << c.pem;
    }
}

TEST(TlsServing, KeyFilesOfEveryPemKindLoadAndLogTheirSteps) {
    for (const auto& [cert, key] : std::vector<std::pair<std::string, std::string>>{
             {"chain.pem", "leaf.key"}, {"chain.pem", "leaf-sec1.key"}, {"rsa-chain.pem", "rsa-pkcs1.key"}, {"rsa-chain.pem", "rsa.key"}}) {
        SCOPED_TRACE(key);
        LogCapture log;
        auto built = configure(files(cert, key));
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        EXPECT_EQ(log.lines().size(), 3u);
        EXPECT_TRUE(log.has(Level::Info, kTarget, "Loading TLS certificate from: " + material().path(cert)));
        EXPECT_TRUE(log.has(Level::Info, kTarget, "Loading TLS private key from: " + material().path(key)));
        EXPECT_TRUE(log.has(Level::Info, kTarget, "TLS configured successfully"));
    }
}

TEST(TlsServing, TheLockboxKeyIsBuiltOnTheBlockingPool) {
    boost::asio::thread_pool pool(1);
    AcmeServerConfig config;
    config.tls_cert = material().path("chain.pem");
    config.tls_key_pem = base::SecretString(material().text("leaf.key"));
    config.tls_key = material().path("rsa.key");  // another key: the lockbox's wins
    LogCapture log;
    auto built = configure(config, pool.get_executor());
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Loading TLS private key from encrypted lockbox"));
    EXPECT_TRUE(log.has(Level::Info, kTarget, "TLS configured successfully"));
}

TEST(TlsServing, FaultyMaterialIsAnErrorWithTheLinesOfItsBranch) {
    const std::string certs_only = material().path("chain.pem");
    const std::string no_certs = material().write("no-certs.pem", "nothing here\n");
    const std::string malformed = material().write("malformed.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
    const std::string missing = material().path("missing.pem");
    struct Case {
        const char* name;
        std::string cert;
        std::optional<std::string> key;
        std::optional<std::string> pem;
        std::optional<std::string> client_ca;
        std::string error;         // the whole error, or its start when it ends in "..."
        std::vector<std::string> error_lines;  // the ERROR lines, in order
    };
    const std::string chain = material().path("chain.pem");
    const std::string leaf_key = material().path("leaf.key");
    const std::string client_ca = material().path("client-root.crt");
    const std::vector<Case> cases = {
        {"key file of certificates", chain, certs_only, {}, {}, "No private key found in key file",
         {"Failed to load TLS config: No private key found in key file", "  Cert file: " + chain, "  Key file: " + certs_only}},
        {"key file of certificates, client CA", chain, certs_only, {}, client_ca, "No private key found in key file", {}},
        {"lockbox text without a key", chain, {}, material().text("root.crt"), {}, "No private key found in lockbox PEM",
         {"Failed to load TLS config from lockbox: No private key found in lockbox PEM"}},
        // The lockbox text is taken even beside a good key file.
        {"lockbox text without a key, client CA", chain, leaf_key, material().text("root.crt"), client_ca,
         "No private key found in lockbox PEM", {}},
        {"client CA file without certificates", chain, leaf_key, {}, no_certs, "Failed to build client cert verifier: ...", {}},
        {"malformed certificate block", malformed, leaf_key, {}, {}, "PEM parse error: ...",
         {"Failed to load TLS config: PEM parse error: ...", "  Cert file: " + malformed, "  Key file: " + leaf_key}},
        {"malformed client CA block", chain, leaf_key, {}, malformed, "PEM parse error: ...", {}},
        {"key of another certificate", chain, material().path("rsa.key"), {}, {}, "the private key does not match the certificate",
         {"Failed to load TLS config: the private key does not match the certificate", "  Cert file: " + chain,
          "  Key file: " + material().path("rsa.key")}},
        {"key of another certificate, client CA", chain, material().path("rsa.key"), {}, client_ca,
         "Failed to build TLS config: the private key does not match the certificate", {}},
        {"certificate file without certificates", no_certs, leaf_key, {}, {}, "no certificate in the certificate file",
         {"Failed to load TLS config: no certificate in the certificate file", "  Cert file: " + no_certs, "  Key file: " + leaf_key}},
        {"missing certificate file, lockbox", missing, {}, material().text("leaf.key"), {}, "cannot open: No such file or directory",
         {"Failed to read TLS cert: cannot open: No such file or directory"}},
        {"missing key file", chain, missing, {}, {}, "cannot open: No such file or directory",
         {"Failed to load TLS config: cannot open: No such file or directory", "  Cert file: " + chain, "  Key file: " + missing}},
        {"missing client CA file", chain, leaf_key, {}, missing, "cannot open: No such file or directory", {}},
    };
    auto matches = [](const std::string& text, const std::string& wanted) {
        return wanted.ends_with("...") ? text.starts_with(wanted.substr(0, wanted.size() - 3)) : text == wanted;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcmeServerConfig config;
        config.tls_cert = c.cert;
        if (c.key) config.tls_key = *c.key;
        if (c.pem) config.tls_key_pem = base::SecretString(*c.pem);
        if (c.client_ca) config.client_ca = *c.client_ca;
        LogCapture log;
        auto built = configure(config);
        ASSERT_FALSE(built.has_value());
        EXPECT_TRUE(matches(built.error().to_string(), c.error)) << built.error().to_string();
        std::vector<std::string> errors;
        for (const auto& line : log.lines()) {
            const std::string marker = "ERROR drelm_acme::server: ";
            if (auto at = line.find(marker); at != std::string::npos) errors.push_back(line.substr(at + marker.size()));
        }
        ASSERT_EQ(errors.size(), c.error_lines.size()) << ::testing::PrintToString(errors);
        for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_TRUE(matches(errors[i], c.error_lines[i])) << errors[i];
        EXPECT_FALSE(log.has(Level::Info, kTarget, "TLS configured successfully"));
        EXPECT_EQ(log.has(Level::Info, kTarget, "Client CA configured for mTLS: " + c.client_ca.value_or("")), c.client_ca.has_value());
    }
}

// The listener serving with the configuration of `config`, answering "ok" to every request.
class Served {
public:
    explicit Served(const AcmeServerConfig& config) {
        auto built = configure(config);
        if (!built) throw std::runtime_error(built.error().to_string());
        server_ = std::make_unique<http::testing::ListenerTestServer>(
            [this](http::Request&) -> boost::asio::awaitable<http::Response> {
                ++served_;
                co_return http::Response::text(200, "ok");
            },
            std::move(built).value());
    }
    // openssl s_client's whole output, and whether it connected.
    base::testing::CommandResult s_client(const std::string& options) const {
        return run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(server_->port()) +
                           " -servername localhost -CAfile " + material().path("root.crt") + " " + options + " </dev/null");
    }
    base::testing::CommandResult gnutls(const std::string& priority) const {
        return run_command("gnutls-cli --x509cafile " + material().path("root.crt") + " --priority " + priority + " -p " +
                           std::to_string(server_->port()) + " localhost </dev/null");
    }
    base::testing::CommandResult curl(const std::string& options) const {
        return run_command("curl -s -S --cacert " + material().path("root.crt") + " -w '|%{http_version}' " + options + " " +
                           server_->base_url() + "/");
    }
    int served() const { return served_.load(); }
    unsigned short port() const { return server_->port(); }

private:
    std::atomic<int> served_{0};
    std::unique_ptr<http::testing::ListenerTestServer> server_;
};

TEST(TlsServing, VersionsCiphersAndGroupsAreTheServersAgainstOpensslAndGnutls) {
    const Served ecdsa(files("chain.pem", "leaf.key"));
    const Served rsa(files("rsa-chain.pem", "rsa.key"));
    struct Case {
        const char* name;
        const Served& server;
        std::string options;
        std::string shown;  // in the output when it connects; empty: the handshake fails
    };
    const std::vector<Case> cases = {
        {"TLS 1.3", ecdsa, "-tls1_3", "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"},
        {"TLS 1.2", ecdsa, "-tls1_2", "New, TLSv1.2, Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.1", ecdsa, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", ""},
        // The client's order is not the server's: the server's first choice wins.
        {"TLS 1.3 suites in the client's order", ecdsa,
         "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384",
         "Cipher is TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3 without the server's first", ecdsa, "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
         "Cipher is TLS_AES_128_GCM_SHA256"},
        {"TLS 1.2 ECDSA suites in the client's order", ecdsa,
         "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
         "Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.2 ECDSA without AES-256", ecdsa, "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256",
         "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.2 RSA suites in the client's order", rsa,
         "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384",
         "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
        {"TLS 1.2 RSA without AES", rsa, "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
        {"TLS 1.2 without forward secrecy", rsa, "-tls1_2 -cipher AES256-GCM-SHA384", ""},
        {"TLS 1.2 CBC", ecdsa, "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384", ""},
        {"group X25519", ecdsa, "-groups X25519", "Server Temp Key: X25519"},
        {"group P-256", ecdsa, "-groups P-256", "Server Temp Key: ECDH, prime256v1"},
        {"group P-384", ecdsa, "-groups P-384", "Server Temp Key: ECDH, secp384r1"},
        // (Over TLS 1.2 the groups also bound an ECDSA certificate's curve: the RSA one serves.)
        {"group P-384 over TLS 1.2", rsa, "-tls1_2 -groups P-384", "Server Temp Key: ECDH, secp384r1"},
        {"group P-521", ecdsa, "-groups P-521", ""},
        {"group X448", ecdsa, "-groups X448", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = c.server.s_client(c.options);
        if (c.shown.empty()) {
            EXPECT_FALSE(out.ok()) << out.output;
            EXPECT_NE(out.output.find("Cipher is (NONE)"), std::string::npos) << out.output;
        } else {
            EXPECT_TRUE(out.ok()) << out.output;
            EXPECT_NE(out.output.find(c.shown), std::string::npos) << out.output;
            EXPECT_NE(out.output.find("Verify return code: 0 (ok)"), std::string::npos) << out.output;
        }
    }
    struct Version {
        const char* priority;
        const char* shown;
    };
    for (const auto& v : {Version{"NORMAL:-VERS-ALL:+VERS-TLS1.3", "(TLS1.3-"}, Version{"NORMAL:-VERS-ALL:+VERS-TLS1.2", "(TLS1.2-"},
                          Version{"NORMAL:-VERS-ALL:+VERS-TLS1.1", ""}}) {
        SCOPED_TRACE(v.priority);
        const auto out = ecdsa.gnutls(v.priority);
        if (*v.shown == '\0') {
            EXPECT_FALSE(out.ok()) << out.output;
        } else {
            EXPECT_TRUE(out.ok()) << out.output;
            EXPECT_NE(out.output.find(std::string("- Description: ") + v.shown), std::string::npos) << out.output;
        }
    }
}

TEST(TlsServing, AlpnOffersHttp2ExceptWithClientCertificates) {
    AcmeServerConfig lockbox;
    lockbox.tls_cert = material().path("chain.pem");
    lockbox.tls_key_pem = base::SecretString(material().text("leaf.key"));
    AcmeServerConfig client_ca = files("chain.pem", "leaf.key");
    client_ca.client_ca = material().path("client-root.crt");
    struct Case {
        const char* name;
        AcmeServerConfig config;
        const char* alpn;          // what s_client shows for "h2,http/1.1"
        const char* curl_version;  // what curl --http2 ends up speaking
    };
    Case cases[] = {
        {"key file", files("chain.pem", "leaf.key"), "ALPN protocol: h2", "2"},
        {"lockbox", std::move(lockbox), "ALPN protocol: h2", "2"},
        {"client CA", std::move(client_ca), "No ALPN negotiated", "1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Served server(c.config);
        const auto both = server.s_client("-alpn h2,http/1.1");
        EXPECT_NE(both.output.find(c.alpn), std::string::npos) << both.output;
        const auto curl = server.curl("--http2");
        EXPECT_EQ(curl.output, std::string("ok|") + c.curl_version);
    }
    const Served server(files("chain.pem", "leaf.key"));
    EXPECT_NE(server.s_client("-alpn http/1.1").output.find("ALPN protocol: http/1.1"), std::string::npos);
    EXPECT_NE(server.s_client("-alpn spdy/3").output.find("No ALPN negotiated"), std::string::npos);
}

// A CA whose key OpenSSL cannot read still serves: its server certificate has a P-256 key,
// and the chain's ML-DSA and composite signatures are the client's to judge, not OpenSSL's
// security level's on our side.
TEST(TlsServing, AChainSignedWithAlgorithmsOpensslCannotReadStillServes) {
    using core::algo::AlgorithmId;
    for (const AlgorithmId ca_algorithm : {AlgorithmId::MlDsa65, AlgorithmId::MlDsa65EcdsaP256}) {
        SCOPED_TRACE(static_cast<int>(ca_algorithm));
        const bool before = core::algo::ALLOW_NON_FIPS_ALGORITHMS.exchange(true);
        auto root = core::cert::init_root(core::cert::CaParams::root("PQ Root", ca_algorithm));
        core::algo::ALLOW_NON_FIPS_ALGORITHMS = before;
        ASSERT_TRUE(root.has_value()) << root.error().to_string();
        core::cert::SubjectAltNames names;
        names.dns_names.push_back("localhost");
        auto server = root->authority.issue_with_new_key(core::cert::SubjectName::with_common_name("localhost"),
                                                         AlgorithmId::EcdsaP256, core::cert::Validity::for_days(30), names);
        ASSERT_TRUE(server.has_value()) << server.error().to_string();

        const base::testing::ScratchDir dir;
        const auto chain = dir.path() / "chain.pem";
        const auto key = dir.path() / "server.key";
        const std::string chain_text = server->pem + "\n" + root->certificate_pem;
        ASSERT_TRUE(base::write_file_atomically(chain, base::as_bytes(chain_text)).has_value());
        ASSERT_TRUE(base::write_file_atomically(key, server->private_key_pem->bytes()).has_value());
        AcmeServerConfig config;
        config.tls_cert = chain.native();
        config.tls_key = key.native();
        const Served served(config);
        // Requests are served, over HTTP/2 and HTTP/1.1, by a client that trusts the server
        // certificate itself (it cannot check the ML-DSA signature on it).
        const auto leaf = dir.path() / "leaf.pem";
        ASSERT_TRUE(base::write_file_atomically(leaf, base::as_bytes(server->pem)).has_value());
        for (const char* version : {"--http2", "--http1.1"}) {
            const auto fetched = run_command(std::string("curl -sS ") + version + " --cacert " + leaf.native() +
                                             " https://localhost:" + std::to_string(served.port()) + "/");
            EXPECT_EQ(fetched.output, "ok") << version;
        }
        EXPECT_EQ(served.served(), 2);
    }
}

TEST(TlsServing, ClientCertificatesAreOptionalButMustChainForClientAuthentication) {
    AcmeServerConfig config = files("chain.pem", "leaf.key");
    config.client_ca = material().path("client-root.crt");
    const Served server(config);
    struct Case {
        const char* name;
        const char* cert;  // null: none
        bool served;
    };
    for (const auto& c : {Case{"no certificate", nullptr, true}, Case{"chaining to the bundle", "client", true},
                          Case{"from another CA", "foreign", false},
                          Case{"from the bundle, for server authentication only", "server-only", false}}) {
        for (const char* version : {"--tlsv1.3 --tls-max 1.3", "--tlsv1.2 --tls-max 1.2"}) {
            SCOPED_TRACE(std::string(c.name) + " " + version);
            const int before = server.served();
            std::string options = version;
            if (c.cert != nullptr) {
                options += std::string(" --cert ") + material().path(std::string(c.cert) + ".crt") + " --key " +
                           material().path(std::string(c.cert) + ".key");
            }
            const auto out = server.curl(options);
            EXPECT_EQ(out.ok(), c.served) << out.output;
            EXPECT_EQ(server.served() - before, c.served ? 1 : 0);
        }
    }
    // The handshake names the bundle's CA as acceptable to the client.
    const auto out = server.s_client("-tls1_2");
    EXPECT_NE(out.output.find("Acceptable client certificate CA names\nCN = client-root\n"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace drelm::acme::server
