/*
 * Drives process_revocation with signed request bodies and compares each answer with the exact
 * problem document or error text, then checks what the request left behind. A test takes a leaf
 * from a shared CA, stores its bundle under the id of a valid order, signs a payload with an
 * account key or the leaf's own key, and runs the coroutine to its end. The side effects observed
 * are the revocation map, its file, the cached CRL, the counter and the log. The order of steps
 * matters: an account or bundle must be stored before the request that relies on it, and a serial
 * can be revoked once only, so tests take a new leaf for each expected success. The database tests
 * repeat the flow with accounts read from PostgreSQL and look at the rows written.
 */
#include <utility>  // before any Asio header

#include "acme/engine/revocation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pqxx/nontransaction>

#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/engine/jwk_thumbprint.hpp"
#include "acme/state/certificate_metadata.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "core/algo/algorithm_id.hpp"
#include "core/cert/authority.hpp"
#include "core/der/pem.hpp"
#include "db/testing/postgres_cluster.hpp"

namespace drelm::acme::engine {
namespace {

using base::log::Level;
using core::algo::AlgorithmId;
using state::testing::LogCapture;
using state::testing::ScratchDir;
using testing::EngineFixture;
using testing::TestKey;
using testing::key_of;
using testing::run;
using testing::stranger;
using testing::url;
using testing::verdict;
using ::testing::StartsWith;

// Log expectations match level, target and text together, so the same message under another target
// would not satisfy them.
constexpr std::string_view kTarget = "drelm_acme::server::processing";

// The CA is created on first use and kept in a function static, so the tests of one process share
// one issuer and pay for its root key once. The returned reference points into that static and
// stays valid between tests.
core::cert::CertificateAuthority& test_ca() {
    static auto created =
        core::cert::init_root(core::cert::CaParams::root("Revocation Test CA", AlgorithmId::EcdsaP256)).value();
    return created.authority;
}

// A certificate of the test CA with the private key made for it.
struct Leaf {
    // Hex form as the issuer reports it. The revocation map is keyed by this text and the log and
    // problem messages quote it, so it must be compared unchanged.
    std::string serial;
    base::Bytes der;
    std::string pem;
    // Signs key form requests, where the JWS key has to be the certificate's own.
    TestKey key;
};

// Issues a certificate with a fresh key on each call, so two leaves differ in both serial and key
// even though they share the name leaf.example.
Leaf make_leaf(AlgorithmId algorithm = AlgorithmId::EcdsaP256) {
    auto issued = test_ca()
                      .issue_with_new_key(core::cert::SubjectName("leaf.example"), algorithm,
                                          core::cert::Validity::for_days(1), core::cert::SubjectAltNames().add_dns_name("leaf.example"))
                      .value();
    // The choice is two-way: P-256 signs with ES256 and anything else is taken as RSA and signs
    // with RS256. A test that wants another key type has to extend this line first, or the key
    // would be paired with the wrong JWS algorithm.
    const JwsAlgorithm jws = algorithm == AlgorithmId::EcdsaP256 ? JwsAlgorithm::ES256 : JwsAlgorithm::RS256;
    return {issued.serial_hex, issued.der, issued.pem, TestKey::from_private_key_pem(jws, issued.private_key_pem->view())};
}

// Leaves the reason member out when none is given, rather than writing null: payload_for(der, 7)
// ends in "reason":7, payload_for(der) holds the certificate alone. Tests that need null or
// malformed members write the JSON by hand.
std::string payload_for(base::ByteView der, std::optional<int> reason = std::nullopt) {
    nlohmann::ordered_json payload;
    payload["certificate"] = testing::b64(der);
    if (reason) payload["reason"] = *reason;
    return payload.dump();
}

// Folds success and failure into one string, so a single comparison covers type, detail and
// status, and a failing test prints the whole document that came back.
std::string problem_of(const AcmeResult<void>& result) {
    return result ? std::string("ok") : problem_document(result.error()).dump();
}

// gtest builds a new fixture for each test, so maps, stores and counters start afresh and the
// tests can expect absolute counts.
class RevocationTest : public EngineFixture {
protected:
    // The leaf stored as finalization stores it: under the id of a valid order of `account`
    // whose certificate URL ends in that id.
    Leaf issue_to(const state::Account& account, AlgorithmId algorithm = AlgorithmId::EcdsaP256) {
        // The order id does double duty: it is the last part of the certificate URL and the id of
        // the stored bundle. That link is what the account form follows from an order to a serial;
        // the key form needs just the bundle.
        Leaf leaf = make_leaf(algorithm);
        state::Order order = state::Order::create(account.id, {{"dns", "leaf.example"}}, testing::kBase);
        order.status = state::OrderStatus::Valid;
        order.certificate = url("/cert/") + order.id;
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // this function returns a Leaf.
        EXPECT_TRUE(state_.orders.value->create(order));
        store_bundle(order.id, leaf.pem);
        return leaf;
    }
    // Stores a bundle under any id, also one that no order names. The serial the store finds it by
    // comes from the metadata read out of the PEM, so the bundle is not stored if that reading
    // fails. A failed ASSERT leaves this helper only; the calling test runs on.
    void store_bundle(const std::string& id, const std::string& pem) {
        state::PersistentCertBundle bundle{pem, "", state::extract_certificate_metadata(pem)};
        ASSERT_TRUE(bundle.metadata);
        ASSERT_TRUE(state_.certificates.value->store(id, std::move(bundle)));
    }

