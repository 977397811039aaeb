#pragma once
// The backups in one directory, newest first. A file counts as a backup by its name alone
// ("drelm_backup_" in its file name) and as encrypted by ".enc" in it; no file is opened.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "common/common_error.hpp"

namespace drelm::common {

struct BackupInfo {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::optional<base::UtcTime> modified_at;
    bool encrypted = false;
};

// Regular files (symbolic links followed) by modification time, newest first; files without a
// time last, equal times in listing order. A missing directory gives an empty list; only a
// directory that cannot be listed fails (Io).
base::Result<std::vector<BackupInfo>, CommonError> list_backups(const std::filesystem::path& backup_dir);

}  // namespace drelm::common
