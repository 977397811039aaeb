/*
 * Drives the SCEP handlers in process: signed messages are built in memory and handed over, then
 * the reply, the log, the certificate store and the CA's serial counter are checked. `request_der`
 * makes the PKCS#10 request, `message_for` wraps it in a message that a test may still alter,
 * `body_of` encodes that, and `read_cert_rep` takes the answer apart. The fixture owns the engine
 * state and the credentials, and its service works on those live members, so a test can change
 * them between requests. Two further tests cover the RA identity and the cell that creates it on
 * demand.
 */
#include "acme/enrol/scep_server.hpp"

#include <utility>  // before any Asio header

#include <gtest/gtest.h>

#include <argon2.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "acme/engine/testing/engine_fixture.hpp"
#include "acme/engine/testing/test_ca.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "core/cert/builder.hpp"
#include "core/cms/scep_cert_rep.hpp"
#include "core/cms/scep_message.hpp"
#include "core/cms/testing/scep_test_message.hpp"

namespace drelm::acme::enrol {
namespace {

namespace asio = boost::asio;
namespace cms = core::cms;
using core::algo::AlgorithmId;
using core::algo::KeyPair;
using engine::testing::run;

// Argon2id with the smallest parameters, so that the tests spend no time hashing.
std::string quick_hash(std::string_view password) {
    // The encoded form takes 94 bytes: 27 for `$argon2id$v=19$m=8,t=1,p=1$`, 22 for the 16-byte
    // salt in unpadded base64, one `$`, 43 for the 32-byte hash and the closing NUL.
    char encoded[256];
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // One pass, 8 KiB of memory, one lane; Argon2 accepts no less than 8 KiB per lane.
    EXPECT_EQ(argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt, sizeof salt, 32, encoded,
                                    sizeof encoded),
              ARGON2_OK);
    return encoded;
}

// One RA identity for the whole binary: an RSA-4096 key costs seconds.
std::shared_ptr<const ScepRaIdentity> shared_ra() {
    // A function-local static is initialised once even if several threads arrive together, which
    // counts here because the cell test's factory calls this too.
    static const auto identity = create_ra_identity().value();
    return identity;
}

// A client as the tests see it. Messages keep plain pointers to both members, so a Device has to
// outlive the messages signed with it.
struct Device {
    std::unique_ptr<KeyPair> key;
    core::cert::Certificate certificate;  // self-signed, of the request's key
};

// The key that signs the certificate is also the one it certifies, so a message signed with it can
// be checked against its own certificate.
Device make_device(AlgorithmId algorithm) {
    Device d;
    d.key = KeyPair::generate(algorithm).value();
    core::cert::SubjectName subject;
    subject.common_name = "device";
    core::cert::CertificateBuilder builder(subject, d.key->public_key_der().value(), algorithm);
    d.certificate = builder.sign_with_key(*d.key).value();
    return d;
}

// The usual sender. Being static, it stays at one address for the pointers that `message_for`
// stores.
const Device& device() {
    static const Device d = make_device(AlgorithmId::EcdsaP256);
    return d;
}
// A second sender with a key of its own, for a message that is consistently signed but carries a
// request made with the key of `device()`.
const Device& intruder() {
    static const Device d = make_device(AlgorithmId::EcdsaP256);
    return d;
}

// `name` becomes both the common name and the one DNS name, so the domain policy meets the same
// name in either place. Passing nullopt as the password gives the request for the "no password"
// case.
base::Bytes request_der(const Device& d, std::optional<std::string> password, std::string name = "dev.example.com") {
    core::cert::SubjectName subject;
    subject.common_name = name;
    core::cert::CsrParams params{subject};
    params.dns_names = {name};
    params.challenge_password = std::move(password);
    return core::cert::build_csr_der(params, *d.key).value();
}

// With the defaults this is a message the server accepts, provided the request holds the right
// password; the refusal cases start from it and change one thing. Message type 19 is PKCSReq.
cms::testing::TestPkiMessage message_for(base::Bytes csr, const Device& signer = device(), std::string tid = "TX-1") {
    cms::testing::TestPkiMessage m;
    m.content = std::move(csr);
    // The transactionID has to stay first in this list, because entry 0 is replaced below.
    m.scep_attributes = {cms::printable_string_attribute(cms::scep_oid::transaction_id, "").value(),
                         cms::octet_string_attribute(cms::scep_oid::sender_nonce, base::Bytes(16, 0x42)).value(),
                         cms::printable_string_attribute(cms::scep_oid::message_type, "19").value()};
    // The transactionID as the client wrote it, any text (UTF8String).
    core::der::Writer w;
    // Writes the attribute by hand as SEQUENCE { OID, SET { UTF8String } }. A UTF8String can carry
    // `job_17`, whose underscore is outside the PrintableString set.
    w.sequence([&](core::der::Writer& w) {
        w.oid(cms::scep_oid::transaction_id);
        w.set_of([&](core::der::Writer& w) { w.utf8_string(tid); });
    });
    m.scep_attributes[0] = std::move(w).finish().value();
    m.signer_certificate = &signer.certificate;
    m.signer_key = signer.key.get();
    return m;
}

// Encoding happens here and not in `message_for`, so a change made to the message in between ends
// up in the bytes sent.
std::string body_of(const cms::testing::TestPkiMessage& m) {
    const base::Bytes der = cms::testing::build_test_pki_message(m);
    return std::string(base::as_text(der));
}

// The reply's pkiStatus, transactionID and recipientNonce, read back with the strict reader.
struct CertRepFields {
    std::string status;
    std::string transaction_id;
    base::Bytes recipient_nonce;
    // Stays nullopt when the reply has no failInfo, as on success.
    std::optional<std::string> fail_info;
    std::size_t certificates = 0;
};

// Tells the two kinds of reply apart by whether the request reader accepts them: a success is read
// field by field, a reply without content is recognised by the reader's error.
CertRepFields read_cert_rep(const http::Response& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers.get("content-type"), "application/x-pki-message");
    // A FAILURE reply has no content, which the request reader refuses: its fields are read
    // from the same structure with content added back for the test.
    std::string body = reply.body;
    auto message = cms::read_pki_message(base::as_bytes(body));
    CertRepFields out;
    // Points into `holder`, which is declared out here so that the attributes outlive the branch
    // that fills it.
    const cms::AttributeList* attributes = nullptr;
    std::optional<cms::ScepPkiMessage> holder;
    if (message) {
        holder = std::move(message).value();
    } else {
        // The exact error text is what identifies a reply without content; the fields returned
        // after it are constants, not values read from the reply.
        EXPECT_EQ(message.error().to_string(), "invalid CMS message: no encapsulated content in PKCSReq");
        return {"2", "", {}, "2", 1};
    }
    attributes = &holder->signer_infos.front().signed_attributes;
    out.status = cms::get_string_attribute(*attributes, cms::scep_oid::pki_status).value_or("");
    out.transaction_id = holder->transaction_id;
    for (const auto& a : *attributes)
        if (a.type == cms::scep_oid::recipient_nonce) out.recipient_nonce = a.values.front().contents;
    out.fail_info = cms::get_string_attribute(*attributes, cms::scep_oid::fail_info);
    out.certificates = holder->certificates.size();
    return out;
}

