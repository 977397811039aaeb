// Issuance by a loaded CA: from requests and with new keys.

#include <gtest/gtest.h>

#include "core/cert/authority.hpp"
#include "core/cert/test_support.hpp"

namespace drelm::core::cert {
namespace {

using algo::AlgorithmId;
using algo::CoreError;
using testing::run_command;
using testing::ScratchDir;
using testing::shared_key;

// One root and one issuing CA serve the whole suite, so the issuing CA's serial_counter carries
// over from test to test. A test reads the counter first and compares with that value, not with a
// fixed number.
class Issuance : public ::testing::Test {
protected:
    // The order is fixed: init_intermediate needs root_->authority, so the root must exist first.
    // A failed ASSERT_ returns at once and leaves the later pointers null, which TearDownTestSuite
    // may still delete.
    static void SetUpTestSuite() {
        auto r = init_root(CaParams::root("Issuance Root", AlgorithmId::EcdsaP384));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        root_ = new CaCreated(std::move(r).value());
        auto i = init_intermediate(CaParams::intermediate("Issuance CA", AlgorithmId::EcdsaP256), root_->authority);
        ASSERT_TRUE(i.has_value()) << i.error().to_string();
        issuing_ = new CaCreated(std::move(i).value());
        // The tests expect crl_url word for word in the leaf, while aia_base_url is a prefix to
        // which ocsp and ca.crt are added, so its closing slash is needed.
        issuing_->authority.crl_url = "http://pki.example.test/crl/crl.der";
        issuing_->authority.aia_base_url = "http://pki.example.test/aia/";
    }
    static void TearDownTestSuite() {
        delete issuing_;
        delete root_;
    }

    static CertificateAuthority& ca() { return issuing_->authority; }

    // A request made by the openssl CLI.
    static CertificationRequest openssl_request(const std::string& subject, const std::string& extra,
                                                const std::string& key = "ec -pkeyopt ec_paramgen_curve:P-256") {
        ScratchDir dir;
        // key and extra are pasted in unquoted so that each can carry several options, as in the
        // default, where the curve follows the key type. The subject stands in single quotes and
        // so must not contain one.
        auto made = run_command("openssl req -new -nodes -newkey " + key + " -keyout " + dir.path("k.pem") +
                                " -subj '" + subject + "' " + extra + " -outform DER -out " + dir.path("r.der"));
        // A function that returns a value cannot use the ASSERT_ macros, which leave by a bare
        // return, so the checks here are EXPECT_.
        EXPECT_EQ(made.status, 0) << made.output;
        auto r = CertificationRequest::from_der(dir.read("r.der"));
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return std::move(r).value();
    }

    // The two empty optionals are the overrides: left so, subject and names come from the request.
    // Tests set req.subject, req.subject_alt_names or req.profile afterwards to depart from these
    // defaults.
    static IssueRequest request_of(CertificationRequest csr) {
        return IssueRequest{std::move(csr), std::nullopt, std::nullopt, Validity::for_days(90),
                            CertificateProfile::TlsServer};
    }

    // The openssl verify answer for a leaf under the test hierarchy, and its text form.
    static std::pair<std::string, std::string> check_with_openssl(const std::string& leaf_pem) {
        ScratchDir dir;
        dir.write("root.pem", root_->certificate_pem);
        dir.write("inter.pem", issuing_->certificate_pem);
        dir.write("leaf.pem", leaf_pem);
        // The intermediate is passed as untrusted, so openssl must link leaf, intermediate and
        // root by itself. Because of the purpose sslserver, a leaf whose extended key usage leaves
        // out server authentication does not get the answer OK, however good its signature.
        auto verified = run_command("openssl verify -x509_strict -purpose sslserver -CAfile " + dir.path("root.pem") +
                                    " -untrusted " + dir.path("inter.pem") + " " + dir.path("leaf.pem"));
        auto text = run_command("openssl x509 -noout -text -nameopt RFC2253 -in " + dir.path("leaf.pem"));
        return {verified.output, text.output};
    }

