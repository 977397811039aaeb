// Feeds arbitrary request targets and external URLs to the path rules of the port-80 server.
// Besides not crashing: the path always begins with "/", the redirect always keeps the external
// URL (trailing slashes aside) as its start and follows it with "/", so no target changes the
// host, and a token taken for a file never holds a separator or a dot.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "acme/server/http_redirect_server_paths.hpp"

namespace {

using namespace drelm::acme::server;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The external URL, then a NUL, then the target; without a NUL, only a target.
    std::string_view external = "https://ca.test";
    if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
        external = input.substr(0, nul);
        input.remove_prefix(nul + 1);
    }
    const std::string_view target = input;

    const std::string_view path = redirect_path_of(target);
    require(path.starts_with('/'));
    require(path.find('?') == std::string_view::npos);
    if (target.starts_with('/')) require(target.starts_with(path));

    std::string_view base = external;
    while (base.ends_with('/')) base.remove_suffix(1);
    const std::string location = redirect_location(external, path);
    require(location.starts_with(base));
    require(location.size() > base.size() && location[base.size()] == '/');
    require(location.substr(base.size()) == (path == "/" ? std::string_view("/admin") : path));

    if (const auto token = challenge_token_of(path); token && is_challenge_token(*token)) {
        require(token->size() >= 1 && token->size() <= kMaxChallengeTokenLength);
        require(token->find_first_of("/.%\\") == std::string_view::npos);
    }
    return 0;
}
