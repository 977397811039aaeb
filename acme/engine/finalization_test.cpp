/*
 * Runs whole finalizations through `process_finalize` and checks, after the answer, what the order
 * store, the certificate store, the log and the database hold. A test puts an order straight into
 * the store in the status it wants, signs a body with the account's key and runs the coroutine to
 * its end. The CA's serial counter is the witness for issuance: it rises by one for a signed
 * certificate and stays put when a request was refused before signing. The derived fixtures
 * exchange parts of the shared `state_`: file stores with a thread pool, a recording CAA check, or
 * PostgreSQL. Their setup must come before the orders are made, since an order lives in the store
 * that was in place at its creation.
 */
#include <utility>  // before any Asio header

#include "acme/engine/finalization.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pqxx/nontransaction>

#include "acme/engine/account_lookup.hpp"
#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/engine/testing/test_ca.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/test_support.hpp"
#include "core/der/pem.hpp"
#include "db/key_cipher.hpp"
#include "db/testing/postgres_cluster.hpp"

namespace drelm::acme::engine {
namespace {

namespace asio = boost::asio;
using core::algo::AlgorithmId;
using core::cert::CaCreated;
using state::Identifier;
using state::Order;
using state::OrderStatus;
using state::testing::LogCapture;
using state::testing::ScratchDir;
using testing::b64;
using testing::EngineFixture;
using testing::expect_verifies;
using testing::loaded_copy;
using testing::shared_ca;
using testing::key_of;
using testing::run;
using testing::stranger;
using testing::TestKey;
using testing::verdict;

// Repeats the log target of the code under test, whose own constant is hidden in an unnamed
// namespace. If the two drift apart, the checks for a present line fail, but a check for zero
// lines would still pass.
constexpr std::string_view kTarget = "drelm_acme::server::processing";

// The DER of a request for these names, signed by one P-256 key.
base::Bytes csr_der(std::vector<std::string> dns, std::vector<std::string> ips = {}, std::string cn = "client.example") {
    // Made on the first call and shared by the later ones, so the requests differ in their names
    // and not in their key. No test looks at the key itself.
    static const auto key = core::algo::KeyPair::generate(AlgorithmId::EcdsaP256).value();
    // The default common name, client.example, is an identifier of no order here. Local issuance
    // accepts that, because finalization compares the DNS and IP alternative names alone; the
    // external path also judges the subject, so tests with a signer pass a common name from the
    // order.
    return core::cert::build_csr_der({.subject = core::cert::SubjectName(std::move(cn)), .dns_names = std::move(dns),
                                      .ip_addresses = std::move(ips)},
                                     *key)
        .value();
}

// The one inner list is a pair led by a string, which makes nlohmann build an object and not an
// array. `dump` without an indent adds no spaces, so the text is exactly {"csr":"..."}, the plain
// shape that the quick reader is there for.
std::string csr_payload(base::ByteView der) { return nlohmann::json{{"csr", b64(der)}}.dump(); }

// A request made by the openssl command line with its own key and digest.
base::Bytes openssl_csr(const std::string& key_options, const std::string& digest) {
    // openssl is used because `csr_der` offers no choice of digest, and the refused algorithms can
    // only be shown with requests really signed by them.
    ScratchDir dir;
    // `-nodes` leaves the key unencrypted, so openssl does not stop to ask for a passphrase. The
    // name a.example is one the order holds, which leaves the digest as the request's fault. The
    // redirection brings openssl's own message into the output printed on failure.
    const auto made = base::testing::run_command("openssl req -new " + key_options + " -nodes -keyout " +
                                                 dir.path("key.pem") + " -subj /CN=a.example -addext "
                                                 "subjectAltName=DNS:a.example -" + digest + " -outform DER -out " +
                                                 dir.path("csr.der") + " 2>&1");
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(made.status, 0) << made.output;
    const std::string der = state::testing::read_text(dir / "csr.der");
    return base::Bytes(der.begin(), der.end());
}

// Signs with a CA of its own, taking the request's names, or answers as the test says.
class OutsideSigner final : public signer::ExternalSigner {
public:
    // Once set, it answers each later `sign` until the test clears it. The call is still counted.
    std::optional<signer::SignerError> failure;
    std::function<void()> while_signing;  // runs inside sign
    // Counts requests that reached the signer, failed ones included, so an unchanged count shows
    // that a request was refused before anything was sent.
    int calls = 0;

    // The PEM is taken by value, so the coroutine's frame owns it for as long as signing takes.
    asio::awaitable<base::Result<signer::SignedCertificate, signer::SignerError>> sign(
        std::string csr_pem, std::vector<std::string>) override {
        ++calls;
        // At this point the order is already marked processing and no certificate exists yet,
        // which is the moment a test needs to disturb the rest of a finalization.
        if (while_signing) while_signing();
        if (failure) co_return base::Err(*failure);
        auto csr = core::cert::CertificationRequest::from_der(core::der::pem_decode(csr_pem).value().der).value();
        // Issuing changes the authority, while `shared_ca` hands out a const reference, hence the
        // cast. The change stays in the shared CA for later tests, so none of them may count on
        // this CA's serial numbers. Its P-384 key is used by no local CA of these tests, so a
        // certificate that verifies under it came from this signer.
        auto& ca = const_cast<CaCreated&>(shared_ca(AlgorithmId::EcdsaP384));
        auto issued = ca.authority.issue_from_csr({.csr = std::move(csr), .subject_alt_names = {}, .subject = {}, .validity = core::cert::Validity::for_days(1)});
        // The second field stays empty, and the stored chain is then expected to be the text of
        // `ca_certificate_pem`.
        co_return signer::SignedCertificate{issued.value().pem, std::nullopt};
    }
    std::string ca_certificate_pem() const override { return shared_ca(AlgorithmId::EcdsaP384).certificate_pem; }
    asio::awaitable<base::Result<void, signer::SignerError>> health_check() override { co_return base::Ok{}; }
    // Appears in the log line of an external issuance, which the signer test matches as "via
    // Outside CA".
    std::string_view name() const override { return "Outside CA"; }
};

// A certificate store that keeps nothing, as a file store on a full disk.
class FailingCertStore final : public state::CertStore {
public:
    // Fails with the same error as `write_file`, so the test holds whichever of the two ways the
    // engine takes to save a bundle.
    base::Result<void, state::StateError> store(std::string, state::PersistentCertBundle) override {
        return base::Err(state::StateError::io("disk full"));
    }
    const state::PersistentCertBundle* get(std::string_view) override { return nullptr; }
    std::optional<state::PersistentCertBundle> read(std::string_view) override { return std::nullopt; }
    std::vector<state::CertStoreEntry> list() const override { return {}; }
    std::optional<std::size_t> count_on_disk() const override { return std::nullopt; }
    std::vector<std::string> ids_with_serial(std::string_view) const override { return {}; }
    base::Result<void, state::StateError> write_file(std::string_view, const state::PersistentCertBundle&) const override {
        return base::Err(state::StateError::io("disk full"));
    }
    // Keeping a bundle in memory is the step after a successful write. Since `write_file` fails
    // here, reaching this function at all means that a failed write was ignored, so the call
    // itself fails the test.
    void commit(std::string, state::PersistentCertBundle) override { ADD_FAILURE() << "a bundle not written was kept"; }
};

// Registers one account and sets a CA id, but installs no CA. A test that should issue must call
// `use_ca`, fill a state directory or a database, or set a signer; one test depends on there being
// none.
class FinalizeTest : public EngineFixture {
protected:
    FinalizeTest() {
        state_.settings.ca_id = "test-ca";
        // Must be the key that `key_` points to, or the requests signed with it would not verify
        // for this account.
        account_ = add_account(key_of(JwsAlgorithm::ES256));
    }

