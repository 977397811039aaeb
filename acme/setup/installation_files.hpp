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
