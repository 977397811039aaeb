/*
 * Exercises the certificate and request readers on material made at run time: an in-memory root
 * issues leaf certificates over two keys, one EC and one RSA, that last for the whole run. A
 * request is built first, the root turns it into a certificate, and the tests read that
 * certificate back or alter single octets of its DER to reach a chosen error. JWKs are cut out of
 * certificates issued the same way, and they match other certificates of the same algorithm
 * because the keys are shared.
 */
#include "acme/engine/der_readers.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/x509_types.hpp"

namespace drelm::acme::engine {
namespace {

using core::algo::AlgorithmId;
using core::algo::KeyPair;
using state::Identifier;

struct Issued {
    base::Bytes der;
    core::cert::Certificate certificate;
};

// The root is created on the first call and shared by every later one, so the reference stays
// valid for the rest of the run.
core::cert::CertificateAuthority& test_ca() {
    static auto created = core::cert::init_root(core::cert::CaParams::root("Reader CA", AlgorithmId::EcdsaP256)).value();
    return created.authority;
}

// Both pairs are generated on the first call, whichever is asked for, and then reused. The
// matching tests depend on this: a fresh key per call would make a JWK from one certificate differ
// from the next certificate's key. Any id other than EcdsaP256 gets the RSA pair.
const KeyPair& key_of(AlgorithmId id) {
    static const auto ec = KeyPair::generate(AlgorithmId::EcdsaP256).value();
    static const auto rsa = KeyPair::generate(AlgorithmId::Rsa3072).value();
    return id == AlgorithmId::EcdsaP256 ? *ec : *rsa;
}

base::Bytes csr_der(AlgorithmId key, core::cert::CsrParams params) {
    return core::cert::build_csr_der(params, key_of(key)).value();
}

// The request carries just the subject and the key; the alternative names reach the certificate
// through the issuing parameters. The common name is used in both places.
Issued issue(AlgorithmId key, core::cert::SubjectAltNames names, std::string cn = "leaf.example") {
    auto request = core::cert::CertificationRequest::from_der(csr_der(key, {.subject = core::cert::SubjectName(cn)}));
    auto issued = test_ca()
                      .issue_from_csr({.csr = std::move(request).value(),
                                       .subject_alt_names = std::move(names),
                                       .subject = core::cert::SubjectName::with_common_name(cn),
                                       .validity = core::cert::Validity::for_days(1)})
                      .value();
    return {issued.der, issued.certificate};
}

state::Jwk jwk_of(AlgorithmId key) {
    auto cert = issue(key, core::cert::SubjectAltNames{}.add_dns_name("leaf.example"));
    const auto bits = cert.certificate.public_key_info.subject_public_key.bytes;
    if (key == AlgorithmId::EcdsaP256) {
        // An uncompressed P-256 point is 65 octets: a leading 04, then 32 of x from offset 1 and
        // 32 of y from offset 33.
        const base::ByteView point(bits);
        return {.kty = "EC", .crv = "P-256", .x = base::base64url_encode(point.subspan(1, 32)),
                .y = base::base64url_encode(point.subspan(33, 32)), .n = {}, .e = {}};
    }
    // RSAPublicKey: SEQUENCE { INTEGER n, INTEGER e }; read by hand from the fixed layout of a
    // 3072-bit key (30 82 01 8a 02 82 01 81 00 <384> 02 03 <3>).
    const base::ByteView key_bytes(bits);
    // The modulus begins at 9, after two four-octet headers and the 00 sign octet, and ends before
    // 393. Two header octets follow, so the exponent is at 395 to 397. The sign octet has to stay
    // out, since a modulus with it in front does not match.
    return {.kty = "RSA", .crv = {}, .x = {}, .y = {}, .n = base::base64url_encode(key_bytes.subspan(9, 384)),
            .e = base::base64url_encode(key_bytes.subspan(9 + 384 + 2, 3))};
}

TEST(CertificateSerial, EveryContentOctetIsKept) {
    const Issued cert = issue(AlgorithmId::EcdsaP256, core::cert::SubjectAltNames{}.add_dns_name("a.example"));
    auto serial = certificate_serial_hex(cert.der);
    ASSERT_TRUE(serial.has_value()) << serial.error();
    EXPECT_EQ(*serial, base::hex_encode(cert.certificate.serial));
    EXPECT_EQ(serial->size(), cert.certificate.serial.size() * 2);

    // Faults visible in the outline keep their own texts; others carry the strict decoder's.
    base::Bytes not_sequence = cert.der;
    // 0x31 is the tag of a SET, so the length and content stay intact and the tag alone is at
    // fault.
    not_sequence[0] = 0x31;
    base::Bytes tbs_not_sequence = cert.der;
    // Offset 4 is the first octet after the outer header 30 82 xx xx, which is the tag of the
    // TBSCertificate.
    tbs_not_sequence[4] = 0x31;
    base::Bytes serial_not_integer = cert.der;
    const std::size_t serial_tag = 4 + 4 + 5;  // outer and TBS headers (82 xx xx), version [0] 03 02 01 02
    // The offset holds while both headers use the two-octet length form and the version is
    // present. Stopping here keeps a changed layout from damaging some other octet and testing the
    // wrong fault.
    ASSERT_EQ(serial_not_integer[serial_tag], 0x02);
    serial_not_integer[serial_tag] = 0x04;
    base::Bytes trailing = cert.der;
    // An octet after the outer SEQUENCE leaves the outline readable as far as the serial, so this
    // fault is left to the strict decoder.
    trailing.push_back(0x00);
    // The last case keeps 15 octets: the serial's tag at 13 and its length at 14 remain, but none
    // of its content.
    const struct {
        base::Bytes der;
        std::string message;
    } cases[] = {
        {base::Bytes(9, 0x30), "Certificate too short"},
        {not_sequence, "Not a SEQUENCE"},
        {tbs_not_sequence, "TBSCertificate not a SEQUENCE"},
        {serial_not_integer, "Serial not an INTEGER"},
        {base::Bytes(cert.der.begin(), cert.der.begin() + 15), "Serial truncated"},
    };
    for (const auto& c : cases) EXPECT_EQ(certificate_serial_hex(c.der).error(), c.message);
    EXPECT_TRUE(certificate_serial_hex(trailing).error().starts_with("Decoding error: "));
}

TEST(JwkMatchesCertificate, KeysAndTheirFaults) {
    const Issued ec = issue(AlgorithmId::EcdsaP256, core::cert::SubjectAltNames{}.add_dns_name("a.example"));
    const Issued rsa = issue(AlgorithmId::Rsa3072, core::cert::SubjectAltNames{}.add_dns_name("a.example"));
    const state::Jwk ec_jwk = jwk_of(AlgorithmId::EcdsaP256);
    const state::Jwk rsa_jwk = jwk_of(AlgorithmId::Rsa3072);
    EXPECT_TRUE(check_jwk_matches_certificate(ec_jwk, ec.der).has_value());
    EXPECT_TRUE(check_jwk_matches_certificate(rsa_jwk, rsa.der).has_value());

    state::Jwk other_curve = ec_jwk;
    other_curve.crv = "P-384";  // the point decides
    EXPECT_TRUE(check_jwk_matches_certificate(other_curve, ec.der).has_value());
    state::Jwk shifted = ec_jwk;
    // 32 octets of 01 decode well and have the right length, so the comparison itself has to
    // refuse them.
    shifted.y = base::base64url_encode(base::Bytes(32, 0x01));
    state::Jwk padded_n = rsa_jwk;
    // The same number with a 00 in front, 385 octets instead of 384, must not match: the modulus
    // is compared in its shortest form.
    padded_n.n = base::base64url_encode([&] {
        base::Bytes n{0x00};
        auto raw = base::base64url_decode(*rsa_jwk.n).value();
        n.insert(n.end(), raw.begin(), raw.end());
        return n;
    }());
    state::Jwk no_y = ec_jwk;
    no_y.y.reset();
    state::Jwk bad_x = ec_jwk;
    // JWK members are base64url without padding, so one "=" makes an otherwise correct coordinate
    // unreadable.
    bad_x.x = *ec_jwk.x + "=";
    state::Jwk no_e = rsa_jwk;
    no_e.e.reset();
    state::Jwk bad_e = rsa_jwk;
    bad_e.e = "!";
    base::Bytes broken = ec.der;
    // Turns the TBSCertificate tag into a SET, so the key cannot be extracted at all.
    broken[4] = 0x31;

    // The two crossed pairs show that the JWK's kty decides how the certificate's key is read. An
    // EC JWK takes the RSA key for a point and finds no uncompressed one, while an RSA JWK looks
    // for a SEQUENCE in an EC point.
    const struct {
        const state::Jwk* jwk;
        const base::Bytes* der;
        std::string error;  // display text
    } cases[] = {
        {&shifted, &ec.der, "Unauthorized: JWK does not match certificate public key"},
        {&padded_n, &rsa.der, "Unauthorized: JWK does not match certificate public key"},
        {&ec_jwk, &rsa.der, "Invalid CSR: Certificate has compressed EC point"},
        {&rsa_jwk, &ec.der, "Invalid CSR: Cannot parse RSA key: RSAPublicKey not a SEQUENCE"},
        {&no_y, &ec.der, "Invalid JWS: EC JWK missing x or y coordinate"},
        {&bad_x, &ec.der, "Invalid JWS: Invalid x coordinate encoding"},
        {&no_e, &rsa.der, "Invalid JWS: RSA JWK missing n or e parameter"},
        {&bad_e, &rsa.der, "Invalid JWS: Invalid exponent encoding"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_jwk_matches_certificate(*c.jwk, *c.der).error().to_string(), c.error);

    // The key type is compared exactly, so lower-case "ec" is as unsupported as an empty text, and
    // it is repeated unchanged in the error.
    for (const std::string kty : {"OKP", "ec", ""}) {
        state::Jwk odd = ec_jwk;
        odd.kty = kty;
        EXPECT_EQ(check_jwk_matches_certificate(odd, ec.der).error().to_string(), "Invalid JWS: Unsupported key type: " + kty);
    }
    EXPECT_TRUE(check_jwk_matches_certificate(ec_jwk, broken)
                    .error()
                    .to_string()
                    .starts_with("Invalid CSR: Cannot extract public key: Decoding error: "));
}

// The IPv6 address in the request is expected to be left out of the result, while the repeated
// name stays twice with its capitals.
TEST(RequestNames, DnsAndIpv4NamesInRequestOrder) {
    const auto der = csr_der(AlgorithmId::EcdsaP256, {.subject = core::cert::SubjectName("x"),
                                                      .dns_names = {"Shop.Example", "b.example", "Shop.Example"},
                                                      .ip_addresses = {"192.0.2.7", "2001:db8::1"}});
    EXPECT_EQ(san_names_from_der(der),
              (std::vector<std::string>{"Shop.Example", "b.example", "Shop.Example", "192.0.2.7"}));
    EXPECT_TRUE(san_names_from_der(csr_der(AlgorithmId::EcdsaP256, {.subject = core::cert::SubjectName("x")})).empty());
    // Bytes that are no request name nothing, even when they hold the extension's identifier.
    base::Bytes scrap = {0x55, 0x1d, 0x11, 0x30, 0x0b, 0x82, 0x09, 'e', 'v', 'i', 'l', '.', 't', 'e', 's', 't'};
    // After the identifier stand a SEQUENCE of 11 octets and a dNSName of 9, so a plain search for
    // the pattern would report evil.test.
    EXPECT_TRUE(san_names_from_der(scrap).empty());
    base::Bytes truncated = der;
    // One octet less makes the outer length run past the input, although the names themselves are
    // still whole.
    truncated.pop_back();
    EXPECT_TRUE(san_names_from_der(truncated).empty());
}

TEST(CertificateNames, DnsNamesAndTheNamesOutsideAnOrder) {
    auto names = core::cert::SubjectAltNames{}.add_dns_name("Shop.Example").add_dns_name("b.example");
    names.ip_addresses.push_back(*core::cert::IpAddress::parse("192.0.2.7"));
    const Issued cert = issue(AlgorithmId::EcdsaP256, names, "shop.example");
    // The IPv4 entry is in the certificate too, but this reader returns dNSName entries alone.
    EXPECT_EQ(san_dns_names_from_certificate(cert.certificate), (std::vector<std::string>{"Shop.Example", "b.example"}));

    const std::vector<Identifier> order = {{"dns", "shop.example"}, {"dns", "b.example"}, {"ip", "192.0.2.7"}};
    const auto& ext = cert.certificate.extensions;
    const auto& subject = cert.certificate.subject;
    // The order spells shop.example in lower case, and both the certificate's Shop.Example and its
    // common name must still count as covered.
    EXPECT_EQ(first_name_outside(ext, subject, order), std::nullopt);
    // Each case removes or retypes one identifier of the order. In the last, shop.example is
    // listed as an "ip", so neither the dNSName nor the equal common name is covered. The answer
    // has the capitals of the dNSName, which shows that the extensions are searched before the
    // subject.
    const struct {
        std::vector<Identifier> identifiers;
        std::optional<std::string> outside;
    } cases[] = {
        {{{"dns", "shop.example"}, {"ip", "192.0.2.7"}}, "b.example"},
        {{{"dns", "shop.example"}, {"dns", "b.example"}}, "192.0.2.7"},
        {{{"dns", "shop.example"}, {"dns", "b.example"}, {"dns", "192.0.2.7"}}, "192.0.2.7"},  // types count
        {{{"ip", "shop.example"}, {"dns", "b.example"}, {"ip", "192.0.2.7"}}, "Shop.Example"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_name_outside(ext, subject, c.identifiers), c.outside);

    // A subject CN outside the order, and name forms no identifier can be.
    const Issued other_cn = issue(AlgorithmId::EcdsaP256, core::cert::SubjectAltNames{}.add_dns_name("b.example"),
                                  "c.example");
    // The one alternative name, b.example, is in the order, so the search gets as far as the
    // common name.
    EXPECT_EQ(first_name_outside(other_cn.certificate.extensions, other_cn.certificate.subject, order), "c.example");
    auto with_email = core::cert::SubjectAltNames{}.add_dns_name("b.example");
    with_email.email_addresses.push_back("a@b.example");
    const Issued email = issue(AlgorithmId::EcdsaP256, with_email, "b.example");
    // The domain of the address is in the order, yet an e-mail entry matches no identifier and is
    // reported with its form in front.
    EXPECT_EQ(first_name_outside(email.certificate.extensions, email.certificate.subject, order), "email:a@b.example");
}

}  // namespace
}  // namespace drelm::acme::engine
