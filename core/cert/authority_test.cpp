// The CA hierarchy end to end, for every algorithm: root, intermediate and leaf certificates
// checked by OpenSSL (classical algorithms) or by the independent post-quantum oracle.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/encoding.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/test_support.hpp"

namespace drelm::core::cert {
namespace {

using algo::AlgorithmId;
using testing::run_command;
using testing::ScratchDir;

// Sets a process-wide switch, since `hierarchy` asks the library for keys and signatures of every
// listed algorithm, not just the FIPS ones. An environment's SetUp runs once, before the first
// test of the program.
class AllowEveryAlgorithm : public ::testing::Environment {
public:
    void SetUp() override { algo::ALLOW_NON_FIPS_ALGORITHMS = true; }
};
// The variable exists so that its initializer registers the environment during static
// initialization, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of the object and deletes it,
// so nothing here may.
const auto* const kAllowEveryAlgorithm = ::testing::AddGlobalTestEnvironment(new AllowEveryAlgorithm);

// Decides which verifier a chain goes to: ML-DSA, SLH-DSA and composite algorithms give false and
// are checked by the oracle instead.
bool openssl_can_verify(AlgorithmId id) {
    return !algo::is_ml_dsa(id) && !algo::is_slh_dsa(id) && !algo::is_composite(id);
}

struct Hierarchy {
    CaCreated root;
    CaCreated intermediate;
    IssuedCertificate leaf;
};

// One hierarchy per algorithm, made once: the slow post-quantum signatures are paid only once.
Hierarchy& hierarchy(AlgorithmId id) {
    // Held through the whole construction, not just the lookup, so two callers asking for the same
    // algorithm cannot both build it.
    static std::mutex mutex;
    static std::map<AlgorithmId, std::unique_ptr<Hierarchy>> made;
    std::lock_guard lock(mutex);
    // Indexing inserts a null pointer for an algorithm not seen before, which is how the first
    // request is recognised.
    auto& slot = made[id];
    if (!slot) {
        auto root_params = CaParams::root("Test Root " + std::string(algo::display_name(id)), id);
        root_params.subject = std::move(root_params.subject).with_organization("Drelm Test").add_organizational_unit("PKI");
        auto root = init_root(std::move(root_params));
        // The streamed `error()` is evaluated only when the expectation fails, so it is not called
        // on a result that holds a value.
        EXPECT_TRUE(root.has_value()) << root.error().to_string();
        auto inter_params = CaParams::intermediate("Test Issuing " + std::string(algo::display_name(id)), id);
        inter_params.crl_urls = {"http://pki.example.test/crl/issuing.crl"};
        auto inter = init_intermediate(std::move(inter_params), root->authority);
        EXPECT_TRUE(inter.has_value()) << inter.error().to_string();
        // Both URLs are set before the leaf is issued, so the authority already holds them when it
        // builds that certificate.
        inter->authority.crl_url = "http://pki.example.test/crl/crl.der";
        inter->authority.aia_base_url = "http://pki.example.test/aia/";
        // The leaf key is P-256 whatever `id` is, while the intermediate's key signs it. An ML-DSA
        // run therefore also covers a classical key certified under a post-quantum signature.
        auto leaf = inter->authority.issue_with_new_key(SubjectName("www.example.test"), AlgorithmId::EcdsaP256,
                                                        Validity::for_days(90),
                                                        SubjectAltNames{}.add_dns_name("www.example.test"));
        EXPECT_TRUE(leaf.has_value()) << leaf.error().to_string();
        slot = std::make_unique<Hierarchy>(Hierarchy{std::move(root).value(), std::move(inter).value(),
                                                     std::move(leaf).value()});
    }
    return *slot;
}

class HierarchyTest : public ::testing::TestWithParam<AlgorithmId> {};

TEST_P(HierarchyTest, ChainIsAcceptedByAnIndependentVerifier) {
    const AlgorithmId id = GetParam();
    Hierarchy& h = hierarchy(id);
    for (const auto* der : {&h.root.certificate_der, &h.intermediate.certificate_der, &h.leaf.der})
        EXPECT_EQ(testing::strict_der_fault(*der), "");
    // The walk does see faults: a critical flag written as 01 instead of FF.
    base::Bytes loose = h.root.certificate_der;
    // The DER of BOOLEAN TRUE: tag 01, length 01, contents FF. DER allows only FF for TRUE, while
    // BER accepts any nonzero byte, so 01 01 01 is a fault of strictness alone.
    const base::Bytes critical_true = {0x01, 0x01, 0xFF};
    auto flag = std::search(loose.begin(), loose.end(), critical_true.begin(), critical_true.end());
    // Stops the test before the write below if no such BOOLEAN is found. `loose` is a copy,
    // because the hierarchy is shared and must stay intact.
    ASSERT_NE(flag, loose.end());
    *(flag + 2) = 0x01;
    EXPECT_NE(testing::strict_der_fault(loose), "");
    if (openssl_can_verify(id)) {
        ScratchDir dir;
        dir.write("root.pem", h.root.certificate_pem);
        dir.write("inter.pem", h.intermediate.certificate_pem);
        dir.write("leaf.pem", h.leaf.pem);
        // Only the root is a trust anchor. The intermediate is offered as untrusted chain
        // material, so its own signature has to verify under the root.
        auto verified = run_command("openssl verify -x509_strict -CAfile " + dir.path("root.pem") + " -untrusted " +
                                    dir.path("inter.pem") + " " + dir.path("leaf.pem"));
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_NE(verified.output.find(": OK"), std::string::npos) << verified.output;
        for (const char* name : {"root.pem", "inter.pem", "leaf.pem"}) {
            auto text = run_command("openssl x509 -noout -text -in " + dir.path(name));
            EXPECT_EQ(text.status, 0) << text.output;
        }
    } else {
        // The root's key checks both the root itself and the intermediate; the intermediate's key
        // checks the leaf.
        const auto& root_spki = h.root.authority.certificate().spki_der;
        const auto& inter_spki = h.intermediate.authority.certificate().spki_der;
        auto answers = testing::oracle_verify({{h.root.certificate_der, root_spki},
                                               {h.intermediate.certificate_der, root_spki},
                                               {h.leaf.der, inter_spki}});
        ASSERT_EQ(answers.size(), 3u);
        for (const auto& a : answers) EXPECT_TRUE(a.ok) << a.error;
        // The oracle must see a change to the signed bytes: flip one bit of the leaf's subject.
        const auto& leaf = h.leaf.certificate;
        base::Bytes tampered = leaf.der;
        // The issuer name comes earlier in the certificate but differs from the subject, so the
        // match is the subject itself. The byte flipped is the last character of its value, 't'
        // (0x74) becoming 'u' (0x75): lengths stay right and only the signature can give the
        // change away.
        const auto cn = std::search(tampered.begin(), tampered.end(), leaf.subject_der.begin(), leaf.subject_der.end());
        ASSERT_NE(cn, tampered.end());
        *(cn + static_cast<std::ptrdiff_t>(leaf.subject_der.size()) - 1) ^= 0x01;
        auto refused = testing::oracle_verify({{tampered, inter_spki}});
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_FALSE(refused[0].ok);
    }
}

// GoogleTest accepts only letters, digits and underscores in these suffixes and needs them unique,
// so `variant_name` must give each algorithm such a name.
INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, HierarchyTest, ::testing::ValuesIn(algo::kAllAlgorithms),
                         [](const auto& info) { return std::string(algo::variant_name(info.param)); });

}  // namespace
}  // namespace drelm::core::cert