    // A copy for each test, so the serial counter starts again at 1: one issuance leaves 2, five
    // leave 6. With the shared CA itself, those numbers would depend on which tests ran before.
    void use_ca(AlgorithmId algorithm) { state_.cached_ca = loaded_copy(shared_ca(algorithm)); }

    // A ready order of the account, its identifiers in their normal form.
    Order ready_order(std::vector<Identifier> identifiers, const state::Account* owner = nullptr,
                      OrderStatus status = OrderStatus::Ready) {
        // A null owner means the fixture's account. The list of authorizations stays empty, so a
        // CAA check on such an order is told no validation method.
        Order order = Order::create((owner ? *owner : account_).id, std::move(identifiers), testing::kBase);
        // Set directly, without proving any authorization, and before `create`, so that the store
        // holds the order in this status from the start.
        order.status = status;
        // Returns the store's own version, so that tests can later compare it whole with `stored`
        // to show that nothing changed.
        return state_.orders.value->create(order).value();
    }
    // Reads the order afresh from the store. The order must be there, as the result is
    // dereferenced without a check.
    Order stored(const Order& order) { return *state_.orders.value->get(order.id); }

    // Key and account can be replaced separately, which lets a test name one account and sign with
    // the key of another.
    std::string body_for(const Order& order, std::string_view payload, const TestKey* signer = nullptr,
                         const state::Account* account = nullptr) {
        // The path is part of what is signed for: the request front expects "/order/{id}/finalize"
        // with the id of the order being finalized.
        return kid_request(signer ? *signer : *key_, account ? *account : account_,
                           "/order/" + order.id + "/finalize", payload);
    }
    AcmeResult<Order> finalize(const Order& order, std::string_view payload) {
        return finalize_body(order.id, body_for(order, payload));
    }
    AcmeResult<Order> finalize_body(std::string_view order_id, const std::string& body) {
        // The coroutine sees the body through a view, not a copy. That holds because `run` only
        // returns once it has finished, while the caller's string still exists.
        return run(process_finalize(state_, order_id, base::as_bytes(body)));
    }

