#pragma once
// Small helpers the commands and the setup share for the files of an installation: writing a
// secret, the host an installation is reached by, and text from bytes of unknown encoding.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.hpp"
#include "base/file.hpp"

namespace drelm::acme::setup {

// Replaces `path` with `content` as a 0600 file, through a flushed temporary renamed over it, so
// neither a half-written secret nor a moment of wider permissions is ever visible.
base::FileResult<void> write_sensitive_file(const std::filesystem::path& path, base::ByteView content);

// `host` when given; else, when `config` is an object with a text member "external_url", that URL
// without its leading "https://" and "http://" (each removed as often as it repeats), cut before
// the port and the path. A bracketed IPv6 host gives the address inside the brackets, not the
// text up to its first colon. Else none.
std::optional<std::string> external_host_from_config(std::optional<std::string> host, const nlohmann::json& config);

// `bytes` as text with each ill-formed UTF-8 sequence replaced by U+FFFD; none stays none.
std::optional<std::string> bytes_to_string_lossy(std::optional<base::ByteView> bytes);

}  // namespace drelm::acme::setup
