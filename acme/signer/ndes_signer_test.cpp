/*
 * Exercises the NDES signer from reading its configuration to a finished SCEP enrolment. The
 * earlier tests feed JSON, URLs, settings and capability lists straight to the functions and need
 * no server. The later ones start an NdesStandin whose mode string picks its behaviour, build a
 * signer with config_for and drive its coroutines to the end. They judge the returned result, the
 * requests the server recorded and the lines in a LogCapture, which has to exist before the step
 * whose lines are wanted. One CSR is shared by the enrolments, but signers are built afresh
 * because a signer keeps its CA state after the first fetch.
 */
#include "acme/signer/ndes_signer.hpp"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "acme/signer/testing/ndes_test_support.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/cert/certificate.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::signer {
namespace {

namespace asio = boost::asio;
using state::testing::LogCapture;
using testing::NdesStandin;
using testing::run;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Both texts must stand in the same line, so a message can be tied to its field. With b left out
// the second search is for an empty text, which is found in every line, and only a decides.
bool contains_line(const LogCapture& log, std::string_view a, std::string_view b = {}) {
    for (const std::string& line : log.lines())
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    return false;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
std::size_t count_lines(const LogCapture& log, std::string_view text) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A request for host.example (CN and SAN) with a fresh RSA key, made by the openssl command.
struct TestRequest {
    std::string pem;
};
// The function-local static runs openssl once per process, since making an RSA key is slow. If the
// lambda throws, the static stays uninitialised and the next caller tries again.
const TestRequest& test_request() {
    static const TestRequest request = [] {
        base::testing::ScratchDir dir("drelm-ndes-csr");
        const std::string d = dir.path().string();
        // The 2>&1 folds openssl's error output into made.output, which is the text of the
        // exception thrown on failure.
        const auto made = base::testing::run_command(
            "openssl req -new -newkey rsa:2048 -nodes -keyout '" + d + "/k.pem' -out '" + d +
            "/r.pem' -subj /CN=host.example -addext subjectAltName=DNS:host.example,DNS:www.host.example 2>&1");
        if (!made.ok()) throw std::runtime_error(made.output);
        // Only the request is kept. The signer needs no private key of the subject, because it
        // signs the SCEP message with its own transient key.
        return TestRequest{dir.read_text("r.pem")};
    }();
    return request;
}

// Settings for a short test run: polls come one second apart, so a test with three polls waits
// about three seconds. Tests that need other limits change the returned copy before they create
// the signer.
NdesConfig config_for(const NdesStandin& ndes) {
    NdesConfig config;
    config.url = ndes.url();
    config.poll_interval_secs = 1;
    config.timeout_secs = 10;
    return config;
}

// The names passed are the two SANs of the shared request. As the CSR is the same on each call,
// whatever differs between two enrolments comes from the signer or the server.
base::Result<SignedCertificate, SignerError> sign_once(NdesSigner& signer) {
    return run(signer.sign(test_request().pem, {"host.example", "www.host.example"}));
}

// Compares certificates by their DER, so line endings and a missing final line feed in the PEM
// make no difference.
std::vector<base::Bytes> pem_ders(const std::string& text) {
    std::vector<base::Bytes> out;
    // The result is held in a named variable because the loop below iterates over a reference into
    // it; a temporary could be gone before the first block is read.
    const auto blocks = core::der::pem_decode_all(text);
    for (const auto& block : blocks.value()) out.push_back(block.der);
    return out;
}

// ---- configuration ----

TEST(NdesConfig, KeysAreReadOneByOneWithDefaultsForWrongTypes) {
    // A row that stops after present expects the defaults 5, 30, 5 and 60. The trailing values are
    // in the order concurrent, timeout, interval, attempts, so a row that changes only the last
    // must spell out the three before it.
    struct Case {
        std::string name;
        std::string json;
        bool present;
        std::uint64_t concurrent = 5, timeout = 30, interval = 5;
        std::uint32_t attempts = 60;
    };
    // A missing or mistyped url means no configuration, while a bad number only falls back to that
    // key's default. For the last row, 4294967297 is 2^32 + 1, so its low 32 bits leave 1 attempt.
    const std::vector<Case> cases = {
        {"no ndes object", R"({"type":"ndes_bridge"})", false},
        {"ndes not an object", R"({"ndes":"x"})", false},
        {"url missing", R"({"ndes":{}})", false},
        {"url a number", R"({"ndes":{"url":5}})", false},
        {"not an object", R"([1])", false},
        {"defaults", R"({"ndes":{"url":"https://n/"}})", true},
        {"negative and fractional give defaults",
         R"({"ndes":{"url":"u","max_concurrent_requests":-3,"timeout_secs":2.5,"poll_interval_secs":"7"}})", true},
        {"integers taken", R"({"ndes":{"url":"u","max_concurrent_requests":2,"timeout_secs":9,"poll_interval_secs":1,"max_poll_attempts":3}})",
         true, 2, 9, 1, 3},
        {"attempts keep their low 32 bits", R"({"ndes":{"url":"u","max_poll_attempts":4294967297}})", true, 5, 30, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = read_ndes_config(nlohmann::json::parse(c.json));
        ASSERT_EQ(config.has_value(), c.present);
        // An absent configuration has no fields to compare, and the check above has already
        // confirmed that absence was expected.
        if (!config) continue;
        EXPECT_EQ(config->max_concurrent_requests, c.concurrent);
        EXPECT_EQ(config->timeout_secs, c.timeout);
        EXPECT_EQ(config->poll_interval_secs, c.interval);
        EXPECT_EQ(config->max_poll_attempts, c.attempts);
    }
    const auto texts = read_ndes_config(nlohmann::json::parse(
        R"({"ndes":{"url":"u","challenge_password":"s3cret","ca_cert_path":"/x.pem"}})"));
    // Must be an ASSERT: the lines below dereference both optionals.
    ASSERT_TRUE(texts && texts->challenge_password && texts->ca_cert_path);
    EXPECT_EQ(texts->challenge_password->view(), "s3cret");
    EXPECT_EQ(*texts->ca_cert_path, "/x.pem");
    // A wrong type for one of these optional keys leaves just that key unset; the url still yields
    // a configuration.
    const auto wrong_types = read_ndes_config(nlohmann::json::parse(R"({"ndes":{"url":"u","challenge_password":1,"ca_cert_path":[]}})"));
    EXPECT_FALSE(wrong_types->challenge_password || wrong_types->ca_cert_path);
}

// The separator depends on whether the URL already has a query: "?" starts one and "&" extends
// one. The path is left as it is, including a final slash.
TEST(NdesConfig, OperationUrlsAddTheirSeparatorOnly) {
    EXPECT_EQ(ndes_operation_url("https://n/certsrv/mscep/mscep.dll", "GetCACert"),
              "https://n/certsrv/mscep/mscep.dll?operation=GetCACert");
    EXPECT_EQ(ndes_operation_url("https://n/scep?x=1", "GetCACaps"), "https://n/scep?x=1&operation=GetCACaps");
    EXPECT_EQ(ndes_operation_url("https://n/", "PKIOperation"), "https://n/?operation=PKIOperation");
}

// Each case alters one setting of a configuration that is otherwise accepted, so the error text
// shows which check refused it.
TEST(NdesSignerCreate, RefusesUnusableSettingsInOrder) {
    base::testing::ScratchDir dir("drelm-ndes-config");
    // bad.pem can be read but holds no PEM block, and missing.pem is not written at all. This
    // tells a root that cannot be read from one that cannot be parsed.
    dir.write("bad.pem", "not a certificate");
    struct Case {
        std::string name;
        std::function<void(NdesConfig&)> change;
        std::string text;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"empty url", [](NdesConfig& c) { c.url = ""; }, "Configuration error: NDES URL cannot be empty"},
        {"capital scheme", [](NdesConfig& c) { c.url = "HTTP://n/"; },
         "Configuration error: NDES URL must start with http:// or https://, got: HTTP://n/"},
        {"bare https://", [](NdesConfig& c) { c.url = "https://"; }, ""},
        {"no permits", [](NdesConfig& c) { c.max_concurrent_requests = 0; },
         "Configuration error: max_concurrent_requests must be at least 1"},
        {"permits beyond the semaphore", [](NdesConfig& c) { c.max_concurrent_requests = std::uint64_t{1} << 61; },
         "Configuration error: max_concurrent_requests must be at most 2305843009213693951"},
        {"no timeout", [](NdesConfig& c) { c.timeout_secs = 0; }, "Configuration error: timeout_secs must be greater than 0"},
        {"no interval", [](NdesConfig& c) { c.poll_interval_secs = 0; },
         "Configuration error: poll_interval_secs must be greater than 0"},
        {"no attempts", [](NdesConfig& c) { c.max_poll_attempts = 0; },
         "Configuration error: max_poll_attempts must be greater than 0"},
        {"unreadable root", [&](NdesConfig& c) { c.ca_cert_path = (dir.path() / "missing.pem").string(); },
         "Configuration error: Failed to read CA cert at '" + (dir.path() / "missing.pem").string() +
             "': No such file or directory"},
        {"root not PEM", [&](NdesConfig& c) { c.ca_cert_path = (dir.path() / "bad.pem").string(); },
         "Configuration error: Failed to parse CA cert PEM at '" + (dir.path() / "bad.pem").string() + "': "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NdesConfig config;
        config.url = "https://ndes.example/certsrv/mscep/mscep.dll";
        c.change(config);
        auto created = NdesSigner::create(std::move(config));
        if (c.text.empty()) {
            EXPECT_TRUE(created);
            continue;
        }
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().kind(), SignerError::Kind::Configuration);
        // Compared by prefix because the message for an unparsable root goes on with the PEM
        // decoder's own reason.
        EXPECT_THAT(created.error().to_string(), ::testing::StartsWith(c.text));
    }
}

TEST(NdesSignerCreate, BuildingFromTheWholeConfigurationLogsOnlyWhatItRefusesOrMakes) {
    LogCapture log;
    // A url that is not a string counts as no NDES configuration at all, so the result is null
    // without a log line.
    EXPECT_EQ(build_ndes_signer(nlohmann::json::parse(R"({"type":"ndes_bridge","ndes":{"url":7}})")), nullptr);
    EXPECT_TRUE(log.lines().empty());
    // An empty url is still a string. It gets past the reading step and is refused when the signer
    // is created, which is why this case logs a WARN and the one before does not.
    EXPECT_EQ(build_ndes_signer(nlohmann::json::parse(R"({"type":"ndes_bridge","ndes":{"url":""}})")), nullptr);
    EXPECT_TRUE(contains_line(log, "WARN drelm_acme::server: Failed to create NDES signer: Configuration error: NDES URL cannot be empty"));
    auto made = build_ndes_signer(nlohmann::json::parse(
        R"({"type":"ndes_bridge","ndes":{"url":"http://ndes.example/m","challenge_password":"pw-never-logged"}})"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->name(), "Windows AD CS via NDES/SCEP");
    // Building the signer contacts no server, so there is no CA certificate to give until the
    // first fetch.
    EXPECT_EQ(made->ca_certificate_pem(), "");
    EXPECT_TRUE(contains_line(log, "INFO drelm_acme::server: NDES/SCEP signer initialized: Windows AD CS via NDES/SCEP"));
    EXPECT_TRUE(contains_line(log, "INFO drelm_acme::signer::ndes: NdesSigner configured", "url=http://ndes.example/m"));
    EXPECT_TRUE(contains_line(log, "WARN drelm_acme::signer::ndes: NDES is reached over plain HTTP", "url=http://ndes.example/m"));
    // Goes through the whole log, including the line that prints the configuration, so adding the
    // challenge password to any of these messages fails here.
    for (const std::string& line : log.lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("pw-never-logged")));
}

// ---- PEM helpers and capabilities ----

TEST(NdesPem, AnyLabelIsReadAndTextWithoutABlockIsRefused) {
    // The Base64 letters A, A, E, C have the values 0, 0, 4, 2, whose 24 bits are the bytes 00 01
    // 02.
    EXPECT_EQ(decode_pem_block("-----BEGIN SOMETHING ELSE-----\nAAEC\n-----END SOMETHING ELSE-----\n").value(),
              (base::Bytes{0, 1, 2}));
    EXPECT_THAT(decode_pem_block("just text").error(), ::testing::StartsWith("PEM parse error: "));
}

// Parsing splits the reply into lines and drops line endings and blank lines, so a trailing empty
// line adds no capability.
TEST(NdesCapabilities, ListsAreTrimmedAndChooseTheStrongestListedAlgorithms) {
    EXPECT_EQ(core::cms::parse_capabilities("POSTPKIOperation\r\nSHA-256\r\n\r\n"),
              (std::vector<std::string>{"POSTPKIOperation", "SHA-256"}));
    EXPECT_TRUE(core::cms::parse_capabilities("").empty());
    using core::cms::ScepCipher;
    using core::cms::ScepDigest;
    struct Case {
        std::vector<std::string> caps;
        ScepCipher cipher;
        ScepDigest digest;
    };
    // AES wins over DES3 when listed, and SHA-256 is chosen even where SHA-512 is offered. A
    // lower-case scepstandard alone brings AES and SHA-256. With nothing usable listed, the choice
    // falls back to triple DES and SHA-1, as the last two rows show.
    const std::vector<Case> cases = {
        {{"POSTPKIOperation", "Renewal", "SHA-512", "SHA-256", "SHA-1", "DES3"}, ScepCipher::DesEde3Cbc, ScepDigest::Sha256},
        {{"AES", "SHA-1"}, ScepCipher::Aes128Cbc, ScepDigest::Sha1},
        {{"scepstandard"}, ScepCipher::Aes128Cbc, ScepDigest::Sha256},
        {{"DES"}, ScepCipher::DesEde3Cbc, ScepDigest::Sha1},
        {{}, ScepCipher::DesEde3Cbc, ScepDigest::Sha1},
    };
    for (const auto& c : cases) {
        const auto chosen = core::cms::choose_algorithms(c.caps);
        EXPECT_EQ(chosen.cipher, c.cipher);
        EXPECT_EQ(chosen.digest, c.digest);
    }
}

// ---- against the stand-in ----

TEST(NdesSignerStandin, EnrolsThroughTheRaAndReturnsACertificateTheCaIssued) {
    // The log capture precedes the signer, so the single CA fetch counted near the end covers both
    // enrolments.
    NdesStandin ndes("success");
    LogCapture log;
    auto signer = NdesSigner::create(config_for(ndes)).value();
    // Still empty here: the CA state is fetched by the first sign, not by create.
    EXPECT_EQ(signer->ca_certificate_pem(), "");
    auto signed_certificate = sign_once(*signer);
    ASSERT_TRUE(signed_certificate) << signed_certificate.error().to_string();

    // The CA of the bundle, though NDES lists its RA certificates first.
    EXPECT_EQ(pem_ders(signer->ca_certificate_pem()), pem_ders(ndes.ca_pem()));
    EXPECT_EQ(signed_certificate->chain_pem, signer->ca_certificate_pem());
    // Both are handed on with line feeds only and nothing after the END line.
    for (const std::string& pem : {signed_certificate->certificate_pem, signer->ca_certificate_pem()}) {
        EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;
        EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----")) << pem;
        EXPECT_EQ(pem.find('\r'), std::string::npos);
    }
    EXPECT_TRUE(contains_line(log, "GetCACert returned a CA and RA bundle", "ra_count=2"));
    EXPECT_TRUE(contains_line(log, "ca_subject=\"CN=Stand-in NDES Root CA\""));

    // The signer hands the PEM on without a final line feed, so one is added for the file. openssl
    // then checks the chain independently of the project's own certificate code.
    ndes.dir().write("issued.pem", signed_certificate->certificate_pem + "\n");
    const auto verified = base::testing::run_command("openssl verify -CAfile '" + ndes.ca_path() + "' '" +
                                                     (ndes.dir().path() / "issued.pem").string() + "' 2>&1");
    EXPECT_TRUE(verified.ok()) << verified.output;

    // The server records PKIOperation messages here: GetCACert and GetCACaps have also run by now,
    // yet the list holds one entry.
    const auto requests = ndes.requests();
    ASSERT_EQ(requests.size(), 1u);
    // In SCEP, messageType 19 is PKCSReq, the first message of an enrolment.
    EXPECT_EQ(requests[0]["type"], "19");
    EXPECT_EQ(requests[0]["tid"].get<std::string>().size(), 32u);
    EXPECT_EQ(requests[0]["nonce"].get<std::string>().size(), 32u);
    // NDES lists DES3 and SHA-256, no AES.
    EXPECT_EQ(requests[0]["cipher"], "tripledes_3key");
    EXPECT_EQ(requests[0]["digest"], "sha256");

    // The CA certificate is fetched once: a second enrolment goes straight to PKIOperation.
    ASSERT_TRUE(sign_once(*signer));
    EXPECT_EQ(count_lines(log, "CA certificate fetched from NDES"), 1u);
    // The same CSR was sent twice, so differing values show that a transactionID belongs to one
    // enrolment and is not fixed by the request.
    EXPECT_NE(ndes.requests().at(1)["tid"], requests[0]["tid"]);
}

// Covers faults at each stage: fetching the CA, reading the CertRep, a denial by the CA, and
// comparing the issued certificate with the request. The stage decides the error kind, so a denial
// is not reported as an internal error or as a lost connection.
TEST(NdesSignerStandin, RepliesEndTheRequestWithTheirOwnErrors) {
    struct Case {
        std::string mode;
        std::string text;
    };
    const std::string parse = "Internal error: Failed to parse SCEP CertRep: invalid CMS message: ";
    // Codes 0 to 4 have names; 7 is printed as a number and an absent failInfo as unknown.
    // pkiStatus is matched as a whole text, so "00" is not 0, and the right value in another
    // string type counts as missing. Some texts stop before a detail that follows, hence the
    // prefix comparison below.
    const std::vector<Case> cases = {
        {"failure:0", "Certificate issuance denied: SCEP FAILURE: badAlg"},
        {"failure:1", "Certificate issuance denied: SCEP FAILURE: badMessageCheck"},
        {"failure:2", "Certificate issuance denied: SCEP FAILURE: badRequest"},
        {"failure:3", "Certificate issuance denied: SCEP FAILURE: badTime"},
        {"failure:4", "Certificate issuance denied: SCEP FAILURE: badCertId"},
        {"failure:7", "Certificate issuance denied: SCEP FAILURE: failInfo=7"},
        {"failure:none", "Certificate issuance denied: SCEP FAILURE: failInfo=unknown"},
        {"status:00", parse + "unknown pkiStatus: 00"},
        {"status:1", parse + "unknown pkiStatus: 1"},
        {"status:0:ia5", parse + "missing pkiStatus attribute"},
        {"wrong-nonce", parse + "CertRep recipientNonce does not match the request's senderNonce"},
        {"wrong-tid", parse + "CertRep transactionID does not match the request"},
        {"wrong-type", parse + "CertRep messageType is 4, not 3"},
        {"wrong-signature", parse + "CertRep signature does not verify under the CA's certificates: "},
        {"other-key", "Internal error: Returned certificate does not match the request: its public key is not the one in the request"},
        {"extra-san", "Internal error: Returned certificate does not match the request: its subjectAltName "
                      "dNSName \"not-requested.example\" is not in the request"},
        {"get503", "Connection to CA failed: GetCACert returned HTTP 503 Service Unavailable"},
    };
    // Server and signer are made anew for each mode; a reused signer would hold the CA state of an
    // earlier server and skip the fetch that get503 has to break.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        NdesStandin ndes(c.mode);
        LogCapture log;
        auto signer = NdesSigner::create(config_for(ndes)).value();
        auto outcome = sign_once(*signer);
        ASSERT_FALSE(outcome);
        EXPECT_THAT(outcome.error().to_string(), ::testing::StartsWith(c.text));
        // Here the CA has already issued a certificate that is then refused, so the log must carry
        // the transactionID with which an operator can find it.
        if (c.mode == "other-key" || c.mode == "extra-san") {
            EXPECT_TRUE(contains_line(log, "WARN drelm_acme::signer::ndes: NDES returned a certificate that does not match",
                                      "transaction_id=" + ndes.requests().at(0)["tid"].get<std::string>()));
        }
    }
}

// The initial PKCSReq and three polls make four messages, and the third poll brings the
// certificate.
TEST(NdesSignerStandin, PendingRequestsArePolledWithCertPollsOfTheSameTransaction) {
    NdesStandin ndes("pending:3");
    LogCapture log;
    auto signer = NdesSigner::create(config_for(ndes)).value();
    auto outcome = sign_once(*signer);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    const auto requests = ndes.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0]["type"], "19");
    std::set<std::string> nonces;
    for (const auto& r : requests) nonces.insert(r["nonce"].get<std::string>());
    // A set drops duplicates, so four entries mean that each message carried a fresh nonce,
    // although the transactionID stays the same.
    EXPECT_EQ(nonces.size(), 4u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        // messageType 20 is CertPoll; sending another PKCSReq instead would ask for a new
        // enrolment.
        EXPECT_EQ(requests[i]["type"], "20");
        EXPECT_EQ(requests[i]["tid"], requests[0]["tid"]);
    }
    EXPECT_TRUE(contains_line(log, "Certificate issued after polling", "attempt=3"));
}

TEST(NdesSignerStandin, PollingEndsAfterTheLastAttemptAndSurvivesA503) {
    {
        NdesStandin ndes("pending:9");
        auto config = config_for(ndes);
        // The limit counts polls, not the first request: one PKCSReq and two CertPolls give the
        // three messages expected below.
        config.max_poll_attempts = 2;
        auto signer = NdesSigner::create(std::move(config)).value();
        auto outcome = sign_once(*signer);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), SignerError::Kind::TimedOut);
        EXPECT_EQ(outcome.error().to_string(), "Operation timed out");
        EXPECT_EQ(ndes.requests().size(), 3u);
    }
    {
        // A 503 in answer to a poll costs that attempt and is logged, but polling goes on. In the
        // replies test the same status from GetCACert ends the request.
        NdesStandin ndes("poll503");
        LogCapture log;
        auto signer = NdesSigner::create(config_for(ndes)).value();
        auto outcome = sign_once(*signer);
        ASSERT_TRUE(outcome) << outcome.error().to_string();
        EXPECT_TRUE(contains_line(log, "WARN drelm_acme::signer::ndes: SCEP poll returned non-success status", "status=503"));
    }
}

