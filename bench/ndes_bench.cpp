// The NDES signer's SCEP work: building a PKCSReq (envelope and RSA-2048 signature) and reading a
// SUCCESS CertRep (signature check under the RA certificate, decryption of the envelope with the
// transient key), each against one bare RSA-2048 signature as the reference; and a load driver
// that signs through the signer with max_concurrent_requests 5 against the Python NDES stand-in
// (tests/e2e/ndes_standin.py), reporting signatures/s, p50 and p99.

#include <utility>  // before any Asio header


#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/http/outbound_http_client.hpp"
#include "acme/signer/ndes_signer.hpp"
#include "acme/signer/testing/ndes_test_support.hpp"
#include "base/testing/run_command.hpp"
#include "core/der/pem.hpp"

namespace {

namespace asio = boost::asio;
namespace cms = drelm::core::cms;
namespace signer = drelm::acme::signer;
namespace http = drelm::acme::http;
namespace base = drelm::base;
using namespace std::chrono_literals;

using drelm::acme::signer::testing::NdesStandin;
using drelm::acme::signer::testing::run;

// The stand-in, started once for the whole run, and a request for it.
struct Standin {
    NdesStandin ndes;
    std::string url = ndes.url();
    std::string csr_pem;
    base::Bytes csr_der;

    Standin() {
        const std::string d = ndes.dir().path().string();
        (void)base::testing::run_command("openssl req -new -newkey rsa:2048 -nodes -keyout '" + d + "/k.pem' -out '" + d +
                                         "/r.pem' -subj /CN=bench.example -addext subjectAltName=DNS:bench.example 2>&1");
        csr_pem = ndes.dir().read_text("r.pem");
        csr_der = drelm::core::der::pem_decode(csr_pem).value().der;
    }
};

Standin& standin() {
    static Standin s;
    return s;
}

asio::awaitable<std::string> fetch(std::string url, std::string method, std::string body) {
    auto client = http::OutboundHttpClient::create(co_await asio::this_coro::executor).value();
    http::OutboundRequest request(std::move(url));
    request.method = std::move(method);
    request.body = std::move(body);
    if (request.method == "POST") request.headers.push_back({"Content-Type", "application/x-pki-message"});
    auto response = co_await client.send(std::move(request));
    co_return response ? response->body : std::string();
}

// One PKCSReq, its reply from the stand-in, and what reading it needs.
struct Exchange {
    std::shared_ptr<const cms::ScepRequester> requester;
    cms::ScepCaCertificates ca;
    cms::ScepRequestMessage message;
    std::string reply;
    cms::ScepAlgorithms algorithms;
};

const Exchange& exchange() {
    static const Exchange e = [] {
        Exchange e;
        e.requester = cms::ScepRequester::generate().value();
        const std::string bundle = run(fetch(signer::ndes_operation_url(standin().url, "GetCACert"), "GET", ""));
        e.ca = cms::read_ca_ra_bundle(base::as_bytes(bundle)).value();
        e.algorithms = cms::choose_algorithms({"SHA-256", "DES3"});
        e.message = cms::build_pkcs_req(standin().csr_der, *e.requester, e.ca.encryption, e.algorithms).value();
        e.reply = run(fetch(signer::ndes_operation_url(standin().url, "PKIOperation"), "POST",
                            std::string(base::as_text(e.message.der))));
        return e;
    }();
    return e;
}

void BM_RsaSignatureReference(benchmark::State& state) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    const std::string message(600, 'm');
    std::vector<unsigned char> signature(256);
    for (auto _ : state) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t length = signature.size();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(ctx, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(signature.data());
    }
    EVP_PKEY_free(key);
}
BENCHMARK(BM_RsaSignatureReference);

void BM_BuildPkcsReq(benchmark::State& state) {
    const Exchange& e = exchange();
    for (auto _ : state) benchmark::DoNotOptimize(cms::build_pkcs_req(standin().csr_der, *e.requester, e.ca.encryption, e.algorithms));
}
BENCHMARK(BM_BuildPkcsReq);

void BM_ReadCertRepWithDecryption(benchmark::State& state) {
    const Exchange& e = exchange();
    const cms::CertRepExpectation expected{&e.ca, e.message.transaction_id, e.message.sender_nonce};
    if (!cms::read_cert_rep(base::as_bytes(e.reply), expected, *e.requester)) {
        state.SkipWithError("the stand-in's reply does not read");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(cms::read_cert_rep(base::as_bytes(e.reply), expected, *e.requester));
}
BENCHMARK(BM_ReadCertRepWithDecryption);

// Signs `range(0)` requests at once through one signer with five permits, on two threads.
void BM_NdesLoadFivePermits(benchmark::State& state) {
    signer::NdesConfig config;
    config.url = standin().url;
    config.max_concurrent_requests = 5;
    auto ndes = signer::NdesSigner::create(std::move(config)).value();
    (void)run(ndes->health_check());
    const int requests = static_cast<int>(state.range(0));
    std::vector<double> latencies;
    std::size_t failures = 0;
    double seconds = 0;
    for (auto _ : state) {
        asio::io_context io;
        std::mutex mutex;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < requests; ++i) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                const auto begun = std::chrono::steady_clock::now();
                std::vector<std::string> names{std::string("bench.example")};
                auto signed_certificate = co_await ndes->sign(standin().csr_pem, std::move(names));
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
                std::lock_guard lock(mutex);
                latencies.push_back(ms);
                if (!signed_certificate) ++failures;
            }, asio::detached);
        }
        std::thread second([&] { io.run(); });
        io.run();
        second.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::sort(latencies.begin(), latencies.end());
    auto percentile = [&](double p) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
    state.counters["signatures_per_s"] = seconds > 0 ? static_cast<double>(latencies.size() - failures) / seconds : 0;
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_NdesLoadFivePermits)->Arg(40)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
