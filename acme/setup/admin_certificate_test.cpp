/*
 * Checks admin certificate generation end to end: a throwaway CA is made, an admin certificate
 * with its PFX, secrets and hashes is issued from it, and the result is read back. Much of the
 * reading back is left to programs outside this codebase (openssl, xxd, Python with cryptography
 * and argon2, the NSS tools), so these must be installed where the tests run. The fixture tests
 * share one CA and one bundle, built once, and only read them. Other tests build their own CA, and
 * one briefly changes a process-wide algorithm switch and puts it back.
 */
#include "acme/setup/admin_certificate.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "acme/setup/admin_pfx.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "core/cert/authority.hpp"
#include "core/cert/certificate.hpp"

namespace drelm::acme::setup {
namespace {

using base::testing::run_command;
using base::testing::ScratchDir;
using base::testing::shell_quote;
using core::algo::AlgorithmId;
namespace cert = core::cert;

// One CA in two forms: what the CA creation returned, for comparing against, and the certificate
// and key that generate_admin_certificate signs with. Both must describe the same CA, or the
// issuer and key identifier checks mean nothing.
struct TestCa {
    cert::CaCreated created;
    AdminSigningCa signing;
};

// A root as the setup makes it (OU and DC in its subject, so the issuer must be copied whole),
// with an issuing CA under it when `two_tier`.
TestCa make_ca(AlgorithmId algorithm, bool two_tier = false) {
    auto params = cert::CaParams::root("Example Root CA", algorithm);
    params.subject.organization = "Example Org";
    params.subject.organizational_units = {"PKI"};
    params.subject.domain_components = {"example", "com"};
    auto root = cert::init_root(params);
    // ASSERT_* returns from a void function, so this helper, which returns a value, reports
    // through EXPECT_*. The streamed error text is evaluated only on failure.
    EXPECT_TRUE(root) << root.error().to_string();
    cert::CaCreated signer = std::move(*root);
    if (two_tier) {
        auto issuing_params = cert::CaParams::intermediate("Example Issuing CA", algorithm);
        issuing_params.subject.organizational_units = {"PKI"};
        issuing_params.subject.domain_components = {"example", "com"};
        // The root signs the issuing CA here, so this has to happen while signer still holds the
        // root; the assignment below then replaces it.
        auto issuing = cert::init_intermediate(issuing_params, signer.authority);
        EXPECT_TRUE(issuing) << issuing.error().to_string();
        signer = std::move(*issuing);
    }
    // The key is read from the PEM before signer is moved into the result.
    auto key = core::algo::KeyPair::from_pem(algorithm, signer.private_key_pem.view());
    EXPECT_TRUE(key) << key.error().to_string();
    TestCa ca{std::move(signer), {}};
    // Taken from ca.created because signer has been moved from by now.
    ca.signing.ca_certificate_der = ca.created.certificate_der;
    ca.signing.ca_key = std::move(*key);
    return ca;
}

// The parameters and salt are read from the PHC string itself, so a hash verifies whatever cost it
// was made with. A mismatch and a string that cannot be decoded both give false.
bool phc_verifies(const std::string& phc, std::string_view secret) {
    return argon2id_verify(phc.c_str(), secret.data(), secret.size()) == ARGON2_OK;
}

TEST(AdminCertProfile, SuperAdminPresetAndWithOrg) {
    const AdminCertProfile preset = AdminCertProfile::superadmin();
    EXPECT_EQ(preset.cn, "DRELM SuperAdmin");
    EXPECT_FALSE(preset.org);
    EXPECT_EQ(preset.validity_days, 365u);
    EXPECT_EQ(preset.access_level, AccessLevel::SuperAdmin);
    // The organization is set twice on purpose: the second call must replace "Old", not add to it,
    // and the fields below must come through both calls unchanged.
    const AdminCertProfile with = AdminCertProfile::with_org(AdminCertProfile::with_org(preset, "Old"), "Example Org");
    EXPECT_EQ(with.org, "Example Org");
    EXPECT_EQ(with.cn, preset.cn);
    EXPECT_EQ(with.validity_days, preset.validity_days);
    EXPECT_EQ(with.access_level, preset.access_level);
}

TEST(AccessLevel, TextsAndPolicyArcs) {
    const std::array<std::pair<AccessLevel, std::string_view>, 4> cases{{{AccessLevel::Viewer, "Viewer"},
                                                                         {AccessLevel::Operator, "Operator"},
                                                                         {AccessLevel::Admin, "Admin"},
                                                                         {AccessLevel::SuperAdmin, "SuperAdmin"}}};
    // The position in the table gives the last arc of the OID: Viewer at index 0 ends in .1 and
    // SuperAdmin at index 3 ends in .4. Reordering the rows breaks the expectation.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(access_level_text(cases[i].first), cases[i].second);
        EXPECT_EQ(access_level_policy_oid(cases[i].first), "1.3.6.1.4.1.32473.1.20." + std::to_string(i + 1));
    }
}

TEST(GeneratedPasswords, HaveTheirLengthsAndUseEveryAlphabetCharacterEvenly) {
    EXPECT_EQ(generate_pfx_password().size(), 16u);
    EXPECT_EQ(generate_dashboard_password().size(), 20u);
    // 55,000 characters put about 1,000 on each of the 55; a chi-square over 54 degrees of freedom
    // stays below 110 except with a chance under 1e-5 when the draw is uniform, and a modulo bias
    // or a wrong rejection bound lands far above it.
    std::array<int, 55> counts{};
    // 2750 passwords of 20 characters give the 55,000 draws.
    for (int i = 0; i < 2750; ++i) {
        for (char c : generate_dashboard_password()) {
            const auto index = kPasswordAlphabet.find(c);
            // Stops before a character outside the alphabet could be used as an index into counts.
            ASSERT_NE(index, std::string_view::npos) << c;
            ++counts[index];
        }
    }
    double chi2 = 0;
    // Each term is the squared distance from the expected 1000, divided by 1000: a character seen
    // 1030 times adds 900 / 1000 = 0.9.
    for (int c : counts) chi2 += (c - 1000.0) * (c - 1000.0) / 1000.0;
    EXPECT_LT(chi2, 110.0);
    // Characters that are easily mistaken for one another when a password is typed by hand must
    // not be in the alphabet.
    for (char excluded : std::string_view("IOilo01")) EXPECT_EQ(kPasswordAlphabet.find(excluded), std::string_view::npos);
}

TEST(HashSecretArgon2id, WritesThePhcStringWithItsParametersAndAFreshSalt) {
    auto first = hash_secret_argon2id("secret");
    auto second = hash_secret_argon2id("secret");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
    // 22 characters of salt, "$", 43 of hash: unpadded Base64 of 16 and 32 bytes.
    const std::string tail = first->substr(std::string_view("$argon2id$v=19$m=19456,t=2,p=1$").size());
    ASSERT_EQ(tail.size(), 22u + 1u + 43u) << tail;
    // The salt fills indexes 0 to 21, so the separator stands at 22.
    EXPECT_EQ(tail[22], '$');
    // The secret and parameters are the same in both calls, so only a new salt can make the
    // strings differ.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(phc_verifies(*first, "secret"));
    EXPECT_FALSE(phc_verifies(*first, "Secret"));
}

// Everything a certificate peer can see, checked with the openssl command line.
class AdminCertificateOpenssl : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so key generation and the slow hashing are not
    // repeated for each test. The CA is two-tier, so the signer is an issuing CA and not a
    // self-signed root.
    static void SetUpTestSuite() {
        ca_ = new TestCa(make_ca(AlgorithmId::EcdsaP256, true));
        auto bundle = generate_admin_certificate(
            ca_->signing, AdminCertProfile{"Ops Team 1", std::string("Example Org"), 365, AccessLevel::Operator});
        ASSERT_TRUE(bundle) << bundle.error().to_string();
        bundle_ = new AdminCertBundle(std::move(*bundle));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works when setup stopped before the
        // bundle was made.
        delete bundle_;
        delete ca_;
    }
    // Static because a new fixture object is made for each test, while the CA and bundle must
    // outlive them all.
    static TestCa* ca_;
    static AdminCertBundle* bundle_;
};
TestCa* AdminCertificateOpenssl::ca_ = nullptr;
AdminCertBundle* AdminCertificateOpenssl::bundle_ = nullptr;