    static CaCreated* root_;
    static CaCreated* issuing_;
};
CaCreated* Issuance::root_ = nullptr;
CaCreated* Issuance::issuing_ = nullptr;

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

TEST_F(Issuance, FromAnOpensslRequest) {
    const std::uint64_t counter = ca().serial_counter;
    auto issued = ca().issue_from_csr(
        request_of(openssl_request("/CN=shop.example", "-addext subjectAltName=DNS:shop.example,DNS:www.shop.example")));
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    EXPECT_EQ(ca().serial_counter, counter + 1);
    // Forty digits are 20 serial bytes at two digits each, so the zero padding of serial_to_hex,
    // which stops at 16 characters, plays no part.
    EXPECT_EQ(issued->serial_hex.size(), 40u);
    EXPECT_EQ(issued->serial_hex, issued->certificate.serial_hex());
    EXPECT_EQ(issued->subject_common_name, "shop.example");
    EXPECT_EQ(issued->issuer, "CN=Issuance CA");
    EXPECT_EQ(issued->profile, CertificateProfile::TlsServer);
    EXPECT_EQ(issued->certificate.issuer_der, ca().certificate().subject_der);
    EXPECT_FALSE(issued->private_key_pem.has_value());
    const auto [verified, text] = check_with_openssl(issued->pem);
    EXPECT_TRUE(contains(verified, ": OK")) << verified;
    // The newline after Digital Signature is part of the match: it fails if another usage follows
    // on that line, as Key Encipherment would.
    for (const char* expected :
         {"Subject: CN=shop.example", "DNS:shop.example, DNS:www.shop.example", "Digital Signature\n",
          "TLS Web Server Authentication", "URI:http://pki.example.test/crl/crl.der",
          "OCSP - URI:http://pki.example.test/aia/ocsp", "CA Issuers - URI:http://pki.example.test/aia/ca.crt"})
        EXPECT_TRUE(contains(text, expected)) << expected << "\n" << text;
}

TEST_F(Issuance, OverridesReplaceTheRequestedSubjectAndNames) {
    // The request asks for asked.example both as common name and as DNS name, so an override that
    // replaced only one of them, or merged the lists, would fail the last check.
    IssueRequest req = request_of(openssl_request("/CN=asked.example", "-addext subjectAltName=DNS:asked.example"));
    req.subject = SubjectName("granted.example");
    req.subject_alt_names = SubjectAltNames{}.add_dns_name("granted.example").add_ip_address(*IpAddress::parse("192.0.2.9"));
    auto issued = ca().issue_from_csr(req);
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    const auto [verified, text] = check_with_openssl(issued->pem);
    EXPECT_TRUE(contains(text, "Subject: CN=granted.example")) << text;
    // DNS names stand before addresses whatever the order of the add_ calls, because
    // write_general_names goes through the lists one kind at a time.
    EXPECT_TRUE(contains(text, "DNS:granted.example, IP Address:192.0.2.9")) << text;
    EXPECT_FALSE(contains(text, "asked.example")) << text;
}

// The CA's issuer name, key identifier, signature identifier and issuer-metadata text are worked
// out once and shared by its templates; a template whose issuer fields were changed after it was
// made must sign those fields, not the CA's, and the signed record must read as its own DER does.
TEST_F(Issuance, TemplatesSignTheirOwnIssuerFields) {
    const base::Bytes other_name = encode_name(SubjectName("Other CA").with_organization("Elsewhere")).value();
    const base::Bytes other_key_id(20, 0xAB);
    // An empty optional leaves the field as template_for_request set it. Each case changes at most
    // one field, so a CA value used by mistake shows up under that case's name.
    struct Case {
        const char* what;
        std::optional<base::Bytes> issuer_der;
        std::optional<base::Bytes> authority_key_id;
        std::optional<IssuerMetadata> metadata;
    };
    IssuerMetadata other_ca = IssuerMetadata::create("00ff00ff00ff00ff");
    // This one and other_time keep the CA's own id and differ in a single other field, so
    // comparing ids alone cannot tell that the CA's ready-made metadata text no longer fits.
    IssuerMetadata other_build = IssuerMetadata::create(ca().issued_ca_id());
    other_build.build = "other \"build\"";
    IssuerMetadata other_time = IssuerMetadata::create(ca().issued_ca_id());
    other_time.issued_at = "2001-02-03T04:05:06Z";
    const Case cases[] = {
        {"as made", std::nullopt, std::nullopt, std::nullopt},
        {"issuer name changed", other_name, std::nullopt, std::nullopt},
        {"key identifier changed", std::nullopt, other_key_id, std::nullopt},
        {"metadata of another CA", std::nullopt, std::nullopt, other_ca},
        {"metadata of another build", std::nullopt, std::nullopt, other_build},
        {"metadata of another time", std::nullopt, std::nullopt, other_time},
    };
    const CertificationRequest csr = openssl_request("/CN=fields.example", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh template for each case keeps one case's changes out of the next.
        auto made = ca().template_for_request(request_of(csr));
        ASSERT_TRUE(made.has_value()) << made.error().to_string();
        CertificateBuilder b = std::move(made).value();
        if (c.issuer_der) b.issuer_der = *c.issuer_der;
        if (c.authority_key_id) b.authority_key_id = *c.authority_key_id;
        if (c.metadata) b.issuer_metadata = *c.metadata;
        auto signed_record = b.sign_with_ca(ca().signer());
        ASSERT_TRUE(signed_record.has_value()) << signed_record.error().to_string();
        // decoded comes only from the signed bytes, so the comparisons below catch a record that
        // kept a CA value the DER does not have.
        auto decoded = decode_certificate_der(signed_record->der);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();

        EXPECT_EQ(decoded->issuer_der, c.issuer_der.value_or(ca().certificate().subject_der));
        EXPECT_EQ(signed_record->issuer, decoded->issuer);
        EXPECT_EQ(signed_record->tbs_signature_algorithm, decoded->tbs_signature_algorithm);
        EXPECT_EQ(signed_record->extensions, decoded->extensions);
        const Extension* aki = decoded->find_extension(oids::authority_key_identifier);
        ASSERT_NE(aki, nullptr);
        EXPECT_EQ(aki->value, authority_key_identifier_value(c.authority_key_id.value_or(ca().key_id())).value());
        const Extension* metadata = decoded->find_extension(oids::issuer_metadata);
        ASSERT_NE(metadata, nullptr);
        // The expected value is read from the builder after the change, so it is the CA's metadata
        // in the first three cases and the replacement in the others.
        EXPECT_EQ(metadata->value, issuer_metadata_value(*b.issuer_metadata).value());
    }
}

// Names given to issuance that cannot name a host never reach a certificate.
TEST_F(Issuance, OverridingNamesThatCannotNameAHostAreRefused) {
    // Each bad name meets its own rule in dns_name_fault: two dots make an empty label, the blank
    // is 0x20 and so within the refused range, and the empty string is refused first of all. The
    // good name added before it shows that one bad name refuses the whole request.
    for (const char* name : {"a..b.example", "a b.example", ""}) {
        SCOPED_TRACE(name);
        IssueRequest req = request_of(openssl_request("/CN=asked.example", ""));
        req.subject_alt_names = SubjectAltNames{}.add_dns_name("granted.example").add_dns_name(name);
        auto issued = ca().issue_from_csr(req);
        ASSERT_FALSE(issued.has_value());
        // add_dns_name takes a name unchecked; the fault appears only when the extension is
        // written, hence the kind Encoding.
        EXPECT_EQ(issued.error().kind(), CoreError::Kind::Encoding) << issued.error().to_string();
        EXPECT_NE(issued.error().to_string().find("in GeneralName [2]"), std::string::npos);
    }
}

// The certificate names exactly what a caller could check with subject_common_name and
// csr_san_dns_names: one common name, the first.
TEST_F(Issuance, RequestSubjectKeepsOnlyItsFirstCommonName) {
    IssueRequest req = request_of(openssl_request("/O=Shop/CN=first.example/CN=second.example", ""));
    EXPECT_EQ(subject_common_name(req.csr.info.subject), "first.example");
    auto issued = ca().issue_from_csr(req);
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    const auto [verified, text] = check_with_openssl(issued->pem);
    // The text option RFC2253 prints the name parts last to first, so CN before O means that the
    // certificate holds O first, as the request does. The organization is kept; only the second
    // common name is gone.
    EXPECT_TRUE(contains(text, "Subject: CN=first.example,O=Shop")) << text;
    EXPECT_FALSE(contains(text, "second.example")) << text;
}

TEST_F(Issuance, RefusalsLeaveTheCounterAlone) {
    CertificationRequest tampered = openssl_request("/CN=tamper.example", "");
    // The signature covers the request's info, so a new subject under the old signature must fail
    // verification. The round trip through encode_name and decode_name turns a SubjectName into
    // the decoded form that info.subject holds.
    tampered.info.subject = decode_name(encode_name(SubjectName("other.example")).value()).value();
    const std::uint64_t counter = ca().serial_counter;
    auto refused = ca().issue_from_csr(request_of(tampered));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Invalid signature: CSR signature verification failed");

    ScratchDir dir;
    ASSERT_EQ(run_command("openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-521 -sha512 -keyout " +
                          dir.path("k.pem") + " -subj /CN=p521 -outform DER -out " + dir.path("r.der"))
                  .status,
              0);
    // from_der reads this request without complaint, so the refusal comes from issuance: the curve
    // is not accepted, though the request is well-formed.
    auto p521 = ca().issue_from_csr(request_of(CertificationRequest::from_der(dir.read("r.der")).value()));
    ASSERT_FALSE(p521.has_value());
    EXPECT_EQ(p521.error().kind(), CoreError::Kind::UnsupportedAlgorithm);

    // Neither a subject nor names: such a certificate would name nothing.
    CsrParams nameless{SubjectName("")};
    auto nameless_csr = CertificationRequest::from_der(build_csr_der(nameless, shared_key(AlgorithmId::EcdsaP256)).value());
    auto empty = ca().issue_from_csr(request_of(nameless_csr.value()));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), CoreError::Kind::InvalidCsr);
    // One comparison covers all three refusals, since the counter was read before the first of
    // them.
    EXPECT_EQ(ca().serial_counter, counter);
}