    // A pointer and not a copy, so that the database fixture can switch to a key of its own and
    // `body_for` follows.
    const TestKey* key_ = &key_of(JwsAlgorithm::ES256);  // the account's key
    state::Account account_;
};

// ---- issuance by the local CA ----

class FinalizeByAlgorithm : public FinalizeTest, public ::testing::WithParamInterface<AlgorithmId> {};

// Runs once for each CA algorithm, while the request's own key remains P-256, so what varies is
// the signing side.
TEST_P(FinalizeByAlgorithm, AReadyOrderBecomesValidWithAStoredCertificateTheCaVerifies) {
    use_ca(GetParam());
    asio::thread_pool pool(1);
    // With an executor set, local issuance leaves the coroutine's thread and runs on this pool.
    // One thread is enough for one finalization.
    state_.blocking = pool.get_executor();
    // The order holds three identifiers, but the request below asks for two of them and writes one
    // in mixed case.
    const Order order = ready_order({{"dns", "shop.example"}, {"dns", "www.shop.example"}, {"ip", "192.0.2.7"}});
    LogCapture log;
    auto finalized = finalize(order, csr_payload(csr_der({"Shop.Example"}, {"192.0.2.7"})));
    ASSERT_TRUE(finalized.has_value()) << verdict(finalized);

    EXPECT_EQ(finalized->status, OrderStatus::Valid);
    EXPECT_EQ(finalized->certificate, testing::url("/cert/") + order.id);
    // The answer must be the same order that the store holds, not a version changed after it was
    // saved.
    EXPECT_EQ(stored(order), *finalized);
    const auto* bundle = state_.certificates.value->get(order.id);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->chain_pem, core::cert::certificate_der_to_pem(shared_ca(GetParam()).certificate_der));
    ASSERT_TRUE(bundle->metadata.has_value());
    EXPECT_EQ(bundle->metadata->san_dns, (std::vector<std::string>{"shop.example", "www.shop.example"}));
    expect_verifies(shared_ca(GetParam()), bundle->certificate_pem);
    // The copy of the CA starts at 1, and one certificate takes one serial: 1 + 1 = 2.
    EXPECT_EQ(state_.cached_ca->authority.serial_counter, 2u);
    // The logged name is shop.example, while the request's common name was client.example: here
    // too the order decides.
    EXPECT_TRUE(log.has(base::log::Level::Info, kTarget,
                        "ACME issued certificate: serial=" + bundle->metadata->serial + ", cn=shop.example"));
    EXPECT_EQ(log.count_starting(base::log::Level::Info, kTarget, "CAA:"), 0u);  // no identities: no check
}

// The last argument names the instances after their algorithm instead of a bare index. Googletest
// accepts letters, digits and underscores in such names, and they must differ within the suite.
INSTANTIATE_TEST_SUITE_P(Algorithms, FinalizeByAlgorithm,
                         ::testing::Values(AlgorithmId::EcdsaP256, AlgorithmId::Rsa2048, AlgorithmId::MlDsa65),
                         [](const auto& info) { return std::string(core::algo::variant_name(info.param)); });

TEST_F(FinalizeTest, TheCaLoadedFromTheStateDirectoryIssuesWhenNoneIsCached) {
    ScratchDir dir;
    const CaCreated& ca = shared_ca(AlgorithmId::EcdsaP256);
    dir.write("ca/root.crt", ca.certificate_pem);
    dir.write("ca/root.key", ca.private_key_pem.view());
    // Starts at 7 so that a counter read from this file cannot be mistaken for one that begins at
    // 1.
    dir.write("ca/config.json", R"({"serial_counter": 7})");
    state_.settings.state_dir = dir.path();
    const Order order = ready_order({{"dns", "files.example"}});
    auto finalized = finalize(order, csr_payload(csr_der({"files.example"})));
    ASSERT_TRUE(finalized.has_value()) << verdict(finalized);
    expect_verifies(ca, state_.certificates.value->get(order.id)->certificate_pem);
    // One issuance moves the counter in the file from 7 to 8. It has to reach the disk, or a CA
    // loaded again from this directory would hand out a used serial.
    EXPECT_EQ(nlohmann::json::parse(state::testing::read_text(dir / "ca/config.json")).at("serial_counter"), 8);
}

// ---- refusals before anything is read ----

TEST_F(FinalizeTest, OrderLookupOwnershipStatusAndExpiryComeFirst) {
    // With a CA in place, a refusal in this test cannot come from a missing one.
    use_ca(AlgorithmId::EcdsaP256);
    const state::Account other = add_account(stranger());
    // Built by hand because `ready_order` offers no way to set the expiry. The status must be
    // ready, since the status is judged before the expiry and would otherwise give OrderNotReady.
    Order expired = Order::create(account_.id, {{"dns", "a.example"}}, testing::kBase);
    expired.status = OrderStatus::Ready;
    // The check refuses when the present time is greater than the expiry, so one second in the
    // past is enough.
    expired.expires = base::UtcTime::now() - std::chrono::seconds(1);
    state_.orders.value->create(expired).value();
    const Order theirs = ready_order({{"dns", "a.example"}}, &other);

    const struct {
        std::string name;
        Order order;
        std::string answer;
    } cases[] = {
        {"another account's order", theirs, "Unauthorized: Unauthorized: Order belongs to another account"},
        {"pending", ready_order({{"dns", "a.example"}}, nullptr, OrderStatus::Pending),
         "OrderNotReady: Order not ready for finalization"},
        {"processing", ready_order({{"dns", "a.example"}}, nullptr, OrderStatus::Processing),
         "OrderNotReady: Order not ready for finalization"},
        {"valid", ready_order({{"dns", "a.example"}}, nullptr, OrderStatus::Valid),
         "OrderNotReady: Order not ready for finalization"},
        {"expired but ready", expired, "InvalidCsr: Invalid CSR: Order has expired; create a new order"},
    };
    for (const auto& c : cases) {
        // An empty payload changes nothing: the order is judged before the payload is read.
        EXPECT_EQ(verdict(finalize(c.order, "")), c.answer) << c.name;
        // Compares the whole order, so a refusal may not alter the status, the error or any other
        // field.
        EXPECT_EQ(stored(c.order), c.order) << c.name;
    }
    // Never put into the store. The request is still properly signed for this id's path, so it
    // passes the front and fails at the lookup.
    Order missing = Order::create(account_.id, {{"dns", "a.example"}}, testing::kBase);
    EXPECT_EQ(verdict(finalize(missing, "{}")), "OrderNotFound: Order not found: " + missing.id);
    // The front runs first: a request signed by another key than the account's.
    EXPECT_EQ(verdict(finalize_body(theirs.id, body_for(theirs, "{}", &stranger()))),
              "InvalidJws: Invalid JWS: JWS signature verification failed");
}

// ---- faults of the client's request: the order stays ready ----

TEST_F(FinalizeTest, AFaultyRequestLeavesTheOrderReadyForACorrectedOne) {
    use_ca(AlgorithmId::EcdsaP256);
    // One identifier of each sort, so that the cases can ask for a wildcard's base name or give an
    // address as a DNS name.
    const Order order = ready_order({{"dns", "a.example"}, {"dns", "*.b.example"}, {"ip", "192.0.2.1"}});
    const std::string good = b64(csr_der({"a.example"}));
    base::Bytes forged = csr_der({"a.example"});
    // Flipping one bit keeps the DER lengths intact, so the request still decodes and its names
    // still pass. The fault shows only when the CA checks the signature, after the order was
    // marked processing.
    forged.back() ^= 0x01;  // the last octet of the signature

    // An empty answer means that only the start of the message is compared. In the duplicate case,
    // the opening {"csr":" takes 8 characters, the value its own length and ", "csr" another 8, so
    // the second key ends at the value's length + 16. Symbol 43 is the code of the plus sign, at
    // offset 3 counted from zero.
    const struct {
        std::string name;
        std::string payload;
        std::string answer;
    } cases[] = {
        {"empty payload", "", "InvalidJws: Invalid JWS: Empty payload"},
        {"no csr", "{}", "InvalidJws: Invalid JWS: Invalid JSON payload: missing field `csr` at line 1 column 2"},
        {"csr twice", R"({"csr":")" + good + R"(", "csr":")" + good + R"("})",
         "InvalidJws: Invalid JWS: Invalid JSON payload: duplicate field `csr` at line 1 column " +
             std::to_string(good.size() + 16)},
        {"padded", R"({"csr":")" + b64(base::Bytes(2, 0x30)) + R"(=="})",
         "InvalidCsr: Invalid CSR: Invalid base64: Invalid padding"},
        {"outside the alphabet", R"({"csr":"MII+"})", "InvalidCsr: Invalid CSR: Invalid base64: Invalid symbol 43, offset 3."},
        {"8193 bytes", csr_payload(base::Bytes(8193, 0x30)),
         "InvalidCsr: Invalid CSR: CSR exceeds maximum size (8193 > 8192 bytes)"},
        {"not a request", csr_payload(base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}), ""},
        {"a name outside the order", csr_payload(csr_der({"a.example", "Other.Example"})),
         "InvalidCsr: Invalid CSR: CSR contains identifier 'Other.Example' not present in order authorization"},
        {"the wildcard's base name", csr_payload(csr_der({"b.example"})),
         "InvalidCsr: Invalid CSR: CSR contains identifier 'b.example' not present in order authorization"},
        {"a name without a normal form", csr_payload(csr_der({"localhost"})),
         "InvalidCsr: Invalid CSR: CSR contains identifier 'localhost' not present in order authorization"},
        {"an address outside the order", csr_payload(csr_der({"a.example"}, {"192.0.2.2"})),
         "InvalidCsr: Invalid CSR: CSR contains identifier '192.0.2.2' not present in order authorization"},
        {"a DNS name for the IP identifier", csr_payload(csr_der({"192.0.2.1"})),
         "InvalidCsr: Invalid CSR: CSR contains identifier '192.0.2.1' not present in order authorization"},
        {"ecdsa-with-SHA1", csr_payload(openssl_csr("-newkey ec -pkeyopt ec_paramgen_curve:P-256", "sha1")),
         "BadSignatureAlgorithm: Bad signature algorithm: SHA-1 based signatures are not acceptable"},
        {"sha1WithRSAEncryption", csr_payload(openssl_csr("-newkey rsa:2048", "sha1")),
         "BadSignatureAlgorithm: Bad signature algorithm: SHA-1 based signatures are not acceptable"},
        {"md5WithRSAEncryption", csr_payload(openssl_csr("-newkey rsa:2048", "md5")),
         "BadSignatureAlgorithm: Bad signature algorithm: md5WithRSAEncryption is not acceptable"},
        {"a self-signature the CA refuses", csr_payload(forged),
         "Internal: Internal error: Certificate issuance failed: Invalid signature: CSR signature verification failed"},
    };
    // The cases share one order, which works because each must leave it ready. One that left it
    // processing or invalid would turn the answers after it into OrderNotReady.
    for (const auto& c : cases) {
        auto refused = finalize(order, c.payload);
        ASSERT_FALSE(refused.has_value()) << c.name;
        // The decoder's own wording is left open. The prefix repeats "Invalid CSR:" because the
        // error kind adds it once and the decoding step puts it in its message again.
        if (c.answer.empty())
            EXPECT_TRUE(verdict(refused).starts_with("InvalidCsr: Invalid CSR: Invalid CSR: ")) << verdict(refused);
        else
            EXPECT_EQ(verdict(refused), c.answer) << c.name;
        // Most cases are refused before the order is touched. The refused self-signature gets as
        // far as processing and is set back, and it must leave no trace such as a stored problem.
        EXPECT_EQ(stored(order), order) << c.name;
    }
    EXPECT_EQ(state_.certificates.value->list().size(), 0u);
    // Still the starting value, although the forged request reached the CA: a refused
    // self-signature uses up no serial.
    EXPECT_EQ(state_.cached_ca->authority.serial_counter, 1u);  // nothing was signed