TEST_F(AdminCertificateOpenssl, ExtensionsComeInTheirOrderWithTheirBytes) {
    ScratchDir dir;
    const std::string pem = dir.write("admin.pem", bundle_->certificate_pem);
    const auto text = run_command("openssl x509 -noout -text -in " + pem);
    ASSERT_EQ(text.status, 0) << text.output;
    const std::vector<std::string> order = {"X509v3 Basic Constraints:", "X509v3 Key Usage: critical",
                                            "X509v3 Extended Key Usage:", "X509v3 Subject Key Identifier:",
                                            "X509v3 Authority Key Identifier:", "X509v3 Certificate Policies:"};
    std::size_t at = 0;
    for (const std::string& name : order) {
        // The search starts at the previous heading, so a heading that comes too early in the
        // output is not found and the test fails.
        const auto found = text.output.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << "\n" << text.output;
        at = found;
    }
    // The line break in the pattern matters: a further usage listed after this one would put a
    // comma there instead.
    EXPECT_NE(text.output.find("Digital Signature\n"), std::string::npos);
    EXPECT_NE(text.output.find("TLS Web Client Authentication\n"), std::string::npos);
    EXPECT_NE(text.output.find("Policy: 1.3.6.1.4.1.32473.1.20.2\n"), std::string::npos);
    // The second search starts one character past the first match, so it finds only another
    // policy.
    EXPECT_EQ(text.output.find("Policy:", text.output.find("Policy:") + 1), std::string::npos) << "one policy only";
    EXPECT_EQ(text.output.find("Alternative Name"), std::string::npos);
    EXPECT_EQ(text.output.find("CRL Distribution"), std::string::npos);
    EXPECT_EQ(text.output.find("Authority Information Access"), std::string::npos);
    EXPECT_NE(text.output.find("Subject: O = Example Org, CN = Ops Team 1\n"), std::string::npos) << text.output;

    // keyUsage is the BIT STRING 03 02 07 80; basicConstraints an empty SEQUENCE, not critical.
    const std::string der = dir.path("admin.der");
    ASSERT_EQ(run_command("openssl x509 -in " + pem + " -outform DER -out " + der).status, 0);
    // xxd breaks its output into lines; without joining them a break could fall inside one of the
    // byte patterns below.
    const auto dump = run_command("xxd -p " + der + " | tr -d '\\n'");
    // Read in order: the keyUsage OID, the critical flag set to TRUE (01 01 ff), then a 4-byte
    // OCTET STRING around the BIT STRING. Its 07 counts unused bits and 80 sets the first bit,
    // digitalSignature.
    EXPECT_NE(dump.output.find("0603551d0f0101ff040403020780"), std::string::npos) << dump.output;
    // The OCTET STRING follows the OID directly, with no 01 01 ff between them, which is what
    // makes the extension non-critical. The empty SEQUENCE leaves cA at its default, false.
    EXPECT_NE(dump.output.find("0603551d1304023000"), std::string::npos) << dump.output;
}

