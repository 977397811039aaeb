#pragma once
// The state directory's files as the admin views read them: plain synchronous reads, made
// without any store lock held; a file that cannot be read is simply not there for them.

#include <filesystem>
#include <optional>
#include <string>

namespace drelm::acme::admin {

// Whether the file system reports the path's metadata (symbolic links followed).
bool file_exists(const std::filesystem::path& path);

// The whole file, when it reads.
std::optional<std::string> read_text_file(const std::filesystem::path& path);
// The same, only when it is UTF-8 throughout (a DER file is not).
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// The CA root certificate file: `<dir>/ca/root.crt`, else `<dir>/<ca_id>/ca.crt`, whichever
// exists first.
std::optional<std::filesystem::path> ca_root_file(const std::filesystem::path& dir, const std::string& ca_id);

}  // namespace drelm::acme::admin
