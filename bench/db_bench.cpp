// DbStore against a local PostgreSQL (a cluster of its own, or DRELM_TEST_DATABASE_URL): inserting
// a certificate row (and reading it back through RETURNING), and reading a row by key. The
// reference is the same statement sent with libpq alone on one open connection, in the same
// process: the gap is what the pool, parameter encoding and typed decoding add.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <string>

#include "db/db_store.hpp"
#include "db/testing/postgres_cluster.hpp"

namespace {

using drelm::db::DbStore;
using drelm::db::testing::TestDatabase;

const drelm::base::Bytes kDer(900, 0x30);  // about the size of an ECDSA end-entity certificate
const drelm::base::UtcTime kNotBefore = drelm::base::UtcTime::from_unix(1'700'000'000);
// 7,776,000 seconds after kNotBefore, which is 90 days. The libpq reference sends the same two
// instants as text, 2023-11-14T22:13:20Z and 2024-02-12T22:13:20Z.
const drelm::base::UtcTime kNotAfter = drelm::base::UtcTime::from_unix(1'707'776'000);

// Atomic because BM_InsertCertificate draws serials from up to eight threads. The prefixes share
// this one counter, so a number is not used twice within a process: "ref-0" may be followed by
// "bench-1", not by "bench-0".
std::atomic<std::uint64_t> next_serial{0};
std::string new_serial(const char* prefix) { return prefix + std::to_string(next_serial++); }

// Every DbStore benchmark and all its threads share this one instance. The language lets one
// thread initialise the static while the others wait. If connecting fails, the exception leaves
// the static unset and the next call tries again.
DbStore& store() {
    static std::shared_ptr<DbStore> instance = [] {
        auto connected = DbStore::connect(TestDatabase::shared().url());
        if (!connected) throw std::runtime_error(connected.error().to_string());
        return *connected;
    }();
    return *instance;
}

void BM_LibpqInsertReference(benchmark::State& state) {
    PGconn* conn = PQconnectdb(TestDatabase::shared().url().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it has to be used before PQfinish. A
        // connection that failed still needs PQfinish to release its memory.
        state.SkipWithError(PQerrorMessage(conn));
        PQfinish(conn);
        return;
    }
    // PostgreSQL's hex form of bytea takes two digits a byte, so 1,800 digits give 900 bytes, the
    // size of kDer.
    const std::string der = "\\x" + std::string(kDer.size() * 2, '3');
    for (auto _ : state) {
        const std::string serial = new_serial("ref-");
        // These are borrowed pointers: serial and der must stay alive until PQexecParams returns.
        const char* values[] = {serial.c_str(), "a.example", "CN=a.example", "bench", der.c_str(), "ECDSA-P256",
                                "server", "2023-11-14T22:13:20Z", "2024-02-12T22:13:20Z"};
        // With no types given the server infers them from the columns; with no lengths or formats
        // the nine values go as null-terminated text. The last 0 asks for text results too.
        PGresult* r = PQexecParams(conn,
                                   "INSERT INTO certificates ( serial, subject_cn, subject_dn, issuer_id, certificate_der, "
                                   "algorithm, profile, not_before, not_after ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                                   "RETURNING *",
                                   9, nullptr, values, nullptr, nullptr, 0);
        // RETURNING makes a successful insert answer with rows, hence TUPLES_OK and not
        // COMMAND_OK.
        if (PQresultStatus(r) != PGRES_TUPLES_OK) state.SkipWithError(PQresultErrorMessage(r));
        PQclear(r);
    }
    PQfinish(conn);
}
// Wall time, because the thread mostly waits for the server and CPU time would leave that out.
BENCHMARK(BM_LibpqInsertReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InsertCertificate(benchmark::State& state) {
    DbStore& db = store();
    for (auto _ : state) {
        auto row = db.insert_certificate(new_serial("bench-"), "a.example", "CN=a.example", "bench", kDer,
                                         "ECDSA-P256", "server", kNotBefore, kNotAfter);
        if (!row) state.SkipWithError(row.error().to_string().c_str());
        benchmark::DoNotOptimize(row);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertCertificate)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

void BM_RevokeCertificate(benchmark::State& state) {
    DbStore& db = store();
    for (auto _ : state) {
        // A revocation needs a row to act on, so each iteration inserts one under a new serial
        // while the clock is stopped. Reusing a serial would time revoking a row that is already
        // revoked.
        state.PauseTiming();
        const std::string serial = new_serial("revoke-");
        auto inserted = db.insert_certificate(serial, "a.example", "CN=a.example", "bench", kDer, "ECDSA-P256",
                                              "server", kNotBefore, kNotAfter);
        state.ResumeTiming();
        auto row = db.revoke_certificate(serial, drelm::db::RevocationReason::KeyCompromise, "bench", std::nullopt,
                                         std::nullopt);
        if (!inserted || !row) state.SkipWithError("revocation failed");
    }
}
BENCHMARK(BM_RevokeCertificate)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadCaState(benchmark::State& state) {
    DbStore& db = store();
    // The row must exist before the loop reads it. In the four-thread run each thread performs
    // this save for the same ca_id, outside the timing.
    auto saved = db.save_ca_state(drelm::db::CaStateUpdate{.ca_id = "bench-ca", .ca_type = "intermediate",
                                                           .common_name = "Bench CA", .certificate_der = kDer,
                                                           .algorithm = "ECDSA-P384", .serial_counter = 1},
                                  std::nullopt);
    if (!saved) {
        state.SkipWithError(saved.error().to_string().c_str());
        return;
    }
    for (auto _ : state) {
        auto row = db.get_ca_state("bench-ca");
        if (!row) state.SkipWithError(row.error().to_string().c_str());
        benchmark::DoNotOptimize(row);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadCaState)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
