/*
 * Exercises the TLS-ALPN-01 check directly, by handing DER to check_certificate, and end to end,
 * by running client handshakes against a responder on the loopback address. A certificate is made
 * first; where events matter, a LogCapture is then opened around the step under test, so that the
 * verdict and the logged events are compared together. The handshake tests share the `handshake`
 * helper, which builds a fresh context and verifier per call and returns completion, OpenSSL's
 * verify result and the protocol fault for the test to judge.
 */
#include "acme/engine/validation/tls_alpn_verifier.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "acme/engine/validation/testing/tls_alpn_test_support.hpp"
#include "acme/state/testing/state_test_support.hpp"
#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::acme::engine::validation {
namespace {

using base::testing::run_command;
using testing::acme_identifier;
using testing::digest_hex;
using testing::good_identifier;
using testing::san;
using testing::TlsResponder;
using testing::ValidationCertificates;
using ::testing::ElementsAreArray;

// Verifiers below are made from this value, and good_identifier() has to carry its digest: if the
// two drifted apart, the accepted rows would end in a hash mismatch.
constexpr std::string_view kKeyAuthorization = testing::kTestKeyAuthorization;

// Folds success and both refusals into one word, so that a table row can state any outcome as a
// plain string.
std::string verdict(const base::Result<void, CertificateRejection>& result) {
    return result.has_value() ? "accepted" : std::string(to_string(result.error()));
}

// Each row must match in its verdict and in its exact list of events, so an extra, missing or
// reordered event fails the row even when the verdict is right.
TEST(TlsAlpnVerifier, JudgesCertificatesMadeAsRfc8737Says) {
    ValidationCertificates certs;
    const std::string digest = digest_hex(kKeyAuthorization);
    const std::string verified = "INFO TLS-ALPN-01: acmeIdentifier extension verified";
    struct Case {
        std::string label;
        std::string domain;
        std::string extensions;
        std::string subject;
        std::string verdict;
        std::vector<std::string> events;
    };
    // In the hex values 04 is the OCTET STRING tag and the next byte its length: 0420 announces 32
    // bytes. The 31-byte row drops two hex digits and says 1f, the 33-byte row adds 00 and says
    // 21, so both stay well-formed DER and reach the digest size check. In the bare-digest row the
    // digest's first byte is read as a tag; context-specific, primitive, number 20 is the byte
    // 0x94, so that expected text is tied to kKeyAuthorization and has to be updated with it.
    const std::vector<Case> cases = {
        {"dns name", "a.example", san("DNS:a.example") + " " + good_identifier(), "/CN=acme", "accepted", {verified}},
        {"dns name in capitals", "a.example", san("DNS:A.Example") + " " + good_identifier(), "/CN=acme", "accepted",
         {verified}},
        {"A-label", "xn--bcher-kva.example", san("DNS:xn--bcher-kva.example") + " " + good_identifier(), "/CN=acme",
         "accepted", {verified}},
        {"IPv4 address", "192.0.2.1", san("IP:192.0.2.1") + " " + good_identifier(), "/CN=acme", "accepted",
         {verified}},
        {"IPv6 address", "2001:db8::1", san("IP:2001:db8:0:0:0:0:0:1") + " " + good_identifier(), "/CN=acme",
         "accepted", {verified}},
        {"missing extension", "a.example", san("DNS:a.example"), "/CN=acme", "BadEncoding",
         {"WARN TLS-ALPN-01: certificate missing acmeIdentifier extension"}},
        {"extension not critical", "a.example", san("DNS:a.example") + " " + acme_identifier("0420" + digest, false),
         "/CN=acme", "BadEncoding", {"WARN TLS-ALPN-01: acmeIdentifier extension is not critical"}},
        {"digest of another key authorization", "a.example",
         san("DNS:a.example") + " " + acme_identifier("0420" + digest_hex("token.other-thumbprint")), "/CN=acme",
         "BadEncoding", {"WARN TLS-ALPN-01: acmeIdentifier hash mismatch"}},
        {"digest of 31 bytes", "a.example", san("DNS:a.example") + " " + acme_identifier("041f" + digest.substr(2)),
         "/CN=acme", "BadEncoding",
         {"WARN TLS-ALPN-01: malformed acmeIdentifier extension: digest of 31 bytes, 32 expected"}},
        {"digest of 33 bytes", "a.example", san("DNS:a.example") + " " + acme_identifier("0421" + digest + "00"),
         "/CN=acme", "BadEncoding",
         {"WARN TLS-ALPN-01: malformed acmeIdentifier extension: digest of 33 bytes, 32 expected"}},
        {"trailing bytes after the OCTET STRING", "a.example",
         san("DNS:a.example") + " " + acme_identifier("0420" + digest + "0000"), "/CN=acme", "BadEncoding",
         {"WARN TLS-ALPN-01: malformed acmeIdentifier extension: trailing data after the OCTET STRING (2 bytes)"}},
        {"bare digest without the OCTET STRING", "a.example", san("DNS:a.example") + " " + acme_identifier(digest),
         "/CN=acme", "BadEncoding",
         {"WARN TLS-ALPN-01: malformed acmeIdentifier extension: unexpected ASN.1 DER tag: expected OCTET STRING, "
          "got CONTEXT-SPECIFIC [20] (primitive) at offset 0"}},
        {"two names", "a.example", san("DNS:a.example,DNS:b.example") + " " + good_identifier(), "/CN=acme",
         "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName DNS:a.example, DNS:b.example doesn't match domain a.example"}},
        {"another name", "a.example", san("DNS:b.example") + " " + good_identifier(), "/CN=acme", "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName DNS:b.example doesn't match domain a.example"}},
        {"a longer name ending in the domain", "a.example", san("DNS:www.a.example") + " " + good_identifier(),
         "/CN=a.example", "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName DNS:www.a.example doesn't match domain a.example"}},
        {"wildcard name", "a.example", san("DNS:*.a.example") + " " + good_identifier(), "/CN=acme",
         "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName DNS:*.a.example doesn't match domain a.example"}},
        {"common name only", "a.example", good_identifier(), "/CN=a.example", "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName none doesn't match domain a.example"}},
        {"another address", "192.0.2.1", san("IP:192.0.2.2") + " " + good_identifier(), "/CN=acme",
         "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName IP:192.0.2.2 doesn't match domain 192.0.2.1"}},
        {"address written as a dNSName", "192.0.2.1", san("DNS:192.0.2.1") + " " + good_identifier(), "/CN=acme",
         "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName DNS:192.0.2.1 doesn't match domain 192.0.2.1"}},
        {"address for a dns identifier", "a.example", san("IP:192.0.2.1") + " " + good_identifier(), "/CN=acme",
         "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName IP:192.0.2.1 doesn't match domain a.example"}},
        {"address and name", "192.0.2.1", san("IP:192.0.2.1,DNS:a.example") + " " + good_identifier(), "/CN=acme",
         "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName IP:192.0.2.1, DNS:a.example doesn't match domain "
          "192.0.2.1"}},
        // The name is judged first: a certificate wrong on both counts reports its name only.
        {"wrong name and no extension", "a.example", san("DNS:b.example"), "/CN=acme", "NotValidForName",
         {"WARN TLS-ALPN-01: certificate subjectAltName DNS:b.example doesn't match domain a.example"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        // The row index gives each certificate a name of its own, since labels contain spaces and
        // are meant for the trace only.
        const base::Bytes der = certs.make("case" + std::to_string(i), c.extensions, c.subject);
        const auto verifier = AcmeTlsAlpnVerifier::for_key_authorization(kKeyAuthorization, c.domain);
        // Opened inside the loop, after the certificate and verifier exist, so that a row is
        // compared with the events of its own check alone.
        state::testing::LogCapture capture;
        EXPECT_EQ(verdict(verifier.check_certificate(der)), c.verdict);
        EXPECT_THAT(testing::processing_events(capture), ElementsAreArray(c.events));
    }
}