TEST_F(AdminCertificateOpenssl, IssuerAndAuthorityKeyIdMatchTheCaCertificate) {
    ScratchDir dir;
    const std::string pem = dir.write("admin.pem", bundle_->certificate_pem);
    const std::string ca = dir.write("ca.pem", ca_->created.certificate_pem);
    // tail keeps the value line and drops the heading, which differs between the two extensions.
    const auto aki = run_command("openssl x509 -noout -ext authorityKeyIdentifier -in " + pem + " | tail -1");
    const auto ski = run_command("openssl x509 -noout -ext subjectKeyIdentifier -in " + ca + " | tail -1");
    // Two failed commands with empty output would compare equal, so an empty value is ruled out
    // first.
    ASSERT_FALSE(ski.output.empty());
    EXPECT_EQ(aki.output, ski.output);
    const auto issuer = run_command("openssl x509 -noout -issuer -nameopt RFC2253 -in " + pem);
    const auto subject = run_command("openssl x509 -noout -subject -nameopt RFC2253 -in " + ca);
    // Cuts each line after its first '=', removing the "issuer=" and "subject=" labels so that
    // only the names are compared.
    EXPECT_EQ(issuer.output.substr(issuer.output.find('=') + 1), subject.output.substr(subject.output.find('=') + 1));
    EXPECT_NE(subject.output.find("DC=example"), std::string::npos) << subject.output;
}

TEST_F(AdminCertificateOpenssl, VerifiesAsAClientCertificateUnderTheChain) {
    ScratchDir dir;
    const std::string pem = dir.write("admin.pem", bundle_->certificate_pem);
    const std::string issuing = dir.write("issuing.pem", ca_->created.certificate_pem);
    // The issuing CA stands as the trust anchor: the admin certificate's own fields decide.
    const auto verify = run_command("openssl verify -partial_chain -purpose sslclient -CAfile " + issuing + " " + pem);
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Only the purpose differs from the command above, so with that one passing, a failure here
    // comes from the extended key usage, which lists client authentication alone.
    const auto as_server = run_command("openssl verify -partial_chain -purpose sslserver -CAfile " + issuing + " " + pem);
    EXPECT_NE(as_server.status, 0) << as_server.output;
}

