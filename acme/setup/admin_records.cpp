/*
 * Creates, stores, revokes and lists the JSON records that accompany admin certificates. The two
 * record builders start from the same shared fields and add their own, and one encoder produces
 * the text for both first writing and revocation. Reading is lenient where writing is strict: a
 * listing skips files it cannot use and fills gaps with defaults, while revocation reports an
 * error and leaves the file alone if it does not hold a JSON object.
 */
#include "acme/setup/admin_records.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "acme/setup/identifier_names.hpp"
#include "base/file.hpp"
#include "common/file_modes.hpp"

namespace drelm::acme::setup {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// The keys both kinds of record share.
json common_fields(const AdminCertBundle& bundle, base::UtcTime created) {
    // nlohmann::json keeps object keys sorted, so the order here and the fields added later do not
    // affect the order in the file.
    return json{{"serial", bundle.serial_hex},
                {"expires_at", bundle.expires_at},
                {"renewal_after", bundle.renewal_after},
                {"password_hash", bundle.password_hash},
                {"recovery_code_hash", bundle.recovery_code_hash},
                {"created", base::format_rfc3339_plus_offset(created)}};
}

base::Result<void, std::string> write_plain(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing comes before the check because buffered bytes may reach the file only now. A failed
    // open is caught by the same check, since the stream stays in its failed state.
    out.close();
    if (!out) return base::Err(fmt::format("Failed to write {}: {}", path.string(), std::strerror(errno)));
    return base::Ok{};
}

// For example, 1767225600 gives "2026-01-01".
std::string utc_date(std::int64_t unix_seconds) {
    const base::CivilTime civil = base::to_civil(base::UtcTime::from_unix(unix_seconds));
    return fmt::format("{:04}-{:02}-{:02}", civil.year, civil.month, civil.day);
}

}  // namespace

fs::path superadmin_pfx_path(const fs::path& state_dir) { return state_dir / "admin" / "superadmin.pfx"; }
fs::path superadmin_record_path(const fs::path& state_dir) { return state_dir / "admin" / "superadmin.json"; }
fs::path admin_records_dir(const fs::path& state_dir) { return state_dir / "admin" / "admins"; }

std::string admin_file_stem(std::string_view common_name, base::UtcTime created) {
    const base::CivilTime t = base::to_civil(created);
    // The time fields are zero-padded, so files of the same name sort by creation time in
    // list_admin_records.
    return fmt::format("{}_{:04}{:02}{:02}{:02}{:02}{:02}", lowercase_unicode(sanitize_identifier(common_name)), t.year,
                       t.month, t.day, t.hour, t.minute, t.second);
}

json admin_record(std::string_view common_name, const std::optional<std::string>& org, AccessLevel level,
                  const AdminCertBundle& bundle, base::UtcTime created) {
    json record = common_fields(bundle, created);
    record["cn"] = common_name;
    // Without an organization the key is still written, with the value null.
    record["org"] = org ? json(*org) : json(nullptr);
    record["access_level"] = access_level_text(level);
    record["revoked"] = false;
    return record;
}

json superadmin_record(std::string_view org, const AdminCertBundle& bundle, base::UtcTime created) {
    json record = common_fields(bundle, created);
    record["type"] = "superadmin";
    record["cn"] = AdminCertProfile::superadmin().cn;
    record["org"] = org;
    return record;
}

std::string encode_admin_record(const json& record) { return record.dump(2); }

base::Result<void, std::string> write_admin_files(const fs::path& pfx_path, const fs::path& record_path,
                                                  base::ByteView pfx, const json& record) {
    // The PFX goes first: if it cannot be written, no record is created for it.
    if (auto written = common::write_sensitive_file(pfx_path, pfx); !written)
        return base::Err(written.error().to_string());
    return write_plain(record_path, encode_admin_record(record));
}

base::Result<void, std::string> revoke_admin_record(const fs::path& path, base::UtcTime when) {
    auto text = base::read_file(path);
    if (!text) return base::Err(text.error().to_string());
    // With exceptions turned off, malformed text parses to a discarded value. That is not an
    // object either, so the next check covers both cases.
    json record = json::parse(*text, nullptr, false);
    if (!record.is_object()) return base::Err(fmt::format("{} is not a JSON object", path.string()));
    record["revoked"] = true;
    record["revoked_at"] = base::format_rfc3339_plus_offset(when);
    return write_plain(path, encode_admin_record(record));
}

AdminRecordSummary summarize_admin_record(const json& record) {
    AdminRecordSummary summary;
    // Assigns only when the key exists and holds a string; otherwise the default from
    // AdminRecordSummary stays.
    const auto text = [&](const char* key, std::string& into) {
        if (auto it = record.find(key); it != record.end() && it->is_string()) into = it->get<std::string>();
    };
    text("cn", summary.cn);
    text("serial", summary.serial);
    text("access_level", summary.access_level);
    // Floating-point numbers and date strings are not accepted, so such a record shows "Unknown".
    if (auto it = record.find("expires_at"); it != record.end() && it->is_number_integer()) {
        const std::int64_t seconds =
            it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                ? -1
                : it->get<std::int64_t>();
        // Four-digit years only: 0000-01-01 to 9999-12-31.
        if (seconds >= -62167219200 && seconds <= 253402300799) summary.expires = utc_date(seconds);
    }
    // Only a real JSON boolean counts; a text such as "yes" leaves the flag false.
    if (auto it = record.find("revoked"); it != record.end() && it->is_boolean()) summary.revoked = it->get<bool>();
    return summary;
}

std::vector<AdminRecordSummary> list_admin_records(const fs::path& dir) {
    std::vector<fs::path> paths;
    std::error_code error;
    // The error_code forms keep this from throwing. A missing directory gives an empty list, and
    // an error midway ends the scan with the paths found so far.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".json") paths.push_back(it->path());
    // Directory iteration has no defined order, so sorting makes the listing repeatable.
    std::sort(paths.begin(), paths.end());
    std::vector<AdminRecordSummary> records;
    for (const fs::path& path : paths) {
        auto text = base::read_file(path);
        if (!text) continue;
        const json record = json::parse(*text, nullptr, false);
        if (!record.is_object()) continue;
        AdminRecordSummary summary = summarize_admin_record(record);
        // The path is not part of the JSON, so it is filled in here.
        summary.path = path;
        records.push_back(std::move(summary));
    }
    return records;
}

}  // namespace drelm::acme::setup
