// One EST enrolment end to end, in process, with a P-256 CA: the Base64 body read and decoded,
// the request's self-signature checked, the domain policy, the certificate issued by the cached CA
// with its serial counter saved and the certificate stored, and the certs-only reply built.
//
// BM_EstEnrolment is the enrolment core alone; BM_EstSimpleEnroll adds the Basic check with the
// admin hash's production parameters (Argon2id, 19,456 KiB, 2 passes), which the HTTPS figures
// are dominated by; BM_Argon2Verify is that check alone, and BM_FloorEnrolmentCryptography the
// two signature operations no enrolment can do without (the request's verified, the CA's made).

#include <utility>  // before any Asio header

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acme/enrol/est_endpoints.hpp"
#include "acme/enrol/est_enrollment.hpp"
#include "acme/http/admin_credentials.hpp"
#include "acme/state/ca_loader.hpp"
#include "base/encoding.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/csr.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace drelm;
using core::algo::AlgorithmId;

acme::http::Response run(asio::io_context& context, asio::awaitable<acme::http::Response> operation) {
    std::optional<acme::http::Response> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
                   asio::detached);
    context.restart();
    context.run();
    return std::move(*out);
}

// The admin hash as start-up makes it.
std::string production_hash(std::string_view password) {
    const std::uint8_t salt[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
    char encoded[256];
    argon2_hash(2, 19'456, 1, password.data(), password.size(), salt, sizeof salt, nullptr, 32, encoded, sizeof encoded,
                Argon2_id, ARGON2_VERSION_13);
    return encoded;
}

struct Setup {
    fs::path dir = fs::temp_directory_path() / ("drelm-est-bench-" + std::to_string(::getpid()));
    acme::engine::EngineState engine;
    std::optional<acme::http::AdminCredentials> credentials =
        acme::http::AdminCredentials{"est-admin", production_hash("est-secret")};
    core::cert::CaCreated ca =
        core::cert::init_root(core::cert::CaParams::root("Bench CA", AlgorithmId::EcdsaP256)).value();
    std::unique_ptr<core::algo::KeyPair> leaf_key = core::algo::KeyPair::generate(AlgorithmId::EcdsaP256).value();
    base::Bytes csr = core::cert::build_csr_der(
                          {.subject = core::cert::SubjectName("device.bench.test"), .dns_names = {"device.bench.test"}},
                          *leaf_key)
                          .value();
    std::string body = base::base64_encode(csr);
    acme::http::Headers headers{{"Authorization", "Basic " + base::base64_encode(base::as_bytes(std::string_view("est-admin:est-secret")))}};

    Setup() {
        fs::create_directories(dir);
        const fs::path counter = dir / "config.json";
        std::FILE* file = std::fopen(counter.c_str(), "w");
        std::fputs("{\"serial_counter\": 1}\n", file);
        std::fclose(file);
        auto key = ca.authority.key_pair().value()->private_key_der().value();
        auto authority = core::cert::CertificateAuthority::create(core::cert::CaKind::Root, ca.certificate_der,
                                                                  std::move(key), AlgorithmId::EcdsaP256, 1);
        engine.cached_ca = acme::state::LoadedCa{std::move(authority).value(), ca.certificate_der, counter};
        engine.domain_policy = acme::engine::DomainPolicy({"**.test"}, {});
    }
    ~Setup() { fs::remove_all(dir); }

    acme::enrol::EnrolContext context() { return {engine, credentials}; }
};

void BM_EstEnrolment(benchmark::State& bench) {
    Setup setup;
    asio::io_context io;
    for (auto _ : bench) {
        const acme::http::Response reply = run(io, acme::enrol::process_est_enrollment(setup.context(), setup.body));
        if (reply.status != 200) bench.SkipWithError(reply.body.c_str());
    }
}
BENCHMARK(BM_EstEnrolment)->Unit(benchmark::kMicrosecond);

void BM_EstSimpleEnroll(benchmark::State& bench) {
    Setup setup;
    asio::io_context io;
    for (auto _ : bench) {
        const acme::http::Response reply =
            run(io, acme::enrol::handle_est_simpleenroll(setup.context(), setup.headers, setup.body));
        if (reply.status != 200) bench.SkipWithError(reply.body.c_str());
    }
}
BENCHMARK(BM_EstSimpleEnroll)->Unit(benchmark::kMillisecond);

void BM_Argon2Verify(benchmark::State& bench) {
    const std::string hash = production_hash("est-secret");
    for (auto _ : bench) benchmark::DoNotOptimize(acme::http::verify_password_hash("est-secret", hash));
}
BENCHMARK(BM_Argon2Verify)->Unit(benchmark::kMillisecond);

void BM_FloorEnrolmentCryptography(benchmark::State& bench) {
    Setup setup;
    const auto request = core::cert::CertificationRequest::from_der(setup.csr).value();
    const auto ca_key = setup.ca.authority.key_pair().value();
    const base::Bytes tbs(512, 0x5a);
    for (auto _ : bench) {
        benchmark::DoNotOptimize(core::cert::verify_csr_signature(request));
        benchmark::DoNotOptimize(ca_key->sign(tbs));
    }
}
BENCHMARK(BM_FloorEnrolmentCryptography)->Unit(benchmark::kMicrosecond);

}  // namespace
