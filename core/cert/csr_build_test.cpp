// Building the requests the system sends to another CA.

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "core/cert/builder.hpp"
#include "core/cert/csr.hpp"
#include "core/cert/test_support.hpp"

namespace drelm::core::cert {
namespace {

using algo::AlgorithmId;
using algo::CoreError;
using testing::run_command;
using testing::ScratchDir;
using testing::shared_key;

// Holds no state of its own; the parameter is the algorithm whose key makes the request.
class EveryAlgorithmRequest : public ::testing::TestWithParam<AlgorithmId> {};

// Every key pair makes a request that decodes and whose self-signature verifies, by OpenSSL
// where it can and by the post-quantum oracle otherwise; P-521 requests are refused by the
// verifier as the identifier ecdsa-with-SHA512 is not accepted.
TEST_P(EveryAlgorithmRequest, DecodesAndVerifies) {
    const AlgorithmId id = GetParam();
    const auto& key = shared_key(id);
    CsrParams params;
    params.subject = SubjectName("Issuing CA").with_organization("Example");
    auto der = build_csr_der(params, key);
    ASSERT_TRUE(der.has_value()) << der.error().to_string();
    auto request = CertificationRequest::from_der(der.value());
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    EXPECT_EQ(request->signature_algorithm.encoding(), key.signature_algorithm_identifier());
    // build_spki gives the expected value for both sorts of key: those whose public_key_der is the
    // bare key, such as ML-DSA-65, and those where it is already a complete SubjectPublicKeyInfo,
    // such as P-384.
    EXPECT_EQ(request->info.public_key_info.encoding().value(), build_spki(key.public_key_der().value(), id).value());
    EXPECT_TRUE(request->info.attributes.empty());

    auto verified = verify_csr_signature(request.value());
    if (id == AlgorithmId::EcdsaP521) {
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error().kind(), CoreError::Kind::UnsupportedAlgorithm);
    } else {
        ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
        EXPECT_TRUE(verified.value());
    }