TEST_F(AdminCertificateOpenssl, PfxOpensInOpensslLegacyPythonAndNss) {
    ScratchDir dir;
    const std::string pfx = dir.write("admin.pfx", bundle_->pfx);
    const std::string pass = shell_quote("pass:" + bundle_->pfx_password);
    // The RC2 and 3DES encryption expected below is in the legacy provider of OpenSSL 3, which
    // -legacy loads.
    const auto info = run_command("openssl pkcs12 -legacy -info -nokeys -passin " + pass + " -in " + pfx);
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("MAC: sha1, Iteration 2048"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("friendlyName: DRELM Admin"), std::string::npos) << info.output;
    const auto wrong = run_command("openssl pkcs12 -legacy -info -nokeys -passin pass:wrong -in " + pfx);
    EXPECT_NE(wrong.status, 0);

    // The script checks what the listing cannot: the private key belongs to the admin certificate,
    // and exactly one further certificate is included.
    const std::string script = dir.write("open.py", R"(
import sys
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.hazmat.primitives.asymmetric import ec
data = open(sys.argv[1], 'rb').read()
p12 = pkcs12.load_pkcs12(data, sys.argv[2].encode())
assert isinstance(p12.key, ec.EllipticCurvePrivateKey)
assert p12.cert.friendly_name == b'DRELM Admin', p12.cert.friendly_name
assert p12.key.public_key().public_numbers() == p12.cert.certificate.public_key().public_numbers()
assert len(p12.additional_certs) == 1
print(p12.cert.certificate.subject.rfc4514_string(), '|', p12.additional_certs[0].certificate.subject.rfc4514_string())
)");
    const auto python = run_command("/usr/bin/python3 " + script + " " + pfx + " " + shell_quote(bundle_->pfx_password));
    ASSERT_EQ(python.status, 0) << python.output;
    // RFC 4514 text runs from the last name part to the first, so CN precedes O here although the
    // certificate stores O first. The second name shows that the included certificate is the
    // issuing CA, not the root.
    EXPECT_EQ(python.output, "CN=Ops Team 1,O=Example Org | CN=Example Issuing CA,OU=PKI,DC=com,DC=example\n");

    const std::string db = dir.path("nss");
    // certutil -N needs the directory to exist already.
    std::filesystem::create_directory(db);
    ASSERT_EQ(run_command("certutil -N -d sql:" + db + " --empty-password").status, 0);
    const auto imported = run_command("pk12util -i " + pfx + " -d sql:" + db + " -W " + shell_quote(bundle_->pfx_password));
    ASSERT_EQ(imported.status, 0) << imported.output;
    const auto listed = run_command("certutil -L -d sql:" + db);
    EXPECT_NE(listed.output.find("DRELM Admin"), std::string::npos) << listed.output;
    // Listing the keys as well shows that the private key was imported and not just the
    // certificate.
    const auto keys = run_command("certutil -K -d sql:" + db);
    EXPECT_NE(keys.output.find("DRELM Admin"), std::string::npos) << keys.output;
}

TEST_F(AdminCertificateOpenssl, SecretsHashesAndTimes) {
    EXPECT_EQ(bundle_->pfx_password.size(), 16u);
    ASSERT_EQ(bundle_->recovery_code.size(), 9u);
    std::string code = bundle_->recovery_code;
    // The recovery code is hashed without its dash, so whoever verifies one must strip it first;
    // the code as shown to the user does not match, as checked below.
    std::erase(code, '-');
    EXPECT_TRUE(phc_verifies(bundle_->password_hash, bundle_->pfx_password));
    EXPECT_TRUE(phc_verifies(bundle_->recovery_code_hash, code));
    EXPECT_FALSE(phc_verifies(bundle_->recovery_code_hash, bundle_->recovery_code));
    // python3-argon2 reads the same strings.
    const auto python = run_command("/usr/bin/python3 -c " +
                                    shell_quote("import argon2,sys; h=argon2.PasswordHasher(); "
                                                "print(h.verify(sys.argv[1], sys.argv[2]), "
                                                "argon2.extract_parameters(sys.argv[1]))") +
                                    " " + shell_quote(bundle_->password_hash) + " " + shell_quote(bundle_->pfx_password));
    // "True " comes from h.verify; the rest is the text of the parameters parsed from the hash.
    for (const char* part : {"True ", "type=<Type.ID: 2>", "version=19", "salt_len=16", "hash_len=32", "time_cost=2",
                             "memory_cost=19456", "parallelism=1"})
        EXPECT_NE(python.output.find(part), std::string::npos) << part << " in " << python.output;

    // Works back from the expiry: the certificate is valid for 365 days plus 300 seconds, so its
    // start lies that far before expires_at.
    const std::int64_t not_before = bundle_->expires_at - 365 * 86400 - 300;
    // 60480 seconds is 70% of a day, so renewal opens 255.5 days after the start of a 365-day
    // certificate.
    EXPECT_EQ(bundle_->renewal_after - not_before, 365 * 60480);
    EXPECT_EQ(bundle_->serial_hex.size(), 40u);
    // 40 hex digits are 20 bytes. A first digit below 8 leaves the top bit clear, so the serial is
    // a positive DER INTEGER without an extra leading zero byte.
    EXPECT_LT(bundle_->serial_hex[0], '8');
}