    // The same order now takes a correct request for all three identifiers, the wildcard in mixed
    // case, which shows that the refusals above cost the client nothing.
    auto finalized = finalize(order, csr_payload(csr_der({"a.example", "*.B.example"}, {"192.0.2.1"})));
    ASSERT_TRUE(finalized.has_value()) << verdict(finalized);
    EXPECT_EQ(finalized->status, OrderStatus::Valid);
}

TEST_F(FinalizeTest, RequestedNamesAreComparedInTheirNormalForm) {
    use_ca(AlgorithmId::EcdsaP256);
    // Each case pairs an order with the names of a request that must be accepted. Where the
    // request has no alternative names, there is nothing to find outside the order. The long IPv6
    // spelling and 2001:db8::1 are the same address, and a request carries the address as octets,
    // not as text.
    const struct {
        std::vector<Identifier> order;
        std::vector<std::string> dns, ips;
    } cases[] = {
        {{{"dns", "shop.example"}}, {"SHOP.example"}, {}},
        {{{"dns", "shop.example"}, {"dns", "b.example"}}, {"b.example"}, {}},  // a subset
        {{{"dns", "shop.example"}}, {}, {}},                                   // no subjectAltName
        {{{"dns", "xn--bcher-kva.example"}}, {"XN--BCHER-KVA.example"}, {}},
        {{{"dns", "*.shop.example"}}, {"*.Shop.Example"}, {}},
        {{{"ip", "192.0.2.1"}}, {}, {"192.0.2.1"}},
        {{{"ip", "2001:db8::1"}}, {}, {"2001:DB8:0:0:0:0:0:1"}},
    };
    for (const auto& c : cases) {
        // A new order for each case, because a finalized one is valid and would refuse the next
        // request.
        const Order order = ready_order(c.order);
        auto finalized = finalize(order, csr_payload(csr_der(c.dns, c.ips)));
        EXPECT_TRUE(finalized.has_value()) << c.order[0].value << ": " << verdict(finalized);
    }
    // The payload may also be the array of its members.
    auto as_array = finalize(ready_order({{"dns", "a.example"}}), nlohmann::json::array({b64(csr_der({"a.example"}))}).dump());
    EXPECT_TRUE(as_array.has_value()) << verdict(as_array);
    // A request of exactly the largest size passes the size check and is judged as a request.
    base::Bytes largest(kMaxCsrBytes, 0x30);
    // The limit refuses sizes greater than 8192, so 8192 itself goes on to the decoder, which
    // rejects these bytes. The 8193 bytes of the earlier test stop at the size check with a
    // different message.
    auto judged = finalize(ready_order({{"dns", "a.example"}}), csr_payload(largest));
    EXPECT_TRUE(verdict(judged).starts_with("InvalidCsr: Invalid CSR: Invalid CSR: ")) << verdict(judged);
}

// ---- faults of the server: the order ends invalid with the problem ----

TEST_F(FinalizeTest, AServerFaultMarksTheOrderInvalidWithTheProblem) {
    // `use_ca` is deliberately absent, so issuance fails after the order was marked processing.
    const Order order = ready_order({{"dns", "a.example"}});
    LogCapture log;
    auto refused = finalize(order, csr_payload(csr_der({"a.example"})));  // no CA anywhere
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), AcmeError::internal("No CA storage configured (use --state-dir or database)"));
    const Order after = stored(order);
    EXPECT_EQ(after.status, OrderStatus::Invalid);
    // What the client reads later from the order is the same problem that the finalize request was
    // answered with.
    EXPECT_EQ(after.error, to_problem(refused.error()));
    EXPECT_EQ(after.error->type, "urn:ietf:params:acme:error:serverInternal");
    // Unlike a fault of the request, this one is final: a repeat of the same good request meets an
    // invalid order, and the client needs a new one.
    EXPECT_EQ(verdict(finalize(order, csr_payload(csr_der({"a.example"})))),
              "OrderNotReady: Order not ready for finalization");
}

