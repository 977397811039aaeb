/*
 * Prints text and styled marks to C streams and holds small text and file helpers for the
 * commands. Lines and log events both go through write_text, which copes with an empty view; the
 * log writer adds the line feed itself and flushes after each event.
 */
#include "acme/setup/command_output.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/log.hpp"

namespace drelm::acme::setup {

void write_text(std::FILE* out, std::string_view text) {
    // An empty view may have no storage at all, and fwrite must not be given a null pointer.
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
}

void send_command_warnings_to_stderr() {
    base::log::Settings settings;
    settings.filter = base::log::Filter(base::log::Level::Warn);
    settings.writer = [](std::string_view line) {
        write_text(stderr, line);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    };
    base::log::configure(std::move(settings));
}

std::string styled(std::string_view text, certinspect::Colour colour, certinspect::Style style) {
    std::string out;
    certinspect::append_styled(out, text, colour, style, true);
    return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    // The final size is known, so the loop appends without reallocating.
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

void write_line(std::FILE* out, std::string_view text) {
    write_text(out, text);
    std::fputc('\n', out);
}

// The result is a view into the caller's text and must not outlive it. For " ab " first is 1 and
// last 2, so 2 characters remain.
std::string_view trim_white_space(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

bool path_present(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace drelm::acme::setup