    // Blocks until the coroutine has its result, so the body, which is passed as a view, outlives
    // its use.
    AcmeResult<void> revoke(std::string_view body) {
        return run(process_revocation(state_, base::as_bytes(body)));
    }
    // The signer is separate from the account on purpose: passing a key that is not the account's
    // gives a well-formed request whose signature must fail.
    std::string by_account(const TestKey& signer, const state::Account& account, std::string_view payload) {
        return request(signer, {{"kid", kid_of(account)}}, url("/revoke-cert"), payload);
    }
    // Sends the signer's own public key, so the signature verifies whoever signs. A jwk that
    // differs from the signing key has to be built through request directly.
    std::string by_key(const TestKey& signer, std::string_view payload) {
        return request(signer, {{"jwk", state::to_json(signer.jwk())}}, url("/revoke-cert"), payload);
    }
    std::uint64_t revoked_count() const { return state_.metrics.certificates_revoked.load(); }
};

// Covers the accepted reason codes with a state directory set, so each pass also writes the
// revocation file.
TEST_F(RevocationTest, TheIssuingAccountRevokesWithTheReasonItGives) {
    ScratchDir dir;
    state_.settings.state_dir = dir.path();
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const struct {
        // Raw JSON text, not a number, so that an absent member and an explicit null are separate
        // rows. Both must end as code 0.
        std::string payload_reason;  // "" absent
        std::uint8_t code;
    } cases[] = {{"", 0}, {"null", 0}, {"1", 1}, {"4", 4}, {"6", 6}, {"8", 8}, {"10", 10}};
    std::size_t revoked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload_reason);
        // A new leaf for each row, since a second request for the same serial would be answered
        // with alreadyRevoked.
        const Leaf leaf = issue_to(account);
        // For the row "4" this builds {"certificate":"...","reason":4}, and for "" it closes the
        // object right after the certificate.
        std::string payload = R"({"certificate":")" + testing::b64(leaf.der) + "\"";
        if (!c.payload_reason.empty()) payload += R"(,"reason":)" + c.payload_reason;
        payload += "}";
        // The cache is filled again on each pass because the revocation before emptied it. Without
        // an entry here, the later check that the CRL is gone would pass even if nothing dropped
        // it.
        state_.crl_cache.put({base::Bytes{1, 2, 3}}, state_.crl_cache.generation());
        // Capture starts after the leaf is stored, so the line count below belongs to the request
        // alone.
        LogCapture log;
        // Taken before the request as a lower bound for the recorded time.
        const auto before = base::UtcTime::now();
        ASSERT_EQ(problem_of(revoke(by_account(key, account, payload))), "ok");

        const auto& entry = state_.revocations.value.at(leaf.serial);
        EXPECT_EQ(entry.serial, leaf.serial);
        EXPECT_EQ(entry.certificate_der, leaf.der);
        EXPECT_EQ(entry.reason, c.code);
        EXPECT_GE(entry.revoked_at, before);
        EXPECT_FALSE(state_.crl_cache.get());
        // The expected count goes up by one with each row, which also catches a request that is
        // counted twice.
        EXPECT_EQ(revoked_count(), ++revoked);
        EXPECT_EQ(log.count(Level::Info, kTarget, fmt::format("Certificate {} revoked via ACME (reason: {})",
                                                              leaf.serial, c.code)),
                  1u);
        EXPECT_EQ(log.lines().size(), 1u) << "without a database nothing else is logged";
    }
    // The file holds what the map holds.
    auto saved = state::load_revocations(dir.path());
    ASSERT_TRUE(saved) << saved.error().to_string();
    // Compares the whole maps, seven entries after seven rows, so a save that wrote only the
    // newest revocation would fail. It has to come before the request below, which adds an eighth.
    EXPECT_EQ(*saved, state_.revocations.value);

    // The payload may also come as the array of its members.
    const Leaf leaf = issue_to(account);
    // Position gives the meaning here: first the certificate, then the reason, so the 5 must
    // arrive as the reason code.
    ASSERT_EQ(problem_of(revoke(by_account(key, account, R"([")" + testing::b64(leaf.der) + R"(", 5])"))), "ok");
    EXPECT_EQ(state_.revocations.value.at(leaf.serial).reason, 5);
}

