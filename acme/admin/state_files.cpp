/*
 * Turns file-system failures into plain values: an error becomes false or an empty optional, and
 * read_utf8_file and ca_root_file build on the two simpler helpers.
 */
#include "acme/admin/state_files.hpp"

#include "base/file.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::admin {

bool file_exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    auto text = base::read_file(path);
    if (!text) return std::nullopt;
    return std::move(text).value();
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

std::optional<std::filesystem::path> ca_root_file(const std::filesystem::path& dir, const std::string& ca_id) {
    // Existence alone decides: a root.crt that exists but holds no certificate is still returned,
    // and the file under ca_id is not tried.
    if (file_exists(dir / "ca" / "root.crt")) return dir / "ca" / "root.crt";
    if (file_exists(dir / ca_id / "ca.crt")) return dir / ca_id / "ca.crt";
    return std::nullopt;
}

}  // namespace drelm::acme::admin
