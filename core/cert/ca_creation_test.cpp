// Root and intermediate creation, the certificate template and its signing.

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "core/algo/key_pair.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/serial.hpp"
#include "core/cert/test_support.hpp"

namespace drelm::core::cert {
namespace {

using algo::AlgorithmId;
using algo::CoreError;
using testing::run_command;
using testing::ScratchDir;
using testing::shared_key;

// The PEM goes through a file because openssl reads it from a path. The status check is an EXPECT,
// so a parse failure is reported with openssl's message and that same text is still returned; the
// searches callers then run on it fail too, and the first failure is the one to read.
std::string openssl_text(const std::string& pem) {
    ScratchDir dir;
    auto result = run_command("openssl x509 -noout -text -in " + dir.write("c.pem", pem));
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Keeps the order in which the record holds the extensions, so comparing the result with a literal
// list checks presence, order, repeats and criticality in one step.
std::vector<std::pair<std::string, bool>> extension_list(const Certificate& c) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : c.extensions) out.emplace_back(e.oid.to_string(), e.critical);
    return out;
}

// ASSERT macros return void and cannot be used in a function with a result, hence the EXPECT.
// Parameters are taken by value, so a caller can pass the same set twice and get two separate
// roots.
CaCreated make_root(CaParams params) {
    auto made = init_root(std::move(params));
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    return std::move(made).value();
}

TEST(CaCreation, KindMustMatchTheOperation) {
    auto root = init_root(CaParams::intermediate("x", AlgorithmId::EcdsaP256));
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().to_string(), "Policy violation: Use init_root only for Root CAs");

    // The second half needs a real parent, because init_intermediate takes an authority to sign
    // with even when the parameters are of the wrong kind.
    CaCreated parent = make_root(CaParams::root("Parent", AlgorithmId::EcdsaP256));
    auto inter = init_intermediate(CaParams::root("x", AlgorithmId::EcdsaP256), parent.authority);
    ASSERT_FALSE(inter.has_value());
    EXPECT_EQ(inter.error().to_string(), "Policy violation: Use init_intermediate only for Intermediate CAs");
    // A new root stands at 1, so an unchanged 1 shows that the kind is checked before a serial is
    // taken from the parent.
    EXPECT_EQ(parent.authority.serial_counter, 1u);
}

TEST(CaCreation, KeyGenerationFollowsTheFipsPolicy) {
    // The flag is a process-wide atomic. exchange switches it off and hands back the earlier
    // setting in one step, so it can be put back whatever it was.
    const bool before = algo::ALLOW_NON_FIPS_ALGORITHMS.exchange(false);
    auto refused = init_root(CaParams::root("PQ root", AlgorithmId::MlDsa65));
    auto accepted = init_root(CaParams::root("P-384 root", AlgorithmId::EcdsaP384));
    // Restored before the first ASSERT, which leaves the function on failure; otherwise the strict
    // setting would stay on for the tests that run afterwards in this process.
    algo::ALLOW_NON_FIPS_ALGORITHMS = before;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::FipsViolation);
    EXPECT_TRUE(accepted.has_value()) << accepted.error().to_string();
}

TEST(CaCreation, RootIsSelfIssuedWithMatchingKeyIdentifiersAndARandomSerial) {
    CaParams params = CaParams::root("Root", AlgorithmId::EcdsaP256);
    // Two roots from identical parameters, so a difference in serial between them cannot come from
    // the input.
    CaCreated a = make_root(params);
    CaCreated b = make_root(params);
    const Certificate& ca = a.authority.certificate();
    EXPECT_EQ(ca.issuer_der, ca.subject_der);
    const Extension* ski = ca.find_extension(oids::subject_key_identifier);
    const Extension* aki = ca.find_extension(oids::authority_key_identifier);
    // Both pointers are dereferenced below, so a missing extension has to end the test here.
    ASSERT_TRUE(ski && aki);
    // SKI: OCTET STRING of the id; AKI: SEQUENCE { [0] id }: the same 20 bytes.
    EXPECT_EQ(base::Bytes(ski->value.begin() + 2, ski->value.end()), a.authority.key_id());
    // Four bytes are skipped: tag and length of the SEQUENCE, then tag and length of the [0]
    // element. With a 20-byte id the value starts 30 16 80 14, where 0x16 is 22, the inner header
    // plus the id.
    EXPECT_EQ(base::Bytes(aki->value.begin() + 4, aki->value.end()), a.authority.key_id());
    // Recomputes the id from the key bits in the certificate, so the two extensions are tied to
    // the actual key and not just to each other.
    EXPECT_EQ(a.authority.key_id(), key_identifier(ca.public_key_info.subject_public_key.bytes));
    // A re-created root must never repeat its issuer and serial pair.
    EXPECT_NE(ca.serial, b.authority.certificate().serial);
    // A lower bound, not an exact length: leading zero bytes of a serial are not kept in its DER
    // integer, so a random serial can come out shorter than it was drawn.
    EXPECT_GE(ca.serial.size(), 19u);
    // Creating the root leaves its counter at 1, whereas a new intermediate starts at 0, as the
    // intermediate test below checks. Other tests here count up from this 1.
    EXPECT_EQ(a.authority.serial_counter, 1u);
    EXPECT_EQ(a.authority.kind(), CaKind::Root);
    EXPECT_EQ(a.certificate_der, ca.der);
    EXPECT_EQ(a.certificate_pem, certificate_der_to_pem(ca.der));
    auto key = algo::KeyPair::from_pem(AlgorithmId::EcdsaP256, a.private_key_pem.view());
    ASSERT_TRUE(key.has_value());
    // Loads the returned private key from its PEM, derives the public half and wraps it again.
    // Equality with the certificate's key structure shows that the key handed to the caller is the
    // one that was certified.
    EXPECT_EQ(build_spki(key.value()->public_key_der().value(), AlgorithmId::EcdsaP256).value(), ca.spki_der);
}

