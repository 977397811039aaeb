#pragma once
// Small text helpers of server start-up: reading an operator's file whole, with the system's own
// message when that fails, and trimming white space the way every start-up file is trimmed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace drelm::acme::server {

// Why a file could not be read: the system's message ("No such file or directory", "Permission
// denied", "Is a directory"), or "stream did not contain valid UTF-8" for text that is not
// UTF-8. `missing` is set when there is no such file (the path or one of its folders is absent,
// or a folder of it is a plain file).
struct FileReadError {
    std::string message;
    bool missing = false;
};

// The whole file as UTF-8 text, read into wiping storage (password files go through here too).
base::Result<base::SecretString, FileReadError> read_utf8_file(const std::filesystem::path& path);

// The JSON object of an optional settings file of the state directory (`name` in it). A missing
// file gives none silently; one that cannot be read, is not JSON or holds no object gives none
// with one WARN naming the file (target drelm_acme::server_startup).
std::optional<nlohmann::json> read_settings_object(const std::filesystem::path& state_dir, std::string_view name);

// Whether the path's metadata can be read (following links): how start-up tells that a file is there.
bool path_exists(const std::filesystem::path& path);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without white space (as above) at either end; ill-formed UTF-8 is never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace drelm::acme::server