TEST_F(FinalizeTest, ACertificateTheStoreCannotKeepIsNeverAnsweredValid) {
    use_ca(AlgorithmId::EcdsaP256);
    // The CA still works, so a certificate is signed and the failure falls between issuing and
    // marking the order valid.
    state_.certificates.value = std::make_unique<FailingCertStore>();
    const Order order = ready_order({{"dns", "a.example"}});
    auto refused = finalize(order, csr_payload(csr_der({"a.example"})));
    EXPECT_EQ(verdict(refused), "Internal: Internal error: Failed to store certificate: disk full");
    EXPECT_EQ(stored(order).status, OrderStatus::Invalid);
    // The URL is set only together with the valid status, so an order whose certificate was not
    // stored must not point to one.
    EXPECT_EQ(stored(order).certificate, std::nullopt);
}

// ---- over file stores, side by side ----

// Finalization over file stores in a scratch directory, with a blocking pool of its own, so that
// the orders' files are written while other requests run.
class FinalizeOnFilesTest : public FinalizeTest {
protected:
    // The base constructor has already added the account. The stores are replaced here, before any
    // test body makes an order, so the orders are created in the file store.
    FinalizeOnFilesTest() {
        use_ca(AlgorithmId::EcdsaP256);
        state_.orders.value = state::FileOrderStore::open(scratch_.path()).value();
        state_.certificates.value = state::FileCertStore::open(scratch_.path() / "certificates").value();
        state_.blocking = pool_.get_executor();
    }
    // The order as a restart would read it back from its file.
    std::optional<Order> reloaded(const Order& order) {
        // Opens a second store on the same directory, which can know the order only from its file.
        // Comparing this with `stored` shows whether memory and disk agree.
        return state::FileOrderStore::open(scratch_.path()).value()->get(order.id);
    }

    ScratchDir scratch_;
    // Declared after the directory and so destroyed before it: the pool joins its threads while
    // the files they may write to still have their directory.
    asio::thread_pool pool_{4};
};

TEST_F(FinalizeOnFilesTest, OfFinalizationsOfOneOrderRunningTogetherExactlyOnePasses) {
    // How the requests interleave varies from run to run, so several rounds give a race more
    // chances to show. One order passes per round, which takes the serial counter from 1 to 6
    // after five rounds.
    for (int round = 0; round < 5; ++round) {
        const Order order = ready_order({{"dns", "a.example"}});
        const std::string payload = csr_payload(csr_der({"a.example"}));
        std::vector<std::string> bodies;
        std::vector<asio::awaitable<AcmeResult<Order>>> finalizations;
        // All bodies are in place before the first coroutine is made. The coroutines keep views of
        // these strings, and a vector that grew later could move them.
        for (int i = 0; i < 6; ++i) bodies.push_back(body_for(order, payload));
        for (const std::string& body : bodies)
            finalizations.push_back(process_finalize(state_, order.id, base::as_bytes(body)));
        // The coroutines start here and not where they were created, as an Asio awaitable does
        // nothing until it is awaited. The order and the bodies must therefore outlive this call.
        const std::vector<AcmeResult<Order>> results = testing::run_together(std::move(finalizations));

        std::size_t passed = 0;
        for (const AcmeResult<Order>& result : results) {
            if (result) {
                ++passed;
                continue;
            }
            // A loser may be turned away by the first status check or by the second one, made
            // under the order's lock. Both give this answer, so the test need not know which it
            // was.
            EXPECT_EQ(verdict(result), "OrderNotReady: Order not ready for finalization");
        }
        EXPECT_EQ(passed, 1u) << "round " << round;
        EXPECT_EQ(stored(order).status, OrderStatus::Valid);
        // The last write to the file must be the valid status, with no late write of an earlier
        // state behind it.
        EXPECT_EQ(reloaded(order), stored(order));
    }
    // One certificate per order, each with its own serial.
    EXPECT_EQ(state_.cached_ca->authority.serial_counter, 6u);
}

TEST_F(FinalizeOnFilesTest, AnOrderWhoseFileCannotBeWrittenStaysAsMemoryAndDiskHeldIt) {
    // Created while the directory is still intact, so the store knows the order before its writes
    // begin to fail.
    const Order order = ready_order({{"dns", "a.example"}});
    // The order directory becomes a plain file: every later write of an order fails.
    std::filesystem::remove_all(scratch_.path() / "orders");
    state::testing::write_text(scratch_.path() / "orders", "not a directory");
    LogCapture log;
    // The first write of a finalization is the processing mark. It fails here, so nothing is
    // issued.
    auto refused = finalize(order, csr_payload(csr_der({"a.example"})));
    ASSERT_FALSE(refused.has_value());
    // `rfind` with position 0 can only match at the start, so this is a prefix test. The rest of
    // the message is the system's own error text, which is left open.
    EXPECT_EQ(verdict(refused).rfind("Internal: Internal error: Failed to update order: Failed to persist updated order " +
                                         order.id + ": ",
                                     0),
              0u)
        << verdict(refused);
    EXPECT_EQ(stored(order), order);  // still ready, never processing
    EXPECT_EQ(state_.certificates.value->get(order.id), nullptr);
    EXPECT_EQ(log.count_starting(base::log::Level::Error, "drelm_acme::order", "Failed to persist updated order " + order.id),
              1u);
}

// ---- CAA ----

class FinalizeCaaTest : public FinalizeTest {
protected:
    // The arguments of one call to the CAA check, kept in call order.
    struct Lookup {
        std::string domain;
        std::vector<std::string> identities;
        std::string account_uri;
        std::optional<std::string> validation_method;
        std::optional<std::string> dns_server;
    };

    FinalizeCaaTest() {
        use_ca(AlgorithmId::EcdsaP256);
        // Two identities, so that a check which passed on only the first would be noticed.
        state_.settings.caa_identities = std::vector<std::string>{"ca.test", "other-ca.test"};
        state_.settings.dns_server = "192.0.2.53:53";
        // The arguments are taken by value and so survive the suspension. The captured `this`
        // lives in the function object and not in the coroutine's frame, so `check_caa` must not
        // be replaced while a lookup is suspended.
        state_.check_caa = [this](std::string domain, std::vector<std::string> identities, std::string account_uri,
                                  std::optional<std::string> validation_method,
                                  std::optional<std::string> dns_server) -> asio::awaitable<CaaVerdict> {
            // Recorded before the coroutine suspends, so a lookup counts from its start.
            lookups_.push_back({domain, identities, account_uri, validation_method, dns_server});
            // Suspends as a real lookup does, so that other requests run meanwhile.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            // A domain without an entry is allowed, so a test lists only the verdicts that matter
            // to it.
            const auto it = verdicts_.find(domain);
            co_return it == verdicts_.end() ? CaaVerdict::allowed() : it->second;
        };
    }

