// Feeds arbitrary bytes to a restore as the backup file, into a scratch target that sits alone in
// a scratch directory. Besides not crashing: whatever the bytes, nothing may appear beside the
// target, and a restore that fails must leave the target as empty as it found it.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/backup_restore.hpp"

namespace {

namespace fs = std::filesystem;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "backup-restore-fuzz-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr);
        return fs::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path target = scratch() / "target";
    std::error_code error;
    fs::remove_all(target, error);
    fs::create_directory(target, error);
    // The first byte chooses whether to verify only, the rest is the backup file.
    const bool verify_only = size > 0 && (data[0] & 1) != 0;
    const drelm::base::ByteView file = size > 0 ? drelm::base::ByteView(data + 1, size - 1) : drelm::base::ByteView();
    const auto result = drelm::common::restore_backup_bytes(file, "fuzz", target, "pw", verify_only);
    for (const auto& entry : fs::directory_iterator(scratch())) require(entry.path() == target);
    if (!result || verify_only) require(fs::is_empty(target));
    return 0;
}
