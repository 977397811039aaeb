// The lockbox: opening it and reading a key, each dominated by one Argon2id derivation of
// 64 MiB. The reference is the bare derivation through libargon2, in the same process: the gap
// between the two is what SQLite, AES-GCM and the lockbox itself add.

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "base/testing/scratch_dir.hpp"
#include "common/lockbox.hpp"
#include "common/passphrase_encryption.hpp"

namespace {

using drelm::common::Lockbox;

const std::string kPassphrase = "correct horse battery staple";
const std::string kPem = "-----BEGIN PRIVATE KEY-----\n" + std::string(180, 'A') + "\n-----END PRIVATE KEY-----\n";

void BM_Argon2idReference(benchmark::State& state) {
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 32> key{};
    for (auto _ : state) {
        const int rc = argon2id_hash_raw(3, 65536, 4, kPassphrase.data(), kPassphrase.size(), salt.data(), salt.size(),
                                         key.data(), key.size());
        if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_Argon2idReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LockboxOpen(benchmark::State& state) {
    drelm::base::testing::ScratchDir dir("drelm-lockbox-bench");
    const auto path = dir / "keystore.db";
    { auto created = Lockbox::open(path, kPassphrase); }
    for (auto _ : state) {
        auto box = Lockbox::open(path, kPassphrase);
        if (!box) state.SkipWithError(box.error().to_string().c_str());
        benchmark::DoNotOptimize(box);
    }
}
BENCHMARK(BM_LockboxOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LockboxGetKey(benchmark::State& state) {
    drelm::base::testing::ScratchDir dir("drelm-lockbox-bench");
    auto box = Lockbox::open(dir / "keystore.db", kPassphrase);
    if (!box || !box->store_key("issuing-ca", drelm::base::as_bytes(kPem), std::nullopt, std::nullopt)) {
        state.SkipWithError("cannot prepare the lockbox");
        return;
    }
    for (auto _ : state) {
        auto key = box->get_key("issuing-ca");
        if (!key) state.SkipWithError(key.error().to_string().c_str());
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_LockboxGetKey)->Unit(benchmark::kMillisecond)->UseRealTime();

// What loading the CA costs a command or start-up: open the file, read one key, close.
void BM_LockboxOpenAndGet(benchmark::State& state) {
    drelm::base::testing::ScratchDir dir("drelm-lockbox-bench");
    const auto path = dir / "keystore.db";
    {
        auto box = Lockbox::open(path, kPassphrase);
        if (!box || !box->store_key("issuing-ca", drelm::base::as_bytes(kPem), std::nullopt, std::nullopt)) {
            state.SkipWithError("cannot prepare the lockbox");
            return;
        }
    }
    for (auto _ : state) {
        auto box = Lockbox::open(path, kPassphrase);
        if (!box) {
            state.SkipWithError(box.error().to_string().c_str());
            break;
        }
        auto key = box->get_key("issuing-ca");
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_LockboxOpenAndGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LockboxContains(benchmark::State& state) {
    drelm::base::testing::ScratchDir dir("drelm-lockbox-bench");
    auto box = Lockbox::open(dir / "keystore.db", kPassphrase);
    if (!box) {
        state.SkipWithError("cannot prepare the lockbox");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(box->contains("issuing-ca"));
}
BENCHMARK(BM_LockboxContains)->Unit(benchmark::kMicrosecond);

}  // namespace