// Each refusal breaks one link of the chain from account to order to URL to bundle to serial, and
// all of them must give the same answer.
TEST_F(RevocationTest, AnAccountMayRevokeOnlyWhatOneOfItsValidOrdersIssued) {
    const TestKey& key = key_of(JwsAlgorithm::ES384);
    const state::Account owner = add_account(key);
    const state::Account other = add_account(key_of(JwsAlgorithm::RS256));
    const Leaf leaf = issue_to(owner);
    const std::string payload = payload_for(leaf.der);
    const std::string refused =
        R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Unauthorized: Account did not issue this certificate","status":403})";

    // Another account, even one with a valid order and a certificate of its own.
    issue_to(other);
    EXPECT_EQ(problem_of(revoke(by_account(key_of(JwsAlgorithm::RS256), other, payload))), refused);

    // The owner's orders, changed one way at a time.
    state::Order order = state_.orders.value->list_by_account(owner.id).at(0);
    // An untouched copy that each variation starts from, so a change made for one case does not
    // carry over to the next.
    const state::Order issued = order;
    // Applies one change to a copy of the issued order and writes it over the stored one. The id
    // stays the same, so the owner has one order throughout.
    const auto with = [&](auto change) {
        state::Order changed = issued;
        change(changed);
        ASSERT_TRUE(state_.orders.value->update(changed));
    };
    with([](state::Order& o) { o.status = state::OrderStatus::Ready; });
    EXPECT_EQ(problem_of(revoke(by_account(key, owner, payload))), refused) << "an order that is not valid";
    with([](state::Order& o) { o.certificate.reset(); });
    EXPECT_EQ(problem_of(revoke(by_account(key, owner, payload))), refused) << "no certificate URL";
    // The order is valid and has a URL, but no bundle is stored under that last part, so the
    // lookup must end in a refusal and not in an internal error.
    with([&](state::Order& o) { o.certificate = url("/cert/") + "someone-else"; });
    EXPECT_EQ(problem_of(revoke(by_account(key, owner, payload))), refused) << "a URL naming no bundle";
    // The URL names a bundle, but of another serial.
    const Leaf unrelated = make_leaf();
    // A real, readable bundle under an id the order can name, which leaves the serial as the one
    // thing that does not match.
    store_bundle("unrelated", unrelated.pem);
    with([&](state::Order& o) { o.certificate = url("/cert/") + "unrelated"; });
    EXPECT_EQ(problem_of(revoke(by_account(key, owner, payload))), refused) << "a bundle of another serial";
    // Only the last part of the URL counts.
    with([&](state::Order& o) { o.certificate = "https://elsewhere.example/x/" + issued.id; });
    // The host and path are foreign but the last part is the issued id, so this succeeds. It has
    // to be the last case: once the leaf is revoked, later requests would hear alreadyRevoked.
    EXPECT_EQ(problem_of(revoke(by_account(key, owner, payload))), "ok");
    EXPECT_EQ(revoked_count(), 1u);
}

// Each account here is refused before the question of who issued the certificate can matter, and
// the rows also fix which check answers first.
TEST_F(RevocationTest, TheAccountFormPassesTheFrontsAccountChecks) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account valid = add_account(key);
    const Leaf leaf = issue_to(valid);
    const std::string payload = payload_for(leaf.der);

    // A copy of the valid account with its own id and thumbprint, so that it stands beside the
    // original in the store but has no key to verify a signature with.
    state::Account keyless = valid;
    keyless.id = "keyless";
    keyless.jwk.reset();
    keyless.jwk_thumbprint = "none";
    ASSERT_TRUE(state_.accounts.value->create(keyless));
    state::Account deactivated = add_account(key_of(JwsAlgorithm::ES384), state::AccountStatus::Deactivated);
    state::Account revoked = add_account(key_of(JwsAlgorithm::RS256), state::AccountStatus::Revoked);
    // Both issued the certificate: their status alone refuses them.
    for (const state::Account* account : {&deactivated, &revoked}) {
        state::Order order = state::Order::create(account->id, {{"dns", "leaf.example"}}, testing::kBase);
        order.status = state::OrderStatus::Valid;
        // Reuses the certificate URL of the valid account's order, so these orders lead to the
        // bundle of this very leaf and the issuance check would pass.
        order.certificate = state_.orders.value->list_by_account(valid.id).at(0).certificate;
        ASSERT_TRUE(state_.orders.value->create(order));
    }
    // Used only to build the kid; it is not put in the store.
    state::Account unknown = valid;
    unknown.id = "no-such-account";

    // One answer for both statuses: a revoked account is also told that it is deactivated. The
    // status is 401, where the other unauthorized answers in this test carry 403.
    const std::string not_valid =
        R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Unauthorized: Account is deactivated","status":401})";
    // Read together, the rows show the order of the checks. The signature comes before the
    // account's status: a deactivated account with a bad signature gets malformed, and only with a
    // good signature does it hear of its status.
    const struct {
        const char* name;
        std::string body;
        std::string problem;
    } cases[] = {
        {"unknown account", by_account(key, unknown, payload),
         R"({"type":"urn:ietf:params:acme:error:accountDoesNotExist","detail":"Account not found: no-such-account","status":404})"},
        {"no stored key", by_account(key, keyless, payload),
         R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Unauthorized: Account has no registered public key","status":403})"},
        {"signed by another key", by_account(stranger(), valid, payload),
         R"({"type":"urn:ietf:params:acme:error:malformed","detail":"Invalid JWS: JWS signature verification failed","status":400})"},
        // With a kid the header's jwk is ignored: the certificate's own key does not sign for the account.
        {"kid and the certificate's jwk",
         request(leaf.key, {{"kid", kid_of(valid)}, {"jwk", state::to_json(leaf.key.jwk())}}, url("/revoke-cert"), payload),
         R"({"type":"urn:ietf:params:acme:error:malformed","detail":"Invalid JWS: JWS signature verification failed","status":400})"},
        {"deactivated", by_account(key_of(JwsAlgorithm::ES384), deactivated, payload), not_valid},
        {"revoked", by_account(key_of(JwsAlgorithm::RS256), revoked, payload), not_valid},
        {"deactivated, bad signature", by_account(TestKey::generate(JwsAlgorithm::ES384), deactivated, payload),
         R"({"type":"urn:ietf:params:acme:error:malformed","detail":"Invalid JWS: JWS signature verification failed","status":400})"},
    };
    for (const auto& c : cases) {
        const auto result = revoke(c.body);
        EXPECT_EQ(problem_of(result), c.problem) << c.name;
        if (!result && c.problem == not_valid) {
            // The HTTP status is checked on the error itself as well, since the number in the
            // document is a separate output.
            EXPECT_EQ(result.error().http_status(), 401) << c.name;
        }
    }
    EXPECT_TRUE(state_.revocations.value.empty());
    EXPECT_EQ(revoked_count(), 0u);
}