TEST(CaCreation, RootExtensionsComeInOrderWithTheirCriticality) {
    CaParams params = CaParams::root("Root", AlgorithmId::EcdsaP256);
    // Extended key usage, CRL and OCSP URLs are the optional inputs here; each one adds an
    // extension, giving nine in all.
    params.extended_key_usage = server_auth_eku();
    params.crl_urls = {"http://pki.example/a.crl"};
    params.ocsp_urls = {"http://ocsp.example"};
    CaCreated made = make_root(params);
    // Only basic constraints and key usage are critical. The order is part of the expectation, so
    // an extension moved to another place fails the test even if its content is the same.
    const std::vector<std::pair<std::string, bool>> expected = {
        {"2.5.29.19", true},           {"2.5.29.15", true},         {"2.5.29.37", false},
        {"2.5.29.14", false},          {"2.5.29.35", false},        {"2.5.29.31", false},
        {"1.3.6.1.5.5.7.1.1", false},  {"2.5.29.32", false},        {"1.3.6.1.4.1.32473.1.2.4", false},
    };
    EXPECT_EQ(extension_list(made.authority.certificate()), expected);

    CaCreated plain = make_root(CaParams::root("Root", AlgorithmId::EcdsaP256));
    const std::vector<std::pair<std::string, bool>> minimal = {
        {"2.5.29.19", true}, {"2.5.29.15", true},        {"2.5.29.14", false},
        {"2.5.29.35", false}, {"2.5.29.32", false},      {"1.3.6.1.4.1.32473.1.2.4", false},
    };
    EXPECT_EQ(extension_list(plain.authority.certificate()), minimal);
    const std::string text = openssl_text(plain.certificate_pem);
    // The newline is part of the search: it shows that nothing follows CA:TRUE, so the root has no
    // path length limit. A limited CA prints "CA:TRUE, pathlen:0" instead.
    EXPECT_TRUE(contains(text, "CA:TRUE\n")) << text;
    EXPECT_TRUE(contains(text, "Digital Signature, Certificate Sign, CRL Sign")) << text;
    EXPECT_TRUE(contains(text, "Policy: 1.3.6.1.4.1.32473.1.1.0")) << text;
}

