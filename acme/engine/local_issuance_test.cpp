/*
 * Checks issuance with a cached CA held in memory, refusals when no CA can be had or the request
 * is forged, and a CA read from a real PostgreSQL. The cached tests pass a LoadedCa and a mutex by
 * reference, so both must outlive the context that holds them. The database tests write a CA row
 * through one store and read it through another, with the counter starting at 41. Results are
 * judged by the signed certificate, the saved counter, the rows and the log lines.
 */
#include "acme/engine/local_issuance.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <pqxx/nontransaction>

#include "acme/engine/testing/test_ca.hpp"
#include "acme/state/cert_store.hpp"
#include "acme/state/testing/state_seams.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/run_command.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/test_support.hpp"
#include "core/cert/x509_types.hpp"
#include "db/key_cipher.hpp"
#include "db/testing/postgres_cluster.hpp"

namespace drelm::acme::engine {
namespace {

using core::algo::AlgorithmId;
using core::algo::KeyPair;
using core::cert::CaCreated;
using core::cert::CaParams;
using core::cert::CertificationRequest;
using state::Identifier;
using state::testing::LogCapture;
using state::testing::ScratchDir;
using testing::expect_verifies;
using testing::loaded_copy;
using testing::shared_ca;

constexpr std::string_view kTarget = "drelm_acme::server::processing";

// The root exists only to sign the intermediate and is dropped on return. Failure throws because
// gtest's ASSERT macros need a function that returns void.
CaCreated make_intermediate(AlgorithmId algorithm) {
    CaCreated root = testing::make_root_ca(algorithm);
    auto created = core::cert::init_intermediate(CaParams::intermediate("Test Intermediate CA", algorithm),
                                                 root.authority);
    if (!created) throw std::runtime_error(created.error().to_string());
    return std::move(created).value();
}

// A request that asks for other names and another subject than the order holds.
CertificationRequest request_for(std::vector<std::string> dns_names, std::string subject = "evil.example") {
    // One key serves all requests, generated at the first call. Its algorithm need not match the
    // CA's, since the CA signs with its own key.
    static const auto key = KeyPair::generate(AlgorithmId::EcdsaP256).value();
    auto der = core::cert::build_csr_der({.subject = core::cert::SubjectName(std::move(subject)),
                                          .dns_names = std::move(dns_names)},
                                         *key);
    return CertificationRequest::from_der(der.value()).value();
}

state::Order order_of(std::vector<Identifier> identifiers) {
    state::Order order;
    order.id = "7d8b2f1e-1111-4222-8333-944455556666";
    order.identifiers = std::move(identifiers);
    return order;
}

class LocalIssuanceByAlgorithm : public ::testing::TestWithParam<AlgorithmId> {};

TEST_P(LocalIssuanceByAlgorithm, NamesAndSubjectComeFromTheOrderAndTheCounterIsSaved) {
    const CaCreated& created = shared_ca(GetParam());
    ScratchDir dir;
    const auto counter_file = dir / "config.json";
    // The member "other" is there to show that saving the counter changes that one value and keeps
    // the rest of the file.
    dir.write("config.json", R"({"other": true, "serial_counter": 1})");
    std::mutex mutex;
    state::LoadedCa cached = loaded_copy(created, counter_file);
    // `state_dir` is set as well, but a cached CA is taken first: no CA is loaded from the
    // directory, which holds only the counter file.
    LocalIssuanceContext context{.cached_ca = CachedCa{mutex, cached}, .ca_id = "ca", .state_dir = dir.path()};

    // The address sits between the two DNS names, so the checks below show both that the first
    // "dns" name becomes the common name and that the names keep their order.
    const auto order = order_of({{"dns", "*.shop.example"}, {"ip", "192.0.2.7"}, {"dns", "shop.example"}});
    // None of the names this request asks for, nor its subject "evil.example", may reach the
    // certificate.
    auto issued = issue_locally(context, order, request_for({"evil.example", "other.example"}));
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();

    const auto& certificate = issued->certificate.certificate;
    EXPECT_EQ(issued->certificate.subject_common_name, "*.shop.example");
    EXPECT_EQ(core::cert::subject_common_name(certificate.subject), "*.shop.example");
    const auto* san = certificate.find_extension(core::cert::oids::subject_alt_name);
    ASSERT_NE(san, nullptr);
    auto names = core::cert::decode_general_names(san->value).value();
    EXPECT_EQ(names.dns_names, (std::vector<std::string>{"*.shop.example", "shop.example"}));
    ASSERT_EQ(names.ip_addresses.size(), 1u);
    EXPECT_EQ(names.ip_addresses[0].to_string(), "192.0.2.7");
    EXPECT_EQ(issued->chain_pem, core::cert::certificate_der_to_pem(created.certificate_der));
    EXPECT_EQ(issued->algorithm_name, core::algo::display_name(GetParam()));
    EXPECT_EQ(issued->result().serial, base::hex_encode(certificate.serial));
    expect_verifies(created, issued->certificate.pem);
    // The summary stored beside it is made from the certificate as signed: the one its PEM gives.
    const base::UtcTime now = base::UtcTime::now();
    // Both sides get the same `now`, so no field that depends on the time can differ between them.
    EXPECT_EQ(state::certificate_metadata_at(certificate, now),
              state::extract_certificate_metadata_at(issued->certificate.pem, now));

    EXPECT_EQ(cached.authority.serial_counter, 2u);
    const auto saved = nlohmann::json::parse(state::testing::read_text(counter_file));
    EXPECT_EQ(saved, nlohmann::json::parse(R"({"other": true, "serial_counter": 2})"));

    // The chain is made at the first issuance and kept with the cached CA.
    EXPECT_EQ(cached.chain_pem, issued->chain_pem);
    auto again = issue_locally(context, order, request_for({"a.example"}));
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(again->chain_pem, issued->chain_pem);
}

// One algorithm each of ECDSA, RSA and ML-DSA. The variant names serve as suffixes because gtest
// accepts only letters, digits and underscores there, which a display name such as "ECDSA P-256"
// would break.
INSTANTIATE_TEST_SUITE_P(Algorithms, LocalIssuanceByAlgorithm,
                         ::testing::Values(AlgorithmId::EcdsaP256, AlgorithmId::Rsa2048, AlgorithmId::MlDsa65),
                         [](const auto& info) { return std::string(core::algo::variant_name(info.param)); });

TEST(LocalIssuance, CommonNameFollowsTheOrdersIdentifiers) {
    // 51 letters plus the 13 characters of ".shop.example" make 64, the longest that fits; one
    // more letter gives 65, the first that does not.
    const std::string name64 = std::string(51, 'a') + ".shop.example";  // 64 characters
    const std::string name65 = "b" + name64;
    ASSERT_EQ(name64.size(), 64u);
    const struct {
        std::vector<Identifier> identifiers;
        std::string common_name;
    } cases[] = {
        {{{"ip", "192.0.2.7"}, {"dns", "shop.example"}}, "shop.example"},
        {{{"ip", "2001:db8::1"}}, "2001:db8::1"},
        {{{"dns", name64}}, name64},
        {{{"dns", name65}, {"dns", "short.example"}}, ""},  // too long for a CN: left out
        {{{"email", "a@b.example"}}, "acme-issued"},
        {{}, "acme-issued"},
    };
    // The first case shows "dns" winning over an "ip" listed before it, the fourth that a later
    // short name does not stand in for a first one that is too long, and the last two that an
    // order with only other types is treated like an empty one.
    for (const auto& c : cases) EXPECT_EQ(order_common_name(c.identifiers), c.common_name);

    // A subject without a CN issues, with the names in a critical subjectAltName.
    std::mutex mutex;
    // Nothing is written into this directory, which is what makes the counter save fail below.
    ScratchDir dir;
    state::LoadedCa cached = loaded_copy(shared_ca(AlgorithmId::EcdsaP256), dir / "config.json");
    LocalIssuanceContext context{.cached_ca = CachedCa{mutex, cached}, .ca_id = "ca"};
    LogCapture log;
    auto issued = issue_locally(context, order_of({{"dns", name65}}), request_for({name65}));
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    EXPECT_TRUE(issued->certificate.certificate.subject.empty());
    const auto* san = issued->certificate.certificate.find_extension(core::cert::oids::subject_alt_name);
    ASSERT_NE(san, nullptr);
    EXPECT_TRUE(san->critical);
    expect_verifies(shared_ca(AlgorithmId::EcdsaP256), issued->certificate.pem);
    // No config.json beside the CA: issuance goes on, the failure is logged.
    EXPECT_TRUE(log.has(base::log::Level::Warn, kTarget,
                        "Failed to persist serial counter to config.json: No config.json found"));
}

TEST(LocalIssuance, ValidityFromConfiguration) {
    using base::UtcTime;
    const struct {
        std::uint32_t days;
        std::optional<std::uint32_t> minutes;
        // In seconds. `backdate` is how far the start lies before the clock, 300 for days and 60
        // for minutes; `lifetime` counts from the clock, so 30 minutes spans 1800 + 60 = 1860 from
        // start to end.
        std::int64_t backdate, lifetime;
    } cases[] = {
        {0, std::nullopt, 300, 86400},       {1, std::nullopt, 300, 86400},
        {90, std::nullopt, 300, 90 * 86400}, {398, std::nullopt, 300, 398 * 86400},
        {1000, std::nullopt, 300, 398 * 86400}, {1000, 30, 60, 1800},
    };
    for (const auto& c : cases) {
        const auto before = UtcTime::now().unix_seconds();
        const auto validity = issued_validity(c.days, c.minutes);
        const auto after = UtcTime::now().unix_seconds();
        EXPECT_GE(validity.not_before.unix_seconds(), before - c.backdate) << c.days;
        EXPECT_LE(validity.not_before.unix_seconds(), after - c.backdate) << c.days;
        EXPECT_NEAR(static_cast<double>(validity.not_after.unix_seconds() - validity.not_before.unix_seconds()),
                    static_cast<double>(c.lifetime + c.backdate), 2.0)
            << c.days;
    }
}

TEST(LocalIssuance, StoredAlgorithmNamesOfEveryAlgorithmLoad) {
    // Runs over the whole table, so an algorithm added to it is covered without a change here, and
    // a name that resolves to some other algorithm fails.
    for (AlgorithmId id : core::algo::kAllAlgorithms) {
        EXPECT_EQ(ca_algorithm_from_name(core::algo::display_name(id)), id) << core::algo::display_name(id);
        EXPECT_EQ(ca_algorithm_from_name(core::algo::variant_name(id)), id) << core::algo::variant_name(id);
    }
    // Spellings that need folding or an alias: "Hybrid-65-P256" folds to "HYBRID65P256", an entry
    // of the alias table. The last three must find nothing: an unknown curve, an empty text, and a
    // family name without its variant.
    const std::pair<std::string_view, std::optional<AlgorithmId>> cases[] = {
        {"ecdsa-p256", AlgorithmId::EcdsaP256},
        {"ECDSA-P384", AlgorithmId::EcdsaP384},
        {"ECDSA-P521", AlgorithmId::EcdsaP521},
        {"secp521r1", AlgorithmId::EcdsaP521},
        {"prime256v1", AlgorithmId::EcdsaP256},
        {"mldsa65_ecdsa_p256", AlgorithmId::MlDsa65EcdsaP256},
        {"Hybrid-65-P256", AlgorithmId::MlDsa65EcdsaP256},
        {"RSA-PSS-4096", AlgorithmId::Rsa4096Pss},
        {"slh-dsa-sha2-128s", AlgorithmId::SlhDsaSha2_128s},
        {"ECDSA P-999", std::nullopt},
        {"", std::nullopt},
        {"RSA", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(ca_algorithm_from_name(text), id) << text;
    EXPECT_EQ(ca_kind_from_type("Intermediate"), core::cert::CaKind::Intermediate);
    EXPECT_EQ(ca_kind_from_type("root"), core::cert::CaKind::Root);
    EXPECT_EQ(ca_kind_from_type("leaf"), std::nullopt);
}

TEST(LocalIssuance, RefusalsAreInternalErrors) {
    // No CA anywhere.
    auto none = issue_locally(LocalIssuanceContext{.ca_id = "ca"}, order_of({{"dns", "a.example"}}),
                              request_for({"a.example"}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), AcmeError::internal("No CA storage configured (use --state-dir or database)"));

    // A state directory without a CA: the loader's error.
    ScratchDir empty;
    auto missing = issue_locally(LocalIssuanceContext{.ca_id = "ca", .state_dir = empty.path()},
                                 order_of({{"dns", "a.example"}}), request_for({"a.example"}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), AcmeError::Kind::Internal);

    // A request whose self-signature does not verify.
    CertificationRequest forged = request_for({"a.example"});
    // One flipped bit in the decoded request leaves its other fields as they were, so the refusal
    // comes from the signature check.
    forged.signature.bytes.back() ^= 0x01;
    std::mutex mutex;
    state::LoadedCa cached = loaded_copy(shared_ca(AlgorithmId::EcdsaP256), empty / "config.json");
    auto refused = issue_locally(LocalIssuanceContext{.cached_ca = CachedCa{mutex, cached}, .ca_id = "ca"},
                                 order_of({{"dns", "a.example"}}), forged);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "Internal error: Certificate issuance failed: Invalid signature: CSR signature verification failed");
    // A refused request uses up no counter value.
    EXPECT_EQ(cached.authority.serial_counter, 1u);
}

TEST(LocalIssuance, TheSignedCertificateIsStoredOrTheFailureReturned) {
    std::mutex mutex;
    ScratchDir dir;
    state::LoadedCa cached = loaded_copy(shared_ca(AlgorithmId::EcdsaP256), dir / "config.json");
    LocalIssuanceContext context{.cached_ca = CachedCa{mutex, cached}, .ca_id = "ca"};
    const auto order = order_of({{"dns", "a.example"}});
    auto issued = issue_locally(context, order, request_for({"a.example"}));
    ASSERT_TRUE(issued.has_value());

    state::MemoryCertStore memory;
    // With the decoded certificate at hand, then without it (nullptr): the stored bundle must hold
    // the same content both times. The second pass stores again under the same order id.
    const core::cert::Certificate* const summarised_from[] = {&issued->certificate.certificate, nullptr};
    for (const core::cert::Certificate* decoded : summarised_from) {
        auto stored = store_issued_certificate(memory, order.id, issued->result(), decoded);
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(*stored, memory.get(order.id));
        const state::PersistentCertBundle& bundle = **stored;
        EXPECT_EQ(bundle.certificate_pem, issued->certificate.pem);
        EXPECT_EQ(bundle.chain_pem, issued->chain_pem);
        ASSERT_TRUE(bundle.metadata.has_value());
        EXPECT_EQ(bundle.metadata->serial, issued->certificate.serial_hex);
        // Read at the bundle's own `issued_at`, so the comparison does not depend on the clock.
        EXPECT_EQ(bundle.metadata,
                  state::extract_certificate_metadata_at(issued->certificate.pem, bundle.metadata->issued_at));
    }

    // A file store that cannot write the bundle's file keeps nothing and says so: a plain file
    // stands where the bundle's shard directory must go.
    auto files = state::FileCertStore::open(dir / "certificates").value();
    // The shard directory lies two levels above the bundle's file, directly under "certificates";
    // only its name is needed to put a plain file there.
    const auto shard = state::cert_bundle_path(dir / "certificates", order.id).parent_path().parent_path();
    dir.write("certificates/" + shard.filename().string(), "in the way");
    auto failed = store_issued_certificate(*files, order.id, issued->result());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().to_string().starts_with("Internal error: Failed to store certificate: "));
    // A failed write must leave no entry in memory either, or the store would serve a bundle that
    // is not on disk.
    EXPECT_EQ(files->get(order.id), nullptr);
}

// ---- database-only mode, against a real PostgreSQL ----

class DatabaseIssuance : public ::testing::Test {
protected:
    // The process id separates test processes and the counter separates calls, so rows in the
    // shared database do not collide.
    static std::string unique(const std::string& prefix) {
        static int n = 0;
        return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    }
    // The cipher key is the same at each call, so what one of these stores seals another opens.
    // Without a cipher the store still reads rows but cannot open a key.
    std::shared_ptr<db::DbStore> store(bool with_cipher) {
        std::optional<db::KeyCipher> cipher;
        if (with_cipher) cipher = db::KeyCipher::from_key(base::Bytes(32, 0x3a)).value();
        return db::DbStore::connect(db::testing::TestDatabase::shared().url(), {}, std::move(cipher)).value();
    }
    // A CA row written through the store, its key sealed under the cipher.
    std::string save_ca(const CaCreated& ca, std::string ca_type, std::string algorithm_text) {
        // Saves through a store of its own that has the cipher, whatever store the calling test
        // uses. The counter is set to 41, so one issuance must leave 42.
        const std::string id = unique("ca");
        auto key = ca.authority.key_pair().value()->private_key_der().value();
        auto saved = store(true)->save_ca_state(
            db::CaStateUpdate{.ca_id = id, .ca_type = std::move(ca_type), .common_name = "Test Issuing CA",
                              .certificate_der = ca.certificate_der, .algorithm = std::move(algorithm_text),
                              .serial_counter = 41},
            key.view());
        EXPECT_TRUE(saved.has_value()) << saved.error().to_string();
        return id;
    }
    // Gives the first column of the first row, or an empty string when no row matches, so a
    // missing row fails the comparison and does not index into an empty result.
    std::string query(const std::string& sql) {
        auto connection = db::testing::TestDatabase::shared().connect();
        pqxx::nontransaction tx(*connection);
        auto result = tx.exec(sql);
        return result.empty() ? std::string() : result[0][0].c_str();
    }
};

TEST_F(DatabaseIssuance, ACaRowLoadsWithItsOwnKindAndAlgorithmAndIssues) {
    static const CaCreated p521 = make_intermediate(AlgorithmId::EcdsaP521);
    // The row spells the algorithm with a hyphen, unlike the display name "ECDSA P-521", so
    // loading it needs the folded comparison.
    const std::string ca_id = save_ca(p521, "intermediate", "ECDSA-P521");
    auto db = store(true);

    auto loaded = load_ca_from_database(*db, ca_id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->kind(), core::cert::CaKind::Intermediate);
    EXPECT_EQ(loaded->algorithm(), AlgorithmId::EcdsaP521);
    EXPECT_EQ(loaded->serial_counter, 41u);

    // There is no cached CA and no state directory, so issuing takes the database path. The URL is
    // given to the CA loaded for the call and shows up as the CRL extension checked below.
    LocalIssuanceContext context{.ca_id = ca_id, .cdp_url = "http://crl.example/ca.crl", .db = db.get()};
    LogCapture log;
    auto issued = issue_locally(context, order_of({{"dns", "db.example"}}), request_for({"db.example"}));
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    expect_verifies(p521, issued->certificate.pem);
    EXPECT_NE(issued->certificate.certificate.find_extension(core::cert::oids::crl_distribution_points), nullptr);
    EXPECT_EQ(query("SELECT serial_counter FROM ca_state WHERE ca_id = '" + ca_id + "'"), "42");

    record_issued_certificate(context, *issued);
    const std::string serial = issued->certificate.serial_hex;
    // The algorithm stored with the certificate is the CA's display name, "ECDSA P-521", not the
    // spelling in the CA row.
    EXPECT_EQ(query("SELECT subject_cn || '|' || subject_dn || '|' || issuer_id || '|' || algorithm || '|' || profile "
                    "FROM certificates WHERE serial = '" + serial + "'"),
              "db.example|CN=db.example|" + ca_id + "|ECDSA P-521|TlsServer");
    // As jsonb text the members stand by key length (7, 9 and 10 characters), not in the order the
    // code lists them.
    EXPECT_EQ(query("SELECT details::text FROM audit_log WHERE action = 'certificate_issued' AND target_id = '" +
                    serial + "'"),
              R"({"profile": "TlsServer", "issuer_id": ")" + ca_id + R"(", "subject_cn": "db.example"})");
    EXPECT_TRUE(log.has(base::log::Level::Info, kTarget,
                        "Certificate persisted to database: serial=" + serial + ", cn=db.example"));
}

TEST_F(DatabaseIssuance, WithoutTheKeyCipherNoKeyIsReadAndOneErrorNamesTheSetting) {
    const std::string ca_id = save_ca(shared_ca(AlgorithmId::EcdsaP256), "root", "ECDSA P-256");
    // The row's key is sealed all the same, since save_ca brings its own cipher; only the store
    // that issues lacks one.
    auto db = store(false);
    LocalIssuanceContext context{.ca_id = ca_id, .db = db.get()};
    LogCapture log;
    auto issued = issue_locally(context, order_of({{"dns", "a.example"}}), request_for({"a.example"}));
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().kind(), AcmeError::Kind::Internal);
    EXPECT_EQ(issued.error().problem_name(), "serverInternal");
    std::size_t errors = 0;
    for (const auto& line : log.lines())
        if (line.find("ERROR") != std::string::npos) {
            ++errors;
            EXPECT_NE(line.find("DRELM_DATABASE_KEY_FILE"), std::string::npos) << line;
        }
    EXPECT_EQ(errors, 1u);
    // Still 41: the load failed before anything was signed, so no counter was written.
    EXPECT_EQ(query("SELECT serial_counter FROM ca_state WHERE ca_id = '" + ca_id + "'"), "41");
}

TEST_F(DatabaseIssuance, RowFaultsAreInternalErrors) {
    auto db = store(true);
    auto missing = load_ca_from_database(*db, "no-such-ca");
    ASSERT_FALSE(missing.has_value());
    // The first prefix comes from load_ca_from_database and the rest is the store's own text,
    // hence "CA not found" twice.
    EXPECT_EQ(missing.error().to_string(), "Internal error: CA not found: Not found: CA not found: no-such-ca");

    // The algorithm is looked up after the key has been opened, so the row needs a key that does
    // open for this error to be reached.
    const std::string unknown = save_ca(shared_ca(AlgorithmId::EcdsaP256), "root", "ECDSA P-999");
    EXPECT_EQ(load_ca_from_database(*db, unknown).error().to_string(), "Internal error: Unknown CA algorithm: ECDSA P-999");

    // A key sealed under another key cipher does not open.
    auto other = db::DbStore::connect(db::testing::TestDatabase::shared().url(), {},
                                      db::KeyCipher::from_key(base::Bytes(32, 0x11)).value())
                     .value();
    const std::string sealed = save_ca(shared_ca(AlgorithmId::EcdsaP256), "root", "ECDSA P-256");
    EXPECT_TRUE(load_ca_from_database(*other, sealed).error().to_string().starts_with(
        "Internal error: Failed to get CA private key: "));
}

}  // namespace
}  // namespace drelm::acme::engine
