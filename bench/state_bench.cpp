// The state files at their expected sizes: rewriting the revocation list of 100,000 entries after
// a revocation, reading it back at start-up, and loading 100,000 order files at start-up. The
// reference is the same list written through a generic JSON document, the obvious alternative.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "acme/state/order_store.hpp"
#include "acme/state/revocation.hpp"
#include "base/encoding.hpp"
#include "base/json_file.hpp"
#include "base/log.hpp"
#include "base/testing/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using drelm::acme::state::FileOrderStore;
using drelm::acme::state::Order;
using drelm::acme::state::OrderStatus;
using drelm::acme::state::RevocationMap;
using drelm::acme::state::RevokedCertificate;
using drelm::base::UtcTime;

// Measures formatting, saving and loading of large state files. The revocation benchmarks share
// one map, built on first use, and those that touch the disk each work in a scratch directory of
// their own. Load benchmarks write their files before the timed loop and compare the loaded count
// with kEntries, so a partial load is reported as an error. Formatting is also timed without the
// disk, which lets its share of a save be told apart from the file writing.
constexpr std::size_t kEntries = 100'000;

// Turns logging off so that log output does not count towards the measured times.
void quiet_logs() { drelm::base::log::configure({drelm::base::log::Filter(drelm::base::log::Level::Off), false, {}}); }

// 100,000 revocations, each with a certificate of a typical size (800 bytes).
const RevocationMap& revocations() {
    static const RevocationMap map = [] {
        RevocationMap m;
        m.reserve(kEntries);
        for (std::size_t i = 0; i < kEntries; ++i) {
            RevokedCertificate r;
            // The product stays far below 64 bits for these indices, so no two serials collide.
            // Entry 1 gives 9e3779b1 with 32 zeros in front, 40 digits in all.
            r.serial = fmt::format("{:040x}", i * 2654435761u);
            // The fill byte is the low byte of the index, so it repeats after 256 entries: entries
            // 0 and 256 hold the same bytes.
            r.certificate_der.assign(800, static_cast<std::uint8_t>(i));
            r.revoked_at = UtcTime::from_unix(1750000000 + static_cast<std::int64_t>(i), 125'000'000);
            // Cycles through 0 to 10: entry 10 gets 10 and entry 11 starts again at 0.
            r.reason = static_cast<std::uint8_t>(i % 11);
            // The key is a separate copy, so moving the record, its serial included, cannot
            // disturb it.
            std::string key = r.serial;
            m.emplace(std::move(key), std::move(r));
        }
        return m;
    }();
    return map;
}

struct StateDir {
    drelm::base::testing::ScratchDir dir{"drelm-bench"};
    // The scratch directory member is initialised before this body runs, so ca is made inside it.
    // The saved revocation list lands there.
    StateDir() { fs::create_directories(dir / "ca"); }
};

void BM_SaveRevocationList(benchmark::State& state) {
    quiet_logs();
    const RevocationMap& map = revocations();
    StateDir dir;
    for (auto _ : state) {
        // From the second iteration on, the save replaces an existing file, as it would after a
        // revocation on a running server.
        if (!drelm::acme::state::save_revocations(dir.dir.path(), map)) state.SkipWithError("save failed");
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(dir.dir / "ca" / "revocations.json")) / 1e6;
    state.counters["entries"] = static_cast<double>(map.size());
}
BENCHMARK(BM_SaveRevocationList)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RevocationListText(benchmark::State& state) {
    const RevocationMap& map = revocations();
    for (auto _ : state) benchmark::DoNotOptimize(drelm::acme::state::revocations_to_text(map));
}
BENCHMARK(BM_RevocationListText)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference: the same text through a nlohmann document.
void BM_RevocationListTextThroughDocument(benchmark::State& state) {
    const RevocationMap& map = revocations();
    for (auto _ : state) {
        // The ordered variant keeps keys in insertion order. The whole list is held as a document
        // before any text is produced, including 1,068 base64 characters for each 800-byte
        // certificate.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& [serial, r] : map) {
            nlohmann::ordered_json entry;
            entry["serial"] = r.serial;
            entry["certificate_der"] = drelm::base::base64_encode(r.certificate_der);
            entry["revoked_at"] = drelm::base::format_rfc3339(r.revoked_at);
            entry["reason"] = r.reason;
            list.push_back(std::move(entry));
        }
        benchmark::DoNotOptimize(list.dump(2));
    }
}
BENCHMARK(BM_RevocationListTextThroughDocument)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadRevocationList(benchmark::State& state) {
    quiet_logs();
    StateDir dir;
    // Written once, outside the loop, so only reading is timed.
    if (!drelm::acme::state::save_revocations(dir.dir.path(), revocations())) state.SkipWithError("save failed");
    for (auto _ : state) {
        auto loaded = drelm::acme::state::load_revocations(dir.dir.path());
        if (!loaded || loaded->size() != kEntries) state.SkipWithError("load failed");
    }
}
BENCHMARK(BM_LoadRevocationList)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 order files of one identifier and one authorization each, written once.
void BM_LoadOrderFiles(benchmark::State& state) {
    quiet_logs();
    StateDir dir;
    const fs::path orders = dir.dir / "orders";
    fs::create_directories(orders);
    const UtcTime now = UtcTime::now();
    for (std::size_t i = 0; i < kEntries; ++i) {
        // The index appears in the first and last groups, which keeps ids, and so file names,
        // distinct: 255 gives 000000ff-0000-4000-8000-0000000000ff.
        Order order = Order::create_at(now, fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i), "acct",
                                       {{"dns", fmt::format("host{}.example.org", i)}}, "https://ca.example.org");
        // Mixes the two states: 33,334 orders are valid and 66,666 pending.
        order.status = i % 3 == 0 ? OrderStatus::Valid : OrderStatus::Pending;
        order.authorizations = {fmt::format("https://ca.example.org/authz/{}", i)};
        const std::string text = drelm::base::to_pretty_ordered_json(drelm::acme::state::to_json(order)).value();
        // The temporary stream closes at the end of the statement, so each file is flushed and its
        // descriptor released before the next one is opened.
        std::ofstream(drelm::acme::state::order_file_path(orders, order.id)).write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    for (auto _ : state) {
        // Takes the state directory, the parent of orders. Each iteration opens a new store, and
        // dropping the previous one falls within the timing.
        auto store = FileOrderStore::open(dir.dir.path());
        if (!store || (*store)->size() != kEntries) state.SkipWithError("load failed");
    }
    state.counters["files"] = static_cast<double>(kEntries);
}
BENCHMARK(BM_LoadOrderFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
