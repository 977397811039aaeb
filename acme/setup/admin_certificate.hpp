#pragma once
// Admin client certificates: a fresh key, a client-authentication certificate from the local CA
// whose certificate policy names the holder's access level, the PKCS#12 bundle, its generated
// password, a recovery code and Argon2id hashes of both secrets. Also the password generator of
// the dashboard's Basic-authentication password.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acme/engine/acme_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/key_pair.hpp"

namespace drelm::acme::setup {

enum class AccessLevel : std::uint8_t { Viewer, Operator, Admin, SuperAdmin };

// "Viewer", "Operator", "Admin", "SuperAdmin".
std::string_view access_level_text(AccessLevel level);
// 1.3.6.1.4.1.32473.1.20.{level + 1}.
std::string access_level_policy_oid(AccessLevel level);

struct AdminCertProfile {
    std::string cn;
    std::optional<std::string> org;
    std::uint32_t validity_days = 365;
    AccessLevel access_level = AccessLevel::Viewer;

    // "DRELM SuperAdmin", no organization, 365 days, SuperAdmin.
    static AdminCertProfile superadmin();
    // The profile with `org` replaced.
    static AdminCertProfile with_org(AdminCertProfile profile, std::string_view org);
};

// The CA that signs: the issuing CA when there is one, else the root (the caller chooses).
struct AdminSigningCa {
    base::Bytes ca_certificate_der;
    std::unique_ptr<core::algo::KeyPair> ca_key;  // the admin key gets the same algorithm
};

struct AdminCertBundle {
    base::Bytes pfx;
    std::string pfx_password;  // shown once, never stored
    std::string password_hash;
    std::string recovery_code;  // "XXXX-XXXX", shown once, never stored
    std::string recovery_code_hash;  // of the eight characters without "-"
    std::string serial_hex;
    std::string certificate_pem;
    std::int64_t expires_at = 0;     // notAfter, Unix seconds
    std::int64_t renewal_after = 0;  // notBefore + 70 % of the lifetime
};

// Failures are `Internal` with the text of the step that failed ("Key generation failed: ...",
// "CA cert parse: ...", "Certificate build failed: ...", "Password hashing failed: ...",
// "PFX build failed", ...).
base::Result<AdminCertBundle, engine::AcmeError> generate_admin_certificate(const AdminSigningCa& ca,
                                                                            const AdminCertProfile& profile);

// The 55 characters of generated passwords: no I, O, i, l, o, 0 or 1.
inline constexpr std::string_view kPasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";

// `length` characters drawn uniformly from kPasswordAlphabet; a failing random source ends the
// process.
std::string generate_random_password(std::size_t length);
inline std::string generate_pfx_password() { return generate_random_password(16); }
inline std::string generate_dashboard_password() { return generate_random_password(20); }

// Argon2id (m=19456 KiB, t=2, p=1, 16-byte random salt, 32-byte hash) as a PHC string.
base::Result<std::string, engine::AcmeError> hash_secret_argon2id(std::string_view secret);

}  // namespace drelm::acme::setup
