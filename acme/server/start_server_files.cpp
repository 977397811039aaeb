/*
 * Reads start-up files through POSIX calls into wiping storage, looks up optional JSON settings
 * and trims Unicode white space. The settings reader builds on the file reader and turns its
 * failures into silence or one warning; the trimmer works inwards from both ends, one decoded
 * character at a time. The functions share no state.
 */
#include "acme/server/start_server_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace drelm::acme::server {

namespace {

FileReadError system_error(int error) {
    // ENOTDIR counts as missing too, so a state directory that is really a plain file makes its
    // settings files absent, not unreadable.
    return FileReadError{std::strerror(error), error == ENOENT || error == ENOTDIR};
}

// The last character of `text` when it ends in a well-formed sequence, with that sequence's size.
std::optional<base::Utf8Char> last_char(std::string_view text) {
    // Tries tails of 1 to 4 bytes and takes the one that decodes as a whole: in "a\xC2\xA0" the
    // tail A0 fails, then C2 A0 gives U+00A0.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
        const auto c = base::decode_utf8_char(text.substr(text.size() - length));
        if (c && c->length == length) return c;
    }
    return std::nullopt;
}

}  // namespace

base::Result<base::SecretString, FileReadError> read_utf8_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Err(system_error(errno));
    base::SecretBytes bytes;
    char buffer[4096];
    // The file's text passes through this stack buffer, so it is wiped on each way out.
    base::WipeOnExit wipe_buffer(buffer);
    for (;;) {
        // A folder opens without error; this read is what fails, with "Is a directory".
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return base::Err(system_error(error));
        }
        if (n == 0) break;
        bytes.append(base::ByteView(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!base::is_valid_utf8(text)) return base::Err(FileReadError{"stream did not contain valid UTF-8"});
    return base::SecretString(text);
}

std::optional<nlohmann::json> read_settings_object(const std::filesystem::path& state_dir, std::string_view name) {
    const std::filesystem::path path = state_dir / name;
    auto text = read_utf8_file(path);
    if (!text) {
        if (!text.error().missing)
            base::log::warn("drelm_acme::server_startup", base::log::message("Failed to read {}, ignoring", name),
                            {{"path", path}, {"error", text.error().message}});
        return std::nullopt;
    }
    // The `false` turns exceptions off; broken JSON comes back as a discarded value.
    nlohmann::json document = nlohmann::json::parse(text->view(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        base::log::warn("drelm_acme::server_startup", base::log::message("Failed to parse {}, ignoring", name),
                        {{"path", path}, {"error", document.is_discarded() ? "not a JSON document" : "not a JSON object"}});
        return std::nullopt;
    }
    return document;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto c = base::decode_utf8_char(text);
        // An ill-formed byte ends the trimming here.
        if (!c || !is_white_space(c->code_point)) break;
        text.remove_prefix(c->length);
    }
    while (!text.empty()) {
        const auto c = last_char(text);
        if (!c || !is_white_space(c->code_point)) break;
        text.remove_suffix(c->length);
    }
    return text;
}

}  // namespace drelm::acme::server
