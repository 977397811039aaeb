#pragma once
// Finding the JSON files of a directory tree (certificate bundles sharded into sub-directories).

#include <filesystem>
#include <vector>

#include "base/json_file.hpp"

namespace drelm::acme::state {

// Appends the path of every file under `dir`, at any depth, whose name has the extension "json"
// (see base::is_json_file_name), in directory-listing order, each sub-directory (symbolic links
// followed) walked where it is listed. A directory that does not exist adds nothing. A directory
// that cannot be opened or read ends the walk with its error; what was appended stays.
base::FileResult<void> collect_json_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

}  // namespace drelm::acme::state
