// Keccak-f[1600] and SHAKE throughput, ours beside OpenSSL's one-shot SHAKE.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <x86intrin.h>

#include "core/algo/keccak/keccak.hpp"

namespace {

using namespace drelm::core::algo;

void BM_KeccakF1600(benchmark::State& state) {
    keccak::State lanes{};
    std::uint64_t cycles = 0;
    for (auto _ : state) {
        const std::uint64_t start = __rdtsc();
        keccak::keccak_f1600(lanes);
        cycles += __rdtsc() - start;
        benchmark::DoNotOptimize(lanes);
    }
    state.counters["cycles"] = benchmark::Counter(static_cast<double>(cycles) / state.iterations());
}
BENCHMARK(BM_KeccakF1600);

// Four permutations at once: compare with four times BM_KeccakF1600.
void BM_KeccakF1600x4(benchmark::State& state) {
    keccak::StateX4 lanes{};
    std::uint64_t cycles = 0;
    for (auto _ : state) {
        const std::uint64_t start = __rdtsc();
        keccak::keccak_f1600_x4(lanes);
        cycles += __rdtsc() - start;
        benchmark::DoNotOptimize(lanes);
    }
    state.counters["cycles"] = benchmark::Counter(static_cast<double>(cycles) / state.iterations());
}
BENCHMARK(BM_KeccakF1600x4);

template <typename Xof>
void BM_OurShake(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    drelm::base::Bytes input(size, 0x5A), out(32);
    for (auto _ : state) {
        Xof xof;
        xof.absorb(input);
        xof.squeeze(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OurShake<keccak::Shake128>)->Arg(64)->Arg(4096);
BENCHMARK(BM_OurShake<keccak::Shake256>)->Arg(64)->Arg(4096);

void BM_OpenSslShake(benchmark::State& state, const EVP_MD* md) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    drelm::base::Bytes input(size, 0x5A), out(32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, input.data(), input.size());
        EVP_DigestFinalXOF(ctx, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(BM_OpenSslShake, Shake128, EVP_shake128())->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(BM_OpenSslShake, Shake256, EVP_shake256())->Arg(64)->Arg(4096);

// Squeezing long output (the sampling pattern of ML-DSA): whole blocks at a time.
void BM_OurShake128SqueezeBlocks(benchmark::State& state) {
    std::uint8_t seed[34] = {}, out[5 * keccak::Shake128::kRate];
    for (auto _ : state) {
        keccak::Shake128 xof;
        xof.absorb(seed, sizeof seed);
        xof.squeeze_blocks(out, 5);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeof out));
}
BENCHMARK(BM_OurShake128SqueezeBlocks);

}  // namespace
