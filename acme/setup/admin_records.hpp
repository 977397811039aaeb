#pragma once
// The files beside each admin client certificate: the PKCS#12 file handed to the administrator
// (0600) and the JSON record that lists, counts and revokes it. Records hold hashes, never the
// clear PKCS#12 password or recovery code.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acme/setup/admin_certificate.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace drelm::acme::setup {

// "admin/superadmin.pfx", "admin/superadmin.json", "admin/admins" under a state directory.
std::filesystem::path superadmin_pfx_path(const std::filesystem::path& state_dir);
std::filesystem::path superadmin_record_path(const std::filesystem::path& state_dir);
std::filesystem::path admin_records_dir(const std::filesystem::path& state_dir);

// The file name both files of one admin certificate share, without extension: the common name
// through sanitize_identifier, lower-cased, then "_" and the creation time as %Y%m%d%H%M%S UTC.
std::string admin_file_stem(std::string_view common_name, base::UtcTime created);

// The record of a further admin: access_level, cn, created, expires_at, org (null when none),
// password_hash, recovery_code_hash, renewal_after, revoked (false), serial.
nlohmann::json admin_record(std::string_view common_name, const std::optional<std::string>& org, AccessLevel level,
                            const AdminCertBundle& bundle, base::UtcTime created);

// The record of the SuperAdmin made by the setup: cn, created, expires_at, org (a string, empty
// when the wizard had none), password_hash, recovery_code_hash, renewal_after, serial,
// type "superadmin"; no access level and no revocation flag.
nlohmann::json superadmin_record(std::string_view org, const AdminCertBundle& bundle, base::UtcTime created);

// A record as stored: two-space indentation, keys in byte order, no final line feed.
std::string encode_admin_record(const nlohmann::json& record);

// Writes `<stem>.pfx` through write_sensitive_file (0600 from the first byte), then `<stem>.json`
// as an ordinary file. The error is the message of the write that failed; files written before it
// stay.
base::Result<void, std::string> write_admin_files(const std::filesystem::path& pfx_path,
                                                  const std::filesystem::path& record_path, base::ByteView pfx,
                                                  const nlohmann::json& record);

// Marks the record at `path` revoked at `when` (replacing "revoked" and "revoked_at", keeping
// every other key) and writes it back whole.
base::Result<void, std::string> revoke_admin_record(const std::filesystem::path& path, base::UtcTime when);

// What the lists show of one record, with the defaults of a missing or mistyped key.
struct AdminRecordSummary {
    std::filesystem::path path;
    std::string cn = "Unknown";
    std::string serial = "Unknown";
    std::string access_level = "Admin";
    std::string expires = "Unknown";  // %Y-%m-%d UTC
    bool revoked = false;
};
AdminRecordSummary summarize_admin_record(const nlohmann::json& record);

// Every readable "*.json" record in `dir`, in name order; unreadable or unparsable ones are
// skipped, as is every other file.
std::vector<AdminRecordSummary> list_admin_records(const std::filesystem::path& dir);

}  // namespace drelm::acme::setup
