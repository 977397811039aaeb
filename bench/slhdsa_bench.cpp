// SLH-DSA key generation, signing and verification per parameter set, and the same operations
// of the independent npm implementation as the reference (run once through node; its own
// timing is reported as the iteration time).
//
// Key generation and signing run twice: on the calling thread alone (a pool without workers)
// and on the process-wide pool, once for a single caller and once for four callers sharing it.
// Times are wall-clock; for a clean single-thread figure pin the run to one core (taskset).

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "base/testing/run_command.hpp"
#include "base/thread_pool.hpp"
#include "core/algo/slhdsa/slhdsa.hpp"

namespace {

using drelm::core::algo::slhdsa::ParameterSet;
namespace slhdsa = drelm::core::algo::slhdsa;

const drelm::base::Bytes kMessage = drelm::base::to_bytes("a certificate to be signed, some hundred bytes long");

struct Keys {
    drelm::base::Bytes pk;
    drelm::base::SecretBytes sk;
    drelm::base::Bytes sig;
};

Keys make_keys(ParameterSet set) {
    Keys k;
    const drelm::base::Bytes seed(slhdsa::n(set), 0x42);
    if (!slhdsa::key_gen_from_seeds(set, seed, seed, seed, k.pk, k.sk)) return k;
    k.sig = slhdsa::sign(set, k.sk.view(), kMessage);
    return k;
}

ParameterSet set_of(const benchmark::State& state) { return static_cast<ParameterSet>(state.range(0)); }

// Where the tree hashing runs.
enum class Pool { SingleThread, Shared };

drelm::base::ThreadPool& pool_of(Pool pool) {
    static drelm::base::ThreadPool calling_thread_only(0);
    return pool == Pool::SingleThread ? calling_thread_only : drelm::base::default_thread_pool();
}

void BM_KeyGen(benchmark::State& state, Pool pool) {
    const ParameterSet set = set_of(state);
    drelm::base::Bytes pk;
    drelm::base::SecretBytes sk;
    for (auto _ : state) {
        if (!slhdsa::key_gen(set, pk, sk, pool_of(pool))) state.SkipWithError("key generation failed");
        benchmark::DoNotOptimize(pk.data());
    }
}

void BM_Sign(benchmark::State& state, Pool pool) {
    const ParameterSet set = set_of(state);
    const Keys k = make_keys(set);
    for (auto _ : state) {
        auto sig = slhdsa::sign(set, k.sk.view(), kMessage, {}, nullptr, pool_of(pool));
        benchmark::DoNotOptimize(sig.data());
        if (sig.empty()) state.SkipWithError("signing failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Verify(benchmark::State& state) {
    const ParameterSet set = set_of(state);
    const Keys k = make_keys(set);
    for (auto _ : state) {
        bool ok = slhdsa::verify(set, k.pk, kMessage, k.sig);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("signature does not verify");
    }
}

// The source tree, for the node script: benchmarks are built from their absolute source path.
std::string source_dir() {
#ifdef DRELM_SOURCE_DIR
    return DRELM_SOURCE_DIR;
#else
    const std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
#endif
}

// The reference: node runs each operation of the npm implementation and prints its mean time
// in milliseconds; that time becomes the iteration time of this benchmark.
void BM_Oracle(benchmark::State& state, const char* operation) {
    static const char* const names[] = {"128s", "192s", "256s"};
    const std::string command = "node " + source_dir() + "/tests/oracle/slhdsa_bench.mjs " +
                                names[state.range(0)] + " " + operation;
    for (auto _ : state) {
        double ms = -1;
        const auto run = drelm::base::testing::run_command(command, drelm::base::testing::Stderr::Inherited);
        if (std::sscanf(run.output.c_str(), "%lf", &ms) != 1) ms = -1;
        if (ms < 0) {
            state.SkipWithError("the npm reference did not run");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}

void Sets(benchmark::internal::Benchmark* b) {
    b->ArgName("set")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_CAPTURE(BM_KeyGen, single_thread, Pool::SingleThread)->Apply(Sets)->UseRealTime();
BENCHMARK_CAPTURE(BM_KeyGen, shared_pool, Pool::Shared)->Apply(Sets)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sign, single_thread, Pool::SingleThread)->Apply(Sets)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sign, shared_pool, Pool::Shared)->Apply(Sets)->UseRealTime();
BENCHMARK_CAPTURE(BM_Sign, shared_pool_four_callers, Pool::Shared)->Apply(Sets)->UseRealTime()->Threads(4);
BENCHMARK(BM_Verify)->Apply(Sets);
BENCHMARK_CAPTURE(BM_Oracle, keygen, "keygen")->Apply(Sets)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Oracle, sign, "sign")->Apply(Sets)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_Oracle, verify, "verify")->Apply(Sets)->UseManualTime()->Iterations(1);