    // P-521 takes this branch as well: its request is well formed and OpenSSL must accept it,
    // although verify_csr_signature has just refused it. The three families excluded here go to
    // the oracle.
    if (!algo::is_ml_dsa(id) && !algo::is_slh_dsa(id) && !algo::is_composite(id)) {
        ScratchDir dir;
        auto peer = run_command("openssl req -verify -noout -in " + dir.write("r.pem", csr_der_to_pem(der.value())));
        EXPECT_EQ(peer.status, 0) << peer.output;
        EXPECT_NE(peer.output.find("verify OK"), std::string::npos) << peer.output;
    } else {
        // The oracle takes pairs of request DER and public key and is expected to answer once for
        // each. The size is asserted first because answers[0] would be out of range on an empty
        // result.
        auto answers = testing::oracle_verify({{der.value(), request->info.public_key_info.encoding().value()}});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].ok) << answers[0].error;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, so variant_name must keep to that for every algorithm.
INSTANTIATE_TEST_SUITE_P(EveryAlgorithm, EveryAlgorithmRequest, ::testing::ValuesIn(algo::kAllAlgorithms),
                         [](const auto& info) { return std::string(algo::variant_name(info.param)); });

// For ML-DSA the same identifier names both the key and the signature, without parameters, and the
// bare 1952-byte key becomes the BIT STRING contents.
TEST(CsrBuilding, PostQuantumKeysAreWrappedUnderTheirIdentifier) {
    const auto& key = shared_key(AlgorithmId::MlDsa65);
    auto request = CertificationRequest::from_der(build_csr_der(CsrParams{SubjectName("pq")}, key).value()).value();
    const auto& spki = request.info.public_key_info;
    EXPECT_EQ(spki.algorithm.oid.to_string(), "2.16.840.1.101.3.4.3.18");
    EXPECT_FALSE(spki.algorithm.parameters.has_value());
    EXPECT_EQ(spki.subject_public_key.bytes, key.public_key_der().value());
    EXPECT_EQ(spki.subject_public_key.bytes.size(), 1952u);
    EXPECT_EQ(request.signature_algorithm_oid(), "2.16.840.1.101.3.4.3.18");
    EXPECT_FALSE(request.signature_algorithm.parameters.has_value());

    // The contrasting case: an EC key's public_key_der is already the whole SubjectPublicKeyInfo
    // and must appear unchanged, and the signature has an identifier of its own,
    // ecdsa-with-SHA384.
    const auto& p384 = shared_key(AlgorithmId::EcdsaP384);
    auto ec = CertificationRequest::from_der(build_csr_der(CsrParams{SubjectName("ec")}, p384).value()).value();
    EXPECT_EQ(ec.info.public_key_info.encoding().value(), p384.public_key_der().value());
    EXPECT_EQ(ec.signature_algorithm_oid(), "1.2.840.10045.4.3.3");
}

TEST(CsrBuilding, RequestedNamesAndAttributes) {
    CsrParams params;
    params.subject = SubjectName("names.example");
    params.dns_names = {"a.example", "b.example"};
    // Three texts go in and two addresses come out, in the same order, because "localhost" is no
    // address.
    params.ip_addresses = {"192.0.2.1", "2001:db8::1", "localhost"};
    params.challenge_password = "pass phrase";
    params.unstructured_name = "host-7";
    // The literal is split because a hexadecimal escape takes every hex digit that follows:
    // unsplit, the "e" would be read as part of \x9f.
    params.unstructured_address = "Stra\xc3\x9f" "e 1";
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    auto der = build_csr_der(params, key).value();
    auto request = CertificationRequest::from_der(der).value();
    const SubjectAltNames names = request.requested_subject_alt_names();
    EXPECT_EQ(names.dns_names, params.dns_names);
    ASSERT_EQ(names.ip_addresses.size(), 2u);
    EXPECT_EQ(names.ip_addresses[0].octets(), (base::Bytes{0xC0, 0x00, 0x02, 0x01}));
    // An IPv6 address is held as 16 octets, so the "::" is filled out with zeros.
    EXPECT_EQ(base::hex_encode(names.ip_addresses[1].octets()), "20010db8000000000000000000000001");
    // DNS names and addresses share a single subjectAltName extension, which is not marked
    // critical.
    ASSERT_EQ(request.requested_extensions().size(), 1u);
    EXPECT_FALSE(request.requested_extensions()[0].critical);

    // The attribute SET is in DER order and OpenSSL reads every attribute back.
    ASSERT_EQ(request.info.attributes.size(), 4u);
    // As sent: the decoder keeps the order it finds only when it already is DER order, so the
    // re-encoded request info equals the signed bytes.
    der::Reader top(der);
    // The first read enters the outer SEQUENCE and the second takes its first member with tag and
    // length, which is exactly the range the signature covers.
    const auto sent_info = top.read_sequence().value().read(der::tag::sequence).value();
    EXPECT_EQ(request.encode_info().value(), base::Bytes(sent_info.encoding.begin(), sent_info.encoding.end()));
    ScratchDir dir;
    // OpenSSL prints IPv6 addresses in upper case and without "::", hence the long form of
    // 2001:db8::1 in the expected text.
    auto text = run_command("openssl req -noout -text -verify -in " + dir.write("r.pem", csr_der_to_pem(der)));
    EXPECT_EQ(text.status, 0) << text.output;
    for (const char* expected : {"challengePassword", "pass phrase", "unstructuredName", "host-7",
                                 "DNS:a.example, DNS:b.example, IP Address:192.0.2.1, IP Address:2001:DB8:0:0:0:0:0:1"})
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;

    // Texts that are no address are left out; the extension request then still stands.
    CsrParams only_bad;
    only_bad.subject = SubjectName("x");
    only_bad.ip_addresses = {"localhost"};
    auto empty = CertificationRequest::from_der(build_csr_der(only_bad, key).value()).value();
    // The count is checked first, since a request with no extension request at all would also give
    // empty names.
    ASSERT_EQ(empty.requested_extensions().size(), 1u);
    EXPECT_TRUE(empty.requested_subject_alt_names().empty());
}

// The attribute field may be empty but not missing: read_request refuses a request info that ends
// after the public key.
TEST(CsrBuilding, OnlyTheSubjectGivesAnEmptyAttributeSet) {
    const auto& key = shared_key(AlgorithmId::Ed25519);
    auto der = build_csr_der(CsrParams{SubjectName("plain")}, key).value();
    // certificationRequestInfo ends with the empty [0] SET: A0 00.
    der::Reader top(der);
    auto info = top.read_sequence().value().read(der::tag::sequence).value();
    const auto contents = info.contents();
    EXPECT_EQ(contents[contents.size() - 2], 0xA0);
    EXPECT_EQ(contents[contents.size() - 1], 0x00);
}

TEST(CsrBuilding, UnstructuredNameMustBeAscii) {
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    CsrParams name;
    name.subject = SubjectName("x");
    // No split is needed in this literal, as "n" is not a hex digit.
    name.unstructured_name = "M\xc3\xbcnchen";
    auto refused = build_csr_der(name, key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Encoding);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // detail begins with the field's name.
    EXPECT_EQ(refused.error().detail().rfind("unstructuredName: ", 0), 0u) << refused.error().detail();

    // The same text is accepted as an address, so the ASCII limit applies to the name alone.
    CsrParams address;
    address.subject = SubjectName("x");
    address.unstructured_address = "M\xc3\xbcnchen";
    EXPECT_TRUE(build_csr_der(address, key).has_value());
}

TEST(CsrBuilding, PemFraming) {
    // The content need not be a request, as csr_der_to_pem only wraps bytes. 300 bytes make 400
    // Base64 characters: six lines of 64 and one of 16, which with the BEGIN and END lines makes
    // nine.
    const base::Bytes der(300, 0x5A);
    const std::string pem = csr_der_to_pem(der);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // `start` moves past each CR LF found, so it reaches the end of the text only if nothing
    // follows the last one.
    for (std::size_t end; (end = pem.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(pem.substr(start, end - start));
    EXPECT_EQ(start, pem.size());  // every line, the last included, ends in CR LF
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE REQUEST-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE REQUEST-----");
    for (std::size_t i = 1; i <= 6; ++i) EXPECT_EQ(lines[i].size(), 64u);
    EXPECT_EQ(lines[7].size(), 16u);
    // The first LF stands right after the first CR, so no bare LF comes before it.
    EXPECT_EQ(pem.find('\n') - 1, pem.find('\r'));

    // Both sides of each change of form: 127 is the last length in one byte, 128 to 255 take 81
    // and one byte, and 256 is the first to need 82 and two bytes.
    EXPECT_EQ(der_length_bytes(127), (base::Bytes{0x7F}));
    EXPECT_EQ(der_length_bytes(128), (base::Bytes{0x81, 0x80}));
    EXPECT_EQ(der_length_bytes(255), (base::Bytes{0x81, 0xFF}));
    EXPECT_EQ(der_length_bytes(256), (base::Bytes{0x82, 0x01, 0x00}));
    EXPECT_EQ(der_length_bytes(65535), (base::Bytes{0x82, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace drelm::core::cert
