/*
 * Lists one directory and hands matching entries to a callback, calling itself for sub-directories
 * in recursive mode; list_json_files gathers the same walk into a vector.
 */
#include "base/dir_walk.hpp"

#include <system_error>

namespace drelm::base {
namespace fs = std::filesystem;

bool is_json_file_name(const fs::path& name) { return name.filename().extension() == ".json"; }

FileResult<bool> walk_json_files(const fs::path& dir, WalkDepth depth, const std::function<void(const fs::path&)>& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return false;
    if (ec) return Err(FileError::io(dir, "cannot list directory", ec.value()));
    // A failed increment sets `ec` and makes the iterator equal to the end, so a read error leaves
    // the loop and is caught only by the check after it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        std::error_code type_ec;  // an entry whose type cannot be read is taken for a file
        if (depth == WalkDepth::Recursive && it->is_directory(type_ec)) {
            // Only an error propagates; a false from a sub-directory that has vanished is dropped
            // and the walk goes on.
            DRELM_TRY_VOID(walk_json_files(entry, depth, visit));
        } else if (is_json_file_name(entry)) {
            visit(entry);
        }
    }
    if (ec) return Err(FileError::io(dir, "cannot read directory entry", ec.value()));
    return true;
}

FileResult<std::vector<fs::path>> list_json_files(const fs::path& dir, WalkDepth depth) {
    std::vector<fs::path> out;
    DRELM_TRY_VOID(walk_json_files(dir, depth, [&](const fs::path& file) { out.push_back(file); }));
    return out;
}

}  // namespace drelm::base
