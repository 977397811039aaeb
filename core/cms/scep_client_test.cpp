/*
 * Checks the text-attribute reader, the reading of CA bundles and single CA certificates, and the
 * building of a PKCSReq, with the openssl command line as the independent peer. A shell script
 * fills one scratch directory with keys, certificates and PKCS#7 bundles before the fixture's
 * tests, which then read them by file name. The expected certificates come from the PEM files
 * openssl wrote, and a built message passes only when openssl verifies it, decrypts it and gets
 * the same request bytes back.
 */
#include "core/cms/scep_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/der/pem.hpp"

namespace drelm::core::cms {
namespace {

using base::testing::run_command;
using base::testing::ScratchDir;

TEST(ScepTextAttribute, OnlyPrintableAndUtf8StringsAreText) {
    const AttributeList list = {
        {scep_oid::pki_status, {{der::tag::ia5_string, base::Bytes{'0'}}}},
        {scep_oid::fail_info, {{der::tag::utf8_string, base::Bytes{'2'}}}},
        {scep_oid::transaction_id, {{der::tag::printable_string, base::Bytes{'T'}}}},
        {scep_oid::message_type, {}},
    };
    // The value is "0" but tagged IA5String, so the strict reader reports it as if the attribute
    // were absent.
    EXPECT_EQ(get_text_attribute(list, scep_oid::pki_status), std::nullopt);
    EXPECT_EQ(get_string_attribute(list, scep_oid::pki_status), "0");  // the lenient reader takes any tag
    EXPECT_EQ(get_text_attribute(list, scep_oid::fail_info), "2");
    EXPECT_EQ(get_text_attribute(list, scep_oid::transaction_id), "T");
    // An attribute without values and, below, one missing from the list give the same nullopt.
    EXPECT_EQ(get_text_attribute(list, scep_oid::message_type), std::nullopt);
    EXPECT_EQ(get_text_attribute(list, scep_oid::sender_nonce), std::nullopt);
}

// A CA, an RA signing and an RA encryption certificate it issued, and an unrelated CA.
class Bundles : public ::testing::Test {
protected:
    // gtest runs this once before the suite's first test. A failed assertion here prints what
    // openssl said, since 2>&1 sends its messages into the captured output.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir("drelm-scep-bundles");
        const std::string d = dir_->path().string();
        // The loop splits each item at its colon: "enc:keyEncipherment" gives n=enc and
        // u=keyEncipherment, hence enc.key, enc.csr, enc.ext and enc.pem. The order of each cat
        // sets the order inside the bundle, so ra-first.p7 holds sign, enc, then the CA.
        const std::string script =
            "set -e; cd '" + d + "'; "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=Bundle-CA -days 2 "
            "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj /CN=Other-CA -days 2 "
            "  -addext basicConstraints=critical,CA:TRUE; "
            "for ra in sign:digitalSignature enc:keyEncipherment; do n=${ra%%:*}; u=${ra#*:}; "
            "  openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=RA-$n; "
            "  printf 'keyUsage=critical,%s\\nbasicConstraints=CA:FALSE\\n' $u > $n.ext; "
            "  openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile $n.ext; done; "
            "cat sign.pem enc.pem ca.pem > ra-first.pem; openssl crl2pkcs7 -nocrl -certfile ra-first.pem -outform DER -out ra-first.p7; "
            "cat sign.pem other.pem > stranger.pem; openssl crl2pkcs7 -nocrl -certfile stranger.pem -outform DER -out stranger.p7; "
            "openssl crl2pkcs7 -nocrl -certfile ca.pem -outform DER -out alone.p7";
        const auto made = run_command("bash -c " + base::testing::shell_quote(script) + " 2>&1");
        ASSERT_TRUE(made.ok()) << made.output;
    }
    static void TearDownTestSuite() { delete dir_; }
    static base::Bytes der_of(const std::string& name) { return der::pem_decode(dir_->read_text(name)).value().der; }
    static base::Bytes file(const std::string& name) { return base::testing::read_bytes(dir_->path() / name); }
    // Static because gtest makes a new fixture object for each test, while the generated files
    // must serve the whole suite.
    static ScratchDir* dir_;
};
ScratchDir* Bundles::dir_ = nullptr;

TEST_F(Bundles, TheCaIsTheCaCertificateThatIssuedTheOthersWhereverItStands) {
    const auto read = read_ca_ra_bundle(file("ra-first.p7"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->ca, der_of("ca.pem"));
    EXPECT_EQ(read->others, (std::vector<base::Bytes>{der_of("sign.pem"), der_of("enc.pem")}));
    // sign.pem comes earlier in the bundle, but its key usage is digitalSignature alone, so it is
    // passed over.
    EXPECT_EQ(read->encryption, der_of("enc.pem"));  // the one whose key may encipher keys
    EXPECT_EQ(read->ca_subject, "CN=Bundle-CA");

    // With one certificate there is nothing issued to look for. The CA also becomes the encryption
    // certificate, although its key usage lists only keyCertSign and cRLSign.
    const auto alone = read_ca_ra_bundle(file("alone.p7"));
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->encryption, der_of("ca.pem"));
    EXPECT_TRUE(alone->others.empty());

    // Bundle-CA issued sign.pem, but the only CA certificate in this bundle is Other-CA.
    EXPECT_EQ(read_ca_ra_bundle(file("stranger.p7")).error(), "GetCACert bundle holds no CA certificate that issued the others");
    EXPECT_EQ(read_ca_ra_bundle(der_of("ca.pem")).error(), "GetCACert bundle is not a PKCS#7 SignedData");
}

TEST_F(Bundles, ASingleCertificateMustParse) {
    const auto one = read_ca_certificate(der_of("ca.pem"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->encryption, der_of("ca.pem"));
    base::Bytes trailing = der_of("ca.pem");
    trailing.push_back(0);
    // An empty body, an empty SEQUENCE, a certificate with one extra byte and a PKCS#7 bundle must
    // all end in the same text.
    for (const base::Bytes& bad : {base::Bytes{}, base::Bytes{0x30, 0x00}, trailing, file("alone.p7")})
        EXPECT_EQ(read_ca_certificate(bad).error(), "GetCACert body is not a DER certificate");
}

TEST_F(Bundles, APkcsReqIsSignedByTheRequesterAndEnvelopedToTheRaForOpensslToOpen) {
    const std::string d = dir_->path().string();
    ASSERT_TRUE(run_command("openssl req -new -newkey rsa:2048 -nodes -keyout '" + d + "/dev.key' -outform DER -out '" + d +
                            "/dev.req' -subj /CN=dev.example 2>&1").ok());
    const auto requester = ScepRequester::generate().value();
    const auto ca = read_ca_ra_bundle(file("ra-first.p7")).value();
    // The two pairs are the strongest and the fallback choice of choose_algorithms.
    for (const auto& algorithms : {ScepAlgorithms{ScepCipher::Aes128Cbc, ScepDigest::Sha256},
                                   ScepAlgorithms{ScepCipher::DesEde3Cbc, ScepDigest::Sha1}}) {
        const auto message = build_pkcs_req(file("dev.req"), *requester, ca.encryption, algorithms);
        ASSERT_TRUE(message) << message.error().to_string();
        EXPECT_EQ(message->sender_nonce.size(), 16u);
        EXPECT_EQ(message->transaction_id.size(), 32u);
        dir_->write("msg.der", message->der);
        // The signature verifies with the certificate inside; the content opens with the RA key.
        const auto opened = run_command(
            "cd '" + d + "' && openssl cms -verify -noverify -binary -inform DER -in msg.der -out env.der 2>&1 && "
            "openssl cms -decrypt -binary -inform DER -in env.der -recip enc.pem -inkey enc.key -out got.req 2>&1 && "
            "cmp got.req dev.req && openssl cms -cmsout -print -inform DER -in env.der");
        // The commands are joined by &&, so ok() means that verification, decryption and the byte
        // comparison succeeded as well as the final print. That print supplies the cipher name
        // looked for next.
        ASSERT_TRUE(opened.ok()) << opened.output;
        EXPECT_NE(opened.output.find(algorithms.cipher == ScepCipher::Aes128Cbc ? "aes-128-cbc" : "des-ede3-cbc"),
                  std::string::npos);
    }
    // 30 00 is well-formed DER, an empty SEQUENCE, so the refusal is about its not being a
    // request.
    EXPECT_EQ(build_pkcs_req(base::Bytes{0x30, 0x00}, *requester, ca.encryption, {}).error().to_string(),
              "invalid CMS message: the request is not a PKCS#10 request");
}

}  // namespace
}  // namespace drelm::core::cms
