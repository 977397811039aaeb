/*
 * Walks one directory without descending, keeps regular files whose name carries the backup
 * marker, and sorts them newest first. Size and time come from stat, and encryption is read off
 * the name, so no content is touched.
 */
#include "common/backup_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8_text.hpp"
#include "common/backup_archive.hpp"

namespace drelm::common {

namespace fs = std::filesystem;

base::Result<std::vector<BackupInfo>, CommonError> list_backups(const fs::path& backup_dir) {
    std::error_code error;
    const fs::file_status status = fs::status(backup_dir, error);
    // A path whose status cannot be read is treated like a missing one.
    if (error || !fs::exists(status)) return std::vector<BackupInfo>{};
    fs::directory_iterator entries(backup_dir, error);
    // Captures `error` by reference, so the message describes the latest failure at the time of
    // the call.
    const auto listing_failed = [&] {
        return CommonError::io(fmt::format("Failed to list {}: {}",
                                           base::utf8_lossy(base::as_bytes(std::string_view(backup_dir.native()))),
                                           error.message()));
    };
    if (error) return base::Err(listing_failed());
    std::vector<BackupInfo> found;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) return base::Err(listing_failed());
        const fs::path path = entries->path();
        std::error_code type_error;
        if (!fs::is_regular_file(path, type_error)) continue;
        // The name decides, not the directory: a plain backup kept in "x.enc/" is still plain.
        const std::string text = base::utf8_lossy(base::as_bytes(std::string_view(path.filename().native())));
        if (text.find(kBackupNameMarker) == std::string::npos) continue;
        struct stat status {};
        // A file that vanished since the check above is skipped instead of failing the whole
        // listing.
        if (::stat(path.c_str(), &status) != 0) continue;
        found.push_back(BackupInfo{
            .path = path,
            .size = static_cast<std::uint64_t>(status.st_size),
            .modified_at = base::UtcTime::from_unix(status.st_mtim.tv_sec, status.st_mtim.tv_nsec),
            .encrypted = text.find(kEncryptedNameMarker) != std::string::npos,
        });
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop before the
    // check inside it runs.
    if (error) return base::Err(listing_failed());
    // Entries without a time compare equal to each other and after those with one.
    std::stable_sort(found.begin(), found.end(), [](const BackupInfo& a, const BackupInfo& b) {
        if (!a.modified_at || !b.modified_at) return a.modified_at.has_value() && !b.modified_at.has_value();
        return *a.modified_at > *b.modified_at;
    });
    return found;
}

}  // namespace drelm::common
