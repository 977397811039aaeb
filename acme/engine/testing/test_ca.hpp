#pragma once
// Test-only: one CA per algorithm for the whole test run (post-quantum keys are slow to make), a
// copy of it as the server holds its loaded CA, and the check of an issued certificate against it
// by an independent verifier.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "acme/state/ca_loader.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/run_command.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/test_support.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::engine::testing {

// Every algorithm may be used by the tests of a binary that includes this header.
class AllowEveryAlgorithm : public ::testing::Environment {
public:
    void SetUp() override { core::algo::ALLOW_NON_FIPS_ALGORITHMS = true; }
};
inline const auto* const kAllowEveryAlgorithm = ::testing::AddGlobalTestEnvironment(new AllowEveryAlgorithm);

inline core::cert::CaCreated make_root_ca(core::algo::AlgorithmId algorithm, std::string name = "Test CA") {
    auto created = core::cert::init_root(core::cert::CaParams::root(std::move(name), algorithm));
    if (!created) throw std::runtime_error(created.error().to_string());
    return std::move(created).value();
}

// The run's root CA of `algorithm`.
inline const core::cert::CaCreated& shared_ca(core::algo::AlgorithmId algorithm) {
    static std::mutex mutex;
    static std::map<core::algo::AlgorithmId, std::unique_ptr<core::cert::CaCreated>> cas;
    std::lock_guard lock(mutex);
    auto& slot = cas[algorithm];
    if (!slot) slot = std::make_unique<core::cert::CaCreated>(make_root_ca(algorithm));
    return *slot;
}

// The CA as loading it gives it, its counter at 1, saved to `counter_file` (none: not saved).
inline state::LoadedCa loaded_copy(const core::cert::CaCreated& created, std::filesystem::path counter_file = {}) {
    auto key = created.authority.key_pair().value()->private_key_der().value();
    auto authority = core::cert::CertificateAuthority::create(core::cert::CaKind::Root, created.certificate_der,
                                                              std::move(key), created.authority.algorithm(), 1);
    return {std::move(authority).value(), created.certificate_der, std::move(counter_file)};
}

// Verifies an issued certificate against its CA: openssl where it knows the algorithm, else the
// independent post-quantum implementation.
inline void expect_verifies(const core::cert::CaCreated& ca, const std::string& certificate_pem) {
    const core::algo::AlgorithmId id = ca.authority.algorithm();
    if (core::algo::is_ml_dsa(id) || core::algo::is_composite(id) || core::algo::is_slh_dsa(id)) {
        const auto der = core::der::pem_decode(certificate_pem).value().der;
        auto answers = core::cert::testing::oracle_verify({{der, ca.authority.certificate().spki_der}});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].ok) << answers[0].error;
        return;
    }
    state::testing::ScratchDir dir;
    dir.write("ca.pem", ca.certificate_pem);
    dir.write("leaf.pem", certificate_pem);
    auto verified = base::testing::run_command("openssl verify -x509_strict -partial_chain -purpose sslserver -CAfile " +
                                               dir.path("ca.pem") + " " + dir.path("leaf.pem") + " 2>&1");
    EXPECT_EQ(verified.status, 0) << verified.output;
}

}  // namespace drelm::acme::engine::testing