    std::vector<Lookup> lookups_;
    // Keyed by the domain as the check receives it, with a wildcard's leading "*." kept.
    std::map<std::string, CaaVerdict> verdicts_;
};

TEST_F(FinalizeCaaTest, EveryDnsIdentifierIsCheckedWithTheAccountUrl) {
    // The address is passed over, since CAA concerns DNS names, which leaves two lookups for three
    // identifiers. The request asks for a.example alone, yet the wildcard is checked too: the
    // check goes by the order.
    const Order order = ready_order({{"dns", "a.example"}, {"ip", "192.0.2.1"}, {"dns", "*.b.example"}});
    LogCapture log;
    auto finalized = finalize(order, csr_payload(csr_der({"a.example"})));
    ASSERT_TRUE(finalized.has_value()) << verdict(finalized);
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(lookups_.size(), 2u);
    EXPECT_EQ(lookups_[0].domain, "a.example");
    EXPECT_EQ(lookups_[1].domain, "*.b.example");
    for (const auto& lookup : lookups_) {
        EXPECT_EQ(lookup.identities, (std::vector<std::string>{"ca.test", "other-ca.test"}));
        EXPECT_EQ(lookup.account_uri, kid_of(account_));
        EXPECT_EQ(lookup.dns_server, "192.0.2.53:53");
    }
    EXPECT_TRUE(log.has(base::log::Level::Info, kTarget, "CAA: all identifiers authorized for issuance"));

    // No identities configured: no lookup at all.
    state_.settings.caa_identities = std::vector<std::string>{};
    // Drops the two lookups of the first finalization, so that the emptiness check speaks of the
    // second alone.
    lookups_.clear();
    ASSERT_TRUE(finalize(ready_order({{"dns", "a.example"}}), csr_payload(csr_der({"a.example"}))).has_value());
    EXPECT_TRUE(lookups_.empty());
}

TEST_F(FinalizeCaaTest, TheChallengeTypeThatProvedEachIdentifierReachesTheCheck) {
    // a.example proven by http-01, *.b.example by dns-01 under its wildcard authorization, and
    // c.example's authorization not valid (so no method is known for it).
    const std::vector<Identifier> identifiers{{"dns", "a.example"}, {"dns", "*.b.example"}, {"dns", "c.example"}};
    // Built by hand because the URLs of its authorizations must be in the order before it is
    // stored.
    Order order = Order::create(account_.id, identifiers, testing::kBase);
    // Matched to the identifiers by index. The third has a valid challenge under a pending
    // authorization, so it shows that the authorization's status decides and not the challenge's
    // alone.
    const std::pair<ChallengeType, AuthorizationStatus> proofs[] = {{ChallengeType::Http01, AuthorizationStatus::Valid},
                                                                    {ChallengeType::Dns01, AuthorizationStatus::Valid},
                                                                    {ChallengeType::Http01, AuthorizationStatus::Pending}};
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        Authorization authz = Authorization::create_with_challenges(identifiers[i], order.id, account_.id, testing::kBase);
        authz.status = proofs[i].second;
        for (Challenge& challenge : authz.challenges)
            if (challenge.type == proofs[i].first) challenge.status = ChallengeStatus::Valid;
        // Finalization finds an authorization by the last segment of its URL, so the URL must end
        // in the id. It is built before the next line moves the authorization away.
        order.authorizations.push_back(std::string(testing::kBase) + "/authz/" + authz.id);
        state_.authorizations.value.insert_authorization_evicting_expired(std::move(authz));
    }
    order.status = OrderStatus::Ready;
    order = state_.orders.value->create(order).value();

    auto finalized = finalize(order, csr_payload(csr_der({"a.example"})));
    ASSERT_TRUE(finalized.has_value()) << verdict(finalized);
    ASSERT_EQ(lookups_.size(), 3u);
    EXPECT_EQ(lookups_[0].validation_method, "http-01");
    EXPECT_EQ(lookups_[1].validation_method, "dns-01");
    // A missing method does not skip the lookup or refuse the order. The check is told that none
    // is known, and the verdict is left to it.
    EXPECT_EQ(lookups_[2].validation_method, std::nullopt);
}

TEST_F(FinalizeCaaTest, RefusalsBecomeSubproblemsAndLeaveTheOrderReady) {
    const auto caa = [](std::string detail, std::string value) {
        return state::Subproblem{"urn:ietf:params:acme:error:caa", std::move(detail), Identifier{"dns", std::move(value)}};
    };
    // A single refusal lends its own detail to the whole error, while several give a count. The
    // last case refuses two DNS names of an order that also holds an address, so it reads "2 of
    // 3": the total is the size of the order, not the number of lookups.
    const struct {
        std::string name;
        std::vector<Identifier> identifiers;
        std::map<std::string, CaaVerdict> verdicts;
        AcmeError answer;
    } cases[] = {
        {"both refused",
         {{"dns", "a.example"}, {"dns", "b.example"}},
         {{"a.example", CaaVerdict::denied("no a")}, {"b.example", CaaVerdict::denied("no b")}},
         AcmeError::caa_forbidden("CAA policy forbids issuance for 2 of 2 identifiers",
                                  {caa("no a", "a.example"), caa("no b", "b.example")})},
        {"one refused",
         {{"dns", "a.example"}, {"dns", "b.example"}},
         {{"b.example", CaaVerdict::denied("no b")}},
         AcmeError::caa_forbidden("no b", {caa("no b", "b.example")})},
        {"the total counts every type",
         {{"ip", "192.0.2.1"}, {"dns", "a.example"}, {"dns", "b.example"}},
         {{"a.example", CaaVerdict::denied("no a")}, {"b.example", CaaVerdict::dns_error("SERVFAIL")}},
         AcmeError::caa_forbidden("CAA policy forbids issuance for 2 of 3 identifiers",
                                  {caa("no a", "a.example"), caa("DNS error during CAA check: SERVFAIL", "b.example")})},
    };
    for (const auto& c : cases) {
        verdicts_ = c.verdicts;
        lookups_.clear();
        const Order order = ready_order(c.identifiers);
        // The request names nothing, and that does not matter: the CAA verdict comes before the
        // request is read.
        auto refused = finalize(order, csr_payload(csr_der({})));
        ASSERT_FALSE(refused.has_value()) << c.name;
        EXPECT_EQ(refused.error(), c.answer) << c.name << ": " << refused.error().to_string();
        EXPECT_EQ(problem_document(refused.error()).at("status"), 403) << c.name;
        EXPECT_EQ(lookups_.size(), 2u) << c.name;  // a refusal does not stop the walk
        // CAA is judged before the processing mark, so the order was not set back here but left
        // untouched.
        EXPECT_EQ(stored(order), order) << c.name;
    }

    // Without a CAA check installed every lookup fails, so nothing is issued.
    state_.check_caa = nullptr;
    // The identities are still configured, so CAA is required and a missing check counts as a
    // failed lookup. The one refusal supplies the reason.
    auto refused = finalize(ready_order({{"dns", "a.example"}}), csr_payload(csr_der({"a.example"})));
    EXPECT_EQ(verdict(refused), "CaaForbidden: CAA policy forbids issuance: DNS error during CAA check: no CAA lookup "
                                "is available");
}