TEST(CaCreation, AccessUrlsAndDistributionPoints) {
    // Each row gives the three URL lists and then the texts that must and must not appear. The
    // first row has no URLs at all and expects both extensions to be left out instead of written
    // empty; the next two fill one half of the access extension and expect no trace of the other
    // half.
    struct Case {
        std::vector<std::string> crl, ocsp, issuers;
        std::vector<std::string> present, absent;
    } cases[] = {
        {{}, {}, {}, {}, {"CRL Distribution Points", "Authority Information Access"}},
        {{}, {"http://ocsp.example"}, {}, {"OCSP - URI:http://ocsp.example"}, {"CA Issuers"}},
        {{}, {}, {"http://pki.example/ca.crt"}, {"CA Issuers - URI:http://pki.example/ca.crt"}, {"OCSP"}},
        {{"http://a.example/1.crl", "http://b.example/2.crl"}, {}, {},
         {"URI:http://a.example/1.crl", "URI:http://b.example/2.crl"},
         {"Authority Information Access"}},
    };
    for (const auto& c : cases) {
        CaParams params = CaParams::root("Root", AlgorithmId::EcdsaP256);
        params.crl_urls = c.crl;
        params.ocsp_urls = c.ocsp;
        params.ca_issuer_urls = c.issuers;
        const std::string text = openssl_text(make_root(params).certificate_pem);
        for (const auto& p : c.present) EXPECT_TRUE(contains(text, p)) << p << "\n" << text;
        for (const auto& a : c.absent) EXPECT_FALSE(contains(text, a)) << a << "\n" << text;
        // One distribution point, each with one full name, per URL.
        std::size_t points = 0;
        // Counts the headings by restarting each search one character after the last hit. Two URLs
        // must give 2; a single distribution point holding both names would print one heading and
        // give 1.
        for (auto at = text.find("Full Name:"); at != std::string::npos; at = text.find("Full Name:", at + 1)) ++points;
        EXPECT_EQ(points, c.crl.size()) << text;
    }
    // OCSP access descriptions come before CA-issuer ones, whatever the list order.
    CaParams both = CaParams::root("Root", AlgorithmId::EcdsaP256);
    // The issuer URL is assigned first, but the two kinds live in separate lists, so the order of
    // assignment cannot reach the encoder.
    both.ca_issuer_urls = {"http://pki.example/ca.crt"};
    both.ocsp_urls = {"http://ocsp.example"};
    const std::string text = openssl_text(make_root(both).certificate_pem);
    // Compares positions only; that each kind of entry is printed is covered by the rows above.
    EXPECT_LT(text.find("OCSP - URI"), text.find("CA Issuers - URI")) << text;
}

TEST(CaCreation, IntermediateIsSignedByItsParentAndAdvancesItsCounter) {
    // Parent and child use different curves on purpose. The signature algorithm then tells whose
    // key signed: SHA-384 belongs to the P-384 parent, not to the P-256 child.
    CaCreated root = make_root(CaParams::root("Root", AlgorithmId::EcdsaP384));
    // A value unlike any starting value, so the 42 below can only be this counter raised by one.
    root.authority.serial_counter = 41;
    auto inter = init_intermediate(CaParams::intermediate("Issuing", AlgorithmId::EcdsaP256), root.authority);
    ASSERT_TRUE(inter.has_value()) << inter.error().to_string();
    EXPECT_EQ(root.authority.serial_counter, 42u);
    // The child counts its own certificates from 0 and does not inherit the parent's position.
    EXPECT_EQ(inter->authority.serial_counter, 0u);
    EXPECT_EQ(inter->authority.kind(), CaKind::Intermediate);
    const Certificate& c = inter->authority.certificate();
    EXPECT_EQ(c.issuer_der, root.authority.certificate().subject_der);
    const Extension* aki = c.find_extension(oids::authority_key_identifier);
    ASSERT_NE(aki, nullptr);
    // The authority key identifier must hold the parent's id. In a root it equals the
    // certificate's own id, so only an intermediate can show that the right one is used.
    EXPECT_EQ(base::Bytes(aki->value.begin() + 4, aki->value.end()), root.authority.key_id());
    const std::string text = openssl_text(inter->certificate_pem);
    // A path length of 0 lets the intermediate issue end-entity certificates but no further CA
    // below it.
    EXPECT_TRUE(contains(text, "CA:TRUE, pathlen:0")) << text;
    EXPECT_TRUE(contains(text, "Signature Algorithm: ecdsa-with-SHA384")) << text;

    // A failure after key generation leaves the counter advanced: the serial may have been used.
    CaParams empty_window = CaParams::intermediate("Broken", AlgorithmId::EcdsaP256);
    // notBefore equal to notAfter is an empty window, which signing refuses. The kind is right and
    // the subject valid, so the failure comes late, once the serial has been taken.
    empty_window.validity.not_after = empty_window.validity.not_before;
    auto failed = init_intermediate(std::move(empty_window), root.authority);
    ASSERT_FALSE(failed.has_value());
    // The counter goes from 42 to 43 although no certificate came out. Code that handles the error
    // must keep the raised value and not roll it back, or a serial could be used twice.
    EXPECT_EQ(root.authority.serial_counter, 43u);
}

TEST(CaCreation, ParentWithoutCommonNameIsRefusedAfterItsCounterAdvanced) {
    // An empty common name alone would leave nothing to name the root by, so an organization is
    // added. Creating such a root succeeds; the refusal comes when it is asked to act as a parent.
    CaParams params = CaParams::root("", AlgorithmId::EcdsaP256);
    params.subject = params.subject.with_organization("Nameless Org");
    CaCreated root = make_root(std::move(params));
    auto inter = init_intermediate(CaParams::intermediate("Issuing", AlgorithmId::EcdsaP256), root.authority);
    ASSERT_FALSE(inter.has_value());
    // The child's own name has a common name, so this message is about the parent's subject.
    EXPECT_EQ(inter.error().detail(), "No CN in subject");
    // From 1 to 2: the parent's name is looked at after the serial is taken, so even this refusal
    // uses up a number.
    EXPECT_EQ(root.authority.serial_counter, 2u);
}

