// The admin views over a certificate store of 100,000 bundles, in process: the certificate list,
// one certificate's detail by id, the serial lookup the store offers (ids with that serial, then
// the bundle) and the status view. Each reports, beside its latency, the longest time it held the
// certificate store's lock, as a writer waiting on it saw it: a thread that keeps trying to take
// the lock exclusively measures the longest stretch in which it could not.
//
// BM_AdminLoginFailure is one failed login with the production Argon2 parameters (19,456 KiB, 2
// passes), the cost every failed login pays; the failed logins a second of a burst manage and the
// memory they take are measured against the executable by bench/admin_login_load.py.

#include <utility>  // before any Asio header

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/admin/certificate_views.hpp"
#include "acme/admin/login.hpp"
#include "acme/admin/status_views.hpp"
#include "core/cert/authority.hpp"

namespace {

namespace asio = boost::asio;
using namespace drelm;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCertificates = 100'000;

template <typename T>
T run(asio::awaitable<T> operation) {
    asio::io_context context;
    std::optional<T> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); }, asio::detached);
    context.run();
    return std::move(*out);
}

struct Setup {
    acme::engine::EngineState engine;
    acme::http::AdminAuthSettings auth{std::nullopt, std::nullopt, acme::http::SessionKey::generate()};
    acme::admin::AdminContext context{.engine = engine, .auth = auth};
    std::string sample_serial;

    Setup() {
        auto ca = core::cert::init_root(core::cert::CaParams::root("Bench CA", core::algo::AlgorithmId::EcdsaP256)).value();
        const auto metadata = acme::state::extract_certificate_metadata(ca.certificate_pem).value();
        auto& store = *engine.certificates.value;
        for (std::size_t i = 0; i < kCertificates; ++i) {
            acme::state::CertificateMetadata m = metadata;
            m.serial = fmt::format("{:032x}", i + 1);
            m.subject_cn = fmt::format("host-{}.bench.test", i);
            m.san_dns = {*m.subject_cn};
            (void)store.store(fmt::format("{:08x}-0000-4000-8000-000000000000", i),
                              acme::state::PersistentCertBundle{ca.certificate_pem, "", std::move(m)});
        }
        sample_serial = fmt::format("{:032x}", kCertificates / 2);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// While it lives, a thread takes and drops the store's lock exclusively, over and over, and keeps
// the longest stretch in which it could not have it.
class LockWatch {
public:
    explicit LockWatch(acme::state::AsyncRwLock& lock)
        : thread_([this, &lock] {
              std::optional<Clock::time_point> refused_since;
              while (!stop_.load(std::memory_order_relaxed)) {
                  auto held = lock.try_lock();
                  const auto now = Clock::now();
                  if (held) {
                      held.reset();
                      refused_since.reset();
                  } else {
                      if (!refused_since) refused_since = now;
                      longest_ = std::max(longest_, now - *refused_since);
                  }
                  std::this_thread::yield();
              }
          }) {}
    ~LockWatch() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double longest_ms() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return std::chrono::duration<double, std::milli>(longest_).count();
    }

private:
    std::atomic<bool> stop_{false};
    Clock::duration longest_{};
    std::thread thread_;
};

template <typename Call>
void with_lock_watch(benchmark::State& state, Call call) {
    auto& s = setup();
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto watch = std::make_unique<LockWatch>(s.engine.certificates.lock);
        state.ResumeTiming();
        call(s);
        state.PauseTiming();
        longest = std::max(longest, watch->longest_ms());
        watch.reset();
        state.ResumeTiming();
    }
    state.counters["lock_held_ms_max"] = longest;
}

void BM_AdminCertificateList(benchmark::State& state) {
    with_lock_watch(state, [](Setup& s) {
        const auto reply = run(acme::admin::admin_list_certificates(s.context));
        benchmark::DoNotOptimize(reply.body.size());
    });
}
BENCHMARK(BM_AdminCertificateList)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AdminCertificateDetail(benchmark::State& state) {
    with_lock_watch(state, [](Setup& s) {
        const auto reply = run(acme::admin::admin_get_certificate(s.context, "0000c350-0000-4000-8000-000000000000"));
        benchmark::DoNotOptimize(reply.body.size());
    });
}
BENCHMARK(BM_AdminCertificateDetail)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_SerialLookup(benchmark::State& state) {
    with_lock_watch(state, [](Setup& s) {
        const auto found = run([](Setup& setup) -> asio::awaitable<std::optional<acme::state::PersistentCertBundle>> {
            const auto guard = co_await setup.engine.certificates.lock.lock_shared();
            const auto ids = setup.engine.certificates.value->ids_with_serial(setup.sample_serial);
            if (ids.empty()) co_return std::nullopt;
            co_return setup.engine.certificates.value->read(ids.front());
        }(s));
        if (!found) std::abort();
    });
}
BENCHMARK(BM_SerialLookup)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_AdminStatus(benchmark::State& state) {
    with_lock_watch(state, [](Setup& s) {
        const auto reply = run(acme::admin::admin_status(s.context));
        benchmark::DoNotOptimize(reply.body.size());
    });
}
BENCHMARK(BM_AdminStatus)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_AdminLoginFailure(benchmark::State& state) {
    auto& s = setup();
    const std::uint8_t salt[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    char encoded[256];
    argon2_hash(2, 19'456, 1, "right", 5, salt, sizeof salt, nullptr, 32, encoded, sizeof encoded, Argon2_id,
                ARGON2_VERSION_13);
    acme::http::AdminAuthSettings auth{std::nullopt, acme::http::AdminCredentials{"admin", encoded},
                                       acme::http::SessionKey::generate()};
    acme::admin::AdminContext context{.engine = s.engine, .auth = auth};
    for (auto _ : state) {
        const auto reply = run(acme::admin::admin_login_submit(context, acme::admin::LoginForm{"admin", base::SecretString("wrong")}));
        if (reply.status != 200) std::abort();
    }
}
BENCHMARK(BM_AdminLoginFailure)->Unit(benchmark::kMillisecond);

}  // namespace