// A reply slower than timeout_secs is reported as ConnectionFailed; the TimedOut kind appears when
// the poll attempts run out. The text names PKIOperation, so the CA fetch before it had succeeded.
TEST(NdesSignerStandin, ASlowReplyIsATransportFailure) {
    NdesStandin ndes("slow:3");
    auto config = config_for(ndes);
    config.timeout_secs = 1;
    auto signer = NdesSigner::create(std::move(config)).value();
    auto outcome = sign_once(*signer);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), SignerError::Kind::ConnectionFailed);
    EXPECT_THAT(outcome.error().to_string(), ::testing::StartsWith("Connection to CA failed: PKIOperation request failed: "));
}

// Checks two depths of refusal: text without a PEM block, then a block whose content is not a
// PKCS#10 request.
TEST(NdesSignerStandin, RequestsTheStrictDecoderRefusesAreNeverSent) {
    NdesStandin ndes("success");
    auto signer = NdesSigner::create(config_for(ndes)).value();
    auto not_pem = run(signer->sign("not a PEM", {}));
    ASSERT_FALSE(not_pem);
    EXPECT_THAT(not_pem.error().to_string(), ::testing::StartsWith("Invalid CSR: Failed to decode CSR PEM: PEM parse error: "));
    // The bytes are well-formed DER, a SEQUENCE holding the INTEGER 1, so PEM decoding passes and
    // the request decoder must refuse them. The certificate label does no harm, since the block is
    // read whatever its label.
    auto not_request = run(signer->sign(core::cert::certificate_der_to_pem(base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}), {}));
    ASSERT_FALSE(not_request);
    EXPECT_EQ(not_request.error().kind(), SignerError::Kind::InvalidCsr);
    EXPECT_TRUE(ndes.requests().empty());
}