// The account only owns the order; its key signs nothing here. The leaf's key alone must be
// enough.
TEST_F(RevocationTest, TheCertificatesKeyRevokesWhatWasIssuedHere) {
    const state::Account account = add_account(key_of(JwsAlgorithm::ES256));
    // Both key types run because the jwk is matched with the public key in the certificate, and EC
    // and RSA keys have different members there.
    for (const AlgorithmId algorithm : {AlgorithmId::EcdsaP256, AlgorithmId::Rsa2048}) {
        SCOPED_TRACE(core::algo::variant_name(algorithm));
        const Leaf leaf = issue_to(account, algorithm);
        LogCapture log;
        ASSERT_EQ(problem_of(revoke(by_key(leaf.key, payload_for(leaf.der, 1)))), "ok");
        EXPECT_EQ(state_.revocations.value.at(leaf.serial).reason, 1);
        EXPECT_TRUE(log.has(Level::Info, kTarget, "Certificate " + leaf.serial + " revoked via ACME (reason: 1)"));
    }
    EXPECT_EQ(revoked_count(), 2u);
}

// Takes the key form's conditions one at a time: signature, key match, and a stored bundle that
// holds exactly the certificate sent.
TEST_F(RevocationTest, TheKeyFormRefusesOtherKeysAndCertificatesNotHeldAsSent) {
    const state::Account account = add_account(key_of(JwsAlgorithm::ES256));
    const Leaf leaf = issue_to(account);
    // Issued by the same CA but not stored, so a good key and a good issuer are not enough without
    // a bundle.
    const Leaf never_stored = make_leaf();
    // A bundle that claims the serial of `forged` but holds another certificate.
    const Leaf forged = make_leaf();
    {
        state::PersistentCertBundle bundle{leaf.pem, "", state::extract_certificate_metadata(leaf.pem)};
        // The metadata now answers to the serial of `forged` while the PEM is still that of
        // `leaf`. A lookup by serial finds this bundle, so only the comparison of the certificates
        // themselves can refuse the request.
        bundle.metadata->serial = forged.serial;
        ASSERT_TRUE(state_.certificates.value->store("forged", std::move(bundle)));
    }
    // Shared by the two store cases, so the answer does not tell whether the serial was absent or
    // the certificate differed.
    const std::string not_here =
        R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Unauthorized: Not authorized to revoke this certificate","status":403})";
    // The first two rows are a pair. In the first the JWS verifies under its jwk but that key is
    // not the certificate's; in the second the jwk is the certificate's but another key signed.
    const struct {
        const char* name;
        std::string body;
        std::string problem;
    } cases[] = {
        {"another key, its own jwk", by_key(stranger(), payload_for(leaf.der)),
         R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Unauthorized: JWK does not match certificate public key","status":403})"},
        {"the certificate's jwk, signed by another key",
         request(stranger(), {{"jwk", state::to_json(leaf.key.jwk())}}, url("/revoke-cert"), payload_for(leaf.der)),
         R"({"type":"urn:ietf:params:acme:error:malformed","detail":"Invalid JWS: JWS signature verification failed","status":400})"},
        {"not in the store", by_key(never_stored.key, payload_for(never_stored.der)), not_here},
        {"stored under its serial, but another certificate", by_key(forged.key, payload_for(forged.der)), not_here},
        {"neither kid nor jwk", request(leaf.key, {}, url("/revoke-cert"), payload_for(leaf.der)),
         R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Unauthorized: No authorization provided","status":403})"},
    };
    for (const auto& c : cases) EXPECT_EQ(problem_of(revoke(c.body)), c.problem) << c.name;
    EXPECT_TRUE(state_.revocations.value.empty());
}

