// One issuance driven through the engine from end to end, as an ACME client drives it: account,
// order, challenge responses, finalization, the certificate checked against the CA by an
// independent verifier, then revocation. For CAs of three algorithms, over memory stores, over
// the state directory's file stores, and with accounts and mirrors in a real PostgreSQL.

#include <utility>  // before any Asio header

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "acme/engine/challenge_response.hpp"
#include "acme/engine/finalization.hpp"
#include "acme/engine/new_account.hpp"
#include "acme/engine/new_order.hpp"
#include "acme/engine/revocation.hpp"
#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/engine/testing/test_ca.hpp"
#include "acme/state/account_store.hpp"
#include "acme/state/order_store.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/csr.hpp"
#include "core/cert/test_support.hpp"
#include "db/testing/postgres_cluster.hpp"

namespace drelm::acme::engine {
namespace {

using core::algo::AlgorithmId;
using testing::expect_verifies;
using testing::key_of;
using testing::shared_ca;
using testing::run;
using testing::TestKey;
using testing::url;
using testing::verdict;

// Selects where the engine keeps its records. The memory stores are the defaults of EngineState,
// so Memory needs no set-up in the fixture.
enum class Stores { Memory, Files, Database };

// The algorithm is that of the issuing CA alone. The client's account key and the certificate's
// key stay elliptic-curve keys in every case.
struct FlowCase {
    AlgorithmId ca_algorithm;
    Stores stores;
};

// GoogleTest needs names that are unique within the suite and made of letters, digits and
// underscores, so the algorithm and the store are joined without a separator.
std::string case_name(const ::testing::TestParamInfo<FlowCase>& info) {
    const char* stores = info.param.stores == Stores::Memory ? "Memory" : info.param.stores == Stores::Files ? "Files" : "Database";
    return std::string(core::algo::variant_name(info.param.ca_algorithm)) + stores;
}

// The engine's maps are keyed by the bare id, while an order lists URLs, so this takes what
// follows the last slash. Without a slash rfind gives npos, adding 1 wraps to 0 and the whole text
// is returned.
std::string authz_id_of(std::string_view url_text) { return std::string(url_text.substr(url_text.rfind('/') + 1)); }

// Holds a complete engine state for one combination of CA and stores. The constructor does what
// server start-up would, and the test then calls the engine operations directly, without an HTTP
// layer.
class EngineFlow : public ::testing::TestWithParam<FlowCase> {
protected:
    EngineFlow() {
        // Must be the same base that the signed requests use, because the engine accepts a request
        // only for a URL built on this setting.
        state_.settings.external_url = std::string(testing::kBase);
        state_.settings.ca_id = "flow-ca";
        // An empty allow list refuses every DNS name, so the order needs this entry. The "**."
        // form also matches shop.example itself, which is the name ordered below.
        state_.domain_policy = DomainPolicy({"**.shop.example"}, {});
        // Every challenge is proven: validation is another suite's subject.
        state_.validate_challenge = [this](Challenge challenge, std::string thumbprint, std::string identifier,
                                           std::optional<std::string>) -> boost::asio::awaitable<bool> {
            // Keeps the arguments so that the test can check what the engine asked to have
            // validated. The closure holds a pointer to the fixture and lives in its state_, so it
            // stays valid while the coroutine runs.
            validated_.push_back({std::string(to_string(challenge.type)), identifier, thumbprint});
            co_return true;
        };
        const FlowCase& flow = GetParam();
        // Replaces all three memory stores with ones on the same directory. The state_dir setting
        // must name it as well, since the revocations are saved under that path and read back from
        // it at the end.
        if (flow.stores == Stores::Files) {
            state_dir_.emplace();
            const auto dir = state_dir_->path();
            state_.settings.state_dir = dir;
            state_.accounts.value = state::load_accounts_from_dir(dir).value();
            state_.orders.value = state::FileOrderStore::open(dir).value();
            state_.certificates.value = state::FileCertStore::open(dir / "certificates").value();
        }
        // Only the connection is added: accounts then live in the database, while orders and
        // certificates stay in the memory stores and are mirrored there.
        if (flow.stores == Stores::Database) {
            // The CA's own row, which issuance advances; one per case, so that serials never meet.
            state_.settings.ca_id = "flow-" + base::Uuid::new_v4().to_string();
            state_.db = db::DbStore::connect(db::testing::TestDatabase::shared().url()).value();
            const auto& ca = shared_ca(flow.ca_algorithm);
            // The row has to exist before the first issuance, which takes its serial from it and
            // advances the counter. Its ca_id must equal the setting, and the last query finds
            // this case's certificate by that id.
            state_.db->save_ca_state({.ca_id = state_.settings.ca_id, .ca_type = "root", .common_name = "Flow Test CA",
                                      .certificate_der = ca.certificate_der,
                                      .algorithm = std::string(core::algo::display_name(flow.ca_algorithm)),
                                      .serial_counter = 1},
                                     std::nullopt)
                .value();
        }
        // With a CA already loaded, issuance does not have to load one for itself from a lockbox,
        // which these cases do not set up.
        state_.cached_ca = testing::loaded_copy(shared_ca(flow.ca_algorithm));
    }

