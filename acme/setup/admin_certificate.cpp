/*
 * Issues admin client certificates and makes the secrets that go with them.
 * generate_admin_certificate takes a signing CA and a profile, creates a key pair of the CA key's
 * algorithm, signs a certificate whose policy OID encodes the access level, and packs key,
 * certificate and CA certificate into a password-protected bundle. The password is drawn before
 * the bundle is built because it both protects the bundle and feeds the stored hash. A failing
 * step returns early with its name in the error, so the caller gets a complete AdminCertBundle or
 * none.
 */
#include "acme/setup/admin_certificate.hpp"

#include <argon2.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "acme/setup/admin_pfx.hpp"
#include "base/random.hpp"
#include "common/recovery_code.hpp"
#include "core/cert/builder.hpp"
#include "core/cert/certificate.hpp"
#include "core/cert/x509_types.hpp"

namespace drelm::acme::setup {
namespace {

using engine::AcmeError;

// These five values end up inside each encoded hash, so changing them affects new hashes only; a
// verifier reads the old parameters from the old string.
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kArgonSaltLength = 16;
constexpr std::size_t kArgonHashLength = 32;
// 70 % of a day: certificates are due for renewal after 70 % of their lifetime.
constexpr std::int64_t kRenewalSecondsPerDay = 60480;

// Works for any error type with to_string(); the step name goes in front, as in "CA cert parse:
// <text>".
template <typename E>
AcmeError failure(std::string_view step, const E& error) {
    return AcmeError::internal(fmt::format("{}: {}", step, error.to_string()));
}

}  // namespace

std::string_view access_level_text(AccessLevel level) {
    switch (level) {
        case AccessLevel::Viewer: return "Viewer";
        case AccessLevel::Operator: return "Operator";
        case AccessLevel::Admin: return "Admin";
        case AccessLevel::SuperAdmin: return "SuperAdmin";
    }
    // Reached only by a value outside the enum, such as one cast from an integer; it gets the name
    // of the lowest level.
    return "Viewer";
}

// The last arc is the enum value plus one: Viewer (0) gives ...20.1 and SuperAdmin (3) gives
// ...20.4. Reordering the enum would therefore change the meaning of certificates already issued.
std::string access_level_policy_oid(AccessLevel level) {
    return fmt::format("1.3.6.1.4.1.32473.1.20.{}", static_cast<unsigned>(level) + 1);
}

AdminCertProfile AdminCertProfile::superadmin() {
    return AdminCertProfile{"DRELM SuperAdmin", std::nullopt, 365, AccessLevel::SuperAdmin};
}

// The profile is taken by value, so the caller's own copy stays unchanged.
AdminCertProfile AdminCertProfile::with_org(AdminCertProfile profile, std::string_view org) {
    profile.org = std::string(org);
    return profile;
}

// Each pass of the loop spends one 64-bit draw and yields one character or, when the draw is
// rejected, none; a length of zero gives an empty string without drawing.
std::string generate_random_password(std::size_t length) {
    constexpr std::uint64_t kSize = kPasswordAlphabet.size();
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        std::array<std::uint8_t, 8> bytes{};
        base::fill_random_or_exit(bytes);
        std::uint64_t x = 0;
        for (std::size_t i = 0; i < 8; ++i) x |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        // Lemire's multiply-and-reject: the high word of x * 55 is uniform over 0..54 once the
        // draws whose low word falls in the uneven tail are thrown away.
        const unsigned __int128 product = static_cast<unsigned __int128>(x) * kSize;
        // Keeps a draw only if its low word is below 55 * 2^58. That window is a multiple of 55
        // long, so exactly 2^58 values of x lead to each character. About 55 of 64 draws pass, and
        // the loop repeats for the rest.
        if ((static_cast<std::uint64_t>(product) >> 58) > kSize - 1) continue;
        out.push_back(kPasswordAlphabet[static_cast<std::size_t>(product >> 64)]);
    }
    return out;
}

base::Result<std::string, AcmeError> hash_secret_argon2id(std::string_view secret) {
    std::array<std::uint8_t, kArgonSaltLength> salt{};
    if (auto filled = base::fill_random(salt); !filled)
        return base::Err(AcmeError::internal("Password hashing failed: " + filled.error().to_string()));
    // The length includes the terminating null that the C library writes.
    const std::size_t length = argon2_encodedlen(kArgonPasses, kArgonMemoryKib, kArgonLanes, kArgonSaltLength,
                                                 kArgonHashLength, Argon2_id);
    std::string encoded(length, '\0');
    const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKib, kArgonLanes, secret.data(), secret.size(),
                                         salt.data(), salt.size(), kArgonHashLength, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return base::Err(AcmeError::internal(fmt::format("Password hashing failed: {}", argon2_error_message(rc))));
    // Cuts the buffer at that null, so the stored string holds the PHC text alone.
    encoded.resize(std::strlen(encoded.c_str()));
    return encoded;
}