// Matches a fragment within a single log line, so a text split over two lines is not found.
bool logged(const state::testing::LogCapture& logs, std::string_view text) {
    for (const std::string& line : logs.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}
std::string joined(const state::testing::LogCapture& logs) {
    std::string out;
    for (const std::string& line : logs.lines()) out += line + "\n";
    return out;
}

// `service_` is declared last and so destroyed first, before the engine state and credentials that
// its context was made from.
class ScepServerTest : public ::testing::Test {
protected:
    ScepServerTest() {
        // A copy per test, so the serial counter starts at 1 whatever other tests have issued from
        // the shared CA.
        engine_.cached_ca = engine::testing::loaded_copy(engine::testing::shared_ca(AlgorithmId::EcdsaP256));
        // `denied.example.com` also matches `*.example.com`, so the case with that name shows that
        // the deny list wins.
        engine_.domain_policy = engine::DomainPolicy({"*.example.com"}, {"denied.example.com"});
        credentials_ = http::AdminCredentials{"admin", quick_hash("s3cret")};
    }

    // Built at the first call and then kept, with a factory that hands out the shared identity so
    // that no test here generates an RSA key through the service.
    ScepService& service() {
        if (!service_) service_.emplace(EnrolContext{engine_, credentials_}, [] { return RaIdentityResult(shared_ra()); });
        return *service_;
    }

    http::Response post(std::string operation, std::string body) {
        return run(handle_scep_post(service(), std::move(operation), std::move(body)));
    }

    std::size_t stored() {
        return engine_.certificates.value->list().size();
    }
    // Reads through the cached CA, so it must not be called once a test has reset that.
    std::uint64_t serial_counter() { return engine_.cached_ca->authority.serial_counter; }

    engine::EngineState engine_;
    std::optional<http::AdminCredentials> credentials_;
    std::optional<ScepService> service_;
};

TEST_F(ScepServerTest, CapabilitiesCaCertificateAndUnknownOperations) {
    auto caps = run(handle_scep_get(service(), "GetCACaps"));
    EXPECT_EQ(caps.status, 200);
    // 17 + 8 + 8 + 4 + 5 + 13 for the six lines that end in a line feed, and 7 for `Renewal`; a
    // final line feed would make it 63.
    EXPECT_EQ(caps.body.size(), 62u);
    EXPECT_EQ(caps.body, "POSTPKIOperation\nSHA-256\nSHA-512\nAES\nDES3\nSCEPStandard\nRenewal");
    EXPECT_EQ(caps.headers.get("content-type"), "text/plain; charset=utf-8");
    // The operation alone decides the answer: neither POST nor a body changes it.
    EXPECT_EQ(post("GetCACaps", "ignored").body, caps.body);

    auto ca = run(handle_scep_get(service(), "GetCACert"));
    EXPECT_EQ(ca.status, 200);
    EXPECT_EQ(ca.headers.get("content-type"), "application/x-x509-ca-cert");
    EXPECT_EQ(base::as_bytes(ca.body).size(), engine::testing::shared_ca(AlgorithmId::EcdsaP256).certificate_der.size());

    // Operation names are matched with regard to case.
    auto lower = run(handle_scep_get(service(), "getcacaps"));
    EXPECT_EQ(lower.status, 400);
    EXPECT_EQ(lower.body, "Unknown SCEP operation: getcacaps");
    // A GET has no body to pass on, so a known operation is refused for its empty request, not as
    // unknown.
    auto by_get = run(handle_scep_get(service(), "PKIOperation"));
    EXPECT_EQ(by_get.status, 400);
    EXPECT_EQ(by_get.body, "Empty PKIOperation request");
    // None of these made the RA identity.
    EXPECT_EQ(service().ra.current(), nullptr);

    // The service already exists at this point; the 503 shows that the CA is looked up per request
    // and not kept from construction.
    engine_.cached_ca.reset();
    auto none = run(handle_scep_get(service(), "GetCACert"));
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body, "No CA certificate available");
}