// A parent from elsewhere may carry attributes and string types the subject record cannot
// reproduce (PrintableString, title, several OUs in one RDN); the issuer of what it signs must
// still be its subject exactly, or relying parties do not chain the certificates.
TEST(CaCreation, IssuerNameIsTheParentSubjectByteForByte) {
    ScratchDir dir;
    // Three openssl steps joined by &&, so status 0 means that all of them worked. The first makes
    // the key and the self-signed root; the other two turn the certificate into DER and the key
    // into unencrypted PKCS#8 DER, the forms loaded below.
    auto made = run_command(
        "(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
        "-keyout " + dir.path("root.key") + " -out " + dir.path("root.pem") +
        " -subj '/C=DE/O=Example Org/title=Registrar/OU=A+OU=B/CN=Foreign Root' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
        "-outform PEM && openssl x509 -in " + dir.path("root.pem") + " -outform DER -out " + dir.path("root.der") +
        " && openssl pkcs8 -topk8 -nocrypt -in " + dir.path("root.key") + " -outform DER -out " + dir.path("root.p8") + ")");
    ASSERT_EQ(made.status, 0) << made.output;
    base::Bytes key_der = dir.read("root.p8");
    // Loads the outside root as an authority, with its counter starting at 7, so that the same
    // init_intermediate path is used as for a root made here.
    auto parent = CertificateAuthority::create(CaKind::Root, dir.read("root.der"), base::SecretBytes::take(key_der),
                                               AlgorithmId::EcdsaP256, 7);
    ASSERT_TRUE(parent.has_value()) << parent.error().to_string();
    auto inter = init_intermediate(CaParams::intermediate("Issuing", AlgorithmId::EcdsaP256), parent.value());
    ASSERT_TRUE(inter.has_value()) << inter.error().to_string();
    // Compares the encoded names and not the parsed records, since a parsed record may have lost
    // the string types and grouping that this test is about.
    EXPECT_EQ(inter->authority.certificate().issuer_der, parent->certificate().subject_der);
    // A leaf is issued as well so that openssl can check a whole chain of three, including the
    // link from the leaf to the intermediate.
    auto leaf = inter->authority.issue_with_new_key(SubjectName("leaf.example"), AlgorithmId::EcdsaP256,
                                                    Validity::for_days(1), SubjectAltNames{}.add_dns_name("leaf.example"));
    ASSERT_TRUE(leaf.has_value()) << leaf.error().to_string();
    dir.write("inter.pem", inter->certificate_pem);
    dir.write("leaf.pem", leaf->pem);
    // Only the outside root is given as a trust anchor. The intermediate is passed as untrusted,
    // so openssl must itself verify the root's signature on it before accepting the leaf.
    auto verified = run_command("openssl verify -CAfile " + dir.path("root.pem") + " -untrusted " +
                                dir.path("inter.pem") + " " + dir.path("leaf.pem"));
    EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST(CaCreation, IssuerMetadataNamesTheSigningCa) {
    CaCreated root = make_root(CaParams::root("Root", AlgorithmId::EcdsaP256));
    auto inter = init_intermediate(CaParams::intermediate("Issuing", AlgorithmId::EcdsaP256), root.authority);
    ASSERT_TRUE(inter.has_value());
    // The extension value is a UTF8String holding JSON. It is parsed with ordered_json, which
    // keeps members in the order of the text; the default json type sorts them by key and would
    // hide a change of order.
    auto metadata_of = [](const Certificate& c) {
        const Extension* e = c.find_extension(oids::issuer_metadata);
        EXPECT_NE(e, nullptr);
        der::Reader r(e->value);
        auto text = r.read_string(der::tag::utf8_string);
        EXPECT_TRUE(text.has_value());
        return nlohmann::ordered_json::parse(text.value());
    };
    auto root_meta = metadata_of(root.authority.certificate());
    EXPECT_EQ(root_meta["software"], "DRELM");
    EXPECT_EQ(root_meta["version"], "0.5.2");
    // Checked by length alone, unlike the software name and version, which are compared as fixed
    // text.
    EXPECT_EQ(root_meta["build"].get<std::string>().size(), 13u);
    EXPECT_TRUE(base::parse_rfc3339(root_meta["issued_at"].get<std::string>()).has_value());
    // The root names itself with the SHA-256 of its public key bytes.
    auto root_key = algo::KeyPair::from_pem(AlgorithmId::EcdsaP256, root.private_key_pem.view()).value();
    EXPECT_EQ(root_meta["ca_id"], base::hex_encode(sha256(root_key->public_key_der().value())));
    auto inter_meta = metadata_of(inter->authority.certificate());
    // Under a parent, the id is the first 8 bytes of the parent's key identifier, written as 16
    // hex digits. The root's own entry is a full SHA-256, 64 digits, so readers must accept both
    // lengths.
    EXPECT_EQ(inter_meta["ca_id"], base::hex_encode(base::ByteView(root.authority.key_id()).first(8)));
    // Collects the member names as they appear in the text, so the comparison fixes both the set
    // of members and their order.
    std::vector<std::string> keys;
    for (auto it = inter_meta.begin(); it != inter_meta.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"software", "version", "build", "issued_at", "ca_id"}));
}