// The inputs are nothing at all, an empty SEQUENCE (30 00), a good certificate with one byte too
// many, the same with one byte too few, and one with a repeated extension. The empty event list
// matters as much as the verdict: BadEncoding is also the answer for a bad acmeIdentifier, which
// does log.
TEST(TlsAlpnVerifier, RefusesWhatIsNotOneStrictCertificateWithoutAnEvent) {
    ValidationCertificates certs;
    const base::Bytes good = certs.make("good", san("DNS:a.example") + " " + good_identifier());
    base::Bytes trailing = good;
    // The certificate's own DER length ends before this byte, so a decoder that stops there
    // without looking further would accept the input.
    trailing.push_back(0);
    // The outer length now promises one byte more than the buffer holds.
    base::Bytes truncated(good.begin(), good.end() - 1);
    // Two acmeIdentifier extensions: RFC 5280 allows each extension once, so this is no
    // certificate. openssl will not write one, so a neighbouring identifier of the same length
    // (1.3.6.1.5.5.7.1.32) is renamed in the DER afterwards.
    base::Bytes twice = certs.make("twice", san("DNS:a.example") + " " + good_identifier() + " -addext " +
                                                base::testing::shell_quote("1.3.6.1.5.5.7.1.32=DER:04:00"));
    // The whole encoded identifier: tag 06, length 08, then 2b for 1.3 (1 * 40 + 3 = 43) and one
    // byte per remaining arc, ending in 0x20 for 32. Searching with the tag and length included
    // keeps the match from starting in the middle of other data.
    const base::Bytes neighbour = {0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x20};
    const auto at = std::search(twice.begin(), twice.end(), neighbour.begin(), neighbour.end());
    // This has to stop the test, not just record a failure, because the write below would
    // otherwise go past the end of the buffer.
    ASSERT_NE(at, twice.end());
    // 0x1f is 31, which turns the neighbour into a second acmeIdentifier. Only one byte changes
    // value, so the enclosing DER lengths stay right and the repeated extension is reached.
    at[neighbour.size() - 1] = 0x1f;
    const auto verifier = AcmeTlsAlpnVerifier::for_key_authorization(kKeyAuthorization, "a.example");
    for (const base::Bytes& der : {base::Bytes{}, base::Bytes{0x30, 0x00}, trailing, truncated, twice}) {
        state::testing::LogCapture capture;
        EXPECT_EQ(verdict(verifier.check_certificate(der)), "BadEncoding");
        EXPECT_THAT(testing::processing_events(capture), ::testing::IsEmpty());
    }
}

