#pragma once
// Making a backup: the fixed set of state-directory locations copied into one new file of a
// backup directory, optionally inside the encrypted envelope. Everything is assembled in memory
// and written once at the end, through a 0600 temporary renamed into place; the service may keep
// running meanwhile (nothing is locked or paused; the lockbox is copied through SQLite so the
// copy is consistent).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/backup_archive.hpp"
#include "common/common_error.hpp"

namespace drelm::common {

// Makes a Full backup of `state_dir` in `backup_dir` (created when missing) and returns the new
// file's path. With `encrypt` and no passphrase it fails with Encryption "Passphrase required for
// encryption" before anything is written; a passphrase without `encrypt` is ignored. Logs under
// `drelm_common::backup`.
base::Result<std::filesystem::path, CommonError> create_backup(const std::filesystem::path& state_dir,
                                                               const std::filesystem::path& backup_dir, bool encrypt,
                                                               std::optional<std::string_view> passphrase);

// Adds one file (read whole, symbolic links followed) to the data archive and to `files` under
// its relative path; Io when it cannot be read or its name does not fit a tar header.
base::Result<void, CommonError> add_file_to_backup(TarWriter& data, std::map<std::string, FileInfo>& files,
                                                   const std::filesystem::path& full_path,
                                                   const std::filesystem::path& relative_path, bool sensitive);

}  // namespace drelm::common