// An Ed25519 request whose key is relabelled as an X25519 key and signed again: its signature
// verifies under the key bits, but the certificate would certify a key of another kind.
TEST_F(Issuance, RequestsWhoseKeyIsLabelledAsAnotherKindAreNotIssued) {
    const auto& key = shared_key(AlgorithmId::Ed25519);
    auto csr = CertificationRequest::from_der(build_csr_der(CsrParams{SubjectName("x25519.example")}, key).value());
    ASSERT_TRUE(csr.has_value()) << csr.error().to_string();
    csr->info.public_key_info.algorithm.oid = der::Oid::from_text("1.3.101.110").value();
    // The signature covers the key's identifier too, so signing must follow the relabelling; the
    // other way round the request would be refused for its signature instead of its key.
    csr->signature.bytes = key.sign(csr->encode_info().value()).value();
    const std::uint64_t counter = ca().serial_counter;
    auto refused = ca().issue_from_csr(request_of(*csr));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::InvalidCsr);
    EXPECT_EQ(ca().serial_counter, counter);
}

TEST_F(Issuance, SubjectAltNamesAloneGiveACriticalExtension) {
    IssueRequest req = request_of(openssl_request("/", "-addext subjectAltName=DNS:nameless.example"));
    auto issued = ca().issue_from_csr(req);
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    const Extension* san = issued->certificate.find_extension(oids::subject_alt_name);
    ASSERT_NE(san, nullptr);
    // RFC 5280 wants this extension critical when the subject is empty, so that software unable to
    // read the names rejects the certificate. The subject / in the request is such an empty name,
    // encoded as 30 00.
    EXPECT_TRUE(san->critical);
    EXPECT_EQ(issued->certificate.subject_der, (base::Bytes{0x30, 0x00}));
    const auto [verified, text] = check_with_openssl(issued->pem);
    EXPECT_TRUE(contains(verified, ": OK")) << verified;
}