TEST(NdesSignerStandin, HttpsTrustsTheConfiguredRootBesideTheSystemOnes) {
    // The second argument makes the server speak HTTPS, with a certificate that verifies only once
    // the test's CA is configured as a root.
    NdesStandin ndes("success", true);
    {
        auto config = config_for(ndes);
        config.ca_cert_path = ndes.ca_path();
        auto signer = NdesSigner::create(std::move(config)).value();
        auto health = run(signer->health_check());
        EXPECT_TRUE(health) << health.error().to_string();
        EXPECT_TRUE(sign_once(*signer));
    }
    {
        auto signer = NdesSigner::create(config_for(ndes)).value();
        auto health = run(signer->health_check());
        ASSERT_FALSE(health);
        EXPECT_THAT(health.error().to_string(), ::testing::StartsWith("Connection to CA failed: GetCACert request failed: TLS failure: "));
        // A failed fetch leaves nothing behind, so the CA certificate remains empty.
        EXPECT_EQ(signer->ca_certificate_pem(), "");
    }
}

TEST(NdesSignerStandin, HealthCheckOverPlainHttpWarnsOnceAndListsTheCapabilities) {
    NdesStandin ndes("success");
    auto signer = NdesSigner::create(config_for(ndes)).value();
    // Captured only after the signer exists, because building one for an http URL logs the same
    // plain HTTP warning. The count of one below therefore belongs to the two health checks.
    LogCapture log;
    ASSERT_TRUE(run(signer->health_check()));
    ASSERT_TRUE(run(signer->health_check()));
    EXPECT_TRUE(contains_line(log, "INFO drelm_acme::signer::ndes: NDES health check passed",
                              R"(capabilities=["POSTPKIOperation", "Renewal", "SHA-512", "SHA-256", "SHA-1", "DES3"])"));
    EXPECT_EQ(count_lines(log, "reached over plain HTTP"), 1u);
    // A health check goes through the same CA fetch as signing, so afterwards the CA certificate
    // is available without an enrolment.
    EXPECT_FALSE(signer->ca_certificate_pem().empty());
}

