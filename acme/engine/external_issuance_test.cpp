/*
 * Runs issue_externally to its end on a private io_context against a signer whose behaviour each
 * case sets. request_for builds real CSRs, StandInSigner either signs them with a shared test CA
 * or returns a fixed answer, and run turns the coroutine into a plain call. The tests cover a
 * successful issuance, refusals before the signer is reached and faults after it, judged by the
 * returned result, the signer's records and the captured log lines.
 */
#include "acme/engine/external_issuance.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "acme/state/testing/state_test_support.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "base/encoding.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::engine {
namespace {

using core::algo::AlgorithmId;
using state::Identifier;
using state::testing::LogCapture;

// Has to equal the constant in external_issuance.cpp, which sits in an unnamed namespace and
// cannot be shared; the log expectations match on it.
constexpr std::string_view kTarget = "drelm_acme::server::processing";

// The CA is created on the first call and lives until the program exits, so the returned reference
// stays valid and all certificates in these tests have one issuer.
core::cert::CertificateAuthority& outside_ca() {
    static auto created = core::cert::init_root(core::cert::CaParams::root("Outside CA", AlgorithmId::EcdsaP256)).value();
    return created.authority;
}

// Signs with a CA of its own, with names the test chooses, or answers what the test says.
class StandInSigner final : public signer::ExternalSigner {
public:
    std::optional<core::cert::SubjectAltNames> names;  // the certificate's names; absent: the request's
    std::optional<base::Result<signer::SignedCertificate, signer::SignerError>> answer;  // overrides signing
    std::string cached_ca_pem;
    int calls = 0;
    std::string sent_csr_pem;
    std::vector<std::string> sent_names;

    boost::asio::awaitable<base::Result<signer::SignedCertificate, signer::SignerError>> sign(
        std::string csr_pem, std::vector<std::string> dns_names) override {
        // The call is recorded before the fixed answer is looked at, so the counters and sent
        // values also hold for cases where signing fails.
        ++calls;
        sent_csr_pem = csr_pem;
        sent_names = dns_names;
        if (answer) co_return *answer;
        // The request is rebuilt from the PEM text that was sent, so a signed answer also shows
        // that the forwarded PEM decodes to a valid CSR.
        auto request = core::cert::CertificationRequest::from_der(core::der::pem_decode(csr_pem).value().der).value();
        auto issued = outside_ca().issue_from_csr(
            {.csr = std::move(request), .subject_alt_names = names, .subject = {}, .validity = core::cert::Validity::for_days(1)});
        // No chain is given here, which makes issue_externally fall back to ca_certificate_pem().
        co_return signer::SignedCertificate{issued.value().pem, std::nullopt};
    }
    std::string ca_certificate_pem() const override { return cached_ca_pem; }
    boost::asio::awaitable<base::Result<void, signer::SignerError>> health_check() override { co_return base::Result<void, signer::SignerError>(); }
    std::string_view name() const override { return "Stand-in CA"; }
};

core::cert::CertificationRequest request_for(std::string cn, std::vector<std::string> dns, std::vector<std::string> ips = {}) {
    // One key serves all requests, so it is generated once and the requests differ only in the
    // names they carry.
    static const auto key = core::algo::KeyPair::generate(AlgorithmId::EcdsaP256).value();
    // The common name goes into the subject and is kept apart from the DNS names, which lets a
    // case place a foreign name in the subject alone.
    auto der = core::cert::build_csr_der({.subject = core::cert::SubjectName(std::move(cn)), .dns_names = std::move(dns),
                                          .ip_addresses = std::move(ips)},
                                         *key);
    return core::cert::CertificationRequest::from_der(der.value()).value();
}

// Starts the coroutine and blocks until it is done. The lambda refers to locals of this function,
// which works because io.run() returns only when the io_context has no work left, before those
// locals go away.
base::Result<IssuedResult, AcmeError> run(StandInSigner& signer, const std::vector<Identifier>& identifiers,
                                          const core::cert::CertificationRequest& csr) {
    state::Order order;
    order.id = "order-1";
    order.identifiers = identifiers;
    boost::asio::io_context io;
    // Optional because the result has no value until the coroutine fills it in from inside the
    // lambda.
    std::optional<base::Result<IssuedResult, AcmeError>> result;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await issue_externally(signer, order, csr)); },
        boost::asio::detached);
    io.run();
    return std::move(*result);
}

// The IP entry stands between the two DNS entries, so the names sent to the signer show both that
// it is filtered out and that the order of the rest is kept.
const std::vector<Identifier> kOrder = {{"dns", "shop.example"}, {"ip", "192.0.2.7"}, {"dns", "www.shop.example"}};

TEST(ExternalIssuance, ForwardsTheRequestUnchangedAndChecksWhatComesBack) {
    StandInSigner signer;
    signer.cached_ca_pem = "cached CA";
    const auto csr = request_for("Shop.Example", {"shop.example", "WWW.shop.example"}, {"192.0.2.7"});
    LogCapture log;
    auto issued = run(signer, kOrder, csr);
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    EXPECT_EQ(signer.sent_csr_pem, core::cert::csr_der_to_pem(csr.der));
    EXPECT_EQ(signer.sent_names, (std::vector<std::string>{"shop.example", "www.shop.example"}));
    EXPECT_EQ(issued->chain_pem, "cached CA");  // no chain returned
    const auto der = core::der::pem_decode(issued->certificate_pem).value().der;
    // The expected serial is worked out separately, by decoding the returned certificate and
    // hex-encoding its serial bytes.
    EXPECT_EQ(issued->serial, base::hex_encode(core::cert::decode_certificate_der(der).value().serial));
    EXPECT_TRUE(log.has(base::log::Level::Info, kTarget,
                        "ACME issued certificate via Stand-in CA: serial=" + issued->serial + ", cn=Shop.Example"));
}