// keyEncipherment goes with rsaEncryption keys only: EC, EdDSA and RSASSA-PSS keys cannot
// encipher keys and must not claim to.
TEST_F(Issuance, ProfilesChooseTheUsages) {
    // The closing newline makes this match only a list that ends there; without it the string
    // would also be found in enciphering, and the two could not be told apart.
    const std::string signing = "Digital Signature\n";
    const std::string enciphering = "Digital Signature, Key Encipherment";
    // present and absent are plain substrings of the certificate text. Key Usage in the Custom row
    // therefore rules out Extended Key Usage too, and the subject used below must not contain
    // words such as TLS or Client.
    struct Case {
        CertificateProfile profile;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        bool enciphers = false;  // keyEncipherment beside digitalSignature for an RSA key
    } cases[] = {
        {CertificateProfile::TlsServer, {"TLS Web Server Authentication"}, {"Client"}, true},
        {CertificateProfile::TlsClient, {signing, "TLS Web Client Authentication"}, {"Server"}},
        {CertificateProfile::TlsServerClient, {"TLS Web Server Authentication, TLS Web Client Authentication"}, {}, true},
        {CertificateProfile::CodeSigning, {signing, "Code Signing"}, {"TLS"}},
        {CertificateProfile::Email, {"E-mail Protection"}, {"TLS"}, true},
        {CertificateProfile::OcspResponder, {signing, "OCSP Signing"}, {"TLS"}},
        {CertificateProfile::SubordinateCa,
         {"CA:TRUE, pathlen:0", "Digital Signature, Certificate Sign, CRL Sign"}, {"Extended Key Usage"}},
        {CertificateProfile::Custom, {}, {"Key Usage", "Basic Constraints"}},
    };
    const struct {
        const char* what;
        std::string key;
        // False for RSA-PSS although it is an RSA key too, because that key is labelled with its
        // own algorithm identifier, which is for signatures only.
        bool rsa_encryption;
    } keys[] = {
        {"P-256", "ec -pkeyopt ec_paramgen_curve:P-256", false},
        {"Ed25519", "ed25519", false},
        {"RSA-PSS", "rsa-pss -pkeyopt rsa_keygen_bits:2048 -sigopt rsa_pss_saltlen:32", false},
        {"RSA", "rsa:2048", true},
    };
    for (const auto& k : keys) {
        const CertificationRequest csr = openssl_request("/CN=profile.example", "", k.key);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.what) + " " + std::string(profile_name(c.profile)));
            IssueRequest req = request_of(csr);
            req.profile = c.profile;
            auto issued = ca().issue_from_csr(req);
            ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
            EXPECT_EQ(issued->profile, c.profile);
            // The verify answer goes unused here: it is asked for a TLS server, and profiles such
            // as CodeSigning cannot pass that.
            const auto [verified, text] = check_with_openssl(issued->pem);
            for (const auto& p : c.present) EXPECT_TRUE(contains(text, p)) << p;
            for (const auto& a : c.absent) EXPECT_FALSE(contains(text, a)) << a;
            // For Email, say, the RSA key must give Digital Signature, Key Encipherment, and the
            // P-256 key Digital Signature alone.
            if (c.enciphers) {
                EXPECT_TRUE(contains(text, k.rsa_encryption ? enciphering : signing)) << text;
            }
            // Of the 32 certificates, four keys by eight profiles, only the three of the RSA key
            // with TlsServer, TlsServerClient and Email may hold Key Encipherment; the other 29
            // are checked for its absence.
            if (!k.rsa_encryption || !c.enciphers) {
                EXPECT_FALSE(contains(text, "Key Encipherment")) << text;
            }
        }
    }
}

