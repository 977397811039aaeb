#include "acme/setup/installation_files.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8_text.hpp"

namespace drelm::acme::setup {

base::FileResult<void> write_sensitive_file(const std::filesystem::path& path, base::ByteView content) {
    return base::write_file_atomically(path, content, {.mode = base::kSensitiveFileMode});
}

std::optional<std::string> external_host_from_config(std::optional<std::string> host, const nlohmann::json& config) {
    if (host) return host;
    if (!config.is_object()) return std::nullopt;
    const auto member = config.find("external_url");
    if (member == config.end() || !member->is_string()) return std::nullopt;
    std::string_view url = member->get_ref<const std::string&>();
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.starts_with("http://")) url.remove_prefix(7);
    if (url.starts_with('[')) {
        if (const std::size_t close = url.find(']'); close != std::string_view::npos)
            return std::string(url.substr(1, close - 1));
    }
    url = url.substr(0, url.find(':'));
    url = url.substr(0, url.find('/'));
    return std::string(url);
}

std::optional<std::string> bytes_to_string_lossy(std::optional<base::ByteView> bytes) {
    if (!bytes) return std::nullopt;
    return base::utf8_lossy(*bytes);
}

}  // namespace drelm::acme::setup