    // Builds the signed body of one request. Each call draws a new nonce from the engine's own
    // store, so sending the same payload twice is two requests and not a replay.
    std::string signed_request(const TestKey& key, std::string_view path, const nlohmann::ordered_json& payload,
                               std::optional<std::string> kid) {
        nlohmann::ordered_json header{{"nonce", state_.nonce_store.issue_nonce()}, {"url", url(path)}};
        // A request carries either the account's URL or the bare public key. Only the account
        // creation passes no kid, since no account exists yet.
        if (kid) header["kid"] = *kid;
        else header["jwk"] = state::to_json(key.jwk());
        // A null payload is signed as empty text, which differs from an empty object: the
        // challenge responses pass object() and so sign "{}".
        return key.body(std::move(header), payload.is_null() ? std::string() : payload.dump());
    }

    // One call of the validation hook, with the values copied so that they outlive the coroutine.
    struct Validated {
        std::string type, identifier, thumbprint;
    };

    EngineState state_;
    // Set only for the file stores. It is a member because the directory must exist until the test
    // has reopened the stores from it.
    std::optional<state::testing::ScratchDir> state_dir_;
    std::vector<Validated> validated_;
};

// Each step uses what the one before returned: the account id makes the kid, the order gives the
// authorizations, and the issued certificate is what gets revoked. The assertions on results
// therefore abort, as later steps would have nothing valid to work with.
TEST_P(EngineFlow, AccountOrderChallengeFinalizeVerifyRevoke) {
    const core::cert::CaCreated& ca = shared_ca(GetParam().ca_algorithm);
    const TestKey& client = key_of(JwsAlgorithm::ES256);

    // Account.
    const auto account = run(process_new_account(
        state_, base::as_bytes(signed_request(client, "/new-acct", {{"contact", {"mailto:ops@shop.example"}}}, std::nullopt))));
    ASSERT_TRUE(account) << verdict(account);
    const std::string kid = url("/acct/") + account->account.id;

    // Order for a name and an address.
    const nlohmann::ordered_json identifiers{{{"type", "dns"}, {"value", "shop.example"}},
                                             {{"type", "ip"}, {"value", "192.0.2.7"}}};
    const auto order = run(process_new_order(
        state_, base::as_bytes(signed_request(client, "/new-order", {{"identifiers", identifiers}}, kid))));
    ASSERT_TRUE(order) << verdict(order);
    EXPECT_EQ(order->status, state::OrderStatus::Pending);
    // One authorization for each of the two identifiers.
    ASSERT_EQ(order->authorizations.size(), 2u);

    // One http-01 response per authorization makes the order ready.
    for (const std::string& authz_url : order->authorizations) {
        std::optional<Authorization> authz;
        {
            // The lock is confined to this block and the authorization is copied out. The
            // challenge response below works on the same maps, so holding the lock across that
            // call could leave it waiting for good.
            auto lock = run(state_.authorizations.lock.lock_shared());
            authz = state_.authorizations.value.get_authorization(authz_id_of(authz_url));
        }
        ASSERT_TRUE(authz.has_value()) << authz_url;
        const auto http01 = std::find_if(authz->challenges.begin(), authz->challenges.end(),
                                         [](const Challenge& c) { return c.type == ChallengeType::Http01; });
        ASSERT_NE(http01, authz->challenges.end());
        const auto answered = run(process_challenge_response(
            state_, http01->id, base::as_bytes(signed_request(client, "/chall/" + http01->id, nlohmann::ordered_json::object(), kid))));
        ASSERT_TRUE(answered) << verdict(answered);
        EXPECT_EQ(answered->status, ChallengeStatus::Valid);
    }
    // Aborts before the indexing below. The recorded calls follow the order's list of identifiers,
    // the name first and then the address.
    ASSERT_EQ(validated_.size(), 2u);
    EXPECT_EQ(validated_[0].identifier, "shop.example");
    EXPECT_EQ(validated_[1].identifier, "192.0.2.7");
    EXPECT_EQ(validated_[0].thumbprint, account->account.jwk_thumbprint);
    {
        auto lock = run(state_.orders.lock.lock_shared());
        // The order turns ready only once both authorizations are valid, so this is read after the
        // loop.
        EXPECT_EQ(state_.orders.value->get(order->id)->status, state::OrderStatus::Ready);
    }

    // Finalization with a request of the client's own key.
    const auto leaf_key = core::algo::KeyPair::generate(AlgorithmId::EcdsaP256).value();
    // The request names exactly the order's identifiers, with the address as an IP entry and not
    // as a DNS name.
    const auto csr = core::cert::build_csr_der({.subject = core::cert::SubjectName("shop.example"),
                                                .dns_names = {"shop.example"},
                                                .ip_addresses = {"192.0.2.7"}},
                                               *leaf_key)
                         .value();
    const auto finalized = run(process_finalize(
        state_, order->id,
        base::as_bytes(signed_request(client, "/order/" + order->id + "/finalize", {{"csr", base::base64url_encode(csr)}}, kid))));
    ASSERT_TRUE(finalized) << verdict(finalized);
    EXPECT_EQ(finalized->status, state::OrderStatus::Valid);
    // The certificate's URL ends in the order's id, which is also its key in the certificate store
    // below.
    EXPECT_EQ(finalized->certificate, url("/cert/") + order->id);

    std::string certificate_pem;
    {
        auto lock = run(state_.certificates.lock.lock());
        const state::PersistentCertBundle* bundle = state_.certificates.value->get(order->id);
        ASSERT_NE(bundle, nullptr);
        // Copied while the lock is held, because the bundle pointer refers to a record inside the
        // store.
        certificate_pem = bundle->certificate_pem;
    }
    const auto certificate_der = core::der::pem_decode(certificate_pem).value().der;
    expect_verifies(ca, certificate_pem);
    // The second look, through the openssl command, is left out for ML-DSA CAs, so those cases do
    // not depend on the installed tool knowing the algorithm.
    if (!core::algo::is_ml_dsa(GetParam().ca_algorithm)) {
        state::testing::ScratchDir dir;
        dir.write("leaf.pem", certificate_pem);
        const auto text = base::testing::run_command("openssl x509 -noout -ext subjectAltName -in " + dir.path("leaf.pem"));
        EXPECT_THAT(text.output, ::testing::HasSubstr("DNS:shop.example, IP Address:192.0.2.7"));
    }

    // Revocation by the account that ordered it; a second one finds it revoked.
    const nlohmann::ordered_json revoke{{"certificate", base::base64url_encode(certificate_der)}, {"reason", 4}};
    const auto revoked = run(process_revocation(state_, base::as_bytes(signed_request(client, "/revoke-cert", revoke, kid))));
    ASSERT_TRUE(revoked) << verdict(revoked);
    {
        auto lock = run(state_.revocations.lock.lock_shared());
        ASSERT_EQ(state_.revocations.value.size(), 1u);
        EXPECT_EQ(state_.revocations.value.begin()->second.reason, 4);
        EXPECT_EQ(state_.revocations.value.begin()->second.certificate_der, certificate_der);
    }
    // The same payload in a newly signed request. It has to be refused because of the
    // certificate's state, and the counter below shows that the refusal is not counted as a
    // revocation.
    EXPECT_THAT(verdict(run(process_revocation(state_, base::as_bytes(signed_request(client, "/revoke-cert", revoke, kid))))),
                ::testing::StartsWith("AlreadyRevoked: "));
    EXPECT_EQ(state_.metrics.certificates_revoked.load(), 1u);

    if (GetParam().stores == Stores::Files) {
        // What a restart finds: the order valid, the certificate and the revocation on disk.
        const auto dir = state_dir_->path();
        // Opens new stores on the directory instead of asking state_, so the answers come from
        // what was written to disk.
        EXPECT_EQ(state::FileOrderStore::open(dir).value()->get(order->id)->status, state::OrderStatus::Valid);
        EXPECT_NE(state::FileCertStore::open(dir / "certificates").value()->get(order->id), nullptr);
        EXPECT_EQ(state::load_revocations(dir).value().size(), 1u);
    }
    if (GetParam().stores == Stores::Database) {
        // A connection apart from the engine's sees only what the engine has committed.
        auto connection = db::testing::TestDatabase::shared().connect();
        pqxx::work tx(*connection);
        const auto row = tx.exec_params1("SELECT status FROM acme_orders WHERE order_id = $1", order->id);
        EXPECT_EQ(row[0].as<std::string>(), "valid");
        // exec_params1 throws unless exactly one row comes back, so a missing revocation fails
        // here. The issuer id is unique to this case, which keeps out rows left by others in the
        // shared database.
        const auto revocations = tx.exec_params1("SELECT reason FROM revocations r JOIN certificates c ON c.serial = r.serial "
                                                 "WHERE c.revoked AND r.revoked_by = 'acme' AND c.issuer_id = $1 LIMIT 1",
                                                 state_.settings.ca_id);
        EXPECT_EQ(revocations[0].as<std::string>(), "superseded");
    }
}

// Three CA algorithms with each of three kinds of store make nine cases. A new algorithm needs one
// line for each kind.
INSTANTIATE_TEST_SUITE_P(CasAndStores, EngineFlow,
                         ::testing::Values(FlowCase{AlgorithmId::EcdsaP256, Stores::Memory},
                                           FlowCase{AlgorithmId::Rsa2048, Stores::Memory},
                                           FlowCase{AlgorithmId::MlDsa65, Stores::Memory},
                                           FlowCase{AlgorithmId::EcdsaP256, Stores::Files},
                                           FlowCase{AlgorithmId::Rsa2048, Stores::Files},
                                           FlowCase{AlgorithmId::MlDsa65, Stores::Files},
                                           FlowCase{AlgorithmId::EcdsaP256, Stores::Database},
                                           FlowCase{AlgorithmId::Rsa2048, Stores::Database},
                                           FlowCase{AlgorithmId::MlDsa65, Stores::Database}),
                         case_name);

}  // namespace
}  // namespace drelm::acme::engine