TEST(GenerateAdminCertificate, FollowsTheCaAlgorithmAndKeepsSubjectToCnWithoutOrg) {
    struct Case {
        AlgorithmId algorithm;
        const char* key_text;  // what openssl names the key
    };
    // Two unlike key types show that the admin key takes its algorithm from the CA and not from a
    // fixed choice.
    for (const Case& c : {Case{AlgorithmId::Rsa3072, "Public-Key: (3072 bit)"},
                          Case{AlgorithmId::EcdsaP384, "NIST CURVE: P-384"}}) {
        TestCa ca = make_ca(c.algorithm);
        auto bundle = generate_admin_certificate(ca.signing, AdminCertProfile{"viewer", std::nullopt, 30, AccessLevel::Viewer});
        ASSERT_TRUE(bundle) << bundle.error().to_string();
        ScratchDir dir;
        const auto text = run_command("openssl x509 -noout -text -in " + dir.write("a.pem", bundle->certificate_pem));
        EXPECT_NE(text.output.find(c.key_text), std::string::npos) << text.output;
        EXPECT_NE(text.output.find("Subject: CN = viewer\n"), std::string::npos) << text.output;
        EXPECT_NE(text.output.find("Policy: 1.3.6.1.4.1.32473.1.20.1\n"), std::string::npos);
        // Unpacks the key with the generated password and pipes it to a consistency check. The
        // status is that of the last command in the pipe, which also fails when no key reaches it.
        const auto keys = run_command("openssl pkcs12 -legacy -nocerts -nodes -passin " +
                                      shell_quote("pass:" + bundle->pfx_password) + " -in " +
                                      dir.write("a.pfx", bundle->pfx) + " | openssl pkey -noout -check");
        EXPECT_EQ(keys.status, 0) << keys.output;
    }
}

TEST(GenerateAdminCertificate, FailuresNameTheirStep) {
    TestCa ca = make_ca(AlgorithmId::EcdsaP256);
    // 30 00 is an empty SEQUENCE: well-formed DER, but no certificate. The key is a real one, so
    // the parse step is the one that fails.
    AdminSigningCa broken{base::Bytes{0x30, 0x00}, std::move(ca.signing.ca_key)};
    auto result = generate_admin_certificate(broken, AdminCertProfile::superadmin());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with("Internal error: CA cert parse: ")) << result.error().to_string();

    // Outside the wizard a CA of a non-FIPS algorithm cannot get an admin key.
    const bool allowed = core::algo::ALLOW_NON_FIPS_ALGORITHMS.exchange(true);
    TestCa ed = make_ca(AlgorithmId::Ed25519);
    core::algo::ALLOW_NON_FIPS_ALGORITHMS = false;
    result = generate_admin_certificate(ed.signing, AdminCertProfile::superadmin());
    // Restored before the assertions, because a failing ASSERT_* returns at once and would leave
    // the changed switch to later tests.
    core::algo::ALLOW_NON_FIPS_ALGORITHMS = allowed;
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with("Internal error: Key generation failed: "))
        << result.error().to_string();
}

TEST(BuildAdminPfx, EachUseDrawsItsOwnSaltSoTwoBuildsDiffer) {
    TestCa ca = make_ca(AlgorithmId::EcdsaP256);
    auto key = ca.signing.ca_key->private_key_der();
    ASSERT_TRUE(key);
    // The CA's own key and certificate fill every role, since this test needs valid input but no
    // real admin certificate.
    auto first = build_admin_pfx(key->view(), ca.signing.ca_certificate_der, ca.signing.ca_certificate_der, "pw");
    auto second = build_admin_pfx(key->view(), ca.signing.ca_certificate_der, ca.signing.ca_certificate_der, "pw");
    ASSERT_TRUE(first && second);
    // All inputs are equal, so the difference has to come from random values drawn during each
    // build.
    EXPECT_NE(*first, *second);
    ScratchDir dir;
    // Only the exit status is checked: it shows that the file still opens with its password.
    const auto salts = run_command("openssl pkcs12 -legacy -info -noout -passin pass:pw -in " + dir.write("a.pfx", *first));
    EXPECT_EQ(salts.status, 0) << salts.output;
}

}  // namespace
}  // namespace drelm::acme::setup