TEST(CertificateTemplate, ValidityMustBeANonEmptyWindow) {
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    CertificateBuilder b(SubjectName("x"), key.public_key_der().value(), AlgorithmId::EcdsaP256);
    // The fraction of a second is there for the message, which prints times to the millisecond:
    // .250 must show up in both of them.
    b.validity.not_before = base::parse_rfc3339("2030-01-02T03:04:05.250Z").value();
    // Equal ends are the boundary case: the rule is strictly before, so a window of zero length is
    // refused just like a reversed one.
    b.validity.not_after = b.validity.not_before;
    auto refused = b.sign_with_key(key);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              "Encoding error: Certificate validity: notBefore (2030-01-02 03:04:05.250 UTC) must be before notAfter "
              "(2030-01-02 03:04:05.250 UTC) (RFC 5280 §4.1.2.5)");
    // Certificate times count whole seconds, so one second more gives the shortest window that
    // still differs once encoded.
    b.validity.not_after = b.validity.not_after + std::chrono::seconds(1);
    EXPECT_TRUE(b.sign_with_key(key).has_value());
}

TEST(CertificateTemplate, SummaryCarriesSerialTextAndCommonName) {
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    CertificateBuilder b(SubjectName("tls.example"), key.public_key_der().value(), AlgorithmId::EcdsaP256);
    // Four bytes with a leading zero, to show two different treatments: the text form is padded
    // and the DER form is shortened.
    b.serial = {0x00, 0x0a, 0x0b, 0x0c};
    auto summary = b.sign_to_summary(key);
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
    // Short serials are padded on the left to 8 bytes: 00 0a 0b 0c becomes 16 hex digits, eight of
    // them added zeros.
    EXPECT_EQ(summary->serial_hex, "00000000000a0b0c");
    EXPECT_EQ(summary->subject, "CN=tls.example");
    b.serial = generate_serial_number();
    // A generated serial is longer than the padded width and must be printed in full, with nothing
    // added or cut off.
    EXPECT_EQ(b.sign_to_summary(key)->serial_hex, base::hex_encode(b.serial));
    // The summary still holds the certificate signed with the first serial; changing the builder
    // afterwards does not touch it. The DER integer drops the leading 00, so three bytes come
    // back.
    EXPECT_EQ(decode_certificate_der(summary->der)->serial, (base::Bytes{0x0a, 0x0b, 0x0c}));
}

TEST(CertificateTemplate, SignatureAlgorithmFollowsTheSigningKey) {
    // Pairs a key type with the lines openssl must print for it. The digest does not simply grow
    // with the key: RSA-4096 signs with SHA-256 and RSA-3072 with SHA-384. The PSS salt length
    // 0x20 is 32 bytes, the size of a SHA-256 digest.
    struct Case {
        AlgorithmId algorithm;
        std::vector<std::string> text;
    } cases[] = {
        {AlgorithmId::EcdsaP384, {"Signature Algorithm: ecdsa-with-SHA384"}},
        {AlgorithmId::Rsa4096, {"Signature Algorithm: sha256WithRSAEncryption"}},
        {AlgorithmId::Rsa3072, {"Signature Algorithm: sha384WithRSAEncryption"}},
        {AlgorithmId::Rsa3072Pss,
         {"Signature Algorithm: rsassaPss", "Hash Algorithm: sha256", "Mask Algorithm: mgf1 with sha256",
          "Salt Length: 0x20"}},
        {AlgorithmId::Ed25519, {"Signature Algorithm: ED25519"}},
    };
    for (const auto& c : cases) {
        const auto& key = shared_key(c.algorithm);
        // Each certificate is signed by the key it certifies, so one algorithm id covers both the
        // subject key and the signature.
        CertificateBuilder b(SubjectName("self"), key.public_key_der().value(), c.algorithm);
        auto signed_cert = b.sign_with_key(key);
        ASSERT_TRUE(signed_cert.has_value()) << signed_cert.error().to_string();
        const std::string text = openssl_text(certificate_to_pem(signed_cert.value()).value());
        for (const auto& t : c.text) EXPECT_TRUE(contains(text, t)) << algo::display_name(c.algorithm) << ": " << t;
        // Certificates leave the PKCS#1 v1.5 parameters out.
        if (algo::is_rsa(c.algorithm) && !algo::is_rsa_pss(c.algorithm)) {
            EXPECT_FALSE(signed_cert->signature_algorithm.parameters.has_value());
        }
    }
}