TEST(NdesSignerStandin, CallersBeyondTheLimitWaitForAPermitPollingIncluded) {
    NdesStandin ndes("pending:2");
    auto config = config_for(ndes);
    // With one permit, the second caller has to wait until the first gives it back.
    config.max_concurrent_requests = 1;
    auto signer = NdesSigner::create(std::move(config)).value();
    LogCapture log;
    asio::io_context io;
    std::vector<std::string> outcomes;
    for (int i = 0; i < 2; ++i) {
        // Both coroutines run on the one thread that calls io.run, so outcomes needs no lock. They
        // hold the locals by reference, which is sound because run returns only after both have
        // finished.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto signed_certificate = co_await signer->sign(test_request().pem, {});
            outcomes.push_back(signed_certificate ? "ok" : signed_certificate.error().to_string());
        }, asio::detached);
    }
    io.run();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok"}));
    EXPECT_TRUE(contains_line(log, "WARN drelm_acme::signer::ndes: SCEP rate limit reached, request queued", "max_concurrent=1"));
    // The second PKCSReq comes only after the first transaction's last poll.
    const auto requests = ndes.requests();
    // Each transaction takes one PKCSReq and two polls, so two make six. Entries 0 to 2 belong to
    // the first and entry 3 opens the second; a permit released between polls would mix them.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[3]["type"], "19");
    EXPECT_EQ(requests[2]["tid"], requests[0]["tid"]);
}

// Destroying the io_context destroys the suspended sign coroutine and with it the polling. The
// signer is declared outside the inner scope, so it outlives the frame that uses it.
TEST(NdesSignerStandin, AnAbandonedSignStopsPolling) {
    NdesStandin ndes("pending:100");
    auto signer = NdesSigner::create(config_for(ndes)).value();
    {
        asio::io_context io;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await signer->sign(test_request().pem, {}); },
                       asio::detached);
        // With polls one second apart, 2.5 seconds leave room for the PKCSReq and about two polls,
        // so the coroutine is cut off in the middle of polling.
        io.run_for(2500ms);
    }  // the coroutine frame goes with the io_context
    const std::size_t seen = ndes.requests().size();
    EXPECT_GE(seen, 2u);
    // Two seconds span two poll intervals, long enough for a poll loop that was still alive to add
    // to the count.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(ndes.requests().size(), seen);
}

}  // namespace
}  // namespace drelm::acme::signer
