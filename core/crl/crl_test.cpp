// CRL building: parameter checks, the encoding of every field, and OpenSSL and the post-quantum
// oracle verifying what is signed.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/encoding.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/test_support.hpp"
#include "core/crl/crl.hpp"
#include "core/der/pem.hpp"

namespace drelm::core::crl {
namespace {

using algo::AlgorithmId;
using algo::CoreError;
using cert::testing::run_command;
using cert::testing::ScratchDir;
using cert::testing::shared_key;
using std::chrono::seconds;

// This helper and at() unwrap their results unchecked, so they are for literals known to be well
// formed. at() keeps fractions of a second, which some tests below rely on.
base::Bytes hex(std::string_view text) { return base::hex_decode(text).value(); }
base::UtcTime at(std::string_view rfc3339) { return base::parse_rfc3339(rfc3339).value(); }

// Matches at any byte offset, with no regard to element boundaries. The needles below therefore
// carry tags and lengths as well as values, so that a chance match inside a key identifier or
// signature is unlikely.
bool contains_bytes(base::ByteView haystack, base::ByteView needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}
std::size_t count_bytes(base::ByteView haystack, base::ByteView needle) {
    std::size_t n = 0;
    // The search resumes one byte after the start of a match, not after its end, so overlapping
    // matches count too: AA AA occurs twice in AA AA AA.
    for (auto it = haystack.begin();
         (it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end(); ++it)
        ++n;
    return n;
}

// A minimal parameter set that build_crl accepts: no entries, no nextUpdate, no previous number
// and no key identifier. Each test changes only what it is about, so a refusal can be put down to
// that change.
CrlParams params_now(std::uint64_t number = 1) {
    CrlParams p;
    p.issuer = cert::SubjectName("CRL Test CA");
    p.crl_number = number;
    p.this_update = base::UtcTime::now();
    return p;
}

const KeyPair& p256() { return shared_key(AlgorithmId::EcdsaP256); }

// Takes a copy, so callers can go on changing their own parameters. If the CRL is built after all,
// the empty string makes the caller's comparison fail too, and error() is not called on a success.
std::string refusal(CrlParams p) {
    auto crl = build_crl(std::move(p), p256());
    EXPECT_FALSE(crl.has_value());
    return crl.has_value() ? "" : crl.error().to_string();
}

TEST(CrlParameters, ChecksRunBeforeAnythingIsSigned) {
    // The new number must be strictly greater: 5 after 5 is refused, and 6 after 5 is the smallest
    // that passes.
    CrlParams same = params_now(5);
    same.previous_crl_number = 5;
    EXPECT_EQ(refusal(same),
              "Encoding error: CRL number 5 must be greater than previous CRL number 5 (RFC 5280 §5.2.3)");
    CrlParams next = params_now(6);
    next.previous_crl_number = 5;
    EXPECT_TRUE(build_crl(next, p256()).has_value());
    EXPECT_TRUE(build_crl(params_now(0), p256()).has_value());  // no previous number: never refused

    CrlParams both = params_now();
    both.only_contains_user_certs = both.only_contains_ca_certs = true;
    EXPECT_EQ(refusal(both),
              "Encoding error: IDP onlyContainsUserCerts and onlyContainsCACerts cannot both be TRUE (RFC 5280 §5.2.5)");

    // The clock only moves on between this line and the check in build_crl, so a lead of 299
    // seconds can only shrink and stays within the 300 allowed.
    CrlParams soon = params_now();
    soon.this_update = base::UtcTime::now() + seconds(299);
    EXPECT_TRUE(build_crl(soon, p256()).has_value());
    CrlParams future = params_now();
    future.this_update = at("2999-01-01T00:00:00.5Z");
    const std::string text = refusal(future);
    // The message goes on with the current time, which cannot be predicted, so only its start is
    // compared. The half second must show as .500, while the whole seconds in the nextUpdate
    // message below print without a fraction.
    EXPECT_EQ(text.rfind("Encoding error: CRL thisUpdate (2999-01-01 00:00:00.500 UTC) is in the future (now: ", 0), 0u)
        << text;
    // A lead of 301 seconds is refused only while more than 300 remain, so build_crl must reach
    // its check within a second of this line.
    CrlParams barely = params_now();
    barely.this_update = base::UtcTime::now() + seconds(301);
    EXPECT_FALSE(build_crl(barely, p256()).has_value());

    CrlParams equal = params_now();
    // Both times lie in the past on purpose. nextUpdate is measured against thisUpdate and not
    // against the clock, so one second more is enough for the CRL to be built.
    equal.this_update = at("2024-01-01T00:00:00Z");
    equal.next_update = equal.this_update;
    EXPECT_EQ(refusal(equal), "Encoding error: CRL nextUpdate (2024-01-01 00:00:00 UTC) must be later than thisUpdate "
                              "(2024-01-01 00:00:00 UTC)");
    equal.next_update = equal.this_update + seconds(1);
    EXPECT_TRUE(build_crl(equal, p256()).has_value());

    // Reason codes: every CRLReason value is written, 7 (unused) and codes past 10 are refused.
    for (int code = 0; code <= 255; ++code) {
        // Names the code in each failure message. The counter is an int because an eight-bit one
        // would wrap from 255 to 0 and the loop would not end.
        SCOPED_TRACE(code);
        CrlParams with_reason = params_now();
        with_reason.entries.push_back(
            {hex("01"), std::nullopt, at("2024-01-01T00:00:00Z"), std::nullopt, static_cast<std::uint8_t>(code)});
        auto crl = build_crl(with_reason, p256());
        if (code == 7 || code > 10) {
            ASSERT_FALSE(crl.has_value());
            EXPECT_EQ(crl.error().to_string(), "Encoding error: CRL entry reason code " + std::to_string(code) +
                                                   " is not a CRLReason value (RFC 5280 §5.3.1)");
        } else {
            ASSERT_TRUE(crl.has_value()) << crl.error().to_string();
            base::Bytes reason = hex("0603551d1504030a01");
            reason.push_back(static_cast<std::uint8_t>(code));
            EXPECT_TRUE(contains_bytes(crl->der, reason));
        }
    }

    auto week = build_crl(params_now().with_next_update_in_7_days(), p256());
    ASSERT_TRUE(week.has_value()) << week.error().to_string();
    ASSERT_TRUE(week->next_update.has_value());
    // nextUpdate is counted from the clock at the time of the call, and thisUpdate was read a
    // moment earlier, so the gap may exceed 604,800 by the time between the two.
    EXPECT_NEAR(static_cast<double>(base::seconds_between(week->this_update, *week->next_update)), 604'800.0, 5.0);
}

TEST(CrlEncoding, NumbersSerialsAndEntryExtensions) {
    // 128 is the smallest number whose single byte has its top bit set, so it needs a 00 in front
    // to stay positive as an INTEGER.
    CrlParams p = params_now(128);
    // The two serials pull in opposite directions. The 00 before 3F is superfluous, and DER
    // forbids it, so it must go; the one starting with 80 would read as negative, so a 00 must be
    // added.
    base::Bytes leading_zero(20, 0x11);
    leading_zero[0] = 0x00;
    leading_zero[1] = 0x3F;
    base::Bytes high_bit(20, 0x22);
    high_bit[0] = 0x80;
    p.entries.push_back({leading_zero, std::nullopt, at("2024-01-01T00:00:00Z"), std::nullopt, std::nullopt});
    p.entries.push_back({high_bit, std::nullopt, at("2024-01-01T00:00:00Z"), std::nullopt, 1});
    auto crl = build_crl(p, p256());
    ASSERT_TRUE(crl.has_value()) << crl.error().to_string();
    const base::Bytes& der = crl->der;
    EXPECT_EQ(cert::testing::strict_der_fault(der), "");
    EXPECT_EQ(crl->entry_count, 2u);
    EXPECT_EQ(crl->crl_number, 128u);

    // cRLNumber 128 as INTEGER 00 80.
    EXPECT_TRUE(contains_bytes(der, hex("0603551d1404040202" "0080")));
    // 19 bytes starting with 3F; 20 bytes behind a 00.
    base::Bytes first = hex("0213");
    base::append(first, base::ByteView(leading_zero).subspan(1));
    EXPECT_TRUE(contains_bytes(der, first));
    base::Bytes second = hex("021500");
    base::append(second, high_bit);
    EXPECT_TRUE(contains_bytes(der, second));
    // Entry one has no crlEntryExtensions; entry two only its reason code.
    base::Bytes entry_one = hex("3024");  // INTEGER of 21 bytes and a UTCTime of 15
    base::append(entry_one, first);
    base::append(entry_one, hex("170d3234303130313030303030305a"));
    base::Bytes after_one = entry_one;
    // Serial and time use up the entry's length of 36 bytes, so this 30 can only open the second
    // entry, not extensions of the first. It also shows that list order is kept.
    after_one.push_back(0x30);
    EXPECT_TRUE(contains_bytes(der, after_one));  // the next entry follows at once
    // The extension has 10 bytes, 5 of identifier and 5 of value, and the list around it 12. A
    // critical flag would stand between the identifier and the 04, so its absence is checked as
    // well.
    EXPECT_TRUE(contains_bytes(der, hex("170d3234303130313030303030305a" "300c" "300a0603551d1504030a0101")));

    // Zero still takes one content byte, 02 01 00, since an INTEGER without content is not
    // allowed.
    auto zero = build_crl(params_now(0), p256()).value();
    EXPECT_TRUE(contains_bytes(zero.der, hex("0603551d140403020100")));
}

TEST(CrlEncoding, EmptyListHasNoRevokedCertificatesButItsExtensions) {
    const auto& key = p256();
    auto crl = build_crl(params_now(3), key).value();
    ScratchDir dir;
    auto text = run_command("openssl crl -inform DER -noout -text -in " + dir.write("c.der", crl.der));
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("No Revoked Certificates."), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("X509v3 CRL Number: \n                3"), std::string::npos) << text.output;
    // params_now sets no authority_key_id, so the identifier shown here was taken from the signing
    // key.
    EXPECT_NE(text.output.find("X509v3 Authority Key Identifier"), std::string::npos) << text.output;
    EXPECT_EQ(text.output.find("Issuing Distribution Point"), std::string::npos) << text.output;
    // Holds when the first mention of a next update reads NONE, and also when there is none at
    // all, because both searches then give npos. An actual date makes the two differ.
    EXPECT_EQ(text.output.find("Next Update: NONE"), text.output.find("Next Update"));
}

TEST(CrlEncoding, TimesDistributionPointFlagsAndIndirectEntries) {
    CrlParams p = params_now();
    p.next_update = at("2050-01-01T00:00:00Z");
    p.only_contains_ca_certs = true;
    // The revocation date is the last second that is written as UTCTime. The invalidity date of
    // 2030 lies within UTCTime's range too, so it can tell whether that field follows its own
    // rule.
    p.entries.push_back({{0x01}, std::nullopt, at("2049-12-31T23:59:59Z"), at("2030-05-01T10:00:00Z"), std::nullopt});
    p.entries.push_back({{0x02}, cert::SubjectName("Other CA"), at("2024-01-01T00:00:00Z"), std::nullopt, 4});
    // The extra time is carried, never written: under 2.5.29.27 it would mark a delta CRL.
    p.extension_time = at("2031-02-03T04:05:06Z");
    auto crl = build_crl(p, p256()).value();
    const base::Bytes& der = crl.der;
    EXPECT_FALSE(contains_bytes(der, hex("0603551d1b")));
    // These are the ASCII digits 20310203040506Z, and the next check has the form with a two-digit
    // year. The time is thus looked for by itself, whatever identifier it might stand under.
    EXPECT_FALSE(contains_bytes(der, hex("32303331303230333034303530365a")));
    EXPECT_FALSE(contains_bytes(der, hex("3331303230333034303530365a")));
    // The fraction is cut off, not rounded. Rounding 23:59:59.750 up would carry into 2050 and
    // change the type to GeneralizedTime.
    EXPECT_EQ(crl_time(at("2049-12-31T23:59:59.750Z")), hex("170d3439313233313233353935395a"));
    EXPECT_EQ(crl_time(at("2050-01-01T00:00:00Z")), hex("180f32303530303130313030303030305a"));
    EXPECT_TRUE(contains_bytes(der, hex("170d3439313233313233353935395a")));    // 2049: UTCTime
    EXPECT_TRUE(contains_bytes(der, hex("180f32303530303130313030303030305a")));  // 2050: GeneralizedTime
    // invalidityDate is GeneralizedTime whatever the year.
    EXPECT_TRUE(contains_bytes(der, hex("0603551d1804111" "80f32303330303530313130303030305a")));
    // onlyContainsCACerts alone: a critical IDP of 30 03 82 01 FF.
    EXPECT_TRUE(contains_bytes(der, hex("0603551d1c0101ff0405300382" "01ff")));
    EXPECT_EQ(cert::testing::strict_der_fault(der), "");

    ScratchDir dir;
    auto text = run_command("openssl crl -inform DER -noout -text -in " + dir.write("c.der", der));
    ASSERT_EQ(text.status, 0) << text.output;
    // OpenSSL pads the day of the month to two columns, hence the two spaces before a single
    // digit.
    for (const char* expected : {"Issuing Distribution Point: critical", "Only CA Certificates", "Invalidity Date",
                                 "May  1 10:00:00 2030 GMT", "Certificate Issuer: critical", "DirName:/CN=Other CA",
                                 "Superseded", "Next Update: Jan  1 00:00:00 2050 GMT"})
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
}

TEST(CrlEncoding, PemUsesLineFeedsAndNoFinalLineEnd) {
    // 48 bytes fill exactly one line of 64 characters, and no line feed may follow it.
    EXPECT_EQ(pem_body_lines(base::Bytes(48, 0xAB)).size(), 64u);
    // 48 is a multiple of 3, so one more byte leaves the first line unchanged. The lone AB becomes
    // qw== on a line of its own.
    EXPECT_EQ(pem_body_lines(base::Bytes(49, 0xAB)), pem_body_lines(base::Bytes(48, 0xAB)) + "\nqw==");
    CrlParams p = params_now();
    for (std::uint8_t i = 1; i <= 10; ++i) p.entries.push_back({{i}, std::nullopt, at("2024-01-01T00:00:00Z"), std::nullopt, 0});
    auto crl = build_crl(p, p256()).value();
    const std::string& pem = crl.pem;
    EXPECT_EQ(pem.rfind("-----BEGIN X509 CRL-----\n", 0), 0u);
    // 23 is the line feed plus the 22 characters of the END line, so nothing may come after the
    // closing dashes.
    EXPECT_EQ(pem.substr(pem.size() - 23), "\n-----END X509 CRL-----");
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    // The BEGIN line with its line feed takes 25 characters, so measuring starts at the body. The
    // END line has no line feed after it, so the loop stops before measuring it.
    std::size_t start = 25;
    for (std::size_t end; (end = pem.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 64u);
    EXPECT_EQ(der::pem_decode(pem, "X509 CRL").value(), crl.der);
}

// The issuer of a CRL is the CA certificate's subject exactly as that certificate encodes it,
// however the name is written; relying parties match the two byte for byte.
TEST(CrlIssuer, IsTheCaSubjectAsEncoded) {
    ScratchDir dir;
    // OpenSSL makes this certificate, with a title among the name attributes, so a match below
    // cannot come merely from this library encoding the same name twice. The key is converted to
    // unencrypted PKCS#8 DER before it is loaded.
    auto made = run_command(
        "(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -keyout " + dir.path("k.pem") +
        " -out " + dir.path("ca.pem") + " -subj '/C=DE/O=Foreign/title=Registrar/CN=Foreign CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
        "&& openssl x509 -in " + dir.path("ca.pem") + " -outform DER -out " + dir.path("ca.der") +
        " && openssl pkcs8 -topk8 -nocrypt -in " + dir.path("k.pem") + " -outform DER -out " + dir.path("k.p8") + ")");
    ASSERT_EQ(made.status, 0) << made.output;
    base::Bytes key = dir.read("k.p8");
    auto ca = cert::CertificateAuthority::create(cert::CaKind::Root, dir.read("ca.der"), base::SecretBytes::take(key),
                                                 AlgorithmId::EcdsaP256, 0)
                  .value();
    // A caller that could not read the subject into a record and filled in a stand-in name.
    CrlParams p = params_now(9);
    p.issuer = cert::SubjectName("Unknown");
    p.entries.push_back({{0x2A}, std::nullopt, at("2024-01-01T00:00:00Z"), std::nullopt, 1});
    auto crl = build_crl(p, ca);
    ASSERT_TRUE(crl.has_value()) << crl.error().to_string();
    EXPECT_TRUE(contains_bytes(crl->der, ca.certificate().subject_der));
    auto verified = run_command("openssl crl -noout -verify -CAfile " + dir.path("ca.pem") + " -in " +
                                dir.write("c.pem", crl->pem));
    EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;

    // The same through the parameters made for the CA and the CA's key pair.
    auto with_key = build_crl(CrlParams::for_authority(ca, 10, base::UtcTime::now()), *ca.key_pair().value());
    ASSERT_TRUE(with_key.has_value());
    EXPECT_TRUE(contains_bytes(with_key->der, ca.certificate().subject_der));
    verified = run_command("openssl crl -noout -verify -CAfile " + dir.path("ca.pem") + " -in " +
                           dir.write("c2.pem", with_key->pem));
    EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
}

TEST(CrlUrls, FreshestCrlAndDistributionPointName) {
    CrlParams p = params_now();
    p.freshest_crl_url = "http://pki.example/delta.crl";
    p.issuing_distribution_point_url = "http://pki.example/crl.der";
    auto crl = build_crl(p, p256()).value();
    ScratchDir dir;
    auto text = run_command("openssl crl -inform DER -noout -text -in " + dir.write("c.der", crl.der));
    for (const char* expected : {"X509v3 Freshest CRL", "URI:http://pki.example/delta.crl",
                                 "Issuing Distribution Point: critical", "URI:http://pki.example/crl.der"})
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
    // The bytes C3 A9 are one accented letter in UTF-8. A URI is an IA5String, which ends at 7F,
    // so the address is refused rather than altered.
    p.freshest_crl_url = "http://pki.example/d\xc3\xa9lta.crl";
    EXPECT_EQ(refusal(p).rfind("Encoding error: ", 0), 0u);
}

// For each family: the authorityKeyIdentifier equals the CA certificate's subjectKeyIdentifier and
// the signature verifies (OpenSSL for classical keys, the oracle for post-quantum ones).
class CrlPerAlgorithm : public ::testing::TestWithParam<AlgorithmId> {};

TEST_P(CrlPerAlgorithm, SignedByTheCaKeyAndNamingItsKeyIdentifier) {
    const AlgorithmId id = GetParam();
    // The flag is shared by the whole process. It is put back right after the root is made and
    // before the first ASSERT, since a failing ASSERT returns at once and would leave it set for
    // later tests.
    const bool before = algo::ALLOW_NON_FIPS_ALGORITHMS.exchange(true);
    auto root = cert::init_root(cert::CaParams::root("CRL Root", id));
    algo::ALLOW_NON_FIPS_ALGORITHMS = before;
    ASSERT_TRUE(root.has_value()) << root.error().to_string();
    auto key = root->authority.key_pair().value();
    CrlParams p = params_now(2);
    // The overload used here takes only a key, so the name is set by hand. It must equal the
    // root's, or OpenSSL would find no issuer to verify against.
    p.issuer = cert::SubjectName("CRL Root");
    p.entries.push_back({{0x01, 0x02}, std::nullopt, at("2024-01-01T00:00:00Z"), std::nullopt, 1});
    auto crl = build_crl(std::move(p).with_next_update_in_7_days(), *key);
    ASSERT_TRUE(crl.has_value()) << crl.error().to_string();
    // The lengths nest: 20 bytes of identifier under context tag 0, 22 in the SEQUENCE, 24 in the
    // OCTET STRING. They leave no room for an issuer name or serial beside the identifier.
    base::Bytes aki = hex("0603551d2304183016" "8014");
    base::append(aki, root->authority.key_id());
    EXPECT_TRUE(contains_bytes(crl->der, aki));
    const cert::Extension* ski = root->authority.certificate().find_extension(cert::oids::subject_key_identifier);
    ASSERT_NE(ski, nullptr);
    // The extension value is itself an OCTET STRING, so its tag and length byte are skipped to
    // reach the bare identifier.
    EXPECT_EQ(base::Bytes(ski->value.begin() + 2, ski->value.end()), root->authority.key_id());
    EXPECT_EQ(cert::testing::strict_der_fault(crl->der), "");

    if (algo::is_ml_dsa(id) || algo::is_slh_dsa(id) || algo::is_composite(id)) {
        // The oracle gets the public key directly, so this branch proves the signature but, unlike
        // the OpenSSL one, not the lookup by issuer name.
        auto answers = cert::testing::oracle_verify({{crl->der, root->authority.certificate().spki_der}});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].ok) << answers[0].error;
    } else {
        ScratchDir dir;
        auto verified = run_command("openssl crl -noout -verify -CAfile " + dir.write("ca.pem", root->certificate_pem) +
                                    " -in " + dir.write("c.pem", crl->pem));
        EXPECT_NE(verified.output.find("verify OK"), std::string::npos) << verified.output;
    }
}

// The lambda names each case after its algorithm, so a failure shows the algorithm and not an
// index. GoogleTest needs these names to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Families, CrlPerAlgorithm,
                         ::testing::Values(AlgorithmId::Rsa2048, AlgorithmId::Rsa3072Pss, AlgorithmId::EcdsaP384,
                                           AlgorithmId::EcdsaP521, AlgorithmId::Ed25519, AlgorithmId::MlDsa44,
                                           AlgorithmId::SlhDsaSha2_128s, AlgorithmId::MlDsa65EcdsaP384),
                         [](const auto& info) { return std::string(algo::variant_name(info.param)); });

TEST(CrlSignatureAlgorithm, RsaCrlsCarryNullParameters) {
    auto crl = build_crl(params_now(), shared_key(AlgorithmId::Rsa3072)).value();
    // The identifier must occur twice, once inside the signed part and once beside the signature,
    // and the two must agree. Its 13 bytes are 11 of object identifier and 2 of NULL.
    EXPECT_EQ(count_bytes(crl.der, hex("300d06092a864886f70d01010c0500")), 2u);  // sha384WithRSAEncryption, NULL
    auto pss = build_crl(params_now(), shared_key(AlgorithmId::Rsa4096Pss)).value();
    // The expected bytes come from the library itself, so this checks that they stand in both
    // places, not what the PSS parameters are.
    EXPECT_EQ(count_bytes(pss.der, algo::crl_signature_algorithm_identifier(AlgorithmId::Rsa4096Pss)), 2u);
    auto ec = build_crl(params_now(), p256()).value();
    // The length of 10 is used up by the object identifier, which rules out a NULL after it.
    EXPECT_EQ(count_bytes(ec.der, hex("300a06082a8648ce3d040302")), 2u);  // no parameters
}

}  // namespace
}  // namespace drelm::core::crl