TEST(TlsAlpnVerifier, HoldsTheDigestOfTheKeyAuthorization) {
    const auto verifier = AcmeTlsAlpnVerifier::for_key_authorization("t.k", "a.example");
    // printf 't.k' | openssl dgst -sha256
    EXPECT_EQ(base::hex_encode(verifier.expected_hash), digest_hex("t.k"));
    EXPECT_EQ(verifier.expected_hash.size(), 32u);
    // Filling the fields directly bypasses for_key_authorization, which allows a three-byte hash
    // short enough to read. The 255 shows that bytes print as unsigned decimals, and the quote in
    // the domain shows the escaping.
    const AcmeTlsAlpnVerifier small{{1, 2, 255}, "a\"b"};
    EXPECT_EQ(small.debug_text(), R"(AcmeTlsAlpnVerifier { expected_hash: [1, 2, 255], domain: "a\"b" })");
}

// ---- handshakes against openssl s_server ----

struct HandshakeOutcome {
    // Stays false when no connection is made, so that early return looks like a failed handshake
    // to the caller.
    bool completed = false;
    // X509_V_OK is also what remains when the handshake ends before a certificate is judged, so it
    // means acceptance only together with `completed`.
    long verify_result = X509_V_OK;
    // Filled only after a completed handshake; an empty value beside `completed == false` says
    // nothing about the protocol.
    std::optional<std::string> alpn_fault;
};