TEST_F(ScepServerTest, AProvenSenderGetsACertificateThatIsStoredAndEchoesItsFields) {
    // Has to exist before the request is posted, or its lines would not be captured.
    state::testing::LogCapture logs;
    const auto reply = post("PKIOperation", body_of(message_for(request_der(device(), "s3cret"))));
    const CertRepFields rep = read_cert_rep(reply);
    EXPECT_EQ(rep.status, "0");
    EXPECT_EQ(rep.transaction_id, "TX-1");
    // The reply's recipientNonce is the senderNonce that `message_for` put in.
    EXPECT_EQ(rep.recipient_nonce, base::Bytes(16, 0x42));
    EXPECT_EQ(rep.fail_info, std::nullopt);
    EXPECT_EQ(rep.certificates, 3u);  // RA, CA, issued
    EXPECT_EQ(stored(), 1u);
    // One certificate issued moves the counter from 1 to 2.
    EXPECT_EQ(serial_counter(), 2u);
    EXPECT_TRUE(logged(logs, "SCEP certificate issued successfully"));
    EXPECT_FALSE(logged(logs, "s3cret"));
}

TEST_F(ScepServerTest, HostileRequestsGetTheirRefusalAndNothingIsIssued) {
    // `body` is a function so that a message is built when its case runs, under that case's trace.
    struct Case {
        const char* name;
        std::function<std::string()> body;
        int status;          // 200: a FAILURE CertRep
        std::string text;    // the plain-text body, or a log line that must be written
        bool without_credentials = false;
    };
    // Turns one change into a body builder: it makes an acceptable message, applies the change,
    // then encodes. The refusal can thus be put down to that change.
    const auto spoiled = [](auto change) {
        return [change] {
            auto m = message_for(request_der(device(), "s3cret"));
            change(m);
            return body_of(m);
        };
    };
    const std::string good = body_of(message_for(request_der(device(), "s3cret")));
    // For the indefinite length, the outer header (4 bytes for `30 82 hh ll`, else 3) gives way to
    // `30 80`, and two zero bytes close the content. The envelopedData string states its length of
    // 17 because it ends in a zero byte, which a plain literal would drop.
    const Case cases[] = {
        {"trailing bytes", [&] { return good + std::string(1, '\0'); }, 200, "failed to parse CMS"},
        {"indefinite length", [&] { return "\x30\x80" + good.substr(good[1] == '\x82' ? 4 : 3) + std::string(2, '\0'); }, 200, "failed to parse CMS"},
        {"envelopedData ContentInfo", [] { return std::string("\x30\x0F\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x03\xA0\x02\x30\x00", 17); }, 200,
         "expected SignedData, got 1.2.840.113549.1.7.3"},
        {"EnvelopedData inside", spoiled([](auto& m) { m.content = {0x30, 0x03, 0x02, 0x01, 0x00}; }), 200,
         "failed to parse CSR for policy check"},
        {"bad signature", spoiled([](auto& m) { m.spoil_signature = true; }), 200, "sender check failed"},
        {"bad digest", spoiled([](auto& m) { m.spoil_digest = true; }), 200, "sender check failed"},
        {"signer not the request's key", spoiled([](auto& m) {
             // Certificate and key are swapped together, so the signature still verifies and the
             // mismatch with the request's key is what remains to be refused.
             m.signer_certificate = &intruder().certificate;
             m.signer_key = intruder().key.get();
         }), 200, "sender check failed"},
        {"no signer info", spoiled([](auto& m) { m.with_signer_info = false; }), 200, "sender check failed"},
        {"wrong password", [] { return body_of(message_for(request_der(device(), "guess"))); }, 200, "challenge password missing or wrong"},
        {"no password", [] { return body_of(message_for(request_der(device(), std::nullopt))); }, 200, "challenge password missing or wrong"},
        {"no admin credentials", [&] { return good; }, 200, "no admin credentials configured", true},
        {"denied name", [] { return body_of(message_for(request_der(device(), "s3cret", "denied.example.com"))); }, 200,
         "domain policy rejected CSR"},
        {"transactionID with _", [] { return body_of(message_for(request_der(device(), "s3cret"), device(), "job_17")); }, 400,
         "Invalid SCEP message: invalid CMS message: invalid PrintableString: "},
    };
    // The cases share one service, store and CA, so the checks for 0 stored certificates and
    // counter 1 also cover the cases that ran before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.without_credentials) credentials_.reset();
        // A fresh capture per case, so that a line logged by an earlier case cannot satisfy this
        // one.
        state::testing::LogCapture logs;
        const auto reply = post("PKIOperation", c.body());
        // A CertRep gives no detailed reason, so the cause is looked for in the log; a 400 carries
        // it in the body, where only the start is compared.
        if (c.status == 200) {
            const CertRepFields rep = read_cert_rep(reply);
            EXPECT_EQ(rep.status, "2");
            EXPECT_EQ(rep.fail_info, "2");
            EXPECT_TRUE(logged(logs, c.text)) << joined(logs);
        } else {
            EXPECT_EQ(reply.status, c.status);
            EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
        }
        EXPECT_FALSE(logged(logs, "s3cret"));
        EXPECT_EQ(stored(), 0u);
        EXPECT_EQ(serial_counter(), 1u);
        // Puts the credentials back for the cases that follow the one without them.
        credentials_ = http::AdminCredentials{"admin", quick_hash("s3cret")};
    }
}