// The record a signing returns is built from what was written, not decoded from the result: it
// must be exactly what decoding its DER gives, for every kind of field a template can hold.
TEST(CertificateTemplate, SignedRecordIsWhatDecodingItsEncodingGives) {
    using namespace der::literals;
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    const base::Bytes spki = key.public_key_der().value();
    auto at = [](const char* text) { return base::parse_rfc3339(text).value(); };

    CertificateBuilder leaf(SubjectName("leaf.example"), spki, AlgorithmId::EcdsaP256);
    // The minimal form 80 01 would read as a negative integer because its top bit is set, so the
    // encoded content is 00 80 01.
    leaf.serial = {0x00, 0x00, 0x80, 0x01};  // leading zeros dropped, a sign byte put in front
    // Encoded certificate times have no fractions. The returned record must therefore lose them
    // too, or its validity would differ from the decoded one.
    leaf.validity = {at("2025-03-04T05:06:07.123456789Z"), at("2025-06-02T05:06:07.5Z")};
    // The issuer is supplied as DER here and as a name record in the CA template, so both ways of
    // setting it are covered.
    leaf.issuer_der = encode_name(SubjectName("Issuing CA").with_organization("Org")).value();
    leaf.authority_key_id = base::Bytes(20, 0xAB);
    leaf.key_usage = KeyUsage::of({KeyUsageBit::DigitalSignature});
    leaf.extended_key_usage = server_auth_eku();
    leaf.crl_distribution_urls = {"http://pki.example/crl.der"};
    leaf.authority_info_access = AuthorityInfoAccess{{"http://pki.example/ocsp"}, {"http://pki.example/ca.crt"}};
    leaf.issuer_metadata = IssuerMetadata::create("0011223344556677");
    leaf.subject_alt_names = SubjectAltNames{}.add_dns_name("leaf.example").add_ip_address(*IpAddress::parse("::1"));
    leaf.subject_alt_names->email_addresses = {"a@leaf.example"};
    leaf.subject_alt_names->uris = {"https://leaf.example/"};

    SubjectName full("Full CA");
    // Domain components and organizational units hold two values each, so a swap in their order
    // would show up in the comparison.
    full.domain_components = {"example", "com"};
    full.organizational_units = {"Unit A", "Unit B"};
    full.country = "DE";
    full.state = "Bayern";
    // UTF-8 for a letter outside ASCII, two bytes for one character. The hex escape ends at bc
    // because the n after it is not a hex digit.
    full.locality = "M\xc3\xbcnchen";
    full.organization = "Org";
    full.serial_number = "1234";
    full.email = "ca@example.com";
    full.user_id = "uid1";
    // A raw ML-DSA key is wrapped under its identifier; validity beyond 2049 is GeneralizedTime.
    CertificateBuilder ca(full, base::Bytes(1952, 0x42), AlgorithmId::MlDsa65);
    // UTCTime has a two-digit year and covers 1950 to 2049, so 1949 written that way would be read
    // back as 2049. Both ends lie outside that range, one on each side.
    ca.validity = {at("1949-12-31T23:59:59Z"), at("2060-01-01T00:00:00Z")};
    ca.issuer = SubjectName("Parent");
    ca.basic_constraints = BasicConstraints{true, 3};
    // DecipherOnly is bit 8 and needs a second byte in the bit string: bits 5 and 6 give 06, bit 8
    // gives 80, and 7 bits are unused.
    ca.key_usage = KeyUsage::of({KeyUsageBit::KeyCertSign, KeyUsageBit::CrlSign, KeyUsageBit::DecipherOnly});
    ca.issuer_alt_names = SubjectAltNames{}.add_dns_name("parent.example");
    ca.freshest_crl_urls = {"http://pki.example/delta.crl"};
    ca.subject_info_access = {{oids::ad_ca_issuers, "http://pki.example/sia"}};
    ca.certificate_policies = CertificatePolicies::default_policy();
    // 300 bytes need the long form of a DER length, 82 01 2c, inside several nested sequences
    // whose lengths all depend on it.
    ca.certificate_policies->policy_information[0].qualifiers.push_back(
        {"1.3.6.1.5.5.7.2.1"_oid, AnyValue{der::tag::ia5_string, base::Bytes(300, 'x')}});
    ca.policy_mappings = {{oids::default_policy, "1.2.3.4"_oid}};
    ca.name_constraints = NameConstraints{{"example.com"}, {"bad.example.com"}};
    // Zero is a real value here and must not be taken for an absent one; 300 needs two content
    // bytes, 01 2c.
    ca.policy_constraints = PolicyConstraints{0, 300};
    ca.inhibit_any_policy = 0;
    ca.no_rev_avail = true;

    // Self-signed with an empty pre-encoded subject: the names live in a critical SAN.
    CertificateBuilder nameless(SubjectName{}, spki, AlgorithmId::EcdsaP256);
    // 30 00 is a SEQUENCE with no elements, the encoding of a name without attributes.
    nameless.subject_der = base::Bytes{0x30, 0x00};
    nameless.subject_alt_names = SubjectAltNames{}.add_dns_name("only.example");
    nameless.include_subject_key_id = false;

    // Signs with Ed25519 while the direct route uses P-256, so the returned algorithm fields are
    // compared for two kinds of signature.
    const CaSigner signer = CaSigner::local(shared_key(AlgorithmId::Ed25519).private_key_der().value(),
                                            AlgorithmId::Ed25519);
    const std::pair<const char*, const CertificateBuilder*> templates[] = {
        {"leaf", &leaf}, {"CA", &ca}, {"nameless", &nameless}};
    for (const auto& [what, b] : templates) {
        // Three templates signed in two ways give six certificates. Both results are made before
        // the body runs for the first of them.
        for (auto signed_cert : {b->sign_with_key(key), b->sign_with_ca(signer)}) {
            ASSERT_TRUE(signed_cert.has_value()) << what << ": " << signed_cert.error().to_string();
            const Certificate& c = *signed_cert;
            auto decoded = decode_certificate_der(c.der);
            ASSERT_TRUE(decoded.has_value()) << what << ": " << decoded.error().to_string();
            const Certificate& d = *decoded;
            // Fields are compared one at a time so that a failure names the field that differs;
            // the streamed label adds the template.
            EXPECT_EQ(c.der, d.der) << what;
            EXPECT_EQ(c.tbs_der, d.tbs_der) << what;
            EXPECT_EQ(c.version, d.version) << what;
            EXPECT_EQ(c.serial, d.serial) << what;
            EXPECT_EQ(c.tbs_signature_algorithm, d.tbs_signature_algorithm) << what;
            EXPECT_EQ(c.issuer_der, d.issuer_der) << what;
            EXPECT_EQ(c.issuer, d.issuer) << what;
            EXPECT_EQ(c.validity, d.validity) << what;
            EXPECT_EQ(c.subject_der, d.subject_der) << what;
            EXPECT_EQ(c.subject, d.subject) << what;
            EXPECT_EQ(c.spki_der, d.spki_der) << what;
            EXPECT_EQ(c.public_key_info, d.public_key_info) << what;
            EXPECT_EQ(c.extensions, d.extensions) << what;
            EXPECT_EQ(c.signature_algorithm, d.signature_algorithm) << what;
            EXPECT_EQ(c.signature, d.signature) << what;
        }
    }
}