// A blocking client handshake with the verifier installed, as the validation's client makes it.
HandshakeOutcome handshake(std::uint16_t port, const std::string& domain) {
    HandshakeOutcome outcome;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    auto verifier = std::make_shared<const AcmeTlsAlpnVerifier>(
        AcmeTlsAlpnVerifier::for_key_authorization(kKeyAuthorization, domain));
    const auto installed = install_tls_alpn_verifier(ctx.get(), verifier);
    // The message after << is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(installed.has_value()) << installed.error();
    verifier.reset();  // the context keeps its own reference
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    // Until SSL_set_bio takes it over, this BIO belongs to the function, which is why the failure
    // branch below frees it by hand.
    BIO* bio = BIO_new_connect(("127.0.0.1:" + std::to_string(port)).c_str());
    if (BIO_do_connect(bio) != 1) {
        ADD_FAILURE() << "no connection to the responder";
        BIO_free(bio);
        return outcome;
    }
    // Ten seconds for each receive. With a blocking socket, a responder that goes silent would
    // otherwise hang the test; with the limit, SSL_connect fails instead. It is set after
    // connecting because the descriptor does not exist earlier.
    const timeval limit{10, 0};
    ::setsockopt(static_cast<int>(BIO_get_fd(bio, nullptr)), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The same BIO serves reading and writing, and `ssl` takes over the single reference, so it
    // must not be freed separately from here on.
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_tlsext_host_name(ssl.get(), domain.c_str());
    outcome.completed = SSL_connect(ssl.get()) == 1;
    outcome.verify_result = SSL_get_verify_result(ssl.get());
    if (outcome.completed) outcome.alpn_fault = alpn_negotiation_fault(ssl.get());
    // OpenSSL keeps errors in a per-thread queue. A refused handshake leaves entries there that a
    // later call on this thread could mistake for its own.
    ERR_clear_error();
    return outcome;
}

// Covers EC, RSA and Ed25519 keys, with the responder pinned to one TLS version per row, so that
// the verifier and the offered signature schemes are tried under both TLS 1.2 and 1.3.
TEST(TlsAlpnVerifierHandshake, AcceptsAnAcmeTlsResponderWithItsCertificate) {
    ValidationCertificates certs;
    struct Case {
        std::string key;
        std::vector<std::string> server_args;
    };
    // The first argument of each row is its TLS version: the trace below calls front(), so a row
    // needs at least one argument. The -sigalgs entry holds the TLS 1.2 RSA row to a PKCS#1
    // SHA-256 signature.
    const std::vector<Case> cases = {
        {"ec", {"-tls1_3"}},
        {"ec", {"-tls1_2"}},
        {"rsa", {"-tls1_2", "-sigalgs", "RSA+SHA256"}},
        {"rsa", {"-tls1_3"}},  // RSA-PSS, the only RSA signature TLS 1.3 allows
        {"ed25519", {"-tls1_3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + c.server_args.front());
        // Rows sharing a key type also share names, so "ec-good" and "rsa-good" are each made
        // twice.
        certs.make(c.key + "-good", san("DNS:a.example") + " " + good_identifier(), "/CN=acme", c.key);
        std::vector<std::string> args = {"-cert", certs.path(c.key + "-good.pem"), "-key", certs.path(c.key + ".pem"),
                                         "-alpn", "acme-tls/1"};
        args.insert(args.end(), c.server_args.begin(), c.server_args.end());
        TlsResponder responder(args);
        state::testing::LogCapture capture;
        const HandshakeOutcome outcome = handshake(responder.port(), "a.example");
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.verify_result, X509_V_OK);
        EXPECT_EQ(outcome.alpn_fault, std::nullopt);
        EXPECT_THAT(testing::processing_events(capture),
                    ElementsAreArray({std::string("INFO TLS-ALPN-01: acmeIdentifier extension verified")}));
    }
}

TEST(TlsAlpnVerifierHandshake, RefusesAResponderThatDoesNotSpeakAcmeTls) {
    ValidationCertificates certs;
    // Made without naming a key, so it relies on the default being the "ec" key that the responder
    // is given below.
    certs.make("good", san("DNS:a.example") + " " + good_identifier());
    const std::string cert = certs.path("good.pem");
    const std::string key = certs.path("ec.pem");
    struct Case {
        std::string label;
        std::vector<std::string> alpn;
        bool completed;
    };
    const std::vector<Case> cases = {
        // A server that knows ALPN but none of the offered protocols ends the handshake with a
        // no_application_protocol alert (RFC 7301 section 3.2).
        {"h2 only", {"-alpn", "h2"}, false},
        // A server without ALPN completes the handshake (the certificate is right); the
        // protocol check after it refuses.
        {"no ALPN", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = {"-cert", cert, "-key", key};
        args.insert(args.end(), c.alpn.begin(), c.alpn.end());
        TlsResponder responder(args);
        const HandshakeOutcome outcome = handshake(responder.port(), "a.example");
        EXPECT_EQ(outcome.completed, c.completed);
        // The protocol fault is read only after a completed handshake, so the "h2 only" row has
        // none to compare.
        if (c.completed) {
            EXPECT_EQ(outcome.alpn_fault, "no application protocol negotiated");
        }
    }
}

// Key and protocol are right in both rows, which leaves the certificate check as the reason for
// the abort. The two rows cover both kinds of rejection and the verify result each one maps to.
TEST(TlsAlpnVerifierHandshake, AbortsTheHandshakeOnACertificateTheCheckRefuses) {
    ValidationCertificates certs;
    struct Case {
        std::string name;
        std::string extensions;
        long verify_result;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"no-extension", san("DNS:a.example"), X509_V_ERR_CERT_REJECTED,
         "WARN TLS-ALPN-01: certificate missing acmeIdentifier extension"},
        {"other-name", san("DNS:b.example") + " " + good_identifier(), X509_V_ERR_HOSTNAME_MISMATCH,
         "WARN TLS-ALPN-01: certificate subjectAltName DNS:b.example doesn't match domain a.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        certs.make(c.name, c.extensions);
        TlsResponder responder(
            {"-cert", certs.path(c.name + ".pem"), "-key", certs.path("ec.pem"), "-alpn", "acme-tls/1"});
        state::testing::LogCapture capture;
        const HandshakeOutcome outcome = handshake(responder.port(), "a.example");
        EXPECT_FALSE(outcome.completed);
        EXPECT_EQ(outcome.verify_result, c.verify_result);
        EXPECT_THAT(testing::processing_events(capture), ElementsAreArray({c.event}));
    }
}

TEST(TlsAlpnVerifierHandshake, OffersOnlyItsSignatureSchemes) {
    // Ed448 is not among the schemes the client offers, so a responder holding only an Ed448 key
    // has no signature it may make, and the handshake fails before any certificate is judged.
    ValidationCertificates certs;
    // The key is written before the certificate is made, under the file name the responder is
    // given below.
    ASSERT_TRUE(run_command("openssl genpkey -algorithm ED448 -out " + certs.path("ed448.pem")).ok());
    certs.make("ed448-good", san("DNS:a.example") + " " + good_identifier(), "/CN=acme", "ed448");
    TlsResponder responder({"-cert", certs.path("ed448-good.pem"), "-key", certs.path("ed448.pem"), "-alpn",
                            "acme-tls/1", "-tls1_3"});
    state::testing::LogCapture capture;
    const HandshakeOutcome outcome = handshake(responder.port(), "a.example");
    EXPECT_FALSE(outcome.completed);
    // The certificate is a good one for a.example, so the check would have logged its "verified"
    // event had it run. Silence here is what shows that the handshake ended earlier, and not
    // through a refusal.
    EXPECT_THAT(testing::processing_events(capture), ::testing::IsEmpty());
}

}  // namespace
}  // namespace drelm::acme::engine::validation
