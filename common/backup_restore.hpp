#pragma once
// Reading a backup back: the plain archive, the current envelope or the legacy one, checked
// against its manifest and, unless only verifying, restored into a target directory.
//
// A restore changes the target only when everything checked out: the files are first written
// into a private staging directory inside the target and checked there (paths, entry types,
// sizes, checksums), then moved into place by rename, the files they replace kept aside until
// the last rename has succeeded and put back on any failure. Whatever is refused leaves the
// target as it was.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "common/backup_archive.hpp"
#include "common/common_error.hpp"

namespace drelm::common {

// The largest manifest a restore reads, and so the largest a backup may carry. A manifest takes
// about 300 bytes a file, so this holds some 850,000 files: room for a large certificate store,
// while a forged manifest still cannot make a restore hold more than this in memory.
inline constexpr std::size_t kMaxManifestBytes = 256u << 20;

// Verifies the backup at `backup_path` (decrypting it with `passphrase` when it begins with
// "DRELM_ENC") and, unless `verify_only`, restores its files into `target_dir`. Returns the
// manifest read. Logs under `drelm_common::backup`.
base::Result<BackupManifest, CommonError> restore_backup(const std::filesystem::path& backup_path,
                                                         const std::filesystem::path& target_dir,
                                                         std::optional<std::string_view> passphrase, bool verify_only);

// The same over backup bytes already read (the fuzz targets' way in).
base::Result<BackupManifest, CommonError> restore_backup_bytes(base::ByteView file, std::string_view shown_path,
                                                               const std::filesystem::path& target_dir,
                                                               std::optional<std::string_view> passphrase,
                                                               bool verify_only);

}  // namespace drelm::common