TEST_F(FinalizeCaaTest, OfTwoConcurrentFinalizationsOnlyOneProceeds) {
    const Order order = ready_order({{"dns", "a.example"}});
    const std::string first = body_for(order, csr_payload(csr_der({"a.example"})));
    const std::string second = body_for(order, csr_payload(csr_der({"a.example"})));
    // One thread runs both coroutines. The first suspends in its lookup, which lets the second
    // start and pass the early status check as well, so the outcome rests on the processing mark.
    asio::io_context io;
    std::vector<std::string> answers;
    for (const std::string* body : {&first, &second})
        asio::co_spawn(
            io,
            [&, body]() -> asio::awaitable<void> {
                answers.push_back(verdict(co_await process_finalize(state_, order.id, base::as_bytes(*body))));
            },
            asio::detached);
    io.run();
    EXPECT_EQ(lookups_.size(), 2u);  // both were past the CAA check before either was marked
    // Which of the two wins is not part of the promise, so the answers are sorted. Capital letters
    // come before small ones, which puts "OrderNotReady" ahead of "ok".
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"OrderNotReady: Order not ready for finalization", "ok"}));
    EXPECT_EQ(state_.cached_ca->authority.serial_counter, 2u);
}

// ---- the external signer ----

TEST_F(FinalizeTest, WithAnExternalSignerTheLocalCaIsNotTouched) {
    // The test keeps its own pointer beside the one in the state, to read the call count and to
    // set a failure between finalizations.
    auto signer = std::make_shared<OutsideSigner>();
    state_.signer = signer;  // and no local CA anywhere
    const Order order = ready_order({{"dns", "a.example"}, {"ip", "192.0.2.1"}});
    LogCapture log;
    auto finalized = finalize(order, csr_payload(csr_der({"a.example"}, {}, "a.example")));
    ASSERT_TRUE(finalized.has_value()) << verdict(finalized);
    EXPECT_EQ(finalized->status, OrderStatus::Valid);
    const auto* bundle = state_.certificates.value->get(order.id);
    ASSERT_NE(bundle, nullptr);
    // Without a chain from `sign`, the stored chain is the signer's CA certificate, character for
    // character.
    EXPECT_EQ(bundle->chain_pem, shared_ca(AlgorithmId::EcdsaP384).certificate_pem);
    expect_verifies(shared_ca(AlgorithmId::EcdsaP384), bundle->certificate_pem);
    EXPECT_EQ(log.count_starting(base::log::Level::Info, kTarget, "ACME issued certificate via Outside CA: serial="), 1u);

    // A subject naming something outside the order is the client's fault: nothing is sent.
    const Order second = ready_order({{"dns", "a.example"}});
    EXPECT_EQ(verdict(finalize(second, csr_payload(csr_der({"a.example"}, {}, "other.example")))),
              "InvalidCsr: Invalid CSR: CSR contains identifier 'other.example' not present in order authorization");
    EXPECT_EQ(stored(second).status, OrderStatus::Ready);
    // Still the one call for the first order, so the request with the foreign subject did not
    // reach the signer.
    EXPECT_EQ(signer->calls, 1);

    // A failing signer is the server's fault.
    signer->failure = signer::SignerError::connection_failed("refused");
    // The second order can be used again because the client's fault above left it ready.
    auto refused = finalize(second, csr_payload(csr_der({"a.example"}, {}, "a.example")));
    // The signer's reason, "refused", is not in the answer. The client gets a general message.
    EXPECT_EQ(verdict(refused), "Internal: Internal error: Certificate issuance failed; contact the CA administrator");
    EXPECT_EQ(stored(second).status, OrderStatus::Invalid);
    EXPECT_EQ(stored(second).error, to_problem(refused.error()));
}

// ---- with PostgreSQL ----

class FinalizeDatabaseTest : public FinalizeTest {
protected:
    // The shared database outlives a test, so ids need to differ between processes and within one.
    // The process id covers the first and the counter the second.
    static std::string unique(const std::string& prefix) {
        static int n = 0;
        return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    }

    // Accounts then live in the database only; orders are mirrored there.
    void use_database(std::string url, bool with_cipher) {
        std::optional<db::KeyCipher> cipher;
        // These must be the same 32 bytes that `save_ca` seals under, or the engine could not open
        // the CA's key. Without a cipher the store still connects, but the sealed key stays closed
        // to it.
        if (with_cipher) cipher = db::KeyCipher::from_key(base::Bytes(32, 0x3a)).value();
        state_.db = db::DbStore::connect(url, {}, std::move(cipher)).value();
        key_ = &own_key_;  // the shared database keeps the accounts of earlier tests
        auto row = state_.db->create_account(jwk_thumbprint(own_key_.jwk()).value(),
                                             state::to_json(own_key_.jwk()).dump(), account_.contact, true);
        ASSERT_TRUE(row.has_value()) << row.error().to_string();
        // Takes the row as the account, so that orders made afterwards carry the id the database
        // knows. For this reason `use_database` must run before `mirrored_order`.
        account_ = account_from_row(*row);
    }
    Order mirrored_order(std::vector<Identifier> identifiers) {
        Order order = ready_order(std::move(identifiers));
        nlohmann::ordered_json ids = nlohmann::ordered_json::array();
        for (const auto& id : order.identifiers) ids.push_back(state::to_json(id));
        // The row gets the same id as the stored order, so that the status updates of a
        // finalization find it.
        auto row = state_.db->create_order(order.id, account_.id, state_.settings.ca_id, ids.dump(), std::nullopt,
                                           std::nullopt, order.expires);
        EXPECT_TRUE(row.has_value()) << row.error().to_string();
        return order;
    }
    // The CA's row, its key sealed under the test's key cipher.
    void save_ca(AlgorithmId algorithm) {
        // A new CA id for each call, which must come before `mirrored_order`, because that writes
        // the id into the order's row.
        state_.settings.ca_id = unique("ca");
        const CaCreated& ca = shared_ca(algorithm);
        auto key = ca.authority.key_pair().value()->private_key_der().value();
        // A connection of its own that does have the cipher, so the CA can be saved sealed even
        // for the test whose engine runs without one.
        auto sealing = db::DbStore::connect(db::testing::TestDatabase::shared().url(), {},
                                            db::KeyCipher::from_key(base::Bytes(32, 0x3a)).value())
                           .value();
        // The counter starts at 9, so the database tests expect 10 after one issuance and 9 when
        // none took place.
        auto saved = sealing->save_ca_state(
            db::CaStateUpdate{.ca_id = state_.settings.ca_id, .ca_type = "root", .common_name = "Test CA",
                              .certificate_der = ca.certificate_der,
                              .algorithm = std::string(core::algo::display_name(algorithm)), .serial_counter = 9},
            key.view());
        ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    }
    // Generated anew for each test, since accounts are registered by the thumbprint of their key
    // and the shared database still holds those of earlier tests.
    TestKey own_key_ = TestKey::generate(JwsAlgorithm::ES256);