// A pre-encoded name that is not a Name is refused before the signer is asked for anything.
TEST(CertificateTemplate, PreEncodedNamesMustBeNames) {
    // Counts each request before signing, so an attempt that failed would be counted too. The
    // counter is mutable because the interface declares sign as const.
    struct CountingBackend : ExternalSigningBackend {
        const KeyPair& key = shared_key(AlgorithmId::EcdsaP256);
        mutable int signatures = 0;
        AlgorithmId algorithm() const override { return AlgorithmId::EcdsaP256; }
        base::Result<base::Bytes, CoreError> sign(base::ByteView message) const override {
            ++signatures;
            return key.sign(message);
        }
        std::string name() const override { return "counting"; }
    };
    // The test keeps its own shared pointer next to the signer's, so that it can read the count at
    // the end.
    auto backend = std::make_shared<CountingBackend>();
    const CaSigner signer = CaSigner::external(backend);
    for (bool subject : {true, false}) {
        CertificateBuilder b(SubjectName("x"), backend->key.public_key_der().value(), AlgorithmId::EcdsaP256);
        (subject ? b.subject_der : b.issuer_der) = base::Bytes{0x31, 0x00};  // a SET, not a SEQUENCE
        auto refused = b.sign_with_ca(signer);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), CoreError::Kind::Decoding) << refused.error().to_string();
    }
    // Checked once after the loop, so it covers the bad subject and the bad issuer together.
    EXPECT_EQ(backend->signatures, 0);
}

