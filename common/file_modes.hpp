#pragma once
// Permission bits of installation files, files holding secrets, and the CRL timer unit the
// installer writes beside the service units. Events go to the security log target.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "common/common_error.hpp"

namespace drelm::common {

inline constexpr std::string_view kSecurityLogTarget = "drelm_common::security";

// Sets the permission bits of `path`, which must not be a symbolic link: the bits are never
// passed on to a link's target. Fails with `Permission` "Failed to set permissions on {path}:
// {system message}", or "...: is a symbolic link".
base::Result<void, CommonError> set_file_mode(const std::filesystem::path& path, std::uint32_t mode);

// Replaces `path` with `content` as a 0600 file. The bytes go to a 0600 temporary beside it that
// is renamed over the old file, so an existing file of wider permissions never holds the new
// secret and a failed write leaves the old file whole. Fails with `Permission` "Failed to create
// sensitive file {path}: {message}" when the file cannot be created, "Failed to write sensitive
// file {path}: {message}" when it cannot be written or put in place.
base::Result<void, CommonError> write_sensitive_file(const std::filesystem::path& path, base::ByteView content);

// The timer unit that runs drelm-acme-crl.service five minutes after boot and every six hours,
// catching up a run missed while the machine was off.
std::string_view crl_timer_unit_text();

// Writes crl_timer_unit_text() to `path` as an ordinary file (permissions after the umask),
// replacing any file there.
base::Result<void, std::error_code> write_crl_timer_unit(const std::filesystem::path& path);

}  // namespace drelm::common
