// Base64 against OpenSSL's block codec on the sizes the system handles (a nonce, a certificate,
// a large CRL), and the cost of a log call that the filter drops.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/random.hpp"

namespace {

using namespace drelm::base;

Bytes sample(std::size_t size) { return random_bytes(size).value(); }

void BM_Base64Encode(benchmark::State& state) {
    const Bytes data = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(base64_encode(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslEncodeBlock(benchmark::State& state) {
    const Bytes data = sample(static_cast<std::size_t>(state.range(0)));
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                                 static_cast<int>(data.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = base64_encode(sample(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(base64_decode(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSslDecodeBlock(benchmark::State& state) {
    const std::string text = base64_encode(sample(static_cast<std::size_t>(state.range(0))));
    Bytes out(text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Base64Encode)->Arg(32)->Arg(1500)->Arg(1 << 20);
BENCHMARK(BM_OpenSslEncodeBlock)->Arg(32)->Arg(1500)->Arg(1 << 20);
BENCHMARK(BM_Base64Decode)->Arg(32)->Arg(1500)->Arg(1 << 20);
BENCHMARK(BM_OpenSslDecodeBlock)->Arg(32)->Arg(1500)->Arg(1 << 20);

// A DEBUG event with fields under the default INFO filter: what every dropped call site costs.
void BM_FilteredLogEvent(benchmark::State& state) {
    log::configure(log::Settings{log::Filter{log::Level::Info}, false, [](std::string_view) {}});
    const std::string path = "/var/lib/drelm-acme/orders/1b4e28ba-2fa1-11d2-883f-0016d3cca427.json";
    for (auto _ : state)
        log::debug("drelm_acme::server::processing", "Order loaded", {{"path", path}, {"count", 3}, {"ok", true}});
}
// The same event written (to a writer that drops the line): formatting and the sink.
void BM_WrittenLogEvent(benchmark::State& state) {
    log::configure(log::Settings{log::Filter{log::Level::Debug}, false, [](std::string_view) {}});
    const std::string path = "/var/lib/drelm-acme/orders/1b4e28ba-2fa1-11d2-883f-0016d3cca427.json";
    for (auto _ : state)
        log::debug("drelm_acme::server::processing", "Order loaded", {{"path", path}, {"count", 3}, {"ok", true}});
}
// A dropped DEBUG event whose message names an id and a path, formatted before the call and
// handed over as a format with its arguments.
void BM_FilteredPreformattedLogEvent(benchmark::State& state) {
    log::configure(log::Settings{log::Filter{log::Level::Info}, false, [](std::string_view) {}});
    const std::string id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    const std::string path = "/var/lib/drelm-acme/orders/1b4e28ba-2fa1-11d2-883f-0016d3cca427.json";
    for (auto _ : state)
        log::debug("drelm_acme::server::processing", fmt::format("Saved order {} to {}", id, path));
}
void BM_FilteredFormatLogEvent(benchmark::State& state) {
    log::configure(log::Settings{log::Filter{log::Level::Info}, false, [](std::string_view) {}});
    const std::string id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    const std::string path = "/var/lib/drelm-acme/orders/1b4e28ba-2fa1-11d2-883f-0016d3cca427.json";
    for (auto _ : state) log::debug("drelm_acme::server::processing", "Saved order {} to {}", id, path);
}
BENCHMARK(BM_FilteredLogEvent);
BENCHMARK(BM_WrittenLogEvent);
BENCHMARK(BM_FilteredPreformattedLogEvent);
BENCHMARK(BM_FilteredFormatLogEvent);

}  // namespace
