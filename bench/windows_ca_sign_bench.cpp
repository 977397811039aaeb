// Load driver of the Windows AD CS signer: signings through the real WinRM bridge and pywinrm
// against the WinRM stand-in with its AD CS host (tests/e2e), with max_concurrent_requests 5.
// Each iteration starts a batch of signings at once and reports signatures per second and the
// 50th and 99th percentile of one signing's time. Each signing is two bridge runs (submission
// and retrieval), each a fresh Python interpreter, so the interpreter start dominates.

#include <utility>  // before any Asio header

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "acme/signer/testing/adcs_host_child.hpp"
#include "acme/signer/testing/openssl_ca.hpp"
#include "acme/signer/windows_ca_signer.hpp"
#include "base/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace drelm::acme::signer;
using Clock = std::chrono::steady_clock;

void BM_WindowsCaSignThroughBridge(benchmark::State& state) {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    drelm::base::log::configure(drelm::base::log::Settings{drelm::base::log::Filter(drelm::base::log::Level::Error), false, {}});
    testing::BridgePki pki;
    testing::AdcsHostChild host(pki, {"--user", "svc", "--password", "pw"});
    testing::OpensslCa requests;
    if (!pki.ok() || host.port() == 0) {
        state.SkipWithError("no stand-in");
        return;
    }
    WindowsCaConfig config = WindowsCaConfig::from_json({{"hostname", "localhost"},
                                                         {"port", host.port()},
                                                         {"username", "CORP\\svc"},
                                                         {"ca_name", "Corp Issuing CA"},
                                                         {"ca_cert_path", pki.path("ca.pem")},
                                                         {"max_concurrent_requests", 5}});
    config.password = drelm::base::SecretString(std::string_view("pw"));
    auto signer = WindowsCASigner::create(std::move(config)).value();
    const std::string csr = requests.request("www", "www.example", "DNS:www.example");
    {  // The CA certificate is fetched once, outside the timings.
        asio::io_context context;
        asio::co_spawn(context, [&]() -> asio::awaitable<void> { (void)co_await signer->fetch_ca_certificate(); },
                       asio::detached);
        context.run();
    }

    const int batch = static_cast<int>(state.range(0));
    std::vector<double> latencies;
    int failures = 0;
    double seconds = 0;
    for (auto _ : state) {
        asio::io_context context;
        const auto started = Clock::now();
        for (int i = 0; i < batch; ++i)
            asio::co_spawn(
                context,
                [&]() -> asio::awaitable<void> {
                    const auto begun = Clock::now();
                    auto issued = co_await signer->sign(csr, {});
                    if (!issued) ++failures;
                    latencies.push_back(std::chrono::duration<double>(Clock::now() - begun).count());
                },
                asio::detached);
        context.run();
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    state.counters["signatures_per_s"] = seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0;
    state.counters["p50_s"] = percentile(0.50);
    state.counters["p99_s"] = percentile(0.99);
    state.counters["failures"] = failures;
}
BENCHMARK(BM_WindowsCaSignThroughBridge)->Arg(20)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