TEST_F(Issuance, WithANewKey) {
    const std::uint64_t counter = ca().serial_counter;
    auto issued = ca().issue_with_new_key(SubjectName("tls.example"), AlgorithmId::EcdsaP384, Validity::for_days(30),
                                          SubjectAltNames{}.add_dns_name("tls.example"));
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    EXPECT_EQ(ca().serial_counter, counter + 1);
    ASSERT_TRUE(issued->private_key_pem.has_value());
    auto key = algo::KeyPair::from_pem(AlgorithmId::EcdsaP384, issued->private_key_pem->view());
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    // The public half of the returned PEM must be the key in the certificate, or the caller would
    // hold a key that does not match it.
    EXPECT_EQ(key.value()->public_key_der().value(), issued->certificate.spki_der);
    const auto [verified, text] = check_with_openssl(issued->pem);
    EXPECT_TRUE(contains(verified, ": OK")) << verified;

    // The FIPS policy applies to the new key; the counter has advanced before the refusal.
    const bool before = algo::ALLOW_NON_FIPS_ALGORITHMS.exchange(false);
    auto refused = ca().issue_with_new_key(SubjectName("pq.example"), AlgorithmId::MlDsa44, Validity::for_days(1), {});
    // The switch is global and must be put back before the ASSERT_ below, which returns on failure
    // and would leave the stricter policy on for the tests that follow.
    algo::ALLOW_NON_FIPS_ALGORITHMS = before;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::FipsViolation);
}