// A file store may hold only part of its bundles in memory: both forms find the others on disk.
TEST_F(RevocationTest, BundlesOnlyOnDiskAreFoundByBothForms) {
    ScratchDir dir;
    // The file store has to be in place before any leaf is issued, since issue_to writes to
    // whichever store is set at that moment.
    state_.certificates.value = state::FileCertStore::open(dir / "certificates").value();
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const Leaf by_owner = issue_to(account);
    // A second leaf for the key form, so that a bundle read back by the first request cannot serve
    // the second one from memory.
    const Leaf by_holder = issue_to(account);
    // The cast holds because the store was set to a FileCertStore a few lines above.
    auto& files = static_cast<state::FileCertStore&>(*state_.certificates.value);
    // Both bundles must leave memory; a lower number would mean that a request below might not
    // touch the disk at all.
    ASSERT_EQ(state::evict_cached_certificates(files), 2u);
    ASSERT_EQ(files.cached(), 0u);
    EXPECT_EQ(problem_of(revoke(by_account(key, account, payload_for(by_owner.der)))), "ok");
    EXPECT_EQ(problem_of(revoke(by_key(by_holder.key, payload_for(by_holder.der)))), "ok");
    EXPECT_EQ(state_.revocations.value.size(), 2u);
}

// The payload and the certificate are read before anyone is authorised: these answers come
// whatever the signer, here an account that does not exist.
TEST_F(RevocationTest, PayloadFaultsComeBeforeAuthorisation) {
    // Not stored anywhere and not needed to be, because the requests fail before any store is
    // asked about the certificate.
    const Leaf leaf = make_leaf();
    const std::string cert = testing::b64(leaf.der);
    const base::Bytes no_serial = {0x30, 0x08, 0x30, 0x06, 0x01, 0x01, 0xff, 0x02, 0x01, 0x01};
    // The rows go from outer to inner faults: no payload, JSON that does not fit the expected
    // members, base64url that does not decode, and bytes that are not a certificate. JSON faults
    // are reported as Invalid JWS, the later ones as Invalid CSR.
    const struct {
        std::string payload;
        // Only a prefix is compared, so rows that end after a colon leave the parser's own wording
        // open.
        std::string detail;  // the start of it
    } cases[] = {
        {"", "Invalid JWS: Empty payload"},
        {"{}", "Invalid JWS: Invalid JSON payload: missing field `certificate`"},
        {R"({"certificate":")" + cert + R"(","reason":300})", "Invalid JWS: Invalid JSON payload: "},
        {R"({"certificate":")" + cert + R"(","reason":-1})", "Invalid JWS: Invalid JSON payload: "},
        {R"({"certificate":")" + cert + R"(","reason":1.5})", "Invalid JWS: Invalid JSON payload: "},
        {R"({"certificate":")" + cert + R"(","reason":"1"})", "Invalid JWS: Invalid JSON payload: "},
        {R"({"certificate":")" + cert + R"(","certificate":")" + cert + "\"}",
         "Invalid JWS: Invalid JSON payload: duplicate field `certificate`"},
        {R"({"certificate":")" + cert + R"("} x)", "Invalid JWS: Invalid JSON payload: "},
        {R"({"certificate":")" + cert + R"(=="})", "Invalid CSR: Invalid certificate encoding: Invalid padding"},
        {R"({"certificate":"a+b"})", "Invalid CSR: Invalid certificate encoding: Invalid symbol"},
        {R"({"certificate":"AAAA"})", "Invalid CSR: Cannot parse certificate: "},
        {payload_for(no_serial), "Invalid CSR: Cannot parse certificate: Serial not an INTEGER"},
    };
    // Has just an id for the kid. If authorisation came first, each row would report an unknown
    // account instead of its payload fault.
    state::Account nobody;
    nobody.id = "nobody";
    for (const auto& c : cases) {
        const auto result = revoke(by_account(stranger(), nobody, c.payload));
        // Fatal, because the next line reads the error, which a success would not have.
        ASSERT_FALSE(result) << c.payload;
        EXPECT_THAT(result.error().to_string(), StartsWith(c.detail)) << c.payload;
    }
    // Reason 300 is a reading error, not a bad reason code.
    const auto large = revoke(by_account(stranger(), nobody, R"({"certificate":")" + cert + R"(","reason":300})"));
    // The reason is read as 0..255, so 300 fails while the payload is parsed. Compare 255 in the
    // next test, which parses and is then refused as a bad reason code.
    EXPECT_EQ(large.error().kind(), AcmeError::Kind::InvalidJws);
}

