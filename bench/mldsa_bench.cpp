// ML-DSA key generation, signing and verification for each parameter set, in time and in
// processor cycles (time-stamp counter) per operation.

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <cstring>

#include "core/algo/mldsa/mldsa.hpp"

namespace {

using namespace drelm::core::algo;
using drelm::base::Bytes;
using drelm::base::SecretBytes;

void report_cycles(benchmark::State& state, std::uint64_t cycles) {
    state.counters["cycles"] = benchmark::Counter(static_cast<double>(cycles) / state.iterations());
}

Bytes seed_of(int n) { return Bytes(mldsa::kSeedSize, static_cast<std::uint8_t>(n)); }

void BM_KeyGen(benchmark::State& state, mldsa::ParameterSet set) {
    Bytes pk;
    SecretBytes sk;
    std::uint64_t cycles = 0;
    int n = 0;
    for (auto _ : state) {
        const Bytes seed = seed_of(++n);
        const std::uint64_t start = __rdtsc();
        mldsa::key_gen(set, seed, pk, sk);
        cycles += __rdtsc() - start;
        benchmark::DoNotOptimize(pk.data());
    }
    report_cycles(state, cycles);
}

// Signing time varies with the number of rejected attempts, so the message changes on every
// iteration and the mean over many is what counts.
void BM_Sign(benchmark::State& state, mldsa::ParameterSet set) {
    Bytes pk;
    SecretBytes sk;
    mldsa::key_gen(set, seed_of(1), pk, sk);
    Bytes message(64, 0);
    std::uint64_t cycles = 0;
    std::uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        std::memcpy(message.data(), &n, sizeof n);
        const std::uint64_t start = __rdtsc();
        Bytes sig = mldsa::sign(set, sk.view(), message);
        cycles += __rdtsc() - start;
        benchmark::DoNotOptimize(sig.data());
    }
    report_cycles(state, cycles);
}

void BM_Verify(benchmark::State& state, mldsa::ParameterSet set) {
    Bytes pk;
    SecretBytes sk;
    mldsa::key_gen(set, seed_of(1), pk, sk);
    const Bytes message(64, 7);
    const Bytes sig = mldsa::sign(set, sk.view(), message);
    std::uint64_t cycles = 0;
    for (auto _ : state) {
        const std::uint64_t start = __rdtsc();
        const bool ok = mldsa::verify(set, pk, message, sig);
        cycles += __rdtsc() - start;
        if (!ok) state.SkipWithError("verification failed");
    }
    report_cycles(state, cycles);
}

BENCHMARK_CAPTURE(BM_KeyGen, MlDsa44, mldsa::ParameterSet::MlDsa44);
BENCHMARK_CAPTURE(BM_KeyGen, MlDsa65, mldsa::ParameterSet::MlDsa65);
BENCHMARK_CAPTURE(BM_KeyGen, MlDsa87, mldsa::ParameterSet::MlDsa87);
BENCHMARK_CAPTURE(BM_Sign, MlDsa44, mldsa::ParameterSet::MlDsa44);
BENCHMARK_CAPTURE(BM_Sign, MlDsa65, mldsa::ParameterSet::MlDsa65);
BENCHMARK_CAPTURE(BM_Sign, MlDsa87, mldsa::ParameterSet::MlDsa87);
BENCHMARK_CAPTURE(BM_Verify, MlDsa44, mldsa::ParameterSet::MlDsa44);
BENCHMARK_CAPTURE(BM_Verify, MlDsa65, mldsa::ParameterSet::MlDsa65);
BENCHMARK_CAPTURE(BM_Verify, MlDsa87, mldsa::ParameterSet::MlDsa87);

}  // namespace