TEST(IssuanceWindow, CaOutsideItsValidityIssuesNothing) {
    const auto& key = shared_key(AlgorithmId::EcdsaP256);
    // Makes a self-signed CA that differs only in its validity. create must accept it even outside
    // that window, as value() is taken at once, so the refusals tested below come from issuing.
    // The final 0 is the starting counter that the last check looks for.
    auto ca_with = [&](Validity window) {
        CertificateBuilder b(SubjectName("Window CA"), key.public_key_der().value(), AlgorithmId::EcdsaP256);
        b.validity = window;
        b.basic_constraints = BasicConstraints{true, std::nullopt};
        b.key_usage = KeyUsage::of({KeyUsageBit::KeyCertSign});
        auto der = b.sign_with_key(key).value().der;
        return CertificateAuthority::create(CaKind::Root, der, key.private_key_der().value(), AlgorithmId::EcdsaP256, 0)
            .value();
    };
    const base::UtcTime now = base::UtcTime::now();
    // Both windows stay 24 hours away from now, so the outcome does not depend on how long the
    // test takes.
    auto expired = ca_with({now - std::chrono::hours(48), now - std::chrono::hours(24)});
    auto early = ca_with({now + std::chrono::hours(24), now + std::chrono::hours(48)});
    struct Case {
        CertificateAuthority* ca;
        CoreError::Kind kind;
    } cases[] = {{&expired, CoreError::Kind::CertificateExpired}, {&early, CoreError::Kind::CertificateNotYetValid}};
    const auto csr = CertificationRequest::from_der(build_csr_der(CsrParams{SubjectName("x")}, key).value()).value();
    for (const auto& c : cases) {
        auto from_csr = c.ca->issue_from_csr(IssueRequest{csr, std::nullopt, std::nullopt, Validity::for_days(1)});
        ASSERT_FALSE(from_csr.has_value());
        EXPECT_EQ(from_csr.error().kind(), c.kind) << from_csr.error().to_string();
        auto new_key = c.ca->issue_with_new_key(SubjectName("x"), AlgorithmId::EcdsaP256, Validity::for_days(1), {});
        ASSERT_FALSE(new_key.has_value());
        EXPECT_EQ(new_key.error().kind(), c.kind);
        // Both paths test the window before they advance the counter, unlike the policy refusal in
        // WithANewKey, which comes after it.
        EXPECT_EQ(c.ca->serial_counter, 0u);
    }
}

// A post-quantum CA issues for a post-quantum request; the oracle checks the leaf.
TEST(IssuanceWindow, MlDsaCaIssuesForAnMlDsaRequest) {
    auto root = init_root(CaParams::root("PQ Root", AlgorithmId::MlDsa65));
    ASSERT_TRUE(root.has_value()) << root.error().to_string();
    const auto& leaf_key = shared_key(AlgorithmId::MlDsa44);
    auto csr = CertificationRequest::from_der(
        build_csr_der(CsrParams{SubjectName("pq.example"), {"pq.example"}}, leaf_key).value());
    ASSERT_TRUE(csr.has_value());
    auto issued = root->authority.issue_from_csr(IssueRequest{csr.value(), std::nullopt, std::nullopt, Validity::for_days(7)});
    ASSERT_TRUE(issued.has_value()) << issued.error().to_string();
    // This is the ML-DSA-44 identifier: the certificate must carry the request's key type, not the
    // ML-DSA-65 of the CA that signs it.
    EXPECT_EQ(issued->certificate.public_key_info.algorithm.oid.to_string(), "2.16.840.1.101.3.4.3.17");
    // The pair holds the leaf and the root's public key, so what is checked is the root's
    // signature on the leaf.
    auto answers = testing::oracle_verify({{issued->der, root->authority.certificate().spki_der}});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ok) << answers[0].error;
}

}  // namespace
}  // namespace drelm::core::cert