TEST_F(RevocationTest, UnassignedReasonCodesAndSecondRevocationsAreRefused) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const Leaf leaf = issue_to(account);
    // 7 is the gap within the range, 11 the first code above it, and 255 the largest value that
    // still parses.
    for (const int code : {7, 11, 255}) {
        // The account is the rightful one, since the reason code is judged only after the
        // authorisation. The doubled braces in the expected text are fmt's escape for literal
        // ones.
        EXPECT_EQ(problem_of(revoke(by_account(key, account, payload_for(leaf.der, code)))),
                  fmt::format(R"({{"type":"urn:ietf:params:acme:error:badRevocationReason","detail":"Unsupported revocation reason code: {}","status":403}})",
                              code));
    }
    EXPECT_TRUE(state_.revocations.value.empty());

    // Uses the leaf the bad codes were tried on, which shows that those refusals left it
    // revocable.
    ASSERT_EQ(problem_of(revoke(by_account(key, account, payload_for(leaf.der)))), "ok");
    const std::string again = fmt::format(
        R"({{"type":"urn:ietf:params:acme:error:alreadyRevoked","detail":"Certificate already revoked: {}","status":409}})",
        leaf.serial);
    // Sends a different reason than the first time, so that an overwrite would show up in the map
    // check below.
    EXPECT_EQ(problem_of(revoke(by_account(key, account, payload_for(leaf.der, 1)))), again);
    EXPECT_EQ(problem_of(revoke(by_key(leaf.key, payload_for(leaf.der)))), again);
    EXPECT_EQ(state_.revocations.value.at(leaf.serial).reason, 0) << "the first revocation stands";
    EXPECT_EQ(revoked_count(), 1u);

    // Revoked by another path (the REST API) first.
    const Leaf elsewhere = issue_to(account);
    // The entry holds an empty certificate and is found all the same: a second revocation is
    // recognised by its serial, not by comparing certificates.
    state_.revocations.value.emplace(elsewhere.serial, state::RevokedCertificate{elsewhere.serial, {}, base::UtcTime::now(), 4});
    EXPECT_EQ(problem_of(revoke(by_key(elsewhere.key, payload_for(elsewhere.der)))),
              fmt::format(R"({{"type":"urn:ietf:params:acme:error:alreadyRevoked","detail":"Certificate already revoked: {}","status":409}})",
                          elsewhere.serial));
}

TEST_F(RevocationTest, NonceAndUrlAreCheckedFirstAndAnExternalCaRefusesBeforeThem) {
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const Leaf leaf = issue_to(account);
    // Issued by hand and put into one fixed body, so that the same bytes can be sent again and the
    // moment the nonce is spent can be observed.
    const std::string nonce = state_.nonce_store.issue_nonce();
    const std::string body = request(key, {{"kid", kid_of(account)}, {"nonce", nonce}}, url("/revoke-cert"),
                                     payload_for(leaf.der));

    // With an external signer nothing is read and the nonce stays unspent.
    struct NoSigner final : signer::ExternalSigner {
        boost::asio::awaitable<base::Result<signer::SignedCertificate, signer::SignerError>> sign(
            std::string, std::vector<std::string>) override {
            co_return base::Err(signer::SignerError::issuance_denied("unused"));
        }
        std::string ca_certificate_pem() const override { return {}; }
        boost::asio::awaitable<base::Result<void, signer::SignerError>> health_check() override {
            co_return base::Result<void, signer::SignerError>();
        }
        std::string_view name() const override { return "none"; }
    };
    state_.signer = std::make_shared<NoSigner>();
    const std::string external =
        R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"Unauthorized: Revocation is managed by the external CA; contact the CA administrator","status":403})";
    // A body that is not even JSON gets the same refusal, so the signer check must come before any
    // parsing.
    EXPECT_EQ(problem_of(revoke("not json at all")), external);
    EXPECT_EQ(problem_of(revoke(body)), external);
    // Without a signer the engine handles revocations itself again, so the same body can now go
    // through.
    state_.signer.reset();

    EXPECT_EQ(problem_of(revoke(body)), "ok");  // the nonce was still good
    // The same body once more. The certificate is revoked by now, yet the answer is about the
    // nonce, which shows that the nonce is checked before the revocation state.
    EXPECT_EQ(verdict(revoke(body)), "BadNonce: Invalid or missing nonce");
    // The signed URL differs only by its trailing slash, and the comparison is exact. In the
    // expected text the first word is the error's kind, put in front by verdict, and the rest is
    // the message.
    EXPECT_EQ(verdict(revoke(request(key, {{"kid", kid_of(account)}}, url("/revoke-cert/"), payload_for(leaf.der)))),
              "Unauthorized: Unauthorized: JWS url mismatch: expected https://acme.test/dir/revoke-cert");
}

