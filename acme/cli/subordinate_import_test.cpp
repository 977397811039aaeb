/*
 * Exercises the traversal check, the certificate reader and the subject and key checks on
 * certificates made in memory, without a parent CA. A helper generates a key, has it sign a
 * certificate for itself and hands back both; the tests give the reader the DER or a PEM wrapping
 * of it and pass the decoded certificate on to the checks. Refusals are told apart by error kind,
 * by message or by the value the error carries.
 */
#include "acme/cli/subordinate_import.hpp"

#include <gtest/gtest.h>

#include "core/algo/key_pair.hpp"
#include "core/cert/builder.hpp"
#include "core/der/pem.hpp"

namespace drelm::acme::cli {
namespace {

using core::algo::AlgorithmId;

// The encoded forms count anywhere inside a component, so "a%2e%2eb" is caught, while the plain
// form counts only as a whole component, so "..hidden" passes.
TEST(HasPathTraversal, CatchesParentComponentsAndTheEncodedForms) {
    const std::pair<const char*, bool> cases[] = {
        {"/opt/drelm-acme/drelm-acme.csr", false},
        {"../drelm-acme.csr", true},
        {"/opt/drelm-acme/../etc/passwd", true},
        {"/opt/..hidden/x", false},
        {"/opt/a%2e%2eb/x", true},
        {"/opt/%2E%2E/x", true},
        {"/opt/..%2fetc", true},
        {"/opt/..%5Cetc", true},
        // Mixed case is not one of the forms.
        {"/opt/%2e%2E/x", false},
        {"/opt/..%2Fetc%5c", true},
        {"/opt/\xff%2e%2e/x", false},  // a component that is not UTF-8 is skipped
        {"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(has_path_traversal(path), expected) << path;
}

// Keeps the private key beside its certificate, because the key check needs the PEM of the one and
// the decoded form of the other.
struct Made {
    std::unique_ptr<core::algo::KeyPair> key;
    base::Bytes der;
};

Made certificate(AlgorithmId algorithm, core::cert::SubjectName subject) {
    // This switch is global and nothing here sets it back, so it stays on for whatever runs later
    // in the same process.
    core::algo::ALLOW_NON_FIPS_ALGORITHMS = true;
    auto key = core::algo::KeyPair::generate(algorithm).value();
    // The certified key is also the signing key. It is moved into the result only after signing,
    // the last step that needs it.
    core::cert::CertificateBuilder builder(std::move(subject), key->public_key_der().value(), algorithm);
    auto signed_certificate = builder.sign_with_key(*key).value();
    return {std::move(key), signed_certificate.der};
}

TEST(ReadImportedCertificate, TakesTheFirstPemBlockOrElseDer) {
    const Made first = certificate(AlgorithmId::EcdsaP256, core::cert::SubjectName("first"));
    const Made second = certificate(AlgorithmId::EcdsaP256, core::cert::SubjectName("second"));
    const std::string both = "text before\n" + core::der::pem_encode("CERTIFICATE", first.der) +
                             core::der::pem_encode("CERTIFICATE", second.der, core::der::pem_lf) + "after";
    auto read = read_imported_certificate(base::as_bytes(both));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->der, first.der);
    auto der = read_imported_certificate(second.der);
    ASSERT_TRUE(der) << der.error().to_string();
    EXPECT_EQ(der->der, second.der);
    // Unicode white space inside the body is dropped too.
    std::string spaced = core::der::pem_encode("CERTIFICATE", first.der, core::der::pem_lf);
    // The header line takes 27 characters and its line feed one, so offset 40 lies 12 characters
    // into the first line of base64, well clear of the header the reader searches for.
    spaced.insert(40, "\u00a0\u2003");
    auto spaced_read = read_imported_certificate(base::as_bytes(spaced));
    ASSERT_TRUE(spaced_read) << spaced_read.error().to_string();
    EXPECT_EQ(spaced_read->der, first.der);
}

TEST(VerifySubjectCn, TheLastCommonNameDecides) {
    core::cert::SubjectName subject("Issuing CA");
    auto made = certificate(AlgorithmId::EcdsaP256, subject.with_organization("O"));
    auto read = read_imported_certificate(made.der).value();
    EXPECT_TRUE(verify_subject_cn(read, "Issuing CA"));
    const auto mismatch = verify_subject_cn(read, "issuing ca");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().to_string(),
              "Certificate subject does not match expected CN: expected 'issuing ca', got 'Issuing CA'");
    // Two commonNames: the last one counts; none: "<no CN>".
    for (const auto& rdn : core::cert::DistinguishedName(read.subject))
        if (rdn.front().type == core::der::Oid::literal("2.5.4.3")) read.subject.push_back(rdn);
    // The loop above ran over a copy of the subject, since appending to the list being walked
    // would invalidate its iterators. The appended element is now renamed, which leaves "Issuing
    // CA" followed by "last". Only the decoded fields change, not `der`, so the check must be
    // reading those fields.
    read.subject.back().front().value.content = base::Bytes{'l', 'a', 's', 't'};
    read.subject.push_back(core::cert::RelativeDistinguishedName{read.subject.front()});
    EXPECT_TRUE(verify_subject_cn(read, "last"));
    read.subject.clear();
    EXPECT_EQ(verify_subject_cn(read, "x").error().got(), "<no CN>");
}

TEST(VerifyPendingKeyMatch, ComparesTheKeyEachFamilyExports) {
    for (const AlgorithmId algorithm : {AlgorithmId::EcdsaP384, AlgorithmId::MlDsa65, AlgorithmId::MlDsa44EcdsaP256}) {
        SCOPED_TRACE(std::string(core::algo::variant_name(algorithm)));
        const Made made = certificate(algorithm, core::cert::SubjectName("CA"));
        const auto read = read_imported_certificate(made.der).value();
        const std::string pem(made.key->private_key_pem().value().view());
        EXPECT_TRUE(verify_pending_key_match(algorithm, read, pem));
        // Same algorithm and same subject but a fresh key, so the key is what the refusal below
        // has to come from.
        const Made other = certificate(algorithm, core::cert::SubjectName("CA"));
        const auto mismatch = verify_pending_key_match(algorithm, read, std::string(other.key->private_key_pem().value().view()));
        ASSERT_FALSE(mismatch);
        EXPECT_EQ(mismatch.error().kind(), SubordinateImportError::Kind::KeyMismatch);
    }
    const Made p256 = certificate(AlgorithmId::EcdsaP256, core::cert::SubjectName("CA"));
    // Certificate and PEM belong together here and only the algorithm is wrong. The PEM then fails
    // to load as an ML-DSA key, which is reported as Key and not as KeyMismatch.
    const auto wrong_kind = verify_pending_key_match(AlgorithmId::MlDsa65, read_imported_certificate(p256.der).value(),
                                                     std::string(p256.key->private_key_pem().value().view()));
    ASSERT_FALSE(wrong_kind);
    EXPECT_EQ(wrong_kind.error().kind(), SubordinateImportError::Kind::Key);
    // `rfind` with position 0 matches only at the start, which makes this a prefix test; the text
    // after the prefix is left open.
    EXPECT_EQ(wrong_kind.error().to_string().rfind("Key error: failed to load private key: ", 0), 0u)
        << wrong_kind.error().to_string();
}

}  // namespace
}  // namespace drelm::acme::cli
