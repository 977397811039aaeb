// ML-DSA key generation, signing and verification for each parameter set, in time and in
// processor cycles (time-stamp counter) per operation.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <x86intrin.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/testing/run_command.hpp"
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
        const bool made = mldsa::key_gen(set, seed, pk, sk);
        cycles += __rdtsc() - start;
        if (!made) state.SkipWithError("key generation failed");
        benchmark::DoNotOptimize(pk.data());
    }
    report_cycles(state, cycles);
}

// Signing time varies with the number of rejected attempts, so the message changes on every
// iteration and the mean over many is what counts. `expanded`: signing as a loaded key does it,
// with the key's matrix A-hat expanded once beforehand.
void sign_loop(benchmark::State& state, mldsa::ParameterSet set, bool expanded) {
    Bytes pk;
    SecretBytes sk;
    if (!mldsa::key_gen(set, seed_of(1), pk, sk)) state.SkipWithError("key generation failed");
    const auto matrix = expanded ? mldsa::expand_matrix(set, pk) : nullptr;
    Bytes message(64, 0);
    std::uint64_t cycles = 0;
    std::uint32_t n = 0;
    for (auto _ : state) {
        ++n;
        std::memcpy(message.data(), &n, sizeof n);
        const std::uint64_t start = __rdtsc();
        Bytes sig = mldsa::sign(set, sk.view(), matrix.get(), message);
        cycles += __rdtsc() - start;
        benchmark::DoNotOptimize(sig.data());
    }
    report_cycles(state, cycles);
}

void BM_Sign(benchmark::State& state, mldsa::ParameterSet set) { sign_loop(state, set, false); }
void BM_SignExpandedMatrix(benchmark::State& state, mldsa::ParameterSet set) { sign_loop(state, set, true); }

void BM_Verify(benchmark::State& state, mldsa::ParameterSet set) {
    Bytes pk;
    SecretBytes sk;
    if (!mldsa::key_gen(set, seed_of(1), pk, sk)) state.SkipWithError("key generation failed");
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

// Our mean times beside those of the independent implementation (tests/oracle, run with node)
// on the same machine: the counters are how many times faster ours is. One run per set; node's
// own figures are means after a warm-up.
void BM_VersusOracle(benchmark::State& state, mldsa::ParameterSet set, const char* name) {
    constexpr int kRounds = 50;
    // The script lies beside this file's folder in the source tree.
    const std::filesystem::path script =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/oracle/mldsa_speed.mjs";
    const std::string command = "node " + script.string() + " " + name + " " + std::to_string(kRounds);
    for (auto _ : state) {
        auto run = drelm::base::testing::run_command(command, drelm::base::testing::Stderr::Inherited);
        const std::string output = run.ok() ? std::move(run.output) : std::string();
        if (output.empty()) {
            state.SkipWithError("the oracle did not run (node and tests/oracle/node_modules needed)");
            return;
        }
        const auto oracle = nlohmann::json::parse(output);
        auto mean_us = [](auto&& operation) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kRounds; ++i) operation(i);
            return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
        };
        Bytes pk, message(64, 0);
        SecretBytes sk;
        const double keygen =
            mean_us([&](int i) { benchmark::DoNotOptimize(mldsa::key_gen(set, seed_of(i), pk, sk)); });
        if (!mldsa::key_gen(set, seed_of(1), pk, sk)) state.SkipWithError("key generation failed");
        const double sign = mean_us([&](int i) {
            message[0] = static_cast<std::uint8_t>(i);
            benchmark::DoNotOptimize(mldsa::sign(set, sk.view(), message));
        });
        message[0] = 0;
        const Bytes sig = mldsa::sign(set, sk.view(), message);
        const double verify = mean_us([&](int) { benchmark::DoNotOptimize(mldsa::verify(set, pk, message, sig)); });
        state.counters["keygen_x"] = oracle["keygen_us"].get<double>() / keygen;
        state.counters["sign_x"] = oracle["sign_us"].get<double>() / sign;
        state.counters["verify_x"] = oracle["verify_us"].get<double>() / verify;
    }
}

BENCHMARK_CAPTURE(BM_VersusOracle, MlDsa44, mldsa::ParameterSet::MlDsa44, "44")->Iterations(1);
BENCHMARK_CAPTURE(BM_VersusOracle, MlDsa65, mldsa::ParameterSet::MlDsa65, "65")->Iterations(1);
BENCHMARK_CAPTURE(BM_VersusOracle, MlDsa87, mldsa::ParameterSet::MlDsa87, "87")->Iterations(1);

BENCHMARK_CAPTURE(BM_KeyGen, MlDsa44, mldsa::ParameterSet::MlDsa44);
BENCHMARK_CAPTURE(BM_KeyGen, MlDsa65, mldsa::ParameterSet::MlDsa65);
BENCHMARK_CAPTURE(BM_KeyGen, MlDsa87, mldsa::ParameterSet::MlDsa87);
BENCHMARK_CAPTURE(BM_Sign, MlDsa44, mldsa::ParameterSet::MlDsa44);
BENCHMARK_CAPTURE(BM_Sign, MlDsa65, mldsa::ParameterSet::MlDsa65);
BENCHMARK_CAPTURE(BM_Sign, MlDsa87, mldsa::ParameterSet::MlDsa87);
BENCHMARK_CAPTURE(BM_SignExpandedMatrix, MlDsa44, mldsa::ParameterSet::MlDsa44);
BENCHMARK_CAPTURE(BM_SignExpandedMatrix, MlDsa65, mldsa::ParameterSet::MlDsa65);
BENCHMARK_CAPTURE(BM_SignExpandedMatrix, MlDsa87, mldsa::ParameterSet::MlDsa87);
BENCHMARK_CAPTURE(BM_Verify, MlDsa44, mldsa::ParameterSet::MlDsa44);
BENCHMARK_CAPTURE(BM_Verify, MlDsa65, mldsa::ParameterSet::MlDsa65);
BENCHMARK_CAPTURE(BM_Verify, MlDsa87, mldsa::ParameterSet::MlDsa87);

}  // namespace