// A revocation the file does not hold would come undone at the next start: it is refused, and
// the map is left as it was, so that the client may retry.
TEST_F(RevocationTest, ARevocationThatCannotBeSavedFailsAndLeavesNothingRevoked) {
    ScratchDir dir;
    // A plain file in place of the directory makes the write fail even for a user whom file
    // permissions would not stop.
    dir.write("ca", "a file where the ca directory should be");
    state_.settings.state_dir = dir.path();
    const TestKey& key = key_of(JwsAlgorithm::ES256);
    const state::Account account = add_account(key);
    const Leaf leaf = issue_to(account);
    // Cached beforehand so that its survival can be checked: a failed revocation changes nothing a
    // CRL lists, so the cached one must stay.
    state_.crl_cache.put({base::Bytes{1}}, state_.crl_cache.generation());

    LogCapture log;
    const auto failed = revoke(by_account(key, account, payload_for(leaf.der)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AcmeError::Kind::Internal);
    EXPECT_THAT(failed.error().to_string(),
                StartsWith("Internal error: Failed to persist revocation: Failed to write revocations temp file: "));
    // The map has to be put back after the failed write, or the retry below would be told
    // alreadyRevoked for a revocation that was not saved.
    EXPECT_TRUE(state_.revocations.value.empty());
    EXPECT_EQ(revoked_count(), 0u);
    EXPECT_TRUE(state_.crl_cache.get());
    EXPECT_EQ(log.count_starting(Level::Info, kTarget, "Certificate"), 0u);

    // Clears the obstacle so that the retry of the same leaf can write the file.
    std::filesystem::remove(dir / "ca");
    EXPECT_EQ(problem_of(revoke(by_account(key, account, payload_for(leaf.der)))), "ok");
    EXPECT_EQ(state::load_revocations(dir.path())->size(), 1u);
}

// ---- with PostgreSQL ----

class DatabaseRevocationTest : public RevocationTest {
protected:
    // Opens a new store on the test database that these tests share, so rows of other tests can be
    // present. Queries therefore filter by serial, and accounts get freshly generated keys.
    static std::shared_ptr<db::DbStore> database() {
        return db::DbStore::connect(db::testing::TestDatabase::shared().url()).value();
    }
    // Returns the first column of the first row as text, with "(none)" for no row and "NULL" for a
    // null value, so the two can be told apart. It uses a connection of its own and so sees just
    // what the engine has committed. A pqxx nontransaction commits each statement by itself, which
    // lets the same helper run an UPDATE.
    static std::string query(const std::string& sql) {
        auto connection = db::testing::TestDatabase::shared().connect();
        pqxx::nontransaction tx(*connection);
        const auto result = tx.exec(sql);
        if (result.empty()) return "(none)";
        return result[0][0].is_null() ? "NULL" : result[0][0].c_str();
    }
    // An account row for a key of its own (the table allows one account per key).
    state::Account add_db_account(const TestKey& key, std::string_view status = "valid") {
        auto row = state_.db->create_account(jwk_thumbprint(key.jwk()).value(), state::to_json(key.jwk()).dump(),
                                             {"mailto:a@example.com"}, true);
        EXPECT_TRUE(row) << row.error().to_string();
        // Set by SQL, so that a test can store a status the account code does not know, such as
        // "suspended".
        query(fmt::format("UPDATE acme_accounts SET status = '{}' WHERE id = '{}' RETURNING id", status, row->id));
        // The id is enough: it forms the kid of the request and the owner of the order, while the
        // key and status are read from the row.
        state::Account account;
        account.id = row->id;
        return account;
    }
};

TEST_F(DatabaseRevocationTest, RecordsTheCertificateRevocationEventAndAudit) {
    state_.db = database();
    const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
    const state::Account account = add_db_account(key);

    // With a certificates row: it is marked, and the event names its issuer.
    const Leaf leaf = issue_to(account);
    // The issuer "ca-7" is given only here, so finding it in the revocation and the event proves
    // that it was read from this row.
    ASSERT_TRUE(state_.db->insert_certificate(leaf.serial, "leaf.example", "CN=leaf.example", "ca-7", leaf.der,
                                              "ECDSA P-256", "TlsServer", base::UtcTime::now(), base::UtcTime::now()));
    ASSERT_EQ(problem_of(revoke(by_account(key, account, payload_for(leaf.der, 1)))), "ok");
    const std::string where = " WHERE serial = '" + leaf.serial + "'";
    EXPECT_EQ(query("SELECT revoked::text FROM certificates" + where), "true");
    // concat_ws skips nulls, so a null issuer would shorten the text and fail the comparison. A
    // boolean inside it prints as t, whereas the cast in the query before prints true.
    EXPECT_EQ(query("SELECT concat_ws('|', reason, revoked_by, comment, issuer_id, invalidity_date IS NULL) FROM revocations" +
                    where),
              "keyCompromise|acme|Revoked via ACME protocol|ca-7|t");
    // Joins the row count with the values, so one comparison proves that there is exactly one
    // event and what it holds. Code 1 must appear both as a number and as keyCompromise.
    EXPECT_EQ(query("SELECT concat_ws('|', count(*), min(event_type), min(ca_id), min(reason), min(reason_code), min(actor)) "
                    "FROM revocation_events WHERE certificate_serial = '" + leaf.serial + "'"),
              "1|CertificateRevoked|ca-7|keyCompromise|1|acme");
    EXPECT_EQ(query("SELECT concat_ws('|', count(*), min(actor), min(target_type), min(details::text)) FROM audit_log "
                    "WHERE action = 'certificate_revoked' AND target_id = '" + leaf.serial + "'"),
              R"(1|acme|certificate|{"reason": "keyCompromise", "comment": "Revoked via ACME protocol"})");

    // Without one: nothing to mark, no issuer, no event; the audit entry all the same.
    const Leaf unlisted = issue_to(account);
    // No certificates row exists for this serial, but the bundle is in the store, which is all the
    // key form asks for. The default code 0 is recorded as unspecified.
    ASSERT_EQ(problem_of(revoke(by_key(unlisted.key, payload_for(unlisted.der)))), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM certificates WHERE serial = '" + unlisted.serial + "'"), "0");
    EXPECT_EQ(query("SELECT concat_ws('|', reason, issuer_id IS NULL) FROM revocations WHERE serial = '" +
                    unlisted.serial + "'"),
              "unspecified|t");
    EXPECT_EQ(query("SELECT count(*) FROM revocation_events WHERE certificate_serial = '" + unlisted.serial + "'"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM audit_log WHERE action = 'certificate_revoked' AND target_id = '" +
                    unlisted.serial + "'"),
              "1");
    EXPECT_EQ(revoked_count(), 2u);
}

// Only accounts move to the database. The orders and bundles of these rows are still put in the
// engine's stores, and the valid row succeeds with them there.
TEST_F(DatabaseRevocationTest, AccountsAreReadFromTheDatabaseAndOnlyValidOnesRevoke) {
    state_.db = database();
    const struct {
        std::string status;
        std::string verdict;
    } cases[] = {
        {"valid", "ok"},
        {"deactivated", "AccountNotValid: Unauthorized: Account is deactivated"},
        {"revoked", "AccountNotValid: Unauthorized: Account is deactivated"},
        {"suspended", "AccountNotValid: Unauthorized: Account is deactivated"},  // a status not known
    };
    for (const auto& c : cases) {
        // Generated for each row because the table allows one account per key.
        const TestKey key = TestKey::generate(JwsAlgorithm::ES256);
        const state::Account account = add_db_account(key, c.status);
        const Leaf leaf = issue_to(account);
        EXPECT_EQ(verdict(revoke(by_account(key, account, payload_for(leaf.der)))), c.verdict) << c.status;
    }
    // The account store plays no part: an account only there is unknown.
    const state::Account only_in_store = add_account(key_of(JwsAlgorithm::ES256));
    const Leaf leaf = issue_to(only_in_store);
    EXPECT_EQ(verdict(revoke(by_account(key_of(JwsAlgorithm::ES256), only_in_store, payload_for(leaf.der)))),
              "AccountNotFound: Account not found: " + only_in_store.id);
}

TEST_F(DatabaseRevocationTest, AnUnreachableDatabaseCostsOneWarningNotTheRevocation) {
    db::PoolOptions options;
    // Bounds how long a request waits for a connection that cannot be made.
    options.acquire_timeout = std::chrono::milliseconds(2000);
    // Building the store succeeds although nothing can be reached there, so the failure shows up
    // later, at the first use within a request.
    state_.db = db::DbStore::connect("postgresql://drelm@127.0.0.1:1/none", options).value();
    const state::Account account = add_account(key_of(JwsAlgorithm::ES256));
    const Leaf leaf = issue_to(account);

    LogCapture log;
    // The key form looks up no account, so the database is needed only for the record, whose
    // failure may not reach the client.
    ASSERT_EQ(problem_of(revoke(by_key(leaf.key, payload_for(leaf.der)))), "ok");
    EXPECT_EQ(log.count_starting(Level::Warn, kTarget, "Failed to record revocation in database: "), 1u);
    EXPECT_TRUE(log.has(Level::Info, kTarget, "Certificate " + leaf.serial + " revoked via ACME (reason: 0)"));
    // Exactly the warning and the success line: the failure is reported once, not once for each
    // table that would have been written.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(revoked_count(), 1u);
    EXPECT_TRUE(state_.revocations.value.contains(leaf.serial));

    // The account form needs the database to find the account: its failure is an internal error,
    // never an unknown account.
    const Leaf other = issue_to(account);
    // Just an id to look up. The lookup itself fails, so the request ends before the account's key
    // or orders play a part.
    state::Account row_id;
    row_id.id = "0c3c3cb2-6a6e-4d1e-9c1f-4b6a1f0f8a11";
    EXPECT_THAT(verdict(revoke(by_account(key_of(JwsAlgorithm::ES256), row_id, payload_for(other.der)))),
                StartsWith("Internal: Internal error: Failed to look up account: "));
    // An answer that could not be reached must not count as permission, so the certificate stays
    // unrevoked.
    EXPECT_FALSE(state_.revocations.value.contains(other.serial));
}

}  // namespace
}  // namespace drelm::acme::engine