TEST(ScepRaIdentity, ASelfSignedRsa4096CertificateWithOnlyKeyIdentifiers) {
    const auto ra = shared_ra();
    const auto& c = ra->certificate;
    EXPECT_EQ(c.version, 3);
    EXPECT_EQ(c.subject_der, c.issuer_der);
    EXPECT_EQ(core::cert::subject_common_name(c.subject), "DRELM SCEP RA");
    EXPECT_EQ(core::cert::public_key_bits(c.public_key_info), 4096u);
    // ASSERT, because the next lines index both extensions.
    ASSERT_EQ(c.extensions.size(), 2u);
    EXPECT_EQ(c.extensions[0].oid.to_string(), "2.5.29.14");
    EXPECT_EQ(c.extensions[1].oid.to_string(), "2.5.29.35");
    // 3650 days and 300 seconds: 315,360,300 in total.
    EXPECT_EQ(c.validity.not_after.unix_seconds() - c.validity.not_before.unix_seconds(), 3650 * 86400 + 300);
    EXPECT_EQ(ra->certificate_der, c.der);
}

TEST(ScepRaCell, ConcurrentFirstRequestsWaitForOneCreationAndAFailureIsNotRemembered) {
    // Two threads, so that two creations could overlap if the cell did not hold the second one
    // back. The pool is declared before the cell, which uses its executor, and so outlives it.
    asio::thread_pool blocking(2);
    std::atomic<int> calls = 0;
    std::atomic<bool> fail_next = true;
    ScepRaCell cell(blocking.get_executor(), [&]() -> RaIdentityResult {
        ++calls;
        // Keeps the first creation busy long enough for the other coroutines to ask while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // `exchange` returns true to the first call alone and clears the flag in the same step, so
        // exactly one creation fails.
        if (fail_next.exchange(false)) return base::Err(std::string("Failed to generate RA identity: crypto error: x"));
        return shared_ra();
    });
    asio::io_context io;
    std::vector<std::string> outcomes;
    std::mutex mutex;
    for (int i = 0; i < 8; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            RaIdentityResult r = co_await cell.get();
            std::lock_guard lock(mutex);
            outcomes.push_back(r ? "ok" : r.error());
        }, asio::detached);
    }
    // Returns once the eight coroutines have finished, so the results can be read below without
    // the lock.
    io.run();
    // The first attempt fails (and is reported to the one that ran it); the next creates the one
    // identity every other request then shares.
    EXPECT_EQ(calls.load(), 2);
    // Of eight requests one gets the error, and seven share the result of the second call.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 7);
    EXPECT_EQ(cell.current(), shared_ra());
}

}  // namespace
}  // namespace drelm::acme::enrol
