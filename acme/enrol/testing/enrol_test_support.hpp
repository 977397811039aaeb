#pragma once
// Test-only: an engine state with the run's P-256 root cached as the local CA (its serial
// counter saved to a scratch file), an outside CA that the tests script, requests made with keys
// of several algorithms, and a way to run an enrolment coroutine to its end.

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "acme/engine/testing/test_ca.hpp"
#include "acme/enrol/enrol_context.hpp"
#include "acme/signer/external_signer.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/csr.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::enrol::testing {

namespace asio = boost::asio;
using core::algo::AlgorithmId;

// Runs one coroutine to its end on a context of its own.
template <typename T>
inline T run(asio::awaitable<T> operation) {
    asio::io_context context;
    std::optional<T> out;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
                   asio::detached);
    context.run();
    return std::move(*out);
}

// A key of `algorithm`, one per algorithm for the whole run.
inline const core::algo::KeyPair& test_key(AlgorithmId algorithm) {
    static std::map<AlgorithmId, std::unique_ptr<core::algo::KeyPair>> keys;
    auto& slot = keys[algorithm];
    if (!slot) slot = core::algo::KeyPair::generate(algorithm).value();
    return *slot;
}

// The DER of a request with this common name and these DNS names, self-signed with a key of
// `algorithm`.
inline base::Bytes request_der(std::string cn, std::vector<std::string> dns_names = {},
                               AlgorithmId algorithm = AlgorithmId::EcdsaP256, std::vector<std::string> ips = {}) {
    return core::cert::build_csr_der({.subject = core::cert::SubjectName(std::move(cn)),
                                      .dns_names = std::move(dns_names),
                                      .ip_addresses = std::move(ips)},
                                     test_key(algorithm))
        .value();
}
inline core::cert::CertificationRequest request_for(std::string cn, std::vector<std::string> dns_names = {},
                                                    AlgorithmId algorithm = AlgorithmId::EcdsaP256) {
    return core::cert::CertificationRequest::from_der(request_der(std::move(cn), std::move(dns_names), algorithm))
        .value();
}

// An outside CA: signs with a CA of its own, or answers what the test says; remembers what it
// was sent.
class StandInSigner final : public signer::ExternalSigner {
public:
    std::optional<base::Result<signer::SignedCertificate, signer::SignerError>> answer;  // overrides signing
    std::string cached_ca_pem;
    int calls = 0;
    std::string sent_csr_pem;
    std::vector<std::string> sent_names;

    static core::cert::CaCreated& outside_ca() {
        static core::cert::CaCreated created = engine::testing::make_root_ca(AlgorithmId::EcdsaP256, "Outside CA");
        return created;
    }

    asio::awaitable<base::Result<signer::SignedCertificate, signer::SignerError>> sign(
        std::string csr_pem, std::vector<std::string> dns_names) override {
        ++calls;
        sent_csr_pem = csr_pem;
        sent_names = dns_names;
        if (answer) co_return *answer;
        auto request = core::cert::CertificationRequest::from_der(core::der::pem_decode(csr_pem).value().der).value();
        auto issued = outside_ca().authority.issue_from_csr({.csr = std::move(request),
                                                             .subject_alt_names = std::nullopt,
                                                             .subject = std::nullopt,
                                                             .validity = core::cert::Validity::for_days(1)});
        co_return signer::SignedCertificate{issued.value().pem, std::nullopt};
    }
    std::string ca_certificate_pem() const override { return cached_ca_pem; }
    asio::awaitable<base::Result<void, signer::SignerError>> health_check() override {
        co_return base::Result<void, signer::SignerError>();
    }
    std::string_view name() const override { return "Stand-in CA"; }
};

// The engine state enrolment runs against: memory stores, the policy "**" (every name), the
// run's P-256 root cached as the local CA with its counter file in a scratch directory, and,
// when a test sets them, admin credentials.
class EnrolFixture : public ::testing::Test {
protected:
    EnrolFixture() {
        dir_.write("config.json", R"({"serial_counter": 1})");
        engine_.cached_ca = engine::testing::loaded_copy(ca(), counter_file());
        engine_.domain_policy = engine::DomainPolicy({"**"}, {});
    }

    static const core::cert::CaCreated& ca() { return engine::testing::shared_ca(AlgorithmId::EcdsaP256); }
    std::filesystem::path counter_file() const { return dir_ / "config.json"; }
    // The counter the file holds now.
    std::uint64_t saved_counter() const {
        return nlohmann::json::parse(state::testing::read_text(counter_file())).at("serial_counter").get<std::uint64_t>();
    }
    std::size_t stored_count() const { return engine_.certificates.value->list().size(); }

    // An outside CA in place of the local one.
    StandInSigner& use_signer() {
        auto signer = std::make_shared<StandInSigner>();
        engine_.signer = signer;
        engine_.cached_ca.reset();
        return *signer;
    }

    EnrolContext context() { return EnrolContext{engine_, admin_credentials_}; }

    state::testing::ScratchDir dir_;
    engine::EngineState engine_;
    std::optional<http::AdminCredentials> admin_credentials_;
};

}  // namespace drelm::acme::enrol::testing
