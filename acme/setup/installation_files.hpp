#pragma once
// Small helpers the commands and the setup share for the files of an installation: writing a
// secret, the host an installation is reached by, text from bytes of unknown encoding, and the
// fallbacks they apply when the environment or a file gives nothing usable. None of these fails:
// each fallback hides its cause.

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.hpp"
#include "base/file.hpp"

namespace drelm::acme::setup {

// Replaces `path` with `content` as a 0600 file, through a flushed temporary renamed over it, so
// neither a half-written secret nor a moment of wider permissions is ever visible.
base::FileResult<void> write_sensitive_file(const std::filesystem::path& path, base::ByteView content);

// ---- installer failures ----
// A failed step of the setup or of a maintenance command ends with a text: the step's phrase, ": "
// and the underlying error's own text. The phrases:
namespace installer_phrase {
inline constexpr std::string_view kInitializeRootCa = "Failed to initialize Root CA";
inline constexpr std::string_view kStoreRootKeyInLockbox = "Failed to store root key in lockbox";  // two tiers
inline constexpr std::string_view kStoreRootKey = "Failed to store root key";                      // three tiers
inline constexpr std::string_view kInitializeIssuingCa = "Failed to initialize Issuing CA";
inline constexpr std::string_view kStoreIssuingKey = "Failed to store issuing key";
inline constexpr std::string_view kGenerateKeyPair = "Failed to generate key pair";
inline constexpr std::string_view kCreateCsr = "Failed to create CSR";
inline constexpr std::string_view kExportPrivateKey = "Failed to export private key";
inline constexpr std::string_view kStorePendingKey = "Failed to store pending key";
inline constexpr std::string_view kStoreWindowsCaPassword = "Failed to store Windows CA password";
inline constexpr std::string_view kReadPfxFile = "Failed to read PFX file";
inline constexpr std::string_view kParsePkcs12 = "Failed to parse PKCS#12";
inline constexpr std::string_view kParseCertificateFromPfx = "Failed to parse certificate from PFX";
inline constexpr std::string_view kLoadImportedCa = "Failed to load imported CA";
inline constexpr std::string_view kParseChainCert = "Failed to parse chain cert";    // with a position
inline constexpr std::string_view kEncodeChainCert = "Failed to encode chain cert";  // with a position
inline constexpr std::string_view kStoreImportedKey = "Failed to store imported key in lockbox";
inline constexpr std::string_view kIssueTlsServerCertificate = "Failed to issue TLS server certificate";
inline constexpr std::string_view kCreateTlsCertificate = "Failed to create TLS certificate";
inline constexpr std::string_view kStoreTlsKey = "Failed to store TLS key";
inline constexpr std::string_view kLoadCaKey = "Failed to load CA key";
inline constexpr std::string_view kGenerateSuperAdminCert = "Failed to generate SuperAdmin cert";
inline constexpr std::string_view kGenerateAdminCert = "Failed to generate admin cert";
inline constexpr std::string_view kCertificateGeneration = "Certificate generation failed";
inline constexpr std::string_view kKeyExport = "Key export failed";
inline constexpr std::string_view kStoreRenewedTlsKey = "Failed to store renewed TLS key";
inline constexpr std::string_view kReadTlsCert = "Failed to read TLS cert";
}  // namespace installer_phrase
// The one failure without an underlying error.
inline constexpr std::string_view kWindowsBridgeConfigurationMissing = "Windows Bridge configuration missing";

// "<phrase>: <detail>".
std::string installer_error(std::string_view phrase, std::string_view detail);
// "<phrase> <position>: <detail>", the position in decimal from 0 (the chain certificates).
std::string installer_error(std::string_view phrase, std::size_t position, std::string_view detail);

// `host` when given; else, when `config` is an object with a text member "external_url", that URL
// without its leading "https://" and "http://" (each removed as often as it repeats), cut before
// the port and the path. A bracketed IPv6 host gives the address inside the brackets, not the
// text up to its first colon. Else none.
std::optional<std::string> external_host_from_config(std::optional<std::string> host, const nlohmann::json& config);

// `bytes` as text with each ill-formed UTF-8 sequence replaced by U+FFFD; none stays none.
std::optional<std::string> bytes_to_string_lossy(std::optional<base::ByteView> bytes);

// `bytes` as text when they are valid UTF-8; else none.
std::optional<std::string> bytes_to_string_checked(std::optional<base::ByteView> bytes);

// The host, or "localhost" when there is none.
std::string host_or_localhost(std::optional<std::string> host);

// A copy of `value` when it is an object; else none.
std::optional<nlohmann::json> clone_json_object(const nlohmann::json& value);

// The text read, or empty text when the read failed.
std::string string_or_empty(const base::FileResult<std::string>& read);

// Whether `systemctl is-active` printed exactly "active" (white space around it ignored); false
// when it could not be run. Its exit status is not looked at.
bool is_active_output(const std::optional<std::string>& output);

// DRELM_LOCKBOX_PASSPHRASE, else DRELM_KEYSTORE_PASSPHRASE (each only when set and valid UTF-8);
// none when neither is. No warning is given.
std::optional<std::string> fallback_keystore_passphrase();

// The domain proposed for a host's policy: the part after the first "." when that part still
// holds a "."; else the whole host ("acme.int.example.org" gives "int.example.org", "ca.example"
// stays whole).
std::string policy_domain_of_host(std::string_view host);

// The UTC date "%Y-%m-%d" of a time in seconds since 1970, or "Unknown" outside the years 0-9999.
std::string expiry_date_text(std::int64_t seconds);

// HOME when it is set and valid UTF-8; else "/tmp" (for expanding "~") or "." (for default paths).
std::string home_dir_or_tmp();
std::string home_dir_or_dot();
// The current working directory, or "." when it cannot be found.
std::string current_dir_or_dot();

}  // namespace drelm::acme::setup