base::Result<AdminCertBundle, AcmeError> generate_admin_certificate(const AdminSigningCa& ca,
                                                                    const AdminCertProfile& profile) {
    namespace cert = core::cert;
    if (!ca.ca_key) return base::Err(AcmeError::internal("Key generation failed: no CA key"));
    // The new key follows the CA key's algorithm, and the same value is handed to the builder
    // below.
    const core::algo::AlgorithmId algorithm = ca.ca_key->algorithm();
    auto key = core::algo::KeyPair::generate(algorithm);
    if (!key) return base::Err(failure("Key generation failed", key.error()));

    cert::SubjectName subject(profile.cn);
    subject.organization = profile.org;
    const cert::Validity validity = cert::Validity::for_days(profile.validity_days);

    auto public_key = (*key)->public_key_der();
    if (!public_key) return base::Err(failure("Public key encoding", public_key.error()));

    // The CA certificate is decoded for two things: its subject name and its key identifier.
    auto ca_certificate = cert::decode_certificate_der(ca.ca_certificate_der);
    if (!ca_certificate) return base::Err(failure("CA cert parse", ca_certificate.error()));

    cert::CertificateBuilder builder(std::move(subject), std::move(*public_key), algorithm);
    builder.validity = validity;
    // The issuer is the CA's subject in its encoded form rather than rebuilt from text, so the
    // names compare equal byte for byte.
    builder.issuer_der = ca_certificate->subject_der;
    builder.basic_constraints = cert::BasicConstraints{};
    builder.key_usage = cert::KeyUsage::of({cert::KeyUsageBit::DigitalSignature});
    builder.extended_key_usage = std::vector<core::der::Oid>{cert::oids::kp_client_auth};
    // The identifier the CA certificate itself carries, so path builders match the two.
    builder.authority_key_id = cert::certificate_key_identifier(*ca_certificate);
    auto policy = core::der::Oid::from_text(access_level_policy_oid(profile.access_level));
    if (!policy) return base::Err(AcmeError::internal("Certificate build failed: " + policy.error().to_string()));
    builder.certificate_policies = cert::CertificatePolicies::from_oids({*policy});

    auto signed_certificate = builder.sign_with_key(*ca.ca_key);
    if (!signed_certificate) return base::Err(failure("Certificate build failed", signed_certificate.error()));

    AdminCertBundle bundle;
    bundle.serial_hex = signed_certificate->serial_hex();
    auto der = cert::encode_certificate_der(*signed_certificate);
    if (!der) return base::Err(failure("Certificate encoding", der.error()));
    auto pem = cert::certificate_to_pem(*signed_certificate);
    if (!pem) return base::Err(failure("Certificate PEM encoding", pem.error()));
    bundle.certificate_pem = std::move(*pem);

    bundle.pfx_password = generate_pfx_password();
    bundle.recovery_code = common::generate_recovery_code();
    bundle.password_hash = DRELM_TRY(hash_secret_argon2id(bundle.pfx_password));
    std::string code_characters = bundle.recovery_code;
    // The hash covers the eight characters without the dash, so a check must strip the dash from
    // the typed code first.
    std::erase(code_characters, '-');
    bundle.recovery_code_hash = DRELM_TRY(hash_secret_argon2id(code_characters));

    auto private_key = (*key)->private_key_der();
    if (!private_key) return base::Err(failure("Private key encoding", private_key.error()));
    // The same password string that was hashed above protects the bundle; a second draw would
    // leave hash and bundle apart.
    bundle.pfx = DRELM_TRY(build_admin_pfx(private_key->view(), *der, ca.ca_certificate_der, bundle.pfx_password));

    const std::int64_t not_before = validity.not_before.unix_seconds();
    bundle.expires_at = validity.not_after.unix_seconds();
    // With 365 days this is 365 * 60480 = 22075200 seconds, or 255.5 days, after notBefore. The
    // 64-bit cast keeps the product from wrapping at 32 bits.
    bundle.renewal_after = not_before + static_cast<std::int64_t>(profile.validity_days) * kRenewalSecondsPerDay;
    return bundle;
}

}  // namespace drelm::acme::setup