    // Reads over a connection separate from the engine's, so it sees what was really committed.
    // Returns the first column of the first row, or an empty string when there is no row.
    static std::string query(const std::string& sql) {
        auto connection = db::testing::TestDatabase::shared().connect();
        pqxx::nontransaction tx(*connection);
        auto result = tx.exec(sql);
        return result.empty() ? std::string() : result[0][0].c_str();
    }
};

TEST_F(FinalizeDatabaseTest, DatabaseOnlyModeIssuesWithTheSealedCaAndMirrorsTheOrder) {
    save_ca(AlgorithmId::EcdsaP256);
    // No CA is cached and no state directory is set, so the row saved above is the only place the
    // CA can come from.
    use_database(db::testing::TestDatabase::shared().url(), true);
    const Order order = mirrored_order({{"dns", "db.example"}});
    auto finalized = finalize(order, csr_payload(csr_der({"db.example"})));
    ASSERT_TRUE(finalized.has_value()) << verdict(finalized);
    const std::string serial = state_.certificates.value->get(order.id)->metadata->serial;
    // Joins both columns into one text, so the status and the serial are compared at once.
    EXPECT_EQ(query("SELECT status || '|' || certificate_serial FROM acme_orders WHERE order_id = '" + order.id + "'"),
              "valid|" + serial);
    // This row is written for local issuance only. Its common name comes from the order, as the
    // request's was client.example.
    EXPECT_EQ(query("SELECT subject_cn || '|' || issuer_id FROM certificates WHERE serial = '" + serial + "'"),
              "db.example|" + state_.settings.ca_id);
    // One issuance takes the saved counter from 9 to 10, in the row itself.
    EXPECT_EQ(query("SELECT serial_counter FROM ca_state WHERE ca_id = '" + state_.settings.ca_id + "'"), "10");
}

TEST_F(FinalizeDatabaseTest, DatabaseOnlyModeWithoutTheKeyCipherAnswersServerInternal) {
    save_ca(AlgorithmId::EcdsaP256);
    use_database(db::testing::TestDatabase::shared().url(), false);
    const Order order = mirrored_order({{"dns", "db.example"}});
    LogCapture log;
    auto refused = finalize(order, csr_payload(csr_der({"db.example"})));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().problem_name(), "serverInternal");
    EXPECT_EQ(refused.error().to_string(), "Internal error: Database CA key requires DRELM_DATABASE_KEY_FILE");
    // One ERROR line in all, and it names the setting.
    EXPECT_EQ(std::ranges::count_if(log.lines(), [](const std::string& line) { return line.find(" ERROR ") != line.npos; }),
              1);
    EXPECT_EQ(log.count_starting(base::log::Level::Error, kTarget,
                                 "The CA private key in the database is sealed under the database key; set "
                                 "DRELM_DATABASE_KEY_FILE"),
              1u);
    EXPECT_EQ(stored(order).status, OrderStatus::Invalid);
    EXPECT_EQ(stored(order).error, to_problem(refused.error()));
    // The server's fault reaches the database row as well as the order store, so the two do not
    // disagree.
    EXPECT_EQ(query("SELECT status FROM acme_orders WHERE order_id = '" + order.id + "'"), "invalid");
    // The key could not be opened, so no serial was taken.
    EXPECT_EQ(query("SELECT serial_counter FROM ca_state WHERE ca_id = '" + state_.settings.ca_id + "'"), "9");
}

TEST_F(FinalizeDatabaseTest, ADatabaseGoneAtTheLastStepStillAnswersValid) {
    // A cluster of this test's own, stopped while the external CA signs: the accounts were read
    // from it, the order's valid status can no longer be written to it.
    auto cluster = std::make_unique<db::testing::PostgresCluster>();
    {
        // The new cluster is empty and needs the schema first. The enclosing block closes this
        // connection before the cluster is put to use.
        pqxx::connection connection(cluster->url());
        pqxx::nontransaction(connection).exec(state::testing::read_text(std::string(DRELM_SOURCE_DIR) + "/db/schema.sql"));
    }
    // No cipher is needed, because with an external signer no CA key is read from the database.
    use_database(cluster->url(), false);
    auto signer = std::make_shared<OutsideSigner>();
    // Captures the pointer by reference and destroys the cluster from inside `sign`. The account
    // lookup is behind it by then, and the status update is still to come.
    signer->while_signing = [&] { cluster.reset(); };
    state_.signer = signer;
    const Order order = mirrored_order({{"dns", "a.example"}});
    LogCapture log;
    auto finalized = finalize(order, csr_payload(csr_der({"a.example"}, {}, "a.example")));
    // The certificate is stored and the order is valid in the order store by the time the database
    // fails, so the failure costs a warning and not the answer.
    ASSERT_TRUE(finalized.has_value()) << verdict(finalized);
    EXPECT_EQ(finalized->status, OrderStatus::Valid);
    // The external path writes no certificate record, so the status update is the one statement
    // that fails.
    EXPECT_EQ(log.count_starting(base::log::Level::Warn, kTarget,
                                 "Failed to persist order " + order.id + " valid status to DB: Database error: "),
              1u);
}

}  // namespace
}  // namespace drelm::acme::engine
