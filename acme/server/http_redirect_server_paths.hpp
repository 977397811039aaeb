#pragma once
// The path rules of the port-80 server, apart from any I/O: which path a request target names,
// whether it asks for a challenge file and under which token, and where a redirect points.

#include <optional>
#include <string>
#include <string_view>

namespace drelm::acme::server {

// 28 bytes, compared byte for byte.
inline constexpr std::string_view kChallengePathPrefix = "/.well-known/acme-challenge/";
inline constexpr std::size_t kMaxChallengeTokenLength = 256;

// The path of a request target as received (not percent-decoded), before any "?". It always
// begins with "/": an origin-form target gives its own path, an absolute-form target
// ("http://host/x") the path after its authority, and anything else (authority form, "*", a
// target like "@evil.example/x") counts as "/", as does an empty path. So no target can put a
// host of its own into a redirect.
std::string_view redirect_path_of(std::string_view target);

// Whether `token` may name a challenge file: 1 to 256 bytes, each an ASCII letter, a digit, "-"
// or "_", so never a path separator or a dot.
bool is_challenge_token(std::string_view token);

// The token part of a challenge path: the rest after the prefix, when `path` begins with it.
std::optional<std::string_view> challenge_token_of(std::string_view path);

// Where a request for `path` is sent: the external URL without its trailing slashes, then
// "/admin" for the path "/" and the path itself otherwise.
std::string redirect_location(std::string_view external_url, std::string_view path);

}  // namespace drelm::acme::server