TEST(ExternalIssuance, RequestsNamingAnythingOutsideTheOrderAreNotForwarded) {
    // Each request has exactly one name outside kOrder, so the name in the error is unambiguous.
    // The last case repeats the text of an allowed IP identifier as a DNS name: equal text is not
    // enough, the type has to agree as well.
    const struct {
        core::cert::CertificationRequest csr;
        std::string outside;
    } cases[] = {
        {request_for("shop.example", {"shop.example", "other.example"}), "other.example"},
        {request_for("other.example", {"shop.example"}), "other.example"},  // the subject CN
        {request_for("shop.example", {"shop.example"}, {"192.0.2.8"}), "192.0.2.8"},
        {request_for("shop.example", {"shop.example"}, {"2001:db8::7"}), "2001:db8::7"},
        {request_for("shop.example", {"192.0.2.7"}), "192.0.2.7"},  // an address given as a DNS name
    };
    for (const auto& c : cases) {
        StandInSigner signer;
        auto refused = run(signer, kOrder, c.csr);
        ASSERT_FALSE(refused.has_value()) << c.outside;
        EXPECT_EQ(refused.error(), AcmeError::invalid_csr("CSR contains identifier '" + c.outside +
                                                          "' not present in order authorization"));
        // The refusal must come before sign() is entered, not merely before a certificate is
        // returned.
        EXPECT_EQ(signer.calls, 0);
    }
}

TEST(ExternalIssuance, FaultsOfTheSignerAndOfItsCertificate) {
    // This request passes the first check, so every failure below arises from the signer's answer.
    const auto csr = request_for("shop.example", {"shop.example"});
    // Shop.Example is allowed despite its capitals and comes first, so the check has to go past it
    // and report other.example.
    auto extra_names = core::cert::SubjectAltNames{}.add_dns_name("Shop.Example").add_dns_name("other.example");
    auto extra_ip = core::cert::SubjectAltNames{}.add_dns_name("shop.example");
    extra_ip.ip_addresses.push_back(*core::cert::IpAddress::parse("198.51.100.1"));
    // The rows follow the path through issue_externally: foreign names in a real certificate,
    // signer errors, text that is not PEM, and valid PEM around the bytes 30 00, an empty DER
    // SEQUENCE, which gets through pem_decode but not through certificate decoding.
    const struct {
        std::optional<core::cert::SubjectAltNames> names;
        std::optional<base::Result<signer::SignedCertificate, signer::SignerError>> answer;
        std::string error;
        std::string warning;  // empty: none expected
    } cases[] = {
        {extra_names, std::nullopt, "Internal error: External CA returned certificate with unauthorized identifiers",
         "External CA returned certificate with unauthorized SAN: other.example"},
        {extra_ip, std::nullopt, "Internal error: External CA returned certificate with unauthorized identifiers",
         "External CA returned certificate with unauthorized SAN: 198.51.100.1"},
        {std::nullopt, base::Err(signer::SignerError::issuance_denied("policy 7")),
         "Internal error: Certificate issuance failed; contact the CA administrator",
         "External CA signing failed: Certificate issuance denied: policy 7"},
        {std::nullopt, base::Err(signer::SignerError::timed_out()),
         "Internal error: Certificate issuance failed; contact the CA administrator",
         "External CA signing failed: Operation timed out"},
        {std::nullopt, signer::SignedCertificate{"no PEM here", std::nullopt},
         "Internal error: Failed to parse signed certificate PEM: PEM parse error: ", ""},
        {std::nullopt, signer::SignedCertificate{core::der::pem_encode("PKCS7", base::Bytes{0x30, 0x00}), "chain"},
         "Internal error: External CA returned unparseable certificate",
         "Failed to parse certificate DER for SAN validation: "},
    };
    for (const auto& c : cases) {
        StandInSigner signer;
        signer.names = c.names;
        signer.answer = c.answer;
        LogCapture log;
        auto refused = run(signer, kOrder, csr);
        ASSERT_FALSE(refused.has_value()) << c.error;
        // Compared as a prefix, because the parse failures end in decoder text that the table
        // leaves out.
        EXPECT_TRUE(refused.error().to_string().starts_with(c.error)) << refused.error().to_string();
        if (!c.warning.empty()) {
            // Exactly one matching warning is required, so a fault logged twice fails too.
            EXPECT_EQ(log.count_starting(base::log::Level::Warn, kTarget, c.warning), 1u) << c.warning;
        }
    }

    // A block under another label that holds a certificate is taken, with the signer's chain.
    StandInSigner relabel;
    // Issued directly by the CA, so the test holds the certificate and its serial to compare with
    // what comes back through the signer.
    auto issued = outside_ca().issue_from_csr({.csr = csr, .subject_alt_names = {}, .subject = {},
                                               .validity = core::cert::Validity::for_days(1)});
    relabel.answer = signer::SignedCertificate{core::der::pem_encode("X509 CERTIFICATE", issued.value().der), "chain"};
    auto taken = run(relabel, kOrder, csr);
    ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
    // The word "chain" is not PEM, yet it comes back unchanged: the signer's chain is handed on
    // without being parsed.
    EXPECT_EQ(taken->chain_pem, "chain");
    EXPECT_EQ(taken->serial, base::hex_encode(issued.value().certificate.serial));
}

}  // namespace
}  // namespace drelm::acme::engine