TEST(CertificateTemplate, SubjectNameLimitsAreCheckedBeforeUse) {
    // X.509 limits a common name to 64 characters. 65 and 64 sit on either side of that limit,
    // which fixes the comparison as inclusive.
    auto refused = SubjectName::validated(SubjectName(std::string(65, 'a')));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidName);
    EXPECT_TRUE(SubjectName::validated(SubjectName(std::string(64, 'a'))).has_value());
}

TEST(CertificateAuthorityObject, LoadsExistingMaterial) {
    CaCreated root = make_root(CaParams::root("Root", AlgorithmId::EcdsaP256));
    auto key = root.authority.key_pair();
    ASSERT_TRUE(key.has_value());
    auto private_der = key.value()->private_key_der().value();
    // Rebuilds the authority from its certificate, private key and counter alone, the way stored
    // material is loaded.
    auto loaded = CertificateAuthority::create(CaKind::Root, root.certificate_der, std::move(private_der),
                                               AlgorithmId::EcdsaP256, 99);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->serial_counter, 99u);
    // The URLs are not derived from the certificate; a loaded authority has none until they are
    // set.
    EXPECT_FALSE(loaded->crl_url.has_value());
    EXPECT_FALSE(loaded->aia_base_url.has_value());
    EXPECT_EQ(loaded->key_id(), root.authority.key_id());
    EXPECT_EQ(loaded->certificate_pem(), root.certificate_pem);

    // With the last byte gone, the outer SEQUENCE announces one byte more than the buffer holds,
    // so decoding must stop with an error that gives its position.
    base::Bytes truncated(root.certificate_der.begin(), root.certificate_der.end() - 1);
    auto broken = CertificateAuthority::create(CaKind::Root, truncated, base::SecretBytes{}, AlgorithmId::EcdsaP256, 0);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), CoreError::Kind::Decoding);
    EXPECT_TRUE(contains(broken.error().to_string(), " at DER byte ")) << broken.error().to_string();
}

// Signs with the shared P-256 key, so a CA certificate used with this backend must carry that same
// public key or nothing it issues will verify.
class FixedBackend : public ExternalSigningBackend {
public:
    AlgorithmId algorithm() const override { return AlgorithmId::EcdsaP256; }
    base::Result<base::Bytes, CoreError> sign(base::ByteView message) const override {
        return shared_key(AlgorithmId::EcdsaP256).sign(message);
    }
    std::string name() const override { return "fixed"; }
};

TEST(CertificateAuthorityObject, ExternalSignerSignsButHandsOutNoKey) {
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    // Builds a self-signed CA certificate over the backend's key. Being self-signed, it can serve
    // as the only trust anchor in the openssl call below.
    CertificateBuilder b(SubjectName("External CA"), key.public_key_der().value(), AlgorithmId::EcdsaP256);
    b.basic_constraints = BasicConstraints{true, std::nullopt};
    b.key_usage = KeyUsage::of({KeyUsageBit::KeyCertSign, KeyUsageBit::CrlSign});
    auto ca_cert = b.sign_with_key(key).value();
    auto ca = CertificateAuthority::with_signer(CaKind::Intermediate, ca_cert.der,
                                                CaSigner::external(std::make_shared<FixedBackend>()), 0);
    ASSERT_TRUE(ca.has_value());
    // The private key stays with the backend, so extraction is an error and not an empty result.
    auto pair = ca->key_pair();
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(pair.error().to_string(), "Invalid key: Cannot extract KeyPair from external signer \u2014 use sign() instead");
    auto issued = ca->issue_with_new_key(SubjectName("leaf"), AlgorithmId::EcdsaP256, Validity::for_days(1),
                                         SubjectAltNames{}.add_dns_name("leaf"));
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    ScratchDir dir;
    // Verification succeeds only if the backend's signature on the leaf matches the key in the CA
    // certificate. Both files are written while the command string is built, so they exist before
    // openssl starts.
    auto verified = run_command("openssl verify -CAfile " + dir.write("ca.pem", certificate_der_to_pem(ca_cert.der)) +
                                " " + dir.write("leaf.pem", issued->pem));
    EXPECT_EQ(verified.status, 0) << verified.output;
}

}  // namespace
}  // namespace drelm::core::cert
