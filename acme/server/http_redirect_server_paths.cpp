/*
 * Works on views without copying until redirect_location builds its string. The server takes a
 * path with redirect_path_of, tries challenge_token_of on it, and passes it to
 * is_challenge_token's check or to redirect_location.
 */
#include "acme/server/http_redirect_server_paths.hpp"

namespace drelm::acme::server {
namespace {

// Written out because std::isalpha depends on the locale and is undefined for negative char
// values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the "scheme://" that begins `target` (RFC 3986 section 3.1), or 0.
std::size_t scheme_prefix_length(std::string_view target) {
    if (target.empty() || !is_alpha(target.front())) return 0;
    std::size_t i = 1;
    while (i < target.size() && (is_alpha(target[i]) || is_digit(target[i]) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    return target.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

std::string_view redirect_path_of(std::string_view target) {
    // The query goes first, so that a "/" inside it is not taken for the start of the path.
    std::string_view path = target.substr(0, target.find('?'));
    if (!path.starts_with('/')) {
        const std::size_t scheme = scheme_prefix_length(path);
        if (scheme == 0) return "/";
        const auto slash = path.find('/', scheme);
        if (slash == std::string_view::npos) return "/";
        path.remove_prefix(slash);
    }
    return path;
}

bool is_challenge_token(std::string_view token) {
    if (token.empty() || token.size() > kMaxChallengeTokenLength) return false;
    for (const char c : token)
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
    return true;
}

std::optional<std::string_view> challenge_token_of(std::string_view path) {
    if (!path.starts_with(kChallengePathPrefix)) return std::nullopt;
    return path.substr(kChallengePathPrefix.size());
}

// `path` must begin with "/", as redirect_path_of ensures; otherwise it would run on from the host
// name.
std::string redirect_location(std::string_view external_url, std::string_view path) {
    while (external_url.ends_with('/')) external_url.remove_suffix(1);
    std::string out(external_url);
    out += path == "/" ? std::string_view("/admin") : path;
    return out;
}

}  // namespace drelm::acme::server
