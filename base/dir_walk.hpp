#pragma once
// Walking the JSON files of a directory: the per-object records of the stores, flat or sharded
// into sub-directories. One rule for which files count, one order, one way of failing.

#include <filesystem>
#include <functional>
#include <vector>

#include "base/file.hpp"

namespace drelm::base {

// Whether a walk takes this file: its extension is exactly "json" in lower case ("a.json" yes;
// "a.JSON", "a.json.bak", ".json" no).
bool is_json_file_name(const std::filesystem::path& name);

enum class WalkDepth : std::uint8_t {
    // The entries of the directory itself, directories with such a name included (a caller
    // that reads them as files reports them as files it cannot read).
    Flat,
    // Every sub-directory too, at any depth, symbolic links followed, each walked where it is
    // listed; directories are walked, never visited.
    Recursive,
};

// Calls `visit` with every entry whose name passes `is_json_file_name`, in the order the
// directories list them. Returns false, having visited nothing, when `dir` does not exist (a
// sub-directory that vanishes during the walk adds nothing). A directory that cannot be opened or
// read ends the walk with an Io error naming it ("cannot list directory: ...", "cannot read
// directory entry: ..."); what was visited before stays visited.
FileResult<bool> walk_json_files(const std::filesystem::path& dir, WalkDepth depth,
                                 const std::function<void(const std::filesystem::path&)>& visit);

// The paths `walk_json_files` visits, in its order; none for a directory that does not exist.
FileResult<std::vector<std::filesystem::path>> list_json_files(const std::filesystem::path& dir, WalkDepth depth);

}  // namespace drelm::base
